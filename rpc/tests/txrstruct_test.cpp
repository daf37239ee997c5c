// XML-RPC structs, the fragment writer and the records that write their own
// value text: lookups and their failures, duplicate members, struct texts,
// serialized objects carried as string members, the typed field readers.
#include "rpc/TXRStruct.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRSerializable.h"
#include "rpc/TXRValueArray.h"
#include "rpc/tests/support/RpcTestSupport.h"

using rpctest::ExpectOVError;
using rpctest::Str;

namespace {

// A record of the kind other subsystems send: it writes its own struct with
// the fragment writer and reads it back with the field readers.
class SampleRecord : public TXRDirectlySerializable {
public:
    CStr path;
    // WriteLongMember sends this as a string with the prefix _li:, so -3 becomes _li:-3, whereas
    // kind below goes out as a plain int element. Each field has to be read with the reader that
    // matches its writer.
    int32 count = 0;
    int64 size = 0;
    int kind = 0;
    bool folder = false;

    // Only the struct is written here. The value element around it, which DeserializeFrom relies
    // on, is added when the record is stored with AddSerializedMember. The writer emits plain
    // fragments, so every BeginStruct needs its EndStruct.
    void SerializeTo(CStr& out) const override {
        TXRSerializer writer(&out);
        writer.BeginStruct();
        writer.WriteStringMember("path", path);
        writer.WriteLongMember("count", count);
        writer.WriteInt64Member("size", size);
        writer.WriteIntMember("kind", kind);
        writer.WriteBoolMember("folder", folder);
        writer.EndStruct();
    }

