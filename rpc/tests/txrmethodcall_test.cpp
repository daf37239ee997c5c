// XML-RPC calls with named parameters: the exact one-line text of every
// parameter writer, reading parameters by name the way the service's
// dispatcher does, and calls written by Python's standard xmlrpc.client.
#include "rpc/TXRMethodCall.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRSerializable.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"
#include "rpc/TXRValueArray.h"
#include "rpc/tests/support/RpcTestSupport.h"

using rpctest::ExpectOVError;
using rpctest::Str;

namespace {

// Stops inside the methodName element, so each expected text goes on with the method's name and
// its end tag.
const std::string kHeader = "<?xml version=\"1.0\"?><methodCall><methodName>";

// The service side of a request body: parse it into the call's document,
// find methodCall, methodName and params (names without regard to case),
// then name the call and point it at its parameters.
void ReadRequest(TXRMethodCall& call, const std::string& body) {
    // The parsed elements live in the call's own document. The call keeps a pointer to params, so
    // a document local to this function would leave that pointer dangling.
    TXMLDocument& document = call.GetXMLDocument();
    ASSERT_EQ(document.Parse(body.c_str(), false), 1) << document.GetErrorString();
    TXMLElement* root = document.GetRoot();
    // A failed ASSERT returns from this helper only; the test that called it goes on with a call
    // that has no parameter source.
    ASSERT_TRUE(root != nullptr && strcasecmp(root->name.text, "methodCall") == 0);
    TXMLElement* name = root->FindChild("methodName");
    TXMLElement* params = root->FindChild("params");
    ASSERT_TRUE(name != nullptr && params != nullptr);
    call.SetMethodName(name->GetText());
    call.SetXmlParamSource(params);
}

// A small object that carries itself as a struct, used to test AddParamObject and GetParamObject.
// The member names in both methods must agree, or a round trip would lose the field.
class Handle : public TXRDirectlySerializable {
public:
    int id = 0;
    CStr label;
    // Writes the struct alone; the param and value elements around it come from AddParamObject.
    void SerializeTo(CStr& out) const override {
        TXRSerializer w(&out);
        w.BeginStruct();
        w.WriteIntMember("id", id);
        w.WriteStringMember("label", label);
        w.EndStruct();
    }
    // Takes the element that encloses the struct, not the struct itself, so it is not the exact
    // mirror of SerializeTo.
    void DeserializeFrom(const TXMLElement* element) override {
        TXRStruct s;
        s.DeserializeFrom(element->FindChild("struct"));
        id = s.GetInt("id");
        label = s.GetString("label");
    }
};

TEST(TXRMethodCall, ACallWithoutParametersIsHeaderAndEmptyParams) {
    TXRMethodCall call("Ping");
    // Until EndParams runs, the text is an unfinished document with params still open, so it must
    // not be sent or parsed yet.
    EXPECT_EQ(Str(call.GetOutput()), kHeader + "Ping</methodName><params>");
    call.EndParams();
    EXPECT_EQ(Str(call.GetOutput()), kHeader + "Ping</methodName><params></params></methodCall>");
    // Closing twice adds nothing.
    call.EndParams();
    EXPECT_EQ(Str(call.GetOutput()), kHeader + "Ping</methodName><params></params></methodCall>");
}

TEST(TXRMethodCall, EveryParameterWriterHasItsExactElement) {
    TXRStruct s;
    s.AddInt("a", 1);
    Handle handle;
    handle.id = 3;
    handle.label = "x&y";
    // A TXRLong is written with the prefix _li:, while AddParamInt64 uses _i8:. Both travel as
    // string elements, since the int of XML-RPC has only 32 bits.
    TXRValue value(TXRLong{-9});

    // One row of the table: a label for failure messages, the writer to run and the exact param
    // element it must produce.
    struct Case {
        const char* name;
        std::function<void(TXRMethodCall&)> add;
        const char* element;
    };
    // The lambdas for struct, object and value capture s, handle and value by reference, so those
    // must be declared before the table and outlive it. The smallest int and int64 are used
    // because their magnitudes do not fit their own types, which a writer that negates first would
    // get wrong. The raw case shows that AddParamRaw puts its text between the value tags
    // unescaped, so the caller must supply valid XML.
    const Case kCases[] = {
        {"string", [](TXRMethodCall& c) { c.AddParam("path", "/a&b<c>\"d\"'e'"); },
         "<param name=\"path\"><value><string>/a&amp;b&lt;c>&quot;d&quot;&apos;e&apos;</string></value></param>"},
        {"empty string", [](TXRMethodCall& c) { c.AddParam("p", ""); },
         "<param name=\"p\"><value><string></string></value></param>"},
        {"int", [](TXRMethodCall& c) { c.AddParamInt("objectHandle", INT_MIN); },
         "<param name=\"objectHandle\"><value><int>-2147483648</int></value></param>"},
        {"int64", [](TXRMethodCall& c) { c.AddParamInt64("size", INT64_MIN); },
         "<param name=\"size\"><value><string>_i8:-9223372036854775808</string></value></param>"},
        {"bool true", [](TXRMethodCall& c) { c.AddParamBool("f", true); },
         "<param name=\"f\"><value><boolean>1</boolean></value></param>"},
        {"bool false", [](TXRMethodCall& c) { c.AddParamBool("f", false); },
         "<param name=\"f\"><value><boolean>0</boolean></value></param>"},
        {"raw", [](TXRMethodCall& c) { c.AddParamRaw("r", "<int>5</int>"); },
         "<param name=\"r\"><value><int>5</int></value></param>"},
        {"struct", [&](TXRMethodCall& c) { c.AddParamStruct("s", s); },
         "<param name=\"s\"><value><struct><member><name>a</name><value><int>1</int></value></member></struct>"
         "</value></param>"},
        {"object", [&](TXRMethodCall& c) { c.AddParamObject("o", handle); },
         "<param name=\"o\"><value><struct><member><name>id</name><value><int>3</int></value></member>"
         "<member><name>label</name><value><string>x&amp;y</string></value></member></struct></value></param>"},
        {"value", [&](TXRMethodCall& c) { c.AddParamValue("v", value); },
         "<param name=\"v\"><value><string>_li:-9</string></value></param>"},
    };
    for (const Case& c : kCases) {
        // A new call for each row keeps the output down to one parameter.
        TXRMethodCall call("m");
        c.add(call);
        call.EndParams();
        EXPECT_EQ(Str(call.GetOutput()), kHeader + "m</methodName><params>" + c.element + "</params></methodCall>")
            << c.name;
    }
}

TEST(TXRMethodCall, TheRoadOfOneRequest) {
    TXRMethodCall call("mgr.RunBackup");
    call.AddParamInt("objectHandle", 1700000001);
    call.AddParamInt("bucketID", 3);
    call.AddParamInt("backupJobID", 4);
    call.EndParams();
    EXPECT_EQ(Str(call.GetOutput()),
              "<?xml version=\"1.0\"?><methodCall><methodName>mgr.RunBackup</methodName><params>"
              "<param name=\"objectHandle\"><value><int>1700000001</int></value></param>"
              "<param name=\"bucketID\"><value><int>3</int></value></param>"
              "<param name=\"backupJobID\"><value><int>4</int></value></param></params></methodCall>");

    // A second call object stands for the receiving side, so only the text passes between the two.
    TXRMethodCall received;
    ReadRequest(received, Str(call.GetOutput()));
    EXPECT_EQ(Str(received.GetMethodName()), "mgr.RunBackup");
    EXPECT_TRUE(received.ContainsParam("objectHandle"));
    EXPECT_EQ(received.GetParamInt("objectHandle"), 1700000001);
    EXPECT_EQ(received.GetParamInt("bucketID"), 3);
    EXPECT_EQ(received.GetParamInt("backupJobID"), 4);
    // Differs from a parameter that is present only in the case of its first letter, which is
    // enough to miss it.
    EXPECT_FALSE(received.ContainsParam("ObjectHandle"));
}

TEST(TXRMethodCall, ParametersRoundTripByName) {
    TXRStruct s;
    s.AddString("text", "Grüße <&> 日本");
    s.AddInt64("big", INT64_MAX);
    Handle handle;
    handle.id = -1;
    handle.label = "\"quoted\" & 'single'";
    // The texts hold characters that must be escaped and characters outside ASCII, and the numbers
    // are the two ends of the 64-bit range, so a loss in either direction shows.
    TXRMethodCall call("logger.Query");
    call.AddParam("text", "a&b<c>\"d\"");
    call.AddParam("empty", "");
    call.AddParamInt64("min", INT64_MIN);
    call.AddParamInt64("max", INT64_MAX);
    call.AddParamBool("yes", true);
    call.AddParamStruct("filter", s);
    call.AddParamObject("handle", handle);
    call.EndParams();

    TXRMethodCall received;
    ReadRequest(received, Str(call.GetOutput()));
    EXPECT_EQ(Str(received.GetParamString("text")), "a&b<c>\"d\"");
    EXPECT_EQ(Str(received.GetParamString("empty")), "");
    EXPECT_EQ(received.GetParamInt64("min"), INT64_MIN);
    EXPECT_EQ(received.GetParamInt64("max"), INT64_MAX);
    // The 64-bit values are strings on the wire: read as text they keep the
    // prefix.
    EXPECT_EQ(Str(received.GetParamString("max")), "_i8:9223372036854775807");
    // The caller owns what GetParamValue returns, hence the unique_ptr. Here the prefix is
    // understood: the value gives the number, where GetParamString gives the text with its prefix.
    std::unique_ptr<TXRValue> min(received.GetParamValue("min"));
    EXPECT_EQ(min->GetInt64(), INT64_MIN);
    EXPECT_TRUE(received.GetParamBool("yes"));
    // The struct is reached through filter and not deleted here, so filter has to stay alive while
    // it is used.
    std::unique_ptr<TXRValue> filter(received.GetParamValue("filter"));
    EXPECT_EQ(Str(filter->GetStruct()->GetString("text")), "Grüße <&> 日本");
    EXPECT_EQ(filter->GetStruct()->GetInt64("big"), INT64_MAX);
    // back starts with id 0 and an empty label, so -1 and the quoted text can only have come from
    // the request.
    Handle back;
    received.GetParamObject("handle", back);
    EXPECT_EQ(back.id, -1);
    EXPECT_EQ(Str(back.label), "\"quoted\" & 'single'");
}

TEST(TXRMethodCall, NamesOfParametersAndTheirAttribute) {
    TXRMethodCall call;
    // Written by hand, because the parameter writers do not produce these shapes: an upper-case
    // attribute, a repeated name, an element not called param, a missing value and a missing name.
    ReadRequest(call,
                "<methodCall><methodName>m</methodName><params>"
                "<param name=\"Return\"><value><int>1</int></value></param>"
                "<param NAME=\"dup\"><value><int>2</int></value></param>"
                "<param name=\"dup\"><value><int>3</int></value></param>"
                "<arg name=\"other\"><value><int>4</int></value></arg>"
                "<param name=\"novalue\"><string>x</string></param>"
                "<param><value><int>5</int></value></param>"
                "</params></methodCall>");
    // Parameter names are exact; the attribute that carries them is not.
    ExpectOVError([&] { call.GetParamInt("return"); }, xXMLParseFailed, "Element with name=return not found");
    EXPECT_EQ(call.GetParamInt("Return"), 1);
    // Of two parameters with the same name the first wins, giving 2 and not 3.
    EXPECT_EQ(call.GetParamInt("dup"), 2);
    // The lookup goes by the name attribute alone, so an arg element serves as well as a param.
    EXPECT_EQ(call.GetParamInt("other"), 4);
    // A parameter without a name attribute has the empty name.
    EXPECT_EQ(call.GetParamInt(""), 5);
    ExpectOVError([&] { call.GetParamString("novalue"); }, xXMLParseFailed, "Value child not found in param");
    // A parameter that is found but has no value element is an error even for this yes-or-no
    // question; false is kept for names that do not occur, as the next line shows.
    ExpectOVError([&] { call.ContainsParam("novalue"); }, xXMLParseFailed, "Value child not found in param");
    EXPECT_FALSE(call.ContainsParam("absent"));
    // The typed getters do not convert. The value is the int 2, which neither the bool nor the
    // int64 getter accepts, although it would fit into an int64.
    ExpectOVError([&] { call.GetParamBool("dup"); }, xXMLParseFailed, "Expected bool value not found");
    ExpectOVError([&] { call.GetParamInt64("dup"); }, xXMLParseFailed, "Expected int64 value not found");
}

TEST(TXRMethodCall, ParameterSourceRules) {
    TXRMethodCall call("m");
    // With no source set, asking whether a parameter exists gives false, while reading one throws.
    // Callers cannot use ContainsParam to tell a missing source from a missing parameter.
    EXPECT_FALSE(call.ContainsParam("x"));
    ExpectOVError([&] { call.GetParamInt("x"); }, xAssertFailed, "xmlParamSource has not been set");

    // The document does contain a parameter x, so the last check below can fail only because no
    // source was kept, not because x is absent.
    TXMLDocument& document = call.GetXMLDocument();
    ASSERT_EQ(document.Parse("<methodCall><PARAMS><param name=\"x\"><value>1</value></param></PARAMS></methodCall>",
                             false),
              1);
    // The params element must be spelt exactly; a failed attempt leaves no
    // source behind.
    ExpectOVError([&] { call.SetXmlParamSource(document.GetRoot()->FindChild("params")); }, xXMLParseFailed,
                  "Expected params element.");
    // Null gives the same error as a wrongly spelt element, so a failed FindChild can be passed
    // straight in.
    ExpectOVError([&] { call.SetXmlParamSource(nullptr); }, xXMLParseFailed, "Expected params element.");
    ExpectOVError([&] { call.GetParamString("x"); }, xAssertFailed, "xmlParamSource has not been set");
}

TEST(TXRMethodCall, NullTextsAreRefused) {
    TXRMethodCall call("m");
    // Null is refused, unlike the empty string, which is a valid value. Both writers report the
    // same text, beginning with AddParam.
    ExpectOVError([&] { call.AddParam("p", nullptr); }, xNotSupported, "AddParam: NULL string parameter");
    ExpectOVError([&] { call.AddParamRaw("p", nullptr); }, xNotSupported, "AddParam: NULL string parameter");
    call.EndParams();
    // The refusals come before anything is written: after two failed calls the text holds no
    // half-open param, and the call can still be finished.
    EXPECT_EQ(Str(call.GetOutput()), kHeader + "m</methodName><params></params></methodCall>");
}

TEST(TXRMethodCall, SetMethodNameStartsTheTextAfresh) {
    TXRMethodCall call("first");
    call.AddParamInt("a", 1);
    call.EndParams();
    // Naming the call again drops the old name and parameter a, and also reopens a finished call.
    // If the closed state remained, the second EndParams would add nothing, as it does when a call
    // is closed twice, and the end tags would be missing.
    call.SetMethodName("second");
    call.AddParamInt("b", 2);
    call.EndParams();
    EXPECT_EQ(Str(call.GetOutput()), kHeader +
                                         "second</methodName><params><param name=\"b\"><value><int>2</int></value>"
                                         "</param></params></methodCall>");
}

// ---- Python's standard client as the peer ----------------------------------------

TEST(TXRMethodCallPeer, PythonReadsOurCall) {
    if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    TXRStruct s;
    s.AddString("name", "Grüße & <tags> \"q\"");
    s.AddInt64("size", INT64_MIN);
    // Append hands each value to the array, which deletes its values when it is deleted. The array
    // in turn is handed to s, so nothing is deleted here.
    auto* list = new TXRValueArray;
    list->Append(new TXRValue(true));
    list->Append(new TXRValue(-7));
    s.AddArray("list", list);
    TXRMethodCall call("mgr.GetStatus");
    call.AddParamInt("objectHandle", 77);
    call.AddParam("text", "tab\tline\nend");
    call.AddParamStruct("s", s);
    call.AddParamBool("flag", false);
    call.EndParams();

    testenv::TempDir dir;
    const std::string path = dir.file("call.xml");
    testenv::WriteWholeFile(path, Str(call.GetOutput()));
    // In the raw string the backslash sequences reach Python unchanged and become a tab and a line
    // feed there. The standard client ignores parameter names and returns the values by position,
    // so the order of the AddParam calls matters here. It does not know the _i8: prefix either, so
    // size is expected as plain text. On a mismatch the script prints what it received, which then
    // appears in the failure message.
    const std::string script = R"(
import sys, xmlrpc.client
params, method = xmlrpc.client.loads(open(sys.argv[1], 'rb').read())
expected = (77, 'tab\tline\nend',
            {'name': 'Grüße & <tags> "q"', 'size': '_i8:-9223372036854775808', 'list': [True, -7]},
            False)
print('OK' if (params, method) == (expected, 'mgr.GetStatus') else repr((params, method)))
)";
    testenv::CommandResult result = rpctest::RunPython(script, path);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // RunPython merges the error stream into the output, so a traceback or a warning would also
    // fail this comparison.
    EXPECT_EQ(result.output, "OK\n");
}

