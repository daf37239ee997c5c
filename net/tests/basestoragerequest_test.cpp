/*
 * Checks how response headers are read, how an ETag is verified against an MD5 digest, and how a
 * storage request passes on byte counts and settings. The parsing tests feed literal header texts
 * to the free functions. Two later tests move real bytes through a local HTTP server, where the
 * digest the client took on the way goes into VerifyEtagHeaders with the answer's headers. A
 * missing ETag raises a report instead of an exception, so those cases need a registered
 * ReportCollector and a high enough debug level. The last tests use an in-memory request and need
 * no server.
 */
#include "net/BaseStorageRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/MD5Digest.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "net/tests/MemoryStorageRequest.h"

namespace {

TEST(StorageHeaderTest, FindHeaderValue) {
  struct Case {
    const char* headers;
    const char* name;
    int outSize;
    bool found;
    const char* value;
  };
  // Blanks and tabs before the value are skipped, but blanks after it stay: "two words " keeps its
  // last space and loses only the CR. An empty value still counts as found, which sets it apart
  // from an absent header.
  const Case kCases[] = {
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", "Server:", 64, true, "x"},
      {"HTTP/1.1 200 OK\r\nServer: \t  two words \r\n", "Server:", 64, true, "two words "},
      {"Server:x\n", "Server:", 64, true, "x"},  // a bare LF ends the line too
      {"Server: x", "Server:", 64, false, nullptr},  // no LF after the value
      // Names match in any letter case (HTTP/2 answers and many proxies send
      // them in lower case), but only at the start of a header line.
      {"HTTP/1.1 200 OK\r\nserver: x\r\n", "Server:", 64, true, "x"},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n", "Content-Length:", 64, true, "5"},
      {"HTTP/1.1 200 OK\r\nX-Original-Content-Length: 999\r\nContent-Length: 5\r\n", "Content-Length:", 64,
       true, "5"},
      {"HTTP/1.1 200 OK\r\nX-Original-Content-Length: 999\r\n", "Content-Length:", 64, false, nullptr},
      {"HTTP/1.1 200 OK\r\nX-Note: see Content-Length: 7\r\n", "Content-Length:", 64, false, nullptr},
      {"HTTP/1.1 200 OK\r\nx-amz-meta-etag: \"abc\"\r\n", "ETag:", 64, false, nullptr},
      {"Other: y\r\n", "Server:", 64, false, nullptr},
      {"Server: \r\n", "Server:", 64, true, ""},
      // "abcd" with its CR needs 5 characters: room of 6 fits, 5 does not.
      {"Server: abcd\r\n", "Server:", 6, true, "abcd"},
      {"Server: abcd\r\n", "Server:", 5, false, nullptr},
  };
  for (const Case& c : kCases) {
    // The buffer must be at least as large as the biggest outSize in the table, now 64, because
    // FindHeaderValue is told outSize and not the real size.
    char out[64] = "unchanged";
    bool found = FindHeaderValue(c.headers, c.name, out, c.outSize);
    EXPECT_EQ(c.found, found) << c.headers << " / " << c.outSize;
    // Rows that expect no match carry a null value, so the text is compared only when a match was
    // both expected and found.
    if (c.found && found) {
      EXPECT_STREQ(c.value, out) << c.headers;
    }
  }
}

TEST(StorageHeaderTest, LengthAndDates) {
  const char* headers =
      "HTTP/1.1 200 OK\r\n"
      "Date: Fri, 13 Feb 2009 23:31:30 GMT\r\n"
      "Last-Modified: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
      "Content-Length: 5000000000\r\n";
  // 5000000000 is above 4294967295, the largest 32-bit number, so a parser that went through 32
  // bits would fail here.
  EXPECT_EQ(5000000000LL, GetContentLengthHeader(headers));
  // Dates come back as seconds since 1 January 1970 UTC; 1234567890 is 23:31:30 on 13 February
  // 2009.
  EXPECT_EQ(1234567890, GetDateHeader(headers));
  EXPECT_EQ(946684800, GetLastModifiedHeader(headers));

  // A header whose name only ends in one of these is another header.
  const char* others =
      "HTTP/1.1 200 OK\r\nX-Original-Content-Length: 999\r\nx-amz-meta-date: Fri, 13 Feb 2009 23:31:30 GMT\r\n"
      "X-Object-Meta-Last-Modified: Sat, 01 Jan 2000 00:00:00 GMT\r\ncontent-length: 12\r\n";
  // The 999 belongs to a longer header name that comes first; the lookup has to go past it and
  // take 12 from the lower-case line.
  EXPECT_EQ(12, GetContentLengthHeader(others));
  EXPECT_EQ(0, GetDateHeader(others));
  EXPECT_EQ(0, GetLastModifiedHeader(others));

  const char* bare = "HTTP/1.1 204 No Content\r\nDate: yesterday\r\n";
  // Absent headers and an unreadable date both give 0, so a caller cannot tell a missing length
  // from a length of 0.
  EXPECT_EQ(0, GetContentLengthHeader(bare));
  EXPECT_EQ(0, GetDateHeader(bare));
  EXPECT_EQ(0, GetLastModifiedHeader(bare));
}

// Collects the exception reports that reach the application's receiver.
class ReportCollector : public IDebugEventReceiver {
 public:
  // The slot holds a plain pointer to this object, and the destructor sets it to null without
  // restoring an earlier receiver. Collectors must therefore not overlap: the end of an inner one
  // would leave the outer one without reports.
  ReportCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~ReportCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }
  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException* exception, const char* text) override {
    // The text is copied into a std::string, so a report stays readable after the call. A null
    // exception is stored as code 0 and a null text as an empty string.
    reports.push_back({severity, exception != nullptr ? exception->GetCode() : 0, text != nullptr ? text : ""});
  }
  void OnClearException(unsigned int) override {}

  struct Report {
    int severity;
    int code;
    std::string text;
  };
  std::vector<Report> reports;
};

