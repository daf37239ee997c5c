#include "net/BaseStorageRequest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "foundation/port/Threads.h"

BaseStorageRequest::BaseStorageRequest() : reporter(this), clockOffset(0), useSSL(false), bucketID(0) {
  httpClient.SetReuseConnection(true);
  httpClient.verifyHost = true;
}

BaseStorageRequest::~BaseStorageRequest() = default;

void BaseStorageRequest::ReportBandwidth(unsigned id, int category, int64 bytes) {
  if (reporter == this) return;
  reporter->ReportBandwidth(id, category, bytes);
}

void BaseStorageRequest::SetProxyServer(const char* proxy) { httpClient.SetProxyServer(proxy); }

void BaseStorageRequest::SetBandwidthLimiter(BandwidthLimiter* pair) { httpClient.SetBandwidthLimiter(pair); }

void BaseStorageRequest::SetUseSSL(bool on) { useSSL = on; }

void BaseStorageRequest::SetSocketBufferSizes(unsigned receiveSize, unsigned sendSize) {
  httpClient.SetSocketBufferSizes(receiveSize, sendSize);
}

void BaseStorageRequest::ReportBandwidth(int category, int64 bytes) {
  // Through the virtual three-value form, so that a derived request that
  // counts for itself sees every count.
  ReportBandwidth(bucketID, category, bytes);
}

void BaseStorageRequest::SetBucketID(unsigned id) { bucketID = id; }

void BaseStorageRequest::SetBandwidthReporter(BandwidthReporter* newReporter) {
  reporter = newReporter != nullptr ? newReporter : this;
}

// ---- Header text helpers --------------------------------------------------------------

bool FindHeaderValue(const char* headers, const char* name, char* out, int outSize) {
  if (headers == nullptr || name == nullptr || out == nullptr || outSize <= 0) return false;
  const CStr text(headers);
  const int found = FindHeaderAtLineStart(text, name);
  if (found < 0) return false;
  const char* value = headers + found + strlen(name);
  while (*value == ' ' || *value == '\t') ++value;
  const char* lineEnd = strchr(value, '\n');
  if (lineEnd == nullptr) return false;
  // The value with its CR must fit: that is the room the callers size their
  // buffers for.
  int64 withCR = lineEnd - value;
  if (withCR > outSize - 1) return false;
  int64 length = withCR;
  if (length > 0 && value[length - 1] == '\r') --length;
  memcpy(out, value, static_cast<size_t>(length));
  out[length] = 0;
  return true;
}

int64 GetContentLengthHeader(const char* headers) {
  char value[64];
  if (!FindHeaderValue(headers, "Content-Length:", value, sizeof value)) return 0;
  return strtoll(value, nullptr, 10);
}

int64 GetDateHeader(const char* headers) {
  char value[64];
  if (!FindHeaderValue(headers, "Date:", value, sizeof value)) return 0;
  return ParseRFC1123Date(value);
}

