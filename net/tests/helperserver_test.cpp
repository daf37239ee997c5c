// The helper-server client: the description texts of both storage services
// byte for byte, the helper path, the choice of helper host and scheme, the
// attempt loop and the startresume rules against a scripted server (for
// answers a real server cannot be made to give), and resumed uploads,
// copies and garbage-collection sessions through the helper stand-in, which
// carries out every description against the local object store.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/NXRequest.h"
#include "net/NXTamberServerRequest.h"
#include "net/S3Request.h"
#include "net/S3TamberServerRequest.h"
#include "net/TamberHTTP.h"
#include "net/TamberServerRequest.h"
#include "net/UpdateInfo.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/NimboxLogin.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/StandIn.h"
#include "net/tests/support/CountingReporter.h"
#include "net/tests/support/TestData.h"

using s3test::CollectData;
using s3test::CollectHeaders;
using s3test::ExpectFailure;
using s3test::Md5Hex;
using s3test::MemorySource;
using s3test::ReadFromMemory;
using s3test::ReadResult;

namespace {

using testdata::PatternBytes;

// A ticket with every character the query encoding must change.
constexpr const char* kHelperTicket = "tk/with+odd chars==";
constexpr const char* kHelperMachineKey = "0123456789abcdef0123456789abcdef";

// The protected framing, for the tests that check it directly.
class TestS3Helper : public S3TamberServerRequest {
 public:
  using TamberServerRequest::BuildServerPath;
  using TamberServerRequest::UseSSLForHelper;
};

class TestNXHelper : public NXTamberServerRequest {
 public:
  using TamberServerRequest::BuildServerPath;
};

using testenv::ToStd;

// Runs make and expected until both ran within one second of the clock, so
// that the dates of their header blocks agree.
void SameSecond(const std::function<void()>& both) {
  // The whole callback runs again on each pass, so it must assign its results and not append to
  // them. A pass counts when the clock shows the same second before and after it. If five passes
  // in a row cross a second boundary, the results of the last one stand and the comparisons may
  // then differ in their dates.
  for (int i = 0; i < 5; ++i) {
    const int64 before = GetCurrentUnixTime();
    both();
    if (GetCurrentUnixTime() == before) return;
  }
}

// The value of a header line ("Name: value\r\n") in a block.
std::string BlockValue(const std::string& block, const std::string& name) {
  // Finds the first place where the name and ": " stand together, not just a line start, so the
  // name must not be the tail of an earlier header's name. For "Date: x\r\n" the match is at 0 and
  // the value starts at 0 + 4 + 2 = 6. An absent header gives a text no real value has, so a
  // failed comparison shows the reason.
  const size_t at = block.find(name + ": ");
  if (at == std::string::npos) return "(absent)";
  const size_t start = at + name.size() + 2;
  return block.substr(start, block.find("\r\n", start) - start);
}

// An S3Request addressed on a made-up endpoint: descriptions need no server.
void ConfigureOffline(S3Request& s3, const char* bucket, bool pathStyle) {
  s3.SetEndpointHost("s3.example.com");
  // The signature check in S3TextsFollowTheAddressingStyle computes its own HMAC with this same
  // secret, and expects this key id in the Authorization line. Change them together.
  s3.SetKeys("AKIDEXAMPLE", "secret/key+example");
  // The version-2 texts; version 4 settles its region with the store first.
  s3.SetSignatureVersion(S3Request::kSignatureV2);
  // The bucket text may carry a prefix, as in "bkt/sub dir": the part up to the first slash is the
  // bucket, and the rest goes in front of every object path in the descriptions.
  s3.SetBucket(bucket, pathStyle);
  // The descriptions' URLs stay "http://" whatever the disk itself uses.
  s3.SetUseSSL(true);
}

// A helper on an offline S3 request of bucket id bucketID.
struct OfflineHelper {
  // The bucket id ends up in the bucketid field of the query that BuildServerPath makes, which is
  // the part these tests look at.
  explicit OfflineHelper(unsigned bucketID) {
    ConfigureOffline(s3, "bkt", true);
    s3.SetBucketID(bucketID);
    helper.SetStorageRequest(&s3);
  }
  // Declared before the helper, which holds a pointer to it: members are destroyed in reverse
  // order, so the helper goes first and the pointer stays good for its whole life.
  S3Request s3;
  TestS3Helper helper;
};

}  // namespace

// ---- Descriptions ---------------------------------------------------------------------------

