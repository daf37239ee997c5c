#include "net/S3Request.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/MD5Digest.h"
#include "net/ReplayableBody.h"
#include "net/S3ListingPage.h"
#include "net/S3SignatureV4.h"
#include "net/UncheckedObjectReads.h"

namespace {

// Reads are split so that a broken connection costs at most one range.
constexpr int64 kReadRangeBytes = 104857600;

// Copies at most maxChars characters and always terminates.
void CopyLimited(char* out, const char* text, int maxChars) {
  if (text == nullptr) text = "";
  int n = 0;
  while (n < maxChars && text[n] != 0) {
    out[n] = text[n];
    ++n;
  }
  out[n] = 0;
}

bool StartsWithNoCase(const char* text, size_t length, const char* prefix) {
  const size_t n = strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

const char* VerbOf(int method) {
  switch (method) {
    case TamberHTTP::kPut: return "PUT";
    case TamberHTTP::kPost: return "POST";
    case TamberHTTP::kDelete: return "DELETE";
    case TamberHTTP::kHead: return "HEAD";
    default: return "GET";
  }
}

// The "name: value" CR LF lines of an extra header text, in order. A line
// of another form is passed over (version 2's walk stops there), so that
// every x-amz line that is sent is signed.
std::vector<std::pair<std::string, std::string>> HeaderLines(const CStr* extraHeaders) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (extraHeaders == nullptr) return lines;
  const char* line = *extraHeaders;
  while (*line != 0) {
    const char* end = strstr(line, "\r\n");
    if (end == nullptr) break;
    const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
    if (colon == nullptr) {
      line = end + 2;
      continue;
    }
    const char* value = colon + 1;
    while (*value == ' ' && value < end) ++value;
    lines.emplace_back(std::string(line, static_cast<size_t>(colon - line)),
                       std::string(value, static_cast<size_t>(end - value)));
    line = end + 2;
  }
  return lines;
}

// The Host header the HTTP client sends for host: the default port of the
// scheme is left out.
std::string HostHeaderOf(const char* host, bool ssl) {
  std::string text(host);
  const std::string defaultPort = ssl ? ":443" : ":80";
  if (text.size() > defaultPort.size() && text.compare(text.size() - defaultPort.size(), defaultPort.size(),
                                                       defaultPort) == 0) {
    text.resize(text.size() - defaultPort.size());
  }
  return text;
}

// The state of one ReadFile, shared by its ranges.
struct ReadContext {
  MD5Digest digest;
  bool digesting = true;  // off while the thread's reads go unchecked
  int64 totalLength = 0;  // the object's length from the last answer
  int64 delivered = 0;    // bytes handed to the caller so far
  HTTPHeaderFn headerFn = nullptr;
  HTTPWriteFn writeFn = nullptr;
  void* userData = nullptr;
};

void ReadWriteAdapter(const char* data, int length, const HTTPWriteInfo* info) {
  ReadContext* context = static_cast<ReadContext*>(info->writeData);
  if (context->digesting) context->digest.Update(data, length);
  context->delivered += length;
  context->totalLength = info->responseTotalLength;
  HTTPWriteInfo callerInfo;
  callerInfo.responseContentLength = info->responseContentLength;
  callerInfo.responseTotalLength = info->responseTotalLength;
  callerInfo.writeData = context->userData;
  context->writeFn(data, length, &callerInfo);
}

void ReadHeaderAdapter(int status, int64 totalLength, const CStr& headers, void* writeData) {
  ReadContext* context = static_cast<ReadContext*>(writeData);
  // An empty object's answer delivers no bytes, so its length must come
  // from here for the read to know it is complete.
  if (status / 100 == 2) context->totalLength = totalLength;
  context->headerFn(status, totalLength, headers, context->userData);
}

// Turns SetReuseConnection back on however ReadFile ends.
class ReuseConnectionRestorer {
 public:
  explicit ReuseConnectionRestorer(TamberHTTP& client) : client_(client) {}
  ~ReuseConnectionRestorer() { client_.SetReuseConnection(true); }

 private:
  TamberHTTP& client_;
};

}  // namespace

// ---- Set-up -------------------------------------------------------------------------

std::atomic<int> S3Request::defaultSignatureVersion{S3Request::kSignatureV4};

