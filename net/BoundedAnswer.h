// BoundedAnswer: one answer read whole into memory with a bound on its size
// and on the time the reading may take, for small documents that come from a
// server the program does not control (the update feed, pictures). A server
// that sends without end, or a trickle that never ends, fails the request
// instead of growing the process or holding its thread.
//
// Use: make one object per document (its time runs from construction, across
// every attempt of the request), then pass OnData, OnHeader and OnProgress
// with the object as their data to TamberHTTP::MakeGetRequestWithCallbacks.
// The body of a 2xx answer lands in body(); any other answer's body goes to
// the HTTPResult as usual, under the same bound. An optional stop function
// is asked at every progress call, so that the owner's stop ends the read.
//
// Failures, thrown from the callbacks (MakeRequest rethrows them with its
// location): 49 "xFileTooLarge" "<what> is longer than %I64d bytes" when the
// announced length or the bytes received pass the bound, 37
// "xOperationAborted" "<what> took longer than %u s" past the time bound
// (never retried: the time covers all attempts), and
// whatever the stop function throws.
//
// Thread rule: one object belongs to one request at a time.
#pragma once

#include <chrono>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "net/HTTPResult.h"

class BoundedAnswer {
 public:
  // what names the document in the failures ("Update feed"); not copied, it
  // must outlive the object. stop/stopData: null for none.
  BoundedAnswer(const char* what, int64 maxBytes, unsigned maxSeconds, HTTPProgressFn stop = nullptr,
                void* stopData = nullptr);

  // Called on every attempt before the request, with the result it fills:
  // the bound then also covers the body of a non-2xx answer.
  void Watch(HTTPResult& result);

  // The body of the last 2xx answer.
  const CStr& body() const { return body_; }

  // The callbacks; writeData and progressData are the object.
  static void OnData(const char* data, int length, const HTTPWriteInfo* info);
  static void OnHeader(int status, int64 totalLength, const CStr& headers, void* writeData);
  static void OnProgress(void* progressData);

 private:
  void CheckLength(int64 length) const;

  const char* what_;
  int64 maxBytes_;
  unsigned maxSeconds_;
  std::chrono::steady_clock::time_point deadline_;
  HTTPProgressFn stop_;
  void* stopData_;
  HTTPResult* result_ = nullptr;
  CStr body_;
};
