// The two texts of the change-notification service's wire: the body of a
// post, and the service's answer to a poll.
//
// Reads the change-notification service's answer to a poll: an "Events"
// element whose children are sequence numbers and messages, in the order the
// service sent them. The answer comes from outside, so every message is
// bounded before it reaches an observer.
#pragma once

#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

// A message above this size is dropped: a channel message names a handful of
// folders, and every subscriber of the channel would otherwise hold and
// hand on whatever a peer, or a forged answer, chose to send.
constexpr int kMaxVigiloMessageBytes = 64 * 1024;

struct VigiloEvent {
  enum Kind { kSequenceNumber, kMessage };
  Kind kind = kMessage;
  int64 sequenceNumber = 0;  // kSequenceNumber: the number (text that is no number reads 0)
  CStr message;              // kMessage: the element's text
};

struct VigiloEventsAnswer {
  enum Shape {
    kMalformed,  // not XML, or no root element
    kOther,      // a root other than "Events": ignored
    kEvents,
  };
  Shape shape = kMalformed;
  // Every child element of Events counts, whatever its name: any child means
  // the channel has traffic.
  int childCount = 0;
  // SequenceNumber and Message children in document order; messages above
  // kMaxVigiloMessageBytes are left out and counted in droppedMessages.
  std::vector<VigiloEvent> events;
  int droppedMessages = 0;
};

// Reads text (NUL-terminated; null reads as malformed). Any thread; never
// throws on bad input (only on memory exhaustion).
VigiloEventsAnswer ReadVigiloEventsAnswer(const char* text);

// The body of a post: "<Event><Message>" with message in CDATA. A "]]>" in
// message would end the section early and let the rest of the text be read
// as markup, so it is split across two sections and arrives unchanged.
// Any thread; never throws (but on memory exhaustion).
CStr BuildVigiloEventBody(const char* message);
