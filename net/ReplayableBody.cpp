/*
 * Read serves the kept copy from replayAt_ to its end and only then asks the source, so Rewind
 * needs no more than setting replayAt_ back to 0.
 */
#include "net/ReplayableBody.h"

#include <algorithm>
#include <cstring>

ReplayableBody::ReplayableBody(HTTPReadFn readFn, void* readData, int64 contentLength)
    : readFn_(readFn), readData_(readData), keeping_(contentLength >= 0 && contentLength <= kMaxKeptBytes) {
  if (keeping_) kept_.reserve(static_cast<size_t>(contentLength));
}

bool ReplayableBody::Read(char* buffer, int* outCount, int maxCount, void* data) {
  ReplayableBody* self = static_cast<ReplayableBody*>(data);
  if (self->replayAt_ < self->kept_.size()) {
    // A negative maxCount counts as 0; converted to size_t as it is, it would become a huge
    // length.
    const size_t n = std::min(self->kept_.size() - self->replayAt_, static_cast<size_t>(std::max(maxCount, 0)));
    memcpy(buffer, self->kept_.data() + self->replayAt_, n);
    self->replayAt_ += n;
    *outCount = static_cast<int>(n);
    return true;
  }
  if (self->readFn_ == nullptr) return false;
  if (!self->readFn_(buffer, outCount, maxCount, self->readData_)) return false;
  if (self->keeping_ && *outCount > 0) {
    self->kept_.append(buffer, static_cast<size_t>(*outCount));
    // These bytes have just been handed out, so the replay position moves past them; otherwise the
    // next Read would give them again.
    self->replayAt_ = self->kept_.size();
  }
  return true;
}

bool ReplayableBody::Rewind(void* data) {
  ReplayableBody* self = static_cast<ReplayableBody*>(data);
  if (!self->keeping_) return false;
  self->replayAt_ = 0;
  return true;
}
