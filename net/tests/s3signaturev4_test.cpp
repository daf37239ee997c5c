// Signature version 4 of the S3 requests, checked by an implementation
// nobody here wrote: botocore's S3SigV4Auth (the signer of the AWS SDK for
// Python) recomputes the signature of every request the storage request
// sent, from the request as it reached a local server.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/MD5Digest.h"
#include "net/S3Request.h"
#include "net/S3SignatureV4.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/S3TestSupport.h"

namespace {

using s3test::GetString;
using s3test::PutString;

std::string V4Md5Hex(const std::string& data) {
  MD5Digest digest;
  digest.Update(data.data(), static_cast<int>(data.size()));
  unsigned char bytes[16];
  digest.Final(bytes);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// A store that answers every request as S3 would, enough for each
// operation to succeed.
bool V4AnswerLikeAStore(int fd, const localhttp::Request& request, localhttp::Server&) {
  using localhttp::Server;
  const std::string& target = request.target;
  std::string answer;
  if (request.method == "HEAD") {
    // HEAD answers carry no body: the length line is the object's.
    answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"" + V4Md5Hex("hello") + "\"\r\n\r\n";
  } else if (request.method == "GET" && target.find("location") != std::string::npos) {
    answer = Server::Answer(200, "OK", "<LocationConstraint>EU</LocationConstraint>");
  } else if (request.method == "GET" && target.find("prefix=") != std::string::npos) {
    answer = Server::Answer(200, "OK", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  } else if (request.method == "GET" && target == "/") {
    answer = Server::Answer(200, "OK", "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>");
  } else if (request.method == "GET") {
    answer = Server::Answer(200, "OK", "hello", "ETag: \"" + V4Md5Hex("hello") + "\"\r\n");
  } else if (request.method == "PUT" && request.HasHeader("x-amz-copy-source")) {
    answer = Server::Answer(200, "OK", "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>");
  } else if (request.method == "PUT") {
    answer = Server::Answer(200, "OK", "", "ETag: \"" + V4Md5Hex(request.body) + "\"\r\n");
  } else {
    answer = Server::Answer(204, "No Content", "");
  }
  Server::Send(fd, answer);
  return false;
}

// The Python check: each request of the file (method, target, host, then
// its header lines, then a line "."), signed anew by botocore with the key
// and region the request names; prints "ok" or what differs, one line per
// request.
const char kBotocoreCheck[] = R"PY(
import sys
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
secret = sys.argv[2]
lines = open(sys.argv[1], encoding="utf-8", newline="\n").read().split("\n")
i = 0
while i + 2 < len(lines):
    method, target, host = lines[i], lines[i + 1], lines[i + 2]
    i += 3
    headers = {}
    while lines[i] != ".":
        name, _, value = lines[i].partition(":")
        headers[name.strip().lower()] = value.strip()
        i += 1
    i += 1
    auth = headers["authorization"]
    scope = auth.split("Credential=")[1].split(",")[0].split("/")
    signed = auth.split("SignedHeaders=")[1].split(",")[0].split(";")
    given = auth.split("Signature=")[1].strip()
    request = AWSRequest(method=method, url="http://" + host + target,
                         headers={n: headers[n] for n in signed if n != "host"})
    request.headers["host"] = host
    request.context["timestamp"] = headers["x-amz-date"]
    signer = S3SigV4Auth(Credentials(scope[0], secret), "s3", scope[2])
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    print("ok" if expected == given else "differs: %s %s\n%s" % (method, target, canonical))
)PY";

bool HaveBotocore() {
  return testenv::HaveTool("python3") &&
         testenv::RunCommand("python3 -c 'import botocore.auth' >/dev/null 2>&1 && echo yes").output == "yes\n";
}

}  // namespace

TEST(S3SignatureV4, EveryKindOfRequestIsSignedAsBotocoreSignsIt) {
  if (!HaveBotocore()) GTEST_SKIP() << "python3 with botocore (python3-botocore) is missing";
  localhttp::Server server(V4AnswerLikeAStore);
  const char* const secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

  struct Case {
    const char* name;
    const char* disk;  // the online disk's name
    bool isUS;
    std::function<void(S3Request&)> run;
  };
  const std::string reserved = "dir/a b+c%d&e=f?g#h;i,j:k@l$m!n*o'(p)~q";
  const std::string unicode = "\xc3\xa9t\xc3\xa9/\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac.txt";
  const Case kCases[] = {
      {"ranged read of a reserved name", "bkt", true, [&](S3Request& r) { GetString(r, reserved); }},
      {"read of a Unicode name from an offset", "bkt/sub dir", true, [&](S3Request& r) { GetString(r, unicode, 2); }},
      {"write with metadata and a content type", "bkt", true,
       [&](S3Request& r) {
         PutString(r, reserved, "payload",
                   "Content-Type: text/plain\r\nx-amz-meta-zed:  spaced   value \r\nx-amz-meta-alpha: \xc3\xa9\r\n");
       }},
      {"empty write", "bkt", true, [&](S3Request& r) { r.UploadEmptyFile(unicode.c_str(), false); }},
      {"copy with replaced metadata", "bkt/sub", true,
       [&](S3Request& r) {
         const CStr extra("x-amz-meta-colour: blue\r\n");
         r.CopyFileW(reserved.c_str(), unicode.c_str(), &extra, nullptr, nullptr, nullptr);
       }},
      {"head and delete", "bkt", true,
       [&](S3Request& r) {
         r.GetFileHeaders(unicode.c_str());
         r.DeleteFileW(reserved.c_str());
       }},
      {"listing with prefix, marker and delimiter", "bkt/a b", true,
       [&](S3Request& r) {
         CStr marker("a b/c+d/\xc3\xa9 e/");
         delete r.GetObjectList("c d/e+f", &marker, 0, "/");
       }},
      {"bucket list and location", "bkt", true,
       [&](S3Request& r) {
         delete r.GetBucketList();
         r.IsBucketUS("bkt/x");
       }},
      {"bucket creation with a location", "bkt", false,
       [&](S3Request& r) { r.CreateAndSetBucket("ov2-0a1b-eu", "EU"); }},
      {"EU disk on an address, path-style", "ov2-0a1b-eu/disk", false, [&](S3Request& r) { GetString(r, reserved); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    S3Request request;
    request.SetKeys("AKIDEXAMPLE", secret);
    request.SetEndpointHost(server.host().c_str());
    request.SetBucket(c.disk, c.isUS);
    ASSERT_EQ(S3Request::kSignatureV4, request.GetSignatureVersion());
    c.run(request);
    const std::vector<localhttp::Request> requests = server.requests();
    ASSERT_GT(requests.size(), before);

    testenv::TempDir dir;
    std::string described;
    for (size_t i = before; i < requests.size(); ++i) {
      const localhttp::Request& r = requests[i];
      EXPECT_EQ(0u, r.Header("Authorization").find("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")) << r.target;
      described += r.method + "\n" + r.target + "\n" + r.Header("Host") + "\n";
      std::string headers = r.headers;
      if (headers.size() >= 2 && headers.compare(headers.size() - 2, 2, "\r\n") != 0) headers += "\r\n";
      for (size_t at = headers.find("\r\n"); !headers.empty(); at = headers.find("\r\n")) {
        if (at == std::string::npos) break;
        if (at > 0) described += headers.substr(0, at) + "\n";
        headers.erase(0, at + 2);
      }
      described += ".\n";
    }
    testenv::WriteWholeFile(dir.file("requests"), described);
    const testenv::CommandResult check = testenv::RunCommand(
        "python3 -c " + testenv::ShellQuote(kBotocoreCheck) + " " + testenv::ShellQuote(dir.file("requests")) + " " +
        testenv::ShellQuote(secret) + " 2>&1");
    std::string expected;
    for (size_t i = before; i < requests.size(); ++i) expected += "ok\n";
    EXPECT_EQ(expected, check.output);
  }
}

TEST(S3SignatureV4, DerivesTheDocumentedExampleSignature) {
  // Amazon's published GET Object example: bucket examplebucket, key
  // test.txt, a range, 24 May 2013, us-east-1.
  S3V4Input input;
  input.verb = "GET";
  input.host = "examplebucket.s3.amazonaws.com";
  input.pathAndQuery = "/test.txt";
  input.headers = {{"range", "bytes=0-9"}};
  input.unixTime = 1369353600;  // 20130524T000000Z
  const S3V4Signed out = SignS3V4(input, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ("20130524T000000Z", out.amzDate);
  EXPECT_EQ("host;range;x-amz-content-sha256;x-amz-date", out.signedHeaders);
  EXPECT_EQ("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41", out.signature);
}

TEST(S3SignatureV4, PathsAndQueriesAreSentInTheFormTheyAreSigned) {
  struct Case {
    const char* given;
    const char* wire;
  };
  const Case kCases[] = {
      {"/bkt/a%20b/c%2bd!*'()", "/bkt/a%20b/c%2Bd%21%2A%27%28%29"},
      {"/bkt/%c3%a9", "/bkt/%C3%A9"},
      {"/bkt?prefix=a+b%2fc&marker=m&delimiter=%2f", "/bkt?delimiter=%2F&marker=m&prefix=a%20b%2Fc"},
      {"/bkt?location", "/bkt?location"},
      {"/", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.given);
    S3V4Input input;
    input.verb = "GET";
    input.host = "h";
    input.pathAndQuery = c.given;
    const S3V4Signed out = SignS3V4(input, "k", "s");
    EXPECT_EQ(c.wire, out.wirePath);
    // The canonical request's second and third lines are the path and the
    // query as sent ("location" with its '=').
    const std::string wire(c.wire);
    const size_t mark = wire.find('?');
    std::string query = mark == std::string::npos ? "" : wire.substr(mark + 1);
    if (query == "location") query = "location=";
    const std::string head = "GET\n" + wire.substr(0, mark) + "\n" + query + "\n";
    EXPECT_EQ(head, out.canonicalRequest.substr(0, head.size()));
  }
}