    // The element passed in is the value element, and the struct is its child. If there is no
    // struct, ASSERT_NE records a failure and returns, leaving the fields as they were.
    void DeserializeFrom(const TXMLElement* element) override {
        const TXMLElement* members = element->FindChild("struct");
        ASSERT_NE(members, nullptr);
        // The list is walked through a non-const reference, so the const is cast away. The loop
        // only reads and must not change the document.
        auto& children = const_cast<TXMLElement*>(members)->children;
        for (TXMLElement* m = children.GetFirst(); m; m = children.GetNext(m)) {
            // Fields are matched by name, so the order of the members does not matter. Unknown
            // members are skipped, and a field whose member is absent keeps its earlier value.
            const std::string name = m->FindChild("name")->GetText();
            const TXMLElement* value = m->FindChild("value");
            if (name == "path") path = DeserializeString(value);
            if (name == "count") count = DeserializeLong(value);
            if (name == "size") size = DeserializeInt64(value);
            if (name == "kind") kind = DeserializeInt(value);
            if (name == "folder") folder = DeserializeBool(value);
        }
    }
};

TEST(TXRStruct, LookupsFindTheFirstOfDuplicatesAndAreCaseSensitive) {
    TXRStruct s;
    s.AddInt("id", 1);
    // Adding a name twice does not replace the first value: the count rises to 3 and the second
    // entry is stored but hidden from lookups by name.
    s.AddInt("id", 2);
    s.AddString("Name", "upper");
    EXPECT_EQ(s.GetCount(), 3);
    EXPECT_EQ(s.GetInt("id"), 1);
    ExpectOVError([&] { s.GetString("name"); }, xKeyNotFound, "Could not find XML struct member: name");
    EXPECT_EQ(Str(s.GetString("Name")), "upper");
    // Both duplicates are written.
    const std::string text = Str(s.ToString());
    EXPECT_NE(text.find("<value><int>1</int></value>"), std::string::npos);
    EXPECT_NE(text.find("<value><int>2</int></value>"), std::string::npos);
    // And both come back; the first is still found first.
    TXRStruct back;
    // Reading keeps the order of the text and does not merge equal names. If it did either
    // differently, a struct could answer 1 before it is sent and 2 after.
    back.DeserializeFrom(text.c_str());
    EXPECT_EQ(back.GetCount(), 3);
    EXPECT_EQ(back.GetInt("id"), 1);
}

TEST(TXRStruct, TypedGettersNameTheMismatch) {
    TXRStruct s;
    s.AddString("text", "5");
    s.AddInt64("big", 5);
    s.AddBool("flag", true);
    s.AddArray("list", new TXRValueArray);
    // The getters do not convert. The string 5 is not parsed as a number, and the 64-bit 5 is
    // refused by GetInt although it would fit. The message gives the type numbers: 1 for bool, 2
    // for int, 4 for int64, 6 for string and 8 for array.
    ExpectOVError([&] { s.GetInt("text"); }, xValueTypeMismatch, "Incorrect type - expected=2 actual=6");
    ExpectOVError([&] { s.GetInt("big"); }, xValueTypeMismatch, "Incorrect type - expected=2 actual=4");
    ExpectOVError([&] { s.GetArray("flag"); }, xValueTypeMismatch, "Incorrect type - expected=8 actual=1");
    EXPECT_EQ(s.GetInt64("big"), 5);
    EXPECT_TRUE(s.GetBool("flag"));
    EXPECT_EQ(s.GetArray("list")->Count(), 0);
    // A missing member has an error code of its own, so callers can tell an absent field from one
    // that has the wrong type.
    ExpectOVError([&] { s.GetInt64("missing"); }, xKeyNotFound, "Could not find XML struct member: missing");
}

TEST(TXRStruct, LookupValueAddsItsLocationToTheFailure) {
    TXRStruct s;
    try {
        s.LookupValue("none");
        FAIL() << "no exception";
    } catch (const OVException& e) {
        // Frames run from the place of the throw outwards: SafeLookup comes first and LookupValue
        // is added behind it as the exception passes through. The assertion guards the use of next
        // two lines below.
        ASSERT_NE(e.GetFirstFrame().next, nullptr);
        EXPECT_EQ(Str(e.GetFirstFrame().function), "TXRStruct::SafeLookup");
        EXPECT_EQ(Str(e.GetFirstFrame().next->function), "TXRStruct::LookupValue");
    }
}

TEST(TXRStruct, TextFormsAndTheirFailures) {
    struct Case {
        const char* text;
        const char* message;  // null: parses
    };
    // The root must be named exactly struct, so Struct with a capital is refused, unlike the
    // element names of a method response. A struct inside a value element is not searched for
    // either. The code below uses the rows by index, so their order matters.
    const Case kCases[] = {
        {"<struct><member><name>a</name><value><int>1</int></value></member></struct>", nullptr},
        {"<Struct></Struct>", "struct element not found"},
        {"<value><struct></struct></value>", "struct element not found"},
        {"<struct><member><name>a</name></struct>", nullptr /* checked below */},
    };
    TXRStruct good;
    good.DeserializeFrom(kCases[0].text);
    EXPECT_EQ(good.GetInt("a"), 1);
    // Only rows 1 and 2 run here, because their messages are fixed. The last row, a member without
    // a value, has a message with a variable ending and is checked separately.
    for (int i = 1; i < 3; ++i) {
        TXRStruct s;
        ExpectOVError([&] { s.DeserializeFrom(kCases[i].text); }, xXMLParseFailed, kCases[i].message, kCases[i].text);
    }
    TXRStruct broken;
    try {
        broken.DeserializeFrom(kCases[3].text);
        FAIL() << "malformed text parsed";
    } catch (const OVException& e) {
        EXPECT_EQ(e.GetCode(), xXMLParseFailed);
        // Calling rfind with position 0 tests whether the text starts with the prefix. The length
        // check that follows makes sure that something comes after it, so a message that lost its
        // cause is noticed.
        EXPECT_EQ(Str(e.GetErrorDetails()).rfind("error parsing struct: ", 0), 0u) << Str(e.GetErrorDetails());
        EXPECT_GT(e.GetErrorDetails().Len(), static_cast<int>(strlen("error parsing struct: ")));
    }
}

TEST(TXRStruct, MembersReadBeforeAFailureStay) {
    TXRStruct s;
    ExpectOVError(
        [&] {
            // The first member is complete and the second has no name. Members are added as they
            // are read, and a failure does not undo them, so a caller that catches the exception
            // holds a partly filled struct.
            s.DeserializeFrom(
                "<struct><member><name>a</name><value><int>1</int></value></member>"
                "<member><value><int>2</int></value></member></struct>");
        },
        xXMLParseFailed, "");
    EXPECT_EQ(s.GetCount(), 1);
    EXPECT_EQ(s.GetInt("a"), 1);
}

TEST(TXRStruct, SerializedObjectTravelsAsAnEncodedStringMember) {
    SampleRecord record;
    // The path holds an ampersand and both angle brackets so that each level of encoding leaves
    // its mark in the texts below. The other fields use negative and extreme values to check that
    // signs and all digits survive.
    record.path = "/Docs/a&b <c>.txt";
    record.count = -3;
    record.size = INT64_MIN;
    record.kind = 42;
    record.folder = true;

    TXRStruct s;
    // The record is turned into XML text and stored as an ordinary string member. GetString
    // therefore returns that text with one level of encoding, the one from the record's own string
    // fields.
    s.AddSerializedMember("record", record);
    const std::string inner =
        "<value><struct><member><name>path</name><value><string>/Docs/a&amp;b &lt;c>.txt</string></value></member>"
        "<member><name>count</name><value><string>_li:-3</string></value></member>"
        "<member><name>size</name><value><string>_i8:-9223372036854775808</string></value></member>"
        "<member><name>kind</name><value><int>42</int></value></member>"
        "<member><name>folder</name><value><boolean>1</boolean></value></member></struct></value>";
    EXPECT_EQ(Str(s.GetString("record")), inner);

    // On the wire the whole object text is encoded once more.
    const std::string wire = Str(s.ToString());
    // Each level encodes the ampersands of the level before it. In the path, the ampersand becomes
    // &amp; in the record's text and &amp;amp; on the wire, and the less-than sign becomes &lt;
    // and then &amp;lt;. The greater-than sign is untouched by both. Only the start of the text is
    // compared.
    EXPECT_EQ(wire.rfind("<struct><member><name>record</name><value><string>&lt;value>&lt;struct>&lt;member>"
                         "&lt;name>path&lt;/name>&lt;value>&lt;string>/Docs/a&amp;amp;b &amp;lt;c>.txt",
                         0),
              0u)
        << wire;

    TXRStruct back;
    back.DeserializeFrom(wire.c_str());
    SampleRecord copy;
    // Reading takes off the levels in reverse order. DeserializeFrom has already decoded the outer
    // one, and LookupObjectValue now parses the member's string as a document of its own and
    // passes the result to the record.
    back.LookupObjectValue("record", copy);
    EXPECT_EQ(Str(copy.path), "/Docs/a&b <c>.txt");
    EXPECT_EQ(copy.count, -3);
    EXPECT_EQ(copy.size, INT64_MIN);
    EXPECT_EQ(copy.kind, 42);
    EXPECT_TRUE(copy.folder);
}

TEST(TXRStruct, ObjectMemberThatIsNoXml) {
    TXRStruct s;
    // Any string can be stored, even one with unclosed elements. The text is not parsed until
    // LookupObjectValue asks for an object, so the failure appears there, with its own prefix in
    // the message.
    s.AddString("record", "<value><struct>");
    SampleRecord record;
    try {
        s.LookupObjectValue("record", record);
        FAIL() << "no exception";
    } catch (const OVException& e) {
        EXPECT_EQ(e.GetCode(), xXMLParseFailed);
        EXPECT_EQ(Str(e.GetErrorDetails()).rfind("error parsing XML object in struct: ", 0), 0u);
    }
    // A missing member is reported as xKeyNotFound, not as a parse failure, because the lookup
    // comes before any parsing.
    ExpectOVError([&] { s.LookupObjectValue("other", record); }, xKeyNotFound,
                  "Could not find XML struct member: other");
}

TEST(TXRSerializer, EveryFragmentIsExact) {
    CStr out;
    TXRSerializer w(&out);
    struct Case {
        const char* name;
        void (*write)(TXRSerializer&);
        const char* text;
    };
    // The second argument of the value writers decides whether a value element is put around the
    // text. String values are encoded, but BeginMember writes the name as given, as n&m shows, so
    // member names must already be valid XML text. Long and 64-bit numbers go out as strings with
    // the prefixes _li: and _i8:.
    const Case kCases[] = {
        {"BeginArray", [](TXRSerializer& s) { s.BeginArray(); }, "<array><data>"},
        {"EndArray", [](TXRSerializer& s) { s.EndArray(); }, "</data></array>"},
        {"BeginStruct", [](TXRSerializer& s) { s.BeginStruct(); }, "<struct>"},
        {"EndStruct", [](TXRSerializer& s) { s.EndStruct(); }, "</struct>"},
        {"BeginMember", [](TXRSerializer& s) { s.BeginMember("n&m"); }, "<member><name>n&m</name><value>"},
        {"EndMember", [](TXRSerializer& s) { s.EndMember(); }, "</value></member>"},
        {"BeginValue", [](TXRSerializer& s) { s.BeginValue(); }, "<value>"},
        {"EndValue", [](TXRSerializer& s) { s.EndValue(); }, "</value>"},
        {"WriteString", [](TXRSerializer& s) { s.WriteString("a<b", false); }, "<string>a&lt;b</string>"},
        {"WriteString wrapped", [](TXRSerializer& s) { s.WriteString("\"", true); },
         "<value><string>&quot;</string></value>"},
        {"WriteInt", [](TXRSerializer& s) { s.WriteInt(-1, false); }, "<int>-1</int>"},
        {"WriteInt wrapped", [](TXRSerializer& s) { s.WriteInt(2, true); }, "<value><int>2</int></value>"},
        {"WriteLong", [](TXRSerializer& s) { s.WriteLong(3, false); }, "<string>_li:3</string>"},
        {"WriteLong wrapped", [](TXRSerializer& s) { s.WriteLong(-3, true); },
         "<value><string>_li:-3</string></value>"},
        {"WriteInt64", [](TXRSerializer& s) { s.WriteInt64(INT64_MAX, false); },
         "<string>_i8:9223372036854775807</string>"},
        {"WriteInt64 wrapped", [](TXRSerializer& s) { s.WriteInt64(-1, true); },
         "<value><string>_i8:-1</string></value>"},
        {"WriteBool", [](TXRSerializer& s) { s.WriteBool(true, false); }, "<boolean>1</boolean>"},
        {"WriteBool wrapped", [](TXRSerializer& s) { s.WriteBool(false, true); },
         "<value><boolean>0</boolean></value>"},
        {"WriteStringMember", [](TXRSerializer& s) { s.WriteStringMember("k", "&"); },
         "<member><name>k</name><value><string>&amp;</string></value></member>"},
        {"WriteIntMember", [](TXRSerializer& s) { s.WriteIntMember("k", 5); },
         "<member><name>k</name><value><int>5</int></value></member>"},
        {"WriteLongMember", [](TXRSerializer& s) { s.WriteLongMember("k", 6); },
         "<member><name>k</name><value><string>_li:6</string></value></member>"},
        {"WriteInt64Member", [](TXRSerializer& s) { s.WriteInt64Member("k", 7); },
         "<member><name>k</name><value><string>_i8:7</string></value></member>"},
        {"WriteBoolMember", [](TXRSerializer& s) { s.WriteBoolMember("k", true); },
         "<member><name>k</name><value><boolean>1</boolean></value></member>"},
    };
    for (const Case& c : kCases) {
        // The writer keeps a pointer to out and appends to it. Emptying the string before each row
        // means that one fragment is compared at a time, while the same writer serves the whole
        // table.
        out.Empty();
        c.write(w);
        EXPECT_EQ(Str(out), c.text) << c.name;
    }
}

TEST(TXRSerializer, FindArrayData) {
    TXMLDocument document;
    ASSERT_EQ(document.Parse("<value><ARRAY><Data><value>1</value></Data></ARRAY></value>", false), 1);
    // The search starts at the value element and goes through array to data, ignoring case. The
    // element returned keeps its name as written, which is why the check below looks for Data.
    TXMLElement* data = TXRSerializer::FindArrayData(document.GetRoot());
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->name.Equals("Data"));
    TXMLDocument noData;
    ASSERT_EQ(noData.Parse("<value><array></array></value>", false), 1);
    // A missing data element gives a null pointer, not an exception, so callers have to check the
    // result. The same holds when data stands directly under value: it counts only inside an
    // array.
    EXPECT_EQ(TXRSerializer::FindArrayData(noData.GetRoot()), nullptr);
    TXMLDocument noArray;
    ASSERT_EQ(noArray.Parse("<value><data/></value>", false), 1);
    EXPECT_EQ(TXRSerializer::FindArrayData(noArray.GetRoot()), nullptr);
}

