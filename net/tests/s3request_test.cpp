// S3Request: addressing, signing, the attempt loop and the object operations,
// against the local object store (with s3cmd as the independent client) and,
// for answers the store cannot be made to give, a small scripted server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"
#include "net/MD5Digest.h"
#include "net/ReplayableBody.h"
#include "net/S3Request.h"
#include "net/UncheckedObjectReads.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/TestData.h"

using s3test::ExpectFailure;
using s3test::GetString;
using s3test::HeaderValueNoCase;
using s3test::Md5Hex;
using s3test::PutString;
using s3test::ReadResult;
using s3test::S3Cmd;
using s3test::ScriptedServer;
using s3test::TestS3Request;

namespace {

using testdata::PatternBytes;

// Records what it was asked to sign and answers a fixed signature.
class RequestCapturingSigner : public S3RequestSigner {
 public:
  // A null context is recorded as "(null)" so that a test can tell it from an empty one. The
  // access key is ignored. The answer is written with strcpy, so the caller's buffer must hold its
  // 12 characters and the terminator.
  void SignRequest(unsigned bucketID, const char*, const char* stringToSign, const char* context,
                   char* outSignature) override {
    lastBucketID = bucketID;
    lastStringToSign = stringToSign;
    lastContext = context != nullptr ? context : "(null)";
    strcpy(outSignature, "c2lnbmF0dXJl");
  }
  unsigned lastBucketID = 0;
  std::string lastStringToSign;
  std::string lastContext;
};

// Throws before anything is written to the signature buffer, for the test of how a signer's
// failure travels through GetHeaders.
class RefusingSigner : public S3RequestSigner {
 public:
  void SignRequest(unsigned, const char*, const char*, const char*, char*) override {
    OV_THROW(xRequestSignDenied, "Sign Request Failed");
  }
};



}  // namespace

// ---- Addressing and signing (no network) ----------------------------------------------

TEST(S3RequestAddressing, PathStyleAndVirtualHostSignTheSameObjectResource) {
  // With path style the host is the bare endpoint and the path starts with the bucket; with
  // virtual host the bucket moves into the host name and leaves the path.
  struct Case {
    bool isUS;
    const char* host;
    const char* prefix;
    const char* resource;
  };
  const Case kCases[] = {
      {true, "s3.example.test", "/photos/2010/", "/photos/2010/a%20b"},
      {false, "photos.s3.example.test", "/2010/", "/2010/a%20b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.isUS ? "path style" : "virtual host");
    S3Request request;
    RequestCapturingSigner signer;
    request.SetRequestSigner(&signer);
    request.SetEndpointHost("s3.example.test");
    // The disk name splits at its first '/': "photos" is the bucket and the rest, closed with a
    // '/', the sub-prefix "2010/".
    request.SetBucket("photos/2010", c.isUS);
    EXPECT_STREQ(c.host, request.GetHost());
    EXPECT_STREQ(c.prefix, request.GetResourcePrefix());
    EXPECT_STREQ("photos", request.GetBucket());
    EXPECT_STREQ("2010/", request.GetSubPrefix());
    const CStr resource = request.GetObjectResource("a b");
    EXPECT_STREQ(c.resource, resource);
    // Called for what it hands the signer; the returned header block is not needed here.
    request.GetHeaders("GET", resource, request.IsPathStyle(), nullptr, nullptr);
    // Both styles sign the bucket's path of the object.
    const std::string& signedText = signer.lastStringToSign;
    // In virtual host style the request path is /2010/a%20b, so the bucket has to be put back in
    // front for signing. The store works the signature out over the bucket's path, and a text
    // without it would be refused.
    const std::string tail = "/photos/2010/a%20b";
    // Guards the subtraction below, which would wrap around if the text were shorter than the
    // tail.
    ASSERT_GE(signedText.size(), tail.size());
    EXPECT_EQ(tail, signedText.substr(signedText.size() - tail.size()));
  }
}

// Encoding goes byte by byte with lower case hex digits: a blank becomes %20, '+' becomes %2b, '%'
// becomes %25, and the two UTF-8 bytes of \xc3\xbc become %c3%bc. The marks ~ ( ) * ' ! . - _ stay
// as they are.
TEST(S3RequestAddressing, ObjectNamesArePercentEncodedWithSlashesKept) {
  S3Request request;
  request.SetBucket("bucket", true);
  EXPECT_STREQ("/bucket/", request.GetResourcePrefix());
  EXPECT_STREQ("", request.GetSubPrefix());
  EXPECT_STREQ("/bucket/d%20e/f%2bg%25h~(i)*'!.j-_", request.GetObjectResource("d e/f+g%h~(i)*'!.j-_"));
  EXPECT_STREQ("/bucket/%c3%bc%e2%82%ac", request.GetObjectResource("\xc3\xbc\xe2\x82\xac"));
}

TEST(S3RequestAddressing, SubPrefixWithBlanksIsEncodedInRequestPaths) {
  // The two getters differ on purpose: the resource prefix is encoded for a request path, the
  // sub-prefix stays plain. "my album/" thus appears in the path as my%20album/.
  struct Case {
    const char* name;
    bool isUS;
    const char* prefix;
    const char* subPrefix;
  };
  const Case kCases[] = {
      {"photos/my album", true, "/photos/my%20album/", "my album/"},
      {"photos/my album", false, "/my%20album/", "my album/"},
      {"photos/a+b/c", true, "/photos/a%2bb/c/", "a+b/c/"},
      // A trailing '/' names no sub-prefix but stays in the path.
      {"photos/", true, "/photos//", ""},
      {"photos/", false, "/", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.isUS ? " path style" : " virtual host"));
    S3Request request;
    // No endpoint is set, so the default one applies. It can carry a bucket name, which is why
    // false gives virtual host paths here.
    request.SetBucket(c.name, c.isUS);
    EXPECT_STREQ(c.prefix, request.GetResourcePrefix());
    EXPECT_STREQ(c.subPrefix, request.GetSubPrefix());
    EXPECT_STREQ("photos", request.GetBucket());
  }
}

TEST(S3RequestAddressing, EndpointsThatCannotCarryABucketNameAreAddressedPathStyle) {
  // The caller asks for virtual host style in each case. An endpoint that cannot have sub-domains,
  // such as an IP address or a single-label name, overrides that, and the bucket goes into the
  // path instead.
  struct Case {
    const char* endpoint;
    bool takesBucketNames;
  };
  const Case kCases[] = {
      {"s3.amazonaws.com", true},
      {"s3.eu-west-1.amazonaws.com:443", true},
      {"localhost:9000", true},  // *.localhost is the loopback address to the HTTP client
      {"s3.localhost:9000", true},
      {"127.0.0.1:4568", false},
      {"10.1.2.3", false},
      {"[::1]:4568", false},
      {"minio:9000", false},  // one label: no sub-domains resolve
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(c.takesBucketNames, S3Request::EndpointTakesBucketNames(c.endpoint));
    // An empty endpoint stands for the default host, for which the expectations below would not
    // hold; just the static test applies to it.
    if (*c.endpoint == 0) continue;
    S3Request request;
    request.SetEndpointHost(c.endpoint);
    request.SetBucket("ov2-0123-eu/disk", false);
    EXPECT_EQ(!c.takesBucketNames, request.IsPathStyle());
    // The temporary string lives until the whole comparison is done, so its c_str() may be passed
    // straight in.
    EXPECT_STREQ(c.takesBucketNames ? (std::string("ov2-0123-eu.") + c.endpoint).c_str() : c.endpoint,
                 request.GetHost());
    EXPECT_STREQ(c.takesBucketNames ? "/disk/" : "/ov2-0123-eu/disk/", request.GetResourcePrefix());
    // The disk's location still sets its region.
    EXPECT_STREQ(S3Request::kEURegion, request.GetRegion());
  }
}

