// NXRequest: the request form, the attempt loop and the listing pages
// against a small scripted server (for answers the store cannot be made to
// give), and every operation against the local Swift store over HTTPS, with
// the swift command-line client as the independent reader and writer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/LockingStorageRequest.h"
#include "net/NXRequest.h"
#include "net/TamberHTTP.h"
#include "net/UncheckedObjectReads.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/NimboxLogin.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/SwiftAccount.h"
#include "net/tests/support/CountingReporter.h"
#include "net/tests/support/TestData.h"

using s3test::ExpectFailure;
using s3test::GetString;
using s3test::Md5Hex;
using s3test::PutString;
using s3test::ReadResult;

namespace {

using testdata::PatternBytes;

// An NXRequest whose transport and clock the tests may set.
class TestNXRequest : public NXRequest {
 public:
  // The scripted server speaks plain HTTP only.
  void UsePlainHTTP() { useSSL = false; }
  // Sets the offset directly, so a test can check dates without first having a server refuse a
  // request.
  void SetClockOffset(int32 seconds) { clockOffset = seconds; }
};

std::string HexBytes(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned; a negative char such as \xc3 would give an index outside the
  // digits. Here it becomes "c3".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The value of a header line in a header text (name without regard to
// case); "(absent)" when there is none.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::string lower = headers;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The line break in front ties the name to the start of a line. The same break is put before the
  // text searched, so that the first line can match as well.
  std::string key = "\n" + name + ":";
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t at = ("\n" + lower).find(key);
  if (at == std::string::npos) return "(absent)";
  // The position was found in a text one character longer, hence the minus one. For "X-Seen: yes"
  // the key has 8 characters and is found at 0, so start is 7, the space before the value.
  size_t start = at + key.size() - 1;
  while (start < headers.size() && headers[start] == ' ') ++start;
  // The value is cut from the original text and keeps its case. Without a final line break the
  // count becomes huge, and substr stops at the end of the text.
  return headers.substr(start, headers.find("\r\n", start) - start);
}

// Goes through the listing from first to last and keeps the order in which the request reports it.
// A maxCount of 0 sets no limit, and marker is both read and changed by the request.
std::vector<std::string> ListNames(BaseStorageRequest& request, const char* prefix = "", int maxCount = 0,
                                   CStr* marker = nullptr) {
  // The caller owns the returned list, so the smart pointer frees it even when a later step
  // throws.
  std::unique_ptr<FoundFileList> list(request.GetObjectList(prefix, marker, maxCount, nullptr));
  std::vector<std::string> names;
  for (TFoundFile* f = list->GetFirst(); f != nullptr; f = list->GetNext(f)) names.push_back(f->name);
  return names;
}

}  // namespace

// ---- Request form (no network) ------------------------------------------------------------

TEST(NXRequestForm, HeaderBlockCarriesDateTokenAndOneContentType) {
  struct Case {
    const char* name;
    const char* extra;  // null: none
    const char* expectedTail;
  };
  const Case kCases[] = {
      {"no extra lines", nullptr, "Content-Type: application/octet-stream\r\n"},
      {"metadata lines", "X-Object-Meta-Color: blue\r\n",
       "X-Object-Meta-Color: blue\r\nContent-Type: application/octet-stream\r\n"},
      {"own content type", "Content-Type: text/plain\r\nX-Object-Meta-A: 1\r\n",
       "Content-Type: text/plain\r\nX-Object-Meta-A: 1\r\n"},
      // The search is case-sensitive: a lower-case line is not a content
      // type of its own.
      {"lower-case content type", "content-type: text/plain\r\n",
       "content-type: text/plain\r\nContent-Type: application/octet-stream\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNXRequest request;
    request.SetStorageInfo("store.example/v1/AUTH_x", "AUTH_tk123", false);
    // An hour is far more than the tolerance below, so a Date made without the offset would fail.
    request.SetClockOffset(3600);
    CStr extra(c.extra);
    // A null pointer, not an empty string, stands for no extra lines.
    const std::string block(request.GetHeaders(c.extra != nullptr ? &extra : nullptr));
    const std::string head = "Date: ";
    ASSERT_EQ(0u, block.find(head));
    const size_t dateEnd = block.find("\r\n");
    // Reading the date back checks its format along with its value; the 3 seconds allow for the
    // time between building and checking.
    const int64 date = ParseRFC1123Date(block.substr(head.size(), dateEnd - head.size()).c_str());
    EXPECT_NEAR(static_cast<double>(GetCurrentUnixTime() + 3600), static_cast<double>(date), 3.0);
    // Comparing all that follows the Date line catches a second content type, a changed order or a
    // line too many.
    EXPECT_EQ("X-Storage-Token: AUTH_tk123\r\n" + std::string(c.expectedTail), block.substr(dateEnd + 2));
  }
}

TEST(NXRequestForm, ObjectPathsArePercentEncodedWithSlashesKept) {
  struct Case {
    const char* object;
    const char* path;
  };
  const Case kCases[] = {
      {"my file", "/v1/AUTH_x/disk/my%20file"},
      {"plus+sign", "/v1/AUTH_x/disk/plus%2bsign"},
      {"100%", "/v1/AUTH_x/disk/100%25"},
      {"dir/sub dir/f.txt", "/v1/AUTH_x/disk/dir/sub%20dir/f.txt"},
      {"\xc3\xbc\xe2\x82\xac", "/v1/AUTH_x/disk/%c3%bc%e2%82%ac"},
      {"safe-_.!~*'()", "/v1/AUTH_x/disk/safe-_.!~*'()"},
      {"q?h#&=", "/v1/AUTH_x/disk/q%3fh%23%26%3d"},
  };
  NXRequest request;
  // The port belongs to the host: it must appear in the full URL and be missing from the path
  // form.
  request.SetStorageInfo("store.example:8443/v1/AUTH_x", "t", false);
  request.SetBucket("disk", true);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.object);
    EXPECT_STREQ(c.path, request.BuildObjectURL(c.object, false));
    EXPECT_EQ(std::string("https://store.example:8443") + c.path,
              std::string(request.BuildObjectURL(c.object, true)));
  }
  // A container name is one segment: a space in it must not reach the
  // request line raw.
  request.SetBucket("nxov2-us-my disk", true);
  EXPECT_STREQ("/v1/AUTH_x/nxov2-us-my%20disk/a", request.BuildObjectURL("a", false));
}

TEST(NXRequestForm, StorageLocationSplitsIntoHostAndPathOverHTTPS) {
  struct Case {
    const char* location;
    bool useLorvex;
    const char* host;
    const char* path;
    const char* objectPath;  // of "o" in container "c"
  };
  const Case kCases[] = {
      {"nx.example.com/v1/AUTH_abc", false, "nx.example.com", "/v1/AUTH_abc", "/v1/AUTH_abc/c/o"},
      {"nx.example.com:444/v1/AUTH_abc", true, "lorvex.nx.example.com:444", "/v1/AUTH_abc", "/v1/AUTH_abc/c/o"},
      {"nx.example.com", false, "nx.example.com", "/", "/c/o"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location);
    NXRequest request;
    // Turning HTTPS off before and again after the location is set must have no effect, as the
    // check of GetUseSSL() below shows.
    request.SetUseSSL(false);
    request.SetStorageInfo(c.location, "t", c.useLorvex);
    request.SetBucket("c", true);
    EXPECT_STREQ(c.host, request.GetStorageHost());
    EXPECT_STREQ(c.path, request.GetStoragePath());
    // In the case without a path the storage path is "/", and the object path must be "/c/o" and
    // not "//c/o".
    EXPECT_STREQ(c.objectPath, request.BuildObjectURL("o", false));
    request.SetUseSSL(false);
    EXPECT_TRUE(request.GetUseSSL());
  }
  // The internal-network prefix is a setting.
  NXRequest::SetLorvexHostPrefix("internal-");
  NXRequest request;
  request.SetStorageInfo("nx.example.com/v1/A", "t", true);
  EXPECT_STREQ("internal-nx.example.com", request.GetStorageHost());
  // The prefix is shared by every request in the process, so the default is put back for the tests
  // that follow.
  NXRequest::SetLorvexHostPrefix(NXRequest::kDefaultLorvexHostPrefix);
  EXPECT_TRUE(request.IsBucketUS("anything"));
}