S3Request::S3Request()
    : signer(this),
      pathStyle(true),
      endpointHost(kDefaultEndpointHost),
      signatureVersion(defaultSignatureVersion.load()),
      bucketRegion(kUSRegion),
      accountRegion(kUSRegion) {
  accessKeyID[0] = 0;
  secretKey[0] = 0;
  // ReadFile digests what it hands on, across its ranged answers, for the
  // ETag check; no other answer of this client is checked by its digest.
  httpClient.digestReceived = false;
}

S3Request::~S3Request() {
  // The secret should not outlive the request in freed memory.
  memset(secretKey, 0, sizeof secretKey);
}

void S3Request::SetKeys(const char* newAccessKeyID, const char* newSecretKey) {
  CopyLimited(accessKeyID, newAccessKeyID, 100);
  CopyLimited(secretKey, newSecretKey, 100);
}

void S3Request::SetRequestSigner(S3RequestSigner* newSigner) {
  signer = newSigner != nullptr ? newSigner : this;
}

void S3Request::SetEndpointHost(const char* endpoint) {
  if (endpoint == nullptr) endpoint = "";
  endpointScheme = 0;
  if (strncasecmp(endpoint, "http://", 7) == 0) {
    endpointScheme = 1;
    endpoint += 7;
  } else if (strncasecmp(endpoint, "https://", 8) == 0) {
    endpointScheme = 2;
    endpoint += 8;
  }
  CStr hostPart(endpoint);
  // "http://host:port/" names the same host.
  while (hostPart.NotEmpty() && hostPart[hostPart.Len() - 1] == '/') hostPart.Truncate(hostPart.Len() - 1);
  endpointHost = hostPart.NotEmpty() ? hostPart : CStr(kDefaultEndpointHost);
  if (endpointScheme != 0) BaseStorageRequest::SetUseSSL(endpointScheme == 2);
}

void S3Request::SetSignatureVersion(int version) {
  signatureVersion = version == kSignatureV2 ? kSignatureV2 : kSignatureV4;
}

int S3Request::GetSignatureVersion() const { return signer != this ? kSignatureV2 : signatureVersion; }

void S3Request::SetDefaultSignatureVersion(const char* version) {
  const bool two = version != nullptr && strcmp(version, "2") == 0;
  defaultSignatureVersion = two ? kSignatureV2 : kSignatureV4;
}

CStr S3Request::GetRegion() const {
  std::lock_guard<std::mutex> guard(regionLock);
  return bucketRegion;
}

bool S3Request::EndpointTakesBucketNames(const char* endpoint) {
  if (endpoint == nullptr || *endpoint == 0 || *endpoint == '[') return false;
  std::string name(endpoint);
  const size_t colon = name.rfind(':');
  if (colon != std::string::npos) name.resize(colon);
  in_addr address{};
  if (inet_pton(AF_INET, name.c_str(), &address) == 1) return false;
  // A name of one label (a machine on the local network) has no
  // sub-domains that resolve; "localhost" has, in the HTTP client.
  return name.find('.') != std::string::npos || strcasecmp(name.c_str(), "localhost") == 0;
}

void S3Request::SetUseSSL(bool on) { BaseStorageRequest::SetUseSSL(endpointScheme == 0 ? on : endpointScheme == 2); }

void S3Request::SetBucket(const char* name, bool isUS) {
  if (name == nullptr) name = "";
  if (strlen(name) > static_cast<size_t>(kMaxBucketNameLength)) {
    OV_THROW(xInvalidSettingsData, "The online disk name is too long");
  }
  const char* slash = strchr(name, '/');
  // The part after the bucket as it appears in request paths. Names made
  // of URL-safe characters stay as they are; others would put blanks and
  // '%' raw into the request line, which no server accepts.
  CStr encodedRest;
  if (slash != nullptr) {
    bucket = CStr(name);
    bucket.Truncate(static_cast<int>(slash - name));
    subPrefix = slash + 1;
    if (subPrefix.NotEmpty()) subPrefix += '/';
    encodedRest = URLEncode(slash + 1, false, false, kURLSafeCharacters);
  } else {
    bucket = name;
    subPrefix.Empty();
  }
  pathStyle = isUS || !EndpointTakesBucketNames(endpointHost);
  {
    std::lock_guard<std::mutex> guard(regionLock);
    bucketRegion = isUS ? kUSRegion : kEURegion;
  }
  bucketRegionConfirmed = false;
  bucketRegionProbed = false;
  resourcePrefix = "/";
  if (pathStyle) {
    host = endpointHost;
    resourcePrefix.AppendCStr(bucket);
    if (slash != nullptr) {
      resourcePrefix += '/';
      resourcePrefix.AppendCStr(encodedRest);
    }
    resourcePrefix += '/';
  } else {
    host = bucket;
    host += '.';
    host += endpointHost;
    if (subPrefix.NotEmpty()) {
      resourcePrefix.AppendCStr(encodedRest);
      resourcePrefix += '/';
    }
  }
}