TEST(TXRMethodCallPeer, WeReadPythonsCall) {
    if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    testenv::TempDir dir;
    const std::string path = dir.file("call.xml");
    // The other direction: Python writes the request, with line breaks between elements that our
    // one-line form does not have. The last argument is an ordinary string to Python, and only our
    // reader sees a 64-bit number in it.
    const std::string script = R"(
import sys, xmlrpc.client
body = xmlrpc.client.dumps((5, 'a&b <c> ✓', {'n': -3, 'deep': {'l': ['x', True]}}, '_i8:-42'), 'mgr.Query')
open(sys.argv[1], 'w', encoding='utf-8').write(body)
)";
    testenv::CommandResult result = rpctest::RunPython(script, path);
    // Stops the test here, since without a successful script there may be no file to read.
    ASSERT_EQ(result.exitCode, 0) << result.output;

    TXRMethodCall call;
    ReadRequest(call, testenv::ReadWholeFile(path));
    EXPECT_EQ(Str(call.GetMethodName()), "mgr.Query");
    // Standard parameters carry no names: the first one is the one named "".
    EXPECT_EQ(call.GetParamInt(""), 5);
    // All four parameters have the empty name, so a lookup by name reaches just the first. The
    // others are read by walking the children of params in order.
    std::vector<std::unique_ptr<TXRValue>> values;
    auto& children = call.GetXmlParamSource()->children;
    for (TXMLElement* p = children.GetFirst(); p != nullptr; p = children.GetNext(p))
        values.emplace_back(TXRValue::Deserialize(p));
    // Must stop the test on a wrong count, because the checks below index up to 3.
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0]->GetInt(), 5);
    EXPECT_EQ(Str(values[1]->GetString()), "a&b <c> ✓");
    // s and l point into the value tree held by values, so they are valid only as long as that
    // vector.
    TXRStruct* s = values[2]->GetStruct();
    EXPECT_EQ(s->GetInt("n"), -3);
    // Goes down through the struct deep to its array l, which shows that nested containers are
    // rebuilt at each level.
    TXRValueArray* l = s->LookupValue("deep")->GetStruct()->GetArray("l");
    ASSERT_EQ(l->Count(), 2);
    EXPECT_EQ(Str(l->GetAt(0)->GetString()), "x");
    EXPECT_TRUE(l->GetAt(1)->GetBool());
    // The text _i8:-42 is read as the number -42, the same form AddParamInt64 writes.
    EXPECT_EQ(values[3]->GetInt64(), -42);
}

}  // namespace