// MD5 of "hello world", as md5sum writes it.
const char* const kHelloMD5 = "5eb63bbbe01eeed093cb22bb8f5acdc3";

TEST(StorageEtagTest, EtagMustEqualTheDigestOfTheData) {
  unsigned char md5[16];
  MD5Digest digest;
  digest.Update("hello world", 11);
  digest.Final(md5);
  // Confirms the constant with an independent tool where one is installed. The two spaces and the
  // dash are how md5sum names standard input.
  if (testenv::HaveTool("md5sum")) {
    EXPECT_EQ(std::string(kHelloMD5) + "  -\n", testenv::RunCommand("(printf 'hello world' | md5sum)").output);
  }

  // A mismatch and an empty ETag both throw, with different codes. A missing one returns normally,
  // leaves outEtag alone and files one report.
  enum Outcome { kPass, kMismatch, kEmpty, kMissing };
  struct Case {
    const char* name;
    std::string headers;
    Outcome outcome;
    const char* etag;  // what outEtag receives
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // A quoted digest takes 32 + 2 = 34 characters, and so does the bare value ending in "-2", which
  // therefore fits and is cut to its first 32 digits. The quoted value ending in "-12" takes 37
  // and is treated as if there were no ETag.
  const Case kCases[] = {
      {"quoted", ok + "ETag: \"" + kHelloMD5 + "\"\r\nContent-Length: 0\r\n", kPass, kHelloMD5},
      {"bare", ok + "ETag: " + kHelloMD5 + "\r\n", kPass, kHelloMD5},
      {"upper case", ok + "ETag: \"5EB63BBBE01EEED093CB22BB8F5ACDC3\"\r\n", kPass, "5EB63BBBE01EEED093CB22BB8F5ACDC3"},
      {"Etag spelling", ok + "Etag: \"" + kHelloMD5 + "\"\r\n", kPass, kHelloMD5},
      {"last digit differs", ok + "ETag: \"5eb63bbbe01eeed093cb22bb8f5acdc4\"\r\n", kMismatch, nullptr},
      {"first digit differs", ok + "ETag: \"6eb63bbbe01eeed093cb22bb8f5acdc3\"\r\n", kMismatch, nullptr},
      {"short", ok + "ETag: \"5eb63b\"\r\n", kMismatch, nullptr},
      {"not hex", ok + "ETag: \"zzb63bbbe01eeed093cb22bb8f5acdc3\"\r\n", kMismatch, nullptr},
      {"empty", ok + "ETag: \"\"\r\n", kEmpty, nullptr},
      {"absent", ok + "Content-Length: 11\r\n", kMissing, nullptr},
      {"lower-case name", ok + "etag: \"" + kHelloMD5 + "\"\r\n", kPass, kHelloMD5},
      // A metadata header whose name ends in ETag is not the answer's ETag.
      {"metadata ETag only", ok + "X-Amz-Meta-ETag: \"00000000000000000000000000000000\"\r\n", kMissing, nullptr},
      {"metadata ETag first",
       ok + "X-Object-Meta-ETag: \"00000000000000000000000000000000\"\r\nETag: \"" + kHelloMD5 + "\"\r\n", kPass,
       kHelloMD5},
      // A multipart-style ETag is too long for the digest's room: no check.
      {"too long", ok + "ETag: \"" + kHelloMD5 + "-12\"\r\n", kMissing, nullptr},
      // One that fits is no MD5 either: it passes whatever the data.
      {"parts, bare", ok + "ETag: 00000000000000000000000000000000-2\r\n", kPass, "00000000000000000000000000000000"},
  };
  // The report for a missing ETag appears at this level; at 2 the kMissing rows would find no
  // report.
  const testenv::ScopedDebugLevel level(3);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new collector for each row keeps one row's reports out of the next row's count.
    ReportCollector collector;
    // The starting text shows whether outEtag was left untouched or was overwritten with an empty
    // string.
    CStr etag("before");
    int code = 0;
    try {
      VerifyEtagHeaders(c.headers.c_str(), md5, &etag);
    } catch (const OVException& e) {
      code = e.GetCode();
      if (code == xContentVerificationFailed) {
        EXPECT_STREQ("Incorrect content verification response", e.GetErrorDetails());
      }
    }
    switch (c.outcome) {
      case kPass:
        EXPECT_EQ(0, code);
        EXPECT_STREQ(c.etag, etag);
        EXPECT_TRUE(collector.reports.empty());
        break;
      case kMismatch:
        EXPECT_EQ(xContentVerificationFailed, code);
        break;
      case kEmpty:
        EXPECT_EQ(xAssertFailed, code);
        break;
      case kMissing:
        EXPECT_EQ(0, code);
        EXPECT_STREQ("before", etag);
        // This has to be an ASSERT, since the next lines index reports[0].
        ASSERT_EQ(1u, collector.reports.size());
        EXPECT_EQ(1, collector.reports[0].severity);
        EXPECT_EQ(xMissingContentVerification, collector.reports[0].code);
        EXPECT_EQ("Missing content verification header", collector.reports[0].text);
        break;
    }
  }
  // Below level 3 a missing ETag passes in silence; outEtag may be null.
  {
    const testenv::ScopedDebugLevel quieter(2);
    ReportCollector collector;
    VerifyEtagHeaders((ok + "Content-Length: 11\r\n").c_str(), md5, nullptr);
    EXPECT_TRUE(collector.reports.empty());
  }
}

