/*
 * Events are built as text outside the lock and appended to a linked list, whose running byte
 * count decides when the oldest are dropped and shrinks as polls take elements from the same end.
 */
#include "rpc/SimpleEventQueue.h"

SimpleEventQueue::SimpleEventQueue(int maxBytes) : maxBytes_(maxBytes) {}

SimpleEventQueue::~SimpleEventQueue() { events_.RemoveAll(true); }

void SimpleEventQueue::QueueEvent(const char* type, const char* payload, bool unique) {
  auto* event = new QueuedEvent;
  event->text.AppendFormat("<event type=\"%s\">", type != nullptr ? type : "");
  event->text += payload;
  event->text += "</event>";

  TAutoLock hold(&lock_);
  if (unique) {
    for (QueuedEvent* queued = events_.GetFirst(); queued != nullptr; queued = events_.GetNext(queued)) {
      if (queued->text.EqualsCStr(event->text)) {
        events_.EndIteration();
        delete event;
        return;
      }
    }
  }
  events_.AddTail(event);
  queuedBytes_ += event->text.Len();
  // With a limit of 100 and 60 bytes queued, adding 50 makes 110, so the 60 go and the 50 stay.
  while (maxBytes_ > 0 && queuedBytes_ > maxBytes_) {
    QueuedEvent* oldest = events_.RemoveHead();
    if (oldest == nullptr) break;
    queuedBytes_ -= oldest->text.Len();
    delete oldest;
  }
}

CStr SimpleEventQueue::DequeueEvents(int maxLength) {
  TAutoLock hold(&lock_);
  CStr result;
  for (QueuedEvent* oldest = events_.GetHead(); oldest != nullptr; oldest = events_.GetHead()) {
    // The sum is widened so it cannot overflow; reaching maxLength exactly also stops, so 60 + 40
    // is refused at 100.
    if (result.NotEmpty() && static_cast<int64>(result.Len()) + oldest->text.Len() >= maxLength) break;
    result.AppendCStr(oldest->text);
    events_.RemoveHead();
    delete oldest;
  }
  // result holds exactly the removed texts, so its length is what left the queue.
  queuedBytes_ -= result.Len();
  return result;
}

int SimpleEventQueue::GetQueuedBytes() {
  TAutoLock hold(&lock_);
  return queuedBytes_;
}

int SimpleEventQueue::GetQueuedCount() { return events_.GetCount(); }
