// NXRequest: the storage request of online disks kept in Nimbox, the
// vendor's object storage service.
//
// Nimbox speaks the Swift object API: the account login gives a storage URL
// (host and path, without a scheme) and a token; every request goes over
// HTTPS to that host, carries the token in "X-Storage-Token", and names a
// container (the online disk) and an object below the storage path.
// Listings are read as XML ("format=xml") in pages, each page starting after
// the last name of the one before. Object metadata travels as
// "X-Object-Meta-" header lines, which the online-disk layer passes as extra
// headers and reads back from GetFileHeaders.
//
// All operations share one attempt loop: up to 5 attempts; a transient
// transport failure that moved no bytes waits 0, 1, 2 or 3 seconds, a 5xx
// answer is tried again at once, and a 403 that shows a skewed clock
// corrects the request's clock offset (kept for later requests) and tries
// again.
//
// Thread rule: SetStorageInfo may be called again while other threads use
// the request (a renewed token takes effect for the requests that start
// after it). SetBucket points the request at another container only while
// no operation runs. Every other operation may run on several threads at
// once.
//
// Failures: OVException. A final answer that is not 2xx is 9
// "xHTTPBadResult" with the status, headers and body filled (401 for a token
// the service refuses, 404 for a missing object or container where the
// operation does not accept it); listings that do not parse are 10
// "xXMLParseFailed", without a root element 11 "xBadXML"; a HEAD without an
// ETag in GetObjectEtag is 66 "xMissingContentVerification"; a read or write
// whose bytes do not match the answer's ETag is 67
// "xContentVerificationFailed". Transport failures keep their own codes (2,
// 4, 6, 43, 55, 56, 59). Every operation adds its own location.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"
#include "net/BaseStorageRequest.h"

class NXRequest : public BaseStorageRequest {
 public:
  // The host prefix used when the storage is reached over the vendor's
  // internal network, until SetLorvexHostPrefix names another.
  static constexpr const char* kDefaultLorvexHostPrefix = "lorvex.";
  // Objects asked for per listing page unless the caller wants more.
  static constexpr int kListingPageSize = 500;

  // No storage location, token or container yet; HTTPS.
  NXRequest();
  ~NXRequest() override;

  // ---- Set-up ---------------------------------------------------------------------

  // The storage location ("host[:port]/path", no scheme) and token from the
  // account login. With useLorvex the internal-network host prefix goes
  // before the host. May be called again at any time (a renewed token).
  // Never throws.
  void SetStorageInfo(const char* storageLocation, const char* token, bool useLorvex);

  // The process-wide internal-network host prefix; the manager's own
  // internal-network test uses the same value. Thread-safe.
  static void SetLorvexHostPrefix(const char* prefix);
  static CStr GetLorvexHostPrefix();

  // The header block of a request: "Date" (now + clock offset),
  // "X-Storage-Token", then extraHeaders unchanged, then
  // "Content-Type: application/octet-stream" unless extraHeaders hold a
  // "Content-Type:" line. Never throws.
  CStr GetHeaders(const CStr* extraHeaders);

  // The path of an object: storage path, container and the percent-encoded
  // object path ('/' kept, a space as %20); with withHost, "https://" and
  // the storage host before it (for the helper-server descriptions).
  CStr BuildObjectURL(const char* objectPath, bool withHost);

  // Copies of the storage location and the container; safe to call while
  // SetStorageInfo runs on another thread.
  CStr GetStorageHost();
  CStr GetStoragePath();
  CStr GetContainer();

  // ---- Objects (objectPath: the object's name inside the container) ----------------

