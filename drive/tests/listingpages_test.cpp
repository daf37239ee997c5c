// The listing pages and the forms of the local server, as a browser and
// programs meet them: pages read with curl and Python's html.parser, POST
// forms that need this server's Origin and the request verifier, uploads
// read to their closing boundary.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "disk/DirectoryEntry.h"
#include "drive/tests/support/WebDavTestDisk.h"
#include "drive/webdav/ListingPage.h"
#include "foundation/tests/support/TestEnv.h"

namespace drivetest {
namespace {

// Reads a listing page (second argument) and prints one line per row ("link|name")
// and then the checks of the page: "CSP-OK" when every inline style and
// script is allowed by the policy given as argument, and "RV <value>" of
// the forms.
constexpr char kPageCheck[] = R"PY(
import sys, hashlib, base64, html.parser
policy = sys.argv[1]
class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.inrow, self.cells, self.inline, self.text, self.rv = [], False, [], [], None, set()
        self.link = None
        self.attrstyles = 0
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if 'style' in a: self.attrstyles += 1
        if any(k.startswith('on') for k in a): self.attrstyles += 1
        if tag in ('style', 'script'): self.text = (tag, '')
        if tag == 'tr': self.inrow, self.link = True, None
        if tag == 'a' and self.inrow: self.link = a.get('href'); self.name = ''
        if tag == 'input' and a.get('name') == 'rv': self.rv.add(a.get('value'))
    def handle_endtag(self, tag):
        if tag in ('style', 'script') and self.text: self.inline.append(self.text); self.text = None
        if tag == 'a' and self.inrow and self.link is not None: self.rows.append((self.link, self.name)); self.link = None
        if tag == 'tr': self.inrow = False
    def handle_data(self, data):
        if self.text: self.text = (self.text[0], self.text[1] + data)
        if self.inrow and self.link is not None: self.name += data
p = Page()
p.feed(open(sys.argv[2], encoding='utf-8').read())
for link, name in p.rows: print(link + '|' + name)
ok = p.attrstyles == 0
for tag, text in p.inline:
    digest = base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()
    directive = ('style-src' if tag == 'style' else 'script-src') + " 'sha256-" + digest + "'"
    ok = ok and directive in policy
print('CSP-OK' if ok and "default-src 'none'" in policy else 'CSP-BAD')
for v in p.rv: print('RV ' + v)
)PY";

// The fixture writes its tree through client_ with paths from the disk's root, while the server
// shows the same tree under /Docs/: "/Zeta.txt" here is base_ + "/Docs/Zeta.txt" in a request.
class ListingPagesTest : public WebDavDiskTest {
 protected:
  void SetUp() override {
    WebDavDiskTest::SetUp();
    // A failed assertion in the base SetUp only leaves that function, so without this check the
    // writes below would run on a half-built fixture.
    if (HasFatalFailure() || HasFailure()) return;
    advtest::ReportingFailures([&] {
      // The names are picked for bytewise order: '<' (0x3C) comes before 'Z' (0x5A), then 'a'
      // (0x61) and 'i' (0x69). An order that ignores case would put alpha.txt before Zeta.txt and
      // fail the listing test.
      client_->Write("/Zeta.txt", "Z");
      client_->Write("/alpha.txt", "a");
      client_->Write("/it's (1).txt", "quote and blank");
      client_->Write("/<b>.txt", "markup");
      (*client_)->CreateDirectoryW("/sub", 0);
      (*client_)->CreateDirectoryW(kVersionArchiveRoot, 0);
    });
    testenv::WriteWholeFile(work_.file("pagecheck.py"), kPageCheck);
  }

  // The rows and checks of the page at path.
  std::string CheckPage(const std::string& path, std::string* headers = nullptr) {
    std::string body, head;
    // This is EXPECT because gtest's ASSERT macros need a function returning void. After a failure
    // the script still runs on whatever body came back.
    EXPECT_EQ(Curl("'" + base_ + path + "'", &body, &head), 200) << body;
    if (headers != nullptr) *headers = head;
    testenv::WriteWholeFile(work_.file("page.html"), body);
    std::string policy;
    // Without the header the policy stays empty, and the script then prints CSP-BAD. The header's
    // name stays in the copied text, which does no harm since the script only looks for
    // substrings.
    const size_t at = head.find("Content-Security-Policy: ");
    if (at != std::string::npos) policy = head.substr(at, head.find("\r\n", at) - at);
    testenv::WriteWholeFile(work_.file("policy"), policy);
    // The policy holds single quotes, as in 'sha256-...', which would end a quoted shell argument.
    // Read with cat inside double quotes, it reaches the script as one unchanged argument.
    return testenv::RunCommand("python3 '" + work_.file("pagecheck.py") + "' \"$(cat '" + work_.file("policy") +
                               "')\" '" + work_.file("page.html") + "'")
        .output;
  }

