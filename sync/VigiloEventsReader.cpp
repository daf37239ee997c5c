/*
 * Turns the text of a poll answer into a list of typed events, and builds the XML body in which a
 * message is posted. Reading goes through a parsed document, where the root decides the shape of
 * the answer and its children become events in document order; the two directions share no state.
 */
#include "sync/VigiloEventsReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/errors/TamberDebug.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

// A decimal signed 64-bit number with optional blanks around it; anything
// else, an overflow included, reads as 0 so that a garbled number can never
// move the channel's position.
int64 ReadSequenceNumber(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
  if (*text == 0) return 0;
  // strtoll reports overflow only through errno and never clears it, so an old value would spoil a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  if (end == text || errno != 0) return 0;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  // Text left over spoils the number: " 42 " reads as 42, but "42x" as 0.
  return *end == 0 ? static_cast<int64>(value) : 0;
}

}  // namespace

VigiloEventsAnswer ReadVigiloEventsAnswer(const char* text) {
  VigiloEventsAnswer answer;
  if (text == nullptr) return answer;
  TXMLDocument document;
  if (document.Parse(text, false) != 1 || document.GetRoot() == nullptr) return answer;
  TXMLElement* root = document.GetRoot();
  if (strcasecmp(root->name.text, "Events") != 0) {
    answer.shape = VigiloEventsAnswer::kOther;
    return answer;
  }
  answer.shape = VigiloEventsAnswer::kEvents;
  auto& children = root->children;
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
    ++answer.childCount;
    VigiloEvent event;
    if (strcasecmp(child->name.text, "SequenceNumber") == 0) {
      event.kind = VigiloEvent::kSequenceNumber;
      event.sequenceNumber = ReadSequenceNumber(child->text.text);
    } else if (strcasecmp(child->name.text, "Message") == 0) {
      // A message of exactly the limit is kept; a longer one is counted and left out whole, never
      // cut.
      if (child->text.length > kMaxVigiloMessageBytes) {
        ++answer.droppedMessages;
        continue;
      }
      event.kind = VigiloEvent::kMessage;
      event.message.AppendBytes(child->text.text, child->text.length);
    } else {
      continue;
    }
    answer.events.push_back(std::move(event));
  }
  return answer;
}

CStr BuildVigiloEventBody(const char* message) {
  CStr body("<Event><Message><![CDATA[");
  const char* rest = message != nullptr ? message : "";
  for (;;) {
    const char* end = strstr(rest, "]]>");
    if (end == nullptr) break;
    // "]]" closes this section; the '>' opens the next one.
    body.AppendBytes(rest, static_cast<int>(end - rest) + 2);
    body += "]]><![CDATA[";
    // For "a]]>b" the first section gets "a]]" and rest becomes ">b", so the same marker is not
    // found again at this place.
    rest = end + 2;
  }
  body += rest;
  body += "]]></Message></Event>";
  return body;
}