  // GETs the object from resumeOffset on into writeFn; headerFn (may be
  // null) sees the final answer's headers. A read from offset 0 is checked
  // against the ETag. Returns the Last-Modified time.
  int64 ReadFile(const char* objectPath, HTTPWriteFn writeFn, HTTPHeaderFn headerFn, void* userData,
                 int64 resumeOffset) override;
  // PUTs length bytes from readFn with the extra header lines (metadata
  // "X-Object-Meta-" lines, a "Content-Type:" line). The answer's ETag must
  // equal the MD5 of the bytes sent; outEtag (may be null) receives it.
  // Returns the Last-Modified time when wantLastModified, else 0.
  int64 WriteFile(const char* objectPath, int64 length, HTTPReadFn readFn, void* readData,
                  bool wantLastModified, const CStr* extraHeaders, CStr* outEtag) override;
  // A missing object counts as deleted.
  void DeleteFileW(const char* objectPath) override;
  // The HEAD answer's header text; a missing object fails (404).
  CStr GetFileHeaders(const char* objectPath) override;
  // -1 (and outLength 0) for a missing object. outLength and outEtag may be
  // null.
  int64 GetLastModifiedTime(const char* objectPath, int64* outLength, CStr* outEtag) override;
  // "" for a missing object. outLastModified may be null.
  CStr GetObjectEtag(const char* objectPath, int64* outLastModified) override;

  // ---- Listings and containers --------------------------------------------------------

  // Pages through the objects whose names start with prefix, in name order,
  // calling callback(false, name, size, time, hash, userData) for each until
  // it answers false. Pages hold maxCount objects when maxCount is 500 or
  // more, else 500; another page is asked for after a full page of 500 while
  // fewer than maxCount (0: no limit) were reported. markerInOut (may be
  // null) gives the name to start after and receives the name to go on from
  // ("" when the listing ended). The delimiter is ignored: every entry is an
  // object.
  void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* markerInOut,
                       int maxCount, const char* delimiter) override;
  // The account's containers as a new owning list: name, size = bytes, and
  // the object count in nLinks. The caller deletes it.
  FoundFileList* GetBucketList() override;
  // Whether the account has a container of exactly that name.
  bool CheckBucketExists(const char* name) override;
  // Nimbox has no regions: always true.
  bool IsBucketUS(const char* name) override;
  // Points the request at a container.
  void SetBucket(const char* name, bool isUS) override;
  // SetBucket(name), then creates the container (an existing one counts as
  // created). location is ignored.
  void CreateAndSetBucket(const char* name, const char* location) override;
  // DELETE of the container; a missing one counts as deleted.
  void DeleteEmptyBucket() override;
  // Deletes every object of the container (each through the virtual
  // DeleteFileW, up to 11 tries), then the container. False when it does not
  // exist.
  bool DeleteBucketAndContents(const char* name) override;

  // Ignored: Nimbox is reached over HTTPS only.
  void SetUseSSL(bool on) override;

 protected:
  // One request of the attempt loop.
  struct NXCall {
    int method = TamberHTTP::kGet;
    CStr path;                          // from '/', with any query
    const CStr* extraHeaders = nullptr;  // passed to GetHeaders
    unsigned stallTimeout = 20;
    int64 contentLength = 0;
    HTTPReadFn readFn = nullptr;
    void* readData = nullptr;
    HTTPWriteFn writeFn = nullptr;
    HTTPHeaderFn headerFn = nullptr;
    void* writeData = nullptr;
    int64 resumeFrom = 0;
  };

  // Runs the attempt loop (RunAttempts) and leaves the final answer in
  // result. Throws the transport failure that ends it; does not judge the
  // final status.
  void RunAttemptLoop(const NXCall& call, HTTPResult& result);
  // The attempt loop of a HEAD of one object's request path, answer left in
  // result.
  void HeadObject(const CStr& path, HTTPResult& result);
  // DELETE of an object's or the container's request path; a missing one
  // counts as deleted, other failed answers throw 9 "xHTTPBadResult".
  void DeletePath(const CStr& path);
  // The path of the container: storage path and the encoded container name.
  CStr BuildContainerPath();

 private:
  // Guards the four texts below: a renewed token may arrive while requests
  // run.
  TFastMutex infoLock;
  CStr storagePath;
  CStr storageToken;
  CStr container;
  CStr storageHost;
};

// The listing callback of DeleteBucketAndContents: deletes each object
// through userData's (an NXRequest) virtual DeleteFileW, up to 11 tries with
// 1 to 10 seconds between them. Always true.
bool OnFoundDeleteNXObject(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                           void* request);
