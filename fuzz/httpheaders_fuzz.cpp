// The readers of HTTP answers that every client shares: the header block
// (status, lengths, ranges), single header values, ETags and dates, the
// storage servers' error bodies, the clock repair that reads them, URLs
// and hosts, and the masking of the protocol trace.
//
// Input: selector byte (status), header text NUL body NUL URL. Checked
// beyond the sanitizers: a masked trace holds none of the credentials it
// masks, an ETag read is at most 32 characters (the whole one has no
// quotes or blanks around it), and the clock is repaired
// only from a readable time.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"
#include "net/BaseStorageRequest.h"
#include "net/HTTPResult.h"
#include "net/HTTPTransferContext.h"
#include "net/TamberHTTP.h"

namespace {

const int kStatuses[] = {200, 204, 206, 301, 304, 400, 403, 404, 409, 416, 500, 503};

// The first line that begins with name in any letter case, read here
// independently of the readers under test: its value with the blanks after
// the name skipped and the line's CR left out, and whether the line ends in
// an LF. False without such a line.
bool LineStartValue(const char* headers, const char* name, std::string& value, bool& ended) {
  const size_t length = std::strlen(name);
  for (const char* line = headers; *line != 0;) {
    const char* end = std::strchr(line, '\n');
    if (strncasecmp(line, name, length) == 0) {
      const char* p = line + length;
      while (*p == ' ' || *p == '\t') ++p;
      ended = end != nullptr;
      value = ended ? std::string(p, static_cast<size_t>(std::max<ptrdiff_t>(end - p, 0))) : std::string(p);
      if (ended && !value.empty() && value.back() == '\r') value.pop_back();
      return true;
    }
    if (end == nullptr) return false;
    line = end + 1;
  }
  return false;
}

void HeaderBlock(const CStr& headers) {
  int32 status = 0;
  int64 contentLength = 0;
  int64 totalLength = 0;
  try {
    ParseHeaders(headers, status, contentLength, totalLength);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xParseHeaderFailed, "the header block failed with %d", e.GetCode());
  }
  CStr value;
  for (const char* name : {"Content-Type:", "Location:", "x-amz-request-id:", "X-Auth-Token:", ""})
    GetHeaderValue(name, headers, value);
  CStr etag;
  if (ParseETagHeader(headers, etag)) FUZZ_CHECK(etag.Len() <= 32, "an ETag of %d characters", etag.Len());

  // A header is found only as the name of its own line.
  char out[64];
  for (const char* name : {"Content-Length:", "Date:", "ETag:", "Last-Modified:"}) {
    std::string expected;
    bool ended = false;
    const bool present = LineStartValue(headers, name, expected, ended) && ended;
    for (int size : {1, 2, 36, 64}) {
      if (FindHeaderValue(headers, name, out, size)) {
        FUZZ_CHECK(static_cast<int>(std::strlen(out)) < size, "a header value overran its buffer of %d", size);
        FUZZ_CHECK(present && expected == out, "%s found as \"%s\", its line says \"%s\"", name, out,
                   present ? expected.c_str() : "(none)");
      }
    }
  }
  std::string etagLine;
  bool etagEnded = false;
  if (!LineStartValue(headers, "ETag: ", etagLine, etagEnded))
    FUZZ_CHECK(!ParseETagHeader(headers, etag), "an ETag without its line");
  // The whole ETag (a read that resumes compares its answers by it): never
  // with the blanks or quotes around it, and only where its line is.
  const CStr whole = GetEtagHeaderValue(headers);
  if (whole.NotEmpty()) {
    const char first = whole[0];
    const char last = whole[whole.Len() - 1];
    FUZZ_CHECK(first != '"' && first != ' ' && first != '\t' && last != '"' && last != ' ' && last != '\t',
               "an ETag read with its quotes or blanks: \"%s\"", static_cast<const char*>(whole));
    std::string line;
    bool ended = false;
    FUZZ_CHECK(LineStartValue(headers, "ETag:", line, ended) && ended, "an ETag without its line");
  }
  GetContentLengthHeader(headers);
  GetDateHeader(headers);
  GetLastModifiedHeader(headers);
  static const unsigned char kDigest[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                            0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  try {
    CStr verified;
    VerifyEtagHeaders(headers, kDigest, &verified);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xContentVerificationFailed || e.GetCode() == xAssertFailed,
               "the ETag check failed with %d", e.GetCode());
  }
}

void ErrorBody(int status, const CStr& headers, const CStr& body) {
  HTTPResult result;
  result.status = status;
  result.headers = headers;
  result.body = body;
  const OVException failure(xHTTPBadResult, __FILE__, __LINE__, "fuzz", "xHTTPBadResult", "", status, headers, body);
  failure.GetChainText();
  OVException::GetReportText(2, &failure, nullptr);
  std::atomic<int32> offset{0};
  const bool repaired = RepairClockOffset(result, failure, offset);
  FUZZ_CHECK(repaired || offset.load() == 0, "the clock moved without a repair");
}

bool MaskedFrom(const char* value) {
  return *value == 0 || *value == '\r' || *value == '\n' || std::strncmp(value, "*****", 5) == 0;
}

void Trace(const std::string& text) {
  const CStr masked = MaskTraceCredentials(fuzz::BytesToCStr(text));
  const char* start = masked;
  // A line that names a credential header keeps nothing of its value, nor
  // does a secret query parameter.
  for (const char* header : {"Authorization:", "X-Auth-Token:", "X-Storage-Token:", "X-Auth-Key:"}) {
    for (const char* found = std::strstr(start, header); found != nullptr; found = std::strstr(found + 1, header)) {
      if (found != start && found[-1] != '\n') continue;
      const char* value = found + std::strlen(header);
      while (*value == ' ') ++value;
      FUZZ_CHECK(MaskedFrom(value), "a masked trace still shows %s", header);
    }
  }
  for (const char* parameter : {"loginticket=", "machinekey="}) {
    for (const char* found = std::strstr(start, parameter); found != nullptr;
         found = std::strstr(found + 1, parameter)) {
      if (found == start || (found[-1] != '?' && found[-1] != '&')) continue;
      const char* value = found + std::strlen(parameter);
      FUZZ_CHECK(MaskedFrom(value) || *value == '&' || *value == ' ' || *value == '#',
                 "a masked trace still shows %s", parameter);
    }
  }
}

void Url(const std::string& url) {
  CStr host;
  CStr path;
  bool ssl = false;
  if (ParseHTTPURL(url.c_str(), host, path, ssl)) {
    FUZZ_CHECK(path.StartsWithChar('/'), "a URL path that does not start with '/'");
    IsLoopbackHost(host);
  }
  IsLoopbackHost(url.c_str());
  ParseProxyType(url.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, sizeof kStatuses / sizeof kStatuses[0]);
  fuzz::Parts parts(data, size);
  const CStr headers = fuzz::BytesToCStr(parts.Next());
  const CStr body = fuzz::BytesToCStr(parts.Next());
  const std::string url = parts.Next();
  HeaderBlock(headers);
  ErrorBody(kStatuses[selector], headers, body);
  Trace(std::string(headers) + std::string(body));
  Url(url);
  return 0;
}
