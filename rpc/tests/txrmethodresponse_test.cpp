// XML-RPC responses and faults: the exact text of results and faults, faults
// made from exceptions, reading answers and their failures, and both
// directions with Python's standard xmlrpc.client as the peer.
#include "rpc/TXRMethodResponse.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "rpc/TXRException.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"
#include "rpc/TXRValueArray.h"
#include "rpc/tests/support/RpcTestSupport.h"

using rpctest::ExpectOVError;
using rpctest::Str;

namespace {

// A new response already holds this text before BeginParams is called, and a fault's text starts
// with it too, so the expected strings for results and faults share this one prefix.
const std::string kResponseHeader = "<?xml version=\"1.0\"?><methodResponse>";

// The string goes in exactly as passed, so a caller has to supply it already encoded for XML, for
// example &lt; for a less-than sign. The member order is part of the expectation: faultCode comes
// before faultString.
std::string FaultText(int code, const std::string& encodedString) {
    return kResponseHeader +
           "<fault><value><struct><member><name>faultCode</name><value><int>" + std::to_string(code) +
           "</int></value></member><member><name>faultString</name><value><string>" + encodedString +
           "</string></value></member></struct></value></fault></methodResponse>";
}

// Reads what Python's standard client makes of a file: "OK" when it equals
// the Python literal expected, else what it read.
const char kPythonReader[] = R"(
import sys, xmlrpc.client
expected = eval(open(sys.argv[1] + '.expected', encoding='utf-8').read())
try:
    got = xmlrpc.client.loads(open(sys.argv[1], 'rb').read())
except xmlrpc.client.Fault as f:
    got = ('fault', f.faultCode, f.faultString)
print('OK' if got == expected else repr(got))
)";

// GTEST_SKIP returns from the function it stands in, which is why this helper has to return void.
// It leaves the helper only: a calling test goes on with its next statement, although it is
// already marked as skipped.
void ExpectPythonReads(const std::string& text, const std::string& expectedLiteral) {
    if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    testenv::TempDir dir;
    const std::string path = dir.file("answer.xml");
    testenv::WriteWholeFile(path, text);
    // The script finds this second file by adding .expected to the path it is given, so the two
    // names must stay in step. The content goes through eval and must therefore be one Python
    // expression. For a result, loads gives a pair of the parameter tuple and the method name, and
    // the name is None for an answer.
    testenv::WriteWholeFile(path + ".expected", expectedLiteral);
    testenv::CommandResult result = rpctest::RunPython(kPythonReader, path);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // print ends its line with a newline, so the match includes it. On a mismatch the output is
    // the repr of what Python read, and the failure message shows that next to the XML that was
    // sent.
    EXPECT_EQ(result.output, "OK\n") << text;
}

// Writes a file with Python's standard client and returns its text.
std::string PythonWrites(const std::string& expression) {
    // This function returns a string, so neither GTEST_SKIP nor an ASSERT macro can be used in it.
    // Tests that call it check for python3 first. The file is read while dir is still in scope.
    testenv::TempDir dir;
    const std::string path = dir.file("python.xml");
    // The expression is pasted into the script as code, not as a quoted string, and has to yield a
    // Python str. Non-ASCII text reaches the file as UTF-8 whatever the platform's default
    // encoding is.
    const std::string script = "import sys, xmlrpc.client\nbody = " + expression +
                               "\nopen(sys.argv[1], 'w', encoding='utf-8').write(body)\n";
    testenv::CommandResult result = rpctest::RunPython(script, path);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return testenv::ReadWholeFile(path);
}

// ---- Writing ------------------------------------------------------------------------

TEST(TXRMethodResponse, ResultsAreNamedParameters) {
    TXRMethodResponse response;
    EXPECT_EQ(Str(response.GetOutput()), kResponseHeader);
    // An empty parameter list is still written out as a params element. EndParams closes
    // methodResponse as well as params, so the answer is a complete document only after that call.
    response.BeginParams();
    response.EndParams();
    EXPECT_EQ(Str(response.GetOutput()), kResponseHeader + "<params></params></methodResponse>");

    TXRMethodResponse handle;
    handle.BeginParams();
    handle.AddParamInt("return", 1);
    handle.AddParamInt("objectHandle", 435200);
    handle.EndParams();
    // The second EndParams must add nothing: the expected text below has each closing tag once.
    // Code that ends an answer twice still sends well-formed XML.
    handle.EndParams();
    EXPECT_EQ(Str(handle.GetOutput()), kResponseHeader +
                                           "<params><param name=\"return\"><value><int>1</int></value></param>"
                                           "<param name=\"objectHandle\"><value><int>435200</int></value></param>"
                                           "</params></methodResponse>");
}

