/*
 * Feeds a request body to libcurl and takes its answer in, through callbacks that share one
 * HTTPTransferContext. The header callback steers the others: once it has put a final status into
 * the result, received bytes go to the caller's write function or to the result's body, and a send
 * callback that is still asked for data raises xSendCutoff. The send callbacks find the end of the
 * body by comparing bytesSent with contentLength, and the seek callback winds that state back when
 * the body has to go out again. A failure inside a callback is stored in the context and turned
 * into the return value that makes the library abort. The rest masks credentials in trace text,
 * sizes socket buffers and reads bodies from memory or from an open file.
 */
#include "net/HTTPTransferContext.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "net/BandwidthLimiter.h"
#include "net/TamberHTTP.h"

namespace {

constexpr int kUploadLimiter = 0;
constexpr int kDownloadLimiter = 1;

// Without limiters the count comes back unchanged. Only the plain send path passes mayReduce as
// true and uses the result, because it alone can still ask its source for fewer bytes; the other
// callers have the bytes in hand already.
int Throttle(HTTPTransferContext* ctx, int index, int bytes, bool mayReduce) {
  if (ctx->limiters == nullptr) return bytes;
  return ctx->limiters[index].Throttle(bytes, mayReduce);
}

// Every callback ends in one of these: the library is C and must never see
// an exception. Anything that is not an OVException is kept as "xFailed".
#define OV_CAPTURE_FAILURES(ctx)                                                        \
  catch (const OVException& e) {                                                        \
    (ctx)->StoreFailure(e, __FILE__, __LINE__, OV_FUNCTION);                            \
  }                                                                                     \
  catch (const std::exception& e) {                                                     \
    (ctx)->StoreFailure(OVException(xFailed, __FILE__, __LINE__, OV_FUNCTION, "xFailed", \
                                    static_cast<const OVException*>(nullptr), e.what()), \
                        nullptr, 0, nullptr);                                           \
  }                                                                                     \
  catch (...) {                                                                         \
    (ctx)->StoreFailure(OVException(xFailed, __FILE__, __LINE__, OV_FUNCTION, "xFailed", \
                                    static_cast<const OVException*>(nullptr),           \
                                    "Unknown failure in a transfer callback"),          \
                        nullptr, 0, nullptr);                                           \
  }

// The server answered while the body was still going out: whatever it
// said, it did not see the whole body.
[[noreturn]] void ThrowSendCutoff(HTTPTransferContext* ctx) {
  // The first two numbers of the message are the seconds since the last successful read ended and
  // the seconds that read took, which tells a slow source from a server that answered early.
  const int64 now = GetCurrentUnixTime();
  CStr message = CStr::FromFormat("Got headers while sending data (%d ST / %d GD [%I64d/%I64d])",
                                  static_cast<int>(now - ctx->lastReadTime),
                                  static_cast<int>(ctx->lastReadDuration), ctx->result->bytesSent,
                                  ctx->contentLength);
  // Status, headers and what has arrived of the body travel with the exception, so the early
  // answer is not lost to whoever catches it.
  OV_THROW_HTTP(xSendCutoff, message, ctx->result->status, ctx->result->headers,
                ctx->result->body);
}

// Reading stops at the first character that is not part of a number, so the CR LF after a header
// value does no harm. Text without digits, such as the * of an unknown total, gives 0.
int64 ParseInt64After(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return strtoll(p, nullptr, 10);
}

}  // namespace

// ---- The context --------------------------------------------------------------

HTTPTransferContext::HTTPTransferContext() {
  // zlib reads the allocator fields of the stream when it is initialised; zero there selects its
  // default allocator.
  memset(&zstream, 0, sizeof(zstream));
  errorText[0] = 0;
}

// deflateEnd may only run on a stream that was initialised, hence the flag. The context owns
// storedFailure and inputBuffer: code that takes the failure over must set the pointer to null,
// and the buffer must come from new[].
HTTPTransferContext::~HTTPTransferContext() {
  if (zstreamStarted) deflateEnd(&zstream);
  delete storedFailure;
  delete[] inputBuffer;
}

void HTTPTransferContext::StoreFailure(const OVException& failure, const char* file, int line,
                                       const char* function) {
  // A later failure is often just a consequence of the first, so it must not replace the cause.
  if (storedFailure != nullptr) return;
  // The exception caught by the callback dies with its catch block, so a clone is kept. Foreign
  // exceptions are wrapped with their location already set and come with a null file, which skips
  // the extra context.
  storedFailure = failure.Clone();
  if (file != nullptr) storedFailure->AddContext(file, line, function);
}

