// BaseStorageRequest: the common base of the storage requests of the cloud
// services (S3Request for Amazon S3, NXRequest for Nimbox).
//
// The online-disk layer, the bulk copy, the backup engine and the manager use
// an online disk's storage through this interface without knowing which
// service is behind it: objects (read, write, delete, headers, ETag,
// modification time), listings and buckets, and the settings of the
// request's own HTTP client (proxy, TLS, socket buffers, bandwidth limits).
// The base itself holds what both services share: the attempt loop with its
// clock repair, reading answer headers, checking an answer's ETag against
// the MD5 of the bytes that travelled, and passing byte counts on to a
// bandwidth reporter.
//
// Thread rule: the settings are made by the owner before the request is
// shared; after that every operation may be called from several threads at
// once (the HTTP client runs concurrent requests; writes and deletes of one
// path are ordered by LockingStorageRequest).
//
// Failures: the service operations throw OVException as their
// implementations say; the setters and the byte counting never throw.
#pragma once

#include <atomic>
#include <functional>

#include "config/IOVLogger.h"
#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "foundation/TamberTypes.h"
#include "net/BandwidthReporter.h"
#include "net/HTTPResult.h"
#include "net/TamberHTTP.h"

class BandwidthLimiter;

// Byte-count categories of the storage requests and of the helper server's
// uploads (names "rd", "wr", "kscrd" and "kscwr" in the bandwidth report).
enum StorageBandwidthCategory {
  kBandwidthRead = 1,         // object reads and listings
  kBandwidthWrite = 2,        // object writes
  kBandwidthHelperRead = 3,   // block signatures received from the helper server
  kBandwidthHelperWrite = 4,  // delta and resumed uploads sent to the helper server
};

// One entry of an object listing: a common prefix (isPrefix, with size,
// time and etag empty) or an object. Returns false to stop the listing. May
// throw; the listing then fails with that failure.
using ObjectListCallback = bool (*)(bool isPrefix, const char* name, int64 size, int64 modifiedTime,
                                    const char* etag, void* userData);

class BaseStorageRequest : public BandwidthReporter {
 public:
  // No reporter (counts go nowhere), an HTTP client that keeps its
  // connection and checks the server's host name, clock offset 0, plain
  // HTTP, bucket id 0.
  BaseStorageRequest();
  ~BaseStorageRequest() override;
  BaseStorageRequest(const BaseStorageRequest&) = delete;
  BaseStorageRequest& operator=(const BaseStorageRequest&) = delete;

  // Passes a byte count to the reporter, or drops it while the request has
  // none.
  void ReportBandwidth(unsigned bucketID, int category, int64 bytes) override;

  // ---- Objects (objectPath: the object's name inside the online disk) ------------

  // Streams the object from byte offset on through writeFn; headerFn gets
  // each final answer's headers. Returns the Last-Modified time.
  virtual int64 ReadFile(const char* objectPath, HTTPWriteFn writeFn, HTTPHeaderFn headerFn, void* userData,
                         int64 offset) = 0;
  // Writes contentLength bytes from readFn. Returns the object's
  // Last-Modified time when returnModifiedTime is true, else 0. extraHeaders
  // (CR LF separated lines) and outEtag may be null. outEtag receives the
  // object's ETag, which has then been matched against the MD5 of the bytes
  // sent (an answer without one leaves outEtag as it was).
  virtual int64 WriteFile(const char* objectPath, int64 contentLength, HTTPReadFn readFn, void* readData,
                          bool returnModifiedTime, const CStr* extraHeaders, CStr* outEtag) = 0;
  // Writes an empty object through the (virtual) WriteFile, so a wrapper's
  // locking applies; the result as WriteFile.
  virtual int64 UploadEmptyFile(const char* objectPath, bool returnModifiedTime);
  virtual void DeleteFileW(const char* objectPath) = 0;
  // The header text of the object's answer.
  virtual CStr GetFileHeaders(const char* objectPath) = 0;
  // The Last-Modified time, or -1 when the object does not exist. outSize and
  // outEtag may be null.
  virtual int64 GetLastModifiedTime(const char* objectPath, int64* outSize, CStr* outEtag) = 0;
  // The ETag, or "" when the object does not exist. outLastModified may be
  // null.
  virtual CStr GetObjectEtag(const char* objectPath, int64* outLastModified) = 0;