// Pins both sides of the limit: 255 characters are accepted and come back whole between two
// slashes; one more makes SetBucket throw.
TEST(S3RequestAddressing, OnlineDiskNameOf256CharactersIsRefused) {
  S3Request request;
  std::string name(255, 'a');
  request.SetBucket(name.c_str(), true);
  EXPECT_EQ("/" + name + "/", std::string(request.GetResourcePrefix()));
  name += 'a';
  const OVException e = ExpectFailure([&] { request.SetBucket(name.c_str(), true); });
  EXPECT_EQ(xInvalidSettingsData, e.GetCode());
  EXPECT_STREQ("The online disk name is too long", e.GetErrorDetails());
}

// Shows how the signed text is picked out of the caller's headers. The Content-Type value gets its
// own line. The x-amz- lines follow with names in lower case and leading blanks dropped, in the
// order given, so zed stays before alpha. Cache-Control is left out, and the line without a colon
// ends the search, so the x-amz- line after it goes unsigned.
TEST(S3RequestSigning, StringToSignCarriesTypeDateAndAmzLinesInTheGivenOrder) {
  S3Request request;
  RequestCapturingSigner signer;
  request.SetRequestSigner(&signer);
  request.SetKeys("AKID", "secret");
  request.SetBucketID(42);
  request.SetBucket("bkt", false);
  const CStr extra(
      "Content-Type: text/plain\r\nX-Amz-Meta-Zed:   last\r\nx-amz-meta-alpha:first value\r\n"
      "Cache-Control: no-cache\r\nno colon line\r\nx-amz-meta-ignored: after the stop\r\n");
  const CStr block = request.GetHeaders("PUT", "/k", false, &extra, "ctx");
  // The block begins with its Date line. The newline in front makes that line follow a line break,
  // as a header does inside a full answer.
  const std::string date = HeaderValueNoCase(CStr(("\n" + std::string(block)).c_str()), "Date");
  EXPECT_EQ(
      "PUT\n\ntext/plain\n" + date + "\nx-amz-meta-zed:last\nx-amz-meta-alpha:first value\n/bkt/k",
      signer.lastStringToSign);
  EXPECT_EQ("ctx", signer.lastContext);
  EXPECT_EQ(42u, signer.lastBucketID);
  // The caller's lines go out unchanged after Date and Authorization, including those that were
  // not signed. Reformatting for the signature must not touch what is sent.
  EXPECT_EQ("Date: " + date + "\r\nAuthorization: AWS AKID:c2lnbmF0dXJl\r\n" + std::string(extra), std::string(block));
  // The date is the RFC 1123 form of now.
  EXPECT_NEAR(static_cast<double>(GetCurrentUnixTime()), static_cast<double>(ParseRFC1123Date(date.c_str())), 5.0);
}

// SignRequest is called directly with a fixed message, so the result depends on the secret and the
// message alone and can be worked out a second time by Python.
TEST(S3RequestSigning, OwnSignatureIsBase64OfHmacSha1AsPythonComputesIt) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  S3Request request;
  request.SetKeys("test:tester", "s3cr3t/+key");
  const std::string message = "GET\n\n\nThu, 01 Jan 2026 00:00:00 GMT\n/bucket/a%20b";
  // The signer is given no length, so the buffer has to be of the size the signer interface names.
  char signature[S3RequestSigner::kSignatureSize];
  request.SignRequest(0, "test:tester", message.c_str(), nullptr, signature);
  // HMAC-SHA1 gives 20 bytes. Base64 turns each started group of three into four characters: 7
  // groups, 28 characters.
  EXPECT_EQ(28u, strlen(signature));
  // Secret and message travel as quoted arguments rather than inside the Python source, because
  // the message contains newlines.
  const testenv::CommandResult python = testenv::RunCommand(
      "python3 -c 'import sys,hmac,hashlib,base64; "
      "print(base64.b64encode(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), hashlib.sha1).digest()).decode())' " +
      testenv::ShellQuote("s3cr3t/+key") + " " + testenv::ShellQuote(message));
  ASSERT_EQ(0, python.exitCode);
  // Python's print ends its line, hence the added newline.
  EXPECT_EQ(python.output, std::string(signature) + "\n");
}

// GetHeaders must not swallow or replace the signer's exception: the code stays the signer's, and
// GetHeaders adds its own frame behind the one where it was thrown.
TEST(S3RequestSigning, SignerFailurePropagatesWithTheHeaderLocation) {
  S3Request request;
  RefusingSigner signer;
  request.SetRequestSigner(&signer);
  request.SetBucket("bkt", true);
  const OVException e = ExpectFailure([&] { request.GetHeaders("GET", "/bkt/x", true, nullptr, nullptr); });
  EXPECT_EQ(xRequestSignDenied, e.GetCode());
  // Ends the test here if there is no second frame, since the next line follows the pointer.
  ASSERT_NE(nullptr, e.GetFirstFrame().next);
  EXPECT_STREQ("S3Request::GetHeaders", e.GetFirstFrame().next->function);
}

// ---- Clock repair (no network) --------------------------------------------------------