// ---- Receiving ------------------------------------------------------------------

size_t OnCURLWriteReceivedData(char* data, size_t size, size_t count, void* context) {
  auto* ctx = static_cast<HTTPTransferContext*>(context);
  const size_t n = size * count;
  if (n == 0) return 0;
  try {
    // The bytes are here already, so the limiter can slow the transfer down but not shrink the
    // block.
    Throttle(ctx, kDownloadLimiter, static_cast<int>(n), false);
    // Digesting comes before the choice of destination, so the digest covers error bodies as well
    // as those given to writeFn.
    if (ctx->digestReceived) ctx->receivedDigest.Update(data, static_cast<int64>(n));
    HTTPResult* result = ctx->result;
    // This relies on the header callback having set the status before the first body byte arrives.
    if (ctx->writeFn != nullptr && result->IsSuccess()) {
      result->bytesReceived += static_cast<int64>(n);
      ctx->writeFn(data, static_cast<int>(n), &ctx->info);
      return n;
    }
    // Grow the body in large steps: from the announced total when it is
    // modest, else by half again, so that big answers are not copied per
    // delivered block.
    CStr& body = result->body;
    // The sum is formed in 64 bits, because two int lengths could overflow before the limit is
    // tested.
    const int64 needed = static_cast<int64>(body.Len()) + static_cast<int64>(n);
    if (needed >= 0x7fffff00) OV_THROW(xFileTooLarge, "Answer body too large to keep in memory");
    const int64 total = ctx->info.responseTotalLength;
    // The announced total is used only for the first block and only below 10 MB, so a huge
    // announcement alone cannot claim memory. A total of 1000 reserves 1010 bytes; if the first
    // block is larger than that, needed wins.
    if (body.IsEmpty() && total > 0 && total < 10485760) {
      body.Reserve(static_cast<int>(std::max<int64>(total + 10, needed)));
    } else if (body.GetData()->capacity < needed) {
      // With 20000 bytes needed and less capacity than that, 30000 are reserved. The cap keeps the
      // result within an int.
      body.Reserve(static_cast<int>(std::min<int64>(needed * 3 / 2, 0x7fffff00)));
    }
    body.AppendBytes(data, static_cast<int>(n));
    return n;
  }
  OV_CAPTURE_FAILURES(ctx)
  return 0;
}

// ---- Sending ----------------------------------------------------------------------

size_t OnCURLReadDataToSend(char* buffer, size_t size, size_t count, void* context) {
  auto* ctx = static_cast<HTTPTransferContext*>(context);
  HTTPResult* result = ctx->result;
  // A body of known length ends here without another call to the source. This also lets a body of
  // length 0 go without a readFn.
  if (ctx->contentLength != -1 && result->bytesSent == ctx->contentLength) return 0;
  if (ctx->readFn == nullptr) return CURL_READFUNC_ABORT;
  try {
    // Interim answers set the status back to 0, so a 100 reply does not stop the body; only a
    // final answer does.
    if (result->status != 0) ThrowSendCutoff(ctx);
    int64 want = static_cast<int64>(size * count);
    // With contentLength 100000 and 98304 bytes sent, at most 1696 are asked for, however large
    // the library's buffer is.
    if (ctx->contentLength != -1) want = std::min(want, ctx->contentLength - result->bytesSent);
    int wantNow = Throttle(ctx, kUploadLimiter, static_cast<int>(want), true);
    // The library takes a return of 0 as the end of the body, so a limiter result of 0 or less
    // must not reach the source as a request for nothing. Such a value, or one above want, falls
    // back to the full amount.
    if (wantNow <= 0 || wantNow > want) wantNow = static_cast<int>(want);
    const int64 started = GetCurrentUnixTime();
    int got = 0;
    const bool ok = ctx->readFn(buffer, &got, wantNow, ctx->readData);
    if (ok) {
      // The count is checked before use, since the digest and the library would otherwise read
      // bytes the source never wrote. A count of 0 is accepted and ends the body.
      if (got < 0 || got > wantNow) OV_THROW_FORMAT(xInsufficientData, "Read callback gave %d of %d bytes", got, wantNow);
      ctx->lastReadTime = GetCurrentUnixTime();
      ctx->lastReadDuration = ctx->lastReadTime - started;
      ctx->sentDigest.Update(buffer, got);
      result->bytesSent += got;
      return static_cast<size_t>(got);
    }
    OV_THROW_FORMAT(xInsufficientData, "Failed to get data for sending [%I64d/%I64d]", result->bytesSent,
                    ctx->contentLength);
  }
  OV_CAPTURE_FAILURES(ctx)
  return CURL_READFUNC_ABORT;
}

