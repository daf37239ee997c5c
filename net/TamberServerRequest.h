// TamberServerRequest: the client of the maker's helper server for one
// online disk.
//
// The helper server carries out storage operations for the client: it
// patches an object from a delta, continues an interrupted upload, copies
// objects and repacks backup chunks. For every operation the client sends a
// description: the object's URL and a complete header block made by the
// disk's own storage request (signed for Amazon S3, with the storage token
// for Nimbox), with which the helper server performs the storage request
// itself. This class owns the request framing, the choice of helper host,
// the attempt loop, resumed uploads, the server-side garbage collection of
// backup vaults and the delta upload (TamberServerDelta.cpp); the
// descriptions come from S3TamberServerRequest and NXTamberServerRequest.
//
// Every call carries the account's login ticket and the machine key, so it
// goes over HTTPS with certificate and host-name checks; plain HTTP is used
// only when the storage request does not use TLS and the helper host is this
// machine's loopback interface.
//
// Thread rule: configured by the online-disk layer before use (the helper
// host and the login ticket may also change later, under a lock); then one
// operation at a time per object is the usual use, but operations hold no
// lock of their own and may run on several threads (the HTTP client runs
// concurrent requests).
//
// Failures: every operation throws OVException (codes listed per operation)
// with its own location added; none returns an error code. Every helper call
// also throws 29 "xInvalidSettingsData" for a machine key that is not plain
// URL-safe text (it goes into the query unencoded) and 89 "xAssertFailed"
// while no storage request is set.
#pragma once

#include <atomic>
#include <mutex>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "net/HTTPResult.h"
#include "net/TamberHTTP.h"

class BaseStorageRequest;
class BandwidthLimiter;
class OVException;
class TXMLDocument;
class UpdateInfo;

// What the helper server already holds of an interrupted upload.
struct ResumeInfo {
  CStr cryptType;
  CStr cryptSalt;
  // MD5 of the bytes the server holds, 32 lower-case hex digits.
  CStr currentHash;
  // How many leading bytes of the file the server holds.
  int64 resumeOffset = 0;

  // Takes "crypttype", "cryptsalt", "resumeoffset" and "currenthash" from
  // the children of the root "resumeinfo" when their text is not empty.
  // False when the root is not "resumeinfo".
  bool Parse(const TXMLDocument& document);
};

// Progress of a server-side copy: bytes so far, -1 when the service gives no
// count. May throw to cancel.
using CopyProgressFn = void (*)(int64 bytes, void* progressData);
// Progress of a block-signature download in percent. May throw to cancel.
using PercentProgressFn = void (*)(int percent, void* progressData);

class TamberServerRequest {
 public:
  // The helper host of online disks in Europe, until SetEuropeanHelperHost
  // names another.
  static constexpr const char* kDefaultEuropeanHelperHost = "eu.kestrum.orvane.net";
  static void SetEuropeanHelperHost(const char* host);
  static CStr GetEuropeanHelperHost();

  // An HTTP client that keeps its connection; no host, ticket or storage
  // request yet; clock offset 0.
  TamberServerRequest();
  virtual ~TamberServerRequest();
  TamberServerRequest(const TamberServerRequest&) = delete;
  TamberServerRequest& operator=(const TamberServerRequest&) = delete;

  // ---- Configuration (before use) ------------------------------------------------

  virtual void SetProxyServer(const char* proxy);
  virtual void SetSocketBufferSizes(unsigned receiveSize, unsigned sendSize);
  // The disk's storage request, not owned: its bucket id goes into every
  // helper URL, its TLS flag picks HTTPS, it makes the descriptions' header
  // blocks and counts the bandwidth.
  virtual void SetStorageRequest(BaseStorageRequest* request);
  // The manager's limiter pair (upload first), not owned; null: none.
  virtual void SetBandwidthLimiter(BandwidthLimiter* pair);

  // The helper host; a name beginning with "eu" selects the European
  // helper host. Throws 89 "xAssertFailed" "kestrumServer.NotEmpty()" for an
  // empty name.
  void SetKestrumServer(const char* name);
  CStr GetKestrumServer() const { return HelperHost(); }
  // The account's login ticket, as the account web services issued it.
  void SetLoginTicket(const char* ticket);

  // ---- Server-side copy and descriptions (per storage service) -----------------