CStr S3Request::GetObjectResource(const char* objectPath) const {
  CStr resource(resourcePrefix);
  resource += URLEncode(objectPath, false, false, kURLSafeCharacters);
  return resource;
}

// ---- Signing ------------------------------------------------------------------------

void S3Request::SignRequest(unsigned, const char*, const char* stringToSign, const char*, char* outSignature) {
  unsigned char digest[20];
  ComputeHMACSHA1(stringToSign, secretKey, digest);
  Base64Encode(digest, 20, outSignature, '=', '+', '/');
}

CStr S3Request::GetHeaders(const char* verb, const char* resource, bool fullResource, const CStr* extraHeaders,
                           const char* context) {
  if (GetSignatureVersion() == kSignatureV2) return SignedHeaderBlockV2(verb, resource, fullResource, extraHeaders, context);
  int method = TamberHTTP::kGet;
  if (strcmp(verb, "PUT") == 0) method = TamberHTTP::kPut;
  if (strcmp(verb, "POST") == 0) method = TamberHTTP::kPost;
  if (strcmp(verb, "DELETE") == 0) method = TamberHTTP::kDelete;
  if (strcmp(verb, "HEAD") == 0) method = TamberHTTP::kHead;
  // A description signed in a region the store does not take would fail
  // at the helper server, where the refusal is out of reach: the region is
  // settled first.
  if (!bucketRegionConfirmed) ProbeRegion(false);
  // The helper server sends the bytes it is given or makes: no hash of them
  // can be signed here.
  return SignedHeaderBlock(method, host, resource, resource, fullResource, extraHeaders, context, kS3UnsignedPayload,
                           false, nullptr);
}

CStr S3Request::SignedHeaderBlock(int method, const char* targetHost, const char* path, const char* resource,
                                  bool fullResource, const CStr* extraHeaders, const char* context,
                                  const char* payloadHash, bool accountLevel, CStr* outWirePath) {
  if (GetSignatureVersion() == kSignatureV2) {
    if (outWirePath != nullptr) *outWirePath = path;
    return SignedHeaderBlockV2(VerbOf(method), resource, fullResource, extraHeaders, context);
  }
  S3V4Input input;
  input.verb = VerbOf(method);
  input.host = HostHeaderOf(targetHost, useSSL);
  input.pathAndQuery = path;
  input.payloadHash = payloadHash;
  {
    std::lock_guard<std::mutex> guard(regionLock);
    input.region = static_cast<const char*>(accountLevel ? accountRegion : bucketRegion);
  }
  input.unixTime = GetCurrentUnixTime() + clockOffset;
  for (auto& line : HeaderLines(extraHeaders)) {
    const size_t n = line.first.size();
    if ((n >= 6 && strncasecmp(line.first.c_str(), "x-amz-", 6) == 0) || strcasecmp(line.first.c_str(), "Content-Type") == 0 ||
        strcasecmp(line.first.c_str(), "Content-MD5") == 0) {
      input.headers.push_back(std::move(line));
    }
  }
  const S3V4Signed signedRequest = SignS3V4(input, accessKeyID, secretKey);
  if (outWirePath != nullptr) *outWirePath = signedRequest.wirePath.c_str();
  CStr block;
  block.Format("x-amz-date: %s\r\nx-amz-content-sha256: %s\r\nAuthorization: %s\r\n%s", signedRequest.amzDate.c_str(),
               payloadHash, signedRequest.authorization.c_str(),
               extraHeaders != nullptr ? static_cast<const char*>(*extraHeaders) : "");
  return block;
}