TEST(HelperDescriptions, S3TextsFollowTheAddressingStyle) {
  // One path in the encodings the descriptions use. For "dir/my file+x.txt" the resource keeps the
  // slash and writes the space as %20, while the form text writes the slash as %2f and the space
  // as +. Both turn the plus sign into %2b. A prefix keeps the resource encoding even inside the
  // form text, so "/bkt/sub%20dir/dir%2fmy+file%2bx.txt" mixes the two.
  struct Case {
    const char* name;
    const char* bucket;
    bool pathStyle;
    const char* resource;  // R(path)
    const char* form;      // F(path)
    const char* url;       // U(path)
    // Differs from the resource in virtual-host style, where the bucket moves into the host name:
    // the request then names "/dir/..." but the signature covers "/bkt/dir/...".
    const char* signedResource;
  };
  const char* const path = "dir/my file+x.txt";
  const Case kCases[] = {
      {"path style", "bkt", true, "/bkt/dir/my%20file%2bx.txt", "/bkt/dir%2fmy+file%2bx.txt",
       "/bkt/dir/my%20file%2bx.txt", "/bkt/dir/my%20file%2bx.txt"},
      {"virtual host", "bkt", false, "/dir/my%20file%2bx.txt", "/dir%2fmy+file%2bx.txt",
       "http://bkt.s3.example.com/dir/my%20file%2bx.txt", "/bkt/dir/my%20file%2bx.txt"},
      {"path style below a prefix", "bkt/sub dir", true, "/bkt/sub%20dir/dir/my%20file%2bx.txt",
       "/bkt/sub%20dir/dir%2fmy+file%2bx.txt", "/bkt/sub%20dir/dir/my%20file%2bx.txt",
       "/bkt/sub%20dir/dir/my%20file%2bx.txt"},
      {"virtual host below a prefix", "bkt/sub dir", false, "/sub%20dir/dir/my%20file%2bx.txt",
       "/sub%20dir/dir%2fmy+file%2bx.txt", "http://bkt.s3.example.com/sub%20dir/dir/my%20file%2bx.txt",
       "/bkt/sub%20dir/dir/my%20file%2bx.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    S3Request s3;
    ConfigureOffline(s3, c.bucket, c.pathStyle);
    S3TamberServerRequest helper;
    helper.SetStorageRequest(&s3);
    const CStr extra("x-amz-meta-colour: blue\r\nContent-Type: text/plain\r\n");
    UpdateInfo update;
    update.updateKey = "ukey-77";
    ResumeInfo resume;
    resume.resumeOffset = 4096;

    // These two texts hold no header block and so no date, which is why they can be compared
    // outside SameSecond. The announced size follows the path on its own line, and the clear text
    // is the path alone with no line end.
    EXPECT_EQ(std::string(c.form) + "\n12345", ToStd(helper.DescribeStartResume(path, 12345)));
    EXPECT_EQ(c.form, ToStd(helper.DescribeClearResume(path)));

    std::string startUpdate, getBlock, updateFile, putBlock, resumeText, gcDownload, gcUpload, putBare;
    // The dated texts and the header blocks they are compared with must come from the same second,
    // since the date is also part of what is signed: one tick between them would change the
    // signature as well as the Date line.
    SameSecond([&] {
      startUpdate = ToStd(helper.DescribeStartUpdate(path));
      updateFile = ToStd(helper.DescribeUpdateFile(path, update, 12345, &extra));
      resumeText = ToStd(helper.DescribeResumeUpload(path, path, resume, 12345, &extra));
      gcDownload = ToStd(helper.DescribeGCDownload(path, "keep 0-9"));
      gcUpload = ToStd(helper.DescribeGCUpload(9876543210123LL, path));
      // The expected blocks come from the storage request itself, so the comparisons below show
      // that the helper passes on the disk's own signed headers. GET is for the texts that make
      // the server read the object, PUT for those that make it write.
      getBlock = ToStd(s3.GetHeaders("GET", c.resource, c.pathStyle, nullptr, nullptr));
      putBlock = ToStd(s3.GetHeaders("PUT", c.resource, c.pathStyle, &extra, nullptr));
      putBare = ToStd(s3.GetHeaders("PUT", c.resource, c.pathStyle, nullptr, nullptr));
    });

    // The GET block is signed for the resource as S3 sees it (with the
    // bucket in front in virtual-host style), independently of GetHeaders.
    const std::string date = BlockValue(getBlock, "Date");
    // An SHA-1 digest has 20 bytes, which Base64 turns into 28 characters with one '=' at the end.
    unsigned char digest[20];
    // The version-2 text to sign: the method, an empty Content-MD5 line, an empty Content-Type
    // line, the date and the resource. The date is taken out of the block under test, so this
    // check needs no clock of its own.
    ComputeHMACSHA1(("GET\n\n\n" + date + "\n" + c.signedResource).c_str(), "secret/key+example", digest);
    EXPECT_EQ("AWS AKIDEXAMPLE:" + ToStd(Base64EncodeToCStr(digest, 20, '=', '+', '/')),
              BlockValue(getBlock, "Authorization"));

    // The line ends differ by description: the start of an update puts CR LF between URL and
    // headers, while the update and resume texts separate their fields with a bare LF. The block
    // itself ends its lines with CR LF in both.
    EXPECT_EQ(std::string(c.url) + "\r\n" + getBlock, startUpdate);
    EXPECT_EQ("ukey-77\n12345\n" + std::string(c.url) + "\n" + putBlock, updateFile);
    // The comparisons above would also hold if both sides dropped the extra headers, so their
    // presence is checked on its own.
    EXPECT_NE(std::string::npos, putBlock.find("x-amz-meta-colour: blue\r\n"));

    const std::string resumeBody =
        "4096\n12345\n" + std::string(c.form) + "\n" + std::string(c.url) + "\n" + putBlock;
    // The length in front counts its own four bytes, hence the 4 added to the body size. A reader
    // can therefore skip the whole description by going that many bytes from the start of the
    // request.
    EXPECT_EQ(testdata::BigEndian32(static_cast<uint32>(4 + resumeBody.size())) + resumeBody, resumeText);

    // The path and the headers are XML-encoded one by one, and the surrounding tags are not. The
    // instructions here hold nothing to escape; the Nimbox test below covers that.
    EXPECT_EQ("<download><path>" + ToStd(XMLEncode(c.url)) + "</path><headers>" + ToStd(XMLEncode(getBlock.c_str())) +
                  "</headers><instructions>keep 0-9</instructions></download>",
              gcDownload);
    // The chunk id is larger than 32 bits can hold (4294967295 at most), so a narrowed id would
    // show here. The PUT block is the one without extra headers, since a repacked chunk is
    // described without metadata.
    EXPECT_EQ("<upload><chunkid>9876543210123</chunkid><path>" + ToStd(XMLEncode(c.url)) + "</path><headers>" +
                  ToStd(XMLEncode(putBare.c_str())) + "</headers></upload>",
              gcUpload);
  }
}

TEST(HelperDescriptions, NimboxTextsCarryTheFullURLAndTheToken) {
  NXRequest nx;
  nx.SetStorageInfo("nx.example.com:8443/v1/AUTH_x", "tok123", false);
  nx.SetBucket("cont", true);
  NXTamberServerRequest helper;
  helper.SetStorageRequest(&nx);
  const std::string url = "https://nx.example.com:8443/v1/AUTH_x/cont/dir/my%20file%2bx.txt";
  // The resume text names two objects. Giving them different paths here shows which comes first;
  // the S3 test passes the same path twice.
  const std::string other = "https://nx.example.com:8443/v1/AUTH_x/cont/other/place";
  const char* const path = "dir/my file+x.txt";
  const CStr extra("X-Object-Meta-Colour: blue\r\n");
  UpdateInfo update;
  update.updateKey = "ukey-9";
  ResumeInfo resume;
  resume.resumeOffset = 77;

  EXPECT_EQ(url + "\n555", ToStd(helper.DescribeStartResume(path, 555)));
  EXPECT_EQ(url, ToStd(helper.DescribeClearResume(path)));

  std::string startUpdate, updateFile, resumeText, gcDownload, gcUpload, plain, withExtra;
  SameSecond([&] {
    startUpdate = ToStd(helper.DescribeStartUpdate(path));
    updateFile = ToStd(helper.DescribeUpdateFile(path, update, 555, &extra));
    resumeText = ToStd(helper.DescribeResumeUpload(path, "other/place", resume, 555, &extra));
    gcDownload = ToStd(helper.DescribeGCDownload(path, "a<b & \"c\"\n"));
    // A negative id is written with its sign, so the number is treated as signed over its whole
    // way into the text.
    gcUpload = ToStd(helper.DescribeGCUpload(-3, path));
    plain = ToStd(nx.GetHeaders(nullptr));
    withExtra = ToStd(nx.GetHeaders(&extra));
  });
  // Makes sure the block used as the expected value does carry the token, as the comparisons below
  // would pass with an empty block on both sides.
  EXPECT_EQ("tok123", BlockValue(plain, "X-Storage-Token"));
  EXPECT_EQ(url + "\r\n" + plain, startUpdate);
  EXPECT_EQ("ukey-9\n555\n" + url + "\n" + withExtra, updateFile);
  const std::string resumeBody = "77\n555\n" + url + "\n" + other + "\n" + withExtra;
  EXPECT_EQ(testdata::BigEndian32(static_cast<uint32>(4 + resumeBody.size())) + resumeBody, resumeText);

  // Every value of the XML elements is escaped: the instructions literally,
  // the header block's line ends as references, so no CR LF is left raw.
  EXPECT_NE(std::string::npos, gcDownload.find("<instructions>a&lt;b &amp; &quot;c&quot;&#xA;</instructions>"));
  EXPECT_EQ("<download><path>" + url + "</path><headers>" + ToStd(XMLEncode(plain.c_str())) +
                "</headers><instructions>a&lt;b &amp; &quot;c&quot;&#xA;</instructions></download>",
            gcDownload);
  EXPECT_EQ(std::string::npos, gcDownload.find('\r'));
  // The reference follows the token at once, so a CR LF comes out as a single &#xA; with no &#xD;
  // in front of it.
  EXPECT_NE(std::string::npos, gcDownload.find("&#xA;X-Storage-Token: tok123&#xA;"));
  EXPECT_EQ("<upload><chunkid>-3</chunkid><path>" + url + "</path><headers>" + ToStd(XMLEncode(plain.c_str())) +
                "</headers></upload>",
            gcUpload);
}

// 300 is 0x012c, so the length needs two non-zero bytes and their order shows: big-endian gives 00
// 00 01 2c, the other order 2c 01 00 00. A length below 256 would leave a mistake between the two
// low bytes harder to see.
TEST(HelperDescriptions, ResumeUploadTextStartsWithItsLengthBigEndian) {
  // Padding one metadata line lengthens the text byte for byte (the
  // signature keeps its length), so both services can be brought to 300.
  S3Request s3;
  ConfigureOffline(s3, "bkt", true);
  S3TamberServerRequest s3Helper;
  s3Helper.SetStorageRequest(&s3);
  NXRequest nx;
  nx.SetStorageInfo("nx.example.com/v1/AUTH_x", "tok", false);
  nx.SetBucket("cont", true);
  NXTamberServerRequest nxHelper;
  nxHelper.SetStorageRequest(&nx);

  struct Case {
    const char* name;
    TamberServerRequest* helper;
    const char* header;
  };
  const Case kCases[] = {{"S3", &s3Helper, "x-amz-meta-pad: "}, {"Nimbox", &nxHelper, "X-Object-Meta-Pad: "}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResumeInfo resume;
    resume.resumeOffset = 1;
    // Builds the whole text with a metadata value of the given number of 'p' characters. The first
    // call measures the text with no padding, the second adds exactly what is needed to reach 300.
    const auto describe = [&](size_t pad) {
      const CStr extra((std::string(c.header) + std::string(pad, 'p') + "\r\n").c_str());
      return ToStd(c.helper->DescribeResumeUpload("f", "f", resume, 2, &extra));
    };
    const size_t base = describe(0).size();
    // Must hold before the subtraction below: both numbers are unsigned, so a base above 300 would
    // wrap to a huge padding.
    ASSERT_LT(base, 300u);
    const std::string text = describe(300 - base);
    ASSERT_EQ(300u, text.size());
    // The explicit length is needed because the text starts with zero bytes; built from the
    // pointer alone the string would be empty.
    EXPECT_EQ(std::string("\x00\x00\x01\x2c", 4), text.substr(0, 4));
    // Offset 1 and size 2 follow the length directly, with nothing between the binary prefix and
    // the first digit.
    EXPECT_EQ("1\n2\n", text.substr(4, 4));
  }
}

// ---- Helper path, host and scheme ----------------------------------------------------------

TEST(HelperFraming, ServerPathEncodesTheTicketAndChecksTheMachineKey) {
  // The bucket id comes from the storage request and the ticket from the helper; BuildServerPath
  // joins the two with the machine key it is handed.
  OfflineHelper offline(4242);
  TestS3Helper& helper = offline.helper;
  // Of these characters the slash, the plus sign and the space change: '/' becomes %2f, '+'
  // becomes %2b with lower-case digits, and the space becomes '+'. The marks ~*'()!._- stay as
  // they are.
  helper.SetLoginTicket("a/b+c d~*'()!._-Z9");
  EXPECT_EQ("/tambertools/startresume?loginticket=a%2fb%2bc+d~*'()!._-Z9&bucketid=4242&machinekey=" +
                std::string(kHelperMachineKey),
            ToStd(helper.BuildServerPath("/tambertools/startresume", kHelperMachineKey)));
  // An empty machine key is accepted and leaves the field in place with no value. Copy requests
  // are sent that way, as the Nimbox copy test checks.
  EXPECT_EQ("/tambertools/copy?loginticket=a%2fb%2bc+d~*'()!._-Z9&bucketid=4242&machinekey=",
            ToStd(helper.BuildServerPath("/tambertools/copy", "")));

  // The machine key goes in unencoded: only text that cannot reshape the
  // query is taken.
  struct Case {
    const char* key;
    bool accepted;
  };
  // Letters, digits and the marks - . _ ~ pass. The rest is refused by what it could do in a URL:
  // & and = start or split a field, # cuts the query off, a percent sign brings in an encoded one,
  // and a line end would start a header of its own. A space, a tab, a plus sign, a slash and a
  // question mark are refused too.
  const Case kCases[] = {
      {"0123456789abcdefABCDEF", true}, {"key-with._~", true},     {"k&bucketid=1", false},
      {"k#fragment", false},            {"k?x=1", false},          {"k y", false},
      {"k\tz", false},                  {"k%26bucketid%3d1", false}, {"k=v", false},
      {"k\r\nHost: evil", false},       {"k+1", false},            {"k/../x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    if (c.accepted) {
      EXPECT_NO_THROW(helper.BuildServerPath("/p", c.key));
    } else {
      const OVException e = ExpectFailure([&] { helper.BuildServerPath("/p", c.key); });
      EXPECT_EQ(xInvalidSettingsData, e.GetCode());
      // The key names the computer; the message leaves it out.
      EXPECT_EQ(std::string::npos, std::string(e.GetErrorDetails()).find(c.key));
    }
  }

  // With neither a storage request nor a ticket set, the call fails on an assertion instead of
  // giving a path with empty fields.
  TestS3Helper unset;
  EXPECT_EQ(xAssertFailed, ExpectFailure([&] { unset.BuildServerPath("/p", kHelperMachineKey); }).GetCode());
}

// A login or a reconfiguration sets the ticket and the helper host while
// the disk's other threads are in operations that read them: each read sees
// one whole value, never a text freed or half replaced under it.
TEST(HelperFraming, TheTicketAndTheHostChangeWhileOperationsReadThem) {
  OfflineHelper offline(7);
  TestS3Helper& helper = offline.helper;
  // The two values differ in letter and in length, so a mixture of both or a cut-off copy equals
  // neither. The letters pass the query encoding unchanged, which lets the readers compare the
  // ticket as it stands in the path.
  const std::string tickets[] = {std::string(200, 'a'), std::string(300, 'b')};
  const std::string hosts[] = {"first.helper.example" + std::string(100, '1'),
                               "second.helper.example" + std::string(100, '2')};
  // Both values are set before a reader starts. A reader that found them unset would throw inside
  // its thread, and an exception leaving a thread ends the whole process.
  helper.SetLoginTicket(tickets[0].c_str());
  helper.SetKestrumServer(hosts[0].c_str());
  std::atomic<bool> done{false};
  // Swaps both values 200000 times with i % 2, then raises the flag the readers loop on, so
  // reading goes on for as long as the changes do.
  std::thread changer([&] {
    for (int i = 0; i < 200000; ++i) {
      helper.SetLoginTicket(tickets[i % 2].c_str());
      helper.SetKestrumServer(hosts[i % 2].c_str());
    }
    done = true;
  });
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string path = ToStd(helper.BuildServerPath("/p", kHelperMachineKey));
        // The first '=' ends "loginticket" and the first '&' starts the bucket id, so the text
        // between them is the ticket: from "/p?loginticket=aaa&bucketid=7" it takes "aaa".
        const std::string ticket = path.substr(path.find('=') + 1, path.find('&') - path.find('=') - 1);
        // Mismatches are counted in an atomic and judged once after the threads have ended, which
        // keeps a broken run from printing a failure for each of many thousands of reads.
        if (ticket != tickets[0] && ticket != tickets[1]) ++torn;
        const std::string host = ToStd(helper.GetKestrumServer());
        if (host != hosts[0] && host != hosts[1]) ++torn;
        // The result is not looked at. The call is here for its reads, which run beside the
        // changes like the others.
        helper.UseSSLForHelper();
      }
    });
  }
  // The changer is joined first because the readers leave their loop only after it has set the
  // flag.
  changer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, torn.load());
}