  // Copies sourcePath of sourceRequest's disk (null: this disk) to
  // destinationPath of this disk, with extraHeaders as the new object's
  // metadata lines.
  virtual void CopyFileW(const char* sourcePath, const char* destinationPath, const CStr* extraHeaders,
                         CopyProgressFn progressFn, void* progressData, BaseStorageRequest* sourceRequest) = 0;
  virtual CStr DescribeStartUpdate(const char* path) = 0;
  virtual CStr DescribeUpdateFile(const char* path, const UpdateInfo& updateInfo, int64 fileSize,
                                  const CStr* extraHeaders) = 0;
  virtual CStr DescribeClearResume(const char* path) = 0;
  virtual CStr DescribeStartResume(const char* path, int64 fileSize) = 0;
  virtual CStr DescribeResumeUpload(const char* resourcePath, const char* urlPath, const ResumeInfo& resumeInfo,
                                    int64 fileSize, const CStr* extraHeaders) = 0;
  virtual CStr DescribeGCUpload(int64 chunkId, const char* chunkPath) = 0;
  virtual CStr DescribeGCDownload(const char* chunkPath, const char* instructions) = 0;

  // ---- Resumed uploads ---------------------------------------------------------------

  // Asks how much of objectPath the server already holds; resumeInfo gets
  // the answer (offset 0 and empty texts when it holds nothing). Throws 9,
  // 10 "xXMLParseFailed", 77 "xMissingResumeOffset" and transport codes.
  void StartResume(const char* machineKey, const char* objectPath, int64 fileSize, ResumeInfo& resumeInfo);
  // Sends the file behind the resume offset. readFn delivers the whole file
  // from its start (the held head is read, digested and compared with the
  // server's hash, then the rest is sent). outEtag, outBytesSent may be
  // null. Throws 7 "xInsufficientData", 92 "xResumeDataMismatch" (after
  // telling the server to drop its partial upload), 9, 67 and transport
  // codes.
  void ResumeUpload(const char* machineKey, const char* resourcePath, const char* urlPath, ResumeInfo& resumeInfo,
                    int64 fileSize, HTTPReadFn readFn, void* readData, HTTPProgressFn progressFn,
                    void* progressData, const CStr* extraHeaders, CStr* outEtag, bool compress,
                    int64* outBytesSent);

  // ---- Server-side garbage collection of backup vaults ------------------------------

  // A session is GCStart, any number of chunk downloads and uploads with its
  // id, then GCComplete. Each runs the attempt loop and throws 9 for a final
  // answer that is not 2xx, and transport codes.
  // The session id. Also throws 10 "xXMLParseFailed" and 11 "xBadXML"
  // (quoting the answer) when the answer names no "gcstart\sessionid".
  CStr GCStart(const char* machineKey, const char* backupGuid);
  // Asks the server to fetch chunkPath and repack it by instructions (the
  // backup engine's text); the answer body is not read.
  void GCDownloadAndRepackChunk(const char* machineKey, const char* sessionId, const char* instructions,
                                const char* chunkPath);
  // Asks the server to store what the session repacked as chunkPath.
  void GCUploadChunk(const char* machineKey, const char* sessionId, int64 chunkId, const char* chunkPath);
  void GCComplete(const char* machineKey, const char* sessionId);

  // ---- Delta upload (TamberServerDelta.cpp) --------------------------------------------

  // Fetches the block signatures of the stored object. False when the
  // server declines (403) or the answer is unusable; throws 9 for other
  // statuses and transport codes.
  bool StartUpdate(const char* machineKey, const char* objectPath, UpdateInfo& updateInfo,
                   PercentProgressFn progressFn, void* progressData);
  // Streams the delta of the new file (readFn delivers it from its start)
  // against updateInfo. outUploaded: true when the server stored a new
  // object, false when nothing changed. outEtag, outBytesSent, outUploaded
  // may be null. Throws 9, 67 and transport codes.
  void UpdateFile(const char* machineKey, const char* objectPath, UpdateInfo& updateInfo, int64 fileSize,
                  HTTPReadFn readFn, void* readData, HTTPProgressFn progressFn, void* progressData,
                  const CStr* extraHeaders, CStr* outEtag, bool compress, int64* outBytesSent,
                  bool* outUploaded);