bool S3Request::ProbeRegion(bool accountLevel) {
  if (GetSignatureVersion() != kSignatureV4) return false;
  if (!accountLevel && bucketRegionProbed.exchange(true)) return false;
  try {
    CStr path("/");
    if (!accountLevel) {
      if (pathStyle) path.AppendCStr(bucket);
      path += "?location";
    }
    const CStr targetHost = accountLevel ? endpointHost : host;
    CStr wirePath;
    const CStr headers = SignedHeaderBlock(TamberHTTP::kGet, targetHost, path, path, true, nullptr, nullptr,
                                           kS3EmptyPayloadHash, accountLevel, &wirePath);
    HTTPResult result;
    httpClient.MakeRequest(result, useSSL, TamberHTTP::kGet, targetHost, wirePath, &headers, 10, nullptr, nullptr,
                           nullptr, nullptr, 0, nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
    if (result.IsSuccess() && !accountLevel) bucketRegionConfirmed = true;
    return TakeRegionFromRefusal(result, accountLevel);
  } catch (OVException&) {
    // The request that needed the region reports the store's state itself.
    return false;
  }
}

bool S3Request::TakeRegionFromRefusal(const HTTPResult& result, bool accountLevel) {
  if (GetSignatureVersion() != kSignatureV4) return false;
  if (result.status != 400 && result.status != 301 && result.status != 403) return false;
  CStr named;
  char header[128];
  if (FindHeaderValue(result.headers, "x-amz-bucket-region:", header, sizeof header) && header[0] != 0) {
    named = header;
  } else {
    TXMLDocument document;
    if (document.Parse(result.body, false) != 1) return false;
    const TXMLElement* root = document.GetRoot();
    if (!IsS3Element(root, "Error")) return false;
    const TXMLElement* region = FindS3Child(root, "Region");
    if (region == nullptr || region->GetText()[0] == 0) return false;
    named = region->GetText();
  }
  // A region is a short name of letters, digits and '-'.
  if (named.Len() > 64) return false;
  for (const char* c = named; *c != 0; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '-') return false;
  }
  std::lock_guard<std::mutex> guard(regionLock);
  CStr& region = accountLevel ? accountRegion : bucketRegion;
  if (region.Equals(named)) return false;
  region = named;
  return true;
}

CStr S3Request::SignedHeaderBlockV2(const char* verb, const char* resource, bool fullResource,
                                    const CStr* extraHeaders, const char* context) {
  char date[kRFC1123DateSize];
  FormatRFC1123Date(GetCurrentUnixTime() + clockOffset, date);

  // The x-amz lines and the content type of the extra header text. The
  // walk stops at the first line that is not "name: value" CR LF.
  CStr amzHeaders;
  CStr contentType;
  if (extraHeaders != nullptr) {
    const char* line = *extraHeaders;
    for (;;) {
      const char* colon = strchr(line, ':');
      const char* end = strstr(line, "\r\n");
      if (colon == nullptr || end == nullptr || colon > end) break;
      const char* value = colon + 1;
      while (*value == ' ') ++value;
      if (value > end) value = end;
      const size_t nameLength = static_cast<size_t>(colon - line);
      if (StartsWithNoCase(line, nameLength, "x-amz-")) {
        CStr name;
        name.AppendBytes(line, static_cast<int>(nameLength));
        name.MakeLower();
        amzHeaders.AppendCStr(name);
        amzHeaders += ':';
        amzHeaders.AppendBytes(value, static_cast<int>(end - value));
        amzHeaders += '\n';
      } else if (strncmp(line, "Content-Type:", 13) == 0) {
        contentType.Empty();
        contentType.AppendBytes(value, static_cast<int>(end - value));
      }
      line = end + 2;
    }
  }

  CStr stringToSign;
  stringToSign.Format("%s\n\n%s\n%s\n%s", verb, static_cast<const char*>(contentType), date,
                      static_cast<const char*>(amzHeaders));
  if (fullResource) {
    stringToSign += resource;
  } else {
    stringToSign += '/';
    stringToSign.AppendCStr(bucket);
    stringToSign += resource;
  }

  char signature[kSignatureSize];
  signature[0] = 0;
  try {
    signer->SignRequest(bucketID, accessKeyID, stringToSign, context, signature);
  } catch (OVException& e) {
    // Named as the callers know the header block.
    e.AddContext(__FILE__, __LINE__, "S3Request::GetHeaders");
    throw OVException(e);
  }
  signature[kSignatureSize - 1] = 0;

  CStr block;
  block.Format("Date: %s\r\nAuthorization: AWS %s:%s\r\n%s", date, accessKeyID, signature,
               extraHeaders != nullptr ? static_cast<const char*>(*extraHeaders) : "");
  return block;
}

// ---- The attempt loop ---------------------------------------------------------------

