/*
 * Turns object operations into HTTP requests to one storage account. Each operation fills an
 * NXCall with an encoded path, RunAttemptLoop sends it and fills an HTTPResult, and the operation
 * then judges the status, headers and digest. SetStorageInfo and SetBucket supply the token, host,
 * storage path and container, so they must run before the first request. Those four fields are
 * shared between threads under infoLock, and readers take copies.
 */
#include "net/NXRequest.h"

#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/UncheckedObjectReads.h"

namespace {

// The lock and the prefix are function-local statics, so each is constructed on first use,
// whichever thread gets there first.
TFastMutex& LorvexPrefixLock() {
  static TFastMutex lock;
  return lock;
}

// Hands out a reference to the shared string, so a caller must hold LorvexPrefixLock for as long
// as it uses it.
CStr& LorvexPrefix() {
  static CStr prefix(NXRequest::kDefaultLorvexHostPrefix);
  return prefix;
}

// "a" + "/" + "b", without doubling a '/' that a ends with (a storage URL
// without a path has the storage path "/").
void AppendPathPart(CStr& path, const char* part) {
  // "/" and "c" give "/c"; "/v1/x" and "c" give "/v1/x/c".
  if (!path.EndsWithChar('/')) path += '/';
  path += part;
}

}  // namespace

// ---- Set-up -------------------------------------------------------------------------

NXRequest::NXRequest() : storagePath("/") {
  // Nimbox is never reached over plain HTTP.
  useSSL = true;
}

NXRequest::~NXRequest() = default;

void NXRequest::SetStorageInfo(const char* storageLocation, const char* token, bool useLorvex) {
  CStr url("https://");
  url += storageLocation != nullptr ? storageLocation : "";
  CStr host;
  CStr path;
  bool isSSL = true;
  // A location that does not parse raises no error here: the host is emptied and the path falls
  // back to "/".
  if (!ParseHTTPURL(url, host, path, isSSL)) {
    host.Empty();
    path = "/";
  }
  if (useLorvex) {
    // The prefix is copied before infoLock is taken, so the two locks are never held together.
    CStr prefixed = GetLorvexHostPrefix();
    prefixed.AppendCStr(host);
    host = prefixed;
  }
  // Token, host and path are replaced under one hold of the lock, after the parsing is done, so no
  // reader meets a half-assigned string.
  TAutoLock lock(&infoLock);
  storageToken = token != nullptr ? token : "";
  storageHost = host;
  storagePath = path;
  // HTTPS needs no switching here: the request is made with it and
  // SetUseSSL cannot turn it off.
}

// Takes effect at the next SetStorageInfo that asks for the prefix; a host already stored keeps
// the one it was built with.
void NXRequest::SetLorvexHostPrefix(const char* prefix) {
  TAutoLock lock(&LorvexPrefixLock());
  LorvexPrefix() = prefix != nullptr ? prefix : "";
}

CStr NXRequest::GetLorvexHostPrefix() {
  TAutoLock lock(&LorvexPrefixLock());
  return LorvexPrefix();
}

void NXRequest::SetUseSSL(bool) {}

CStr NXRequest::GetStorageHost() {
  TAutoLock lock(&infoLock);
  return storageHost;
}

CStr NXRequest::GetStoragePath() {
  TAutoLock lock(&infoLock);
  return storagePath;
}

CStr NXRequest::GetContainer() {
  TAutoLock lock(&infoLock);
  return container;
}

// Only records the name for later paths and sends nothing; null becomes an empty name.
void NXRequest::SetBucket(const char* name, bool) {
  TAutoLock lock(&infoLock);
  container = name != nullptr ? name : "";
}

// The date is the local clock corrected by clockOffset. Extra headers are pasted in as they are,
// so each must end with its own line break, or the default Content-Type would run into the last
// one.
CStr NXRequest::GetHeaders(const CStr* extraHeaders) {
  char date[kRFC1123DateSize];
  FormatRFC1123Date(GetCurrentUnixTime() + clockOffset, date);
  CStr token;
  {
    TAutoLock lock(&infoLock);
    token = storageToken;
  }
  const char* extra = extraHeaders != nullptr ? static_cast<const char*>(*extraHeaders) : "";
  CStr block;
  block.Format("Date: %s\r\nX-Storage-Token: %s\r\n%s", date, static_cast<const char*>(token), extra);
  // The default type is added only if the caller gave none: extra headers holding "Content-Type:
  // text/plain" keep theirs, and null extra headers get the default.
  if (strstr(extra, "Content-Type:") == nullptr) block += "Content-Type: application/octet-stream\r\n";
  return block;
}

CStr NXRequest::BuildContainerPath() {
  TAutoLock lock(&infoLock);
  CStr path(storagePath);
  // A container name is one path segment: anything outside the safe set,
  // a space or a '/' included, must not reach the request line raw.
  AppendPathPart(path, URLEncode(container, false, true, kURLSafeCharacters));
  return path;
}