  // Asks the disk's client instead of the server, so a form's effect is checked apart from the
  // reply it gave.
  bool Exists(const std::string& path) { return client_->Entry(path) != nullptr; }
};

TEST_F(ListingPagesTest, ThePageListsDirectoriesFirstThenBytewiseWithSafeLinks) {
  std::string headers;
  const std::string rows = CheckPage("/Docs/", &headers);
  EXPECT_NE(headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << headers;
  // Links carry lower-case percent escapes and names are what the parser decoded: an unescaped <b>
  // would be taken as a tag and vanish from the name. The script gathers verifiers in a set, so
  // several forms with one value give a single RV line, and a differing value would add another.
  const std::string expected =
      "sub/|sub\n"
      "%3cb%3e.txt|<b>.txt\n"
      "Zeta.txt|Zeta.txt\n"
      "alpha.txt|alpha.txt\n"
      "it%27s%20(1).txt|it's (1).txt\n"
      "CSP-OK\n"
      "RV " +
      Verifier() + "\n";
  EXPECT_EQ(rows, expected) << testenv::ReadWholeFile(work_.file("page.html"));
  // SetUp created the archive folder, so its absence here means the page leaves it out; the XML
  // listing does name it.
  EXPECT_EQ(rows.find("VersionArchive"), std::string::npos);
  // The links lead where they say.
  EXPECT_EQ(Curl("-I '" + base_ + "/Docs/it%27s%20(1).txt'"), 200);
  EXPECT_EQ(Curl("-I '" + base_ + "/Docs/sub/'"), 200);
}

TEST_F(ListingPagesTest, TheXmlListingParsesAndNamesTheArchive) {
  std::string body;
  ASSERT_EQ(Curl("'" + base_ + "/Docs/?format=xml'", &body), 200);
  testenv::WriteWholeFile(work_.file("listing.xml"), body);
  // Python sorts the entries before printing, so this checks the set of names and their isdir
  // flags, not the order the server sent. '~' (0x7E) sorts after the letters, which puts the
  // archive last.
  const std::string names =
      testenv::RunCommand("python3 -c \"import sys,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); "
                          "print(r.tag); print(sorted(e.text + ':' + e.get('isdir') for e in r))\" '" +
                          work_.file("listing.xml") + "'")
          .output;
  EXPECT_EQ(names,
            "directory\n['<b>.txt:0', 'Zeta.txt:0', 'alpha.txt:0', \"it's (1).txt:0\", 'sub/:1', "
            "'~VersionArchive/:1']\n");
  // Another letter case is the page.
  std::string page;
  ASSERT_EQ(Curl("'" + base_ + "/Docs/?format=XML'", &page), 200);
  EXPECT_NE(page.find("<html>"), std::string::npos);
  EXPECT_EQ(Curl("'" + base_ + "/Docs/nowhere/'", &page), 404);
  EXPECT_EQ(page, "Directory does not exist");
}

TEST_F(ListingPagesTest, FormsChangeNothingWithoutTheVerifierAndThisServersOrigin) {
  const std::string rv = Verifier();
  struct Case {
    const char* name;
    std::string arguments;
    int status;
    const char* survivor;  // a path that must still exist afterwards ("" none)
  };
  // Each refused request has one thing wrong and the rest right, so the status shows which check
  // answered. The GETs carry the right verifier and still give 405; a%2Fb passes both checks,
  // decodes to "a/b" and gives 412 for its name.
  const Case kCases[] = {
      {"GET delete", "'" + base_ + "/Docs/Zeta.txt?delete=1&rv=" + rv + "'", 405, "/Zeta.txt"},
      {"GET createdir", "'" + base_ + "/Docs/?createdir=1&dir=x&rv=" + rv + "'", 405, "/Zeta.txt"},
      {"POST delete, wrong rv", SameSite() + " --data 'delete=1&rv=0000000000000000' '" + base_ + "/Docs/Zeta.txt'",
       403, "/Zeta.txt"},
      {"POST delete, no rv", SameSite() + " --data 'delete=1' '" + base_ + "/Docs/Zeta.txt'", 403, "/Zeta.txt"},
      {"POST delete, no Origin", "--data 'delete=1&rv=" + rv + "' '" + base_ + "/Docs/Zeta.txt'", 403, "/Zeta.txt"},
      {"POST delete, another page's Origin",
       "-H 'Origin: http://127.0.0.1:1' --data 'delete=1&rv=" + rv + "' '" + base_ + "/Docs/Zeta.txt'", 403,
       "/Zeta.txt"},
      {"POST createdir, bad name", SameSite() + " --data 'createdir=1&dir=a%2Fb&rv=" + rv + "' '" + base_ + "/Docs/'",
       412, "/Zeta.txt"},
      {"upload, wrong rv", SameSite() + " -F 'filename=@/etc/hostname' '" + base_ + "/Docs/?rv=x'", 403, "/Zeta.txt"},
  };
  // The cases share one tree. Zeta.txt has to survive each of them, or a later delete would aim at
  // a file that is already gone.
  for (const Case& c : kCases) {
    EXPECT_EQ(Curl(c.arguments), c.status) << c.name;
    EXPECT_TRUE(Exists(c.survivor)) << c.name;
  }
  // These are the names the refused requests would have left: x from the GET, a from "a/b", and
  // hostname from the uploaded file.
  EXPECT_FALSE(Exists("/x"));
  EXPECT_FALSE(Exists("/a"));
  EXPECT_FALSE(Exists("/hostname"));

  // With both, the forms work and lead back to the listing.
  std::string headers;
  EXPECT_EQ(Curl(SameSite() + " --data 'createdir=1&dir=new%20folder&rv=" + rv + "' '" + base_ + "/Docs/sub/'",
                 nullptr, &headers),
            302);
  // The line end belongs to the search text, so a longer path starting with /Docs/sub/ would not
  // match. Creating leads back to the folder posted to; the delete below leads to the deleted
  // file's parent.
  EXPECT_NE(headers.find("Location: /Docs/sub/\r\n"), std::string::npos) << headers;
  EXPECT_TRUE(Exists("/sub/new folder"));
  EXPECT_EQ(Curl(SameSite() + " --data 'delete=1&rv=" + rv + "' '" + base_ + "/Docs/it%27s%20(1).txt'", nullptr,
                 &headers),
            302);
  EXPECT_NE(headers.find("Location: /Docs/\r\n"), std::string::npos) << headers;
  EXPECT_FALSE(Exists("/it's (1).txt"));
}

TEST_F(ListingPagesTest, AnUploadIsReadToItsClosingBoundary) {
  const std::string rv = Verifier();
  // Bytes that look like a delimiter's start inside the file.
  std::string data = "line\r\n--not the boundary\r\n";
  data += std::string(200000, 'x');
  // The file ends in the first three bytes of a delimiter, and the real one follows at once:
  // "\r\n-" and then "\r\n--" with the boundary. A reader must give up the partial match, keep
  // those bytes as data and start matching again at the second "\r\n".
  data += "\r\n-";
  testenv::WriteWholeFile(work_.file("upload.bin"), data);
  std::string headers;
  // A field after the file: the file still ends at its own delimiter.
  ASSERT_EQ(Curl(SameSite() + " -F 'filename=@" + work_.file("upload.bin") + ";filename=C:\\\\dir\\\\up.bin' -F 'note=after' '" +
                     base_ + "/Docs/sub/?rv=" + rv + "'",
                 nullptr, &headers),
            302)
      << headers;
  EXPECT_NE(headers.find("Location: /Docs/sub/\r\n"), std::string::npos) << headers;
  // The form sent a full path with backslashes as the file name, and only its last part, up.bin,
  // names the stored file.
  EXPECT_EQ(client_->Read("/sub/up.bin", true), data);

  // A body cut before its closing delimiter stores nothing.
  const std::string boundary = "XyZ";
  const std::string cut = "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"cut.bin\"\r\n\r\n"
                          "partial data";
  testenv::WriteWholeFile(work_.file("cut.body"), cut);
  // --data-binary keeps the CR and LF bytes that --data would strip from a file. The request is
  // whole as HTTP, with a length that fits the cut body, so the 400 comes from the missing closing
  // delimiter alone.
  EXPECT_EQ(Curl(SameSite() + " -H 'Content-Type: multipart/form-data; boundary=" + boundary + "' --data-binary @'" +
                 work_.file("cut.body") + "' '" + base_ + "/Docs/sub/?rv=" + rv + "'"),
            400);
  EXPECT_FALSE(Exists("/sub/cut.bin"));
}

TEST(ListingTemplateTest, VariablesAndSections) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Only a variable that opens and closes between the markers is replaced. In "closing past the
  // section" the second %%% stands after the end marker, so both stay as text; with no markers
  // there is no section and even a defined x is copied.
  const Case kCases[] = {
      {"plain", "A<!--b-->[%%%x%%%]<!--e-->Z", "A<!--b-->[1]<!--e-->Z"},
      {"undefined left out", "A<!--b-->[%%%nope%%%]<!--e-->Z", "A<!--b-->[]<!--e-->Z"},
      {"unbalanced copied", "A<!--b-->[%%%x]<!--e-->Z", "A<!--b-->[%%%x]<!--e-->Z"},
      {"closing past the section", "A<!--b-->[%%%x<!--e-->%%%Z", "A<!--b-->[%%%x<!--e-->%%%Z"},
      {"no markers", "just %%%x%%%", "just %%%x%%%"},
  };
  for (const Case& c : kCases) {
    TemplateSection section;
    // The calls go in this order: Begin finds the section, Expand adds a copy of it for a row, and
    // Finish comes before output is read.
    section.Begin(c.text, "<!--b-->", "<!--e-->", 0);
    TemplateVariables row;
    row.Set("x", "0");
    // Setting a name again replaces its value: the plain case expects [1], not [0].
    row.Set("x", "1");
    section.Expand(row);
    section.Finish();
    EXPECT_STREQ(section.output, c.expected) << c.name;
  }
  EXPECT_STREQ(HTMLEscape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#39;");
  // A slash inside a name is escaped too, so it cannot split the link into two path steps. The é
  // is two bytes in UTF-8, each escaped by itself as %c3%a9.
  EXPECT_STREQ(EncodeListingLink("it's (1)/é.txt"), "it%27s%20(1)%2f%c3%a9.txt");
}

}  // namespace
}  // namespace drivetest