// The choice goes by the first two letters, in lower case: "europe" and "eu-west.helper.example"
// both give the European host, while "EU" and "neu.helper.example" are taken as host names. A port
// given with the name is kept.
TEST(HelperFraming, KestrumServerNamesTheHostAndEuSelectsTheEuropeanOne) {
  struct Case {
    const char* name;
    std::string host;
  };
  const std::string european = TamberServerRequest::kDefaultEuropeanHelperHost;
  const Case kCases[] = {
      {"eu", european},
      {"eu-west.helper.example", european},
      {"europe", european},
      {"EU", "EU"},
      {"neu.helper.example", "neu.helper.example"},
      {"helper.example.com:8443", "helper.example.com:8443"},
  };
  for (const Case& c : kCases) {
    S3TamberServerRequest helper;
    helper.SetKestrumServer(c.name);
    EXPECT_EQ(c.host, ToStd(helper.GetKestrumServer())) << c.name;
  }

  S3TamberServerRequest helper;
  const OVException e = ExpectFailure([&] { helper.SetKestrumServer(""); });
  EXPECT_EQ(xAssertFailed, e.GetCode());
  // The error text is the condition that failed, so renaming the variable behind it changes this
  // expectation.
  EXPECT_EQ("kestrumServer.NotEmpty()", ToStd(e.GetErrorDetails()));
  EXPECT_EQ(xAssertFailed, ExpectFailure([&] { helper.SetKestrumServer(nullptr); }).GetCode());

  // The European host is a setting.
  TamberServerRequest::SetEuropeanHelperHost("eu.helper.test");
  // The name is set again after each change of the European host, so the test does not depend on
  // whether the host is picked when the name is set or when it is read.
  helper.SetKestrumServer("eu2");
  EXPECT_EQ("eu.helper.test", ToStd(helper.GetKestrumServer()));
  // Null brings the built-in host back. The setting is static and shared by all helpers in the
  // process, so leaving the test value would reach the tests that run after this one.
  TamberServerRequest::SetEuropeanHelperHost(nullptr);
  helper.SetKestrumServer("eu2");
  EXPECT_EQ(european, ToStd(helper.GetKestrumServer()));
}

