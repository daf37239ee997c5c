// The state of one libcurl transfer and the callbacks that run inside it.
//
// TamberHTTP::MakeRequest builds one HTTPTransferContext on its stack, hands
// it to every library callback as the data pointer and frees it after the
// transfer. The callbacks stream the body out (plain, or deflated on the
// fly), take the answer in, parse its header block, apply the bandwidth
// limiters, digest the bytes sent and received, and keep the first failure
// raised inside them (their own, or one thrown by the caller's callback) for
// MakeRequest to rethrow once the library has given control back. No
// exception ever crosses the library.
//
// Thread rule: the callbacks of one transfer run on the thread that called
// MakeRequest, one at a time.
#pragma once

#include <curl/curl.h>
#include <zlib.h>

#include <cstdio>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "net/HTTPResult.h"
#include "net/MD5Digest.h"

class OVException;
class BandwidthLimiter;

// Raw body bytes the deflate path reads ahead of the compressor.
inline constexpr int kDeflateInputBufferSize = 16384;

struct HTTPTransferContext {
  HTTPTransferContext();
  // Ends a started zlib stream, deletes a stored failure that is still there
  // and frees the input buffer (the digests free themselves).
  ~HTTPTransferContext();
  HTTPTransferContext(const HTTPTransferContext&) = delete;
  HTTPTransferContext& operator=(const HTTPTransferContext&) = delete;

  // Keeps a copy of failure, with this location added, unless a failure is
  // already stored (the first one wins).
  void StoreFailure(const OVException& failure, const char* file, int line, const char* function);

  HTTPResult* result = nullptr;
  CURL* handle = nullptr;
  void* readData = nullptr;
  HTTPWriteInfo info;
  // The client's pair, upload first and download second, or null.
  BandwidthLimiter* limiters = nullptr;
  HTTPWriteFn writeFn = nullptr;
  HTTPReadFn readFn = nullptr;
  int64 contentLength = -1;
  HTTPHeaderFn headerFn = nullptr;
  HTTPRewindFn rewindFn = nullptr;
  HTTPProgressFn progressFn = nullptr;
  void* progressData = nullptr;
  void* rewindData = nullptr;
  bool trace = false;
  bool compress = false;
  bool digestReceived = true;
  bool proxy = false;
  uint32 socketSendBufferSize = 0;
  uint32 socketReceiveBufferSize = 0;
  OVException* storedFailure = nullptr;
  MD5Digest receivedDigest;
  MD5Digest sentDigest;
  z_stream zstream;
  bool zstreamStarted = false;
  char* inputBuffer = nullptr;
  int32 bufferedCount = 0;
  int64 lastReadTime = 0;
  int64 lastReadDuration = 0;
  // 0 still reading the body, 1 the body has ended (finish the stream), 2 the
  // stream is complete.
  int32 deflateState = 0;
  // The library's error text of the transfer.
  char errorText[CURL_ERROR_SIZE];
};

// ---- Library callbacks ----------------------------------------------------------
// Each is registered by MakeRequest with the context as its data pointer.

// Takes received body bytes: into the caller's writeFn for a 2xx answer, else
// into the result's body. Returns the bytes taken (0 aborts).
size_t OnCURLWriteReceivedData(char* data, size_t size, size_t count, void* context);
// Supplies the plain body. Returns the bytes supplied, 0 at the end,
// CURL_READFUNC_ABORT on failure.
size_t OnCURLReadDataToSend(char* buffer, size_t size, size_t count, void* context);
// Supplies the body deflated (zlib format) on the fly.
size_t OnCURLReadDataToSendAndZ(char* buffer, size_t size, size_t count, void* context);
// Collects one header line; at the blank line parses the block. Returns
// size * count to go on, 0 to abort.
size_t OnCURLHeader(char* line, size_t size, size_t count, void* context);
// The library's transfer-progress callback: 0 to go on, non-zero aborts.
int OnCURLProgress(void* context, curl_off_t downloadTotal, curl_off_t downloadNow,
                   curl_off_t uploadTotal, curl_off_t uploadNow);
// The library asks to send the body again from its beginning (a redirect
// that keeps the body, a connection that died under a reused handle).
// CURL_SEEKFUNC_OK, CURL_SEEKFUNC_FAIL or CURL_SEEKFUNC_CANTSEEK.
int OnCURLSeek(void* context, curl_off_t offset, int origin);
// Socket options of every new connection. Always 0 (CURL_SOCKOPT_OK).
int OnCURLSockOpt(void* context, curl_socket_t socket, curlsocktype purpose);
// The protocol trace, with credentials masked, into the debug log. Always 0.
int OnCURLDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* context);

// ---- Parsing ----------------------------------------------------------------------

// Status from the first blank of the header text; content length from
// "Content-Length:" (-1 when absent, 0 for a 204 without it); total length
// from the number after '/' in "Content-Range:", else the content length.
// Header names match without regard to case at the start of a line. Throws
// 50 "xParseHeaderFailed" "Failed to find result string" when the text has no
// blank.
void ParseHeaders(const CStr& headers, int32& outStatus, int64& outContentLength,
                  int64& outTotalLength);

// The trace text with the values of credential headers (Authorization,
// Proxy-Authorization, the storage and auth token headers, the Swift auth
// key) and of the query parameters loginticket and machinekey replaced by
// "*****".
CStr MaskTraceCredentials(const CStr& text);

// ---- Body sources -------------------------------------------------------------------

// A body fed from memory; a plain record on the caller's stack.
struct MemoryDataSource {
  const char* next = nullptr;  // the next byte to send
  int32 remaining = 0;
  int32 length = 0;            // the length at the start
};

// Copies min(maxCount, remaining) bytes, advances next, lowers remaining;
// false when nothing remains.
bool ReadMemoryDataToSend(char* buffer, int* outCount, int maxCount, void* source);
// Moves next back by the bytes consumed and sets remaining to length; true.
bool RewindMemoryData(void* source);
// Reads up to maxCount bytes of the open FILE*; true when at least one byte
// was read.
bool ReadFileDataToSend(char* buffer, int* outCount, int maxCount, void* file);

// ---- Socket options ---------------------------------------------------------------

// Sets SO_SNDBUF, then SO_RCVBUF, to the size when it is above 16383; a size
// the system refuses is halved and tried again. The sizes are lowered in
// place to what was set (or to the last size tried).
void ApplySocketBufferSizes(curl_socket_t socket, uint32& receiveSize, uint32& sendSize);
