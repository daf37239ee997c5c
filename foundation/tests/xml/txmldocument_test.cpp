// The XML document model: the writer's exact output, parsing of real storage
// listings with and without namespaces, paths, errors and round trips.
#include "foundation/xml/TXMLDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// Fixtures are looked up beside this source file through the path the compiler records in
// __FILE__. If that path is relative, the tests must run from a folder where it still resolves.
const std::string kDataDir = (std::filesystem::path(__FILE__).parent_path() / "data" / "xml").string();

std::string Fixture(const char* name) { return testenv::ReadWholeFile(kDataDir + "/" + name); }

// Expects text whose lines end in a bare LF. Asking for "\r\n" on text that already holds CRLF
// would give "\r\r\n", so fixtures have to be stored with LF line ends.
std::string ToLines(const std::string& text, const char* lineEnd) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += lineEnd;
        else
            out += c;
    }
    return out;
}

// The bytes are copied by length into a std::string while the CStr is still alive, so the result
// stays usable after the local text is gone.
std::string Written(const TXMLDocument& document) {
    CStr text = document.WriteToString();
    return std::string(static_cast<const char*>(text), static_cast<size_t>(text.Len()));
}

// xmllint reads the text as an independent parser would.
void ExpectWellFormed(const std::string& text) {
    // GTEST_SKIP inside a helper returns from the helper alone. The calling test carries on with
    // its later checks and is reported as skipped unless one of them fails.
    if (!testenv::HaveTool("xmllint")) GTEST_SKIP() << "xmllint is not installed";
    testenv::TempDir dir;
    std::string path = dir.file("check.xml");
    testenv::WriteWholeFile(path, text);
    // The redirect puts the tool's complaints into the captured output, so a failed check prints
    // them next to the offending text.
    testenv::CommandResult result = testenv::RunCommand("xmllint --noout " + testenv::ShellQuote(path) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output << "\n" << text;
}

// Collects one string for each direct child with exactly this name, in document order. A match
// that has a "name" child contributes that child's text, and otherwise its own. The outer match
// through Equals is case-sensitive, while the inner FindChild ignores ASCII case.
std::vector<std::string> ChildTexts(TXMLElement* parent, const char* childName) {
    std::vector<std::string> texts;
    for (TXMLElement* e = parent->children.GetFirst(); e != nullptr; e = parent->children.GetNext(e)) {
        if (e->name.Equals(childName)) {
            TXMLElement* inner = e->FindChild("name");
            texts.push_back(inner != nullptr ? inner->GetText() : e->GetText());
        }
    }
    return texts;
}

// Builds the example tree: a x="1" with text t, children b (empty), c (u).
TXMLElement* BuildExample(TXMLDocument& document) {
    // Attributes travel as alternating names and values closed by a null pointer. Without the
    // closing null the reader would run past the array.
    const char* attributes[] = {"x", "1", nullptr};
    // A null parent has two meanings that depend on order: on an empty document the element
    // becomes the root, and later it becomes a child of the root. That is why "c" ends up beside
    // "b" rather than above it.
    TXMLElement* a = document.AddElement(nullptr, "a", "t", attributes);
    document.AddElement(a, "b", nullptr, nullptr);
    document.AddElement(nullptr, "c", "u", nullptr);
    return a;
}

// An expanded name is the namespace followed directly by the local name, with no separator added.
// The slash at the end of this constant is part of the namespace, so dropping it would make every
// lookup built from it miss.
const std::string kS3 = "http://s3.amazonaws.com/doc/2006-03-01/";

// ---- Writer ---------------------------------------------------------------

TEST(TXMLDocumentWriter, ExampleMatchesFixtureByteForByte) {
    TXMLDocument document;
    BuildExample(document);
    std::string expected = Fixture("writer_example.xml");
    // Stops at an empty fixture, so that missing expected content shows up as such and not as a
    // writer mismatch.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Written(document), expected);
    ExpectWellFormed(Written(document));
}

TEST(TXMLDocumentWriter, SaveToFileWritesTheSameBytesWithLineFeeds) {
    TXMLDocument document;
    BuildExample(document);
    testenv::TempDir dir;
    std::string path = dir.file("saved.xml");
    ASSERT_TRUE(document.SaveToFile(path.c_str()));
    std::string saved = testenv::ReadWholeFile(path);
    EXPECT_EQ(saved, Fixture("writer_example.xml"));
    // Catches a file opened in a mode that translates line ends, which would make the saved bytes
    // differ from the string the writer builds.
    EXPECT_EQ(saved.find('\r'), std::string::npos);

    // Saving over an existing file replaces it.
    TXMLDocument small;
    // The second document is shorter than the first. If saving did not truncate, the tail of the
    // old text would remain after "</r>" and the exact comparison would fail.
    small.AddElement(nullptr, "r", nullptr, nullptr);
    ASSERT_TRUE(small.SaveToFile(path.c_str()));
    EXPECT_EQ(testenv::ReadWholeFile(path), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<r></r>");
}

TEST(TXMLDocumentWriter, SaveToFileFailsWhenTheFileCannotBeOpened) {
    TXMLDocument document;
    BuildExample(document);
    testenv::TempDir dir;
    // Saving does not create missing parent folders; the call returns false instead.
    EXPECT_FALSE(document.SaveToFile(dir.file("missing/folder/x.xml").c_str()));
    EXPECT_FALSE(document.SaveToFile(dir.path().c_str()));  // a folder
}

TEST(TXMLDocumentWriter, SaveToFileReportsAFullDisk) {
    // This Linux device opens normally but refuses every write for lack of space. A short text may
    // sit in an output buffer until it is flushed or closed, so the save has to check those steps
    // too before it reports success.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TXMLDocument document;
    BuildExample(document);
    EXPECT_FALSE(document.SaveToFile("/dev/full"));
}

TEST(TXMLDocumentWriter, ShapesOfEmptyAndNestedElements) {
    TXMLDocument empty;
    // A document with no root writes nothing at all, not even the XML declaration.
    EXPECT_EQ(Written(empty), "");

    TXMLDocument lone;
    lone.AddElement(nullptr, "root", nullptr, nullptr);
    EXPECT_EQ(Written(lone), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<root></root>");

    TXMLDocument nested;
    TXMLElement* r = nested.AddElement(nullptr, "r", nullptr, nullptr);
    TXMLElement* s = r->AddChild("s", nullptr, nullptr);
    s->AddChild("t", "x", nullptr);
    // An empty text and a null text are written alike: "u" gets the same start and end tag pair as
    // the lone root above, not a self-closing tag.
    r->AddChild("u", "", nullptr);
    // A line feed goes before each start tag, and before an end tag if the element has children. A
    // leaf closes right after its text, so "<t>x</t>" gains no whitespace, and nothing follows the
    // last end tag.
    EXPECT_EQ(Written(nested),
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<r>\n<s>\n<t>x</t>\n</s>\n<u></u>\n</r>");
    ExpectWellFormed(Written(nested));

    // A subtree writes itself alone, not its siblings.
    CStr sub;
    // The subtree text begins with a line feed because that belongs to the start tag; there is no
    // declaration, which comes from the document.
    s->WriteTo(sub);
    EXPECT_STREQ(sub, "\n<s>\n<t>x</t>\n</s>");
}

TEST(TXMLDocumentWriter, EncodesOnlyTextsThatNeedIt) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Tabs and line feeds become character references because a parser turns them into spaces when
    // they stand raw in an attribute value. A CRLF pair is folded into one LF reference, ">" is
    // left as it is, and valid UTF-8 passes through unescaped.
    const Case kCases[] = {
        {"plain 123", "plain 123"},
        {"x > y", "x > y"},
        {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
        {"it's", "it&apos;s"},
        {"tab\there", "tab&#x9;here"},
        {"two\nlines", "two&#xA;lines"},
        {"crlf\r\nend", "crlf&#xA;end"},
        {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
    };
    for (const Case& c : kCases) {
        TXMLDocument document;
        // The same text is used as attribute value and as element text, so one expected string
        // proves that both places follow the same escaping.
        const char* attributes[] = {"v", c.text, nullptr};
        document.AddElement(nullptr, "e", c.text, attributes);
        std::string expected = std::string("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<e v=\"") + c.written +
                               "\">" + c.written + "</e>";
        EXPECT_EQ(Written(document), expected) << c.text;
        ExpectWellFormed(Written(document));
    }
}

TEST(TXMLDocumentWriter, SerializedSizeHint) {
    TXMLDocument document;
    TXMLElement* a = BuildExample(document);
    // a: 1 + 1 + 6, x="1": 1 + 1 + 4, b: 1 + 0 + 6, c: 1 + 1 + 6
    EXPECT_EQ(a->GetSerializedSize(), 29);
    EXPECT_EQ(a->attributes.GetHead()->GetSerializedSize(), 6);
}

// ---- Building by hand ------------------------------------------------------

TEST(TXMLDocumentBuild, AddElementPlacesRootAndChildren) {
    TXMLDocument document;
    // This element knows the document but was never added to its tree, which makes it a parent
    // that AddElement must not attach anything to here.
    TXMLElement stray(&document, nullptr, "stray", nullptr, nullptr);
    // With no root the parent is ignored and the element becomes the root.
    TXMLElement* root = document.AddElement(&stray, "root", nullptr, nullptr);
    ASSERT_EQ(document.GetRoot(), root);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(stray.children.GetCount(), 0);

    // From now on a root exists, so a null parent means "append to the root", while a given parent
    // is honoured. The root therefore gets two children, "first" and "second", and "inner" is not
    // among them.
    TXMLElement* first = document.AddElement(nullptr, "first", nullptr, nullptr);
    TXMLElement* inner = document.AddElement(first, "inner", nullptr, nullptr);
    TXMLElement* second = document.AddElement(nullptr, "second", nullptr, nullptr);
    EXPECT_EQ(first->parent, root);
    EXPECT_EQ(second->parent, root);
    EXPECT_EQ(inner->parent, first);
    EXPECT_EQ(root->children.GetCount(), 2);
    EXPECT_EQ(root->children.GetHead(), first);
    EXPECT_EQ(root->children.GetTail(), second);
    EXPECT_EQ(inner->document, &document);
}

TEST(TXMLDocumentBuild, AttributeArraysEndAtTheFirstNullInAnyPlace) {
    TXMLDocument document;
    // Read in pairs: a=1 and b=2 are stored, then "c" has a null value, which ends the list. "c"
    // is not kept with an empty value, and "d" is not reached although it has one.
    const char* attributes[] = {"a", "1", "b", "2", "c", nullptr, "d", "4", nullptr};
    TXMLElement* e = document.AddElement(nullptr, "e", nullptr, attributes);
    EXPECT_EQ(e->attributes.GetCount(), 2);
    EXPECT_STREQ(e->GetAttribute("A", "none"), "1");
    EXPECT_STREQ(e->GetAttribute("b", "none"), "2");
    EXPECT_STREQ(e->GetAttribute("c", "none"), "none");
    // The fallback is returned as given, null included, so callers can use a null default to tell
    // a missing attribute from an empty one.
    EXPECT_EQ(e->GetAttribute("d", nullptr), nullptr);
    EXPECT_EQ(Written(document), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<e a=\"1\" b=\"2\"></e>");
}

TEST(TXMLDocumentBuild, NamesAreInternedTextsAreCopied) {
    TXMLDocument document;
    // Writable arrays are used so that changing them after the call reveals whether the tree still
    // points into the caller's memory.
    char name[] = "item";
    char text[] = "value";
    TXMLElement* root = document.AddElement(nullptr, "list", nullptr, nullptr);
    TXMLElement* one = root->AddChild(name, text, nullptr);
    TXMLElement* two = root->AddChild("item", "value", nullptr);
    const char* attributes[] = {"item", "v", nullptr};
    TXMLElement* three = root->AddChild("other", nullptr, attributes);
    // These checks compare addresses, not characters. Equal names share one stored copy, whether
    // they came from a local buffer or a literal and whether they name an element or an attribute.
    // Equal texts get separate copies.
    EXPECT_EQ(one->name.text, two->name.text);
    EXPECT_EQ(three->attributes.GetHead()->name.text, one->name.text);
    EXPECT_NE(one->name.text, name);
    EXPECT_NE(one->text.text, two->text.text);
    name[0] = 'X';
    text[0] = 'X';
    EXPECT_STREQ(one->name.text, "item");
    EXPECT_STREQ(one->GetText(), "value");
    // "Item" is a different name: interning is exact.
    TXMLElement* four = root->AddChild("Item", nullptr, nullptr);
    // Lookups ignore ASCII case, but the name store must not: merging "Item" with "item" would
    // change the spelling that is written back.
    EXPECT_NE(four->name.text, one->name.text);
    // A missing text is the shared empty text.
    EXPECT_EQ(three->text.text, four->text.text);
    EXPECT_TRUE(three->text.IsEmpty());
}

TEST(TXMLDocumentBuild, TextThatIsNotUTF8IsStoredAsUTF8) {
    TXMLDocument document;
    // A lone E9 byte is not valid UTF-8. The declaration written to the output promises UTF-8, so
    // a raw copy would produce a document that parsers reject. The test requires a valid stored
    // text without fixing which characters it holds.
    TXMLElement* e = document.AddElement(nullptr, "e", "caf\xE9", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(IsValidUTF8(e->GetText())) << e->GetText();
    ExpectWellFormed(Written(document));
}

TEST(TXMLDocumentBuild, StringHelpers) {
    TXMLDocument document;
    TXMLElement* e = document.AddElement(nullptr, "Name", "text", nullptr);
    EXPECT_TRUE(e->name.Equals("Name"));
    // Equals compares case and full length, so a shorter prefix does not match, and a null
    // argument counts as different. FindChild and GetAttribute are the case-insensitive routes.
    EXPECT_FALSE(e->name.Equals("name"));
    EXPECT_FALSE(e->name.Equals("Nam"));
    EXPECT_FALSE(e->name.Equals(nullptr));
    EXPECT_TRUE(e->name.NotEquals("Names"));
    EXPECT_FALSE(e->text.IsEmpty());
    EXPECT_STREQ(e->text.ToCStr(), "text");
    EXPECT_EQ(e->text.ToCStr().Len(), 4);
}

// ---- Parsing -------------------------------------------------------------

TEST(TXMLDocumentParse, S3ListingIsFoundByNamespacedPaths) {
    for (const char* lineEnd : {"\n", "\r\n"}) {
        TXMLDocument document;
        std::string text = ToLines(Fixture("s3_list_bucket_result.xml"), lineEnd);
        // Parse returns 1 for success and some other value for failure, so callers must compare
        // with 1 rather than test for zero or non-zero.
        ASSERT_EQ(document.Parse(text.c_str(), true), 1) << document.GetErrorString();

        std::string root = kS3 + "ListBucketResult";
        // Path parts are separated by backslashes, which leaves the slashes inside a namespace as
        // ordinary characters of the name.
        TXMLElement* name = document.FindElementByPath((root + "\\" + kS3 + "Name").c_str());
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name->GetText(), "ov2-backup");
        TXMLElement* truncated = document.FindElementByPath((root + "\\" + kS3 + "IsTruncated").c_str());
        ASSERT_NE(truncated, nullptr);
        EXPECT_STREQ(truncated->GetText(), "false");
        TXMLElement* marker = document.FindElementByPath((root + "\\" + kS3 + "Marker").c_str());
        ASSERT_NE(marker, nullptr);
        // An element without content has an empty text, not a null one, so its text can be
        // compared or copied without a null check.
        EXPECT_STREQ(marker->GetText(), "");

        // The plain local names do not match under namespace processing.
        EXPECT_EQ(document.FindElementByPath("ListBucketResult\\Name"), nullptr);
        // The xmlns declaration is not an attribute.
        EXPECT_EQ(document.GetRoot()->attributes.GetCount(), 0);

        TXMLElement* key = document.FindElementByPath((root + "\\" + kS3 + "Contents\\" + kS3 + "Key").c_str());
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(key->GetText(), "photos/2006/January/sample.jpg");
        // The differing case of "contents" and "OWNER" is deliberate input: path parts match
        // without regard to ASCII case, the namespace prefix included.
        TXMLElement* owner = document.FindElementByPath(
            (root + "\\" + kS3 + "contents\\" + kS3 + "OWNER\\" + kS3 + "DisplayName").c_str());
        ASSERT_NE(owner, nullptr);
        EXPECT_STREQ(owner->GetText(), "mtd@amazon.com");

        std::vector<std::string> keys, etags;
        TXMLElement* listing = document.GetRoot();
        for (TXMLElement* e = listing->children.GetFirst(); e != nullptr; e = listing->children.GetNext(e)) {
            // Equals is exact, so the spelling here must match the document, unlike the paths
            // above. It also skips the siblings that are not entries, which keeps the FindChild
            // calls below from returning null for this fixture.
            if (!e->name.Equals((kS3 + "Contents").c_str())) continue;
            keys.push_back(e->FindChild((kS3 + "Key").c_str())->GetText());
            etags.push_back(TXMLElement::FindChild(e, (kS3 + "ETag").c_str())->GetText());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"photos/2006/January/sample.jpg", "photos/caf\xC3\xA9 & bar.txt"}));
        // The quotation marks are part of the stored value and are not stripped, so a caller
        // comparing bare hashes has to remove them itself.
        EXPECT_EQ(etags, (std::vector<std::string>{"\"fba9dede5f27731c9771645a39863328\"",
                                                   "\"828ef3fdfa96f00ad9f27c383fc9ac7f\""}));
        TXMLElement* prefix = document.FindElementByPath(
            (root + "\\" + kS3 + "CommonPrefixes\\" + kS3 + "Prefix").c_str());
        ASSERT_NE(prefix, nullptr);
        EXPECT_STREQ(prefix->GetText(), "photos/2006/");

        // Whitespace between children is kept as the element's text, line
        // ends as LF whatever the input used.
        std::string between = listing->GetText();
        EXPECT_EQ(between.find('\r'), std::string::npos);
        EXPECT_EQ(between.substr(0, 3), "\n  ");
    }
}

TEST(TXMLDocumentParse, S3ListingWithoutNamespaceProcessingKeepsTheDeclaration) {
    TXMLDocument document;
    std::string text = Fixture("s3_list_bucket_result.xml");
    ASSERT_EQ(document.Parse(text.c_str(), false), 1);
    TXMLElement* key = document.FindElementByPath("ListBucketResult\\Contents\\Key");
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key->GetText(), "photos/2006/January/sample.jpg");
    // With namespace processing off, the declaration is an ordinary attribute and element names
    // stay as they are spelled in the input.
    EXPECT_STREQ(document.GetRoot()->GetAttribute("xmlns", nullptr), kS3.c_str());
}

TEST(TXMLDocumentParse, SwiftContainerListing) {
    for (const char* lineEnd : {"\n", "\r\n"}) {
        TXMLDocument document;
        std::string text = ToLines(Fixture("swift_container_listing.xml"), lineEnd);
        ASSERT_EQ(document.Parse(text.c_str(), true), 1) << document.GetErrorString();
        TXMLElement* container = document.FindElementByPath("container");
        ASSERT_NE(container, nullptr);
        EXPECT_STREQ(container->GetAttribute("NAME", ""), "test_container_1");
        // The value collected for each object is the text of its "name" child. The second literal
        // is split before "e" because a hex escape takes in every hex digit that follows, so
        // "\x9F" and "e" written together would form one oversized escape.
        EXPECT_EQ(ChildTexts(container, "object"),
                  (std::vector<std::string>{"test_object_1", "Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5\xE6\x9C\xAC.txt"}));
        // The path names no particular object, so the first one in document order is used, and 14
        // is its size.
        TXMLElement* bytes = document.FindElementByPath("container\\object\\bytes");
        ASSERT_NE(bytes, nullptr);
        EXPECT_STREQ(bytes->GetText(), "14");
        TXMLElement* subdir = container->FindChild("subdir");
        ASSERT_NE(subdir, nullptr);
        EXPECT_STREQ(subdir->GetAttribute("name", nullptr), "photos/");
        EXPECT_STREQ(document.FindElement(subdir, "name")->GetText(), "photos/");
    }
}

TEST(TXMLDocumentParse, CharacterDataIsJoinedInOrder) {
    TXMLDocument document;
    // The text pieces "x", "y" and the CDATA content "<z>" are appended to the same element in
    // input order, giving five characters. The comment and the processing instruction add neither
    // text nor children, and the empty "b" between the pieces does not split them.
    ASSERT_EQ(document.Parse("<a>x<b/>y<!-- note --><?pi data?><![CDATA[<z>]]></a>", true), 1);
    TXMLElement* a = document.GetRoot();
    EXPECT_STREQ(a->GetText(), "xy<z>");
    EXPECT_EQ(a->text.length, 5);
    ASSERT_NE(a->FindChild("B"), nullptr);
    EXPECT_STREQ(a->FindChild("b")->GetText(), "");
    EXPECT_EQ(a->children.GetCount(), 1);
}

TEST(TXMLDocumentParse, PrefixesAndNamespaces) {
    // With namespaces on, "p:root" becomes "urn:p" + "root", that is "urn:proot", and the
    // unprefixed item takes the default namespace as "urn:ditem". A default namespace does not
    // apply to attributes, so "plain" keeps its name. The two declarations vanish, which leaves
    // two attributes; with namespaces off all four remain.
    const char* text = "<p:root xmlns:p=\"urn:p\" xmlns=\"urn:d\" p:at=\"1\" plain=\"2\"><p:item/><item/></p:root>";
    TXMLDocument ns;
    ASSERT_EQ(ns.Parse(text, true), 1);
    EXPECT_STREQ(ns.GetRoot()->name.text, "urn:proot");
    EXPECT_NE(ns.FindElementByPath("urn:proot\\urn:pitem"), nullptr);
    EXPECT_NE(ns.FindElementByPath("urn:proot\\urn:ditem"), nullptr);
    EXPECT_STREQ(ns.GetRoot()->GetAttribute("urn:pat", nullptr), "1");
    EXPECT_STREQ(ns.GetRoot()->GetAttribute("plain", nullptr), "2");
    EXPECT_EQ(ns.GetRoot()->attributes.GetCount(), 2);

    TXMLDocument plain;
    ASSERT_EQ(plain.Parse(text, false), 1);
    EXPECT_NE(plain.FindElementByPath("p:root\\p:item"), nullptr);
    EXPECT_STREQ(plain.GetRoot()->GetAttribute("xmlns:p", nullptr), "urn:p");
    EXPECT_EQ(plain.GetRoot()->attributes.GetCount(), 4);

    // DAV-style namespaces give names such as "DAV:lockinfo".
    TXMLDocument dav;
    // The colon in the resulting name is the last character of the namespace itself, not a
    // separator or the prefix used in the input.
    ASSERT_EQ(dav.Parse("<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope/></D:lockinfo>", true), 1);
    EXPECT_NE(dav.FindElementByPath("DAV:lockinfo\\DAV:lockscope"), nullptr);
}

TEST(TXMLDocumentParse, MalformedInputFailsWithTheParserText) {
    struct Case {
        const char* text;
        bool namespaces;
        const char* error;
    };
    // The messages are compared word for word, so different parser wording breaks this table.
    // "<a>" ends between tokens and reports a missing element, while "<a" ends inside a tag and
    // reports an unclosed token. The "<p:a/>" case needs namespace processing, since without it a
    // colon is just part of the name.
    const Case kCases[] = {
        {"", true, "no element found"},
        {"<a>", true, "no element found"},
        {"<a></b>", true, "mismatched tag"},
        {"<a/><b/>", true, "junk after document element"},
        {"<a", true, "unclosed token"},
        {"<a>&bogus;</a>", true, "undefined entity"},
        {"<a b=\"1\" b=\"2\"/>", true, "duplicate attribute"},
        {"<p:a/>", true, "unbound prefix"},
        {"<a>\xff</a>", true, "not well-formed (invalid token)"},
        {"text", false, "syntax error"},
    };
    for (const Case& c : kCases) {
        TXMLDocument document;
        EXPECT_NE(document.Parse(c.text, c.namespaces), 1) << c.text;
        EXPECT_STREQ(document.GetErrorString(), c.error) << c.text;
    }

    TXMLDocument nullText;
    // Null input is reported as a failure with some message; the wording is left open.
    EXPECT_NE(nullText.Parse(nullptr, true), 1);
    EXPECT_STRNE(nullText.GetErrorString(), "");
}

TEST(TXMLDocumentParse, FailedParseKeepsThePartBuiltAndThenRecovers) {
    TXMLDocument document;
    // "a" and "b" are complete enough to be in the tree when the input breaks off inside the tag
    // of "c". Callers must therefore judge success by the return value and not by whether a root
    // exists.
    EXPECT_NE(document.Parse("<a><b>x</b><c", true), 1);
    ASSERT_NE(document.GetRoot(), nullptr);
    EXPECT_STREQ(document.FindElementByPath("a\\b")->GetText(), "x");

    // A new Parse needs no cleanup by the caller: it drops the partial tree and clears the earlier
    // error text.
    ASSERT_EQ(document.Parse("<z>ok</z>", true), 1);
    EXPECT_STREQ(document.GetErrorString(), "");
    EXPECT_EQ(document.FindElementByPath("a"), nullptr);
    EXPECT_STREQ(document.FindElementByPath("z")->GetText(), "ok");
}

TEST(TXMLDocumentParse, ReparsingReplacesTheTreeAndReusesNames) {
    TXMLDocument document;
    ASSERT_EQ(document.Parse("<list><item>1</item><item>2</item></list>", true), 1);
    // This pointer is kept across the next Parse. That works for names because the document's name
    // store outlives the tree, and the final check relies on it. The elements are replaced, so the
    // root is fetched again.
    const char* firstName = document.GetRoot()->children.GetHead()->name.text;
    ASSERT_EQ(document.Parse("<list><item>3</item></list>", true), 1);
    TXMLElement* root = document.GetRoot();
    EXPECT_EQ(root->children.GetCount(), 1);
    EXPECT_STREQ(root->children.GetHead()->GetText(), "3");
    EXPECT_EQ(root->children.GetHead()->name.text, firstName);
}

TEST(TXMLDocumentParse, PiecewiseParsing) {
    TXMLDocument document;
    // Reset has to come before the first piece. FinishParse then marks the end of the input, which
    // is when an unfinished document can be told from one still waiting for more.
    document.Reset(true);
    // The cuts fall inside a text ("he" and "llo") and inside an attribute value ("1" and "2").
    // Both must come back whole, so state has to carry over from one piece to the next.
    ASSERT_EQ(document.ParseChunk("<root><a>he"), 1);
    ASSERT_EQ(document.ParseChunk("llo</a><b x='1"), 1);
    ASSERT_EQ(document.ParseChunk("2'/></root>"), 1);
    ASSERT_EQ(document.FinishParse(), 1);
    EXPECT_STREQ(document.FindElementByPath("root\\a")->GetText(), "hello");
    EXPECT_STREQ(document.FindElementByPath("root\\b")->GetAttribute("x", nullptr), "12");

    // After the finish the parser is gone: more pieces fail instead of crashing.
    EXPECT_NE(document.ParseChunk("<x/>"), 1);

    TXMLDocument broken;
    broken.Reset(false);
    EXPECT_NE(broken.ParseChunk("<a></b>"), 1);
    EXPECT_STREQ(broken.GetErrorString(), "mismatched tag");
    // An error in a piece is lasting: finishing afterwards fails as well, so a caller that checks
    // just the last call still learns of it.
    EXPECT_NE(broken.FinishParse(), 1);
}

TEST(TXMLDocumentParse, EntitiesAndNonASCIIRoundTrip) {
    // The input mixes named, hexadecimal and decimal references with raw UTF-8. "&#x263A;" is
    // stored as the bytes E2 98 BA and "&#233;" as C3 A9, and the CRLF in the text becomes a
    // single LF.
    const char* input =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<r a=\"&lt;&amp;&quot;&apos;&gt; caf\xC3\xA9\">&lt;\xE6\x97\xA5\xE6\x9C\xAC&gt; &amp; &#x263A; &#233;\r\n"
        "next\ttab \xF0\x9F\x98\x80</r>";
    const char* expectedText = "<\xE6\x97\xA5\xE6\x9C\xAC> & \xE2\x98\xBA \xC3\xA9\nnext\ttab \xF0\x9F\x98\x80";
    const char* expectedAttribute = "<&\"'> caf\xC3\xA9";

    TXMLDocument first;
    ASSERT_EQ(first.Parse(input, true), 1) << first.GetErrorString();
    EXPECT_STREQ(first.GetRoot()->GetText(), expectedText);
    EXPECT_STREQ(first.GetRoot()->GetAttribute("a", nullptr), expectedAttribute);

    // The output need not repeat the input's spelling: "&gt;" comes back as a plain ">", and the
    // numeric references come back as UTF-8. What must survive is the meaning, while LF and tab
    // are now written as references.
    std::string written = Written(first);
    EXPECT_EQ(written,
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
              "<r a=\"&lt;&amp;&quot;&apos;> caf\xC3\xA9\">&lt;\xE6\x97\xA5\xE6\x9C\xAC> &amp; \xE2\x98\xBA "
              "\xC3\xA9&#xA;next&#x9;tab \xF0\x9F\x98\x80</r>");
    ExpectWellFormed(written);

    TXMLDocument second;
    ASSERT_EQ(second.Parse(written.c_str(), true), 1) << second.GetErrorString();
    EXPECT_STREQ(second.GetRoot()->GetText(), expectedText);
    EXPECT_STREQ(second.GetRoot()->GetAttribute("a", nullptr), expectedAttribute);
    // One write brings the text into a stable form: parsing and writing it again gives identical
    // bytes.
    EXPECT_EQ(Written(second), written);

    // The writer's line feeds between children come back as the parent's
    // text; the children's own texts are unchanged.
    TXMLDocument built;
    TXMLElement* root = built.AddElement(nullptr, "r", "t\xC3\xA9", nullptr);
    root->AddChild("s", "\xF0\x9F\x98\x80 &", nullptr);
    TXMLDocument reread;
    ASSERT_EQ(reread.Parse(Written(built).c_str(), true), 1);
    // The root's own text is followed by two line feeds, one written before "<s>" and one before
    // "</r>".
    EXPECT_STREQ(reread.GetRoot()->GetText(), "t\xC3\xA9\n\n");
    EXPECT_STREQ(reread.FindElementByPath("r\\s")->GetText(), "\xF0\x9F\x98\x80 &");
}

TEST(TXMLDocumentParse, DeepNestingNeitherOverflowsNorLosesElements) {
    // At this depth one stack frame per level would probably exhaust a normal thread stack, so
    // parsing, writing and freeing must each walk the tree without recursion.
    const int depth = 200000;
    std::string text;
    // A level needs 7 bytes, 3 for the start tag and 4 for the end tag; the eighth leaves room for
    // the "x".
    text.reserve(depth * 8);
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</e>";

    // Held on the heap so that the destruction can be triggered inside the test body.
    auto document = std::make_unique<TXMLDocument>();
    ASSERT_EQ(document->Parse(text.c_str(), true), 1);
    TXMLElement* e = document->GetRoot();
    int levels = 1;
    while (e->children.GetHead() != nullptr) {
        e = e->children.GetHead();
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_STREQ(e->GetText(), "x");
    std::string written = Written(*document);
    // The declaration takes 39 bytes, each "\n<e>" 4, the "x" 1 and the innermost "</e>" 4. The
    // other end tags take 5 each with their line feed. Together that is 1,800,039 bytes, so a lost
    // level or a stray line feed changes the total.
    EXPECT_EQ(written.size(), static_cast<size_t>(39 + depth * 4 + 1 + 4 + (depth - 1) * 5));
    document.reset();  // the teardown walks the tree without recursion
}

TEST(TXMLDocumentParse, FailureIsLoggedAtLevelThree) {
    struct Capture : IDebugEventReceiver {
        std::vector<std::string> lines;
        void OnDebugPrint(const char* text) override { lines.push_back(text); }
        void OnException(int, const OVException*, const char*) override {}
        void OnClearException(unsigned int) override {}
    } capture;
    // The receiver is registered by pointer and lives on this stack frame, so it must be
    // unregistered before the test returns. The parse results below are not asserted, since an
    // early return would leave a dangling pointer and a changed global level.
    RegisterDebugEventReceiver(DebugEventSlot::Application, &capture);
    int saved = g_debugLevel.load();

    // The first failure is logged at level 3, the successful parse logs nothing, and the same
    // failure at level 2 is silent. Exactly one line is therefore expected.
    g_debugLevel = 3;
    TXMLDocument document;
    document.Parse("<a></b>", true);
    document.Parse("<a/>", true);
    g_debugLevel = 2;
    document.Parse("<a></b>", true);

    // Global state is restored before the comparison, so a failed check does not affect later
    // tests.
    g_debugLevel = saved;
    RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
    EXPECT_EQ(capture.lines, (std::vector<std::string>{"XML Parse failed: mismatched tag\n"}));
}

// ---- Paths -----------------------------------------------------------------

TEST(TXMLDocumentPaths, PathRules) {
    TXMLDocument document;
    // 1023 bytes is the longest path part that is accepted; the cases below use it as a match and
    // then add one byte.
    const std::string longName(1023, 'n');
    std::string text = "<a><b><c>first</c></b><b><c>second</c><d>d</d></b><" + longName + ">long</" + longName +
                       "></a>";
    ASSERT_EQ(document.Parse(text.c_str(), true), 1);

    struct Case {
        std::string path;
        const char* text;  // null: not found
    };
    // The search takes the first match at each step and does not back up: "a\b\d" enters the first
    // "b", which has no "d", and gives up although the second "b" has one. An empty part is
    // refused wherever it stands, at the start, in the middle or at the end, and so is an empty
    // path.
    const Case kCases[] = {
        {"a", ""},
        {"A\\B\\C", "first"},
        {"a\\b\\d", nullptr},  // only the first b is followed
        {"b\\c", nullptr},     // from the root the first part names the root
        {"a\\\\b", nullptr},
        {"a\\b\\", nullptr},
        {"\\a", nullptr},
        {"", nullptr},
        {"a\\" + longName, "long"},
        {"a\\" + longName + "n", nullptr},
        {"a\\x", nullptr},
    };
    for (const Case& c : kCases) {
        TXMLElement* found = document.FindElementByPath(c.path.c_str());
        if (c.text == nullptr) {
            EXPECT_EQ(found, nullptr) << c.path;
        } else {
            ASSERT_NE(found, nullptr) << c.path;
            EXPECT_STREQ(found->GetText(), c.text) << c.path;
        }
    }
    EXPECT_EQ(document.FindElementByPath(nullptr), nullptr);

    // A part of 1024 bytes is refused even when an element has that name.
    const std::string longerName(1024, 'm');
    TXMLDocument longer;
    ASSERT_EQ(longer.Parse(("<" + longerName + "/>").c_str(), true), 1);
    EXPECT_EQ(longer.FindElementByPath(longerName.c_str()), nullptr);

    // Below a start element the first part names one of its children.
    TXMLElement* b = document.FindElementByPath("a\\b");
    EXPECT_STREQ(document.FindElement(b, "c")->GetText(), "first");
    // The start element itself is not part of the path, so naming it again looks for a "b" inside
    // "b". With a null start the search begins at the root, as FindElementByPath does.
    EXPECT_EQ(document.FindElement(b, "b\\c"), nullptr);
    EXPECT_EQ(document.FindElement(nullptr, "a"), document.GetRoot());

    TXMLDocument empty;
    EXPECT_EQ(empty.FindElementByPath("a"), nullptr);
}

TEST(TXMLDocumentPaths, FindChildAndGetAttributeIgnoreASCIICaseOnly) {
    TXMLDocument document;
    // XML treats "k" and "K" as two attributes, so this parses without a duplicate error. Lookups
    // ignore the case and return the first one in document order, which makes the value "2"
    // unreachable by name.
    ASSERT_EQ(document.Parse("<r k=\"1\" K=\"2\"><\xC3\x89t\xC3\xA9/><Item>x</Item><item>y</item></r>", false), 1);
    TXMLElement* r = document.GetRoot();
    EXPECT_STREQ(r->FindChild("ITEM")->GetText(), "x");
    EXPECT_STREQ(r->GetAttribute("k", nullptr), "1");
    EXPECT_STREQ(r->GetAttribute("K", nullptr), "1");
    EXPECT_NE(r->FindChild("\xC3\x89t\xC3\xA9"), nullptr);
    // The two names differ in their second byte, 89 against A9. Case folding covers ASCII letters
    // alone, so these bytes must match exactly.
    EXPECT_EQ(r->FindChild("\xC3\xA9t\xC3\xA9"), nullptr);  // not ASCII: case matters
    EXPECT_EQ(r->FindChild(nullptr), nullptr);
    EXPECT_EQ(TXMLElement::FindChild(nullptr, "item"), nullptr);
    EXPECT_STREQ(r->GetAttribute(nullptr, "d"), "d");
}

// ---- Files -----------------------------------------------------------------

TEST(TXMLDocumentFiles, LoadFromFileReadsLFAndCRLFInPieces) {
    testenv::TempDir dir;
    // A text larger than one 4095-byte piece, with an element split across
    // the piece boundary.
    std::string body = "<?xml version=\"1.0\"?>\n<list>\n";
    // An entry line takes 27 bytes plus the number's digits twice. With the surrounding lines the
    // text comes to 13,017 bytes, above the 12,285 of three full pieces, so a fourth is needed.
    // The CRLF form is 403 bytes longer and is cut at different places.
    for (int i = 0; i < 400; ++i) body += "<entry n=\"" + std::to_string(i) + "\">value " + std::to_string(i) + "</entry>\n";
    body += "</list>\n";
    ASSERT_GT(body.size(), 3u * 4095u);

    for (const char* lineEnd : {"\n", "\r\n"}) {
        std::string path = dir.file(lineEnd[0] == '\r' ? "crlf.xml" : "lf.xml");
        testenv::WriteWholeFile(path, ToLines(body, lineEnd));
        TXMLDocument document;
        ASSERT_TRUE(document.LoadFromFile(path.c_str())) << document.GetErrorString();
        TXMLElement* list = document.GetRoot();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->children.GetCount(), 400);
        EXPECT_STREQ(list->children.GetTail()->GetAttribute("n", nullptr), "399");
        // Positions count from zero, so index 250 holds the entry numbered 250.
        EXPECT_STREQ(list->children.GetAt(250)->GetText(), "value 250");
        EXPECT_EQ(std::string(list->GetText()).find('\r'), std::string::npos);
    }

    // Namespaces are always processed for files.
    std::string s3 = dir.file("s3.xml");
    testenv::WriteWholeFile(s3, ToLines(Fixture("s3_list_bucket_result.xml"), "\r\n"));
    TXMLDocument listing;
    ASSERT_TRUE(listing.LoadFromFile(s3.c_str()));
    EXPECT_NE(listing.FindElementByPath((kS3 + "ListBucketResult\\" + kS3 + "Contents").c_str()), nullptr);
}

TEST(TXMLDocumentFiles, LoadFromFileFailures) {
    testenv::TempDir dir;
    TXMLDocument document;
    ASSERT_EQ(document.Parse("<kept/>", true), 1);
    // A file that cannot be opened leaves the tree alone.
    EXPECT_FALSE(document.LoadFromFile(dir.file("absent.xml").c_str()));
    EXPECT_NE(document.FindElementByPath("kept"), nullptr);
    EXPECT_FALSE(document.LoadFromFile(nullptr));

    struct Case {
        const char* name;
        std::string content;
        const char* error;
    };
    // The truncated file is well formed as far as it goes, so its error appears when the input is
    // finished. The 5000 spaces push the mismatch beyond the first 4095-byte piece. The explicit
    // length of 10 keeps the NUL in the content: a loader that stopped at it would see "<a>x" and
    // report a missing element instead of an invalid token.
    const Case kCases[] = {
        {"truncated.xml", "<a><b>", "no element found"},
        {"mismatch.xml", std::string(5000, ' ') + "<a></b>", "mismatched tag"},
        {"nul.xml", std::string("<a>x\0y</a>", 10), "not well-formed (invalid token)"},
        {"empty.xml", "", "no element found"},
    };
    for (const Case& c : kCases) {
        std::string path = dir.file(c.name);
        testenv::WriteWholeFile(path, c.content);
        TXMLDocument bad;
        EXPECT_FALSE(bad.LoadFromFile(path.c_str())) << c.name;
        EXPECT_STREQ(bad.GetErrorString(), c.error) << c.name;
    }

    // A folder opens but cannot be read.
    TXMLDocument folder;
    // On Linux a folder can be opened for reading and fails at the first read, so a read error
    // must not be taken for the end of the file.
    EXPECT_FALSE(folder.LoadFromFile(dir.path().c_str()));
}

TEST(TXMLDocumentFiles, SavedDocumentLoadsBackTheSame) {
    testenv::TempDir dir;
    TXMLDocument document;
    TXMLElement* root = document.AddElement(nullptr, "settings", nullptr, nullptr);
    const char* attributes[] = {"modified", "1", nullptr};
    root->AddChild("name", "Gr\xC3\xBC\xC3\x9F" "e & <friends>", attributes);
    TXMLElement* list = root->AddChild("list", nullptr, nullptr);
    // The line feed is written as a reference, so it cannot be confused with the layout line feeds
    // around it.
    list->AddChild("value", "line one\nline two", nullptr);
    std::string path = dir.file("settings.xml");
    ASSERT_TRUE(document.SaveToFile(path.c_str()));
    ExpectWellFormed(testenv::ReadWholeFile(path));

    TXMLDocument loaded;
    ASSERT_TRUE(loaded.LoadFromFile(path.c_str()));
    // The comparisons cover leaf texts and an attribute, which return unchanged. "settings" and
    // "list" have children, so their own texts come back holding the writer's line feeds and are
    // not compared.
    EXPECT_STREQ(loaded.FindElementByPath("settings\\name")->GetText(), "Gr\xC3\xBC\xC3\x9F" "e & <friends>");
    EXPECT_STREQ(loaded.FindElementByPath("settings\\name")->GetAttribute("modified", "0"), "1");
    EXPECT_STREQ(loaded.FindElementByPath("settings\\list\\value")->GetText(), "line one\nline two");
}

}  // namespace