// The ticket and the machine key travel in every query: a helper host that
// is not this machine is always reached over HTTPS, even when the disk's
// storage request is plain. A local proxy shows what would leave the
// machine: a CONNECT carries only the host, a plain request the whole query.
TEST(HelperFraming, OnlyLoopbackHelperHostsAreReachedOverPlainHTTP) {
  // Plain HTTP needs both a loopback host and a storage request without TLS. The three cases turn
  // off one condition at a time and then meet both: remote and plain gives HTTPS, loopback with
  // TLS gives HTTPS, loopback and plain gives HTTP.
  struct Case {
    const char* name;
    const char* host;
    bool storageTLS;
    bool expectPlain;
  };
  const Case kCases[] = {
      {"remote host, plain storage", "helper.example.com", false, false},
      {"loopback, TLS storage", "localhost:9", true, false},
      {"loopback, plain storage", "127.0.0.1:9", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Plays a proxy that refuses tunnels. An HTTPS request starts with CONNECT and gets no further
    // than the 403; a plain one arrives here complete and is answered with an empty 200, which is
    // enough for GCComplete.
    localhttp::Server proxy([](int fd, const localhttp::Request& request, localhttp::Server&) {
      if (request.method == "CONNECT") {
        localhttp::Server::Send(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return false;
      }
      localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", ""));
      return true;
    });
    S3Request s3;
    ConfigureOffline(s3, "bkt", true);
    s3.SetUseSSL(c.storageTLS);
    TestS3Helper helper;
    helper.SetStorageRequest(&s3);
    helper.SetKestrumServer(c.host);
    helper.SetLoginTicket("secret-ticket");
    // With the proxy set, the helper names are not contacted themselves, so the made-up host and
    // port 9 need nothing listening on them.
    helper.SetProxyServer(("http://" + proxy.host()).c_str());
    EXPECT_EQ(!c.expectPlain, helper.UseSSLForHelper());
    try {
      helper.GCComplete(kHelperMachineKey, "s1");
    } catch (OVException&) {
      // The tunnel is refused (and retried as a dropped connection):
      // nothing more to see there.
    }
    const std::vector<localhttp::Request> requests = proxy.requests();
    // Must stop the test case here, since front() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    const localhttp::Request& first = requests.front();
    if (c.expectPlain) {
      EXPECT_EQ("GET", first.method);
      // A plain request to a proxy names its target as a full URL, so the whole query can be seen.
      // The bucket id is 0 because this storage request was given none.
      EXPECT_EQ("http://127.0.0.1:9/tambertools/gccomplete?loginticket=secret-ticket&bucketid=0&machinekey=" +
                    std::string(kHelperMachineKey) + "&sessionid=s1",
                first.target);
    } else {
      // The refused tunnel may be tried more than once, so the check covers each recorded request,
      // its target and its headers, and not just the first.
      for (const localhttp::Request& r : requests) {
        EXPECT_EQ("CONNECT", r.method);
        EXPECT_EQ(std::string::npos, (r.target + r.headers).find("secret-ticket"));
        EXPECT_EQ(std::string::npos, (r.target + r.headers).find(kHelperMachineKey));
      }
    }
  }
}

// ---- Attempt loop and startresume against a scripted server ----------------------------------

namespace {

// Answers each request with the next text of its script ("" closes the
// connection without an answer), then with 404.
class ScriptedHelper {
 public:
  // Hands out the answers in order over all connections, not per connection, so a client that
  // reconnects for its next attempt goes on in the script where it stopped.
  explicit ScriptedHelper(std::vector<std::string> answers)
      : answers_(std::move(answers)),
        server_([this](int fd, const localhttp::Request&, localhttp::Server&) {
          const size_t i = next_++;
          // An attempt beyond the script gets an answer instead of a hanging connection, and the
          // request is still recorded, so the counts in the tests show it.
          if (i >= answers_.size()) {
            localhttp::Server::Send(fd, localhttp::Server::Answer(404, "Not Found", "script ended"));
            return true;
          }
          if (answers_[i].empty()) return false;
          localhttp::Server::Send(fd, answers_[i]);
          return true;
        }) {}

  std::string host() const { return server_.host(); }
  std::vector<localhttp::Request> requests() const { return server_.requests(); }

 private:
  std::vector<std::string> answers_;
  // Atomic, so that each request takes its own index whichever thread the server calls the handler
  // on.
  std::atomic<size_t> next_{0};
  // Declared last: the handler uses the answers and the index through this, so both must exist
  // before the server can take a request and must outlive it.
  localhttp::Server server_;
};

// The reason phrase is a plain "X" because the tests judge by status and body. Extra headers must
// bring their own CR LF at the end.
std::string HelperAnswer(int status, const std::string& body = "", const std::string& extraHeaders = "") {
  return localhttp::Server::Answer(status, "X", body, extraHeaders);
}

// A refusal in the form S3 uses for a clock that is off: the code names the reason and ServerTime
// gives the time the client can correct itself by.
std::string SkewAnswer(int64 serverTime) {
  char iso[kISO8601TimeSize];
  FormatISO8601Time(serverTime, iso);
  return HelperAnswer(403,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>RequestTimeTooSkewed</Code>"
                "<Message>too far</Message><ServerTime>" +
                    std::string(iso) + "</ServerTime></Error>");
}

std::string RFC1123(int64 t) {
  char text[kRFC1123DateSize];
  return FormatRFC1123Date(t, text);
}

// A refusal without a body leaves the Date header as the one hint at a wrong clock. The attempt
// loop tests use it with a far and a near time.
std::string BodilessWithDate(int64 date) { return HelperAnswer(403, "", "Date: " + RFC1123(date) + "\r\n"); }

// A helper on the scripted server, over plain HTTP (loopback) with an S3
// disk in path style.
struct ScriptedSetup {
  S3Request s3;
  TestS3Helper helper;

  explicit ScriptedSetup(const std::string& host) {
    s3.SetEndpointHost("s3.example.com");
    s3.SetKeys("AKIDEXAMPLE", "secret");
    // No store is behind the made-up endpoint to settle a version-4 region.
    s3.SetSignatureVersion(S3Request::kSignatureV2);
    s3.SetBucket("bkt", true);
    // The scripted server speaks plain HTTP. The helper does so too only if the storage request is
    // plain, even for a loopback host, so without this line it would try TLS here.
    s3.SetUseSSL(false);
    s3.SetBucketID(7);
    helper.SetStorageRequest(&s3);
    helper.SetKestrumServer(host.c_str());
    helper.SetLoginTicket("tk");
  }
};

// Repeats the ticket and the bucket id that ScriptedSetup sets, in the order BuildServerPath
// writes them. Further fields such as the session id are appended to it.
const std::string kQuery = "?loginticket=tk&bucketid=7&machinekey=" + std::string(kHelperMachineKey);
const std::string kSessionAnswer = "<gcstart><sessionid>s-123</sessionid></gcstart>";

// Uses the steady clock, so a correction of the system time during a test cannot make a wait look
// shorter or longer.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(HelperAttemptLoop, RetriesRepairsTheClockAndFailsAsTheAnswersSay) {
  // Taken once for the whole table, while the client works out its offset when an answer arrives.
  // The later a case runs, the more the two drift apart, which is what the tolerance of five
  // seconds further down allows for.
  const int64 now = GetCurrentUnixTime();
  const std::string ok = HelperAnswer(200, kSessionAnswer);
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int expectedCode;  // 0: success
    size_t expectedRequests;
    int64 expectedOffset;
    // Compared on a failure only. The 200 in the successful cases is there to fill the table.
    int expectedStatus;
  };
  // Five attempts are the limit for skews and server errors alike, and the "ok" after them must
  // stay unused. Five equal skews leave an offset of 3600, not five times that, as it is measured
  // against the real clock each time. A bodiless 403 counts as a clock problem at two hours but
  // not at one minute. The last of the five server errors is a 502, which shows that the final
  // answer's status is the one reported.
  const Case kCases[] = {
      {"skew on the first attempt is corrected", {SkewAnswer(now + 3600), ok}, 0, 2, 3600, 200},
      {"skew on every attempt fails on the fifth", {SkewAnswer(now + 3600), SkewAnswer(now + 3600),
        SkewAnswer(now + 3600), SkewAnswer(now + 3600), SkewAnswer(now + 3600), ok},
       xHTTPBadResult, 5, 3600, 403},
      {"skew naming no readable time falls back to the Date",
       {HelperAnswer(403, "<Error><Code>RequestTimeTooSkewed</Code><ServerTime>soon</ServerTime></Error>",
               "Date: " + RFC1123(now - 900) + "\r\n"),
        ok},
       0, 2, -900, 200},
      {"bodiless 403 with a far Date is corrected", {BodilessWithDate(now - 7200), ok}, 0, 2, -7200, 200},
      {"bodiless 403 with a near Date fails", {BodilessWithDate(now + 60), ok}, xHTTPBadResult, 1, 0, 403},
      {"403 with a body fails", {HelperAnswer(403, "go away"), ok}, xHTTPBadResult, 1, 0, 403},
      {"server errors are retried at once", {HelperAnswer(500), HelperAnswer(503), ok}, 0, 3, 0, 200},
      {"five server errors fail", {HelperAnswer(500), HelperAnswer(500), HelperAnswer(500), HelperAnswer(500), HelperAnswer(502), ok},
       xHTTPBadResult, 5, 0, 502},
      {"404 fails at once", {HelperAnswer(404, "none"), ok}, xHTTPBadResult, 1, 0, 404},
      {"a dropped connection is retried", {"", "", ok}, 0, 3, 0, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server and a new helper for each case: the script starts at its first answer, and a
    // clock offset from an earlier case cannot reach those that expect 0.
    ScriptedHelper server(c.answers);
    ScriptedSetup setup(server.host());
    if (c.expectedCode == 0) {
      EXPECT_EQ("s-123", ToStd(setup.helper.GCStart(kHelperMachineKey, "guid-1")));
    } else {
      const OVException e = ExpectFailure([&] { setup.helper.GCStart(kHelperMachineKey, "guid-1"); });
      EXPECT_EQ(c.expectedCode, e.GetCode());
      EXPECT_EQ(c.expectedStatus, e.GetResultCode());
    }
    EXPECT_NEAR(static_cast<double>(c.expectedOffset), setup.helper.GetClockOffset(), 5.0);
    const std::vector<localhttp::Request> requests = server.requests();
    ASSERT_EQ(c.expectedRequests, requests.size());
    for (const localhttp::Request& r : requests) {
      EXPECT_EQ("GET", r.method);
      // Each attempt repeats the same target. A repaired clock changes nothing in it, as the query
      // holds no time.
      EXPECT_EQ("/tambertools/gcstart" + kQuery + "&backupguid=guid-1", r.target);
    }
  }
}

TEST(HelperAttemptLoop, GCAnswersWithoutASessionFailQuotingTheBody) {
  struct Case {
    const char* body;
    int code;
    const char* message;
  };
  // The session id counts only inside a gcstart root, so the second body fails although it has a
  // sessionid element. XML that parses but lacks the id and text that does not parse give
  // different codes. An empty body belongs to the second kind and leaves nothing behind the colon.
  const Case kCases[] = {
      {"<gcstart><other>x</other></gcstart>", xBadXML, "GCStart XML missing sessionid: <gcstart><other>x</other></gcstart>"},
      {"<other><sessionid>x</sessionid></other>", xBadXML, "GCStart XML missing sessionid: <other><sessionid>x</sessionid></other>"},
      {"no xml here", xXMLParseFailed, "Failed to parse GCStart XML: no xml here"},
      {"", xXMLParseFailed, "Failed to parse GCStart XML: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    ScriptedHelper server({HelperAnswer(200, c.body)});
    ScriptedSetup setup(server.host());
    const OVException e = ExpectFailure([&] { setup.helper.GCStart(kHelperMachineKey, "g"); });
    EXPECT_EQ(c.code, e.GetCode());
    EXPECT_EQ(c.message, ToStd(e.GetErrorDetails()));
  }
}

TEST(HelperAttemptLoop, GCCallsSendTheirDescriptionsToTheirPaths) {
  // The fifth answer would let a repeated upload succeed. It must stay unused, which the count of
  // four requests below confirms.
  ScriptedHelper server({HelperAnswer(200), HelperAnswer(200), HelperAnswer(200), HelperAnswer(500), HelperAnswer(200)});
  ScriptedSetup setup(server.host());
  setup.helper.GCDownloadAndRepackChunk(kHelperMachineKey, "s-1", "keep <all>", "vault/c 1");
  setup.helper.GCUploadChunk(kHelperMachineKey, "s-1", 12345678901LL, "vault/c 2");
  setup.helper.GCComplete(kHelperMachineKey, "s-1");
  // A server error after the body went out is not sent again: the server
  // may have acted on it.
  const OVException e = ExpectFailure([&] { setup.helper.GCUploadChunk(kHelperMachineKey, "s-1", 1, "vault/c 3"); });
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  EXPECT_EQ(500, e.GetResultCode());

  const std::vector<localhttp::Request> requests = server.requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/tambertools/gcdownload" + kQuery + "&sessionid=s-1", requests[0].target);
  // The path is the path-style URL without a host, as the descriptions give it for this disk, and
  // its header block starts with the date.
  EXPECT_EQ(0u, requests[0].body.find("<download><path>/bkt/vault/c%201</path><headers>Date: "));
  // The '<' is escaped and the '>' is left as it is, which XML allows in text. A check written
  // with &gt; would fail.
  EXPECT_NE(std::string::npos, requests[0].body.find("<instructions>keep &lt;all></instructions></download>"));
  EXPECT_EQ("POST", requests[1].method);
  EXPECT_EQ("/tambertools/gcupload" + kQuery + "&sessionid=s-1", requests[1].target);
  EXPECT_EQ(0u, requests[1].body.find("<upload><chunkid>12345678901</chunkid><path>/bkt/vault/c%202</path>"));
  EXPECT_EQ("GET", requests[2].method);
  EXPECT_EQ("/tambertools/gccomplete" + kQuery + "&sessionid=s-1", requests[2].target);
  // Completing a session is a GET: the session id in the query says all there is to say.
  EXPECT_EQ("", requests[2].body);
}

TEST(HelperStartResume, AnswersAreReadAsTheRulesSay) {
  // The offset is larger than 32 bits can hold, an unknown element stands among the known ones,
  // and a second, empty crypttype follows the first. The successful cases expect "aes", so the
  // empty one must not wipe out the value read before it.
  const std::string info =
      "<resumeinfo><crypttype>aes</crypttype><cryptsalt>s4lt</cryptsalt><resumeoffset>123456789012</resumeoffset>"
      "<currenthash>0123456789abcdef0123456789abcdef</currenthash><other>x</other><crypttype></crypttype>"
      "</resumeinfo>";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int expectedCode;
    // Compared as the beginning of the message. An empty text matches at position 0 of whatever
    // the message is, so those cases check the code alone.
    const char* messageStart;
    size_t expectedRequests;
    int64 expectedOffset;
  };
  // The rules differ from those of GCStart in two places. A connection dropped after the request
  // was sent is not tried again but fails at once, and a 403 means busy: the client waits and asks
  // again instead of failing or looking at the clock. Server errors are repeated up to five
  // attempts as there.
  const Case kCases[] = {
      {"empty answer: nothing held", {HelperAnswer(200)}, 0, "", 1, 0},
      {"resumeinfo", {HelperAnswer(200, info)}, 0, "", 1, 123456789012LL},
      {"500s retried at once", {HelperAnswer(500), HelperAnswer(500), HelperAnswer(200, info)}, 0, "", 3, 123456789012LL},
      {"five 500s fail", {HelperAnswer(500), HelperAnswer(500), HelperAnswer(500), HelperAnswer(500), HelperAnswer(500)}, xHTTPBadResult, "", 5, 0},
      {"other status fails", {HelperAnswer(404, "none"), HelperAnswer(200, info)}, xHTTPBadResult, "", 1, 0},
      {"not XML", {HelperAnswer(200, "oops <")}, xXMLParseFailed, "Failed to parse resume server data (", 1, 0},
      {"another root", {HelperAnswer(200, "<other/>")}, xMissingResumeOffset, "Invalid resume server data (", 1, 0},
      {"a dropped connection is no send failure", {"", HelperAnswer(200, info)}, xRecvDisconnected, "", 1, 0},
      {"403 waits and asks again", {HelperAnswer(403), HelperAnswer(200, info)}, 0, "", 2, 123456789012LL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHelper server(c.answers);
    ScriptedSetup setup(server.host());
    ResumeInfo resume;
    // Whatever an earlier answer left there.
    resume.resumeOffset = 99;
    resume.cryptType = "old";
    resume.currentHash = "0000";
    const auto start = std::chrono::steady_clock::now();
    if (c.expectedCode == 0) {
      setup.helper.StartResume(kHelperMachineKey, "dir/a b.bin", 5000, resume);
      EXPECT_EQ(c.expectedOffset, resume.resumeOffset);
      if (c.expectedOffset != 0) {
        EXPECT_EQ("aes", ToStd(resume.cryptType));
        EXPECT_EQ("s4lt", ToStd(resume.cryptSalt));
        EXPECT_EQ("0123456789abcdef0123456789abcdef", ToStd(resume.currentHash));
      } else {
        // An empty answer means nothing is held, so the old values set above must be gone. An old
        // hash or crypt type left beside offset 0 would describe data the server does not have.
        EXPECT_TRUE(resume.cryptType.IsEmpty() && resume.cryptSalt.IsEmpty() && resume.currentHash.IsEmpty());
      }
    } else {
      const OVException e = ExpectFailure([&] { setup.helper.StartResume(kHelperMachineKey, "dir/a b.bin", 5000, resume); });
      EXPECT_EQ(c.expectedCode, e.GetCode()) << e.GetChainText();
      EXPECT_EQ(0u, std::string(e.GetErrorDetails()).find(c.messageStart)) << e.GetErrorDetails();
    }
    // Picks the busy case by its first answer. The wait is about 3.75 seconds, and the limit lies
    // a little below it.
    if (c.answers.front() == HelperAnswer(403)) {
      EXPECT_GE(SecondsSince(start), 3.7);
    }
    const std::vector<localhttp::Request> requests = server.requests();
    ASSERT_EQ(c.expectedRequests, requests.size());
    for (const localhttp::Request& r : requests) {
      EXPECT_EQ("POST", r.method);
      EXPECT_EQ("/tambertools/startresume" + kQuery, r.target);
      // Each attempt sends the whole description again: the form-encoded path, "dir/a b.bin" as
      // dir%2fa+b.bin below the bucket, and the stated size.
      EXPECT_EQ("/bkt/dir%2fa+b.bin\n5000", r.body);
    }
  }
}

TEST(HelperStartResume, FiveBusyAnswersWaitEachTimeThenReadTheLastBody) {
  // The sixth answer must not be fetched. Its root element is not resumeinfo, so reading it would
  // make the call fail instead of returning offset 0.
  ScriptedHelper server({HelperAnswer(403), HelperAnswer(403), HelperAnswer(403), HelperAnswer(403), HelperAnswer(403), HelperAnswer(200, "<x/>")});
  ScriptedSetup setup(server.host());
  ResumeInfo resume;
  const auto start = std::chrono::steady_clock::now();
  setup.helper.StartResume(kHelperMachineKey, "f", 1, resume);
  // The client waits after the fifth refusal too: 5 * 3.75 = 18.75 seconds, less a tenth for
  // inexact timing. This test therefore takes close to twenty seconds.
  EXPECT_GE(SecondsSince(start), 5 * 3.75 - 0.1);
  // After the last wait the body of the fifth refusal is read like that of a normal answer. It is
  // empty, which means nothing is held.
  EXPECT_EQ(0, resume.resumeOffset);
  EXPECT_EQ(5u, server.requests().size());
}

// The file shrank after its size was taken: the body behind the held head
// ends before the size the description announced. The upload must fail at
// once as a short file, not leave the server waiting for the rest until its
// time-out, nor hand it a deflated body that ends as if whole.
TEST(HelperResumeUpload, FileEndingEarlyBehindTheHeldHeadFailsAsInsufficientData) {
  const std::string data = PatternBytes(50000, 13);
  struct Case {
    const char* name;
    int64 offset;
    bool compress;
  };
  const Case kCases[] = {{"from the start", 0, false}, {"behind a held head", 1000, false},
                         {"deflated", 1000, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The answer is the one a complete upload would get, with the right ETag. A client that ended
    // its body early without noticing would take it as success, so the failure has to come from
    // counting what was read.
    ScriptedHelper server({HelperAnswer(200, "", "ETag: \"" + Md5Hex(data) + "\"\r\n")});
    ScriptedSetup setup(server.host());
    // The description announces 50000 bytes and the source ends after 30000. With 1000 bytes held
    // by the server, 29000 of the 49000 still due can be sent.
    const std::string shorter = data.substr(0, 30000);
    MemorySource source{&shorter};
    ResumeInfo resume;
    resume.resumeOffset = c.offset;
    // The hash must match the first bytes of the file. Otherwise the upload would fail before
    // sending anything, as a local file that differs, and not reach the early end.
    if (c.offset > 0) resume.currentHash = Md5Hex(data.substr(0, static_cast<size_t>(c.offset))).c_str();
    const OVException e = ExpectFailure([&] {
      setup.helper.ResumeUpload(kHelperMachineKey, "f", "f", resume, static_cast<int64>(data.size()), ReadFromMemory,
                                &source, nullptr, nullptr, nullptr, nullptr, c.compress, nullptr);
    });
    // Looks through the whole chain, since the reader's error may be wrapped in another by the
    // time it arrives here.
    EXPECT_NE(nullptr, e.FindCode(xInsufficientData)) << e.GetChainText();
  }
}

// ---- Through the helper stand-in, against the local store ---------------------------------------

namespace {

// Delivers the data from the start and stops the transfer after abortAt
// bytes, as a user cancelling an upload does.
struct AbortingSource {
  // Borrowed, so the string must outlive the transfer. abortAt must not be larger than its size,
  // because ReadThenAbort does not check that.
  const std::string* data = nullptr;
  size_t position = 0;
  size_t abortAt = 0;
};

// Hands over exactly abortAt bytes and throws on the call after that. With abortAt 120000 and a
// buffer of 50000 the calls give 50000, 50000 and 20000 bytes, and the fourth throws. The
// exception passes through the upload code, which has to drop the connection on its way out.
bool ReadThenAbort(char* buffer, int* outCount, int maxCount, void* readData) {
  AbortingSource* source = static_cast<AbortingSource*>(readData);
  if (source->position >= source->abortAt) OV_THROW(xOperationAborted, "Upload cancelled");
  size_t n = std::min(source->abortAt - source->position, static_cast<size_t>(maxCount));
  memcpy(buffer, source->data->data() + source->position, n);
  source->position += n;
  *outCount = static_cast<int>(n);
  return true;
}

// Reads from the store with the disk's own request and not through the helper, so what it returns
// shows what the helper really stored.
std::string ReadObject(BaseStorageRequest& request, const std::string& name) {
  ReadResult result;
  request.ReadFile(name.c_str(), CollectData, CollectHeaders, &result, 0);
  return result.data;
}

void WriteObject(BaseStorageRequest& request, const std::string& name, const std::string& data) {
  MemorySource source{&data};
  request.WriteFile(name.c_str(), static_cast<int64>(data.size()), ReadFromMemory, &source, false, nullptr, nullptr);
}

// Counts by the path in front of the query. The "?" belongs to the comparison, so a longer path
// with the same beginning is not counted, and rfind with position 0 looks at the start of the
// target only.
size_t CountRequests(const standin::StandIn& server, const std::string& method, const std::string& path) {
  size_t n = 0;
  for (const standin::LoggedRequest& r : server.Requests()) {
    if (r.method == method && r.target.rfind(path + "?", 0) == 0) ++n;
  }
  return n;
}

// The last request to path; requests must outlive the result.
const standin::LoggedRequest* LastRequest(const std::vector<standin::LoggedRequest>& requests,
                                          const std::string& path) {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->target.rfind(path + "?", 0) == 0) return &*it;
  }
  return nullptr;
}
// Refuses a temporary list at compile time: the returned pointer leads into the vector and would
// dangle as soon as the statement ended. Callers keep the list in a variable first.
const standin::LoggedRequest* LastRequest(std::vector<standin::LoggedRequest>&&, const std::string&) = delete;

// The two S3 disks differ in addressing, in TLS and in signature version at once, so together they
// cover both ways for each without a disk for every combination.
enum class Disk { kS3PathTLS, kS3VirtualHostPlain, kNimbox };

// Used in messages and, with other characters replaced, in the names of the parameterized tests,
// so two disks must not share a name.
const char* DiskName(Disk disk) {
  switch (disk) {
    case Disk::kS3PathTLS: return "S3 path style over TLS";
    case Disk::kS3VirtualHostPlain: return "S3 virtual host over plain HTTP";
    default: return "Nimbox";
  }
}

// One online disk in the store with its helper client on a fresh stand-in:
// a bucket (container) of its own, removed afterwards.
class HelperDisk {
 public:
  HelperDisk(const objectstore::ObjectStoreEnv& env, Disk disk, const std::vector<std::string>& standInArgs = {})
      : env_(env), disk_(disk), bucket_(objectstore::UniqueBucketName()) {
    const bool tls = disk != Disk::kS3VirtualHostPlain;
    std::vector<std::string> args = {"--s3-host", env.S3Host(), "--ca-file", env.CAFile(), "--ticket", kHelperTicket,
                                     "--machine-key", kHelperMachineKey, "--crypt-type", "aes256", "--crypt-salt", "pepper"};
    args.insert(args.end(), standInArgs.begin(), standInArgs.end());
    server_ = std::make_unique<standin::StandIn>("helperserver.py", args, tls);
    if (disk == Disk::kNimbox) {
      storage_ = nimboxtest::OpenNimboxContainer(env, bucket_, error_);
      // Leaves helper_ empty too. ok() then reports false, error() gives the reason, and the
      // destructor finds nothing to remove.
      if (storage_ == nullptr) return;
      helper_ = std::make_unique<NXTamberServerRequest>();
    } else {
      auto s3 = std::make_unique<S3Request>();
      s3test::Configure(*s3, env);
      // The bucket is created over the ordinary endpoint. Only then is the request turned to the
      // address and scheme under test, and the bucket is set again in the style that goes with
      // them.
      s3->CreateAndSetBucket(bucket_.c_str(), nullptr);
      if (disk == Disk::kS3PathTLS) {
        s3->SetEndpointHost(env.TLSHost().c_str());
        s3->SetUseSSL(true);
        s3->SetBucket(bucket_.c_str(), true);
        // The stand-in replays path-style descriptions on the store's plain
        // port, not on the TLS host the disk talks to: only version 2 signs
        // no host. The other S3 disk carries version 4 through the helper.
        s3->SetSignatureVersion(S3Request::kSignatureV2);
      } else {
        s3->SetEndpointHost(env.Get("OBJSTORE_S3_VHOST_DOMAIN").c_str());
        s3->SetUseSSL(false);
        s3->SetBucket(bucket_.c_str(), false);
      }
      storage_ = std::move(s3);
      helper_ = std::make_unique<S3TamberServerRequest>();
    }
    // Some bucket id other than 0, so that the query carries a real value.
    storage_->SetBucketID(31);
    storage_->SetBandwidthReporter(&reporter_);
    // The helper gets a plain pointer, while storage_ stays the owner.
    helper_->SetStorageRequest(storage_.get());
    helper_->SetKestrumServer(server_->host().c_str());
    helper_->SetLoginTicket(kHelperTicket);
  }

  // Runs at the end of a test whether it passed or not. Errors are turned into test failures here,
  // since an exception leaving a destructor would end the process.
  ~HelperDisk() {
    if (storage_ == nullptr) return;
    try {
      if (disk_ == Disk::kNimbox) {
        // The extra containers belong to the same account, so the disk's own request can remove
        // them.
        for (const std::string& name : extraContainers) storage_->DeleteBucketAndContents(name.c_str());
        storage_->DeleteBucketAndContents(bucket_.c_str());
      } else {
        // Uses a new request with the ordinary settings, so cleaning up does not depend on the TLS
        // or virtual-host address the disk was tested with, nor on what a test changed in its
        // request.
        S3Request cleaner;
        s3test::Configure(cleaner, env_);
        cleaner.DeleteBucketAndContents(bucket_.c_str());
      }
    } catch (OVException& e) {
      ADD_FAILURE() << "cleaning up: " << e.GetChainText();
    }
  }

  bool ok() const { return server_->ok() && storage_ != nullptr; }
  std::string error() const { return error_.empty() ? server_->error() : error_; }
  TamberServerRequest& helper() { return *helper_; }
  BaseStorageRequest& storage() { return *storage_; }
  standin::StandIn& server() { return *server_; }
  CountingReporter& reporter() { return reporter_; }
  const std::string& bucket() const { return bucket_; }
  Disk disk() const { return disk_; }
  // Containers a test creates beside the disk's own. The destructor removes them for a Nimbox disk
  // and does not look at them for S3.
  std::vector<std::string> extraContainers;

 private:
  const objectstore::ObjectStoreEnv& env_;
  Disk disk_;
  std::string bucket_;
  std::string error_;
  std::unique_ptr<standin::StandIn> server_;
  std::unique_ptr<BaseStorageRequest> storage_;
  // Declared after storage_, to which it holds a pointer, so it is destroyed before it.
  std::unique_ptr<TamberServerRequest> helper_;
  CountingReporter reporter_;
};

class HelperStoreTest : public ::testing::TestWithParam<Disk> {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    env_ = &env;
    ASSERT_TRUE(standin::InstallStoreCA());
  }

  // An ASSERT cannot be used in a function that returns a value, so a disk that did not open is
  // reported here and returned all the same. Each test has to stop itself with
  // ASSERT_TRUE(disk->ok()).
  std::unique_ptr<HelperDisk> MakeDisk(const std::vector<std::string>& standInArgs = {}) {
    auto disk = std::make_unique<HelperDisk>(*env_, GetParam(), standInArgs);
    EXPECT_TRUE(disk->ok()) << disk->error();
    return disk;
  }

  // Uploads abortAt bytes of data behind an empty resume state and stops;
  // then waits until the stand-in offers the head it kept.
  static ResumeInfo InterruptUpload(HelperDisk& disk, const std::string& path, const std::string& data,
                                    size_t abortAt) {
    ResumeInfo nothing;
    // The stated size is that of the whole data, so the server sees a body that breaks off and not
    // a short file that is complete.
    AbortingSource source{&data, 0, abortAt};
    const OVException e = ExpectFailure([&] {
      disk.helper().ResumeUpload(kHelperMachineKey, path.c_str(), path.c_str(), nothing, static_cast<int64>(data.size()),
                                 ReadThenAbort, &source, nullptr, nullptr, nullptr, nullptr, false, nullptr);
    });
    // The reader's own error must come out of the upload, perhaps wrapped. A different one would
    // mean that the transfer ended for another reason.
    EXPECT_NE(nullptr, e.FindCode(xOperationAborted)) << e.GetChainText();
    ResumeInfo resume;
    // The server may notice the broken connection only after the client has gone on, so it is
    // asked up to 50 times with a tenth of a second between. If it offers nothing in that time the
    // offset stays 0, which callers catch with their own assertion.
    for (int i = 0; i < 50; ++i) {
      disk.helper().StartResume(kHelperMachineKey, path.c_str(), static_cast<int64>(data.size()), resume);
      if (resume.resumeOffset > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return resume;
  }

  const objectstore::ObjectStoreEnv* env_ = nullptr;
};

}  // namespace

TEST_P(HelperStoreTest, InterruptedUploadResumesToTheWholeFile) {
  auto disk = MakeDisk();
  ASSERT_TRUE(disk->ok());
  const std::string path = "dir/resume me+1.bin";
  const std::string data = PatternBytes(300000, 11);

  ResumeInfo fresh;
  disk->helper().StartResume(kHelperMachineKey, path.c_str(), static_cast<int64>(data.size()), fresh);
  EXPECT_EQ(0, fresh.resumeOffset);

  const ResumeInfo resume = InterruptUpload(*disk, path, data, 120000);
  // How much of the 120000 bytes arrived before the break varies, so the test takes a range here
  // and works out everything further from the offset offered.
  ASSERT_GT(resume.resumeOffset, 0);
  ASSERT_LE(resume.resumeOffset, 120000);
  EXPECT_EQ(Md5Hex(data.substr(0, static_cast<size_t>(resume.resumeOffset))), ToStd(resume.currentHash));
  EXPECT_EQ("aes256", ToStd(resume.cryptType));
  EXPECT_EQ("pepper", ToStd(resume.cryptSalt));
  // -1 stands for an object that is not there: the part the server holds must not show up in the
  // store under the final name.
  EXPECT_EQ(-1, disk->storage().GetLastModifiedTime(path.c_str(), nullptr, nullptr));

  // The source starts at the beginning of the file, not at the offset. The client reads the held
  // part itself to compare it with the server's hash, and sends what follows.
  MemorySource source{&data};
  CStr etag;
  int64 sent = -1;
  ResumeInfo info = resume;
  disk->helper().ResumeUpload(kHelperMachineKey, path.c_str(), path.c_str(), info, static_cast<int64>(data.size()),
                              ReadFromMemory, &source, nullptr, nullptr, nullptr, &etag, false, &sent);
  EXPECT_EQ(Md5Hex(data), ToStd(etag));
  // Counts file bytes that went out, without the description or the part the server held. With
  // 120000 held, that would be 300000 - 120000 = 180000.
  EXPECT_EQ(static_cast<int64>(data.size()) - resume.resumeOffset, sent);

  // Only the rest went out, behind the description.
  const std::vector<standin::LoggedRequest> requests = disk->server().Requests();
  const standin::LoggedRequest* last = LastRequest(requests, "/tambertools/resumeupload2");
  ASSERT_NE(nullptr, last);
  EXPECT_EQ("PUT", last->method);
  ASSERT_GE(last->body.size(), 4u);
  // Puts the big-endian length together again. The step through unsigned char matters where char
  // is signed: a byte of 0x80 or more would otherwise spread its sign over the upper bits.
  const uint32 length = (static_cast<uint32>(static_cast<unsigned char>(last->body[0])) << 24) |
                        (static_cast<uint32>(static_cast<unsigned char>(last->body[1])) << 16) |
                        (static_cast<uint32>(static_cast<unsigned char>(last->body[2])) << 8) |
                        static_cast<unsigned char>(last->body[3]);
  // The length includes its own four bytes, so it is also the position at which the file data
  // starts.
  EXPECT_EQ(data.substr(static_cast<size_t>(resume.resumeOffset)), last->body.substr(length));
  // The expected total is the body of this one upload, description included. The broken upload and
  // the startresume posts went through the same helper and must not add to it.
  EXPECT_EQ(static_cast<int64>(last->body.size()), disk->reporter().Total(kBandwidthHelperWrite));

  // The store holds the whole file, as its own client reads it.
  if (disk->disk() == Disk::kS3PathTLS && s3test::S3Cmd::Available()) {
    s3test::S3Cmd s3cmd(*env_);
    const std::string source = s3cmd.TempFile("source");
    const std::string fetched = s3cmd.TempFile("fetched");
    testenv::WriteWholeFile(source, data);
    const testenv::CommandResult get =
        s3cmd.Run("get " + s3test::S3Url(disk->bucket(), path) + " " + testenv::ShellQuote(fetched));
    ASSERT_EQ(0, get.exitCode) << get.output;
    EXPECT_EQ(0, testenv::RunCommand("cmp " + testenv::ShellQuote(source) + " " + testenv::ShellQuote(fetched)).exitCode);
  }
  if (disk->disk() == Disk::kNimbox && testenv::HaveTool("swift")) {
    testenv::TempDir dir;
    const std::string source = dir.file("source");
    const std::string fetched = dir.file("fetched");
    testenv::WriteWholeFile(source, data);
    const testenv::CommandResult get = testenv::RunCommand(
        "LC_ALL=C.UTF-8 swift -A " + testenv::ShellQuote(env_->SwiftAuthURL()) + " -U " +
        testenv::ShellQuote(env_->SwiftUser()) + " -K " + testenv::ShellQuote(env_->SwiftKey()) + " download " +
        testenv::ShellQuote(disk->bucket()) + " " + testenv::ShellQuote(path) + " -o " + testenv::ShellQuote(fetched) +
        " 2>&1");
    ASSERT_EQ(0, get.exitCode) << get.output;
    EXPECT_EQ(0, testenv::RunCommand("cmp " + testenv::ShellQuote(source) + " " + testenv::ShellQuote(fetched)).exitCode);
  }
  EXPECT_EQ(data, ReadObject(disk->storage(), path));

  // A finished upload leaves nothing held.
  ResumeInfo after;
  disk->helper().StartResume(kHelperMachineKey, path.c_str(), static_cast<int64>(data.size()), after);
  EXPECT_EQ(0, after.resumeOffset);
}

TEST_P(HelperStoreTest, OffsetZeroSendsTheWholeFileBehindTheDescription) {
  auto disk = MakeDisk();
  ASSERT_TRUE(disk->ok());
  const std::string path = "whole file.bin";
  const std::string data = PatternBytes(70001, 5);
  // The second round writes the same object again with a deflated body. Its expectations are the
  // same, so compression must not show in the ETag, the count or the stored data.
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "deflated" : "plain");
    MemorySource source{&data};
    ResumeInfo nothing;
    CStr etag;
    int64 sent = -1;
    const CStr extra(disk->disk() == Disk::kNimbox ? "X-Object-Meta-Kind: whole\r\n" : "x-amz-meta-kind: whole\r\n");
    disk->helper().ResumeUpload(kHelperMachineKey, path.c_str(), path.c_str(), nothing, static_cast<int64>(data.size()),
                                ReadFromMemory, &source, nullptr, nullptr, &extra, &etag, compress, &sent);
    // The ETag is the MD5 of the file's plain bytes, in the deflated round too.
    EXPECT_EQ(Md5Hex(data), ToStd(etag));
    EXPECT_EQ(static_cast<int64>(data.size()), sent);
    // Built after the upload, so its date and signature may differ from those sent. Both have a
    // fixed length, which keeps the size equal and lets the comparison below use it.
    const CStr description = disk->helper().DescribeResumeUpload(path.c_str(), path.c_str(), nothing,
                                                                 static_cast<int64>(data.size()), &extra);
    const std::vector<standin::LoggedRequest> requests = disk->server().Requests();
    const standin::LoggedRequest* last = LastRequest(requests, "/tambertools/resumeupload2");
    ASSERT_NE(nullptr, last);
    // The description (its date aside) and then every byte of the file.
    ASSERT_EQ(description.Len() + data.size(), last->body.size());
    // Compares the four length bytes and the "0\n70" that starts the offset and size lines, all of
    // which come before the date. The count of 8 is needed because the length starts with zero
    // bytes, at which a plain C string would end.
    EXPECT_EQ(std::string(static_cast<const char*>(description), 8), last->body.substr(0, 8));
    EXPECT_EQ(data, last->body.substr(static_cast<size_t>(description.Len())));
    EXPECT_EQ(data, ReadObject(disk->storage(), path));
    // "whole" is the value of the metadata header in extra, so finding it shows that the described
    // headers reached the stored object.
    EXPECT_NE(std::string::npos, ToStd(disk->storage().GetFileHeaders(path.c_str())).find("whole"));
  }
}

TEST_P(HelperStoreTest, ShortOrChangedLocalFilesAreRefused) {
  auto disk = MakeDisk();
  ASSERT_TRUE(disk->ok());
  const std::string path = "changing.bin";
  const std::string data = PatternBytes(200000, 3);
  const ResumeInfo resume = InterruptUpload(*disk, path, data, 100000);
  // The cases below offer one byte less than the server holds. With an offset above 1 that still
  // leaves at least one byte to read.
  ASSERT_GT(resume.resumeOffset, 1);

  // A local file shorter than what the server holds, stated truthfully or
  // not: nothing is sent.
  struct ShortCase {
    const char* name;
    size_t available;
    int64 statedSize;
  };
  // In the first case the size promises the whole file but the reader ends one byte before the
  // offset, which shows only while reading. In the second the size itself is already too small.
  // Both must end with the same error.
  const ShortCase kShort[] = {
      {"reader ends early", static_cast<size_t>(resume.resumeOffset) - 1, static_cast<int64>(data.size())},
      {"file is shorter than the offset", static_cast<size_t>(resume.resumeOffset) - 1, resume.resumeOffset - 1},
  };
  for (const ShortCase& c : kShort) {
    SCOPED_TRACE(c.name);
    const std::string head = data.substr(0, c.available);
    MemorySource source{&head};
    ResumeInfo info = resume;
    const OVException e = ExpectFailure([&] {
      disk->helper().ResumeUpload(kHelperMachineKey, path.c_str(), path.c_str(), info, c.statedSize, ReadFromMemory, &source,
                                  nullptr, nullptr, nullptr, nullptr, false, nullptr);
    });
    EXPECT_EQ(xInsufficientData, e.GetCode()) << e.GetChainText();
    EXPECT_EQ("Insufficient resume discard data", ToStd(e.GetErrorDetails()));
  }
  // The one PUT is the interrupted upload from the start of the test, so neither refused attempt
  // opened another.
  EXPECT_EQ(1u, CountRequests(disk->server(), "PUT", "/tambertools/resumeupload2"));

  // A head that changed since: the server is told to drop its part, then
  // the mismatch is reported.
  std::string changed = data;
  // Changes a byte near the start, inside the held part as long as the server kept more than ten
  // bytes. The size stays the same, so only the hash can reveal the change.
  changed[10] = static_cast<char>(changed[10] ^ 0x55);
  MemorySource source{&changed};
  ResumeInfo info = resume;
  const OVException e = ExpectFailure([&] {
    disk->helper().ResumeUpload(kHelperMachineKey, path.c_str(), path.c_str(), info, static_cast<int64>(changed.size()),
                                ReadFromMemory, &source, nullptr, nullptr, nullptr, nullptr, false, nullptr);
  });
  EXPECT_EQ(xResumeDataMismatch, e.GetCode()) << e.GetChainText();
  EXPECT_EQ("Local file different from server resume data", ToStd(e.GetErrorDetails()));
  const std::vector<standin::LoggedRequest> requests = disk->server().Requests();
  const standin::LoggedRequest* clear = LastRequest(requests, "/tambertools/clearresumeupload");
  ASSERT_NE(nullptr, clear);
  EXPECT_EQ("POST", clear->method);
  // The body is compared as a whole, which works because the clear text has no date in it.
  EXPECT_EQ(ToStd(disk->helper().DescribeClearResume(path.c_str())), clear->body);
  EXPECT_EQ(1u, CountRequests(disk->server(), "PUT", "/tambertools/resumeupload2"));

  // The server has really dropped its part: a new start is told that nothing is held, and so would
  // begin from the first byte.
  ResumeInfo after;
  disk->helper().StartResume(kHelperMachineKey, path.c_str(), static_cast<int64>(data.size()), after);
  EXPECT_EQ(0, after.resumeOffset);
  EXPECT_EQ(-1, disk->storage().GetLastModifiedTime(path.c_str(), nullptr, nullptr));
}

TEST_P(HelperStoreTest, GarbageCollectionSessionRepacksThroughTheStore) {
  auto disk = MakeDisk();
  ASSERT_TRUE(disk->ok());
  const std::string chunk = PatternBytes(50000, 9);
  WriteObject(disk->storage(), "vault/chunk 1", chunk);

  const CStr session = disk->helper().GCStart(kHelperMachineKey, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  ASSERT_FALSE(session.IsEmpty());
  disk->helper().GCDownloadAndRepackChunk(kHelperMachineKey, session, "<keep from=\"0\" to=\"49999\"/>", "vault/chunk 1");
  disk->helper().GCUploadChunk(kHelperMachineKey, session, 12345678901LL, "vault/chunk 2");
  disk->helper().GCComplete(kHelperMachineKey, session);
  EXPECT_EQ(chunk, ReadObject(disk->storage(), "vault/chunk 2"));

  // The session is over.
  const OVException ended = ExpectFailure([&] { disk->helper().GCComplete(kHelperMachineKey, session); });
  EXPECT_EQ(xHTTPBadResult, ended.GetCode());
  EXPECT_EQ(404, ended.GetResultCode());

  // A chunk the store does not have: the described GET is refused there.
  const CStr second = disk->helper().GCStart(kHelperMachineKey, "g2");
  const OVException missing =
      ExpectFailure([&] { disk->helper().GCDownloadAndRepackChunk(kHelperMachineKey, second, "", "vault/none"); });
  EXPECT_EQ(xHTTPBadResult, missing.GetCode());

  // Another ticket is refused once, with a reason (no clock repair).
  disk->helper().SetLoginTicket("someone else");
  // Counted just before the call, since the sessions above have already made gcstart requests. One
  // more afterwards means the refusal was not repeated. A 403 with a body is final; one without
  // could have been taken for a clock problem.
  const size_t before = CountRequests(disk->server(), "GET", "/tambertools/gcstart");
  const OVException refused = ExpectFailure([&] { disk->helper().GCStart(kHelperMachineKey, "g3"); });
  EXPECT_EQ(403, refused.GetResultCode());
  EXPECT_EQ(before + 1, CountRequests(disk->server(), "GET", "/tambertools/gcstart"));
}

INSTANTIATE_TEST_SUITE_P(Disks, HelperStoreTest,
                         ::testing::Values(Disk::kS3PathTLS, Disk::kS3VirtualHostPlain, Disk::kNimbox),
                         [](const ::testing::TestParamInfo<Disk>& info) {
                           std::string name = DiskName(info.param);
                           // Test names may hold letters, digits and underscores only, so "S3 path
                           // style over TLS" becomes "S3_path_style_over_TLS".
                           for (char& c : name) {
                             // isalnum is undefined for negative values, which a signed char can
                             // have, hence the cast.
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// ---- Copies ---------------------------------------------------------------------------------------

namespace {

struct ProgressLog {
  std::vector<int64> counts;
};

// The pointer handed to CopyFileW together with this callback must be a ProgressLog that lives
// until the copy returns. It keeps the counts in the order they came, repeats included.
void RecordProgress(int64 bytes, void* data) { static_cast<ProgressLog*>(data)->counts.push_back(bytes); }

// Not parameterized like HelperStoreTest, because Nimbox copies go through the helper server and
// S3 copies do not, so each test names the disk it needs.
class HelperCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    env_ = &env;
    ASSERT_TRUE(standin::InstallStoreCA());
  }
  const objectstore::ObjectStoreEnv* env_ = nullptr;
};

}  // namespace

TEST_F(HelperCopyTest, NimboxCopiesWithinAndBetweenRequestsWithProgress) {
  HelperDisk disk(*env_, Disk::kNimbox);
  ASSERT_TRUE(disk.ok()) << disk.error();
  const std::string data = PatternBytes(80000, 21);
  WriteObject(disk.storage(), "src/a b.txt", data);

  // Within the disk's own container, with new metadata.
  ProgressLog progress;
  const CStr extra("X-Object-Meta-Colour: blue\r\n");
  // The last argument is the request that holds the source; null stands for the disk's own
  // container.
  disk.helper().CopyFileW("src/a b.txt", "dst/c+d.txt", &extra, RecordProgress, &progress, nullptr);
  EXPECT_EQ(data, ReadObject(disk.storage(), "dst/c+d.txt"));
  EXPECT_EQ("blue", s3test::HeaderValueNoCase(disk.storage().GetFileHeaders("dst/c+d.txt"), "X-Object-Meta-Colour"));
  ASSERT_FALSE(progress.counts.empty());
  EXPECT_TRUE(std::is_sorted(progress.counts.begin(), progress.counts.end()));
  // The count follows the server's short answer and not the file, which has 80000 bytes.
  EXPECT_EQ(4, progress.counts.back());
  // The answer arrived in pieces, and each raised the count.
  std::vector<int64> distinct = progress.counts;
  // unique removes neighbouring repeats only, which is enough here because the counts were found
  // to be sorted.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_GE(distinct.size(), 2u);

  // From another request (another container of the account).
  const std::string otherContainer = objectstore::UniqueBucketName();
  std::string error;
  std::unique_ptr<NXRequest> other = nimboxtest::OpenNimboxContainer(*env_, otherContainer, error);
  ASSERT_NE(nullptr, other) << error;
  // Registered before anything is written, so the container is removed even if the test stops at a
  // later assertion.
  disk.extraContainers.push_back(otherContainer);
  const std::string otherData = PatternBytes(1000, 22);
  WriteObject(*other, "elsewhere/x y", otherData);
  disk.helper().CopyFileW("elsewhere/x y", "copied", nullptr, nullptr, nullptr, other.get());
  EXPECT_EQ(otherData, ReadObject(disk.storage(), "copied"));

  // A copy request carries an empty machine key and both described requests.
  const std::vector<standin::LoggedRequest> requests = disk.server().Requests();
  const standin::LoggedRequest* copy = LastRequest(requests, "/tambertools/copy");
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ("POST", copy->method);
  EXPECT_NE(std::string::npos, copy->target.find("&machinekey="));
  // The field is the last in the query, so the target must end right behind it: the key is empty.
  EXPECT_EQ(copy->target.size(), copy->target.find("&machinekey=") + strlen("&machinekey="));
  // The source comes first, as its full URL, CR LF and a header block starting with the date. An
  // empty line ends that block, then the target follows in the same form, and a last empty line
  // ends the body.
  EXPECT_EQ(0u, copy->body.find(ToStd(other->BuildObjectURL("elsewhere/x y", true)) + "\r\nDate: "));
  EXPECT_NE(std::string::npos,
            copy->body.find("\r\n\r\n" + ToStd(static_cast<NXRequest&>(disk.storage()).BuildObjectURL("copied", true)) +
                            "\r\nDate: "));
  EXPECT_EQ("\r\n\r\n", copy->body.substr(copy->body.size() - 4));

  // A missing source fails on the server's side: 'X' every time.
  const OVException e = ExpectFailure([&] { disk.helper().CopyFileW("no such", "n", nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(xRemoteFileCopyFailed, e.GetCode()) << e.GetChainText();
  // The two successful copies above took one request each, so 7 in all means five attempts for the
  // failing one.
  EXPECT_EQ(5u, CountRequests(disk.server(), "POST", "/tambertools/copy") - 2);
}

TEST_F(HelperCopyTest, NimboxCopyFailuresAreRetriedUpToTheFifthAttempt) {
  struct Case {
    const char* name;
    const char* force;
    int expectedCode;
    size_t expectedRequests;
  };
  // A failed copy and a server error draw on the same five attempts. In the first case X, 500 and
  // X use three and the fourth succeeds. The last failure decides the code, and a 404 ends the
  // copy at once.
  const Case kCases[] = {
      {"failures then success", "/tambertools/copy=X,500,X", 0, 4},
      {"five failures", "/tambertools/copy=X,X,X,X,X", xRemoteFileCopyFailed, 5},
      {"five server errors", "/tambertools/copy=500,500,500,500,500", xHTTPBadResult, 5},
      {"another status", "/tambertools/copy=404", xHTTPBadResult, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HelperDisk disk(*env_, Disk::kNimbox, {"--force", c.force});
    ASSERT_TRUE(disk.ok()) << disk.error();
    const std::string data = PatternBytes(3000, 4);
    WriteObject(disk.storage(), "s", data);
    if (c.expectedCode == 0) {
      disk.helper().CopyFileW("s", "d", nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(data, ReadObject(disk.storage(), "d"));
    } else {
      const OVException e = ExpectFailure([&] { disk.helper().CopyFileW("s", "d", nullptr, nullptr, nullptr, nullptr); });
      EXPECT_EQ(c.expectedCode, e.GetCode()) << e.GetChainText();
    }
    EXPECT_EQ(c.expectedRequests, CountRequests(disk.server(), "POST", "/tambertools/copy"));
  }
}

TEST_F(HelperCopyTest, ClockAnswersOfTheStandInAreRepairedOnTheWay) {
  // A bodiless refusal whose Date is an hour ahead, then one naming a
  // server time an hour ahead and a server error: each call repairs the
  // clock (or retries) on its way and then succeeds.
  HelperDisk disk(*env_, Disk::kS3PathTLS,
                  {"--force", "/tambertools/gcstart=farDate", "--force", "/tambertools/gccomplete=skew,503"});
  ASSERT_TRUE(disk.ok()) << disk.error();
  const CStr session = disk.helper().GCStart(kHelperMachineKey, "g");
  EXPECT_NEAR(3600.0, disk.helper().GetClockOffset(), 5.0);
  disk.helper().GCComplete(kHelperMachineKey, session);
  // The second repair also leads to 3600 and not to 7200: the offset is set from the server's time
  // and the real clock, not added to the one in use.
  EXPECT_NEAR(3600.0, disk.helper().GetClockOffset(), 5.0);
  EXPECT_EQ(2u, CountRequests(disk.server(), "GET", "/tambertools/gcstart"));
  // Three requests: the skewed answer, the 503 and the one that succeeds. GCStart above needed
  // two, the refusal with the far date and its repetition.
  EXPECT_EQ(3u, CountRequests(disk.server(), "GET", "/tambertools/gccomplete"));
}

TEST_F(HelperCopyTest, S3CopiesThemselvesAndReportNoByteCount) {
  HelperDisk disk(*env_, Disk::kS3PathTLS);
  ASSERT_TRUE(disk.ok()) << disk.error();
  const std::string data = PatternBytes(20000, 8);
  WriteObject(disk.storage(), "from here", data);
  ProgressLog progress;
  const CStr extra("x-amz-meta-colour: green\r\n");
  disk.helper().CopyFileW("from here", "to there", &extra, RecordProgress, &progress, nullptr);
  EXPECT_EQ(data, ReadObject(disk.storage(), "to there"));
  EXPECT_EQ("green", s3test::HeaderValueNoCase(disk.storage().GetFileHeaders("to there"), "x-amz-meta-colour"));
  // S3 gives no count of copied bytes, so -1 stands for unknown. How often the callback runs is
  // left open, and the loop also passes if it was not called.
  for (int64 count : progress.counts) EXPECT_EQ(-1, count);
  // S3 copies without the helper server.
  EXPECT_TRUE(disk.server().Requests().empty());
}