// Raw bytes gather in inputBuffer, and deflate writes straight into the library's buffer. For a
// 20000 byte body whose source fills each request, the first call reads 16384 and flushes them.
// Once those are consumed, a later call reads the other 3616, reaches contentLength and finishes
// the stream, and the call after the last output returns 0.
size_t OnCURLReadDataToSendAndZ(char* buffer, size_t size, size_t count, void* context) {
  auto* ctx = static_cast<HTTPTransferContext*>(context);
  if (ctx->readFn == nullptr) return CURL_READFUNC_ABORT;
  if (ctx->deflateState == 2) return 0;
  HTTPResult* result = ctx->result;
  try {
    const uInt avail = static_cast<uInt>(size * count);
    z_stream& zs = ctx->zstream;
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = avail;
    // Returning 0 would end the body, so the loop goes on until deflate has produced at least one
    // byte or the stream is complete.
    while (zs.avail_out == avail) {
      // When leftover input fills the buffer there is no room to read, and the compressor has to
      // consume some first.
      if (ctx->deflateState == 0 && ctx->bufferedCount < kDeflateInputBufferSize) {
        if (result->status != 0) ThrowSendCutoff(ctx);
        int64 want = kDeflateInputBufferSize - ctx->bufferedCount;
        // Never ask the source for more than the announced length, so a source
        // that holds more ends the body where the caller said it ends.
        if (ctx->contentLength != -1) want = std::min(want, ctx->contentLength - result->bytesSent);
        int got = 0;
        // When the announced length is already reached, want is 0 and the source is not called;
        // got stays 0 and the stream is finished below. An empty body takes this path and still
        // yields a valid zlib stream.
        if (want > 0) {
          const int64 started = GetCurrentUnixTime();
          if (!ctx->readFn(ctx->inputBuffer + ctx->bufferedCount, &got, static_cast<int>(want),
                           ctx->readData))
            OV_THROW(xInsufficientData, "Failed to get data for sending");
          if (got < 0 || got > want) OV_THROW_FORMAT(xInsufficientData, "Read callback gave %d of %d bytes", got, static_cast<int>(want));
          ctx->lastReadTime = GetCurrentUnixTime();
          ctx->lastReadDuration = ctx->lastReadTime - started;
          // The digest and bytesSent count raw bytes, before compression, so they can be compared
          // with contentLength.
          ctx->sentDigest.Update(ctx->inputBuffer + ctx->bufferedCount, got);
          result->bytesSent += got;
        }
        if (got == 0) {
          ctx->deflateState = 1;
        } else {
          ctx->bufferedCount += got;
          // Ending on the last announced byte lets this same pass finish the stream, without
          // asking the source again.
          if (ctx->contentLength != -1 && result->bytesSent == ctx->contentLength) ctx->deflateState = 1;
        }
      }
      zs.next_in = reinterpret_cast<Bytef*>(ctx->inputBuffer);
      zs.avail_in = static_cast<uInt>(ctx->bufferedCount);
      // The sync flush pushes out what the compressor would otherwise hold back, so that each read
      // leads to output.
      const int rc = deflate(&zs, ctx->deflateState == 1 ? Z_FINISH : Z_SYNC_FLUSH);
      if (rc == Z_STREAM_END) {
        ctx->deflateState = 2;
        ctx->bufferedCount = 0;
        break;
      }
      // Other codes are let through. Z_BUF_ERROR only means that no progress was possible with the
      // present buffers, and the unconsumed input is kept for the next round.
      if (rc == Z_STREAM_ERROR) throw OVException(xDeflateError, __FILE__, __LINE__, OV_FUNCTION, "xDeflateError");
      // Unconsumed input moves to the front, because the next read appends at bufferedCount. The
      // ranges may overlap, hence memmove.
      if (zs.avail_in > 0 && zs.next_in != reinterpret_cast<Bytef*>(ctx->inputBuffer))
        memmove(ctx->inputBuffer, zs.next_in, zs.avail_in);
      ctx->bufferedCount = static_cast<int32>(zs.avail_in);
    }
    const int produced = static_cast<int>(avail - zs.avail_out);
    // The limiter is charged with the compressed size, which is what goes over the wire.
    Throttle(ctx, kUploadLimiter, produced, false);
    return static_cast<size_t>(produced);
  }
  OV_CAPTURE_FAILURES(ctx)
  return CURL_READFUNC_ABORT;
}

