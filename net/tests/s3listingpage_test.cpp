// A listing page's two readers: the direct reader takes the S3 stores' form
// and reads it as the generic reader does; every other form is left to the
// generic reader, whose page and failures stay as they were. Checked on
// written forms and on the local object store's own answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/S3ListingPage.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"

using s3test::PutString;
using S3ListingPageStoreTest = s3test::S3StoreTest;

namespace {

// Flattens a page into one text, so that two readers' pages compare in a single EXPECT_EQ and a
// mismatch prints both in full. Item order and kind count: an object and a prefix with the same
// key give different texts.
std::string Fields(const S3ListingPage& page) {
  std::string out(page.truncated ? "truncated\n" : "complete\n");
  for (const S3ListedItem& item : page.items) {
    out += item.isPrefix ? "prefix " : "object ";
    out += item.key + " | " + item.modified + " | " + item.size + " | " + item.etag + "\n";
  }
  return out;
}

// Page() writes the matching end tag of this root element; the two must change together.
const char kOpen[] = "<?xml version='1.0' encoding='UTF-8'?>\n"
                     "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
// The root's own empty Prefix is no listed item: a page made of this head alone is expected to
// have no items.
const char kHead[] = "<Name>disk</Name><Prefix/><Marker/><MaxKeys>1000</MaxKeys>";
const char kOwner[] = "<Owner><ID>test:tester</ID><DisplayName>test:tester</DisplayName></Owner>";

// The key is pasted in as it stands, so a caller writes its own references (&lt; for <). What is
// passed as extra lands last inside Contents, where a case can plant an element of another store.
std::string PageContents(const std::string& key, const std::string& extra = "") {
  return "<Contents><Key>" + key +
         "</Key><LastModified>2026-12-17T10:20:03.000Z</LastModified>"
         "<ETag>&quot;92c95e08050af51ba6ba1295f99108e6&quot;</ETag><Size>16</Size>" +
         kOwner + "<StorageClass>STANDARD</StorageClass>" + extra + "</Contents>";
}

// The flag is given as text, not as a bool, so that a case can spell it "True". The body follows
// IsTruncated, so a body with its own IsTruncated makes a second one, and the expected "false"
// shows that the first counts.
std::string Page(const std::string& body, const char* truncated = "false") {
  return std::string(kOpen) + kHead + "<IsTruncated>" + truncated + "</IsTruncated>" + body + "</ListBucketResult>";
}

}  // namespace