TEST(S3RequestClockRepair, OffsetComesOnlyFromATimeThatParsed) {
  // Read once, so that each time below is at a known distance from the same moment.
  const int64 now = GetCurrentUnixTime();
  char future[kRFC1123DateSize];
  FormatRFC1123Date(now + 1200, future);
  char fiveMinutes[kRFC1123DateSize];
  FormatRFC1123Date(now + 300, fiveMinutes);
  char oneMinute[kRFC1123DateSize];
  // Sixty seconds off must not count as a skewed clock for a refusal without a body, while 300
  // seconds must. The limit lies between the two; the cases pin both sides.
  FormatRFC1123Date(now - 60, oneMinute);
  char serverTime[kISO8601TimeSize];
  FormatISO8601Time(now + 600, serverTime);
  // Left without its end tag: each case adds a ServerTime or none and then closes the element.
  const std::string skewed = "<Error><Code>RequestTimeTooSkewed</Code><Message>skew</Message>";
  struct Case {
    const char* name;
    std::string body;
    std::string dateHeader;  // "" for none
    bool repaired;
    int expectedOffset;      // when repaired, else the offset stays 7
  };
  // The first case offers two times, 600 s ahead in the body and 1200 s in the Date header; the
  // expected 600 shows that the body's time wins. A ServerTime that cannot be read falls back to
  // the header. With an error of another kind even a good Date changes nothing.
  const Case kCases[] = {
      {"server time in the error", skewed + "<ServerTime>" + serverTime + "</ServerTime></Error>", future, true, 600},
      {"no server time: the Date header", skewed + "</Error>", future, true, 1200},
      {"unreadable server time: the Date header", skewed + "<ServerTime>soon</ServerTime></Error>", future, true, 1200},
      {"no time at all", skewed + "</Error>", "", false, 0},
      {"unreadable Date as well", skewed + "<ServerTime>soon</ServerTime></Error>", "Someday", false, 0},
      {"bodiless 403, Date 300 s off", "", fiveMinutes, true, 300},
      {"bodiless 403, Date 60 s off", "", oneMinute, false, 0},
      {"bodiless 403 without Date", "", "", false, 0},
      {"other error with a body", "<Error><Code>AccessDenied</Code></Error>", future, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestS3Request request;
    // An odd starting value, so that an offset left alone differs from one reset to 0. It also
    // shows that a repair replaces the offset: 600 added to 7 would miss the tolerance of 3.
    request.SetClockOffset(7);
    HTTPResult result;
    result.status = 403;
    result.headers = "HTTP/1.1 403 Forbidden\r\n";
    if (!c.dateHeader.empty()) result.headers += ("Date: " + c.dateHeader + "\r\n").c_str();
    result.body = c.body.c_str();
    // Carries the same status, headers and body as the result, so that both arguments of the
    // repair describe one answer.
    const OVException failure(xHTTPBadResult, __FILE__, __LINE__, "test", "xHTTPBadResult", "", 403,
                              result.headers, result.body);
    // The bodiless rule measures against the current offset.
    if (c.body.empty()) request.SetClockOffset(0);
    const int before = request.GetClockOffset();
    // The return value and the offset must agree: true with a new offset, false with the old one
    // untouched.
    EXPECT_EQ(c.repaired, request.CallRepairClock(result, failure));
    if (c.repaired) {
      EXPECT_NEAR(c.expectedOffset, request.GetClockOffset(), 3);
    } else {
      EXPECT_EQ(before, request.GetClockOffset());
    }
  }
}

// ---- The attempt loop against a scripted server ----------------------------------------

namespace {

// The time a request is dated: its x-amz-date (version 4,
// "20260101T000000Z") or else its Date line (version 2); 0 for neither.
int64 RequestTime(const std::string& request) {
  const std::string amzDate = HeaderValueNoCase(CStr(request.c_str()), "x-amz-date");
  // The helper answers "(absent)" for a header that is not there, so an empty value is not
  // mistaken for a missing one.
  if (amzDate != "(absent)") {
    if (amzDate.size() != 16) return 0;
    // Cuts the compact form apart and skips the 'T' at index 8: "20260101T000000Z" becomes
    // "2026-01-01T00:00:00Z", which the ISO parser reads. The length check above keeps each substr
    // inside the text.
    const std::string iso = amzDate.substr(0, 4) + "-" + amzDate.substr(4, 2) + "-" + amzDate.substr(6, 2) + "T" +
                            amzDate.substr(9, 2) + ":" + amzDate.substr(11, 2) + ":" + amzDate.substr(13, 2) + "Z";
    return ParseISO8601Time(iso.c_str());
  }
  return ParseRFC1123Date(HeaderValueNoCase(CStr(request.c_str()), "Date").c_str());
}

}  // namespace

TEST(S3RequestAttemptLoop, FiveServerErrorsEndInHTTPBadResult) {
  const std::string error = ScriptedServer::Answer(500, "", "<Error><Code>InternalError</Code></Error>");
  // Six answers for five expected requests: a sixth attempt would find an answer and show in the
  // count, rather than fail for want of one.
  ScriptedServer server({error, error, error, error, error, error});
  TestS3Request request;
  request.SetEndpointHost(server.Host().c_str());
  request.SetKeys("k", "s");
  request.SetBucket("bkt", true);
  const OVException e = ExpectFailure([&] { GetString(request, "x"); });
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  // The exception describes the store's answer, with its status and error code, and not merely
  // that the attempts ran out.
  EXPECT_EQ(500, e.GetResultCode());
  EXPECT_STREQ("InternalError", e.GetServerCode());
  EXPECT_EQ(5u, server.Requests().size());
}

// The second argument places the delay within its range: 0.0 gives three quarters of the ceiling
// and 1.0 the ceiling itself. The first retry thus waits between 75 and 100 ms, the second between
// 150 and 200.
TEST(S3RequestAttemptLoop, RetryDelaysGrowFromATenthOfASecondToACapWithJitter) {
  int previousCeiling = 0;
  for (int retry = 0; retry < 8; ++retry) {
    SCOPED_TRACE("retry " + std::to_string(retry));
    const int low = RetryDelayMilliseconds(retry, 0.0);
    const int high = RetryDelayMilliseconds(retry, 1.0);
    EXPECT_LT(low, high);
    EXPECT_EQ(low, high * 3 / 4);
    // Equal ceilings are allowed, because at the cap of 3200 they stop growing.
    EXPECT_GE(high, previousCeiling);
    EXPECT_LE(high, 3200);
    const int middle = RetryDelayMilliseconds(retry, 0.5);
    EXPECT_GT(middle, low);
    EXPECT_LT(middle, high);
    previousCeiling = high;
  }
  EXPECT_EQ(100, RetryDelayMilliseconds(0, 1.0));
  EXPECT_EQ(200, RetryDelayMilliseconds(1, 1.0));
  EXPECT_EQ(3200, RetryDelayMilliseconds(7, 1.0));
}

TEST(S3RequestAttemptLoop, ServerErrorsWaitWithBackOffAndEachRetryIsSignedAfresh) {
  for (const int version : {S3Request::kSignatureV2, S3Request::kSignatureV4}) {
    SCOPED_TRACE("signature version " + std::to_string(version));
    // The handler runs on the server's side while the test thread waits in the request, so the
    // list of arrivals is shared and each access takes the lock.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    localhttp::Server server([&](int fd, const localhttp::Request&, localhttp::Server&) {
      size_t count;
      {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
        count = arrivals.size();
      }
      // Four failures and then success on the fifth request, which is as many attempts as the loop
      // makes.
      localhttp::Server::Send(fd, count < 5 ? localhttp::Server::Answer(500, "Error", "")
                                            : localhttp::Server::Answer(200, "OK", "", "ETag: \"e\"\r\n"));
      return false;
    });
    TestS3Request request;
    request.SetSignatureVersion(version);
    request.SetKeys("AKID", "secret");
    request.SetEndpointHost(server.host().c_str());
    request.SetBucket("bkt", true);
    request.GetFileHeaders("x");
    const std::vector<localhttp::Request> requests = server.requests();
    ASSERT_EQ(5u, requests.size());
    std::lock_guard<std::mutex> lock(mutex);
    // Arrival i follows retry i - 1, so the second request may come no sooner than 75 ms after the
    // first. There is no upper bound, as a busy machine can add any delay.
    for (size_t i = 1; i < arrivals.size(); ++i) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]).count();
      EXPECT_GE(gap, RetryDelayMilliseconds(static_cast<int>(i - 1), 0.0)) << "before attempt " << i + 1;
    }
    // Over a second of waits: the last attempt is dated and signed anew.
    const std::string dateLine = version == S3Request::kSignatureV4 ? "x-amz-date" : "Date";
    // Both date forms have a resolution of one second, so this holds because the waits together
    // last longer than that. Equal values would mean that the first attempt's headers had been
    // sent again.
    EXPECT_NE(requests.front().Header(dateLine), requests.back().Header(dateLine));
    EXPECT_NE(requests.front().Header("Authorization"), requests.back().Header("Authorization"));
  }
}