  BaseStorageRequest* GetStorageRequest() const { return storageRequest; }
  int32 GetClockOffset() const { return clockOffset; }

 protected:
  // One helper request of the common attempt loop.
  struct ServerCall {
    int method = TamberHTTP::kGet;
    CStr path;                       // from BuildServerPath, with any extra query
    unsigned stallTimeout = 20;
    const CStr* bodyText = nullptr;  // a text body (sent again on a retry)
    // A streamed body: contentLength bytes (-1: chunked) from readFn.
    HTTPReadFn readFn = nullptr;
    void* readData = nullptr;
    int64 contentLength = -1;
    HTTPWriteFn writeFn = nullptr;   // null: the answer goes into result.body
    void* writeData = nullptr;
    HTTPProgressFn progressFn = nullptr;
    void* progressData = nullptr;
    bool compress = false;
    // When above 0: after every answered attempt, the bytes sent are
    // counted under this bandwidth category for the disk.
    int sentBandwidthCategory = 0;
    // 304 ends the loop like a 2xx answer (the delta upload's "nothing
    // changed").
    bool acceptNotModified = false;
  };

  // Runs the call through RunRequestAttempts on this client's clockOffset,
  // so up to 5 times: retryable transport failures that moved no
  // bytes after attempt x 1000 ms, 5xx at once (attempts 0 to 3, nothing
  // sent), clock-skew 403s after correcting clockOffset. Leaves the final
  // answer in result; throws 9 "xHTTPBadResult" for a final answer that is
  // not 2xx, and transport failures, with location added.
  void RunAttemptLoop(const ServerCall& call, HTTPResult& result, const char* location);
  // "%s?loginticket=%s&bucketid=%d&machinekey=%s" of the operation path.
  // The machine key goes in as it is, so it must be our own hex text (an
  // empty one is allowed): a key holding anything but letters, digits, '-',
  // '.', '_' or '~' could add query parameters and throws 29
  // "xInvalidSettingsData". 89 while no storage request is set.
  CStr BuildServerPath(const char* path, const char* machineKey);
  // HTTPS unless the storage request is plain and the helper host is
  // loopback.
  bool UseSSLForHelper() const;
  // The storage request; throws 89 "xAssertFailed" while none is set.
  BaseStorageRequest& RequireStorageRequest() const;

  // The description texts both storage services share in form. The start
  // of an update is the URL, CR LF and the header block of the GET; the
  // update itself is update key, file size and URL, each followed by LF,
  // then the header block of the PUT. The resume upload text starts with its
  // own total length as 4 big-endian bytes (the server splits description
  // and file bytes with it), then offset, size, resource and URL, each
  // followed by LF, then the header block. The two XML elements carry every
  // text XML-encoded.
  static CStr FrameStartUpdate(const char* url, const CStr& headers);
  static CStr FrameUpdateFile(const UpdateInfo& updateInfo, int64 fileSize, const char* url, const CStr& headers);
  static CStr FrameResumeUpload(int64 resumeOffset, int64 fileSize, const char* resource, const char* url,
                                const CStr& headers);
  static CStr FrameGCDownload(const char* url, const CStr& headers, const char* instructions);
  static CStr FrameGCUpload(int64 chunkId, const char* url, const CStr& headers);

 private:
  // POSTs a chunk description of a garbage-collection session.
  void PostGCChunkRequest(const char* operation, const char* machineKey, const char* sessionId, const CStr& body,
                          const char* location);
  // Tells the server to drop what it holds of resourcePath.
  void ClearResumeUpload(const char* machineKey, const char* resourcePath);

 protected:
  // Copies of the helper host and the login ticket. The disk's settings
  // change them (a login, a reconfiguration) while operations on other
  // threads read them, and a text shared between copies must not be
  // replaced under a thread that is copying it.
  CStr HelperHost() const;
  CStr LoginTicket() const;

  TamberHTTP httpClient;
  BaseStorageRequest* storageRequest;
  // Seconds between the helper server's clock and ours, for the attempt
  // loop's clock test only. Atomic: operations may run on several threads,
  // and any of them may repair it.
  std::atomic<int32> clockOffset;

 private:
  mutable std::mutex settingsLock;
  CStr kestrumServer;  // under settingsLock
  CStr loginTicket;    // under settingsLock
};