// Sends each body through three readers: the direct one, the generic one (ReadS3ListingPageTree)
// and ReadS3ListingPage. The last must give the generic reader's page, or its failure code,
// whether or not the direct reader took the form.
TEST(S3ListingPage, TheDirectReaderTakesTheStoresFormAndLeavesEveryOtherToTheGenericReader) {
  struct Case {
    const char* name;
    std::string body;
    bool direct;     // taken by the direct reader
    int failure;     // the generic reader's code, 0 when it reads a page
    // Objects and common prefixes counted together; not looked at when a failure is expected.
    int items;
    bool truncated;
  };
  // The first case is read again by index after the loop, so it must stay first and keep its two
  // objects. In "cut short" the declaration, root, head and IsTruncated take 195 characters, so a
  // cut at 200 leaves "<Cont" and the text ends inside a tag.
  const Case kCases[] = {
      {"the store's page", Page(PageContents("a/b c") + PageContents("a/&lt;&amp;&#x0d;\xc3\xa9")), true, 0, 2, false},
      {"a truncated page", Page(PageContents("a") + "<NextMarker>a</NextMarker>", "true"), true, 0, 1, true},
      {"'True' as AWS once wrote it", Page(PageContents("a"), "True"), true, 0, 1, true},
      {"common prefixes", Page("<Delimiter>/</Delimiter><CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes>" +
                               PageContents("f")),
       true, 0, 2, false},
      {"an empty page", Page(""), true, 0, 0, false},
      {"spaced out", Page("\n  " + PageContents("a") + "\n"), true, 0, 1, false},
      {"an object without a size is left out",
       Page("<Contents><Key>x</Key><LastModified>t</LastModified><ETag>e</ETag></Contents>" + PageContents("a")), true, 0,
       1, false},
      {"a prefix without its Prefix is left out", Page("<CommonPrefixes></CommonPrefixes>"), true, 0, 0, false},
      // Elements are known by their local names, whatever the namespace.
      {"no namespace", "<ListBucketResult><IsTruncated>true</IsTruncated>" + PageContents("a") + "</ListBucketResult>",
       true, 0, 1, true},
      {"s3rver's namespace",
       "<ListBucketResult xmlns=\"http://doc.s3.amazonaws.com/2006-03-01/\"><IsTruncated>false</IsTruncated>" +
           PageContents("a") + PageContents("b") + "</ListBucketResult>",
       true, 0, 2, false},
      {"a prefixed form",
       "<s3:ListBucketResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s3:IsTruncated>true</s3:IsTruncated>"
       "<s3:Contents><s3:Key>k</s3:Key><s3:LastModified>t</s3:LastModified><s3:ETag>e</s3:ETag><s3:Size>1</s3:Size>"
       "</s3:Contents></s3:ListBucketResult>",
       true, 0, 1, true},
      // Other forms: the generic reader's page.
      {"a field of another store", Page(PageContents("a", "<ChecksumAlgorithm>CRC32</ChecksumAlgorithm>")), false, 0, 1,
       false},
      {"a key named in lower case",
       Page("<Contents><key>k</key><LastModified>t</LastModified><ETag>e</ETag><Size>1</Size></Contents>"), false, 0, 1,
       false},
      {"a key twice (the first counts)",
       Page("<Contents><Key>1</Key><Key>2</Key><LastModified>t</LastModified><ETag>e</ETag><Size>1</Size></Contents>"),
       false, 0, 1, false},
      {"IsTruncated twice", Page("<IsTruncated>true</IsTruncated>"), false, 0, 0, false},
      {"an attribute", Page("<Contents><Key a=\"1\">k</Key><LastModified>t</LastModified><ETag>e</ETag>"
                            "<Size>1</Size></Contents>"),
       false, 0, 1, false},
      {"an element inside a key",
       Page("<Contents><Key>a<b/>c</Key><LastModified>t</LastModified><ETag>e</ETag><Size>1</Size></Contents>"), false,
       0, 1, false},
      {"a key of another namespace",
       Page("<Contents><x:Key xmlns:x=\"urn:x\">k</x:Key><Key>j</Key><LastModified>t</LastModified><ETag>e</ETag>"
            "<Size>1</Size></Contents>"),
       false, 0, 1, false},
      // Failures stay the generic reader's.
      {"another answer", "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>", false, xBadXML, 0, false},
      {"cut short", Page(PageContents("a")).substr(0, 200), false, xXMLParseFailed, 0, false},
      {"empty", "", false, xXMLParseFailed, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CStr body(c.body.c_str());
    S3ListingPage direct;
    // A form that is not taken shows as a false return, not as an exception; an exception here
    // would fail the test.
    EXPECT_EQ(ReadS3ListingPageDirect(body, direct), c.direct);
    S3ListingPage generic;
    int failure = 0;
    try {
      // The generic reader reports by throwing. The code stays 0 when it returns, which is how the
      // table marks a page that was read.
      ReadS3ListingPageTree(body, generic);
    } catch (const OVException& e) {
      failure = e.GetCode();
    }
    EXPECT_EQ(failure, c.failure);
    S3ListingPage read;
    int readFailure = 0;
    try {
      ReadS3ListingPage(body, read);
    } catch (const OVException& e) {
      readFailure = e.GetCode();
    }
    EXPECT_EQ(readFailure, c.failure);
    // After a failure nothing is asked of what the page holds.
    if (c.failure != 0) continue;
    EXPECT_EQ(static_cast<int>(read.items.size()), c.items) << Fields(read);
    EXPECT_EQ(read.truncated, c.truncated);
    // The counts above come from the table; this compares every field, so a key or size that went
    // astray shows although the number of items is right.
    EXPECT_EQ(Fields(read), Fields(generic));
    if (c.direct) {
      // The direct reader's page matters just where it returned true. After false it may hold
      // anything, so it is not compared.
      EXPECT_EQ(Fields(direct), Fields(generic));
    }
  }
  // The texts as the parser gives them: references resolved, the quotes of
  // the ETag kept.
  S3ListingPage page;
  // ASSERT rather than EXPECT, here and for the item count: the checks below index items[1].
  ASSERT_TRUE(ReadS3ListingPageDirect(CStr(kCases[0].body.c_str()), page));
  ASSERT_EQ(page.items.size(), 2u);
  // The carriage return survives because it was written as &#x0d;. An XML parser turns a raw one
  // into a newline. The bytes \xc3\xa9 are one UTF-8 character and pass unchanged.
  EXPECT_EQ(page.items[1].key, "a/<&\r\xc3\xa9");
  EXPECT_EQ(page.items[1].etag, "\"92c95e08050af51ba6ba1295f99108e6\"");
  EXPECT_EQ(page.items[1].modified, "2026-12-17T10:20:03.000Z");
  EXPECT_EQ(page.items[1].size, "16");
}

// The local store's own answers (fetched with an independent client) are
// in the form the direct reader takes, and it reads them as the generic
// reader does.
TEST_F(S3ListingPageStoreTest, TheStoresAnswersAreReadDirectlyAndAlike) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 is missing";
  // Three keys lie directly under odd/, the other two alone in a folder each. With a delimiter
  // those two become prefixes, so the count is 5 with and without it. The characters &, < and >
  // need references in the answer.
  const std::vector<std::string> keys = {"odd/a b+c", "odd/&<>\"'", "odd/\xc3\xa9t\xc3\xa9", "odd/sub/inner",
                                         "odd/sub2/x"};
  for (const std::string& key : keys) PutString(request_, key, key);
  // The script signs by itself with signature version 2: GET, two empty lines for MD5 and type,
  // the date, then /bucket. The query stays out of the signed text, as version 2 does not sign
  // prefix, delimiter or max-keys. urlopen raises on an error status, so a refusal ends in a
  // non-zero exit code.
  const char* script =
      "import base64, email.utils, hashlib, hmac, sys, urllib.request\n"
      "host, access, secret, bucket, query = sys.argv[1:6]\n"
      "date = email.utils.formatdate(usegmt=True)\n"
      "signed = 'GET\\n\\n\\n' + date + '\\n/' + bucket\n"
      "signature = base64.b64encode(hmac.new(secret.encode(), signed.encode(), hashlib.sha1).digest()).decode()\n"
      "request = urllib.request.Request('http://' + host + '/' + bucket + '?' + query,\n"
      "    headers={'Date': date, 'Authorization': 'AWS ' + access + ':' + signature})\n"
      "sys.stdout.write(urllib.request.urlopen(request).read().decode())\n";
  const std::string scriptPath = testenv::TestRoot() + "/rawlisting.py";
  testenv::WriteWholeFile(scriptPath, script);
  struct Query {
    // Goes into the URL unchanged, so it must already be in URL form.
    const char* query;
    size_t items;
    bool truncated;
  };
  const Query kQueries[] = {
      {"prefix=odd/", 5, false},
      {"prefix=odd/&delimiter=/", 5, false},  // three objects, two prefixes
      {"prefix=odd/&max-keys=2", 2, true},
  };
  for (const Query& q : kQueries) {
    SCOPED_TRACE(q.query);
    // Every argument is quoted for the shell; without that the & in a query would end the command.
    const testenv::CommandResult answer = testenv::RunCommand(
        "python3 " + testenv::ShellQuote(scriptPath) + " " + testenv::ShellQuote(env_->S3Host()) + " " +
        testenv::ShellQuote(env_->S3AccessKey()) + " " + testenv::ShellQuote(env_->S3SecretKey()) + " " +
        testenv::ShellQuote(bucketName_) + " " + testenv::ShellQuote(q.query));
    ASSERT_EQ(answer.exitCode, 0) << answer.output;
    CStr body(answer.output.c_str());
    // Done before either reader sees the body, so both get the same text. A raw carriage return
    // would reach them as a newline and change a key that holds one.
    body.Replace("\r", "&#x0d;");
    S3ListingPage direct;
    // Must be true: were the store's form left to the generic reader, the comparison below would
    // say nothing about the direct one.
    ASSERT_TRUE(ReadS3ListingPageDirect(body, direct)) << answer.output;
    S3ListingPage generic;
    ReadS3ListingPageTree(body, generic);
    EXPECT_EQ(Fields(direct), Fields(generic));
    EXPECT_EQ(direct.items.size(), q.items) << Fields(direct);
    EXPECT_EQ(direct.truncated, q.truncated);
  }
}