// The whole ETag, as the answers of a resumed read are compared by it.
TEST(StorageEtagTest, EtagValueIsTheWholeValueWithoutQuotes) {
  const std::string ok = "HTTP/1.1 206 Partial Content\r\n";
  const struct {
    std::string headers;
    const char* value;
  } kCases[] = {
      {ok + "ETag: \"" + kHelloMD5 + "\"\r\n", kHelloMD5},
      {ok + "etag:" + kHelloMD5 + " \r\n", kHelloMD5},
      {ok + "ETag: \"" + kHelloMD5 + "-12\"\r\n", "5eb63bbbe01eeed093cb22bb8f5acdc3-12"},
      {ok + "X-Amz-Meta-ETag: \"x\"\r\nContent-Length: 3\r\n", ""},
      {ok + "ETag: \"\"\r\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.headers);
    EXPECT_STREQ(GetEtagHeaderValue(c.headers.c_str()), c.value);
  }
}

// The digest the HTTP client takes of what it received against the ETag of
// a real answer, as an object read checks it.
TEST(StorageEtagTest, ReceivedBytesAgainstTheServersEtag) {
  // Declared before the server so that it is destroyed after it: the folder outlives the process
  // serving from it.
  testenv::TempDir dir;
  FolderHTTPServer server(dir.path());
  ASSERT_TRUE(server.ok()) << "python3 http.server did not start";
  std::string data(300000, 0);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: at i = 256 the sum is 1792
  // + 1, which gives byte 1, where i = 0 gave 0. Lost or shifted pieces then change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  server.Serve("bucket/object", data);

  struct Case {
    const char* etagFile;  // null: the server's own MD5 ETag
    int code;
  };
  const Case kCases[] = {
      {nullptr, 0},
      {"\"00000000000000000000000000000000\"", xContentVerificationFailed},
      {"-", 0},  // no ETag: passes
  };
  for (const Case& c : kCases) {
    // The .etag file beside the object replaces the ETag the server would send. Removing it for a
    // null row clears what an earlier row left, so the rows may stand in any order.
    if (c.etagFile != nullptr)
      server.Serve("bucket/object.etag", c.etagFile);
    else
      server.Remove("bucket/object.etag");
    TamberHTTP client;
    HTTPResult result;
    client.MakeGetRequest(result, false, server.host().c_str(), "/bucket/object", nullptr, 20);
    ASSERT_EQ(200, result.status);
    // Checked before the digest, so that a cut body is reported as a wrong length and not as an
    // ETag mismatch.
    ASSERT_EQ(static_cast<int>(data.size()), result.body.Len());
    int code = 0;
    CStr etag;
    try {
      VerifyEtagHeaders(result.headers, result.md5Received, &etag);
    } catch (const OVException& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(c.code, code) << (c.etagFile != nullptr ? c.etagFile : "md5");
    if (c.etagFile == nullptr) {
      // md5sum prints the 32 hex digits first and the file name after them, hence the substr.
      std::string expected = testenv::RunCommand("md5sum " + testenv::ShellQuote(dir.path() + "/bucket/object")).output;
      EXPECT_EQ(expected.substr(0, 32), std::string(etag));
    }
  }
}

// A write's answer carries the ETag of what the server stored; it must equal
// the digest of the bytes the HTTP client sent.
TEST(StorageEtagTest, SentBytesAgainstTheServersEtag) {
  testenv::TempDir dir;
  FolderHTTPServer server(dir.path());
  ASSERT_TRUE(server.ok()) << "python3 http.server did not start";
  // 200003 bytes in all; the distinct ending makes a lost tail visible in the stored file.
  MemoryBody body{std::string(200000, 'x') + "end"};
  TamberHTTP client;
  HTTPResult result;
  client.MakePutRequestFromCallback(result, false, server.host().c_str(), "/bucket/put", nullptr,
                                    static_cast<int64>(body.data.size()), &MemoryBody::Read, &body, 0, 20,
                                    false, nullptr, nullptr);
  ASSERT_EQ(200, result.status);
  CStr etag;
  VerifyEtagHeaders(result.headers, result.md5Sent, &etag);
  // Compares the file on disk as well, so the test does not rest on the two digests alone.
  EXPECT_EQ(body.data, testenv::ReadWholeFile(dir.path() + "/bucket/put"));
  // The digest of other bytes does not pass.
  unsigned char other[16];
  MD5Digest digest;
  digest.Update("other", 5);
  digest.Final(other);
  // The same headers that passed above must fail with another digest, which shows that the earlier
  // pass came from a real comparison. A null outEtag is allowed here too.
  EXPECT_THROW(VerifyEtagHeaders(result.headers, other, nullptr), OVException);
}

// Keeps the calls in the order they arrive, so a test can check order and content with one vector
// comparison.
class CountingBaseReporter : public BandwidthReporter {
 public:
  void ReportBandwidth(unsigned bucketID, int category, int64 bytes) override {
    counts.push_back({bucketID, category, bytes});
  }
  struct Count {
    unsigned bucketID;
    int category;
    int64 bytes;
    // EXPECT_EQ on two vectors of Count needs this operator.
    bool operator==(const Count& o) const {
      return bucketID == o.bucketID && category == o.category && bytes == o.bytes;
    }
  };
  std::vector<Count> counts;
};

// The body lives on this function's stack, so WriteFile must be done with the callback and its
// pointer by the time it returns.
int64 WriteBody(MemoryStorageRequest& request, const char* path, const std::string& data) {
  MemoryBody body{data};
  return request.WriteFile(path, static_cast<int64>(data.size()), &MemoryBody::Read, &body, false, nullptr,
                           nullptr);
}

TEST(StorageRequestTest, ByteCountsGoToTheReporterWithTheBucketID) {
  MemoryStorageRequest request;
  request.SetBucketID(7);
  // Without a reporter nothing is counted anywhere.
  WriteBody(request, "a", "12345");
  request.ReportBandwidth(kBandwidthRead, 100);

  CountingBaseReporter reporter;
  request.SetBandwidthReporter(&reporter);
  WriteBody(request, "b", "1234567890");
  request.ReportBandwidth(kBandwidthRead, 300);
  request.ReportBandwidth(9, 2, 50);
  using C = CountingBaseReporter::Count;
  // The write of "1234567890" reports itself as category 2 with 10 bytes. The two-argument call
  // fills in the request's own bucket ID, 7, while the three-argument call keeps the 9 it was
  // given. The 5 bytes written and the 100 reported before the reporter was set do not turn up
  // later.
  std::vector<C> expected = {{7, 2, 10}, {7, 1, 300}, {9, 2, 50}};
  EXPECT_EQ(expected, reporter.counts);

  // The reporter is declared after the request and so is destroyed first; detaching it also keeps
  // the request from holding a dead pointer.
  request.SetBandwidthReporter(nullptr);
  WriteBody(request, "c", "123");
  // Still the three entries from above: the write of "123" added none.
  EXPECT_EQ(3u, reporter.counts.size());
}

TEST(StorageRequestTest, SettingsReachTheHTTPClient) {
  MemoryStorageRequest request;
  // These first checks pin the defaults and must run before any setter.
  EXPECT_TRUE(request.GetHTTPClient().reuseConnection);
  EXPECT_TRUE(request.GetHTTPClient().verifyHost);
  EXPECT_FALSE(request.GetUseSSL());
  EXPECT_EQ(0u, request.GetBucketID());
  EXPECT_EQ(0, request.GetClockOffset());
  request.SetProxyServer("socks5://u:p@127.0.0.1:1080");
  EXPECT_STREQ("socks5://u:p@127.0.0.1:1080", request.GetHTTPClient().GetProxyServer());
  // Null clears the proxy, which then reads back as an empty string and not as null.
  request.SetProxyServer(nullptr);
  EXPECT_STREQ("", request.GetHTTPClient().GetProxyServer());
  request.SetUseSSL(true);
  EXPECT_TRUE(request.GetUseSSL());
}

}  // namespace
