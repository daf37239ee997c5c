// What the error dialog says for an exception: the message line from the
// error's name, text and server answer, the fixed headings of a lost or
// taken-over service, and the caption per level.
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/StartupExceptionDialog.h"

#include <gtest/gtest.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"

namespace {

// Builds an exception with no inner one and no server answer, so only code, name and text can
// shape the result.
OVException Make(int code, const char* name, const char* message) {
  return OVException(code, __FILE__, __LINE__, "Test", name, nullptr, message);
}

// Every row passes "Listing failed" as the heading. A different expected heading therefore means
// that the exception's code replaced it.
TEST(ExceptionMessageTest, MessageHeadingAndCaption) {
  struct Case {
    const char* what;
    OVException exception;
    // Chooses the caption: 0 gives "Orvane Info", 1 "Orvane Warning" and 2 "Orvane Error", while 3
    // and 4 give an empty one.
    int level;
    // Used only when the exception has no text of its own; null means the caller offers none.
    const char* override;
    const char* caption;
    const char* heading;
    const char* message;
  };
  // The message is normally name, " - " and text, as in "xFailed - Boom". With an empty text the
  // override takes the whole line; without an override a name still leaves "xFailed - ". The name
  // is dropped for xConsistencyCheck.
  const Case kCases[] = {
      {"plain", Make(xFailed, "xFailed", "Boom"), 2, nullptr, "Orvane Error", "Listing failed", "xFailed - Boom"},
      {"consistency check shows its text alone", Make(xConsistencyCheck, "xConsistencyCheck", "Vault damaged"), 1,
       nullptr, "Orvane Warning", "Listing failed", "Vault damaged"},
      {"no text: the override", Make(xFailed, "xFailed", ""), 0, "Try again", "Orvane Info", "Listing failed",
       "Try again"},
      {"lost service", Make(xServiceTransport, "xServiceTransport", "refused"), 2, nullptr, "Orvane Error",
       "Orvane is unable to communicate with the service.  Please ensure that the service is running.",
       "xServiceTransport - refused"},
      {"lost remote service", Make(xGatewayTransport, "xGatewayTransport", "gone"), 2, nullptr, "Orvane Error",
       "Orvane is unable to communicate with the remote service.", "xGatewayTransport - gone"},
      {"taken over", Make(xBadObjectHandle, "xBadObjectHandle", "revoked"), 3, nullptr, "",
       "Another client has connected to the Orvane Service.", "xBadObjectHandle - revoked"},
      {"no text, no name, no override: an empty line", Make(xFailed, "", ""), 2, nullptr, "Orvane Error",
       "Listing failed", ""},
      {"no text, no name: the override", Make(xFailed, "", ""), 1, "Check the disk", "Orvane Warning",
       "Listing failed", "Check the disk"},
      {"no text but a name, no override: the name", Make(xFailed, "xFailed", ""), 0, nullptr, "Orvane Info",
       "Listing failed", "xFailed - "},
      {"a text wins over the override", Make(xFailed, "xFailed", "Boom"), 2, "Check the disk", "Orvane Error",
       "Listing failed", "xFailed - Boom"},
      {"level 4: no caption", Make(xFailed, "xFailed", "Boom"), 4, nullptr, "", "Listing failed", "xFailed - Boom"},
  };
  for (const Case& c : kCases) {
    const ExceptionMessageTexts texts = ComposeExceptionMessage(c.level, c.exception, "Listing failed", c.override);
    EXPECT_EQ(texts.caption, c.caption) << c.what;
    EXPECT_EQ(texts.heading, c.heading) << c.what;
    EXPECT_EQ(texts.message, c.message) << c.what;
    // The report has to contain the message line as shown, so what the user copies from the
    // details matches what the dialog said.
    EXPECT_NE(texts.details.find(c.message), std::string::npos) << c.what << ": " << texts.details;
  }
}

// Code and Message are taken out of the server's XML and joined as "AccessDenied: Access Denied",
// after a line break that separates them from the exception's own text.
TEST(ExceptionMessageTest, TheServerAnswerFollowsOnItsOwnLine) {
  OVException e(xHTTPBadResult, __FILE__, __LINE__, "Test", "xHTTPBadResult", "Request failed", 403, "",
                "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  const ExceptionMessageTexts texts = ComposeExceptionMessage(2, e, "Upload failed", nullptr);
  const std::string expectedTail = "\nAccessDenied: Access Denied";
  // Guards the subtraction below: the sizes are unsigned, so a message shorter than the tail would
  // wrap round and make substr throw.
  ASSERT_GE(texts.message.size(), expectedTail.size()) << texts.message;
  EXPECT_EQ(texts.message.substr(texts.message.size() - expectedTail.size()), expectedTail) << texts.message;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. What stands between prefix and tail is left open.
  EXPECT_EQ(texts.message.rfind("xHTTPBadResult - ", 0), 0u) << texts.message;
}

// The same code xServiceTransport replaces the heading when it is outermost, as in the table
// above. Here it sits one level down under xFailed, and both heading and message follow the outer
// exception.
TEST(ExceptionMessageTest, OnlyTheOutermostCodeReplacesTheHeading) {
  // A lost service deep in the chain: the caller's heading stays.
  OVException inner(xServiceTransport, __FILE__, __LINE__, "Inner", "xServiceTransport", nullptr, "refused");
  OVException outer(xFailed, __FILE__, __LINE__, "Outer", "xFailed", &inner, "Listing failed");
  const ExceptionMessageTexts texts = ComposeExceptionMessage(2, outer, "Error getting remote directory listing", nullptr);
  EXPECT_EQ(texts.heading, "Error getting remote directory listing");
  EXPECT_EQ(texts.message, "xFailed - Listing failed");
  // The report still tells the whole chain.
  EXPECT_NE(texts.details.find("refused"), std::string::npos) << texts.details;
}

// The exception holds a request header with a signature and a body with a StringToSign. Neither
// may reach the report, though Code and Message from that same body still belong in the message.
TEST(ExceptionMessageTest, TheReportCarriesNoHttpExchange) {
  OVException e(xHTTPBadResult, __FILE__, __LINE__, "Test", "xHTTPBadResult", "Request failed", 403,
                "Authorization: AWS AKIDEXAMPLE:c2VjcmV0c2lnbmF0dXJl\r\n",
                "<Error><Code>AccessDenied</Code><Message>Access Denied</Message><StringToSign>GET secret-token"
                "</StringToSign></Error>");
  const ExceptionMessageTexts texts = ComposeExceptionMessage(2, e, "Upload failed", nullptr);
  // Looks for the signature part alone, so the test also catches a report that reworded the header
  // around it.
  EXPECT_EQ(texts.details.find("c2VjcmV0c2lnbmF0dXJl"), std::string::npos) << texts.details;
  EXPECT_EQ(texts.details.find("secret-token"), std::string::npos) << texts.details;
  EXPECT_NE(texts.message.find("AccessDenied: Access Denied"), std::string::npos) << texts.message;
}

// The order is the Code from the server's answer, then the exception's name, then an empty string.
// SignDenied therefore wins over xHTTPBadResult.
TEST(ExceptionHelpCodeTest, TheServerCodeElseTheErrorName) {
  OVException server(xHTTPBadResult, __FILE__, __LINE__, "Test", "xHTTPBadResult", "Request failed", 400, "",
                     "<Error><Code>SignDenied</Code><Message>Denied</Message></Error>");
  EXPECT_EQ(GetExceptionHelpCode(server), "SignDenied");
  EXPECT_EQ(GetExceptionHelpCode(Make(xInvalidSettingsData, "xInvalidSettingsData", "bad")), "xInvalidSettingsData");
  EXPECT_EQ(GetExceptionHelpCode(Make(xFailed, "", "")), "");
}

}  // namespace
