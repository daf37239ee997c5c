// The change-notification service's answer to a poll, and the body of a
// post.
//
// Input: a selector byte, then the bytes of one answer (selector even) or of
// one message to post (selector odd). Checked beyond the sanitizers: no
// message handed on is above the size limit, every handed-on or dropped
// message was a child of Events; a message of printable text posted in the
// body reads back unchanged from a single Message element with no markup of
// its own.
#include <string>

#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "sync/VigiloEventsReader.h"

namespace {

void Answer(const CStr& text) {
  const VigiloEventsAnswer answer = ReadVigiloEventsAnswer(text);
  if (answer.shape != VigiloEventsAnswer::kEvents) {
    FUZZ_CHECK(answer.events.empty() && answer.childCount == 0 && answer.droppedMessages == 0,
               "a root other than Events yielded events");
    return;
  }
  FUZZ_CHECK(static_cast<int>(answer.events.size()) + answer.droppedMessages <= answer.childCount,
             "more events than children: %d + %d > %d", static_cast<int>(answer.events.size()),
             answer.droppedMessages, answer.childCount);
  for (const VigiloEvent& event : answer.events) {
    if (event.kind == VigiloEvent::kMessage) {
      FUZZ_CHECK(event.message.Len() <= kMaxVigiloMessageBytes, "message of %d bytes handed on", event.message.Len());
    }
  }
}

// Characters XML keeps as they are inside CDATA (a CR would become a line
// feed, control characters are not XML).
bool IsPlainText(const std::string& text) {
  for (unsigned char c : text) {
    if (c != '\n' && c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void Post(const std::string& message) {
  if (!IsPlainText(message)) {
    (void)BuildVigiloEventBody(message.c_str());
    return;
  }
  const CStr body = BuildVigiloEventBody(message.c_str());
  TXMLDocument document;
  FUZZ_CHECK(document.Parse(body, false) == 1, "post body does not parse for \"%s\"", message.c_str());
  TXMLElement* text = document.FindElementByPath("Event\\Message");
  FUZZ_CHECK(text != nullptr, "no Message element for \"%s\"", message.c_str());
  FUZZ_CHECK(text->children.GetHead() == nullptr, "message \"%s\" made markup", message.c_str());
  FUZZ_CHECK(message == text->GetText(), "message \"%s\" read back as \"%s\"", message.c_str(), text->GetText());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 2);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (selector == 0) {
    Answer(fuzz::BytesToCStr(bytes));
  } else {
    Post(bytes);
  }
  return 0;
}