TEST(TXRMethodResponse, FaultReplacesEverythingWritten) {
    TXRMethodResponse response;
    response.BeginParams();
    // This parameter is written before the fault is set and must leave no trace. An answer holds
    // either params or a fault, so SetFault throws away the half-written list instead of appending
    // to it.
    response.AddParam("return", "lost");
    // The string covers the characters with a special meaning in XML. The less-than sign, the
    // ampersand and both quotes are encoded on output, while the greater-than sign stays as it is.
    // GetFaultString gives back the plain text, not the encoded one.
    response.SetFault(113, "Method mgr.Nope not recognized. <&\"'>");
    const std::string fault = FaultText(113, "Method mgr.Nope not recognized. &lt;&amp;&quot;&apos;>");
    EXPECT_EQ(Str(response.GetOutput()), fault);
    // SetFault has already closed the document, so a caller that still finishes its parameter list
    // afterwards must not change the text.
    response.EndParams();
    EXPECT_EQ(Str(response.GetOutput()), fault);
    EXPECT_TRUE(response.IsFault());
    EXPECT_EQ(response.GetFaultCode(), 113);
    EXPECT_EQ(Str(response.GetFaultString()), "Method mgr.Nope not recognized. <&\"'>");
}

// The chain's codes and texts reach the client; the service's source paths,
// lines and functions do not, at any depth of the chain.
TEST(TXRMethodResponse, FaultFromAnExceptionHasCodeOneAndCarriesTheChainWithoutLocations) {
    // The inner exception has no nested one and ends the chain. The outer one refers to it, which
    // gives two levels, each with its own code, file, function and details to look for in the
    // answer.
    OVException inner(xFileNotFound, "disk/OVDisk.cpp", 5, "OVDisk::Open", "xFileNotFound",
                      static_cast<const OVException*>(nullptr), "No such file: a&b.txt");
    OVException outer(xBadObjectHandle, "service/TXRDispatcher.cpp", 50, "TXRDispatcher::Dispatch",
                      "xBadObjectHandle", &inner, "Unable to find target object methodCall (mgr.RunBackup)");
    TXRMethodResponse response;
    response.BeginParams();
    // The fault code is 1 although the outer exception is xBadObjectHandle. The exception's own
    // codes travel inside the fault string, which is the text from ToFaultXML, so a client has to
    // parse that string to tell one failure from another.
    response.SetFaultFromException(outer);
    EXPECT_EQ(response.GetFaultCode(), 1);
    const std::string xml = Str(TXRException::ToFaultXML(outer));
    EXPECT_EQ(Str(response.GetFaultString()), xml);
    EXPECT_NE(xml.find("<nestedException><exception><params><param type=\"int\" name=\"code\" value=\"19\" />"),
              std::string::npos);
    // The search covers the whole answer and not just the fault string. The function names of both
    // the inner and the outer exception are in the list, so a location that is dropped at the top
    // level only still fails here.
    for (const char* location : {".cpp", "OVDisk::Open", "TXRDispatcher::Dispatch", "<frame", "line="}) {
        EXPECT_EQ(Str(response.GetOutput()).find(location), std::string::npos) << location;
    }

    // The monitor's side: read the answer and rebuild the exception.
    TXRMethodResponse received;
    received.Deserialize(response.GetOutput());
    ASSERT_TRUE(received.IsFault());
    EXPECT_EQ(received.GetFaultCode(), 1);
    EXPECT_EQ(Str(received.GetFaultString()), xml);
    // The code of the rebuilt exception comes from the XML in the fault string and not from the
    // fault code, which is 1 here.
    const OVException rebuilt = TXRException::FromXML(received.GetFaultString());
    EXPECT_EQ(rebuilt.GetCode(), xBadObjectHandle);
    EXPECT_EQ(Str(rebuilt.GetErrorDetails()), "Unable to find target object methodCall (mgr.RunBackup)");
    ASSERT_NE(rebuilt.GetNestedException(), nullptr);
    EXPECT_EQ(rebuilt.GetNestedException()->GetCode(), xFileNotFound);
    EXPECT_EQ(Str(rebuilt.GetNestedException()->GetErrorDetails()), "No such file: a&b.txt");
    // With no locations in the text, a rebuilt exception still has a first frame, but its file is
    // empty and no further frame follows. Code that prints frames has to cope with that.
    EXPECT_EQ(Str(rebuilt.GetFirstFrame().file), "");
    EXPECT_EQ(rebuilt.GetFirstFrame().next, nullptr);
    EXPECT_EQ(Str(rebuilt.GetNestedException()->GetFirstFrame().file), "");
}