// ---- The attempt loop and listing pages against a scripted server -------------------------

namespace {

// Answers the requests with the script's answers in order, then 404.
class ScriptedStore {
 public:
  // The script is filled in after the server has started. That works because the test learns the
  // address through Point(), after the constructor has ended. The handler holds its own share of
  // the state.
  explicit ScriptedStore(std::vector<std::string> script)
      : state_(std::make_shared<State>()),
        server_([state = state_](int fd, const localhttp::Request&, localhttp::Server&) {
          std::string answer;
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Each answer is handed out once. A request beyond the script gets a 404 and still
            // appears in Requests(), so a test that counts requests notices it.
            answer = state->next < state->script.size() ? state->script[state->next++]
                                                        : localhttp::Server::Answer(404, "Not Found", "");
          }
          localhttp::Server::Send(fd, answer);
          // True keeps the connection open for a further request, so attempts can follow each
          // other on one connection.
          return true;
        }) {
    state_->script = std::move(script);
  }

  // A request pointed at this server's container "c".
  void Point(TestNXRequest& request) {
    // The path given here, /v1/AUTH_t, followed by the container is what the tests expect at the
    // start of the recorded targets.
    request.SetStorageInfo((server_.host() + "/v1/AUTH_t").c_str(), "tok", false);
    request.UsePlainHTTP();
    request.SetBucket("c", true);
  }
  std::vector<localhttp::Request> Requests() const { return server_.requests(); }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> script;
    size_t next = 0;
  };
  // Declared before the server because members are built in this order, and the server's handler
  // copies this pointer while it is being built.
  std::shared_ptr<State> state_;
  localhttp::Server server_;
};

// Takes the headers before the body, unlike Server::Answer. Each header line passed in has to
// bring its own line break.
std::string NxAnswer(int status, const std::string& headers = "", const std::string& body = "") {
  return localhttp::Server::Answer(status, "X", body, headers);
}

// The query value of name in a request target, decoded as the store reads
// it ('+' is a space).
std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "(absent)";
  // The added "&" lets the first parameter match like the others and keeps a name from matching
  // the end of a longer one.
  const std::string query = "&" + target.substr(q + 1);
  const size_t at = query.find("&" + name + "=");
  if (at == std::string::npos) return "(absent)";
  // For "/c?format=xml&limit=500" the text searched is "&format=xml&limit=500". "&limit=" is found
  // at 11, and adding 5 for the name and 2 for "&" and "=" gives 18, where "500" starts.
  const size_t start = at + name.size() + 2;
  const std::string raw = query.substr(start, query.find('&', start) - start);
  const CStr decoded = URLDecode(raw.c_str(), true);
  // The length is passed along so that a decoded zero byte would not cut the value short.
  return std::string(decoded, static_cast<size_t>(decoded.Len()));
}

// These three replacements are enough for text between tags; quotes would matter inside
// attributes, which the names do not go into.
std::string EscapeXMLText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Leaving out the hash makes an entry that has a name but is incomplete, which the request must
// skip.
std::string ObjectXML(const std::string& name, bool withHash = true) {
  return "<object><name>" + EscapeXMLText(name) + "</name>" + (withHash ? "<hash>0123</hash>" : "") +
         "<bytes>7</bytes><content_type>x</content_type>"
         "<last_modified>2026-12-14T07:45:31.422270</last_modified></object>";
}

// A container of the store's listing rules: names after marker with the
// prefix, at most limit of them, in byte order.
class FakeContainer {
 public:
  // The handler keeps a pointer to this object, so the container must stay where it was built. The
  // names are sorted before a test can send a request.
  explicit FakeContainer(std::vector<std::string> names)
      : names_(std::move(names)),
        server_([this](int fd, const localhttp::Request& request, localhttp::Server&) {
          localhttp::Server::Send(fd, NxAnswer(200, "", Page(request.target)));
          return true;
        }) {
    std::sort(names_.begin(), names_.end());
  }

  void Point(TestNXRequest& request) {
    request.SetStorageInfo((server_.host() + "/v1/AUTH_t").c_str(), "tok", false);
    request.UsePlainHTTP();
    request.SetBucket("c", true);
  }
  const std::vector<std::string>& names() const { return names_; }
  std::vector<localhttp::Request> Requests() const { return server_.requests(); }

 private:
  std::string Page(const std::string& target) const {
    const int limit = atoi(QueryValue(target, "limit").c_str());
    const std::string marker = QueryValue(target, "marker");
    const std::string prefix = QueryValue(target, "prefix");
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"c\">";
    int n = 0;
    for (const std::string& name : names_) {
      if (n >= limit) break;
      // The marker itself is left out, so after "f 0499" and its suffix the next page begins with
      // "f 0500". Skipped names do not count against the limit.
      if (name <= marker || name.compare(0, prefix.size(), prefix) != 0) continue;
      body += ObjectXML(name);
      ++n;
    }
    return body + "</container>";
  }

  std::vector<std::string> names_;
  // Declared last, so it is destroyed first, while the names that its handler reads still exist.
  localhttp::Server server_;
};

std::vector<std::string> PagedNames(int count) {
  std::vector<std::string> names;
  char name[64];
  // Every name needs encoding in a marker: a space, a '+' and a non-ASCII
  // letter.
  for (int i = 0; i < count; ++i) {
    // The four digits with leading zeros make byte order equal to number order up to 9999, so
    // tests can work out which name stands at an index.
    snprintf(name, sizeof name, "f %04d+\xc3\xbc", i);
    names.push_back(name);
  }
  return names;
}

}  // namespace

TEST(NXRequestAttemptLoop, FiveServerErrorsEndInHTTPBadResult) {
  const std::string error = NxAnswer(500);
  // One answer more than the five attempts expected, so a sixth attempt would get the same error
  // and show up in the count.
  ScriptedStore server({error, error, error, error, error, error});
  TestNXRequest request;
  server.Point(request);
  const OVException e = ExpectFailure([&] { request.GetFileHeaders("my file"); });
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  EXPECT_EQ(500, e.GetResultCode());
  const std::vector<localhttp::Request> requests = server.Requests();
  // This stops the test before it reads an element that is not there.
  ASSERT_EQ(5u, requests.size());
  EXPECT_EQ("HEAD", requests[0].method);
  EXPECT_EQ("/v1/AUTH_t/c/my%20file", requests[0].target);
  EXPECT_EQ("tok", requests[0].Header("X-Storage-Token"));
  EXPECT_EQ("application/octet-stream", requests[0].Header("Content-Type"));
  EXPECT_TRUE(requests[0].HasHeader("Date"));
}