// A store in another region than the disk's location refuses the scope
// and names its region (in the error, or in x-amz-bucket-region); a HEAD's
// refusal without either has no body to name it, and a probe of the
// bucket's location asks for it.
TEST(S3RequestAttemptLoop, AStoreThatNamesItsRegionIsSignedForInThatRegion) {
  const std::string malformed =
      "<Error><Code>AuthorizationHeaderMalformed</Code><Region>us-west-2</Region></Error>";
  // A script is the list of answers the server gives in turn; its length equals the number of
  // requests expected.
  struct Case {
    const char* name;
    bool head;
    std::vector<std::string> script;
    std::vector<std::string> lines;  // request lines, in order
  };
  const Case kCases[] = {
      {"region in the error", false,
       {ScriptedServer::Answer(400, "", malformed), ScriptedServer::Answer(200, "", "")},
       {"GET /bkt/x HTTP/1.1", "GET /bkt/x HTTP/1.1"}},
      {"region in a HEAD's header", true,
       {ScriptedServer::Answer(400, "x-amz-bucket-region: us-west-2\r\n", ""),
        ScriptedServer::Answer(200, "ETag: \"e\"\r\n", "")},
       {"HEAD /bkt/x HTTP/1.1", "HEAD /bkt/x HTTP/1.1"}},
      {"a HEAD's bodiless refusal", true,
       {ScriptedServer::Answer(400, "", ""), ScriptedServer::Answer(400, "", malformed),
        ScriptedServer::Answer(200, "ETag: \"e\"\r\n", "")},
       {"HEAD /bkt/x HTTP/1.1", "GET /bkt?location HTTP/1.1", "HEAD /bkt/x HTTP/1.1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    S3Request request;
    request.SetKeys("AKID", "secret");
    request.SetEndpointHost(server.Host().c_str());
    // The false makes the location European, so signing starts with eu-west-1. The server's
    // address cannot carry a bucket name, so the requests are path style all the same, which the
    // expected request lines rely on.
    request.SetBucket("bkt", false);
    ASSERT_TRUE(request.IsPathStyle());
    EXPECT_STREQ(S3Request::kEURegion, request.GetRegion());
    // GetFileHeaders sends a HEAD and GetString a GET. The difference matters because the answer
    // to a HEAD has no body that could hold the Region element.
    if (c.head) {
      request.GetFileHeaders("x");
    } else {
      GetString(request, "x");
    }
    // The region learned from the refusal stays set on the request object after the call.
    EXPECT_STREQ("us-west-2", request.GetRegion());
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(c.lines.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(c.lines[i], requests[i].substr(0, requests[i].find("\r\n")));
    // The credential scope inside Authorization names the region a request was signed for: the
    // first goes out with the location's region, the last with the one the store named. The probe
    // between them, where there is one, is checked by its request line alone.
    EXPECT_NE(std::string::npos, HeaderValueNoCase(CStr(requests.front().c_str()), "Authorization").find("/eu-west-1/s3/"));
    EXPECT_NE(std::string::npos, HeaderValueNoCase(CStr(requests.back().c_str()), "Authorization").find("/us-west-2/s3/"));
  }
}

TEST(S3RequestAttemptLoop, ServerErrorsAreRetriedUntilAnAnswer) {
  const std::string error = ScriptedServer::Answer(503, "", "");
  // X-Seen appears in the third answer alone, so finding it shows that the headers returned are
  // those of the answer that ended the loop.
  ScriptedServer server({error, error, ScriptedServer::Answer(200, "X-Seen: yes\r\n", "")});
  TestS3Request request;
  request.SetEndpointHost(server.Host().c_str());
  request.SetBucket("bkt", true);
  const CStr headers = request.GetFileHeaders("x");
  EXPECT_EQ("yes", HeaderValueNoCase(headers, "X-Seen"));
  EXPECT_EQ(3u, server.Requests().size());
}

// An endpoint with a scheme is served only in that scheme, whichever way the
// configuration's SSL setting points and in whichever order the two are set;
// a bare host follows the setting.
TEST(S3RequestAddressing, AnEndpointsSchemeWinsOverTheSSLSetting) {
  struct Case {
    const char* endpoint;
    bool useSSL;
    const char* host;
    bool ssl;
  };
  // The expected host has neither scheme nor closing '/', and the scheme is recognised in upper
  // case too. An empty endpoint selects the default host and, having no scheme, follows the
  // setting.
  const Case kCases[] = {
      {"http://127.0.0.1:9", true, "127.0.0.1:9", false},
      {"http://127.0.0.1:9/", false, "127.0.0.1:9", false},
      {"HTTPS://s3.example.test", false, "s3.example.test", true},
      {"s3.example.test:81", true, "s3.example.test:81", true},
      {"s3.example.test:81", false, "s3.example.test:81", false},
      {"", true, "s3.amazonaws.com", true},
  };
  for (const Case& c : kCases) {
    // Each case runs in both orders: neither setter may lose what the other stored.
    for (bool settingFirst : {false, true}) {
      SCOPED_TRACE(std::string(c.endpoint) + (c.useSSL ? " with SSL" : " without SSL") +
                   (settingFirst ? ", setting first" : ", endpoint first"));
      TestS3Request request;
      if (settingFirst) request.SetUseSSL(c.useSSL);
      request.SetEndpointHost(c.endpoint);
      if (!settingFirst) request.SetUseSSL(c.useSSL);
      EXPECT_STREQ(c.host, request.GetEndpointHost());
      EXPECT_EQ(c.ssl, request.GetUseSSL());
    }
  }
  // A plain store named as such is reached although the setting says SSL.
  ScriptedServer server({ScriptedServer::Answer(200, "X-Seen: yes\r\n", "")});
  TestS3Request request;
  // The scripted server speaks plain HTTP, so if the setting won over the scheme the client would
  // start a TLS handshake and get no answer from it.
  request.SetEndpointHost(("http://" + server.Host()).c_str());
  request.SetUseSSL(true);
  request.SetBucket("bkt", true);
  EXPECT_EQ("yes", HeaderValueNoCase(request.GetFileHeaders("x"), "X-Seen"));
}

TEST(S3RequestAttemptLoop, ClockSkewRepairMovesTheNextRequestDate) {
  // The skews are measured from this moment. The tolerance of three seconds further down takes up
  // the time the requests need.
  const int64 now = GetCurrentUnixTime();
  char serverTime[kISO8601TimeSize];
  FormatISO8601Time(now + 600, serverTime);
  char dateAhead[kRFC1123DateSize];
  FormatRFC1123Date(now + 1200, dateAhead);
  const std::string skewed = "<Error><Code>RequestTimeTooSkewed</Code>";
  struct Case {
    const char* name;
    std::string refusal;
    int64 expectedSkew;  // of the second request's Date; -1: no second request
  };
  const Case kCases[] = {
      {"server time in the body",
       ScriptedServer::Answer(403, "", skewed + "<ServerTime>" + serverTime + "</ServerTime></Error>"), 600},
      {"Date header only", ScriptedServer::Answer(403, std::string("Date: ") + dateAhead + "\r\n", skewed + "</Error>"),
       1200},
      {"no usable time", ScriptedServer::Answer(403, "", skewed + "<ServerTime>x</ServerTime></Error>"), -1},
  };
  for (const int version : {S3Request::kSignatureV2, S3Request::kSignatureV4}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", signature version " + std::to_string(version));
      // The second answer is there for the repeated request. In the case without a usable time it
      // must stay unused.
      ScriptedServer server({c.refusal, ScriptedServer::Answer(200, "", "")});
      TestS3Request request;
      request.SetSignatureVersion(version);
      request.SetEndpointHost(server.Host().c_str());
      request.SetBucket("bkt", true);
      // Without a time to correct by, a repeat would be refused in the same way, so the refusal is
      // reported after one request and the offset stays 0.
      if (c.expectedSkew < 0) {
        const OVException e = ExpectFailure([&] { GetString(request, "x"); });
        EXPECT_EQ(403, e.GetResultCode());
        EXPECT_STREQ("RequestTimeTooSkewed", e.GetServerCode());
        EXPECT_EQ(0, request.GetClockOffset());
        EXPECT_EQ(1u, server.Requests().size());
        continue;
      }
      GetString(request, "x");
      const std::vector<std::string> requests = server.Requests();
      ASSERT_EQ(2u, requests.size());
      // Looks at the date the second request carried and not just at the stored offset: the repair
      // has to reach the signed header, in both signature versions.
      EXPECT_NEAR(static_cast<double>(now + c.expectedSkew), static_cast<double>(RequestTime(requests[1])), 3.0);
      EXPECT_NEAR(static_cast<double>(c.expectedSkew), request.GetClockOffset(), 3.0);
    }
  }
}

// The answer is a 200, yet its ETag is not the MD5 of what was sent, so the write counts as
// failed. It is not repeated: one request is all the server sees.
TEST(S3RequestAttemptLoop, WriteWhoseEtagDiffersFailsVerification) {
  ScriptedServer server({ScriptedServer::Answer(200, "ETag: \"00000000000000000000000000000000\"\r\n", "")});
  S3Request request;
  request.SetEndpointHost(server.Host().c_str());
  request.SetBucket("bkt", true);
  const OVException e = ExpectFailure([&] { PutString(request, "x", "some bytes"); });
  EXPECT_EQ(xContentVerificationFailed, e.GetCode());
  ASSERT_EQ(1u, server.Requests().size());
  EXPECT_NE(std::string::npos, server.Requests()[0].find("some bytes"));
}

// The client digests no answer body of its own: a read's ETag check rests
// on the digest the read keeps of what it handed on. A thread whose reads go
// unchecked (its reader checks every byte it uses itself) skips it, and only
// while the scope lives.
TEST(S3RequestAttemptLoop, ReadIsCheckedAgainstItsEtag) {
  const std::string body = "the bytes of the object";
  struct Case {
    const char* name;
    std::string etag;
    bool unchecked;
    // 0 means that the read succeeds and hands over the body.
    int code;
  };
  const Case kCases[] = {
      {"matching ETag", Md5Hex(body), false, 0},
      {"ETag of other bytes", Md5Hex(body + "!"), false, xContentVerificationFailed},
      {"no ETag", "", false, 0},
      {"ETag of other bytes, unchecked read", Md5Hex(body + "!"), true, 0},
      {"matching ETag, unchecked read", Md5Hex(body), true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string headers = c.etag.empty() ? std::string() : "ETag: \"" + c.etag + "\"\r\n";
    // Two answers, because the unchecked cases read twice: once inside the scope and once after
    // it.
    ScriptedServer server({ScriptedServer::Answer(200, headers, body), ScriptedServer::Answer(200, headers, body)});
    S3Request request;
    request.SetEndpointHost(server.Host().c_str());
    request.SetBucket("bkt", true);
    if (c.code != 0) {
      EXPECT_EQ(c.code, ExpectFailure([&] { GetString(request, "x"); }).GetCode());
      continue;
    }
    if (!c.unchecked) {
      EXPECT_EQ(body, GetString(request, "x").data);
      continue;
    }
    {
      // The braces end this object's life before the second read, which is then an ordinary
      // checked one.
      ScopedUncheckedObjectReads unchecked;
      EXPECT_EQ(body, GetString(request, "x").data);
    }
    // The scope has ended: the same answer is checked again.
    if (c.etag != Md5Hex(body)) {
      EXPECT_EQ(xContentVerificationFailed, ExpectFailure([&] { GetString(request, "x"); }).GetCode());
    } else {
      EXPECT_EQ(body, GetString(request, "x").data);
    }
  }
}

// S3 can answer a copy with 200 and then report a failure in the body, so the status alone does
// not prove success. The body's Error element turns the answer into a failure that keeps the
// status 200.
TEST(S3RequestAttemptLoop, CopyAnsweredWithAnErrorDocumentFails) {
  ScriptedServer server({ScriptedServer::Answer(
      200, "", "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>retry</Message></Error>")});
  S3Request request;
  request.SetEndpointHost(server.Host().c_str());
  request.SetBucket("bkt", true);
  const OVException e = ExpectFailure([&] { request.CopyFileW("a", "b", nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  EXPECT_EQ(200, e.GetResultCode());
  EXPECT_STREQ("InternalError", e.GetServerCode());
  // InternalError is not retried here, unlike an answer with a 5xx status.
  ASSERT_EQ(1u, server.Requests().size());
  const std::string sent = server.Requests()[0];
  EXPECT_EQ(0u, sent.find("PUT /bkt/b HTTP/1.1\r\n"));
  EXPECT_EQ("/bkt/a", HeaderValueNoCase(CStr(sent.c_str()), "x-amz-copy-source"));
  // Sent although no new metadata was passed. With REPLACE the store takes the metadata from this
  // request and not from the source object.
  EXPECT_EQ("REPLACE", HeaderValueNoCase(CStr(sent.c_str()), "x-amz-metadata-directive"));
}

TEST(S3RequestAttemptLoop, TransportFailureIsRetriedThenReported) {
  // A port that nothing listens on: connecting fails at once each time.
  const testenv::RefusedPort closed;
  // No keys are needed, since no request gets as far as a store.
  S3Request request;
  request.SetEndpointHost(("127.0.0.1:" + std::to_string(closed.port())).c_str());
  request.SetBucket("bkt", true);
  const OVException e = ExpectFailure([&] { request.GetFileHeaders("x"); });
  EXPECT_EQ(xConnectFailed, e.GetCode());
  // The loop has used up its own attempts, but the failure is still marked as one that a caller
  // may try again later.
  EXPECT_TRUE(e.IsRetryable());
}

namespace {

// A body source that only moves forward, as a file or a relayed request body
// does. It counts what it hands out, and after its first piece it can hold
// the rest back until the server has answered, so that the answer arrives
// while the body is still going out.
struct ForwardSource {
  // Not owned; the string must outlive the transfer.
  const std::string* data;
  // Atomic because the server's handler watches it from another thread while the client is
  // reading.
  std::atomic<size_t> at{0};
  // Null means that the source never waits.
  const std::atomic<bool>* holdUntil = nullptr;

  static bool Read(char* buffer, int* count, int capacity, void* self) {
    ForwardSource* s = static_cast<ForwardSource*>(self);
    // The first piece goes out without waiting, because the server holds its early answer until
    // some of the body has been read. Waiting from the start would leave each side waiting for the
    // other.
    if (s->at > 0 && s->holdUntil != nullptr) {
      // Up to 30000 sleeps of one millisecond, about half a minute: a server that never answers
      // lets the test fail instead of hanging it.
      for (int i = 0; i < 30000 && !*s->holdUntil; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A piece is limited by what is left, by the caller's buffer and by 64 KiB, so even a large
    // buffer does not take the body in one go. At the end the count is 0, and the return value is
    // still true.
    const size_t n = std::min(s->data->size() - s->at, std::min<size_t>(static_cast<size_t>(capacity), 65536));
    memcpy(buffer, s->data->data() + s->at, n);
    s->at += n;
    *count = static_cast<int>(n);
    return true;
  }
};

}  // namespace

// A store that answers a write before it has taken the whole body, or
// answers 5xx after it has, did not store it: the write is sent again, the
// body from its start, while the body is short enough to have been kept; the
// source is read once either way. A longer body fails and is left to the
// caller's own retry.
TEST(S3RequestAttemptLoop, AWriteTheStoreDidNotTakeIsSentAgainFromTheStartOfItsBody) {
  enum class First { kAnswerBeforeTheBody, kServerErrorAfterTheBody };
  struct Case {
    const char* name;
    First first;
    size_t size;
    int failure;  // 0: the write succeeds after a second attempt
  };
  // One byte above this is the shortest body that cannot be sent again.
  const size_t kept = static_cast<size_t>(ReplayableBody::kMaxKeptBytes);
  const Case kCases[] = {
      {"200 before the body was taken", First::kAnswerBeforeTheBody, 256 * 1024, 0},
      {"500 after the whole body", First::kServerErrorAfterTheBody, 256 * 1024, 0},
      {"500 after the whole body, a body too long to keep", First::kServerErrorAfterTheBody, kept + 1,
       xHTTPBadResult},
      {"200 before the body was taken, a body too long to keep", First::kAnswerBeforeTheBody, kept + 1, xSendCutoff},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = PatternBytes(c.size, 11);
    const bool early = c.first == First::kAnswerBeforeTheBody;
    // Counts request heads in the early cases, so that the server's second callback returns false
    // for the first one alone. The handler then runs while that body is still on its way, as its
    // wait for the first piece requires.
    std::atomic<int> heads{0};
    std::atomic<bool> answered{false};
    ForwardSource source{&data};
    // Ties source and server together: the source stops after one piece until the handler has sent
    // its answer and set the flag.
    if (early) source.holdUntil = &answered;
    localhttp::Server server(
        [&](int fd, const localhttp::Request& r, localhttp::Server& s) {
          // Attempts are told apart by connection. The first answer says Connection: close, so the
          // second attempt arrives on a new one.
          if (r.connection == 1 && early) {
            // Once part of the body is on its way.
            for (int i = 0; i < 30000 && source.at == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", "", "Connection: close\r\n"));
            // Set after the answer has been sent. In the other order the rest of the body could go
            // out first, and the answer would no longer be early.
            answered = true;
            // Closing a socket with unread bytes can reset the connection and cost the client the
            // answer it should see, so the rest of the body is dealt with before returning.
            s.Drain(fd);
            return false;
          }
          if (r.connection == 1) {
            localhttp::Server::Send(
                fd, localhttp::Server::Answer(500, "Internal Server Error", "<Error><Code>InternalError</Code></Error>",
                                              "Connection: close\r\n"));
            return false;
          }
          // The second attempt needs the true MD5 as its ETag, or the write would fail its
          // verification.
          localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", "", "ETag: \"" + Md5Hex(data) + "\"\r\n"));
          return true;
        },
        [&](const localhttp::Request&) { return !(early && ++heads == 1); });
    S3Request request;
    request.SetEndpointHost(server.host().c_str());
    request.SetKeys("k", "s");
    request.SetBucket("bkt", true);
    CStr etag;
    int failure = 0;
    try {
      request.WriteFile("x", static_cast<int64>(data.size()), &ForwardSource::Read, &source, false, nullptr, &etag);
    } catch (OVException& e) {
      // Stays 0 on success, which is how the table marks a write that went through on its second
      // attempt.
      failure = e.GetCode();
    }
    EXPECT_EQ(c.failure, failure);
    const std::vector<localhttp::Request> requests = server.requests();
    if (c.failure != 0) {
      // The source cannot go back, so a second request could at best have carried a body with its
      // beginning missing.
      EXPECT_EQ(1u, requests.size()) << "a body that could not start over was sent again";
      continue;
    }
    // ForwardSource counts each byte it hands out. Bytes sent a second time must come from the
    // kept copy, so the total equals the size and not twice that.
    EXPECT_EQ(data.size(), source.at) << "the source was not read exactly once";
    ASSERT_EQ(2u, requests.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 256 KiB of pattern.
    EXPECT_TRUE(requests[1].body == data) << "the second attempt did not send the whole body from its start";
    EXPECT_EQ(Md5Hex(data), std::string(etag));
  }
}

// ---- Objects in the local store -----------------------------------------------------------

using S3RequestStoreTest = s3test::S3StoreTest;

// Keys that need encoding in a request path, or that a client may mangle.
const char* const kAwkwardKeys[] = {
    "plain.txt",
    "with space.txt",
    "plus+sign+",
    "percent%20literal%",
    "dir/sub dir/deep name.bin",
    "unicode-\xc3\xbc-\xe2\x82\xac-\xe6\x97\xa5\xe6\x9c\xac.txt",
    "safe-_.!~*'()",
    "amp&eq=semi;comma,at@colon:",
    "question?hash#",
};

TEST_F(S3RequestStoreTest, AwkwardKeysRoundTripInBothAddressingStylesAndThroughS3cmd) {
  ASSERT_TRUE(S3Cmd::Available()) << "s3cmd is needed to check what the store holds";
  S3Cmd s3cmd(*env_);
  TestS3Request virtualHost;
  // The request of the fixture is used path style and this one virtual host style, both on the
  // same bucket and store.
  s3test::Configure(virtualHost, *env_, true);
  virtualHost.SetBucket(bucketName_.c_str(), false);
  ASSERT_FALSE(virtualHost.IsPathStyle());

  // Runs on through both styles, so every object has bytes and a length of its own: ours start at
  // 1000 bytes, those for s3cmd at 777. A read that returned another key's object would be
  // noticed.
  unsigned seed = 0;
  // The casts give both elements one pointer type, without which the list's type could not be
  // deduced.
  for (S3Request* request : {static_cast<S3Request*>(&request_), static_cast<S3Request*>(&virtualHost)}) {
    const std::string style = request->IsPathStyle() ? "path" : "vhost";
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
    for (const char* key : kAwkwardKeys) {
      SCOPED_TRACE(style + ": " + key);
      // The style leads the key, so the second round cannot pass on objects that the first one
      // left in the bucket.
      const std::string name = style + "/" + key;
      ours.push_back(PatternBytes(1000 + seed, seed));
      theirs.push_back(PatternBytes(777 + seed, seed + 1000));
      ++seed;
      // Our write, our read, the store's metadata.
      EXPECT_EQ(Md5Hex(ours.back()), std::string(PutString(*request, name.c_str(), ours.back())));
      const ReadResult read = GetString(*request, name.c_str());
      EXPECT_TRUE(read.data == ours.back());
      // A loose bound of one hour: the time must be a recent one and not 0 or a misread date.
      EXPECT_GT(read.lastModified, GetCurrentUnixTime() - 3600);
      int64 size = -1;
      CStr etag;
      // The read and the HEAD must report the same time, and the HEAD gives size and ETag as well.
      EXPECT_EQ(read.lastModified, request->GetLastModifiedTime(name.c_str(), &size, &etag));
      EXPECT_EQ(static_cast<int64>(ours.back().size()), size);
      EXPECT_EQ(Md5Hex(ours.back()), std::string(etag));
    }

    // s3cmd reads what we wrote...
    const std::string fetched = s3cmd.TempFile(style + "-fetched");
    // The directory has to exist before s3cmd is told to fetch several objects into it.
    std::filesystem::create_directories(fetched);
    const testenv::CommandResult get = s3cmd.Run("get --recursive " + s3test::S3Url(bucketName_, style + "/") + " " +
                                                 testenv::ShellQuote(fetched + "/"));
    ASSERT_EQ(0, get.exitCode) << get.output;
    // ...and we read what s3cmd wrote.
    const std::string upload = s3cmd.TempFile(style + "-upload");
    // Writes one file per key, and s3cmd derives the object names from the file paths. Keys and
    // both lists of contents share the index i.
    for (size_t i = 0; i < std::size(kAwkwardKeys); ++i) {
      const std::string path = upload + "/" + kAwkwardKeys[i];
      // A key such as "dir/sub dir/deep name.bin" needs its directories before the file can be
      // written.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      testenv::WriteWholeFile(path, theirs[i]);
    }
    const testenv::CommandResult put = s3cmd.Run("put --recursive " + testenv::ShellQuote(upload + "/") + " " +
                                                 s3test::S3Url(bucketName_, style + "-s3cmd/"));
    ASSERT_EQ(0, put.exitCode) << put.output;

    for (size_t i = 0; i < std::size(kAwkwardKeys); ++i) {
      SCOPED_TRACE(style + " through s3cmd: " + kAwkwardKeys[i]);
      EXPECT_TRUE(testenv::ReadWholeFile(fetched + "/" + kAwkwardKeys[i]) == ours[i]);
      const std::string name = style + "-s3cmd/" + kAwkwardKeys[i];
      EXPECT_TRUE(GetString(*request, name.c_str()).data == theirs[i]);
      // Compares with the MD5 of the local bytes, so that a change made while s3cmd uploaded would
      // show as well.
      EXPECT_EQ(Md5Hex(theirs[i]), std::string(request->GetObjectEtag(name.c_str(), nullptr)));
    }
  }
}

TEST_F(S3RequestStoreTest, WrongSecretIsRefusedWithTheServersCode) {
  PutString(request_, "present", "data");
  // The same store and bucket with a wrong secret; request_ keeps the right one and is used before
  // and after to look at the bucket.
  TestS3Request wrong;
  s3test::Configure(wrong, *env_, false, "not-the-secret");
  wrong.SetBucket(bucketName_.c_str(), true);
  struct Case {
    const char* name;
    std::function<void()> run;
    bool hasBody;  // a HEAD answer has none, so no server code either
  };
  // The lists are returned as pointers that the caller has to delete. Here the call should throw
  // first, and the delete frees the list if it does not.
  const Case kCases[] = {
      {"read", [&] { GetString(wrong, "present"); }, true},
      {"write", [&] { PutString(wrong, "written-with-wrong-key", "x"); }, true},
      {"head", [&] { wrong.GetLastModifiedTime("present", nullptr, nullptr); }, false},
      {"delete", [&] { wrong.DeleteFileW("present"); }, true},
      {"listing", [&] { delete wrong.GetObjectList("", nullptr, 0, nullptr); }, true},
      {"bucket list", [&] { delete wrong.GetBucketList(); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const OVException e = ExpectFailure(c.run);
    EXPECT_EQ(xHTTPBadResult, e.GetCode());
    EXPECT_STREQ("xHTTPBadResult", e.GetCodeString());
    EXPECT_EQ(403, e.GetResultCode());
    // Position 0: the headers kept in the exception begin with the status line.
    EXPECT_EQ(0, e.GetHeaders().FindString("HTTP/1.1 403"));
    if (c.hasBody) {
      EXPECT_STREQ("SignatureDoesNotMatch", e.GetServerCode());
      EXPECT_STREQ(" (403) Error Code: SignatureDoesNotMatch", e.GetErrorDetails());
      // FindString answers -1 when nothing is found. The store repeats the text it signed itself,
      // which helps to find where two signatures part.
      EXPECT_NE(-1, e.GetBody().FindString("<StringToSign>"));
    }
    // A refusal is not a clock problem: the offset is left alone.
    EXPECT_EQ(0, wrong.GetClockOffset());
  }
  // A refused write must leave no object behind, and the next line shows that the refused delete
  // removed nothing.
  EXPECT_EQ(-1, request_.GetLastModifiedTime("written-with-wrong-key", nullptr, nullptr));
  EXPECT_TRUE(GetString(request_, "present").data == "data");
}

TEST_F(S3RequestStoreTest, MissingObjectsAndBucketsAnswerAsTheOperationsSay) {
  // Starts at 99 so that the 0 expected below must have been written by the call.
  int64 size = 99;
  // A missing object is an ordinary result here: -1 for the time, 0 for the size, and an empty
  // ETag from GetObjectEtag. GetFileHeaders throws for the same object further down, so a caller
  // has to know which kind it is using.
  EXPECT_EQ(-1, request_.GetLastModifiedTime("missing", &size, nullptr));
  EXPECT_EQ(0, size);
  EXPECT_STREQ("", request_.GetObjectEtag("missing", nullptr));

  OVException e = ExpectFailure([&] { GetString(request_, "missing"); });
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  EXPECT_EQ(404, e.GetResultCode());
  EXPECT_STREQ("NoSuchKey", e.GetServerCode());
  // The operation added its location after the loop's.
  ASSERT_NE(nullptr, e.GetFirstFrame().next);
  bool readFileSeen = false;
  // Searches the whole chain, so the test does not depend on how many frames lie between the loop
  // and ReadFile.
  for (const OVStackFrame* f = e.GetFirstFrame().next; f != nullptr; f = f->next) {
    readFileSeen = readFileSeen || f->function.Equals("S3Request::ReadFile");
  }
  EXPECT_TRUE(readFileSeen);

  e = ExpectFailure([&] { request_.GetFileHeaders("missing"); });
  EXPECT_EQ(404, e.GetResultCode());

  // A name no test creates.
  const std::string absent = objectstore::UniqueBucketName();
  TestS3Request noBucket;
  s3test::Configure(noBucket, *env_);
  noBucket.SetBucket(absent.c_str(), true);
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The error code must be NoSuchBucket even where an object was named, so that a lost bucket is
  // not taken for a missing object.
  const Case kCases[] = {
      {"read", [&] { GetString(noBucket, "x"); }},
      {"write", [&] { PutString(noBucket, "x", "data"); }},
      {"listing", [&] { delete noBucket.GetObjectList("", nullptr, 0, nullptr); }},
      {"location", [&] { noBucket.IsBucketUS(absent.c_str()); }},
      {"bucket deletion", [&] { noBucket.DeleteEmptyBucket(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    e = ExpectFailure(c.run);
    EXPECT_EQ(xHTTPBadResult, e.GetCode());
    EXPECT_EQ(404, e.GetResultCode());
    EXPECT_STREQ("NoSuchBucket", e.GetServerCode());
  }
}

TEST_F(S3RequestStoreTest, RangedReadsDeliverFromTheOffset) {
  const std::string data = PatternBytes(1000, 7);
  PutString(request_, "ranged", data);
  struct Case {
    int64 offset;
  };
  // The first byte, the second, one in the middle and the last; the last gives a read of one byte.
  const Case kCases[] = {{0}, {1}, {500}, {999}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    const ReadResult read = GetString(request_, "ranged", c.offset);
    EXPECT_TRUE(read.data == data.substr(static_cast<size_t>(c.offset)));
    // Offset 0 is answered with 206 as well, so a read from the start also asks for a range. One
    // status means that one request was enough.
    EXPECT_EQ(std::vector<int>{206}, read.statuses);
    // The total is the length of the whole object and not of the part delivered: at offset 999 one
    // byte arrives and 1000 is reported.
    EXPECT_EQ(std::vector<int64>{1000}, read.totals);
    EXPECT_EQ(std::vector<int64>{1000}, read.infoTotals);
    EXPECT_GT(read.lastModified, 0);
  }
  // Nothing lies at the end of the object; a read there must not hand over
  // the object from its first byte.
  const OVException e = ExpectFailure([&] { GetString(request_, "ranged", 1000); });
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  // This 416 must reach the caller, whereas the same refusal of an empty object read from offset 0
  // is followed by a read without the range.
  EXPECT_EQ(416, e.GetResultCode());
}

TEST_F(S3RequestStoreTest, EmptyObjectIsReadWithoutTheRange) {
  request_.UploadEmptyFile("empty", false);
  const ReadResult read = GetString(request_, "empty");
  EXPECT_EQ("", read.data);
  // The range is refused, the whole (empty) object is then read and its
  // ETag matches the MD5 of no bytes.
  EXPECT_EQ((std::vector<int>{416, 200}), read.statuses);
  EXPECT_GT(read.lastModified, 0);
  EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", request_.GetObjectEtag("empty", nullptr));
  // With true the call returns the time the store gave the new object, the same one that a HEAD
  // reports.
  const int64 modified = request_.UploadEmptyFile("empty2", true);
  EXPECT_EQ(request_.GetLastModifiedTime("empty2", nullptr, nullptr), modified);
}

namespace {

// A body of a given length made of a pattern, and a sink that digests it.
struct PatternSource {
  int64 remaining = 0;
  uint32 state = 12345;
  MD5Digest digest;
};

bool ReadPattern(char* buffer, int* outCount, int maxCount, void* data) {
  PatternSource* source = static_cast<PatternSource*>(data);
  // The smaller of what is left and what fits. Once nothing is left this is 0, which ends the
  // body.
  const int n = static_cast<int>(source->remaining < maxCount ? source->remaining : maxCount);
  for (int i = 0; i < n; ++i) {
    // A linear congruential step; unsigned arithmetic wraps, so the sequence is well defined. The
    // top byte is used because the low bits of such a generator repeat after few steps.
    source->state = source->state * 1103515245u + 12345u;
    buffer[i] = static_cast<char>(source->state >> 24);
  }
  source->digest.Update(buffer, n);
  source->remaining -= n;
  *outCount = n;
  return true;
}

// Keeps a digest and a count instead of the bytes, along with the status and total of each answer,
// so that the number of ranges can be checked.
struct DigestSink {
  MD5Digest digest;
  int64 bytes = 0;
  std::vector<int> statuses;
  std::vector<int64> totals;
};

void WriteDigest(const char* data, int length, const HTTPWriteInfo* info) {
  // The pointer passed to ReadFile comes back in info->writeData here, and as a plain argument in
  // HeaderDigest.
  DigestSink* sink = static_cast<DigestSink*>(info->writeData);
  sink->digest.Update(data, length);
  sink->bytes += length;
}

void HeaderDigest(int status, int64 totalLength, const CStr&, void* writeData) {
  DigestSink* sink = static_cast<DigestSink*>(writeData);
  sink->statuses.push_back(status);
  sink->totals.push_back(totalLength);
}

}  // namespace

TEST_F(S3RequestStoreTest, ObjectLargerThanOneRangeIsReadInTwoRanges) {
  // 104857600 is 100 * 1024 * 1024. Ten bytes more than one range leave a second range of ten
  // bytes, where a mistake at the boundary would lose or repeat data.
  const int64 length = 104857600 + 10;
  PatternSource source;
  source.remaining = length;
  CStr etag;
  request_.WriteFile("large", length, ReadPattern, &source, false, nullptr, &etag);
  CStr written;
  source.digest.FinalHex(written);
  // The ETag is the MD5 of the whole body, compared with the digest the source kept of what it
  // handed out.
  EXPECT_STREQ(written, etag);

  DigestSink sink;
  request_.ReadFile("large", WriteDigest, HeaderDigest, &sink, 0);
  CStr read;
  sink.digest.FinalHex(read);
  // The count tells missing or repeated bytes from changed ones, which the digest alone would not.
  EXPECT_EQ(length, sink.bytes);
  EXPECT_STREQ(written, read);
  EXPECT_EQ((std::vector<int>{206, 206}), sink.statuses);
  EXPECT_EQ((std::vector<int64>{length, length}), sink.totals);
}

TEST_F(S3RequestStoreTest, WriteCarriesMetadataAndCopyReplacesIt) {
  ASSERT_TRUE(S3Cmd::Available()) << "s3cmd is needed to check what the store holds";
  const std::string data = PatternBytes(4096, 3);
  PutString(request_, "source file", data, "Content-Type: text/x-test\r\nx-amz-meta-color: red\r\n");
  CStr headers = request_.GetFileHeaders("source file");
  EXPECT_EQ("red", HeaderValueNoCase(headers, "x-amz-meta-color"));
  EXPECT_EQ("text/x-test", HeaderValueNoCase(headers, "Content-Type"));

  const CStr newMetadata("x-amz-meta-alpha: 1\r\nx-amz-meta-beta: two words\r\n");
  int progressCalls = 0;
  // The lambda captures nothing, so it converts to the plain function pointer; the counter reaches
  // it through the void pointer.
  request_.CopyFileW(
      "source file", "copied/file", &newMetadata, [](void* data) { ++*static_cast<int*>(data); }, &progressCalls,
      nullptr);
  headers = request_.GetFileHeaders("copied/file");
  EXPECT_EQ("1", HeaderValueNoCase(headers, "x-amz-meta-alpha"));
  EXPECT_EQ("two words", HeaderValueNoCase(headers, "x-amz-meta-beta"));
  // The old entry must be gone: the new metadata replaces that of the source and is not added to
  // it.
  EXPECT_EQ("(absent)", HeaderValueNoCase(headers, "x-amz-meta-color"));
  EXPECT_TRUE(GetString(request_, "copied/file").data == data);
  EXPECT_GT(progressCalls, 0);

  // s3cmd sees the copy's metadata, and we see metadata that s3cmd wrote.
  S3Cmd s3cmd(*env_);
  const testenv::CommandResult info = s3cmd.Run("info " + s3test::S3Url(bucketName_, "copied/file"));
  ASSERT_EQ(0, info.exitCode) << info.output;
  EXPECT_NE(std::string::npos, info.output.find("x-amz-meta-beta: two words")) << info.output;
  const std::string upload = s3cmd.TempFile("meta");
  testenv::WriteWholeFile(upload, "tagged");
  const testenv::CommandResult put = s3cmd.Run("put --add-header=x-amz-meta-origin:s3cmd " +
                                               testenv::ShellQuote(upload) + " " +
                                               s3test::S3Url(bucketName_, "tagged"));
  ASSERT_EQ(0, put.exitCode) << put.output;
  EXPECT_EQ("s3cmd", HeaderValueNoCase(request_.GetFileHeaders("tagged"), "x-amz-meta-origin"));

  // A copy from another online disk addressed virtual-host style.
  S3Request other;
  s3test::Configure(other, *env_);
  const std::string otherBucket = objectstore::UniqueBucketName();
  other.CreateAndSetBucket(otherBucket.c_str(), nullptr);
  PutString(other, "far away", "from the other bucket");
  TestS3Request otherVirtual;
  s3test::Configure(otherVirtual, *env_, true);
  // The source disk is addressed virtual host style, so its resource path lacks the bucket. The
  // copy has to name the source bucket itself, or the store would look for the object in the wrong
  // place.
  otherVirtual.SetBucket(otherBucket.c_str(), false);
  request_.CopyFileW("far away", "near", nullptr, nullptr, nullptr, &otherVirtual);
  EXPECT_EQ("from the other bucket", GetString(request_, "near").data);

  const OVException e =
      ExpectFailure([&] { request_.CopyFileW("no such source", "dest", nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  EXPECT_EQ(404, e.GetResultCode());
  EXPECT_STREQ("NoSuchKey", e.GetServerCode());
  // The second bucket was made by this test, so the test removes it with its contents.
  EXPECT_TRUE(other.DeleteBucketAndContents(otherBucket.c_str()));
}

TEST_F(S3RequestStoreTest, DeletedObjectIsGone) {
  PutString(request_, "doomed", "bytes");
  request_.DeleteFileW("doomed");
  // The HEAD answer is asked rather than a list, and -1 is its way of saying that there is no such
  // object.
  EXPECT_EQ(-1, request_.GetLastModifiedTime("doomed", nullptr, nullptr));
}

TEST_F(S3RequestStoreTest, ClockTwentyMinutesOffIsRepairedFromTheDateHeader) {
  PutString(request_, "clock", "tick");
  // The store refuses dates more than 15 minutes off and names no time in
  // its refusal, so the repair must come from the answer's Date header.
  struct Case {
    const char* name;
    int32 offset;
    std::function<void()> run;
  };
  // Slow and fast clocks, and requests with and without a body in their answer. The PUT has to
  // send its data again after the repair, and the HEAD has just the status and Date to go by.
  const Case kCases[] = {
      {"GET, 20 minutes slow", -1200, [&] { EXPECT_EQ("tick", GetString(request_, "clock").data); }},
      {"GET, 20 minutes fast", 1200, [&] { EXPECT_EQ("tick", GetString(request_, "clock").data); }},
      {"HEAD (no body)", -1200, [&] { EXPECT_GT(request_.GetLastModifiedTime("clock", nullptr, nullptr), 0); }},
      {"PUT", 1200, [&] { PutString(request_, "clock2", "tock"); }},
      {"listing", -1200, [&] { delete request_.GetObjectList("", nullptr, 0, nullptr); }},
      {"bucket list", 1200, [&] { delete request_.GetBucketList(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, because the case before has repaired it to about 0.
    request_.SetClockOffset(c.offset);
    // The operation must succeed within this one call, so the refusal and the repair stay hidden
    // from the caller.
    c.run();
    // The store runs on this machine's clock.
    EXPECT_NEAR(0, request_.GetClockOffset(), 3);
  }
  // Within the store's window nothing is refused and nothing is corrected.
  request_.SetClockOffset(300);
  EXPECT_EQ("tick", GetString(request_, "clock").data);
  EXPECT_EQ(300, request_.GetClockOffset());
}

