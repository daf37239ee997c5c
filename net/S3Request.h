// S3Request: the storage request of online disks kept in Amazon S3 or
// another S3 store, in the user's own account or in the service's account.
//
// A request that holds the account's secret key signs for itself with
// signature version 4 (AWS4-HMAC-SHA256, net/S3SignatureV4.h), in the
// region of the disk's location ("us-east-1" for US disks, "eu-west-1" for
// EU ones) and, for a store that names another region in its refusal, in
// that one from then on; SetSignatureVersion(2) (or the host switch
// "S3SignatureVersion" set to 2) keeps version 2 for a store that knows only
// that. A remote signer (the service's account) always signs version 2
// (HMAC-SHA1 over the verb, content type, date, x-amz headers and
// resource): its sign servers speak only that. Buckets are addressed
// path-style ("/bucket/key" on the endpoint host) or virtual-host style
// ("/key" on "bucket.<endpoint host>"); an endpoint given as an IP address
// or as a one-label name ("localhost") cannot carry a bucket name in front,
// and its buckets are always addressed path-style. An online disk may also
// be a key prefix inside a bucket (the name "bucket/sub").
//
// All operations share one attempt loop: up to 5 attempts; a transient
// transport failure that moved no bytes and a 5xx answer wait with
// exponential back-off and jitter (RetryDelayMilliseconds) and are signed
// afresh, and a clock-skew refusal corrects the request's clock offset
// (kept for all later requests) and tries again.
//
// Thread rule: configure (keys, bucket, signer, endpoint, signature version,
// SSL, proxy, limiters) before the request is shared; after that every
// operation may run on several threads at once. A request may be pointed at
// another bucket with SetBucket only while no operation runs.
//
// Failures: OVException. A final answer that is not 2xx is 9
// "xHTTPBadResult" with the status, headers, body and the server's error
// code filled (403 SignatureDoesNotMatch for a wrong secret, 404 NoSuchKey,
// 404 NoSuchBucket, 403 RequestTimeTooSkewed when the clock cannot be
// repaired); transport failures keep their own codes (2, 4, 6, 43, 55, 56,
// 59). Every operation adds its own location to a failure that passes it.
#pragma once

#include <atomic>
#include <mutex>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "net/BaseStorageRequest.h"
#include "net/S3RequestSigner.h"

class OVException;

class S3Request : public BaseStorageRequest, public S3RequestSigner {
 public:
  // The public S3 endpoint, used until SetEndpointHost names another.
  static constexpr const char* kDefaultEndpointHost = "s3.amazonaws.com";
  // The signature versions a request signs with.
  static constexpr int kSignatureV2 = 2;
  static constexpr int kSignatureV4 = 4;
  // The regions of the two disk locations.
  static constexpr const char* kUSRegion = "us-east-1";
  static constexpr const char* kEURegion = "eu-west-1";
  // Longest online-disk name SetBucket accepts.
  static constexpr int kMaxBucketNameLength = 255;

  // Empty keys and bucket, the request as its own signer, path style.
  S3Request();
  ~S3Request() override;

  // ---- Set-up (before the request is shared) ------------------------------------

  // Copies at most 100 characters of each.
  void SetKeys(const char* accessKeyID, const char* secretKey);
  // Another signer (not owned), e.g. the remote signer of the service's
  // account; null makes the request sign for itself again.
  void SetRequestSigner(S3RequestSigner* newSigner);
  // The S3 service host ("host[:port]") that buckets are addressed on. Call
  // before SetBucket: the bucket's host is derived from it there. An
  // endpoint given as "http://host[:port]" or "https://host[:port]" also
  // fixes the scheme: the store there speaks only that one, whatever the
  // configuration's SSL setting says.
  void SetEndpointHost(const char* endpoint);
  const CStr& GetEndpointHost() const { return endpointHost; }
  // The version the request signs with when it signs for itself: 2 or 4
  // (any other value is 4). New requests take the process's default.
  void SetSignatureVersion(int version);
  // The version its requests carry: 2 whenever another signer signs.
  int GetSignatureVersion() const;
  // The process's default for new requests: "2" selects version 2, anything
  // else (null, "", "4") version 4. The host switch "S3SignatureVersion".
  static void SetDefaultSignatureVersion(const char* version);
  // The region version-4 signatures of the bucket's requests name.
  CStr GetRegion() const;
  // Whether buckets on the endpoint host ("host[:port]") can be addressed
  // as "bucket.host": not for an IPv4 or bracketed IPv6 address, nor for a
  // name of one label other than "localhost" (whose sub-domains the HTTP
  // client takes for the loopback address itself).
  static bool EndpointTakesBucketNames(const char* endpoint);
  // Takes on unless the endpoint fixed the scheme.
  void SetUseSSL(bool on) override;