// A read of a whole object is checked against its ETag; a thread whose
// reads go unchecked (its reader checks every byte it uses itself) skips
// the check, and only while its scope lives.
TEST(NXRequestAttemptLoop, ReadIsCheckedAgainstItsEtagUnlessUnchecked) {
  const std::string body = "the bytes of the object";
  // The ETag is a well-formed MD5 of other bytes, so the check has something to compare and must
  // find a difference.
  const std::string otherEtag = "ETag: " + Md5Hex(body + "!") + "\r\n";
  ScriptedStore server({NxAnswer(200, otherEtag, body), NxAnswer(200, otherEtag, body)});
  TestNXRequest request;
  server.Point(request);
  {
    // The inner block ends the scope before the second read, which is made by the same request on
    // the same thread and must be checked again.
    ScopedUncheckedObjectReads unchecked;
    EXPECT_EQ(body, GetString(request, "x").data);
  }
  EXPECT_EQ(xContentVerificationFailed, ExpectFailure([&] { GetString(request, "x"); }).GetCode());
  // One request for each read: the failed check is reported at once and the read is not tried
  // again.
  EXPECT_EQ(2u, server.Requests().size());
}

TEST(NXRequestAttemptLoop, ServerErrorsAreRetriedUntilAnAnswer) {
  // Two different server errors come first, so the count of three shows that both were retried and
  // that the first good answer ended the loop.
  ScriptedStore server({NxAnswer(503), NxAnswer(502), NxAnswer(200, "X-Seen: yes\r\n")});
  TestNXRequest request;
  server.Point(request);
  EXPECT_EQ("yes", HeaderValue(std::string(request.GetFileHeaders("x")), "X-Seen"));
  EXPECT_EQ(3u, server.Requests().size());
}

TEST(NXRequestAttemptLoop, SkewedClockIsRepairedAndLaterDatesUseIt) {
  // One reading of the clock serves all cases, and offsets and dates are compared with a tolerance
  // of 3 seconds.
  const int64 now = GetCurrentUnixTime();
  char ahead300[kRFC1123DateSize];
  FormatRFC1123Date(now + 300, ahead300);
  char behind60[kRFC1123DateSize];
  FormatRFC1123Date(now - 60, behind60);
  char serverTime[kISO8601TimeSize];
  FormatISO8601Time(now + 600, serverTime);
  const std::string skewed = "<Error><Code>RequestTimeTooSkewed</Code><Message>m</Message>";
  struct Case {
    const char* name;
    std::string refusal;
    int64 expectedOffset;  // -1: the refusal stands
  };
  const Case kCases[] = {
      {"bodiless 403, Date 300 s ahead", NxAnswer(403, std::string("Date: ") + ahead300 + "\r\n"), 300},
      {"bodiless 403, Date 60 s behind", NxAnswer(403, std::string("Date: ") + behind60 + "\r\n"), -1},
      {"bodiless 403 without Date", NxAnswer(403), -1},
      {"skew error with the server's time",
       NxAnswer(403, "", skewed + "<ServerTime>" + serverTime + "</ServerTime></Error>"), 600},
      // An unreadable time must not become an offset of minus now.
      {"skew error with an unreadable time", NxAnswer(403, "", skewed + "<ServerTime>soon</ServerTime></Error>"), -1},
      {"other refusal with a body", NxAnswer(403, std::string("Date: ") + ahead300 + "\r\n", "<html>Forbidden</html>"),
       -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The two good answers are for the repeated request and for the second operation. A case whose
    // refusal stands must leave them unused.
    ScriptedStore server({c.refusal, NxAnswer(200, "", "<account/>"), NxAnswer(200, "", "<account/>")});
    TestNXRequest request;
    server.Point(request);
    // When the refusal stands, the error carries the 403, the offset stays 0 and a single request
    // was sent, so nothing was retried with a guessed clock.
    if (c.expectedOffset < 0) {
      const OVException e = ExpectFailure([&] { delete request.GetBucketList(); });
      EXPECT_EQ(xHTTPBadResult, e.GetCode());
      EXPECT_EQ(403, e.GetResultCode());
      EXPECT_EQ(0, request.GetClockOffset());
      EXPECT_EQ(1u, server.Requests().size());
      continue;
    }
    delete request.GetBucketList();
    // For the Date 300 seconds ahead, the offset must come out near 300, and both later requests
    // must be dated near now + 300.
    EXPECT_NEAR(static_cast<double>(c.expectedOffset), request.GetClockOffset(), 3.0);
    // The next operation dates its request with the repaired clock.
    delete request.GetBucketList();
    const std::vector<localhttp::Request> requests = server.Requests();
    ASSERT_EQ(3u, requests.size());
    // Starts at 1 because the first request was dated with the unrepaired clock.
    for (size_t i = 1; i < 3; ++i) {
      const int64 date = ParseRFC1123Date(requests[i].Header("Date").c_str());
      EXPECT_NEAR(static_cast<double>(now + c.expectedOffset), static_cast<double>(date), 3.0);
    }
  }
}

TEST(NXRequestAttemptLoop, RefusedConnectionIsRetriedThenReported) {
  // Holds a port that refuses connections for the length of the test, so the failure does not
  // depend on what else the machine runs.
  const testenv::RefusedPort refused;
  TestNXRequest request;
  request.SetStorageInfo(("127.0.0.1:" + std::to_string(refused.port()) + "/v1/A").c_str(), "t",
                         false);
  request.UsePlainHTTP();
  request.SetBucket("c", true);
  const auto start = std::chrono::steady_clock::now();
  const OVException e = ExpectFailure([&] { request.DeleteFileW("x"); });
  EXPECT_EQ(xConnectFailed, e.GetCode());
  // Back-off between the five attempts: at least three quarters of 100,
  // 200, 400 and 800 ms.
  const auto waited = std::chrono::steady_clock::now() - start;
  // A second argument of 0 gives the shortest delay of each step: 75 + 150 + 300 + 600 = 1125 ms.
  // There are four delays because none follows the fifth attempt.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
            RetryDelayMilliseconds(0, 0) + RetryDelayMilliseconds(1, 0) + RetryDelayMilliseconds(2, 0) +
                RetryDelayMilliseconds(3, 0));
  EXPECT_NE(std::string::npos, std::string(e.GetChainText()).find("xConnectFailed"));
}

TEST(NXRequestAttemptLoop, RenewedTokenReachesRequestsThatRunMeanwhile) {
  // One request per connection: the server serves connections one after
  // the other, and an idle kept connection must not hold up the others.
  localhttp::Server server([](int fd, const localhttp::Request&, localhttp::Server&) {
    localhttp::Server::Send(fd, NxAnswer(200, "Connection: close\r\n"));
    return false;
  });
  TestNXRequest request;
  const std::string location = server.host() + "/v1/AUTH_t";
  request.SetStorageInfo(location.c_str(), "old-token", false);
  request.UsePlainHTTP();
  request.SetBucket("c", true);
  // Counted by four threads at once; none of their 100 requests may fail because the token is
  // being replaced.
  std::atomic<int> failures{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        try {
          request.GetFileHeaders("x");
        } catch (OVException&) {
          ++failures;
        }
      }
    });
  }
  std::thread renewer([&] {
    // Even rounds set the new token and odd ones the old, so round 49 leaves the old one. The
    // extra call after the loop makes the new token the final state.
    for (int i = 0; i < 50; ++i) request.SetStorageInfo(location.c_str(), i % 2 ? "old-token" : "new-token", false);
    request.SetStorageInfo(location.c_str(), "new-token", false);
  });
  renewer.join();
  for (std::thread& u : users) u.join();
  EXPECT_EQ(0, failures.load());
  // Sent after every thread has ended, so it is the last request recorded and must carry the final
  // token.
  request.GetFileHeaders("last");
  const std::vector<localhttp::Request> requests = server.requests();
  for (const localhttp::Request& r : requests) {
    const std::string token = r.Header("X-Storage-Token");
    // A value that is neither token would mean that a request read the token while it was being
    // replaced.
    EXPECT_TRUE(token == "old-token" || token == "new-token") << token;
  }
  EXPECT_EQ("new-token", requests.back().Header("X-Storage-Token"));
}

