// The answer of one HTTP request, and the shapes of the callbacks through
// which a request streams its body out and its answer in.
//
// The caller owns an HTTPResult and passes it to every request of
// TamberHTTP; MakeRequest resets and fills it. One result is used by one
// thread at a time.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

struct HTTPResult {
  // Both texts empty; the numbers and digests are set by MakeRequest.
  HTTPResult() = default;

  // Status of the final answer; 0 before the request, 500 after a transfer
  // in which no status line was ever received.
  int32 status = 0;
  // Body bytes supplied by the read callback (before compression); back to
  // 0 when the library rewinds the body.
  int64 bytesSent = 0;
  // Body bytes handed to the caller's write callback (only bodies of 2xx
  // answers go there).
  int64 bytesReceived = 0;
  // Header lines of the final answer, status line first, each with its
  // CR LF, without the blank line.
  CStr headers;
  // The answer body when it was not handed to a write callback: every
  // non-2xx answer, and every answer of a request without one.
  CStr body;
  // MD5 of every body byte the library delivered.
  unsigned char md5Received[16] = {};
  // MD5 of the bytes the read callback supplied for the body that was sent
  // last (a rewound body starts the digest again).
  unsigned char md5Sent[16] = {};

  bool IsSuccess() const { return status / 100 == 2; }
};

// What the write callback learns of the answer besides the bytes.
struct HTTPWriteInfo {
  // The answer's Content-Length; -1 when absent (0 for a 204 without it).
  int64 responseContentLength = 0;
  // The total after '/' in Content-Range, else the content length.
  int64 responseTotalLength = 0;
  // The caller's data for writeFn and headerFn.
  void* writeData = nullptr;
};

// Supplies up to maxCount body bytes into buffer and their number in
// *outCount (0 at the end of the body); false when it cannot supply them.
// May throw OVException; the transfer is then aborted and MakeRequest
// rethrows it.
using HTTPReadFn = bool (*)(char* buffer, int* outCount, int maxCount, void* readData);
// Receives the bytes of a 2xx answer body as they arrive. May throw.
using HTTPWriteFn = void (*)(const char* data, int length, const HTTPWriteInfo* info);
// Called once per final answer with its status, total length and header
// text. May throw.
using HTTPHeaderFn = void (*)(int status, int64 totalLength, const CStr& headers, void* writeData);
// Restarts the body from its beginning; false when it cannot.
using HTTPRewindFn = bool (*)(void* rewindData);
// Called while the transfer runs; cancels it by throwing (for example
// "xOperationAborted").
using HTTPProgressFn = void (*)(void* progressData);