CStr NXRequest::BuildObjectURL(const char* objectPath, bool withHost) {
  CStr url;
  if (withHost) {
    // This scope releases infoLock before BuildContainerPath, which takes the same lock itself.
    TAutoLock lock(&infoLock);
    url = "https://";
    url.AppendCStr(storageHost);
  }
  url.AppendCStr(BuildContainerPath());
  url += '/';
  url.AppendCStr(URLEncode(objectPath, false, false, kURLSafeCharacters));
  return url;
}

// ---- The attempt loop ---------------------------------------------------------------

void NXRequest::RunAttemptLoop(const NXCall& call, HTTPResult& result) {
  // Headers and host are fetched inside the lambda, so every attempt carries a current date and
  // the token and host set by then. The path was fixed by the caller beforehand. The status is
  // left for the caller to check.
  RunAttempts(result, [&] {
    const CStr headers = GetHeaders(call.extraHeaders);
    const CStr host = GetStorageHost();
    httpClient.MakeRequest(result, useSSL, call.method, host, call.path, &headers, call.stallTimeout, call.readData,
                           call.writeData, call.writeFn, call.readFn, call.contentLength, call.headerFn, 0, false,
                           nullptr, nullptr, nullptr, nullptr, call.resumeFrom);
  });
}

void NXRequest::DeletePath(const CStr& path) {
  NXCall call;
  call.method = TamberHTTP::kDelete;
  call.path = path;
  call.stallTimeout = 20;
  HTTPResult result;
  RunAttemptLoop(call, result);
  // An object that is already gone counts as deleted. LockingStorageRequest depends on this when
  // it repeats a delete that has already taken effect.
  if (result.status == 404) return;
  ThrowIfNotSuccess(result);
}

// Leaves the status unchecked, because callers differ: GetFileHeaders throws on anything but
// success, while the other two pass the whole answer on to be judged.
void NXRequest::HeadObject(const CStr& path, HTTPResult& result) {
  NXCall call;
  call.method = TamberHTTP::kHead;
  call.path = path;
  call.stallTimeout = 10;
  RunAttemptLoop(call, result);
}

// ---- Objects ------------------------------------------------------------------------

int64 NXRequest::ReadFile(const char* objectPath, HTTPWriteFn writeFn, HTTPHeaderFn headerFn, void* userData,
                          int64 resumeOffset) {
  try {
    NXCall call;
    call.method = TamberHTTP::kGet;
    call.path = BuildObjectURL(objectPath, false);
    call.stallTimeout = 20;
    call.writeFn = writeFn;
    call.headerFn = headerFn;
    call.writeData = userData;
    // A resumed read skips the ETag check below: resuming at byte 1000 of 5000, the digest covers
    // only the last 4000 bytes, while the ETag stands for the whole object.
    call.resumeFrom = resumeOffset;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);
    // Traffic is reported before the ETag is compared, so the bytes count even if that comparison
    // fails.
    ReportBandwidth(kBandwidthRead, result.bytesReceived);
    // Unchecked reads were not digested (TamberHTTP).
    if (resumeOffset == 0 && !ScopedUncheckedObjectReads::Active())
      VerifyEtagHeaders(result.headers, result.md5Received, nullptr);
    return GetLastModifiedHeader(result.headers);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 NXRequest::WriteFile(const char* objectPath, int64 length, HTTPReadFn readFn, void* readData,
                           bool wantLastModified, const CStr* extraHeaders, CStr* outEtag) {
  try {
    NXCall call;
    call.method = TamberHTTP::kPut;
    call.path = BuildObjectURL(objectPath, false);
    call.extraHeaders = extraHeaders;
    call.stallTimeout = 180;
    call.contentLength = length;
    call.readFn = readFn;
    call.readData = readData;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);
    ReportBandwidth(kBandwidthWrite, result.bytesSent);
    // Compares the answer's ETag with the digest of the bytes sent. It comes before the early
    // return, so outEtag is handled even when no time is wanted.
    VerifyEtagHeaders(result.headers, result.md5Sent, outEtag);
    if (!wantLastModified) return 0;
    // A time of zero or less means the answer gave none, and a separate HEAD request then fetches
    // it.
    const int64 modified = GetLastModifiedHeader(result.headers);
    // The store names the time in its answer; one that does not is asked.
    return modified > 0 ? modified : GetLastModifiedTime(objectPath, nullptr, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void NXRequest::DeleteFileW(const char* objectPath) {
  try {
    DeletePath(BuildObjectURL(objectPath, false));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr NXRequest::GetFileHeaders(const char* objectPath) {
  try {
    HTTPResult result;
    HeadObject(BuildObjectURL(objectPath, false), result);
    ThrowIfNotSuccess(result);
    return result.headers;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr NXRequest::GetObjectEtag(const char* objectPath, int64* outLastModified) {
  try {
    const CStr path = BuildObjectURL(objectPath, false);
    HTTPResult result;
    HeadObject(path, result);
    return EtagOfHeadAnswer(result, path, outLastModified);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 NXRequest::GetLastModifiedTime(const char* objectPath, int64* outLength, CStr* outEtag) {
  try {
    HTTPResult result;
    HeadObject(BuildObjectURL(objectPath, false), result);
    return LastModifiedOfHeadAnswer(result, outLength, outEtag);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