int64 GetLastModifiedHeader(const char* headers) {
  char value[64];
  if (!FindHeaderValue(headers, "Last-Modified:", value, sizeof value)) return 0;
  return ParseRFC1123Date(value);
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

void VerifyEtagHeaders(const char* headers, const unsigned char* md5, CStr* outEtag) {
  // 32 digits, two quotes and the CR.
  char etagHeader[36];
  if (!FindHeaderValue(headers, "ETag:", etagHeader, sizeof etagHeader)) {
    if (g_debugLevel >= 3) {
      TDebugLogLock lock;
      OVException missing(xMissingContentVerification, __FILE__, __LINE__, OV_FUNCTION,
                          "xMissingContentVerification");
      ReportError(1, &missing, "Missing content verification header");
    }
    return;
  }

  int etagOffset = 0;
  while (etagHeader[etagOffset] == ' ' || etagHeader[etagOffset] == '\t' || etagHeader[etagOffset] == '"')
    ++etagOffset;
  OV_ASSERT(etagHeader[etagOffset] != 0);
  const char* etag = etagHeader + etagOffset;
  int available = static_cast<int>(strlen(etag));
  if (outEtag != nullptr) {
    outEtag->Empty();
    outEtag->AppendBytes(etag, available < 32 ? available : 32);
  }
  // More than 32 characters before the closing quote: no MD5 of the bytes
  // (an object uploaded in parts has "<digest of the parts' digests>-<parts>"),
  // nothing to compare the digest with.
  int length = available;
  if (length > 0 && etag[length - 1] == '"') --length;
  if (length > 32) {
    OV_DEBUG_PRINT(3, "ETag %s is not an MD5 digest: the data is not checked", etag);
    return;
  }
  // A short ETag ends in its NUL; the positions after it count as 0 digits
  // and are never read past the buffer.
  for (int i = 0; i < 16; ++i) {
    int high = 2 * i < available ? HexDigitValue(etag[2 * i]) : 0;
    int low = 2 * i + 1 < available ? HexDigitValue(etag[2 * i + 1]) : 0;
    if (static_cast<unsigned char>(high * 16 + low) != md5[i])
      OV_THROW(xContentVerificationFailed, "Incorrect content verification response");
  }
}

CStr GetEtagHeaderValue(const char* headers) {
  char value[256];
  if (!FindHeaderValue(headers, "ETag:", value, sizeof value)) return CStr();
  const char* start = value;
  while (*start == ' ' || *start == '\t' || *start == '"') ++start;
  int length = static_cast<int>(strlen(start));
  while (length > 0 && (start[length - 1] == ' ' || start[length - 1] == '\t' || start[length - 1] == '"')) --length;
  CStr etag;
  etag.AppendBytes(start, length);
  return etag;
}

// ---- Shared by the attempt loops -------------------------------------------------

namespace {
// How far a bodiless refusal's Date may be from our clock before the refusal
// is taken for a skewed clock.
constexpr int64 kMaxClockSkewSeconds = 120;
constexpr int kMaxAttempts = 5;
constexpr int kFirstRetryDelayMs = 100;
constexpr int kMaxRetryDelayMs = 3200;

// A fraction in [0, 1) of this thread's own generator: threads that failed
// together draw apart.
double RetryJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}
}  // namespace

int RetryDelayMilliseconds(int retry, double fraction) {
  const int doublings = std::min(std::max(retry, 0), 5);
  const int ceiling = std::min(kFirstRetryDelayMs << doublings, kMaxRetryDelayMs);
  fraction = std::min(std::max(fraction, 0.0), 1.0);
  return static_cast<int>(ceiling * (0.75 + 0.25 * fraction));
}

bool RepairClockOffset(const HTTPResult& result, const OVException& failure, std::atomic<int32>& clockOffset) {
  const int64 now = GetCurrentUnixTime();
  if (failure.GetServerCode().Equals("RequestTimeTooSkewed")) {
    // Amazon names its time in the error; stores that do not (and any answer
    // whose time does not read) still carry the Date header. An unreadable
    // time must never become the offset: it would move every later request
    // date back to 1970.
    int64 serverTime = failure.GetServerTime().NotEmpty() ? ParseISO8601Time(failure.GetServerTime()) : 0;
    if (serverTime <= 0) serverTime = GetDateHeader(result.headers);
    if (serverTime <= 0) return false;
    clockOffset = static_cast<int32>(serverTime - now);
    return true;
  }
  if (result.body.IsEmpty()) {
    // A HEAD refused for skew has no body to name the reason.
    const int64 date = GetDateHeader(result.headers);
    if (date > 0) {
      const int64 skew = now + clockOffset - date;
      if (skew > kMaxClockSkewSeconds || skew < -kMaxClockSkewSeconds) {
        clockOffset = static_cast<int32>(date - now);
        return true;
      }
    }
  }
  return false;
}

bool BaseStorageRequest::RepairClock(const HTTPResult& result, const OVException& failure) {
  return RepairClockOffset(result, failure, clockOffset);
}