TEST(NXRequestListingPages, PagesFollowTheCountAndTheLastName) {
  struct Case {
    const char* name;
    int objects;
    int maxCount;
    std::vector<int> limits;  // of each request in order
    int reported;
  };
  // A page shorter than its limit ends the listing, so 499 objects take one request. A full page
  // may have a successor, so 500 objects take a second one that comes back empty. A maxCount is
  // checked between pages, which is why 100 still reports 500.
  const Case kCases[] = {
      {"499 objects: one page", 499, 0, {500}, 499},
      {"500 objects: a second, empty page", 500, 0, {500, 500}, 500},
      {"1001 objects: three pages", 1001, 0, {500, 500, 500}, 1001},
      {"maxCount 100 still takes a page of 500", 600, 100, {500}, 500},
      {"maxCount 1000 asks for 1000 and stops there", 1500, 1000, {1000}, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeContainer container(PagedNames(c.objects));
    TestNXRequest request;
    container.Point(request);
    const std::vector<std::string> names = ListNames(request, "", c.maxCount);
    ASSERT_EQ(static_cast<size_t>(c.reported), names.size());
    // The reported names must be the first ones of the sorted container, so a gap or a repeated
    // name between pages fails here.
    EXPECT_TRUE(std::equal(names.begin(), names.end(), container.names().begin()));
    const std::vector<localhttp::Request> requests = container.Requests();
    ASSERT_EQ(c.limits.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(std::to_string(c.limits[i]), QueryValue(requests[i].target, "limit"));
      EXPECT_EQ("xml", QueryValue(requests[i].target, "format"));
      // Each page ends after 500 names, so request 1 has names()[499] as its marker and request 2
      // has names()[999]. The case with a limit of 1000 sends a single request and does not reach
      // this step.
      const std::string expectedMarker = i == 0 ? "" : container.names()[i * 500 - 1];
      EXPECT_EQ(expectedMarker, QueryValue(requests[i].target, "marker"));
    }
    if (requests.size() > 1) {
      // A space travels as '+', a '+' as %2b.
      EXPECT_NE(std::string::npos, requests[1].target.find("&marker=f+0499%2b%c3%bc&"));
    }
  }
}

TEST(NXRequestListingPages, MarkerInAndOutContinuesAListing) {
  FakeContainer container(PagedNames(1200));
  TestNXRequest request;
  container.Point(request);
  CStr marker;
  // The listing stops at 600 of 1200 names and leaves the last reported name, index 599, in the
  // marker.
  std::vector<std::string> first = ListNames(request, "", 600, &marker);
  ASSERT_EQ(600u, first.size());
  EXPECT_EQ(container.names()[599], std::string(marker));
  // The same marker goes in again, so the remaining 600 names follow without a gap. Reaching the
  // end empties it, which tells the caller that nothing is left.
  std::vector<std::string> rest = ListNames(request, "", 0, &marker);
  ASSERT_EQ(600u, rest.size());
  EXPECT_EQ(container.names()[600], rest.front());
  EXPECT_TRUE(marker.IsEmpty());
  // A prefix with a space is sent with '+'.
  const std::vector<std::string> prefixed = ListNames(request, "f 11");
  // The container goes up to number 1199, so "f 11" fits 1100 to 1199, which makes 100 names.
  EXPECT_EQ(100u, prefixed.size());
  EXPECT_EQ("f 11", QueryValue(container.Requests().back().target, "prefix"));
}

TEST(NXRequestListingPages, IncompleteEntriesCountButAreNotReported) {
  std::string page1 = "<container name=\"c\">";
  // The names run from n1000 to n1499, all with four digits and therefore in byte order. The last
  // two, n1498 and n1499, have no hash.
  for (int i = 0; i < 500; ++i) page1 += ObjectXML("n" + std::to_string(1000 + i), i < 498);
  page1 += "</container>";
  const std::string page2 = "<container name=\"c\">" + ObjectXML("z") + "</container>";
  ScriptedStore server({NxAnswer(200, "", page1), NxAnswer(200, "", page2)});
  TestNXRequest request;
  server.Point(request);
  const std::vector<std::string> names = ListNames(request);
  // 498 complete entries from the first page and "z" from the second. Had the page been measured
  // by its 498 usable entries, it would have looked short and "z" would be missing.
  ASSERT_EQ(499u, names.size());
  EXPECT_EQ("n1497", names[497]);
  EXPECT_EQ("z", names[498]);
  const std::vector<localhttp::Request> requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  // The next page starts after the last name the page held, so the skipped
  // entries are not asked for again.
  EXPECT_EQ("n1499", QueryValue(requests[1].target, "marker"));

  // A full page whose entries name nothing cannot move on: the listing ends
  // instead of asking for the same page for ever.
  std::string nameless = "<container>";
  for (int i = 0; i < 500; ++i) nameless += "<object><bytes>1</bytes></object>";
  nameless += "</container>";
  // Further copies of the same page are ready, so a listing that asked again would be seen in the
  // request count.
  ScriptedStore loop({NxAnswer(200, "", nameless), NxAnswer(200, "", nameless), NxAnswer(200, "", nameless)});
  TestNXRequest looping;
  loop.Point(looping);
  EXPECT_TRUE(ListNames(looping).empty());
  EXPECT_EQ(1u, loop.Requests().size());
}

TEST(NXRequestListingPages, ContainerListingReadsNamesBytesAndCounts) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<account name=\"AUTH_t\">"
      "<container><name>big disk</name><count>3</count><bytes>5000000000</bytes>"
      "<last_modified>2026-12-14T07:45:31.422270</last_modified></container>"
      "<container><name>no count</name><bytes>1</bytes></container>"
      "<container><name>nxov2-us-\xc3\xbc</name><count>0</count><bytes>0</bytes></container>"
      "<other><name>x</name><count>1</count><bytes>1</bytes></other>"
      "</account>";
  // One answer for the listing and one for each of the two existence checks, which read the
  // container listing as well.
  ScriptedStore server({NxAnswer(200, "", body), NxAnswer(200, "", body), NxAnswer(200, "", body)});
  TestNXRequest request;
  server.Point(request);
  std::unique_ptr<FoundFileList> list(request.GetBucketList());
  // The entry without a count and the element that is not a container are both left out, so two of
  // the four remain.
  ASSERT_EQ(2, list->GetCount());
  EXPECT_STREQ("big disk", list->GetFirst()->name);
  // This size does not fit into 32 bits, so it shows that the number is read at full width. The
  // object count travels in nLinks.
  EXPECT_EQ(5000000000LL, list->GetFirst()->size);
  EXPECT_EQ(3, list->GetFirst()->nLinks);
  EXPECT_FALSE(list->GetFirst()->IsDirectory());
  EXPECT_STREQ("nxov2-us-\xc3\xbc", list->GetLast()->name);
  EXPECT_EQ("/v1/AUTH_t?format=xml", server.Requests()[0].target);
  // Names compare exactly.
  EXPECT_TRUE(request.CheckBucketExists("big disk"));
  EXPECT_FALSE(request.CheckBucketExists("Big disk"));
}