int OnCURLSeek(void* context, curl_off_t offset, int origin) {
  auto* ctx = static_cast<HTTPTransferContext*>(context);
  // The library only ever asks to start the body again; a body source
  // cannot be positioned anywhere else.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  try {
    // The source is rewound first, so a refusal leaves the counters and digest describing the body
    // sent so far.
    if (ctx->rewindFn == nullptr || !ctx->rewindFn(ctx->rewindData)) return CURL_SEEKFUNC_FAIL;
    // Left at its old value, bytesSent could equal contentLength and the repeated body would end
    // at once.
    ctx->result->bytesSent = 0;
    // The digest describes the body as sent this time; digesting it twice
    // would fail the server's ETag check of a body that arrived whole.
    ctx->sentDigest.Reset();
    if (ctx->compress) {
      // A deflate stream cannot be resumed mid-way: start a fresh one.
      if (deflateReset(&ctx->zstream) != Z_OK) return CURL_SEEKFUNC_FAIL;
      // Bytes still buffered belong to the abandoned pass, and the rewound source supplies them
      // again. The state must leave 2 as well, or the next read would report the end immediately.
      ctx->bufferedCount = 0;
      ctx->deflateState = 0;
    }
    return CURL_SEEKFUNC_OK;
  }
  OV_CAPTURE_FAILURES(ctx)
  return CURL_SEEKFUNC_FAIL;
}

// ---- Headers --------------------------------------------------------------------------

void ParseHeaders(const CStr& headers, int32& outStatus, int64& outContentLength,
                  int64& outTotalLength) {
  // In "HTTP/1.1 200 OK" the first blank is at index 8, so the number is read from index 9 and
  // stops at the next blank.
  const int blank = headers.Find(' ');
  if (blank < 0) OV_THROW(xParseHeaderFailed, "Failed to find result string");
  outStatus = atoi(static_cast<const char*>(headers) + blank + 1);
  int64 length;
  const int lengthAt = FindHeaderAtLineStart(headers, "Content-Length:");
  if (lengthAt >= 0) {
    // 15 is the length of "Content-Length:".
    length = ParseInt64After(static_cast<const char*>(headers) + lengthAt + 15);
  } else {
    length = outStatus == 204 ? 0 : -1;
  }
  outContentLength = outTotalLength = length;
  const int rangeAt = FindHeaderAtLineStart(headers, "Content-Range:");
  if (rangeAt >= 0) {
    // The search for the slash is confined to this line, because a later header such as
    // "Content-Type: text/plain" has one too. "Content-Range: bytes 0-99/1000" gives a total of
    // 1000 while the content length stays 100.
    int lineEnd = headers.Find('\n', rangeAt);
    if (lineEnd < 0) lineEnd = headers.Len();
    const int slash = headers.Find('/', rangeAt);
    if (slash >= 0 && slash < lineEnd)
      outTotalLength = ParseInt64After(static_cast<const char*>(headers) + slash + 1);
  }
}