void RunRequestAttempts(HTTPResult& result, std::atomic<int32>& clockOffset, const char* location,
                        const std::function<void()>& sendOnce, const std::function<bool()>& rewindBody) {
  // Another attempt needs the body from its start: nothing of it was taken
  // from the source yet, or the source could be rewound.
  const auto bodyCanStartOver = [&] { return result.bytesSent == 0 || (rewindBody && rewindBody()); };
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const bool lastAttempt = attempt == kMaxAttempts - 1;
    try {
      sendOnce();
    } catch (OVException& e) {
      // An answer that came while the body was still going out: the store
      // did not take the write, so it is sent again like a broken transfer.
      const bool earlyAnswer = e.FindCode(xSendCutoff) != nullptr;
      if ((e.IsRetryable() || earlyAnswer) && !lastAttempt && (earlyAnswer || result.bytesReceived == 0) &&
          bodyCanStartOver()) {
        port::SleepMilliseconds(RetryDelayMilliseconds(attempt, RetryJitter()));
        continue;
      }
      e.AddContext(__FILE__, __LINE__, location);
      throw OVException(e);
    }
    // A busy or failing store is given time; the next attempt is signed
    // anew by sendOnce.
    if (result.status / 100 == 5 && !lastAttempt && bodyCanStartOver()) {
      port::SleepMilliseconds(RetryDelayMilliseconds(attempt, RetryJitter()));
      continue;
    }
    if (result.status == 403 && !lastAttempt && result.bytesReceived == 0 && bodyCanStartOver()) {
      const OVException failure(xHTTPBadResult, __FILE__, __LINE__, location, "xHTTPBadResult", "", result.status,
                                static_cast<const char*>(result.headers), static_cast<const char*>(result.body));
      if (RepairClockOffset(result, failure, clockOffset)) continue;
    }
    return;
  }
}

void BaseStorageRequest::RunAttempts(HTTPResult& result, const std::function<void()>& sendOnce,
                                     const std::function<bool()>& rewindBody) {
  RunRequestAttempts(result, clockOffset, "BaseStorageRequest::RunAttempts", sendOnce, rewindBody);
}

CStr BaseStorageRequest::EtagOfHeadAnswer(const HTTPResult& result, const char* requestPath,
                                          int64* outLastModified) {
  if (result.IsSuccess()) {
    CStr etag;
    if (!ParseETagHeader(result.headers, etag)) {
      OV_THROW_FORMAT(xMissingContentVerification, "File missing Etag header: %s", requestPath);
    }
    if (outLastModified != nullptr) *outLastModified = GetLastModifiedHeader(result.headers);
    return etag;
  }
  if (result.status == 404) return CStr();
  ThrowIfNotSuccess(result);
  return CStr();
}

int64 BaseStorageRequest::LastModifiedOfHeadAnswer(const HTTPResult& result, int64* outSize, CStr* outEtag) {
  if (result.IsSuccess()) {
    if (outSize != nullptr) *outSize = GetContentLengthHeader(result.headers);
    if (outEtag != nullptr) ParseETagHeader(result.headers, *outEtag);
    return GetLastModifiedHeader(result.headers);
  }
  if (outSize != nullptr) *outSize = 0;
  if (result.status == 404) return -1;
  ThrowIfNotSuccess(result);
  return -1;
}

void BaseStorageRequest::ThrowIfNotSuccess(const HTTPResult& result) {
  if (result.IsSuccess()) return;
  OV_THROW_HTTP(xHTTPBadResult, "", result.status, static_cast<const char*>(result.headers),
                static_cast<const char*>(result.body));
}

// ---- Shared by both storage kinds ----------------------------------------------

int64 BaseStorageRequest::UploadEmptyFile(const char* objectPath, bool returnModifiedTime) {
  try {
    return WriteFile(objectPath, 0, nullptr, nullptr, returnModifiedTime, nullptr, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

namespace {
// Deleting one object of a bucket is tried this often before the bucket
// deletion gives up.
constexpr int kDeleteObjectTries = 11;
}  // namespace

void DeleteObjectWithRetries(BaseStorageRequest& request, const char* name) {
  for (int attempt = 0;; ++attempt) {
    try {
      request.DeleteFileW(name);
      return;
    } catch (OVException&) {
      if (attempt >= kDeleteObjectTries - 1) throw;
    }
    port::SleepMilliseconds((attempt + 1) * 1000);
  }
}

namespace {
bool AddObjectEntry(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char*, void* userData) {
  if (!isPrefix) static_cast<FoundFileList*>(userData)->AddTail(new TFoundFile(name, false, size, modifiedTime));
  return true;
}
}  // namespace

FoundFileList* BaseStorageRequest::GetObjectList(const char* prefix, CStr* markerInOut, int maxCount,
                                                 const char* delimiter) {
  FoundFileList* list = new FoundFileList();
  try {
    GetObjectListCB(prefix, AddObjectEntry, list, markerInOut, maxCount, delimiter);
  } catch (OVException& e) {
    delete list;
    OV_RETHROW(e);
  }
  return list;
}