TEST(NXRequestListingPages, BrokenListingsFailWithTheParserText) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* messageStart;
  };
  const Case kCases[] = {
      {"unterminated", "<container><object>", xXMLParseFailed, "XML Parse Error: "},
      {"empty body", "", xXMLParseFailed, "XML Parse Error: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedStore server({NxAnswer(200, "", c.body)});
    TestNXRequest request;
    server.Point(request);
    const OVException e = ExpectFailure([&] { ListNames(request); });
    EXPECT_EQ(c.code, e.GetCode());
    // Only the start is compared, since the rest is the XML parser's own wording.
    EXPECT_EQ(0u, std::string(e.GetErrorDetails()).find(c.messageStart)) << e.GetErrorDetails();
  }
  // The container listing names the parser's text alone.
  ScriptedStore server({NxAnswer(200, "", "<account><container>")});
  TestNXRequest request;
  server.Point(request);
  // The delete matters only if no exception comes: the list would then be freed and the test would
  // fail for the missing error.
  const OVException e = ExpectFailure([&] { delete request.GetBucketList(); });
  EXPECT_EQ(xXMLParseFailed, e.GetCode());
  EXPECT_EQ(std::string::npos, std::string(e.GetErrorDetails()).find("XML Parse Error"));
}

// ---- The local store -------------------------------------------------------------------------

namespace {

using nimboxtest::TrustStoreCertificate;

// What the account login hands the online-disk layer: the storage location
// without its scheme, and the token. Login is NimboxLogin for any user, for
// the tests that need another account's token.
struct StoreLogin {
  std::string location;
  std::string token;
};

StoreLogin Login(const objectstore::ObjectStoreEnv& env, const std::string& user, const std::string& key) {
  CStr host;
  CStr path;
  // Filled from the URL's scheme and handed to the request below, so the login uses the connection
  // type that the environment names.
  bool isSSL = false;
  EXPECT_TRUE(ParseHTTPURL(env.Get("OBJSTORE_TLS_AUTH_URL").c_str(), host, path, isSSL));
  TamberHTTP http;
  const CStr extra(("X-Auth-User: " + user + "\r\nX-Auth-Key: " + key + "\r\n").c_str());
  HTTPResult result;
  http.MakeGetRequest(result, isSSL, host, path, &extra, 20);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. A failed login therefore goes on and yields empty strings.
  EXPECT_EQ(200, result.status) << result.headers;
  CStr url;
  CStr token;
  // The name passed in includes the colon and the space, so what comes back is the bare value.
  GetHeaderValue("X-Storage-Url: ", result.headers, url);
  GetHeaderValue("X-Storage-Token: ", result.headers, token);
  StoreLogin login;
  login.location = std::string(url);
  if (login.location.rfind("https://", 0) == 0) login.location.erase(0, 8);
  login.token = std::string(token);
  return login;
}

// The swift command-line client on the store's plain endpoint.
class SwiftCli {
 public:
  // Builds the part that all commands share. The values are quoted for the shell, the UTF-8 locale
  // is there for names that are not ASCII, and the space at the end lets arguments follow
  // directly.
  explicit SwiftCli(const objectstore::ObjectStoreEnv& env)
      : prefix_("LC_ALL=C.UTF-8 swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " +
                testenv::ShellQuote(env.SwiftUser()) + " -K " + testenv::ShellQuote(env.SwiftKey()) + " "),
        env_(env) {}

  static bool Available() { return testenv::HaveTool("swift"); }

  testenv::CommandResult Run(const std::string& arguments) const {
    // Error output is joined to the normal output, so a failed command's message reaches the test
    // report.
    return testenv::RunCommand(prefix_ + arguments + " 2>&1");
  }

  // The object's bytes as swift downloads them; "(failed: ...)" otherwise.
  std::string Download(const std::string& container, const std::string& name) const {
    const std::string file = dir_.file("download");
    // The same file serves every download, so the old one is removed first; otherwise bytes from
    // an earlier object could pass for this one.
    unlink(file.c_str());
    const testenv::CommandResult r = Run("download " + testenv::ShellQuote(container) + " " +
                                         testenv::ShellQuote(name) + " -o " + testenv::ShellQuote(file));
    if (r.exitCode != 0) return "(failed: " + r.output + ")";
    return testenv::ReadWholeFile(file);
  }

  bool Upload(const std::string& container, const std::string& name, const std::string& data) const {
    const std::string file = dir_.file("upload");
    testenv::WriteWholeFile(file, data);
    const testenv::CommandResult r = Run("upload " + testenv::ShellQuote(container) + " " +
                                         testenv::ShellQuote(file) + " --object-name " + testenv::ShellQuote(name));
    EXPECT_EQ(0, r.exitCode) << r.output;
    return r.exitCode == 0;
  }