  // ---- Listings ---------------------------------------------------------------------

  // A new list with one entry per object; the caller deletes it.
  // markerInOut (may be null) gives where to start and receives where to go
  // on; delimiter may be null.
  // Collects GetObjectListCB's objects; common prefixes are left out.
  virtual FoundFileList* GetObjectList(const char* prefix, CStr* markerInOut, int maxCount,
                                       const char* delimiter);
  virtual void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData,
                               CStr* markerInOut, int maxCount, const char* delimiter) = 0;

  // ---- Buckets ------------------------------------------------------------------------

  // A new list with one entry per bucket; the caller deletes it.
  virtual FoundFileList* GetBucketList() = 0;
  virtual bool CheckBucketExists(const char* name) = 0;
  virtual bool IsBucketUS(const char* name) = 0;
  virtual void SetBucket(const char* name, bool isUS) = 0;
  // location may be null (the service's default).
  virtual void CreateAndSetBucket(const char* name, const char* location) = 0;
  virtual void DeleteEmptyBucket() = 0;
  virtual bool DeleteBucketAndContents(const char* name) = 0;

  // ---- Settings (made before the request is shared) -----------------------------------

  // The proxy text of the HTTP client; null or "" for none.
  virtual void SetProxyServer(const char* proxy);
  // The manager's limiter pair (upload first, download second), not owned;
  // null for no limits.
  virtual void SetBandwidthLimiter(BandwidthLimiter* pair);
  virtual void SetUseSSL(bool on);
  virtual void SetSocketBufferSizes(unsigned receiveSize, unsigned sendSize);
  // Counts bytes of category for this request's online disk.
  virtual void ReportBandwidth(int category, int64 bytes);
  virtual void SetBucketID(unsigned id);
  // Where byte counts go, not owned; null (or the request itself) drops them.
  virtual void SetBandwidthReporter(BandwidthReporter* reporter);

  bool GetUseSSL() const { return useSSL; }
  unsigned GetBucketID() const { return bucketID; }
  int32 GetClockOffset() const { return clockOffset; }
  TamberHTTP& GetHTTPClient() { return httpClient; }

 protected:
  BandwidthReporter* reporter;
  TamberHTTP httpClient;
  // Seconds added to the local clock for request dates; the attempt loop
  // corrects it from the server's time. Atomic: requests of one online disk
  // run on several threads, and any of them may repair the clock.
  std::atomic<int32> clockOffset;

  // RepairClockOffset (below) on this request's clockOffset.
  bool RepairClock(const HTTPResult& result, const OVException& failure);
  // The attempt loop of both storage kinds: RunRequestAttempts (below) on
  // this request's clockOffset.
  void RunAttempts(HTTPResult& result, const std::function<void()>& sendOnce,
                   const std::function<bool()>& rewindBody = nullptr);
  // What GetObjectEtag and GetLastModifiedTime make of the HEAD answer of
  // one object (requestPath names it in a failure): the values of a 2xx
  // answer, "" / -1 (outSize 0) for a 404, else the failure of
  // ThrowIfNotSuccess.
  static CStr EtagOfHeadAnswer(const HTTPResult& result, const char* requestPath, int64* outLastModified);
  static int64 LastModifiedOfHeadAnswer(const HTTPResult& result, int64* outSize, CStr* outEtag);
  // Throws 9 "xHTTPBadResult" in the HTTP-failure form (status, headers and
  // body filled) for a non-2xx answer.
  static void ThrowIfNotSuccess(const HTTPResult& result);
  bool useSSL;
  unsigned bucketID;
};

