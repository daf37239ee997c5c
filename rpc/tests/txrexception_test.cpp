// The XML form of an exception, in which faults carry the service's failures:
// the exact text with every field, frames and a nested exception, and the
// rebuilt exception on the receiving side.
#include "rpc/TXRException.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "rpc/tests/support/RpcTestSupport.h"

using rpctest::ExpectOVError;
using rpctest::Str;

namespace {

// An HTTP failure that passed through two handlers, caused by a connection
// failure.
OVException SampleChain() {
    // The cast null selects the constructor that takes a nested exception before the message. The
    // constructor used for outer has a character pointer in that place, so a bare nullptr would
    // not say which one is meant.
    OVException inner(xConnectFailed, "net/TamberHTTP.cpp", 77, "TamberHTTP::MakeRequest", "xConnectFailed",
                      static_cast<const OVException*>(nullptr), "Couldn't connect to \"host\" & port");
    // Activity and time are set by hand so that the exact text in kSampleXml can be compared.
    inner.exceptionActivityID = 11;
    inner.exceptionTime = 1700000000;

    // The constructor derives fields it is not given. The message, the status and the Code in the
    // body become "Request failed (503) Error Code: SlowDown", and the body's Code, Message and
    // ServerTime become serverCode, serverMessage and serverTime.
    OVException outer(xHTTPBadResult, "net/S3Request.cpp", 120, "S3Request::WriteFile", "xHTTPBadResult",
                      static_cast<const char*>("Request failed"), 503, "HTTP/1.1 503 Slow Down\nRetry-After: 5",
                      "<Error><Code>SlowDown</Code><Message>Reduce your rate</Message>"
                      "<ServerTime>2024-01-01T00:00:00Z</ServerTime></Error>");
    outer.exceptionActivityID = 12;
    outer.exceptionTime = 4102444800;  // beyond 2038: the time stays 64-bit
    // The constructor supplied the first frame, the place of the throw. AddContext appends after
    // it, so the list runs from S3Request outwards to OVS3.
    outer.AddContext("net/LockingStorageRequest.h", 40, "LockingStorageRequest<S3Request>::WriteFile");
    outer.AddContext("disk/OVS3.cpp", 9, "OVS3::Write");
    // inner is a local that ends with this function, so outer gets a heap copy, made only after
    // the activity and time of inner are set.
    outer.SetNestedException(new OVException(inner));
    return outer;
}

// In attribute values less-than signs, ampersands and both kinds of quote are escaped, while
// greater-than signs stay as they are. The line feed in the headers is a character reference
// because an XML parser turns a raw one in an attribute into a space. The inner exception shows
// that empty fields are still written, as empty text or 0, but that the nestedException element is
// left out when there is none.
const char kSampleXml[] =
    "<exception><params>"
    "<param type=\"int\" name=\"code\" value=\"9\" />"
    "<param type=\"string\" name=\"codeString\" value=\"xHTTPBadResult\" />"
    "<param type=\"string\" name=\"errorDetails\" value=\"Request failed (503) Error Code: SlowDown\" />"
    "<param type=\"int\" name=\"exceptionActivityID\" value=\"12\" />"
    "<param type=\"long\" name=\"exceptionTime\" value=\"4102444800\" />"
    "<param type=\"int\" name=\"resultCode\" value=\"503\" />"
    "<param type=\"string\" name=\"headers\" value=\"HTTP/1.1 503 Slow Down&#xA;Retry-After: 5\" />"
    "<param type=\"string\" name=\"body\" value=\"&lt;Error>&lt;Code>SlowDown&lt;/Code>&lt;Message>Reduce your "
    "rate&lt;/Message>&lt;ServerTime>2024-01-01T00:00:00Z&lt;/ServerTime>&lt;/Error>\" />"
    "<param type=\"string\" name=\"serverCode\" value=\"SlowDown\" />"
    "<param type=\"string\" name=\"serverMessage\" value=\"Reduce your rate\" />"
    "<param type=\"string\" name=\"serverTime\" value=\"2024-01-01T00:00:00Z\" />"
    "</params><stackFrames>"
    "<frame file=\"net/S3Request.cpp\" line=\"120\" function=\"S3Request::WriteFile\" />"
    "<frame file=\"net/LockingStorageRequest.h\" line=\"40\" function=\"LockingStorageRequest&lt;S3Request>::WriteFile\" />"
    "<frame file=\"disk/OVS3.cpp\" line=\"9\" function=\"OVS3::Write\" />"
    "</stackFrames><nestedException><exception><params>"
    "<param type=\"int\" name=\"code\" value=\"4\" />"
    "<param type=\"string\" name=\"codeString\" value=\"xConnectFailed\" />"
    "<param type=\"string\" name=\"errorDetails\" value=\"Couldn&apos;t connect to &quot;host&quot; &amp; port\" />"
    "<param type=\"int\" name=\"exceptionActivityID\" value=\"11\" />"
    "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
    "<param type=\"int\" name=\"resultCode\" value=\"0\" />"
    "<param type=\"string\" name=\"headers\" value=\"\" />"
    "<param type=\"string\" name=\"body\" value=\"\" />"
    "<param type=\"string\" name=\"serverCode\" value=\"\" />"
    "<param type=\"string\" name=\"serverMessage\" value=\"\" />"
    "<param type=\"string\" name=\"serverTime\" value=\"\" />"
    "</params><stackFrames>"
    "<frame file=\"net/TamberHTTP.cpp\" line=\"77\" function=\"TamberHTTP::MakeRequest\" />"
    "</stackFrames></exception></nestedException></exception>";

// Compares the fields, then the frames, then the nested exception by recursion. A failed ASSERT
// leaves only the current call, so the caller goes on with its own checks.
void ExpectSameException(const OVException& a, const OVException& b, const std::string& where) {
    EXPECT_EQ(a.GetCode(), b.GetCode()) << where;
    EXPECT_EQ(Str(a.GetCodeString()), Str(b.GetCodeString())) << where;
    EXPECT_EQ(Str(a.GetErrorDetails()), Str(b.GetErrorDetails())) << where;
    EXPECT_EQ(a.GetExceptionActivityID(), b.GetExceptionActivityID()) << where;
    EXPECT_EQ(a.GetExceptionTime(), b.GetExceptionTime()) << where;
    EXPECT_EQ(a.GetResultCode(), b.GetResultCode()) << where;
    EXPECT_EQ(Str(a.GetHeaders()), Str(b.GetHeaders())) << where;
    EXPECT_EQ(Str(a.GetBody()), Str(b.GetBody())) << where;
    EXPECT_EQ(Str(a.GetServerCode()), Str(b.GetServerCode())) << where;
    EXPECT_EQ(Str(a.GetServerMessage()), Str(b.GetServerMessage())) << where;
    EXPECT_EQ(Str(a.GetServerTime()), Str(b.GetServerTime())) << where;
    const OVStackFrame* fa = &a.GetFirstFrame();
    const OVStackFrame* fb = &b.GetFirstFrame();
    // The loop runs while either list has a frame left, so a longer list is noticed: with 3 frames
    // against 2, the check below fails at i = 2 before the null pointer is read.
    for (int i = 0; fa != nullptr || fb != nullptr; ++i) {
        ASSERT_TRUE(fa != nullptr && fb != nullptr) << where << ": frame counts differ at " << i;
        EXPECT_EQ(Str(fa->file), Str(fb->file)) << where << " frame " << i;
        EXPECT_EQ(fa->line, fb->line) << where << " frame " << i;
        EXPECT_EQ(Str(fa->function), Str(fb->function)) << where << " frame " << i;
        fa = fa->next;
        fb = fb->next;
    }
    // Both must be null or both set. Without this stop the recursion could dereference a null
    // nested exception of b.
    ASSERT_EQ(a.GetNestedException() == nullptr, b.GetNestedException() == nullptr) << where;
    if (a.GetNestedException() != nullptr)
        ExpectSameException(*a.GetNestedException(), *b.GetNestedException(), where + " nested");
}

TEST(TXRException, TheXmlFormHasEveryFieldFrameAndTheNestedException) {
    EXPECT_EQ(Str(TXRException::ToXML(SampleChain())), kSampleXml);
}

TEST(TXRException, RebuiltExceptionEqualsTheOriginal) {
    const OVException original = SampleChain();
    // Reads the fixed text instead of the output of ToXML, so that a mistake shared by writer and
    // reader cannot cancel itself out.
    const OVException rebuilt = TXRException::FromXML(kSampleXml);
    ExpectSameException(original, rebuilt, "chain");
    // The rebuilt chain writes the same text again.
    EXPECT_EQ(Str(TXRException::ToXML(rebuilt)), kSampleXml);
}

TEST(TXRException, LineEndsInHeadersBecomeLineFeeds) {
    OVException e(xHTTPBadResult, "a.cpp", 1, "A::B", "xHTTPBadResult", static_cast<const OVException*>(nullptr),
                  "tab\there");
    // The constructor used here takes no headers, so the field is assigned directly.
    e.headers = "HTTP/1.1 500 Oops\r\nX: 1\r\n";
    const OVException back = TXRException::FromXML(TXRException::ToXML(e));
    // Each carriage return and line feed pair comes back as one line feed. The tab in the details
    // must survive too, although a raw tab in an attribute would be read as a space.
    EXPECT_EQ(Str(back.GetHeaders()), "HTTP/1.1 500 Oops\nX: 1\n");
    EXPECT_EQ(Str(back.GetErrorDetails()), "tab\there");
}

TEST(TXRException, ReaderSkipsParamsOfTheWrongTypeAndUnknownOnes) {
    const OVException e = TXRException::FromXML(
        "<exception><params><param type=\"string\" name=\"code\" value=\"55\" />"
        "<param type=\"int\" name=\"resultCode\" value=\"404\" />"
        "<param type=\"int\" name=\"somethingNew\" value=\"1\" />"
        "<param type=\"string\" name=\"codeString\" value=\"xFileNotFound\" /></params>"
        "<stackFrames><frame file=\"f.cpp\" line=\"3\" function=\"F::G\" /></stackFrames></exception>");
    // The text "55" is not converted, so code stays 0, and the codeString read later does not set
    // it either. Skipping a param does not end the reading: 404 and xFileNotFound still arrive.
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(e.GetResultCode(), 404);
    EXPECT_EQ(Str(e.GetCodeString()), "xFileNotFound");
    EXPECT_EQ(Str(e.GetFirstFrame().file), "f.cpp");
    EXPECT_EQ(e.GetFirstFrame().line, 3);
    // The list holds just the frame from the text; rebuilding adds no frame for the reader itself.
    EXPECT_EQ(e.GetFirstFrame().next, nullptr);
    EXPECT_EQ(e.GetNestedException(), nullptr);
}

TEST(TXRException, MalformedTextIsAParseFailure) {
    // The null message means that only the code is checked for text the XML parser itself rejects.
    ExpectOVError([] { TXRException::FromXML("<exception><params>"); }, xXMLParseFailed, nullptr, "cut");
    // This text is well-formed XML, so it gets past the parser and fails on the name of its root,
    // with a fixed message.
    ExpectOVError([] { TXRException::FromXML("<fault/>"); }, xXMLParseFailed, "exception element not found",
                  "wrong root");
    ExpectOVError([] { TXRException::FromXML(""); }, xXMLParseFailed, nullptr, "empty");

    // Builds 5001 exceptions inside one another with matching end tags, so the refusal is about
    // depth and not syntax. The test does not pin the limit itself, only that this depth is beyond
    // it.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<exception><nestedException>";
    deep += "<exception/>";
    for (int i = 0; i < 5000; ++i) deep += "</nestedException></exception>";
    ExpectOVError([&] { TXRException::FromXML(deep.c_str()); }, xXMLParseFailed, "exception nested too deeply",
                  "deep");
}

}  // namespace