void S3Request::RunAttemptLoop(const S3Call& call, HTTPResult& result) {
  const CStr targetHost = call.host != nullptr ? CStr(call.host) : host;
  std::function<bool()> rewindBody;
  if (call.bodyText != nullptr) {
    rewindBody = [] { return true; };
  } else if (call.rewindFn != nullptr) {
    rewindBody = [&call] { return call.rewindFn(call.rewindData); };
  }
  // Version 4 signs the hash of a text body; a body that streams is not
  // read twice for it.
  std::string payloadHash = kS3EmptyPayloadHash;
  if (call.bodyText != nullptr) {
    payloadHash = S3V4Sha256Hex(static_cast<const char*>(*call.bodyText), static_cast<size_t>(call.bodyText->Len()));
  } else if (call.readFn != nullptr && call.contentLength > 0) {
    payloadHash = kS3UnsignedPayload;
  }
  RunAttempts(result, [&] {
    const CStr* extraHeaders = call.extraHeaders;
    bool rangeDropped = false;
    bool regionTaken = false;
    for (;;) {
      // Signed for each attempt anew: a fresh date, a repaired clock or
      // region.
      CStr wirePath;
      const CStr headers = SignedHeaderBlock(call.method, targetHost, call.path, call.resource, call.fullResource,
                                             extraHeaders, call.context, payloadHash.c_str(), call.accountLevel,
                                             &wirePath);
      if (call.bodyText != nullptr) {
        httpClient.MakePutRequest(result, useSSL, targetHost, wirePath, &headers, *call.bodyText, call.stallTimeout,
                                  false);
      } else {
        httpClient.MakeRequest(result, useSSL, call.method, targetHost, wirePath, &headers, call.stallTimeout,
                               call.readData, call.writeData, call.writeFn, call.readFn, call.contentLength,
                               call.headerFn, 0, false, call.rewindFn, call.rewindData, call.progressFn,
                               call.progressData, 0);
      }
      // An empty object cannot satisfy any range: ask once more for the
      // whole object.
      if (result.status == 416 && call.retryWithoutRangeOn416 && !rangeDropped) {
        extraHeaders = nullptr;
        rangeDropped = true;
        continue;
      }
      // A store in another region than the disk's location names its own
      // (a HEAD's refusal has no body to name it in: the probe asks);
      // signed for that one, the request goes through.
      if (!regionTaken && GetSignatureVersion() == kSignatureV4) {
        const bool changed =
            TakeRegionFromRefusal(result, call.accountLevel) ||
            (result.status == 400 && result.body.IsEmpty() && ProbeRegion(call.accountLevel));
        if (changed && (result.bytesSent == 0 || (rewindBody && rewindBody()))) {
          regionTaken = true;
          continue;
        }
      }
      if (!call.accountLevel && (result.IsSuccess() || result.status == 404)) bucketRegionConfirmed = true;
      return;
    }
  }, rewindBody);
}

void S3Request::HeadObject(const char* resource, HTTPResult& result) {
  S3Call call = ObjectCall(TamberHTTP::kHead, resource);
  call.stallTimeout = 10;
  RunAttemptLoop(call, result);
}

// ---- Objects ------------------------------------------------------------------------