  // Points the request at an online disk: "bucket" or "bucket/sub". isUS
  // selects path style and the US region; a disk that is not US is
  // addressed virtual-host style where the endpoint allows it
  // (EndpointTakesBucketNames), path-style elsewhere. The sub-prefix is percent-encoded in request paths
  // like object names ('/' kept), so a name with blanks still makes valid
  // requests. Throws 29 "xInvalidSettingsData" "The online disk
  // name is too long" for names of 256 characters or more.
  void SetBucket(const char* name, bool isUS) override;

  // The own signer: base64 of HMAC-SHA1(secretKey, stringToSign), 28
  // characters. Never throws.
  void SignRequest(unsigned bucketID, const char* accessKeyID, const char* stringToSign,
                   const char* context, char* outSignature) override;

  // The header block of one request on the request's host, for a body that
  // streams. Version 2: "Date", "Authorization: AWS key:sig", then
  // extraHeaders unchanged; the x-amz lines of extraHeaders are signed in
  // the order given, so callers list them by ascending name; resource is
  // signed as given when fullResource is true, else after "/" + bucket.
  // Version 4: "x-amz-date", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
  // "Authorization: AWS4-HMAC-SHA256 ...", then extraHeaders; resource is
  // the request path on the request's host (its x-amz lines and content
  // type are signed). Throws what the signer throws, with this location
  // added.
  CStr GetHeaders(const char* verb, const char* resource, bool fullResource,
                  const CStr* extraHeaders, const char* context);

  // The addressing, for the helper-server descriptions.
  const char* GetResourcePrefix() const { return resourcePrefix; }
  const CStr& GetHost() const { return host; }
  const CStr& GetBucket() const { return bucket; }
  const CStr& GetSubPrefix() const { return subPrefix; }
  bool IsPathStyle() const { return pathStyle; }
  // The request path (and signed resource) of an object of the online disk:
  // the resource prefix and the percent-encoded path ('/' kept).
  CStr GetObjectResource(const char* objectPath) const;

  // ---- Objects (objectPath: the name inside the online disk) -----------------------

  // Streams the object from offset on into writeFn in ranges of 100 MiB;
  // headerFn sees every final answer. Both must be given. A read from
  // offset 0 is checked against the ETag (67 "xContentVerificationFailed").
  // Returns the Last-Modified time.
  int64 ReadFile(const char* objectPath, HTTPWriteFn writeFn, HTTPHeaderFn headerFn, void* userData,
                 int64 offset) override;
  // PUTs contentLength bytes from readFn; the x-amz lines of extraHeaders
  // ("x-amz-meta-" metadata) are signed and stored. The answer's ETag must
  // equal the MD5 of the bytes sent (67 otherwise; the object is stored
  // then). Returns the Last-Modified time (one more HEAD) when
  // returnModifiedTime, else 0.
  int64 WriteFile(const char* objectPath, int64 contentLength, HTTPReadFn readFn, void* readData,
                  bool returnModifiedTime, const CStr* extraHeaders, CStr* outEtag) override;
  void DeleteFileW(const char* objectPath) override;
  CStr GetFileHeaders(const char* objectPath) override;
  // -1 for a missing object (outSize 0 then).
  int64 GetLastModifiedTime(const char* objectPath, int64* outSize, CStr* outEtag) override;
  // "" for a missing object; 66 "xMissingContentVerification" when the
  // answer has no ETag.
  CStr GetObjectEtag(const char* objectPath, int64* outLastModified) override;
  // Server-side copy from sourcePath of sourceRequest's online disk (null:
  // this one) to destinationPath of this one. The metadata is replaced by
  // the x-amz-meta- lines of extraHeaders (may be null). progressFn (may be
  // null) runs while the server copies. An answer that is not a
  // CopyObjectResult fails with 9 "xHTTPBadResult".
  virtual void CopyFileW(const char* sourcePath, const char* destinationPath, const CStr* extraHeaders,
                         HTTPProgressFn progressFn, void* progressData, S3Request* sourceRequest);

  // ---- Listings and buckets ------------------------------------------------------------
  //
  // Names are relative to the online disk. Lists are new owning lists; the
  // caller deletes them. Answers that do not parse fail with 10
  // "xXMLParseFailed", answers without the expected element with 11
  // "xBadXML".

