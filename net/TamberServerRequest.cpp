/*
 * Talks to a helper server that performs storage work on the client's behalf: resuming uploads and
 * running garbage-collection sessions. A call's path comes from BuildServerPath and its body from
 * a Describe method; apart from startresume, which has its own loop, the call then goes to
 * RunAttemptLoop. A resumed upload first reads and digests the head of the file that the server
 * holds, then streams the rest through the same reader and digest, so those two steps cannot
 * change places. The helper host and login ticket are shared between threads under settingsLock,
 * and a garbage-collection session passes the id from GCStart to its later calls.
 */
#include "net/TamberServerRequest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/port/Threads.h"
#include "net/BaseStorageRequest.h"
#include "net/ServiceSetting.h"
#include "net/UpdateInfo.h"

namespace {

constexpr int kMaxAttempts = 5;
// The helper server's way of saying "busy, come back shortly" to startresume.
constexpr int kResumeBusyPauseMs = 3750;
// The held head of a resumed upload is read and digested in pieces of this
// size.
constexpr int kDiscardBlockSize = 16384;

// The function-local static is built on first use, so other static initialisers may call this
// without depending on the order in which source files are initialised.
ServiceSetting& EuropeanHost() {
  static ServiceSetting host(TamberServerRequest::kDefaultEuropeanHelperHost);
  return host;
}

// A text body that can be sent again from its start (a retry, a redirect).
struct TextBody {
  // Not owned: the text must stay alive and unchanged until the request has ended.
  const CStr* text = nullptr;
  int64 position = 0;
};

// Hands out the next piece and moves the position on; 0 bytes with a true answer marks the end. A
// 10-byte text read with maxCount 4 comes out as 4, 4, 2 and then 0 bytes.
bool ReadTextBody(char* buffer, int* outCount, int maxCount, void* readData) {
  TextBody* body = static_cast<TextBody*>(readData);
  int64 left = body->text->Len() - body->position;
  if (left > maxCount) left = maxCount;
  if (left > 0) memcpy(buffer, static_cast<const char*>(*body->text) + body->position, static_cast<size_t>(left));
  // left is 0 once the text is used up, so further calls leave the position where it is.
  body->position += left;
  *outCount = static_cast<int>(left);
  return true;
}

// Goes back to the first byte, so the next ReadTextBody call delivers the whole text again. It
// cannot fail, since the text stays in memory.
bool RewindTextBody(void* rewindData) {
  static_cast<TextBody*>(rewindData)->position = 0;
  return true;
}

// Characters a machine key may hold: the URL-unreserved set. Anything else
// ('&', '#', '?', '=', '%', blanks, controls) would change what the query
// says once the key is put in unencoded.
bool IsMachineKeyCharacter(char c) {
  // Explicit ranges instead of isalnum keep the answer independent of the locale, and bytes above
  // 127 fail every test whether char is signed or not.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The state of one ResumeUpload: the description still to send in front of
// the file bytes, the caller's reader, the held head still to skip and the
// digest of every file byte read.
struct ResumeUploadContext {
  // Shrinks from the left as the body is sent; file bytes follow once it is empty. Nothing refills
  // it, so a context serves a single pass.
  CStr pendingDescription;
  // One reader position serves both phases: DiscardResumeData leaves it just behind the held head,
  // exactly where GetResumeFileData has to go on.
  HTTPReadFn readFn = nullptr;
  void* readData = nullptr;
  int64 bytesToDiscard = 0;
  // File bytes behind the held head that the body has still to carry.
  int64 bytesToSend = 0;
  // Hex text of the server's MD5 over the held head; empty means there is nothing to compare with.
  CStr expectedDigest;
  EVP_MD_CTX* digest = nullptr;

  // A failed allocation leaves digest null here; DiscardResumeData checks for that before the
  // first byte is digested.
  ResumeUploadContext() : digest(EVP_MD_CTX_new()) {
    if (digest != nullptr) EVP_DigestInit_ex(digest, EVP_md5(), nullptr);
  }
  ~ResumeUploadContext() { EVP_MD_CTX_free(digest); }
  // The destructor frees digest, so a copied context would free the same pointer twice.
  ResumeUploadContext(const ResumeUploadContext&) = delete;
  ResumeUploadContext& operator=(const ResumeUploadContext&) = delete;

  void Update(const char* data, int length) {
    // The test also keeps a negative length from turning into a huge size_t.
    if (length > 0) EVP_DigestUpdate(digest, data, static_cast<size_t>(length));
  }
};

// Reads the head of the file that the server already holds, digests it and
// compares the digest with the server's. The digest so far is taken from a
// copy, so that the running digest goes on over the rest of the file.
void DiscardResumeData(ResumeUploadContext& context) {
  // ResumeUpload runs this function before it sends anything, so this one check also covers the
  // digest's later uses in GetResumeFileData and after the upload.
  OV_ASSERT(context.digest != nullptr);
  char buffer[kDiscardBlockSize];
  while (context.bytesToDiscard > 0) {
    // Asking for no more than is left stops the reader exactly at the end of the head. For 40000
    // bytes the requests are 16384, 16384 and 7232, if each is answered in full.
    const int wanted =
        context.bytesToDiscard < kDiscardBlockSize ? static_cast<int>(context.bytesToDiscard) : kDiscardBlockSize;
    int got = 0;
    // A reader at the end of its file answers true with 0 bytes; asking it
    // again would never end, so that is a short file as much as a false
    // answer is.
    if (!context.readFn(buffer, &got, wanted, context.readData) || got <= 0) {
      OV_THROW(xInsufficientData, "Insufficient resume discard data");
    }
    // More than wanted would mean the reader wrote past what it was offered, and bytes the server
    // still lacks would be counted as part of the held head.
    OV_ASSERT(got <= wanted);
    context.Update(buffer, got);
    // Uses the count delivered, not the count wanted, so short reads just make the loop run more
    // often.
    context.bytesToDiscard -= got;
  }
  // The head has to be read even without a hash to compare: that moves the reader to the first
  // byte to send and puts the head into the running digest.
  if (context.expectedDigest.IsEmpty()) return;

  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  OV_ASSERT(copy != nullptr);
  unsigned char md5[16];
  unsigned int length = 0;
  const bool copied = EVP_MD_CTX_copy_ex(copy, context.digest) == 1 && EVP_DigestFinal_ex(copy, md5, &length) == 1;
  // Freed before the assertion, which throws when it fails and would otherwise leak the copy.
  EVP_MD_CTX_free(copy);
  OV_ASSERT(copied && length == 16);
  const CStr hex = HexEncode(md5, sizeof md5);
  if (!hex.Equals(context.expectedDigest)) {
    OV_THROW(xResumeDataMismatch, "Local file different from server resume data");
  }
}

// The body of the resumeupload2 PUT: the description, then the file from
// where the held head ends.
bool GetResumeFileData(char* buffer, int* outCount, int wanted, void* readData) {
  ResumeUploadContext* context = static_cast<ResumeUploadContext*>(readData);
  try {
    // One call delivers either description or file bytes, not both, even when the buffer has room
    // left. A 700-byte description read 512 bytes at a time takes two calls, 512 and 188, and the
    // file starts with the third.
    if (context->pendingDescription.NotEmpty()) {
      int n = context->pendingDescription.Len();
      if (n > wanted) n = wanted;
      // Copied by length, not as a C string, because the description begins with a binary length
      // that normally contains zero bytes.
      memcpy(buffer, static_cast<const char*>(context->pendingDescription), static_cast<size_t>(n));
      context->pendingDescription.DeleteLeft(n);
      *outCount = n;
      return true;
    }
    const bool ok = context->readFn(buffer, outCount, wanted, context->readData);
    if (ok && *outCount > 0 && *outCount <= wanted) {
      // Digests the bytes as they leave, continuing from the held head, so at the end of the body
      // the digest covers the whole file.
      context->Update(buffer, *outCount);
      context->bytesToSend -= *outCount;
    } else if (ok && *outCount == 0 && context->bytesToSend > 0) {
      // The file ended before the size the description announced: an empty
      // read would end the body early, and the server would wait for the
      // rest until the stall time-out (or, with a deflated body, take the
      // cut file as whole).
      OV_THROW_FORMAT(xInsufficientData, "Insufficient resume upload data (%I64d bytes missing)",
                      context->bytesToSend);
    }
    // An empty read with nothing left to send arrives here as the normal end of the body; a false
    // answer from the reader is passed on unchanged.
    return ok;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

}  // namespace

// ---- ResumeInfo -------------------------------------------------------------------------

bool ResumeInfo::Parse(const TXMLDocument& document) {
  TXMLElement* root = document.GetRoot();
  // Returns before any field is touched, so a foreign document leaves the object as it was.
  if (root == nullptr || !root->name.Equals("resumeinfo")) return false;
  for (TXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.GetNext(child)) {
    const char* text = child->GetText();
    // Elements without text are skipped and their field keeps its former value, which is why
    // StartResume clears all four fields before it calls this.
    if (text == nullptr || *text == 0) continue;
    if (child->name.Equals("crypttype")) {
      cryptType = text;
    } else if (child->name.Equals("cryptsalt")) {
      cryptSalt = text;
    } else if (child->name.Equals("resumeoffset")) {
      // Text that does not start with a number gives 0, meaning nothing is held. A negative number
      // is stored as it is and stopped by the assertion in ResumeUpload.
      resumeOffset = strtoll(text, nullptr, 10);
    } else if (child->name.Equals("currenthash")) {
      currentHash = text;
    }
  }
  return true;
}

// ---- Set-up -------------------------------------------------------------------------------

void TamberServerRequest::SetEuropeanHelperHost(const char* host) { EuropeanHost().Set(host); }

CStr TamberServerRequest::GetEuropeanHelperHost() { return EuropeanHost().Get(); }

// With storageRequest still null, BuildServerPath throws, so no helper call gets out before
// SetStorageRequest. A clock offset of 0 assumes that both clocks agree until the attempt loop
// corrects it.
TamberServerRequest::TamberServerRequest() : storageRequest(nullptr), clockOffset(0) {
  httpClient.SetReuseConnection(true);
  httpClient.verifyHost = true;
}

TamberServerRequest::~TamberServerRequest() = default;

void TamberServerRequest::SetProxyServer(const char* proxy) { httpClient.SetProxyServer(proxy); }

void TamberServerRequest::SetSocketBufferSizes(unsigned receiveSize, unsigned sendSize) {
  httpClient.SetSocketBufferSizes(receiveSize, sendSize);
}

// Stored without settingsLock, unlike the host and the ticket, so it must not be changed while an
// operation is running.
void TamberServerRequest::SetStorageRequest(BaseStorageRequest* request) { storageRequest = request; }

void TamberServerRequest::SetBandwidthLimiter(BandwidthLimiter* pair) { httpClient.SetBandwidthLimiter(pair); }

void TamberServerRequest::SetKestrumServer(const char* name) {
  const CStr kestrum(name);
  if (kestrum.IsEmpty()) {
    // Built by hand so that the exception carries the text "kestrumServer.NotEmpty()", which the
    // header promises to callers.
    throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "kestrumServer.NotEmpty()");
  }
  // A plain prefix test: "eu7" selects the European host as well. The host is copied at this
  // moment, so a later SetEuropeanHelperHost has no effect on this object until SetKestrumServer
  // is called again.
  const CStr host = kestrum.StartsWith("eu") ? GetEuropeanHelperHost() : kestrum;
  std::lock_guard<std::mutex> hold(settingsLock);
  kestrumServer = host;
}

void TamberServerRequest::SetLoginTicket(const char* ticket) {
  // The copy is made before the lock is taken, so the lock is held just for the assignment.
  const CStr copy(ticket);
  std::lock_guard<std::mutex> hold(settingsLock);
  loginTicket = copy;
}

CStr TamberServerRequest::HelperHost() const {
  std::lock_guard<std::mutex> hold(settingsLock);
  return kestrumServer;
}

CStr TamberServerRequest::LoginTicket() const {
  std::lock_guard<std::mutex> hold(settingsLock);
  return loginTicket;
}

// ---- Framing --------------------------------------------------------------------------------

BaseStorageRequest& TamberServerRequest::RequireStorageRequest() const {
  // Turns a forgotten SetStorageRequest into an exception instead of a null dereference.
  OV_ASSERT(storageRequest != nullptr);
  return *storageRequest;
}

// The query ends with the machine key, so callers add further parameters by appending
// "&name=value". With ticket "T", bucket 7 and key "ab12", gcstart gives
// "/tambertools/gcstart?loginticket=T&bucketid=7&machinekey=ab12".
CStr TamberServerRequest::BuildServerPath(const char* path, const char* machineKey) {
  const BaseStorageRequest& request = RequireStorageRequest();
  // Null counts as an empty key, which passes the character check and leaves "machinekey=" without
  // a value.
  if (machineKey == nullptr) machineKey = "";
  for (const char* c = machineKey; *c != 0; ++c) {
    // The key itself stays out of the message: it names this computer.
    if (!IsMachineKeyCharacter(*c)) OV_THROW(xInvalidSettingsData, "The machine key holds characters a query cannot carry");
  }
  // The ticket is not limited to certain characters as the key is, so it has to be encoded before
  // it enters the query.
  const CStr ticket = URLEncode(LoginTicket(), true, true, kURLSafeCharacters);
  CStr result;
  result.Format("%s?loginticket=%s&bucketid=%d&machinekey=%s", path, static_cast<const char*>(ticket),
                static_cast<int>(request.GetBucketID()), machineKey);
  return result;
}

bool TamberServerRequest::UseSSLForHelper() const {
  // The ticket and the machine key ride in every query: in the clear they
  // may only go to this machine itself.
  if (storageRequest != nullptr && !storageRequest->GetUseSSL() && IsLoopbackHost(HelperHost())) return false;
  return true;
}

// Translates a ServerCall into MakeRequest arguments for each attempt and judges the final status.
// The caller's ServerCall is not modified, so every attempt starts from the same settings.
void TamberServerRequest::RunAttemptLoop(const ServerCall& call, HTTPResult& result, const char* location) {
  const bool useSSL = UseSSLForHelper();
  RunRequestAttempts(result, clockOffset, location, [&] {
    // A fresh reader per attempt: a retried text body starts again.
    TextBody text;
    text.text = call.bodyText;
    HTTPReadFn readFn = call.readFn;
    void* readData = call.readData;
    int64 contentLength = call.contentLength;
    // Stays null for a streamed body: its reader runs forward through the caller's data and has no
    // way back to the start.
    HTTPRewindFn rewindFn = nullptr;
    if (call.bodyText != nullptr) {
      readFn = ReadTextBody;
      readData = &text;
      // A text body takes precedence over readFn and contentLength in the call, so callers set
      // bodyText alone.
      contentLength = call.bodyText->Len();
      rewindFn = RewindTextBody;
    } else if (readFn == nullptr) {
      // Without a body the length must be 0; the default of -1 would announce a chunked body.
      contentLength = 0;
    }
    httpClient.MakeRequest(result, useSSL, call.method, HelperHost(), call.path, nullptr, call.stallTimeout,
                           readData, call.writeData, call.writeFn, readFn, contentLength, nullptr, 0, call.compress,
                           rewindFn, &text, call.progressFn, call.progressData, 0);
    // Runs for each attempt that was answered, whatever its status, because a refused upload has
    // used bandwidth too. An exception from MakeRequest skips it.
    if (call.sentBandwidthCategory > 0 && storageRequest != nullptr) {
      storageRequest->ReportBandwidth(call.sentBandwidthCategory, result.bytesSent);
    }
  });
  // 304 is an error unless the call asked for it.
  if (result.IsSuccess() || (call.acceptNotModified && result.status == 304)) return;
  // Carries the caller's location, so the error names the operation that failed and not this
  // shared loop.
  throw OVException(xHTTPBadResult, __FILE__, __LINE__, location, "xHTTPBadResult", "", result.status,
                    static_cast<const char*>(result.headers), static_cast<const char*>(result.body));
}

// ---- Description texts ---------------------------------------------------------------------

CStr TamberServerRequest::FrameStartUpdate(const char* url, const CStr& headers) {
  CStr text(url);
  text += "\r\n";
  text.AppendCStr(headers);
  return text;
}

CStr TamberServerRequest::FrameUpdateFile(const UpdateInfo& updateInfo, int64 fileSize, const char* url,
                                          const CStr& headers) {
  CStr text;
  // Key "k1" and size 500 give "k1", "500" and the URL on a line each, with the header block
  // directly behind.
  text.Format("%s\n%I64d\n%s\n", static_cast<const char*>(updateInfo.updateKey), fileSize, url);
  text.AppendCStr(headers);
  return text;
}

CStr TamberServerRequest::FrameResumeUpload(int64 resumeOffset, int64 fileSize, const char* resource,
                                            const char* url, const CStr& headers) {
  CStr text;
  // The four zeros hold the place of the binary length, so text.Len() already is the total
  // including the prefix.
  text.Format("0000%I64d\n%I64d\n%s\n%s\n", resumeOffset, fileSize, resource, url);
  text.AppendCStr(headers);
  const uint32 length = static_cast<uint32>(text.Len());
  // Most significant byte first: a total of 300 becomes the bytes 0, 0, 1, 44.
  const unsigned char prefix[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                   static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  CStr framed(text.Len() + 1);
  // Appended by count because the prefix normally contains zero bytes, which would end a C string.
  framed.AppendBytes(prefix, 4);
  // Skips the four placeholder characters, whose room the prefix has taken.
  framed.AppendBytes(static_cast<const char*>(text) + 4, text.Len() - 4);
  return framed;
}

CStr TamberServerRequest::FrameGCDownload(const char* url, const CStr& headers, const char* instructions) {
  CStr text;
  // URLs and header values may contain '&' or '<', which would break the element if left
  // unencoded. The encoded temporaries live until Format returns, so their pointers stay valid.
  text.Format("<download><path>%s</path><headers>%s</headers><instructions>%s</instructions></download>",
              static_cast<const char*>(XMLEncode(url)), static_cast<const char*>(XMLEncode(headers)),
              static_cast<const char*>(XMLEncode(instructions)));
  return text;
}

CStr TamberServerRequest::FrameGCUpload(int64 chunkId, const char* url, const CStr& headers) {
  CStr text;
  // The chunk id is formatted as a number and needs no encoding, unlike the two texts.
  text.Format("<upload><chunkid>%I64d</chunkid><path>%s</path><headers>%s</headers></upload>", chunkId,
              static_cast<const char*>(XMLEncode(url)), static_cast<const char*>(XMLEncode(headers)));
  return text;
}

// ---- Resumed uploads ----------------------------------------------------------------------

void TamberServerRequest::StartResume(const char* machineKey, const char* objectPath, int64 fileSize,
                                      ResumeInfo& resumeInfo) {
  try {
    const bool useSSL = UseSSLForHelper();
    HTTPResult result;
    // Has its own loop because 403 means "busy" here and calls for a pause, whereas RunAttemptLoop
    // treats a 403 as a possible clock difference.
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const bool lastAttempt = attempt == kMaxAttempts - 1;
      // Path and description are made anew for each attempt, so a login ticket changed in the
      // meantime is picked up and the storage header block is fresh.
      const CStr path = BuildServerPath("/tambertools/startresume", machineKey);
      const CStr body = DescribeStartResume(objectPath, fileSize);
      try {
        httpClient.MakePostRequest(result, useSSL, HelperHost(), path, nullptr, body, 30);
      } catch (OVException& e) {
        const int code = e.GetCode();
        if ((code == xSendDisconnected || code == xSocketTimeout) && !lastAttempt) continue;
        if (result.status == 403) {
          port::SleepMilliseconds(kResumeBusyPauseMs);
          continue;
        }
        OV_RETHROW(e);
      }
      // Just 500 is repeated, and without a pause; another server error such as 503 ends the call
      // with xHTTPBadResult.
      if (result.status == 500 && !lastAttempt) continue;
      if (result.status == 403) {
        port::SleepMilliseconds(kResumeBusyPauseMs);
        continue;
      }
      if (result.IsSuccess()) break;
      OV_THROW_HTTP(xHTTPBadResult, "", result.status, result.headers, result.body);
    }

    // Nothing of an earlier answer may survive into this one: a stale salt
    // would continue the wrong object's encryption.
    resumeInfo.resumeOffset = 0;
    resumeInfo.cryptType.Empty();
    resumeInfo.cryptSalt.Empty();
    resumeInfo.currentHash.Empty();
    // An empty answer means that nothing is held. With offset 0 and no hash, ResumeUpload skips no
    // bytes and sends the whole file.
    if (result.body.IsEmpty()) return;
    TXMLDocument document;
    if (document.Parse(result.body, false) != 1) {
      OV_THROW_FORMAT(xXMLParseFailed, "Failed to parse resume server data (%s): %s", document.GetErrorString(),
                      static_cast<const char*>(result.body));
    }
    // Fails on a wrong root element alone; a "resumeinfo" without an offset is accepted and leaves
    // the offset at 0.
    if (!resumeInfo.Parse(document)) {
      OV_THROW_FORMAT(xMissingResumeOffset, "Invalid resume server data (%s): %s", document.GetErrorString(),
                      static_cast<const char*>(result.body));
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TamberServerRequest::ClearResumeUpload(const char* machineKey, const char* resourcePath) {
  // A named local because the call keeps just a pointer to the text, which has to last through all
  // attempts.
  const CStr body = DescribeClearResume(resourcePath);
  ServerCall call;
  call.method = TamberHTTP::kPost;
  call.path = BuildServerPath("/tambertools/clearresumeupload", machineKey);
  call.stallTimeout = 30;
  call.bodyText = &body;
  HTTPResult result;
  RunAttemptLoop(call, result, "TamberServerRequest::ClearResumeUpload");
}

// Reads the file once from start to end. With a size of 1,000,000 and an offset of 400,000, the
// first 400,000 bytes are digested and checked, the other 600,000 are sent behind the description,
// and the digest of all 1,000,000 is compared with the answer.
void TamberServerRequest::ResumeUpload(const char* machineKey, const char* resourcePath, const char* urlPath,
                                       ResumeInfo& resumeInfo, int64 fileSize, HTTPReadFn readFn, void* readData,
                                       HTTPProgressFn progressFn, void* progressData, const CStr* extraHeaders,
                                       CStr* outEtag, bool compress, int64* outBytesSent) {
  try {
    OV_ASSERT(readFn != nullptr);
    // The offset comes from the server's text and may have been parsed as a negative number, which
    // would make the body longer than the file.
    OV_ASSERT(resumeInfo.resumeOffset >= 0);
    // The server holds more than the whole local file: the file cannot be
    // the one whose head it kept.
    if (resumeInfo.resumeOffset > fileSize) OV_THROW(xInsufficientData, "Insufficient resume discard data");
    ResumeUploadContext context;
    context.pendingDescription = DescribeResumeUpload(resourcePath, urlPath, resumeInfo, fileSize, extraHeaders);
    context.readFn = readFn;
    context.readData = readData;
    context.bytesToDiscard = resumeInfo.resumeOffset;
    context.bytesToSend = fileSize - resumeInfo.resumeOffset;
    context.expectedDigest = resumeInfo.currentHash;
    // Time for the server to take up its held head before it reads on.
    const unsigned stallTimeout = static_cast<unsigned>(resumeInfo.resumeOffset / 250000 + 180);

    try {
      // Comes before the request, so a file that differs from the server's head is noticed before
      // any upload traffic.
      DiscardResumeData(context);
    } catch (OVException& e) {
      if (e.GetCode() == xResumeDataMismatch) {
        // The server's head is of another file: it must go, or every later
        // attempt would meet it again.
        ClearResumeUpload(machineKey, resourcePath);
      }
      // Passes on the original exception with its code; the outer handler adds the location.
      throw;
    }

    // Must be taken before the request starts, because GetResumeFileData shortens the description
    // while sending it.
    const int64 description = context.pendingDescription.Len();
    ServerCall call;
    call.method = TamberHTTP::kPut;
    call.path = BuildServerPath("/tambertools/resumeupload2", machineKey);
    // Grows with the held head: an offset of 100,000,000 gives 400 + 180 = 580.
    call.stallTimeout = stallTimeout;
    call.readFn = GetResumeFileData;
    call.readData = &context;
    // Has to match what GetResumeFileData delivers: 600,000 remaining file bytes and a 700-byte
    // description make 600,700.
    call.contentLength = fileSize - resumeInfo.resumeOffset + description;
    call.progressFn = progressFn;
    call.progressData = progressData;
    call.compress = compress;
    call.sentBandwidthCategory = kBandwidthHelperWrite;
    HTTPResult result;
    RunAttemptLoop(call, result, "TamberServerRequest::ResumeUpload");

    // Counts file bytes alone; the description in front of them is left out.
    if (outBytesSent != nullptr) *outBytesSent = fileSize - resumeInfo.resumeOffset;
    unsigned char md5[16];
    unsigned int length = 0;
    OV_ASSERT(EVP_DigestFinal_ex(context.digest, md5, &length) == 1 && length == 16);
    // md5 covers the held head and the part just sent, so it is the digest of the complete object
    // and not of this request's body.
    VerifyEtagHeaders(result.headers, md5, nullptr);
    // Handed out after the check, so the caller's tag is not set for an upload that failed
    // verification.
    if (outEtag != nullptr) ParseETagHeader(result.headers, *outEtag);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Server-side garbage collection ---------------------------------------------------------

CStr TamberServerRequest::GCStart(const char* machineKey, const char* backupGuid) {
  try {
    ServerCall call;
    call.method = TamberHTTP::kGet;
    call.path = BuildServerPath("/tambertools/gcstart", machineKey);
    call.path.AppendFormat("&backupguid=%s", backupGuid != nullptr ? backupGuid : "");
    call.stallTimeout = 20;
    HTTPResult result;
    RunAttemptLoop(call, result, "TamberServerRequest::GCStart");

    TXMLDocument document;
    if (document.Parse(result.body, false) != 1) {
      OV_THROW_FORMAT(xXMLParseFailed, "Failed to parse GCStart XML: %s", static_cast<const char*>(result.body));
    }
    const TXMLElement* root = document.GetRoot();
    // A wrong root and a missing child both end as null and share the error below.
    const TXMLElement* sessionId =
        (root != nullptr && root->name.Equals("gcstart")) ? TXMLElement::FindChild(root, "sessionid") : nullptr;
    if (sessionId == nullptr) {
      OV_THROW_FORMAT(xBadXML, "GCStart XML missing sessionid: %s", static_cast<const char*>(result.body));
    }
    // The text belongs to document, which is destroyed on return, so the caller gets a CStr
    // instead of the pointer.
    return CStr(sessionId->GetText());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Shared by the two chunk operations, which differ in path, description and the location named in
// errors.
void TamberServerRequest::PostGCChunkRequest(const char* operation, const char* machineKey, const char* sessionId,
                                             const CStr& body, const char* location) {
  ServerCall call;
  call.method = TamberHTTP::kPost;
  call.path = BuildServerPath(operation, machineKey);
  call.path.AppendFormat("&sessionid=%s", sessionId != nullptr ? sessionId : "");
  // The server fetches, repacks and stores a whole chunk before it answers.
  call.stallTimeout = 300;
  // The callers pass a temporary; it lives until this function returns, and the attempt loop is
  // finished by then.
  call.bodyText = &body;
  HTTPResult result;
  RunAttemptLoop(call, result, location);
}

void TamberServerRequest::GCDownloadAndRepackChunk(const char* machineKey, const char* sessionId,
                                                   const char* instructions, const char* chunkPath) {
  try {
    if (g_debugLevel > 4) {
      // The block ends before the request starts, so the log lock is not held during a call that
      // may take minutes.
      TDebugLogLock lock;
      DebugPrint("Backup: Sending chunk repack request to server for \"%s\"", chunkPath);
    }
    PostGCChunkRequest("/tambertools/gcdownload", machineKey, sessionId, DescribeGCDownload(chunkPath, instructions),
                       "TamberServerRequest::GCDownloadAndRepackChunk");
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TamberServerRequest::GCUploadChunk(const char* machineKey, const char* sessionId, int64 chunkId,
                                        const char* chunkPath) {
  try {
    if (g_debugLevel > 4) {
      TDebugLogLock lock;
      DebugPrint("Backup: Sending chunk upload request to server for \"%s\"", chunkPath);
    }
    // The chunk id travels in the description, while the session id goes into the query.
    PostGCChunkRequest("/tambertools/gcupload", machineKey, sessionId, DescribeGCUpload(chunkId, chunkPath),
                       "TamberServerRequest::GCUploadChunk");
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TamberServerRequest::GCComplete(const char* machineKey, const char* sessionId) {
  try {
    ServerCall call;
    call.method = TamberHTTP::kGet;
    call.path = BuildServerPath("/tambertools/gccomplete", machineKey);
    call.path.AppendFormat("&sessionid=%s", sessionId != nullptr ? sessionId : "");
    call.stallTimeout = 20;
    HTTPResult result;
    // Success is judged by the status alone; the body of the answer is not looked at.
    RunAttemptLoop(call, result, "TamberServerRequest::GCComplete");
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
