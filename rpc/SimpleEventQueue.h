// SimpleEventQueue: the text queue through which the service tells the
// monitor what happened. Each event is one element
// "<event type="TYPE">PAYLOAD</event>" (the payload is already XML, its texts
// escaped by the producer); a poll takes whole elements from the front and
// hands them on unescaped inside one parameter value.
//
// A byte limit keeps a monitor that stops polling from making the service
// grow without bound: past it the oldest events are dropped.
//
// Thread rule: every operation holds the queue's lock for its whole length,
// so producers on any thread and the polling thread may use it at once; a
// poll never sees half an element and elements keep their order.
#pragma once

#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"

class SimpleEventQueue {
 public:
  // maxBytes 0: no limit.
  explicit SimpleEventQueue(int maxBytes);
  virtual ~SimpleEventQueue();
  SimpleEventQueue(const SimpleEventQueue&) = delete;
  SimpleEventQueue& operator=(const SimpleEventQueue&) = delete;

  // Appends the element of type and payload (both inserted as they are;
  // null counts as empty). With unique, an element equal to one already
  // queued is dropped instead. Then the oldest elements go while the queue
  // holds more than its limit, which may drop the new one when it alone is
  // larger. Never throws except std::bad_alloc.
  void QueueEvent(const char* type, const char* payload, bool unique);

  // Removes and joins elements from the front while the joined text stays
  // below maxLength; the first element is always taken, however long, so an
  // oversized event is still delivered. "" for an empty queue.
  CStr DequeueEvents(int maxLength);

  // Bytes of the queued elements; for checks.
  int GetQueuedBytes();
  int GetQueuedCount();

 private:
  struct QueuedEvent : public TamberListLinks<QueuedEvent> {
    CStr text;
  };

  // Taken from the front one by one: a list, so that a poll of many small
  // events does not move the rest of the queue for each.
  TFastMutex lock_;
  TamberList<QueuedEvent, TNullMutex> events_;
  int maxBytes_;
  int queuedBytes_ = 0;
};