  // Pages through the objects (and, with a delimiter, the common prefixes)
  // below prefix, calling callback for each until it answers false.
  // markerInOut (may be null) gives the key to start after and receives the
  // key to go on from ("" when the listing ended). maxCount (0: all) is
  // checked between pages only. A truncated page that leaves the marker
  // where it was (no usable entry) fails with 11 "xBadXML".
  void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData,
                       CStr* markerInOut, int maxCount, const char* delimiter) override;
  // The top-level common prefixes of a bare bucket, without their '/'.
  FoundFileList* GetSubBuckets();
  // The account's buckets.
  FoundFileList* GetBucketList() override;
  // Whether the account has the bucket of name ("bucket" or "bucket/sub").
  bool CheckBucketExists(const char* name) override;
  // Whether the bucket's location is the US standard region ("" or "US").
  bool IsBucketUS(const char* name) override;
  // SetBucket(name, location == null), then creates the bucket; a bucket the
  // account already owns counts as created: the answer
  // BucketAlreadyOwnedByYou, or BucketAlreadyExists from a store that says
  // so for its owner's buckets too, when a HEAD of the bucket with the
  // account's keys is answered (refused, it is someone else's and the
  // failure stands).
  void CreateAndSetBucket(const char* name, const char* location) override;
  // DELETE of the bucket (a whole-bucket disk) or of the object named like
  // the sub-prefix.
  void DeleteEmptyBucket() override;
  // Deletes every object of the online disk and then the bucket; false when
  // the bucket does not exist.
  bool DeleteBucketAndContents(const char* name) override;

 protected:
  // One signed request of the attempt loop.
  struct S3Call {
    int method = TamberHTTP::kGet;
    const char* host = nullptr;      // null: the request's host
    const char* path = nullptr;      // with any query
    const char* resource = nullptr;  // signed resource
    bool fullResource = true;
    const CStr* extraHeaders = nullptr;
    const char* context = nullptr;   // for a remote signer
    unsigned stallTimeout = 20;
    int64 contentLength = 0;
    HTTPReadFn readFn = nullptr;
    void* readData = nullptr;
    // Starts readFn's body again for another attempt; null when it cannot.
    HTTPRewindFn rewindFn = nullptr;
    void* rewindData = nullptr;
    const CStr* bodyText = nullptr;  // a PUT of a text, sent whole by each attempt
    HTTPWriteFn writeFn = nullptr;
    HTTPHeaderFn headerFn = nullptr;
    void* writeData = nullptr;
    HTTPProgressFn progressFn = nullptr;
    void* progressData = nullptr;
    // A GET answered 416 is repeated once without its Range line.
    bool retryWithoutRangeOn416 = false;
    // A request on the endpoint host about the account or a bucket by name
    // (bucket list, location): signed in the account region.
    bool accountLevel = false;
  };
  // A call on one object (or the bucket itself) of this request's bucket:
  // the path is the signed resource, in the addressing style of the bucket.
  // resource must outlive the call.
  S3Call ObjectCall(int method, const char* resource) const {
    S3Call call;
    call.method = method;
    call.path = resource;
    call.resource = resource;
    call.fullResource = pathStyle;
    return call;
  }

  // Runs the attempt loop (RunAttempts) and leaves the final answer in
  // result. Throws the transport failure that ends it; does not judge the
  // final status.
  void RunAttemptLoop(const S3Call& call, HTTPResult& result);
  // The attempt loop of a HEAD of one object (its request path), answer
  // left in result.
  void HeadObject(const char* resource, HTTPResult& result);

 private:
  // The header block of one attempt of call: headers as GetHeaders makes
  // them, signed for targetHost. outWirePath receives the path to send
  // (version 4 sends its canonical form).
  CStr SignedHeaderBlock(int method, const char* targetHost, const char* path, const char* resource,
                         bool fullResource, const CStr* extraHeaders, const char* context, const char* payloadHash,
                         bool accountLevel, CStr* outWirePath);
  CStr SignedHeaderBlockV2(const char* verb, const char* resource, bool fullResource, const CStr* extraHeaders,
                           const char* context);
  // Takes the region a refusal names (a version-4 scope in the wrong
  // region); true when it changed the region the call signs with.
  bool TakeRegionFromRefusal(const HTTPResult& result, bool accountLevel);
  // Whether a HEAD of the bucket of this request is answered 2xx.
  bool BucketAnswersOwner();
  // Asks the store which region it signs the bucket's (or the account's)
  // requests in, by one GET of the bucket's location (the account's bucket
  // list) signed in the region used now: a refusal names the right one.
  // True when the region changed. Never throws.
  bool ProbeRegion(bool accountLevel);

  CStr resourcePrefix;
  char accessKeyID[101];
  char secretKey[101];
  S3RequestSigner* signer;
  CStr host;
  CStr bucket;
  CStr subPrefix;
  bool pathStyle;
  CStr endpointHost;
  int signatureVersion;
  // The regions version 4 signs in: the bucket's and the account's (the
  // endpoint host's own). A refusal may correct them from any thread.
  mutable std::mutex regionLock;
  CStr bucketRegion;
  CStr accountRegion;
  // Whether the store took a version-4 request of the bucket in
  // bucketRegion (an answer 2xx or 404).
  std::atomic<bool> bucketRegionConfirmed{false};
  // Whether the bucket's region was probed (once for each SetBucket: a
  // store that refuses the probe is not asked again and again).
  std::atomic<bool> bucketRegionProbed{false};
  static std::atomic<int> defaultSignatureVersion;
  // 0: the scheme follows SetUseSSL; 1: plain HTTP; 2: HTTPS.
  int endpointScheme = 0;
};

// The listing callback of DeleteBucketAndContents: deletes each object
// through userData's (an S3Request) virtual DeleteFileW, up to 11 tries with
// 1 to 10 seconds between them. Common prefixes are ignored. Always true.
bool OnFoundDeleteObject(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                         void* request);
