// XML-RPC values: the exact text of every type, reading the dialect (prefixed
// 64-bit and long strings, element names in any case, refused types), round
// trips through nested structs and arrays, typed access and its failures.
#include "rpc/TXRValue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberText.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValueArray.h"
#include "rpc/tests/support/RpcTestSupport.h"

using rpctest::ExpectOVError;
using rpctest::ReadValue;
using rpctest::Written;

namespace {

// ---- Writing --------------------------------------------------------------------

TEST(TXRValueWrite, EveryScalarTypeHasItsExactText) {
    // Each row owns its value through a unique_ptr, which is moved in from a temporary; name only
    // labels a failing row.
    struct Case {
        const char* name;
        std::unique_ptr<TXRValue> value;
        const char* text;
    };
    // The rows pin the wire text. A long or an int64 goes out as a string element with the prefix
    // _li: or _i8:, so TXRLong 7 becomes _li:7, while a plain int has an element of its own. In
    // strings the ampersand, the less-than sign, both quotes, line feed and tab are escaped, but
    // the greater-than sign and UTF-8 bytes stay as they are. A null pointer writes the same text
    // as an empty string; its cast is needed because a bare nullptr would fit several pointer
    // constructors.
    Case cases[] = {
        {"true", std::make_unique<TXRValue>(true), "<boolean>1</boolean>"},
        {"false", std::make_unique<TXRValue>(false), "<boolean>0</boolean>"},
        {"int", std::make_unique<TXRValue>(-42), "<int>-42</int>"},
        {"int max", std::make_unique<TXRValue>(INT_MAX), "<int>2147483647</int>"},
        {"long", std::make_unique<TXRValue>(TXRLong{7}), "<string>_li:7</string>"},
        {"long min", std::make_unique<TXRValue>(TXRLong{INT32_MIN}), "<string>_li:-2147483648</string>"},
        {"int64", std::make_unique<TXRValue>(int64{5000000000}), "<string>_i8:5000000000</string>"},
        {"int64 max", std::make_unique<TXRValue>(int64{INT64_MAX}), "<string>_i8:9223372036854775807</string>"},
        {"int64 min", std::make_unique<TXRValue>(int64{INT64_MIN}), "<string>_i8:-9223372036854775808</string>"},
        {"string", std::make_unique<TXRValue>("plain"), "<string>plain</string>"},
        {"empty string", std::make_unique<TXRValue>(""), "<string></string>"},
        {"null string", std::make_unique<TXRValue>(static_cast<const char*>(nullptr)), "<string></string>"},
        {"special", std::make_unique<TXRValue>("a&b<c>\"d'"), "<string>a&amp;b&lt;c>&quot;d&apos;</string>"},
        {"line feed", std::make_unique<TXRValue>("1\n2\t3"), "<string>1&#xA;2&#x9;3</string>"},
        {"utf-8", std::make_unique<TXRValue>("Grüße 日本"), "<string>Grüße 日本</string>"},
    };
    // EXPECT rather than ASSERT, so one wrong text does not hide the result of the later rows.
    for (const Case& c : cases) EXPECT_EQ(Written(*c.value), c.text) << c.name;
}

TEST(TXRValueWrite, StructsAndArraysNestWithoutWhitespace) {
    // The tree is built from the inside out, and each object made with new is handed to its
    // parent. The test deletes none of them itself; only the value at the top is left to hold
    // them.
    auto* inner = new TXRValueArray;
    inner->Append(new TXRValue(1));
    inner->Append(new TXRValue("x"));
    auto* s = new TXRStruct;
    s->AddArray("list", inner);
    TXRValue value(s);
    EXPECT_EQ(Written(value),
              "<struct><member><name>list</name><value><array><data><value><int>1</int></value>"
              "<value><string>x</string></value></data></array></value></member></struct>");

    // The two empty containers differ: a struct without members has nothing between its tags, but
    // an array without elements still writes its data element. The reader refuses an array that
    // lacks it, as RefusedAndMalformedValues shows.
    TXRValue emptyStruct(new TXRStruct);
    EXPECT_EQ(Written(emptyStruct), "<struct></struct>");
    TXRValue emptyArray(new TXRValueArray);
    EXPECT_EQ(Written(emptyArray), "<array><data></data></array>");
}

TEST(TXRValueWrite, MembersGoBucketByBucketInInsertionOrder) {
    // The one-at-a-time hash puts names in buckets 0 to 9; within a bucket
    // the order is the order of adding.
    TXRStruct s;
    const char* names[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};
    for (const char* name : names) s.AddInt(name, 1);
    std::string expected = "<struct>";
    // The expected text is built by going through the whole name list once per bucket and taking
    // the names that hash there. If alpha and zeta shared bucket 3, alpha would come first there,
    // because it was added first. The 10 given to HashString must equal the struct's bucket count,
    // or the expected order no longer matches.
    for (unsigned bucket = 0; bucket < 10; ++bucket) {
        for (const char* name : names) {
            if (HashString(name, 10) == bucket)
                expected += std::string("<member><name>") + name + "</name><value><int>1</int></value></member>";
        }
    }
    expected += "</struct>";
    EXPECT_EQ(rpctest::Str(s.ToString()), expected);
}

TEST(TXRValueWrite, MemberNamesAreNotEncodedButValuesAre) {
    TXRStruct s;
    // The same character is put on both sides: the ampersand in the name must come out raw, the
    // one in the value as an entity. The greater-than sign of the value stays raw too.
    s.AddString("a&b", "<&>");
    EXPECT_EQ(rpctest::Str(s.ToString()),
              "<struct><member><name>a&b</name><value><string>&lt;&amp;></string></value></member></struct>");
}

TEST(TXRValueWrite, StringArrayBecomesAnArrayOfStrings) {
    TamberStringArray strings(50, 25);
    strings.Add("one");
    strings.Add("");
    strings.Add("three");
    TXRValue value(strings);
    ASSERT_EQ(value.GetType(), TXRValue::kArray);
    EXPECT_EQ(Written(value),
              "<array><data><value><string>one</string></value><value><string></string></value>"
              "<value><string>three</string></value></data></array>");
    // The way back returns the number of strings, 3. Joining with a bar makes the empty middle
    // string visible: one||three has nothing between its bars, and a dropped element would give
    // one|three.
    TamberStringArray back(50, 25);
    EXPECT_EQ(value.ToStringArray(back), 3);
    EXPECT_EQ(rpctest::Str(back.Join("|")), "one||three");
}

// ---- Reading --------------------------------------------------------------------

TEST(TXRValueRead, ScalarsOfTheDialect) {
    // Only one payload counts per row: text for the string type, number for the others, where a
    // bool is given as 0 or 1.
    struct Case {
        const char* xml;
        int type;
        int64 number;      // int, long, int64 and bool payloads
        const char* text;  // string payload
    };
    // Numbers are read leniently: leading space and a plus sign are accepted and reading stops at
    // the first other character, so " +12abc" gives 12 and "x" gives 0. A boolean of 2 counts as
    // true. Element names match in any case but the prefixes do not: _i8:-5 is an int64, while
    // _I8:5, or _i8 without its colon, stays a string. A value without a type element is a string,
    // even when it is empty.
    const Case kCases[] = {
        {"<value><boolean>1</boolean></value>", TXRValue::kBool, 1, nullptr},
        {"<value><boolean>0</boolean></value>", TXRValue::kBool, 0, nullptr},
        {"<value><boolean>2</boolean></value>", TXRValue::kBool, 1, nullptr},
        {"<value><int>-17</int></value>", TXRValue::kInt, -17, nullptr},
        {"<value><i4> +12abc</i4></value>", TXRValue::kInt, 12, nullptr},
        {"<value><int>x</int></value>", TXRValue::kInt, 0, nullptr},
        {"<value><string>_i8:-5</string></value>", TXRValue::kInt64, -5, nullptr},
        {"<value><string>_i8:9223372036854775807</string></value>", TXRValue::kInt64, INT64_MAX, nullptr},
        {"<value><string>_i8:-9223372036854775808</string></value>", TXRValue::kInt64, INT64_MIN, nullptr},
        {"<value><string>_i8:abc</string></value>", TXRValue::kInt64, 0, nullptr},
        {"<value><string>_li:7</string></value>", TXRValue::kLong, 7, nullptr},
        {"<value><string>_I8:5</string></value>", TXRValue::kString, 0, "_I8:5"},
        {"<value><string>_i8</string></value>", TXRValue::kString, 0, "_i8"},
        {"<value><string>a&amp;b&lt;c&gt;&quot;</string></value>", TXRValue::kString, 0, "a&b<c>\""},
        {"<value>only text</value>", TXRValue::kString, 0, "only text"},
        {"<value></value>", TXRValue::kString, 0, ""},
        {"<value><string></string></value>", TXRValue::kString, 0, ""},
        {"<VALUE><INT>5</INT></VALUE>", TXRValue::kInt, 5, nullptr},
        {"<Value><String>_i8:3</String></Value>", TXRValue::kInt64, 3, nullptr},
        // A parameter element reads like its value element.
        {"<param name=\"p\"><value><int>9</int></value></param>", TXRValue::kInt, 9, nullptr},
    };
    for (const Case& c : kCases) {
        std::unique_ptr<TXRValue> value = ReadValue(c.xml);
        ASSERT_NE(value, nullptr) << c.xml;
        // The type must be settled before the switch, because a getter of another type throws.
        // ASSERT leaves the whole test at the first wrong row.
        ASSERT_EQ(value->GetType(), c.type) << c.xml;
        switch (c.type) {
            case TXRValue::kBool:
                EXPECT_EQ(value->GetBool(), c.number != 0) << c.xml;
                break;
            case TXRValue::kInt:
                EXPECT_EQ(value->GetInt(), c.number) << c.xml;
                break;
            case TXRValue::kInt64:
                EXPECT_EQ(value->GetInt64(), c.number) << c.xml;
                break;
            // A long is checked through its written text, since GetInt refuses this type. For the
            // row with 7 the expected text is a string element holding _li:7.
            case TXRValue::kLong:
                EXPECT_EQ(Written(*value), "<string>_li:" + std::to_string(c.number) + "</string>") << c.xml;
                break;
            // Only the string rows get here, and these are the rows whose text is not null.
            default:
                EXPECT_EQ(rpctest::Str(value->GetString()), c.text) << c.xml;
        }
    }
}

TEST(TXRValueRead, RefusedAndMalformedValues) {
    struct Case {
        const char* xml;
        int code;
    };
    // Two kinds of failure are kept apart. A type that the dialect does not carry gives
    // xNotSupported, and a broken structure gives xXMLParseFailed: an array without data, a member
    // without a name, a member without a value. The double inside an array shows that the refusal
    // of an inner value reaches the caller with its own code.
    const Case kCases[] = {
        {"<value><double>1.5</double></value>", xNotSupported},
        {"<value><nil/></value>", xNotSupported},
        {"<value><base64>AAAA</base64></value>", xNotSupported},
        {"<value><dateTime.iso8601>19980717T14:08:55</dateTime.iso8601></value>", xNotSupported},
        {"<value><array><value><int>1</int></value></array></value>", xXMLParseFailed},
        {"<value><array><data><value><double>2</double></value></data></array></value>", xNotSupported},
        {"<value><struct><member><value><int>1</int></value></member></struct></value>", xXMLParseFailed},
        {"<value><struct><member><name>a</name></member></struct></value>", xXMLParseFailed},
    };
    for (const Case& c : kCases) ExpectOVError([&] { ReadValue(c.xml); }, c.code, nullptr, c.xml);
}

TEST(TXRValueRead, ArrayElementsOfAnyNameAndEmptyArrays) {
    // The children of data are taken by position and not by name, so the item element counts as a
    // value like its neighbours. The last child has no type element and reads as a string.
    std::unique_ptr<TXRValue> value =
        ReadValue("<value><array><data><value><int>1</int></value><item><string>s</string></item>"
                  "<value>bare</value></data></array></value>");
    ASSERT_EQ(value->GetType(), TXRValue::kArray);
    TXRValueArray* array = value->GetArray();
    ASSERT_EQ(array->Count(), 3);
    EXPECT_EQ(array->GetAt(0)->GetInt(), 1);
    EXPECT_EQ(rpctest::Str(array->GetAt(1)->GetString()), "s");
    EXPECT_EQ(rpctest::Str(array->GetAt(2)->GetString()), "bare");

    std::unique_ptr<TXRValue> empty = ReadValue("<value><array><data></data></array></value>");
    ASSERT_EQ(empty->GetType(), TXRValue::kArray);
    EXPECT_EQ(empty->GetArray()->Count(), 0);
}

TEST(TXRValueRead, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // Builds the given number of arrays, each inside the one before, around a single int. Each
    // level adds three elements, so nested(100) is 302 elements deep with the innermost value and
    // int.
    auto nested = [](int levels) {
        std::string xml;
        for (int i = 0; i < levels; ++i) xml += "<value><array><data>";
        xml += "<value><int>1</int></value>";
        for (int i = 0; i < levels; ++i) xml += "</data></array></value>";
        return xml;
    };
    // An ordinary depth must still load, so a limit may not be set below 100 levels.
    std::unique_ptr<TXRValue> fine = ReadValue(nested(100));
    ASSERT_NE(fine, nullptr);
    EXPECT_EQ(fine->GetType(), TXRValue::kArray);
    // The same shape at 20000 levels, 60002 elements deep, must end in a parse error that the
    // caller can catch. The test fixes no exact limit, only that it lies between the two depths.
    ExpectOVError([&] { ReadValue(nested(20000)); }, xXMLParseFailed, nullptr, "20000 levels");
}

// ---- Round trips ------------------------------------------------------------------

// Compares two values structurally (member order aside).
void ExpectSameValue(TXRValue* a, TXRValue* b, const std::string& path) {
    // The types are compared first because the getters below throw on any other type. ASSERT
    // leaves only this call: a caller that is walking a struct or an array goes on with its next
    // child.
    ASSERT_EQ(a->GetType(), b->GetType()) << path;
    switch (a->GetType()) {
        case TXRValue::kStruct: {
            TXRStruct* sa = a->GetStruct();
            TXRStruct* sb = b->GetStruct();
            ASSERT_EQ(sa->GetCount(), sb->GetCount()) << path;
            // The walk keeps its position in these two variables, so the same pair must go to
            // GetFirst and to each GetNext. Members of a are looked up in b by name, which is why
            // their order does not matter. The count check above catches extra members in b, which
            // this loop would not visit.
            TXRStructMember* cursor = nullptr;
            int bucket = 0;
            for (TXRStructMember* m = sa->GetFirst(&cursor, &bucket); m; m = sa->GetNext(&cursor, &bucket))
                ExpectSameValue(m->value, sb->LookupValue(m->name), path + "." + static_cast<const char*>(m->name));
            break;
        }
        case TXRValue::kArray: {
            ASSERT_EQ(a->GetArray()->Count(), b->GetArray()->Count()) << path;
            // Arrays are compared index by index, so here order does matter. The path grows on the
            // way down, for example to root.list[4].xml, and names the place of a difference.
            for (int i = 0; i < a->GetArray()->Count(); ++i)
                ExpectSameValue(a->GetArray()->GetAt(i), b->GetArray()->GetAt(i), path + "[" + std::to_string(i) + "]");
            break;
        }
        default:
            // Scalars, strings included, are compared by their written text, which spares a getter
            // for each type.
            EXPECT_EQ(Written(*a), Written(*b)) << path;
    }
}

TEST(TXRValueRoundTrip, NestedStructsAndArraysOfEveryType) {
    // The strings of the leaf cover what escaping could damage: markup, quotes, characters outside
    // ASCII, tab and line feed, and the empty string. The numbers cover both ends of int64 and
    // zero.
    auto* leaf = new TXRStruct;
    leaf->AddString("xml", "<tag attr=\"v\">&amp; 'q'</tag>");
    leaf->AddString("unicode", "Ünïcødé ✓ 𝄞 日本語");
    leaf->AddString("controls", "tab\there\nline");
    leaf->AddString("empty", "");
    leaf->AddInt64("max", INT64_MAX);
    leaf->AddInt64("min", INT64_MIN);
    leaf->AddInt64("zero", 0);
    // Positions matter below: the long is element 3 and the leaf struct is element 4. A new
    // element belongs after these, or the indexes in the checks must move with it.
    auto* list = new TXRValueArray;
    list->Append(new TXRValue(true));
    list->Append(new TXRValue(false));
    list->Append(new TXRValue(INT_MIN));
    list->Append(new TXRValue(TXRLong{INT32_MAX}));
    list->AppendStruct(leaf);
    list->Append(new TXRValue(new TXRValueArray));
    list->Append(new TXRValue(new TXRStruct));
    auto* root = new TXRStruct;
    root->AddArray("list", list);
    root->AddInt("count", 7);
    root->AddBool("flag", true);
    TXRValue original(root);

    // Written gives only the type element, so the value element that the reader expects is put
    // around it here.
    const std::string text = "<value>" + Written(original) + "</value>";
    std::unique_ptr<TXRValue> back = ReadValue(text);
    ASSERT_NE(back, nullptr);
    ExpectSameValue(&original, back.get(), "root");
    // The long keeps its own type and the strings their exact bytes.
    TXRValueArray* backList = back->GetStruct()->GetArray("list");
    // ExpectSameValue compares the two trees only with each other; these checks compare with
    // literals.
    EXPECT_EQ(backList->GetAt(3)->GetType(), TXRValue::kLong);
    TXRStruct* backLeaf = backList->GetAt(4)->GetStruct();
    // The source text already holds an entity, so its ampersand has to be escaped again when
    // written. Undoing exactly one level gives back the five characters of the entity; undoing two
    // would leave a bare ampersand.
    EXPECT_EQ(rpctest::Str(backLeaf->GetString("xml")), "<tag attr=\"v\">&amp; 'q'</tag>");
    EXPECT_EQ(rpctest::Str(backLeaf->GetString("unicode")), "Ünïcødé ✓ 𝄞 日本語");
    EXPECT_EQ(rpctest::Str(backLeaf->GetString("controls")), "tab\there\nline");
    EXPECT_EQ(backLeaf->GetInt64("min"), INT64_MIN);
    EXPECT_EQ(backLeaf->GetInt64("max"), INT64_MAX);
}

// ---- Typed access ------------------------------------------------------------------

TEST(TXRValueAccess, GettersOfAnotherTypeNameBothCodes) {
    // Getters do not convert. A long of 3 would fit an int and the text 5 looks like a number, yet
    // both are refused. The message gives the code of the type asked for first and then that of
    // the value, so these texts also fix the numbers of the type codes.
    TXRValue longValue(TXRLong{3});
    ExpectOVError([&] { longValue.GetInt(); }, xValueTypeMismatch, "Incorrect type - expected=2 actual=3");
    TXRValue text("5");
    ExpectOVError([&] { text.GetInt64(); }, xValueTypeMismatch, "Incorrect type - expected=4 actual=6");
    ExpectOVError([&] { text.GetBool(); }, xValueTypeMismatch, "Incorrect type - expected=1 actual=6");
    ExpectOVError([&] { text.GetStruct(); }, xValueTypeMismatch, "Incorrect type - expected=7 actual=6");
    ExpectOVError([&] { text.GetArray(); }, xValueTypeMismatch, "Incorrect type - expected=8 actual=6");
    TXRValue number(4);
    ExpectOVError([&] { number.GetString(); }, xValueTypeMismatch, "Incorrect type - expected=6 actual=2");
    TamberStringArray out(50, 25);
    // The value itself must be an array before its elements are looked at, so the message asks for
    // 8 and not for the string code 6.
    ExpectOVError([&] { number.ToStringArray(out); }, xValueTypeMismatch, "Incorrect type - expected=8 actual=2");
}

TEST(TXRValueAccess, ToStringArrayRefusesMixedArraysWithoutAppending) {
    // The good element comes first on purpose. A conversion that appended while it checked would
    // leave "a" in out before it failed on the int; the count of 0 rules that out.
    auto* array = new TXRValueArray;
    array->Append(new TXRValue("a"));
    array->Append(new TXRValue(1));
    TXRValue value(array);
    TamberStringArray out(50, 25);
    ExpectOVError([&] { value.ToStringArray(out); }, xValueTypeMismatch, "Incorrect type - expected=6 actual=2");
    EXPECT_EQ(out.GetCount(), 0);
}

// ---- Scalar readers ------------------------------------------------------------------

TEST(TXRValueScalarReaders, ReadStraightFromTheXml) {
    struct Case {
        const char* xml;
        const char* reader;  // "int", "int64", "bool", "string"
        int64 number;
        const char* text;     // string result, or the expected failure message
        bool fails;
    };
    // These readers take a value element or the param around it, and each accepts only its own
    // form. The int64 reader wants the _i8: prefix and refuses both a plain int and _li:5. The
    // string reader does not interpret the prefix: _i8:5 comes back as text, where ReadValue would
    // make an int64 of it.
    const Case kCases[] = {
        {"<param><value><int>4</int></value></param>", "int", 4, nullptr, false},
        {"<value><i4>-4</i4></value>", "int", -4, nullptr, false},
        {"<value><string>4</string></value>", "int", 0, "Expected int/i4 value not found", true},
        {"<value><string>_i8:-9223372036854775808</string></value>", "int64", INT64_MIN, nullptr, false},
        {"<value><string>_li:5</string></value>", "int64", 0, "Expected int64 value not found", true},
        {"<value><int>5</int></value>", "int64", 0, "Expected int64 value not found", true},
        {"<value><boolean>7</boolean></value>", "bool", 1, nullptr, false},
        {"<value><int>1</int></value>", "bool", 0, "Expected bool value not found", true},
        {"<value><string>_i8:5</string></value>", "string", 0, "_i8:5", false},
        {"<value>bare &amp; text</value>", "string", 0, "bare & text", false},
        {"<param><value><string>s</string></value></param>", "string", 0, "s", false},
    };
    for (const Case& c : kCases) {
        // The document is declared inside the loop and stays alive until the row is finished,
        // because e points into it.
        TXMLDocument document;
        ASSERT_EQ(document.Parse(c.xml, false), 1) << c.xml;
        const TXMLElement* e = document.GetRoot();
        const std::string reader = c.reader;
        // The return type is written out because the branches return different integer types. A
        // bool becomes 1 or 0, so the row with 7 expects 1. The string reader has its own branch
        // below, since its result is no number.
        auto read = [&]() -> int64 {
            if (reader == "int") return TXRValue::IntFromValueXml(e);
            if (reader == "int64") return TXRValue::Int64FromValueXml(e);
            if (reader == "bool") return TXRValue::BoolFromValueXml(e) ? 1 : 0;
            return 0;
        };
        if (c.fails) {
            // For a failing row, text holds the expected message and number is not looked at.
            ExpectOVError(read, xXMLParseFailed, c.text, c.xml);
        } else if (reader == "string") {
            EXPECT_EQ(rpctest::Str(TXRValue::StringFromValueXml(e)), c.text) << c.xml;
        } else {
            EXPECT_EQ(read(), c.number) << c.xml;
        }
    }
}

}  // namespace