// ---- Reading --------------------------------------------------------------------------

TEST(TXRMethodResponse, ResultsRoundTrip) {
    // The list and its values are handed over as raw pointers and the test deletes none of them.
    // The value fetched from the received response further down is different: the caller holds it
    // in a unique_ptr and frees it.
    auto* list = new TXRValueArray;
    list->Append(new TXRValue("ü & <x>"));
    // The braces make the argument an int64, so the 64-bit value type is chosen on every platform.
    // INT64_MIN here and INT64_MAX below check both ends of the range.
    list->Append(new TXRValue(int64{INT64_MIN}));
    TXRStruct result;
    result.AddArray("items", list);
    result.AddBool("done", true);
    TXRMethodResponse response;
    response.BeginParams();
    response.AddParamStruct("return", result);
    response.AddParamInt64("total", INT64_MAX);
    // An empty string is a value of its own: the parameter must be found again and read as empty,
    // not be reported as missing.
    response.AddParam("empty", "");
    response.EndParams();

    TXRMethodResponse received;
    received.Deserialize(response.GetOutput());
    EXPECT_FALSE(received.IsFault());
    std::unique_ptr<TXRValue> back(received.GetParamValue("return"));
    TXRValueArray* items = back->GetStruct()->GetArray("items");
    // The count is asserted rather than expected, so a list that came back too short ends the test
    // before GetAt is called with an index that does not exist.
    ASSERT_EQ(items->Count(), 2);
    EXPECT_EQ(Str(items->GetAt(0)->GetString()), "ü & <x>");
    EXPECT_EQ(items->GetAt(1)->GetInt64(), INT64_MIN);
    EXPECT_TRUE(back->GetStruct()->GetBool("done"));
    EXPECT_EQ(received.GetParamInt64("total"), INT64_MAX);
    EXPECT_EQ(Str(received.GetParamString("empty")), "");
    // Parameter names are compared with regard to case, so Return is not found although return
    // exists. A missing parameter is reported as xXMLParseFailed, not as xKeyNotFound, the code a
    // struct gives for a missing member.
    ExpectOVError([&] { received.GetParamInt("Return"); }, xXMLParseFailed, "Element with name=Return not found");
}