size_t OnCURLHeader(char* line, size_t size, size_t count, void* context) {
  auto* ctx = static_cast<HTTPTransferContext*>(context);
  const size_t n = size * count;
  HTTPResult* result = ctx->result;
  try {
    // The library's line is not zero-terminated, so it is compared by length and bytes. Only the
    // bare CR LF that closes a block passes on to the parsing below.
    if (!(n == 2 && line[0] == '\r' && line[1] == '\n')) {
      result->headers.AppendBytes(line, static_cast<int>(n));
      return n;
    }
    int32 status = 0;
    ParseHeaders(result->headers, status, ctx->info.responseContentLength,
                 ctx->info.responseTotalLength);
    // Set before headerFn runs and before any body byte arrives, since the write and send
    // callbacks both decide by it.
    result->status = status;
    // A connection that answered 307 is closed after use instead of being kept for another
    // request.
    if (status == 307) curl_easy_setopt(ctx->handle, CURLOPT_FORBID_REUSE, 1L);
    // Interim answers, redirects the library follows, proxy challenges and a
    // proxy's tunnel reply: only the final answer's block is kept.
    const bool interim = status / 100 == 1 || status == 407 || status == 301 || status == 302 ||
                         status == 303 || status == 307 || status == 308 ||
                         (ctx->proxy && result->headers.ContainsNoCase("connection established"));
    // Everything is cleared so that the next block starts from nothing; leftover lines would put
    // the old status line first and ParseHeaders would read that one.
    if (interim) {
      result->headers.Empty();
      result->status = 0;
      ctx->info.responseContentLength = 0;
      ctx->info.responseTotalLength = 0;
      return n;
    }
    if (ctx->headerFn != nullptr) {
      CStr copy(static_cast<const char*>(result->headers));
      ctx->headerFn(status, ctx->info.responseTotalLength, copy, ctx->info.writeData);
    }
    return n;
  }
  OV_CAPTURE_FAILURES(ctx)
  return 0;
}

// ---- Progress -------------------------------------------------------------------------

int OnCURLProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<HTTPTransferContext*>(context);
  if (ctx->progressFn == nullptr) return 0;
  try {
    // The function returns nothing, so throwing is its only way to cancel. The failure is stored
    // and -1 makes the library abort.
    ctx->progressFn(ctx->progressData);
    return 0;
  }
  OV_CAPTURE_FAILURES(ctx)
  return -1;
}

// ---- Socket options ----------------------------------------------------------------

void ApplySocketBufferSizes(curl_socket_t socket, uint32& receiveSize, uint32& sendSize) {
  // If 100000 is refused, 50000 and 25000 are tried; 12500 is below the limit, so the loop ends
  // with the system's default in force. A size of 0 is never applied.
  while (sendSize > 16383) {
    int value = static_cast<int>(std::min<uint32>(sendSize, 0x7fffffff));
    if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) == 0) break;
    sendSize /= 2;
  }
  while (receiveSize > 16383) {
    int value = static_cast<int>(std::min<uint32>(receiveSize, 0x7fffffff));
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) == 0) break;
    receiveSize /= 2;
  }
}

// The context's sizes are passed by reference, so a further connection of the same transfer starts
// from the lowered values. A refused size does not fail the connection.
int OnCURLSockOpt(void* context, curl_socket_t socket, curlsocktype purpose) {
  auto* ctx = static_cast<HTTPTransferContext*>(context);
  if (purpose == CURLSOCKTYPE_IPCXN)
    ApplySocketBufferSizes(socket, ctx->socketReceiveBufferSize, ctx->socketSendBufferSize);
  return CURL_SOCKOPT_OK;
}

// ---- Trace ------------------------------------------------------------------------------

namespace {

// Headers whose values are secrets: signatures, proxy credentials, the
// storage services' tokens and the Swift auth key.
const char* const kSecretHeaders[] = {
    "Authorization:", "Proxy-Authorization:", "X-Storage-Token:", "X-Auth-Token:",
    "X-Auth-Key:", "X-Storage-Pass:",
};
// Query parameters whose values are secrets.
const char* const kSecretParameters[] = {"loginticket=", "machinekey="};

const char kMask[] = "*****";

// Each value is replaced up to the end of its line, and an empty value is left alone. The mask has
// a fixed length, so the log does not show how long the value was.
void MaskHeaderValues(CStr& text, const char* name) {
  int pos = 0;
  while ((pos = FindHeaderAtLineStart(text, name, pos)) >= 0) {
    int valueStart = pos + static_cast<int>(strlen(name));
    while (valueStart < text.Len() && text[valueStart] == ' ') ++valueStart;
    int valueEnd = valueStart;
    while (valueEnd < text.Len() && text[valueEnd] != '\r' && text[valueEnd] != '\n') ++valueEnd;
    if (valueEnd > valueStart) {
      text.ReplaceRange(valueStart, valueEnd - valueStart, kMask, static_cast<int>(sizeof(kMask) - 1));
      // The text may have grown or shrunk, so the search resumes behind the mask and not at the
      // old end.
      valueEnd = valueStart + static_cast<int>(sizeof(kMask) - 1);
    }
    pos = valueEnd;
    if (pos >= text.Len()) break;
  }
}

// Turns "?loginticket=abc&x=1" into "?loginticket=*****&x=1". A value ends at an ampersand, blank,
// line end or #.
void MaskParameterValues(CStr& text, const char* name) {
  int pos = 0;
  while ((pos = text.FindNoCaseFrom(name, pos)) >= 0) {
    // The name must follow ? or &, so a longer parameter that merely ends in it is not masked. The
    // search then moves past the name, or it would find the same place again.
    const bool atParameterStart = pos > 0 && (text[pos - 1] == '?' || text[pos - 1] == '&');
    int valueStart = pos + static_cast<int>(strlen(name));
    if (!atParameterStart) {
      pos = valueStart;
      if (pos >= text.Len()) break;
      continue;
    }
    int valueEnd = valueStart;
    while (valueEnd < text.Len() && strchr("& \r\n#", text[valueEnd]) == nullptr) ++valueEnd;
    if (valueEnd > valueStart) {
      text.ReplaceRange(valueStart, valueEnd - valueStart, kMask, static_cast<int>(sizeof(kMask) - 1));
      valueEnd = valueStart + static_cast<int>(sizeof(kMask) - 1);
    }
    pos = valueEnd;
    if (pos >= text.Len()) break;
  }
}

}  // namespace

