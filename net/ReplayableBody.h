// ReplayableBody: a request body read once from its source (an HTTPReadFn)
// that can be sent again from its start.
//
// A store may answer a write before it has taken the whole body, or answer
// 5xx after it has; another attempt then needs the body from byte 0, but the
// caller's source only ever moves forward (a file being read, a request body
// being relayed, a chunk handed out piece by piece). This keeps a copy of
// what the source gave while the announced length is at most kMaxKeptBytes,
// so that Rewind can give it again; the source itself is read exactly once,
// so its own progress and counters never see a byte twice. A longer body
// keeps nothing and cannot be rewound: its failure is left to the caller.
//
// Ownership: borrows the source; owns the copy. Thread rule: one transfer at
// a time, as the HTTP callbacks are called. Failures: Read passes on what the
// source throws or refuses.
#pragma once

#include <string>

#include "foundation/TamberTypes.h"
#include "net/HTTPResult.h"

class ReplayableBody {
 public:
  // A chunk of the backup store and the small objects around it fit; whole
  // files of any size do not, so memory stays bounded per transfer.
  static constexpr int64 kMaxKeptBytes = 2 * 1024 * 1024;

  // contentLength: the announced length (-1 unknown: nothing is kept).
  ReplayableBody(HTTPReadFn readFn, void* readData, int64 contentLength);

  // HTTPReadFn over a ReplayableBody: the kept bytes first after a rewind,
  // then the source's next ones.
  static bool Read(char* buffer, int* outCount, int maxCount, void* body);
  // HTTPRewindFn over a ReplayableBody: the next Read starts at byte 0.
  // False when the body is too long to have been kept.
  static bool Rewind(void* body);

 private:
  HTTPReadFn readFn_;
  void* readData_;
  bool keeping_;
  std::string kept_;
  size_t replayAt_ = 0;
};