TEST(TXRDirectlySerializable, FieldReadersAndTheirFailures) {
    struct Case {
        const char* xml;
        const char* reader;
        int64 number;
        const char* text;
    };
    // The reader column picks the function to call, and number or text is what it should return.
    // The prefix is four characters long: _li:-12 leaves -12, while _i8 has only three characters
    // and gives 0. Any boolean other than 0 reads as true, as the 3 shows.
    const Case kCases[] = {
        {"<value><string>a&amp;b</string></value>", "string", 0, "a&b"},
        {"<value><string>_li:-12</string></value>", "long", -12, nullptr},
        // The prefix is skipped, not compared.
        {"<value><string>XXXX34</string></value>", "long", 34, nullptr},
        {"<value><string>_i8:9223372036854775807</string></value>", "int64", INT64_MAX, nullptr},
        // Shorter than the prefix: nothing past the end is read.
        {"<value><string>_i8</string></value>", "int64", 0, nullptr},
        {"<value><string></string></value>", "long", 0, nullptr},
        {"<value><int>8</int></value>", "int", 8, nullptr},
        {"<value><i4>-8</i4></value>", "int", -8, nullptr},
        {"<value><boolean>3</boolean></value>", "bool", 1, nullptr},
        {"<value><boolean>0</boolean></value>", "bool", 0, nullptr},
    };
    for (const Case& c : kCases) {
        TXMLDocument document;
        ASSERT_EQ(document.Parse(c.xml, false), 1);
        // The readers take the value element, which is the root here, and look at the typed
        // element inside it. The pointer leads into the document, so the document must live as
        // long as it is used.
        const TXMLElement* e = document.GetRoot();
        // Copying the name into a std::string makes the comparisons below compare characters.
        // Comparing the char pointers would test addresses instead.
        const std::string reader = c.reader;
        if (reader == "string") {
            EXPECT_EQ(Str(TXRDirectlySerializable::DeserializeString(e)), c.text) << c.xml;
        }
        if (reader == "long") {
            EXPECT_EQ(TXRDirectlySerializable::DeserializeLong(e), c.number) << c.xml;
        }
        if (reader == "int64") {
            EXPECT_EQ(TXRDirectlySerializable::DeserializeInt64(e), c.number) << c.xml;
        }
        if (reader == "int") {
            EXPECT_EQ(TXRDirectlySerializable::DeserializeInt(e), c.number) << c.xml;
        }
        if (reader == "bool") {
            EXPECT_EQ(TXRDirectlySerializable::DeserializeBool(e), c.number != 0) << c.xml;
        }
    }

    TXMLDocument document;
    ASSERT_EQ(document.Parse("<value><int>1</int></value>", false), 1);
    const TXMLElement* intValue = document.GetRoot();
    // Each reader accepts only its own element type, so an int is refused by the string, long,
    // 64-bit and bool readers. No attempt is made to convert it, and the error is xNotSupported,
    // not a parse failure.
    ExpectOVError([&] { TXRDirectlySerializable::DeserializeString(intValue); }, xNotSupported, "");
    ExpectOVError([&] { TXRDirectlySerializable::DeserializeLong(intValue); }, xNotSupported, "");
    ExpectOVError([&] { TXRDirectlySerializable::DeserializeInt64(intValue); }, xNotSupported, "");
    ExpectOVError([&] { TXRDirectlySerializable::DeserializeBool(intValue); }, xNotSupported, "");
    // Here the int element itself is passed instead of the value around it. It has no typed
    // element inside, so even the int reader refuses it.
    ExpectOVError([&] { TXRDirectlySerializable::DeserializeInt(document.GetRoot()->FindChild("int")); },
                  xNotSupported, "");
    // A null element is a caller's mistake and is reported as an assertion failure that quotes the
    // condition, apart from the xNotSupported given for a wrong type. Code that passes on the
    // result of a FindChild call can run into this when the child is absent.
    ExpectOVError([] { TXRDirectlySerializable::DeserializeString(nullptr); }, xAssertFailed, "NULL != element");
    ExpectOVError([] { TXRDirectlySerializable::DeserializeInt(nullptr); }, xAssertFailed, "NULL != element");
    ExpectOVError([] { TXRDirectlySerializable::DeserializeBool(nullptr); }, xAssertFailed, "NULL != element");
}

}  // namespace