int64 S3Request::ReadFile(const char* objectPath, HTTPWriteFn writeFn, HTTPHeaderFn headerFn, void* userData,
                          int64 offset) {
  try {
    OV_ASSERT(writeFn != nullptr && headerFn != nullptr);
    const CStr resource = GetObjectResource(objectPath);
    ReadContext context;
    context.digesting = !ScopedUncheckedObjectReads::Active();
    context.headerFn = headerFn;
    context.writeFn = writeFn;
    context.userData = userData;
    httpClient.SetReuseConnection(true);
    ReuseConnectionRestorer restorer(httpClient);

    int64 start = offset;
    int64 end = offset + kReadRangeBytes - 1;
    CStr lastHeaders;
    for (;;) {
      CStr range;
      range.Format("Range:bytes=%I64d-%I64d", start, end);
      S3Call call = ObjectCall(TamberHTTP::kGet, resource);
      call.extraHeaders = &range;
      call.stallTimeout = 20;
      call.writeFn = ReadWriteAdapter;
      call.headerFn = ReadHeaderAdapter;
      call.writeData = &context;
      // Without the range the answer starts at byte 0: right for an empty
      // object read from the start, wrong data for a read that resumes at
      // an offset, which must fail instead.
      call.retryWithoutRangeOn416 = start == 0;

      const int64 before = context.delivered;
      HTTPResult result;
      RunAttemptLoop(call, result);
      ThrowIfNotSuccess(result);
      const int64 received = context.delivered - before;
      ReportBandwidth(kBandwidthRead, received);
      lastHeaders = result.headers;

      start = offset + context.delivered;
      // A range that moved nothing would be asked for again for ever.
      if (start >= context.totalLength || received == 0) break;
      end = (context.totalLength < start + kReadRangeBytes ? context.totalLength : start + kReadRangeBytes) - 1;
      httpClient.SetReuseConnection(false);
    }
    httpClient.SetReuseConnection(true);

    unsigned char digest[16];
    context.digest.Final(digest);
    if (offset == 0 && context.digesting) VerifyEtagHeaders(lastHeaders, digest, nullptr);
    return GetLastModifiedHeader(lastHeaders);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 S3Request::WriteFile(const char* objectPath, int64 contentLength, HTTPReadFn readFn, void* readData,
                           bool returnModifiedTime, const CStr* extraHeaders, CStr* outEtag) {
  try {
    const CStr resource = GetObjectResource(objectPath);
    S3Call call = ObjectCall(TamberHTTP::kPut, resource);
    call.extraHeaders = extraHeaders;
    call.stallTimeout = 180;
    call.contentLength = contentLength;
    // The store may answer before it has taken the body, or answer 5xx after
    // it has; another attempt then sends the body again from its start.
    ReplayableBody body(readFn, readData, contentLength);
    call.readFn = &ReplayableBody::Read;
    call.readData = &body;
    call.rewindFn = &ReplayableBody::Rewind;
    call.rewindData = &body;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);
    ReportBandwidth(kBandwidthWrite, result.bytesSent);
    VerifyEtagHeaders(result.headers, result.md5Sent, outEtag);
    if (!returnModifiedTime) return 0;
    return GetLastModifiedTime(objectPath, nullptr, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void S3Request::DeleteFileW(const char* objectPath) {
  try {
    const CStr resource = GetObjectResource(objectPath);
    S3Call call = ObjectCall(TamberHTTP::kDelete, resource);
    call.stallTimeout = 20;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr S3Request::GetFileHeaders(const char* objectPath) {
  try {
    const CStr resource = GetObjectResource(objectPath);
    HTTPResult result;
    HeadObject(resource, result);
    ThrowIfNotSuccess(result);
    return result.headers;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr S3Request::GetObjectEtag(const char* objectPath, int64* outLastModified) {
  try {
    const CStr resource = GetObjectResource(objectPath);
    HTTPResult result;
    HeadObject(resource, result);
    return EtagOfHeadAnswer(result, resource, outLastModified);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 S3Request::GetLastModifiedTime(const char* objectPath, int64* outSize, CStr* outEtag) {
  try {
    const CStr resource = GetObjectResource(objectPath);
    HTTPResult result;
    HeadObject(resource, result);
    return LastModifiedOfHeadAnswer(result, outSize, outEtag);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void S3Request::CopyFileW(const char* sourcePath, const char* destinationPath, const CStr* extraHeaders,
                          HTTPProgressFn progressFn, void* progressData, S3Request* sourceRequest) {
  try {
    const S3Request* source = sourceRequest != nullptr ? sourceRequest : this;
    const CStr resource = GetObjectResource(destinationPath);

    CStr headers("x-amz-copy-source: ");
    if (!source->pathStyle) {
      headers += '/';
      headers.AppendCStr(source->bucket);
    }
    headers.AppendCStr(source->GetObjectResource(sourcePath));
    headers += "\r\n";
    if (extraHeaders != nullptr) headers.AppendCStr(*extraHeaders);
    headers += "x-amz-metadata-directive: REPLACE\r\n";

    S3Call call = ObjectCall(TamberHTTP::kPut, resource);
    call.extraHeaders = &headers;
    // The server sends nothing while it copies.
    call.stallTimeout = 40000;
    call.contentLength = 0;
    call.progressFn = progressFn;
    call.progressData = progressData;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);

    // S3 may answer 200 and still report an error in the body.
    TXMLDocument document;
    if (document.Parse(result.body, false) != 1) {
      OV_THROW_FORMAT(xXMLParseFailed, "%s", document.GetErrorString());
    }
    const TXMLElement* root = document.GetRoot();
    if (root == nullptr) OV_THROW(xXMLParseFailed, "Missing root element");
    if (!IsS3Element(root, "CopyObjectResult")) {
      OV_THROW_HTTP(xHTTPBadResult, "", result.status, static_cast<const char*>(result.headers),
                    static_cast<const char*>(result.body));
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