TEST(TXRMethodResponse, MalformedAnswers) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;  // null: any message
    };
    // Whatever makes a fault unreadable, be it a missing code, a code that is a string, or a value
    // that is no struct, the caller sees the same message, Malformed fault. The order of the rows
    // matters, since the end of the test picks the fault without a code by its index, 3.
    const Case kCases[] = {
        {"not xml", "<methodResponse><params>", nullptr},
        {"empty", "", nullptr},
        {"other root", "<methodCall><params></params></methodCall>", ""},
        {"fault without code",
         "<methodResponse><fault><value><struct><member><name>faultString</name><value><string>x</string>"
         "</value></member></struct></value></fault></methodResponse>",
         "Malformed fault"},
        {"fault code of another type",
         "<methodResponse><fault><value><struct><member><name>faultCode</name><value><string>4</string></value>"
         "</member><member><name>faultString</name><value><string>x</string></value></member></struct></value>"
         "</fault></methodResponse>",
         "Malformed fault"},
        {"fault that is no struct", "<methodResponse><fault><value><int>3</int></value></fault></methodResponse>",
         "Malformed fault"},
        {"fault holding a double",
         "<methodResponse><fault><value><double>3</double></value></fault></methodResponse>", "Malformed fault"},
    };
    for (const Case& c : kCases) {
        TXRMethodResponse response;
        ExpectOVError([&] { response.Deserialize(c.text); }, xXMLParseFailed, c.message, c.name);
        // A failed read must not leave the response looking like a fault. Otherwise a caller that
        // catches the exception and then asks IsFault would go on to use a code and a string that
        // were never read.
        EXPECT_FALSE(response.IsFault()) << c.name;
    }

    // The parser's own words are the message.
    TXRMethodResponse cut;
    try {
        cut.Deserialize("<methodResponse><params></methodResponse>");
        FAIL() << "mismatched tags parsed";
    } catch (const OVException& e) {
        EXPECT_EQ(Str(e.GetErrorDetails()), "mismatched tag");
    }

    // A fault that cannot be read still tells why.
    TXRMethodResponse noCode;
    try {
        noCode.Deserialize(kCases[3].text);
    } catch (const OVException& e) {
        // The outer message only says that the fault is malformed. The cause is the nested
        // exception, here xKeyNotFound, because the struct has no faultCode member.
        ASSERT_NE(e.GetNestedException(), nullptr);
        EXPECT_EQ(e.GetNestedException()->GetCode(), xKeyNotFound);
    }
}

TEST(TXRMethodResponse, AnswerWithoutParamsHasNoSource) {
    TXRMethodResponse response;
    // An answer with neither params nor a fault is accepted. ContainsParam simply says no, but
    // reading a value is an assertion failure, so a caller that may receive such an answer has to
    // ask ContainsParam first.
    response.Deserialize("<?xml version=\"1.0\"?><MethodResponse></MethodResponse>");
    EXPECT_FALSE(response.IsFault());
    EXPECT_FALSE(response.ContainsParam("return"));
    ExpectOVError([&] { response.GetParamInt("return"); }, xAssertFailed, "xmlParamSource has not been set");

    // Element names of an answer are matched without regard to case.
    TXRMethodResponse upper;
    // The attribute is in upper case here as well, and the parameter is still found. The type i4
    // is read as an int, just like the type int.
    upper.Deserialize("<METHODRESPONSE><PARAMS><PARAM NAME=\"return\"><VALUE><I4>8</I4></VALUE></PARAM></PARAMS>"
                      "</METHODRESPONSE>");
    EXPECT_EQ(upper.GetParamInt("return"), 8);
}

// ---- Python's standard client as the peer ----------------------------------------

TEST(TXRMethodResponsePeer, PythonReadsOurResults) {
    auto* list = new TXRValueArray;
    list->Append(new TXRValue(true));
    list->Append(new TXRValue(INT_MIN));
    // An empty array and an empty struct must arrive as an empty list and an empty dict, not
    // vanish or turn into empty strings.
    list->Append(new TXRValue(new TXRValueArray));
    list->Append(new TXRValue(new TXRStruct));
    TXRStruct result;
    // The text mixes two-byte, three-byte and four-byte UTF-8 characters with markup and both
    // kinds of quotes, so an error in either the character encoding or the XML encoding shows up.
    result.AddString("name", "Grüße 日本 𝄞 & <tag> \"q\" 'a'");
    result.AddString("lines", "one\ntwo\tthree");
    result.AddString("empty", "");
    result.AddInt64("max", INT64_MAX);
    result.AddArray("list", list);
    TXRMethodResponse response;
    response.BeginParams();
    response.AddParamStruct("return", result);
    response.EndParams();
    // Python knows nothing of the prefix for 64-bit numbers, so INT64_MAX reaches it as the string
    // _i8:9223372036854775807, while INT_MIN fits a standard int and arrives as a number. The one
    // parameter forms the inner tuple, and its name does not appear in what Python reads.
    ExpectPythonReads(Str(response.GetOutput()),
                      "(({'name': 'Grüße 日本 𝄞 & <tag> \"q\" \\'a\\'', 'lines': 'one\\ntwo\\tthree', 'empty': '',"
                      " 'max': '_i8:9223372036854775807', 'list': [True, -2147483648, [], {}]},), None)");
}

