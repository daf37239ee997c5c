#include "net/BoundedAnswer.h"

#include "foundation/errors/OVException.h"

BoundedAnswer::BoundedAnswer(const char* what, int64 maxBytes, unsigned maxSeconds, HTTPProgressFn stop,
                             void* stopData)
    : what_(what != nullptr ? what : "Answer"),
      maxBytes_(maxBytes),
      maxSeconds_(maxSeconds),
      deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds)),
      stop_(stop),
      stopData_(stopData) {}

void BoundedAnswer::Watch(HTTPResult& result) {
  result_ = &result;
  body_.Empty();
}

void BoundedAnswer::CheckLength(int64 length) const {
  if (length > maxBytes_) OV_THROW_FORMAT(xFileTooLarge, "%s is longer than %I64d bytes", what_, maxBytes_);
}

void BoundedAnswer::OnData(const char* data, int length, const HTTPWriteInfo* info) {
  auto* self = static_cast<BoundedAnswer*>(info->writeData);
  self->CheckLength(static_cast<int64>(self->body_.Len()) + length);
  self->body_.AppendBytes(data, length);
}

void BoundedAnswer::OnHeader(int, int64 totalLength, const CStr&, void* writeData) {
  auto* self = static_cast<BoundedAnswer*>(writeData);
  // An answer that announces more is refused before its body comes.
  self->CheckLength(totalLength);
  self->body_.Empty();
}

void BoundedAnswer::OnProgress(void* progressData) {
  auto* self = static_cast<BoundedAnswer*>(progressData);
  if (self->stop_ != nullptr) self->stop_(self->stopData_);
  // The body of an error answer grows in the result, where no write
  // callback sees it; the library calls this at least once a second and
  // after every block it delivers.
  if (self->result_ != nullptr) self->CheckLength(self->result_->body.Len());
  if (std::chrono::steady_clock::now() >= self->deadline_)
    // Not a time-out of the connection, which a retry could mend: the time
    // of the whole document, all attempts together, is spent.
    OV_THROW_FORMAT(xOperationAborted, "%s took longer than %u s", self->what_, self->maxSeconds_);
}