// ---- Header text helpers ---------------------------------------------------------------

// Finds the header line that begins with name (FindHeaderAtLineStart: any
// letter case, never inside another header), skips the blanks after it and
// copies the value up to the end of its line (the line's CR left out) into
// out with a terminating NUL. False when no line begins with name, the
// line's LF is missing, or the value with its CR needs more than outSize - 1
// characters.
bool FindHeaderValue(const char* headers, const char* name, char* out, int outSize);
// The "Content-Length:" value; 0 when absent.
int64 GetContentLengthHeader(const char* headers);
// Unix time of the "Date:" value; 0 when absent or unreadable.
int64 GetDateHeader(const char* headers);
// Unix time of the "Last-Modified:" value; 0 when absent or unreadable.
int64 GetLastModifiedHeader(const char* headers);

// Corrects clockOffset (seconds added to the local clock) from a refused
// answer that shows a skewed clock: the server's time named in a
// "RequestTimeTooSkewed" error, else the answer's Date header; a bodiless
// refusal whose Date differs by more than 120 s. True when it changed, so
// another attempt is worth making. A time that does not read never becomes
// the offset. Shared by the storage requests and the helper-server client.
bool RepairClockOffset(const HTTPResult& result, const OVException& failure, std::atomic<int32>& clockOffset);

// The attempt loop of the storage requests and the helper-server client: up
// to 5 calls of sendOnce, which builds its headers anew (a fresh date, a
// repaired clock, a renewed token) and makes one request into result.
// Another attempt follows, when the body can be sent again from its start
// (none of it was read from its source yet, or rewindBody, when given,
// rewound it), a retryable transport failure before any byte was received
// or an answer that came before the whole body was sent, and a 5xx answer,
// each after the wait of RetryDelayMilliseconds with a random fraction; and
// at once a 403 before any byte was received that RepairClockOffset
// corrects on clockOffset. Throws the transport failure that ends it, with
// location added to its context; does not judge the final status.
// The wait before retry number retry (0: the first) of the attempt loop:
// exponential back-off from 100 ms, doubled for each retry up to 3.2 s,
// of which three quarters plus fraction (0 to 1) of the last quarter, so
// that requests that failed together do not all come back at once.
int RetryDelayMilliseconds(int retry, double fraction);

void RunRequestAttempts(HTTPResult& result, std::atomic<int32>& clockOffset, const char* location,
                        const std::function<void()>& sendOnce, const std::function<bool()>& rewindBody = nullptr);

// The object deletion of DeleteBucketAndContents: request's virtual
// DeleteFileW(name) (so that a locking wrapper orders it against writes of
// the same object), up to 11 tries with 1 to 10 seconds between them. The
// failure of the last try propagates unchanged.
void DeleteObjectWithRetries(BaseStorageRequest& request, const char* name);

// Checks the answer's ETag (the "ETag:" line in any letter case, blanks and
// double quotes skipped, 32 hexadecimal digits in either case) against md5 (16 bytes), the
// digest of the bytes that were sent or received. outEtag (may be null)
// receives the 32 characters. Throws 67 "xContentVerificationFailed"
// "Incorrect content verification response" when they differ, 89
// "xAssertFailed" for an empty ETag. An answer without an ETag passes; at
// debug level 3 and above it is reported as a warning (66
// "xMissingContentVerification"). An ETag longer than 32 characters (an
// upload in parts by another tool, "<hex>-<parts>") is no MD5 of the
// object's bytes and passes too; outEtag receives its first 32 characters.
void VerifyEtagHeaders(const char* headers, const unsigned char* md5, CStr* outEtag);
// The answer's ETag as the store wrote it, without the blanks and double
// quotes around it (up to 253 characters); "" when there is none.
CStr GetEtagHeaderValue(const char* headers);