// Works on its own copy, so the caller's text keeps its values.
CStr MaskTraceCredentials(const CStr& text) {
  CStr masked;
  masked.AppendBytes(static_cast<const char*>(text), text.Len());
  for (const char* name : kSecretHeaders) MaskHeaderValues(masked, name);
  for (const char* name : kSecretParameters) MaskParameterValues(masked, name);
  return masked;
}

int OnCURLDebug(CURL*, curl_infotype type, char* data, size_t size, void* context) {
  auto* ctx = static_cast<HTTPTransferContext*>(context);
  if (!ctx->trace) return 0;
  const char* prefix;
  switch (type) {
    case CURLINFO_TEXT: prefix = "INFO: "; break;
    case CURLINFO_HEADER_IN: prefix = "IN: "; break;
    case CURLINFO_HEADER_OUT: prefix = "OUT: "; break;
    default: return 0;  // bodies and TLS records stay out of the log
  }
  try {
    CStr text(prefix);
    // The size is capped because AppendBytes takes an int.
    text.AppendBytes(data, static_cast<int>(std::min<size_t>(size, 0x7fff0000)));
    text.TrimRight("\n\r ");
    // Masking must stay ahead of the print, which writes the text as it is.
    text = MaskTraceCredentials(text);
    if (g_debugLevel > 4) {
      TDebugLogLock lock;
      DebugPrint("HTTP %s", static_cast<const char*>(text));
    }
  } catch (...) {
    // A trace line is never worth failing a transfer for.
  }
  return 0;
}

// ---- Body sources ---------------------------------------------------------------------

bool ReadMemoryDataToSend(char* buffer, int* outCount, int maxCount, void* source) {
  auto* src = static_cast<MemoryDataSource*>(source);
  if (src->remaining <= 0) {
    *outCount = 0;
    // Both send callbacks turn false into xInsufficientData, so this source needs a contentLength
    // equal to its length; they then stop before asking once more.
    return false;
  }
  const int n = std::min(maxCount, static_cast<int>(src->remaining));
  memcpy(buffer, src->next, static_cast<size_t>(n));
  src->next += n;
  src->remaining -= n;
  *outCount = n;
  return true;
}

bool RewindMemoryData(void* source) {
  auto* src = static_cast<MemoryDataSource*>(source);
  // With length 100 and 40 remaining, next goes back 60 bytes. This must come before remaining is
  // reset, since the distance is computed from it.
  src->next -= src->length - src->remaining;
  src->remaining = src->length;
  return true;
}

// End of file and a read error both give 0 bytes and false, so here too the announced length has
// to end the body before the file does.
bool ReadFileDataToSend(char* buffer, int* outCount, int maxCount, void* file) {
  const size_t got = fread(buffer, 1, static_cast<size_t>(maxCount), static_cast<FILE*>(file));
  *outCount = static_cast<int>(got);
  return got > 0;
}

// The file is compiled in a group with others: its macros end here.
#undef OV_CAPTURE_FAILURES