TEST(TXRMethodResponsePeer, PythonReadsOurFaults) {
    TXRMethodResponse plain;
    plain.SetFault(113, "Method x not recognized & <ok>");
    ExpectPythonReads(Str(plain.GetOutput()), "('fault', 113, 'Method x not recognized & <ok>')");

    OVException inner(xConnectFailed, "a.cpp", 1, "A::B", "xConnectFailed", static_cast<const OVException*>(nullptr),
                      "no route");
    OVException outer(xServiceTransport, "b.cpp", 2, "C::D", "xServiceTransport", &inner,
                      "Transport error during mgr.Ping");
    TXRMethodResponse fromException;
    fromException.SetFaultFromException(outer);
    // The XML contains double quotes, so the literal is put in triple single quotes. Because eval
    // reads it, the details used here must not contain a backslash or three single quotes in a
    // row.
    ExpectPythonReads(Str(fromException.GetOutput()),
                      "('fault', 1, " + std::string("'''") + Str(TXRException::ToFaultXML(outer)) + "''')");
}

TEST(TXRMethodResponsePeer, WeReadPythonsResults) {
    if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    // Python refuses to write integers beyond 32 bits, so the large number is given as a string
    // with the _i8: prefix. The reader must turn it into a 64-bit value, which the GetInt64 call
    // below checks.
    const std::string text = PythonWrites(
        "xmlrpc.client.dumps(({'name': 'a&b <c> ✓', 'n': -3, 'ok': True, 'big': '_i8:-9223372036854775808',"
        " 'list': ['x', 7, {}], 'empty': ''},), methodresponse=True)");
    TXRMethodResponse response;
    response.Deserialize(text.c_str());
    ASSERT_FALSE(response.IsFault());
    // Standard parameters carry no names: the result is the one named "".
    std::unique_ptr<TXRValue> value(response.GetParamValue(""));
    TXRStruct* s = value->GetStruct();
    EXPECT_EQ(Str(s->GetString("name")), "a&b <c> ✓");
    EXPECT_EQ(s->GetInt("n"), -3);
    EXPECT_TRUE(s->GetBool("ok"));
    EXPECT_EQ(s->GetInt64("big"), INT64_MIN);
    EXPECT_EQ(Str(s->GetString("empty")), "");
    TXRValueArray* list = s->GetArray("list");
    ASSERT_EQ(list->Count(), 3);
    EXPECT_EQ(Str(list->GetAt(0)->GetString()), "x");
    EXPECT_EQ(list->GetAt(1)->GetInt(), 7);
    EXPECT_EQ(list->GetAt(2)->GetStruct()->GetCount(), 0);

    // Doubles are written by standard peers but never read in this dialect.
    const std::string withDouble = PythonWrites("xmlrpc.client.dumps((1.5,), methodresponse=True)");
    TXRMethodResponse doubled;
    // Deserialize accepts the document, and the failure comes only when the value is asked for.
    // This differs from a double inside a fault, which already makes Deserialize fail, since a
    // fault's value is read at once.
    doubled.Deserialize(withDouble.c_str());
    ExpectOVError([&] { std::unique_ptr<TXRValue> v(doubled.GetParamValue("")); }, xNotSupported, "");
}

TEST(TXRMethodResponsePeer, WeReadPythonsFault) {
    if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    // Python encodes the ampersand and both angle brackets but leaves double quotes alone, while
    // this side's writer does the reverse for the greater-than sign and the quotes. The reader has
    // to handle both styles.
    const std::string text =
        PythonWrites("xmlrpc.client.dumps(xmlrpc.client.Fault(42, 'Too many <params> & \"stuff\" ü'), "
                     "methodresponse=True)");
    TXRMethodResponse response;
    response.Deserialize(text.c_str());
    ASSERT_TRUE(response.IsFault());
    EXPECT_EQ(response.GetFaultCode(), 42);
    EXPECT_EQ(Str(response.GetFaultString()), "Too many <params> & \"stuff\" ü");
}

}  // namespace