  // Uploads every file below folder/top as an object named by its path
  // from folder ("top/..."), in one run of the client.
  bool UploadFolder(const std::string& container, const std::string& folder, const std::string& top) const {
    // Changes into the folder first, because the client names objects by the path it is given.
    // Run() cannot be used, as the cd must come before the shared prefix.
    const testenv::CommandResult r =
        testenv::RunCommand("cd " + testenv::ShellQuote(folder) + " && " + prefix_ + "upload " +
                            testenv::ShellQuote(container) + " " + testenv::ShellQuote(top) + " 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.output;
    return r.exitCode == 0;
  }

  // Downloads every object whose name starts with prefix into folder, as
  // files named by the object names.
  bool DownloadPrefix(const std::string& container, const std::string& prefix, const std::string& folder) const {
    // The prefix picks the objects and -D names the target folder, so one run of the client
    // fetches them all.
    const testenv::CommandResult r = Run("download " + testenv::ShellQuote(container) + " --prefix " +
                                         testenv::ShellQuote(prefix) + " -D " + testenv::ShellQuote(folder));
    EXPECT_EQ(0, r.exitCode) << r.output;
    return r.exitCode == 0;
  }

  // Every name of the container through the client library's full
  // listing (JSON, so that any byte survives), each in hexadecimal.
  std::vector<std::string> ListHex(const std::string& container) const {
    // Hexadecimal output keeps each name on one line even if the name holds a line break, so the
    // text can be split again below.
    const std::string script =
        "import sys\n"
        "from swiftclient import client\n"
        "url, token = client.get_auth(sys.argv[1], sys.argv[2], sys.argv[3])\n"
        "headers, objects = client.get_container(url, token, sys.argv[4], full_listing=True)\n"
        "for o in objects: print(o['name'].encode('utf-8').hex())\n";
    const std::string file = dir_.file("list.py");
    testenv::WriteWholeFile(file, script);
    // The interpreter the swift command runs on has the client library.
    std::string python = testenv::RunCommand("head -n 1 \"$(command -v swift)\"").output;
    // From "#!/usr/bin/python3" the two leading characters are dropped and the text up to the
    // first space or line end is kept. If the first line is not of this form, plain python3 is
    // used.
    python = python.rfind("#!", 0) == 0 ? python.substr(2, python.find_first_of(" \n", 2) - 2) : "python3";
    // Error output is not joined here, since every line of the output is taken as a name.
    const testenv::CommandResult r =
        testenv::RunCommand(python + " " + testenv::ShellQuote(file) + " " + testenv::ShellQuote(env_.SwiftAuthURL()) +
                            " " + testenv::ShellQuote(env_.SwiftUser()) + " " +
                            testenv::ShellQuote(env_.SwiftKey()) + " " + testenv::ShellQuote(container));
    EXPECT_EQ(0, r.exitCode) << r.output;
    std::vector<std::string> names;
    size_t pos = 0;
    // For "61\n62\n" the loop takes "61", moves to 3, takes "62" and moves to 6, the end of the
    // text. The final line break therefore adds no empty name.
    while (pos < r.output.size()) {
      const size_t end = r.output.find('\n', pos);
      names.push_back(r.output.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return names;
  }

 private:
  std::string prefix_;
  // Held as a reference, so the environment has to outlive this object.
  const objectstore::ObjectStoreEnv& env_;
  testenv::TempDir dir_;
};

class NXRequestStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    // Set as soon as the store is known to be there; TearDown() reads a null pointer as a sign
    // that there is nothing to clean.
    env_ = &env;
    TrustStoreCertificate(env);
    EXPECT_TRUE(nimboxtest::NimboxLogin(env, login_.location, login_.token));
    // Without a token every later request would be refused, so the setup stops here with the real
    // cause.
    ASSERT_FALSE(login_.token.empty());
    // Each test gets its own container, so objects left by another test or a parallel run cannot
    // appear in its listings.
    container_ = objectstore::UniqueBucketName();
    Configure(request_);
    request_.CreateAndSetBucket(container_.c_str(), nullptr);
  }

  void TearDown() override {
    if (env_ == nullptr) return;
    // A request of its own does the cleaning, because tests point request_ at reporters on their
    // stack, which no longer exist at this point.
    NXRequest cleaner;
    Configure(cleaner);
    try {
      for (const std::string& name : extraContainers_) cleaner.DeleteBucketAndContents(name.c_str());
      cleaner.DeleteBucketAndContents(container_.c_str());
    } catch (OVException& e) {
      // A failed cleanup is reported as a test failure with the whole error chain, since leftovers
      // stay in the store.
      ADD_FAILURE() << "cleaning up: " << e.GetChainText();
    }
  }

  void Configure(NXRequest& request) const {
    request.SetStorageInfo(login_.location.c_str(), login_.token.c_str(), false);
  }

  const objectstore::ObjectStoreEnv* env_ = nullptr;
  StoreLogin login_;
  std::string container_;
  // Containers that a test creates besides its own; a name added here is deleted with all its
  // objects after the test.
  std::vector<std::string> extraContainers_;
  // As the online-disk layer makes it.
  LockingStorageRequest<NXRequest> request_;
};

// Names that need encoding in a request path, or that a client may mangle.
const char* const kAwkwardNames[] = {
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

}  // namespace

TEST_F(NXRequestStoreTest, AwkwardNamesRoundTripThroughTheSwiftClient) {
  // A missing client fails the test instead of skipping it, as half of the checks would otherwise
  // be lost unnoticed.
  ASSERT_TRUE(SwiftCli::Available()) << "the swift client (python3-swiftclient) checks what the store holds";
  SwiftCli swift(*env_);
  testenv::TempDir theirFolder;
  testenv::TempDir downloads;
  std::map<std::string, std::string> ours;
  std::map<std::string, std::string> theirs;
  // The seed changes length and content together: the first object of ours has 1000 bytes, the
  // first of theirs 778, the second of ours 1002. Two objects that were mixed up would differ.
  unsigned seed = 0;
  for (const char* name : kAwkwardNames) {
    SCOPED_TRACE(name);
    const std::string data = PatternBytes(1000 + seed, seed);
    ++seed;
    const std::string ourName = std::string("ours/") + name;
    const CStr etag = PutString(request_, ourName, data);
    // The store's ETag is the MD5 of the bytes it received, so a match shows that the upload
    // arrived whole.
    EXPECT_EQ(Md5Hex(data), std::string(etag));
    ours[ourName] = data;
    const std::string theirName = std::string("theirs/") + name;
    theirs[theirName] = PatternBytes(777 + seed, seed);
    ++seed;
    const std::string file = theirFolder.file(theirName);
    // Names with slashes become files in subfolders, which must exist before the file can be
    // written.
    testenv::RunCommand("mkdir -p " + testenv::ShellQuote(file.substr(0, file.rfind('/'))));
    testenv::WriteWholeFile(file, theirs[theirName]);
  }
  // Ours, read by swift.
  ASSERT_TRUE(swift.DownloadPrefix(container_, "ours/", downloads.path()));
  for (const auto& [name, data] : ours) EXPECT_EQ(data, testenv::ReadWholeFile(downloads.file(name))) << name;
  // Theirs, read by us.
  ASSERT_TRUE(swift.UploadFolder(container_, theirFolder.path(), "theirs"));
  for (const auto& [name, data] : theirs) {
    SCOPED_TRACE(name);
    const ReadResult read = GetString(request_, name);
    EXPECT_EQ(data, read.data);
    EXPECT_NEAR(static_cast<double>(GetCurrentUnixTime()), static_cast<double>(read.lastModified), 60.0);
    int64 size = -1;
    CStr etag;
    // The time read with the object and the time asked for by itself must be the same for an
    // unchanged object.
    EXPECT_EQ(read.lastModified, request_.GetLastModifiedTime(name.c_str(), &size, &etag));
    EXPECT_EQ(static_cast<int64>(data.size()), size);
    EXPECT_EQ(Md5Hex(data), std::string(etag));
    EXPECT_EQ(Md5Hex(data), std::string(request_.GetObjectEtag(name.c_str(), nullptr)));
  }
  // Both listings hold the same names in the same order.
  std::vector<std::string> expected;
  for (const auto& entry : ours) expected.push_back(entry.first);
  for (const auto& entry : theirs) expected.push_back(entry.first);
  // The listing comes in byte order, which is how std::string compares as well.
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> listed = ListNames(request_);
  EXPECT_EQ(expected, listed);
  const testenv::CommandResult swiftList = swift.Run("list " + testenv::ShellQuote(container_));
  ASSERT_EQ(0, swiftList.exitCode) << swiftList.output;
  std::string joined;
  // None of these names holds a line break, so the listing can be compared with the client's
  // output as plain text.
  for (const std::string& name : listed) joined += name + "\n";
  EXPECT_EQ(joined, swiftList.output);
}

TEST_F(NXRequestStoreTest, MetadataAndContentTypeRoundTrip) {
  ASSERT_TRUE(SwiftCli::Available());
  SwiftCli swift(*env_);
  PutString(request_, "meta.bin", "payload",
            "X-Object-Meta-Color: blue\r\nX-Object-Meta-Owner: Ann Example\r\nContent-Type: text/plain\r\n");
  const std::string headers(request_.GetFileHeaders("meta.bin"));
  EXPECT_EQ("blue", HeaderValue(headers, "X-Object-Meta-Color"));
  EXPECT_EQ("Ann Example", HeaderValue(headers, "X-Object-Meta-Owner"));
  EXPECT_EQ("text/plain", HeaderValue(headers, "Content-Type"));
  const testenv::CommandResult stat = swift.Run("stat " + testenv::ShellQuote(container_) + " meta.bin");
  ASSERT_EQ(0, stat.exitCode) << stat.output;
  // The client prints metadata without the header prefix, which confirms that the lines were
  // stored as object metadata and not as ordinary headers.
  EXPECT_NE(std::string::npos, stat.output.find("Meta Color: blue")) << stat.output;
  EXPECT_NE(std::string::npos, stat.output.find("Meta Owner: Ann Example")) << stat.output;
  EXPECT_NE(std::string::npos, stat.output.find("Content Type: text/plain")) << stat.output;

  // Without a content type of its own an object is stored as octet stream.
  PutString(request_, "plain.bin", "x");
  EXPECT_EQ("application/octet-stream", HeaderValue(std::string(request_.GetFileHeaders("plain.bin")), "Content-Type"));

  // Metadata that swift sets is what we read.
  const testenv::CommandResult post =
      swift.Run("post " + testenv::ShellQuote(container_) + " plain.bin -m Mood:calm -m 'Long-Name:a b c'");
  ASSERT_EQ(0, post.exitCode) << post.output;
  // The headers are fetched again, since the copy taken earlier shows the object before the client
  // changed it.
  const std::string changed(request_.GetFileHeaders("plain.bin"));
  EXPECT_EQ("calm", HeaderValue(changed, "X-Object-Meta-Mood"));
  EXPECT_EQ("a b c", HeaderValue(changed, "X-Object-Meta-Long-Name"));
}

TEST_F(NXRequestStoreTest, ListingOfMorePagesIsCompleteAndOrdered) {
  ASSERT_TRUE(SwiftCli::Available());
  SwiftCli swift(*env_);
  // 611 objects written through the Swift API by another client (in bulk:
  // one by one they cost a crowded store a minute), so that the listing
  // needs two pages...
  std::vector<std::string> names;
  std::map<std::string, std::string> theirs;
  for (const std::string& n : PagedNames(611)) {
    // The body is the name without "p/", so the size of each object can be worked out from its
    // name further down.
    theirs["p/" + n] = n;
    names.push_back("p/" + n);
  }
  swifttest::SwiftAccount account(*env_);
  ASSERT_TRUE(account.ok());
  ASSERT_TRUE(account.PutMany(container_, theirs));
  // ...and 40 more written by 8 threads at once through the one request.
  std::vector<std::string> more;
  for (int i = 0; i < 40; ++i) more.push_back("q/m " + std::to_string(i));
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      // Each thread draws its next index from the shared counter, so every name is written once,
      // however the threads take turns.
      for (size_t i = next++; i < more.size(); i = next++) {
        try {
          PutString(request_, more[i], more[i].substr(2));
        } catch (OVException&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  ASSERT_EQ(0, failures.load());
  names.insert(names.end(), more.begin(), more.end());
  // The sort is needed because numbers without leading zeros do not come in byte order: "q/m 10"
  // stands before "q/m 2".
  std::sort(names.begin(), names.end());

  CountingReporter reporter;
  request_.SetBandwidthReporter(&reporter);
  request_.SetBucketID(42);
  const std::vector<std::string> listed = ListNames(request_);
  EXPECT_EQ(names, listed);
  // 651 is the sum of 611 and 40 objects. An entry takes well over 100 bytes of XML, so the total
  // shows that listing traffic is counted too.
  EXPECT_GT(reporter.Total(kBandwidthRead), 651 * 100);
  EXPECT_EQ(42u, reporter.lastBucketID);
  std::vector<std::string> hex;
  // Both sides are compared in hexadecimal, so a name changed by the terminal encoding of either
  // client cannot hide.
  for (const std::string& n : names) hex.push_back(HexBytes(n));
  EXPECT_EQ(hex, swift.ListHex(container_));

  // Sizes and times come with the names.
  std::unique_ptr<FoundFileList> list(request_.GetObjectList("p/f 0007", nullptr, 0, nullptr));
  ASSERT_EQ(1, list->GetCount());
  // names[7] is "p/f 0007+" followed by a two-byte letter, 11 bytes in all. Its body lacks the
  // "p/", so the size must be 9.
  EXPECT_EQ(static_cast<int64>(names[7].size()) - 2, list->GetFirst()->size);
  EXPECT_NEAR(static_cast<double>(GetCurrentUnixTime()), static_cast<double>(list->GetFirst()->modifiedTime), 300.0);

  // A limit below a page still gives the page; a prefix with a space and a
  // marker with a space, a '+' and a non-ASCII letter select what they name.
  EXPECT_EQ(500u, ListNames(request_, "", 100).size());
  // The prefix covers the numbers 0500 to 0599. The 40 names under "q/" do not match it.
  EXPECT_EQ(100u, ListNames(request_, "p/f 05").size());
  CStr marker(names[499].c_str());
  const std::vector<std::string> rest = ListNames(request_, "", 0, &marker);
  // The marker is the name at index 499 and is not listed again, so the 151 names from index 500
  // on remain.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 500, names.end()), rest);
  EXPECT_TRUE(marker.IsEmpty());

  // The container is in the account's listing (its totals there follow the
  // store's updater, which lags under load; their reading is checked
  // against a scripted answer).
  std::unique_ptr<FoundFileList> containers(request_.GetBucketList());
  bool found = false;
  for (TFoundFile* f = containers->GetFirst(); f != nullptr; f = containers->GetNext(f)) {
    if (container_ == f->name) found = true;
  }
  EXPECT_TRUE(found);

  // The objects go in bulk, the container with the client. The container's
  // own delete is refused (409) while the store's listing still shows
  // objects it has deleted: on a loaded machine its updates lag, and a
  // second run of the client, as a user would start, finds it empty.
  EXPECT_TRUE(account.DeleteMany(container_, names));
  testenv::CommandResult deleted;
  // At most five runs with 3 seconds after each failure; the check after the loop reports the
  // output of the last one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    deleted = swift.Run("delete " + testenv::ShellQuote(container_));
    if (deleted.exitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  EXPECT_EQ(0, deleted.exitCode) << deleted.output;
  // The container is already gone when TearDown() runs, which is harmless: deleting a missing
  // container returns false and does not throw.
  EXPECT_FALSE(request_.CheckBucketExists(container_.c_str()));
}

TEST_F(NXRequestStoreTest, NamesWithControlCharactersSurviveTheListing) {
  ASSERT_TRUE(SwiftCli::Available());
  SwiftCli swift(*env_);
  // After each hexadecimal escape comes a character that is not a hexadecimal digit; a digit there
  // would be read as part of the escape.
  const std::vector<std::string> names = {"cr\rname", std::string("ctl\x05name"), std::string("one\x01two"),
                                          "tab\tname", "lf\nname", std::string("esc\x1b[0m")};
  for (const std::string& name : names) PutString(request_, name, "data of " + name);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, ListNames(request_));
  std::vector<std::string> hex;
  for (const std::string& n : sorted) hex.push_back(HexBytes(n));
  // The client's plain listing would break "lf\nname" into two lines, so the hexadecimal form is
  // compared.
  EXPECT_EQ(hex, swift.ListHex(container_));
  for (const std::string& name : names) EXPECT_EQ("data of " + name, GetString(request_, name).data) << HexBytes(name);
}

TEST_F(NXRequestStoreTest, RefusedTokensFailWithTheStatusAndRenewalRecovers) {
  PutString(request_, "secret.txt", "hidden");
  struct Case {
    const char* name;
    std::string token;
    int status;
  };
  // This token is valid but belongs to the second account. The store knows it and refuses access
  // with 403, while an unknown token gets 401.
  const StoreLogin other = Login(*env_, env_->Get("OBJSTORE_SWIFT_USER2"), env_->Get("OBJSTORE_SWIFT_KEY2"));
  const Case kCases[] = {
      {"unknown token", "AUTH_tk00000000000000000000000000000000", 401},
      {"another account's token", other.token, 403},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new request for each case, so the valid token set at the end of one case does not reach
    // the next.
    NXRequest request;
    request.SetStorageInfo(login_.location.c_str(), c.token.c_str(), false);
    request.SetBucket(container_.c_str(), true);
    // Each operation is a small function, so one loop can put them all through the same checks.
    // They run against an object that exists, so a refusal cannot be mistaken for a missing
    // object.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"read", [&] { GetString(request, "secret.txt"); }},
        {"write", [&] { PutString(request, "new.txt", "x"); }},
        {"delete", [&] { request.DeleteFileW("secret.txt"); }},
        {"headers", [&] { request.GetFileHeaders("secret.txt"); }},
        {"time", [&] { request.GetLastModifiedTime("secret.txt", nullptr, nullptr); }},
        {"etag", [&] { request.GetObjectEtag("secret.txt", nullptr); }},
        {"listing", [&] { ListNames(request); }},
        {"containers", [&] { delete request.GetBucketList(); }},
    };
    for (const auto& op : operations) {
      SCOPED_TRACE(op.first);
      const OVException e = ExpectFailure(op.second);
      EXPECT_EQ(xHTTPBadResult, e.GetCode());
      EXPECT_EQ(c.status, e.GetResultCode());
      EXPECT_NE(std::string::npos, std::string(e.GetHeaders()).find(std::to_string(c.status))) << e.GetHeaders();
      // A refusal over the token must not be taken for a wrong clock, or later requests would be
      // dated wrongly.
      EXPECT_EQ(0, request.GetClockOffset());
    }
    // A renewed token is taken by the next request.
    request.SetStorageInfo(login_.location.c_str(), login_.token.c_str(), false);
    // Reading the old content also shows that the refused delete above did not remove the object.
    EXPECT_EQ("hidden", GetString(request, "secret.txt").data);
  }
}

TEST_F(NXRequestStoreTest, MissingObjectsAndContainersAnswerAsTheOperationsSay) {
  const OVException read = ExpectFailure([&] { GetString(request_, "nothing"); });
  EXPECT_EQ(xHTTPBadResult, read.GetCode());
  EXPECT_EQ(404, read.GetResultCode());
  const OVException head = ExpectFailure([&] { request_.GetFileHeaders("nothing"); });
  EXPECT_EQ(xHTTPBadResult, head.GetCode());
  EXPECT_EQ(404, head.GetResultCode());
  // Starts at a value that the store would not give, so the 0 below proves that the call set it.
  int64 size = 99;
  EXPECT_EQ(-1, request_.GetLastModifiedTime("nothing", &size, nullptr));
  EXPECT_EQ(0, size);
  int64 modified = 99;
  EXPECT_TRUE(request_.GetObjectEtag("nothing", &modified).IsEmpty());
  // Deleting a missing object counts as done; an exception here would fail the test.
  request_.DeleteFileW("nothing");

  EXPECT_TRUE(request_.CheckBucketExists(container_.c_str()));
  const std::string missing = container_ + "-missing";
  EXPECT_FALSE(request_.CheckBucketExists(missing.c_str()));
  // The existing name without its last character must not be found, so a match on the beginning of
  // a name is not enough.
  EXPECT_FALSE(request_.CheckBucketExists(container_.substr(0, container_.size() - 1).c_str()));
  EXPECT_FALSE(request_.DeleteBucketAndContents(missing.c_str()));

  // A second request is pointed at the missing container, so that request_ keeps the container the
  // rest of the test needs.
  NXRequest elsewhere;
  Configure(elsewhere);
  elsewhere.SetBucket(missing.c_str(), true);
  const OVException list = ExpectFailure([&] { ListNames(elsewhere); });
  EXPECT_EQ(xHTTPBadResult, list.GetCode());
  EXPECT_EQ(404, list.GetResultCode());
  const OVException write = ExpectFailure([&] { PutString(elsewhere, "a", "b"); });
  EXPECT_EQ(404, write.GetResultCode());
  // The container does not exist, and this still has to return without an error.
  elsewhere.DeleteEmptyBucket();

  // A container that still holds objects is refused.
  PutString(request_, "keep", "k");
  const OVException full = ExpectFailure([&] { request_.DeleteEmptyBucket(); });
  EXPECT_EQ(xHTTPBadResult, full.GetCode());
  EXPECT_EQ(409, full.GetResultCode());
}

TEST_F(NXRequestStoreTest, ReadsFromAnOffsetEmptyObjectsAndByteCounts) {
  CountingReporter reporter;
  request_.SetBandwidthReporter(&reporter);
  const std::string data = PatternBytes(5000, 7);
  // Receives the time the store gives the new object; the later read must report exactly the same
  // one.
  int64 written = 0;
  PutString(request_, "big.bin", data, nullptr, &written);
  EXPECT_NEAR(static_cast<double>(GetCurrentUnixTime()), static_cast<double>(written), 10.0);
  EXPECT_EQ(5000, reporter.Total(kBandwidthWrite));

  const ReadResult whole = GetString(request_, "big.bin");
  EXPECT_EQ(data, whole.data);
  EXPECT_EQ(written, whole.lastModified);
  ASSERT_EQ(1u, whole.statuses.size());
  EXPECT_EQ(200, whole.statuses[0]);
  // Reading from 1234 leaves 5000 - 1234 = 3766 bytes. Status 206 shows that the store sent just
  // that part and the client did not cut it from a full answer.
  const ReadResult tail = GetString(request_, "big.bin", 1234);
  EXPECT_EQ(data.substr(1234), tail.data);
  ASSERT_EQ(1u, tail.statuses.size());
  EXPECT_EQ(206, tail.statuses[0]);
  // 5000 + 3766 = 8766 bytes. The reporter counts what was transferred, so the partial read adds
  // its own length and not the object's.
  EXPECT_EQ(5000 + 5000 - 1234, reporter.Total(kBandwidthRead));

  // Through the virtual WriteFile, so that the locking wrapper orders it.
  const int64 emptyTime = request_.UploadEmptyFile("empty", true);
  EXPECT_NEAR(static_cast<double>(GetCurrentUnixTime()), static_cast<double>(emptyTime), 10.0);
  const ReadResult empty = GetString(request_, "empty");
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(emptyTime, empty.lastModified);
  int64 emptyModified = 0;
  EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", request_.GetObjectEtag("empty", &emptyModified));
  EXPECT_EQ(emptyTime, emptyModified);
  // With false the caller does not ask for the time, and the answer is 0.
  EXPECT_EQ(0, request_.UploadEmptyFile("empty2", false));

  request_.DeleteFileW("big.bin");
  EXPECT_EQ(-1, request_.GetLastModifiedTime("big.bin", nullptr, nullptr));
}

TEST_F(NXRequestStoreTest, ContainerWithASpaceAndDeletionOfAFullContainer) {
  ASSERT_TRUE(SwiftCli::Available());
  SwiftCli swift(*env_);
  const std::string spaced = "nx space " + container_;
  // Registered before the container is created, so TearDown() removes it even if a check in
  // between stops the test.
  extraContainers_.push_back(spaced);
  NXRequest request;
  Configure(request);
  request.CreateAndSetBucket(spaced.c_str(), nullptr);
  // Creating an existing container again succeeds.
  request.CreateAndSetBucket(spaced.c_str(), nullptr);
  PutString(request, "a b", "one");
  PutString(request, "c", "two");
  // The client reads the object under the plain names, so the spaces in container and object were
  // encoded once and not twice.
  EXPECT_EQ("one", swift.Download(spaced, "a b"));
  // The extra parentheses are needed because the preprocessor would take the comma inside the
  // braces as the start of another macro argument.
  EXPECT_EQ((std::vector<std::string>{"a b", "c"}), ListNames(request));
  EXPECT_TRUE(request.CheckBucketExists(spaced.c_str()));

  // The container still holds two objects, a state in which DeleteEmptyBucket() is refused with
  // 409, so this call has to remove them first.
  EXPECT_TRUE(request.DeleteBucketAndContents(spaced.c_str()));
  EXPECT_FALSE(request.CheckBucketExists(spaced.c_str()));
  const testenv::CommandResult listed = swift.Run("list");
  ASSERT_EQ(0, listed.exitCode) << listed.output;
  EXPECT_EQ(std::string::npos, listed.output.find(spaced)) << listed.output;
  // The test's own container must still be listed. The spaced name ends with the same text, so
  // this check says something only because the line above has ruled that name out.
  EXPECT_NE(std::string::npos, listed.output.find(container_ + "\n")) << listed.output;
}
