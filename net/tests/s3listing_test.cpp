// S3Request listings and bucket operations against the local object store,
// with s3cmd as the independent client.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"
#include "net/S3Request.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/SwiftAccount.h"

using s3test::ExpectFailure;
using s3test::HeaderValueNoCase;
using s3test::Md5Hex;
using s3test::PutString;
using s3test::S3Cmd;
using s3test::ScriptedServer;
using s3test::TestS3Request;
using S3ListingStoreTest = s3test::S3StoreTest;

namespace {

// One callback invocation, with the strings copied so that they stay valid after the listing has
// moved on.
struct Entry {
  bool isPrefix;
  std::string name;
  int64 size;
  // Unix time in seconds. For a common prefix the listing supplies the current time, as the
  // scripted paging test checks.
  int64 modifiedTime;
  // Without the surrounding quotes the server sends. Empty for a common prefix.
  std::string etag;
};

// Collects every entry; stops after stopAfter entries when it is above 0.
struct Collector {
  std::vector<Entry> entries;
  size_t stopAfter = 0;
};

// Has the callback signature GetObjectListCB expects, so userData must point to a Collector. The
// entry is stored before the limit is tested, so the entry that ends the listing is kept too: with
// stopAfter 5 the calls return true for entries 1 to 4 and false for the fifth. Neither name nor
// etag may be null, since both become std::string.
bool Collect(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag, void* userData) {
  Collector* collector = static_cast<Collector*>(userData);
  collector->entries.push_back({isPrefix, name, size, modifiedTime, etag});
  return collector->stopAfter == 0 || collector->entries.size() < collector->stopAfter;
}

// Keeps order and duplicates, so a comparison with an expected vector also checks the sequence and
// repeated deliveries.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

// Takes ownership: the names are copied out and the list is deleted, so a caller must finish
// reading the list's fields before passing it here.
std::vector<std::string> Names(FoundFileList* list) {
  std::vector<std::string> names;
  for (TFoundFile* f = list->GetFirst(); f != nullptr; f = list->GetNext(f)) names.push_back(f->name);
  delete list;
  return names;
}

class RecordingReporter : public BandwidthReporter {
 public:
  void ReportBandwidth(unsigned bucketID, int category, int64 bytes) override {
    // Guards the append against concurrent reports. The test reads the vector without the lock,
    // after the listing call has returned.
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back({bucketID, category, bytes});
  }
  struct Report {
    unsigned bucketID;
    int category;
    int64 bytes;
  };
  std::mutex mutex;
  std::vector<Report> reports;
};


// Writes the keys with a few threads sharing one request.
void PutAll(S3Request& request, const std::vector<std::string>& keys) {
  // Hands out indices: the post-increment is atomic, so no two threads get the same key. With 7
  // keys, indices 0 to 6 are written, and each thread ends when it draws 7 or more.
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < keys.size(); i = next++) {
        try {
          // The key doubles as the content, which lets the tests work out an object's size and MD5
          // from its name alone.
          PutString(request, keys[i].c_str(), keys[i]);
        } catch (OVException&) {
          // An exception leaving a thread function would terminate the whole test program, so
          // failures are counted here and asserted on the calling thread.
          ++failures;
        }
      }
    });
  }
  // The threads use next, failures, keys and request by reference, so they must all have ended
  // before this function returns and before the failure count is read.
  for (std::thread& thread : threads) thread.join();
  // A fatal assertion leaves just this function. The calling test is marked as failed but carries
  // on with its next statement.
  ASSERT_EQ(0, failures.load());
}

}  // namespace

TEST_F(S3ListingStoreTest, ListingOfMoreThanOnePageIsCompleteAndOrdered) {
  // Blanks and '+' in the keys: the marker that continues the listing must
  // survive the query encoding.
  std::vector<std::string> keys;
  // Yields 1010 keys, ten more than the 1000 entries the store puts on a page, so the listing
  // needs a second request. They are generated in descending order, which is why the expected
  // names are sorted separately.
  for (int i = 1009; i >= 0; --i) {
    char key[64];
    // Four padded digits make byte order equal numeric order, also across 0999 and 1000. Every
    // third key ends in a two-byte UTF-8 character, so non-ASCII bytes pass through the listing as
    // well.
    snprintf(key, sizeof key, "page/entry %04d+%s", i, i % 3 == 0 ? "\xc3\xa9" : "x");
    keys.push_back(key);
  }
  // Put in place in bulk through the store's Swift API: a thousand signed
  // PUTs cost a crowded machine's store minutes.
  std::map<std::string, std::string> objects;
  // Content equals key here too; the size check on the listed files depends on it.
  for (const std::string& key : keys) objects[key] = key;
  swifttest::SwiftAccount swift(*env_);
  ASSERT_TRUE(swift.ok());
  ASSERT_TRUE(swift.PutMany(bucketName_, objects));
  PutString(request_, "outside", "not below the prefix");
  std::vector<std::string> expected = keys;
  // std::string compares bytes as unsigned values, which is the order the listing is expected to
  // follow.
  std::sort(expected.begin(), expected.end());

  RecordingReporter reporter;
  // The request holds a pointer to this local object, so it is detached again further down, before
  // the reporter goes out of scope. Detaching also keeps the later listings out of the recorded
  // reports.
  request_.SetBandwidthReporter(&reporter);
  request_.SetBucketID(77);
  FoundFileList* list = request_.GetObjectList("page/", nullptr, 0, nullptr);
  // The object named "outside" would make this 1011 if the prefix were not applied.
  ASSERT_EQ(1010, list->GetCount());
  for (TFoundFile* f = list->GetFirst(); f != nullptr; f = list->GetNext(f)) {
    EXPECT_EQ(static_cast<int64>(strlen(f->name)), f->size) << f->name;
    EXPECT_FALSE(f->IsDirectory());
    // A loose lower bound: the objects were written moments ago, and an hour leaves room for clock
    // differences with the store.
    EXPECT_GT(f->modifiedTime, GetCurrentUnixTime() - 3600);
  }
  // Names deletes the list, so this has to come after the loop that reads its entries.
  EXPECT_EQ(expected, Names(list));
  // One count for the whole listing, under reads.
  ASSERT_EQ(1u, reporter.reports.size());
  // The ID given to SetBucketID comes back unchanged with the report.
  EXPECT_EQ(77u, reporter.reports[0].bucketID);
  EXPECT_EQ(kBandwidthRead, reporter.reports[0].category);
  // With 1010 entries this needs just over 99 bytes of XML for each, so a count that covered the
  // ten entries of the last page alone would fall short.
  EXPECT_GT(reporter.reports[0].bytes, 100000);
  request_.SetBandwidthReporter(nullptr);

  // s3cmd counts the same objects.
  ASSERT_TRUE(S3Cmd::Available()) << "s3cmd is needed to check what the store holds";
  S3Cmd s3cmd(*env_);
  const testenv::CommandResult ls = s3cmd.Run("ls " + s3test::S3Url(bucketName_, "page/"));
  ASSERT_EQ(0, ls.exitCode) << ls.output;
  size_t listed = 0;
  // Counts the URLs in the output, one per listed object. Searching from at + 1 moves past the
  // match just found; otherwise the loop would find it for ever.
  for (size_t at = ls.output.find("s3://"); at != std::string::npos; at = ls.output.find("s3://", at + 1)) ++listed;
  // Shows just the start of the output, since a full listing of a thousand lines would bury the
  // message.
  EXPECT_EQ(keys.size(), listed) << ls.output.substr(0, 2000);

  // maxCount is looked at between pages: the first page is delivered whole
  // and the marker tells where to go on.
  Collector first;
  CStr marker;
  request_.GetObjectListCB("page/", Collect, &first, &marker, 10, nullptr);
  ASSERT_EQ(1000u, first.entries.size());
  // Index 999 is the last entry of the first page, so the marker names the last entry delivered,
  // not the next one due.
  EXPECT_EQ(expected[999], std::string(marker));
  Collector rest;
  // The marker is both input and output. Resuming is exclusive: the listing goes on after
  // expected[999], which leaves 1010 - 1000 = 10 entries.
  request_.GetObjectListCB("page/", Collect, &rest, &marker, 0, nullptr);
  ASSERT_EQ(10u, rest.entries.size());
  EXPECT_EQ(expected[1000], rest.entries.front().name);
  EXPECT_EQ(expected.back(), rest.entries.back().name);
  // A listing that reaches its end clears the marker, which is how a caller tells "finished" from
  // "stopped early".
  EXPECT_STREQ("", marker);

  // A callback that stops: the marker is the entry it refused, and the
  // listing resumed from it starts after that entry.
  Collector stopped;
  stopped.stopAfter = 5;
  // Starts again from the first key. The check above is not fatal, so a leftover marker could
  // otherwise shift this part of the test.
  marker.Empty();
  request_.GetObjectListCB("page/", Collect, &stopped, &marker, 0, nullptr);
  ASSERT_EQ(5u, stopped.entries.size());
  // The fifth entry was already delivered when the callback returned false, so it is the marker,
  // and the resumed listing must begin with the sixth, expected[5].
  EXPECT_EQ(expected[4], std::string(marker));
  Collector resumed;
  // One entry is enough to see where the listing picks up.
  resumed.stopAfter = 1;
  request_.GetObjectListCB("page/", Collect, &resumed, &marker, 0, nullptr);
  ASSERT_EQ(1u, resumed.entries.size());
  EXPECT_EQ(expected[5], resumed.entries[0].name);

  // Gone in bulk too, before the bucket's own clean-up deletes one by one.
  EXPECT_TRUE(swift.DeleteMany(bucketName_, keys));
}

TEST_F(S3ListingStoreTest, DelimiterSeparatesCommonPrefixesFromObjects) {
  // "a/1" and "a/2" must fold into one prefix, and "b c/d/2" has a second level. The '+' and the
  // carriage return test the encoding of queries and the reading of answers. Seven keys give five
  // entries.
  const std::vector<std::string> keys = {"a/1", "a/2", "b c/1", "b c/d/2", "top", "top+2", "line\rbreak"};
  PutAll(request_, keys);

  Collector all;
  CStr marker;
  request_.GetObjectListCB("", Collect, &all, &marker, 0, "/");
  // Prefixes and objects arrive merged in one byte order, not as two groups.
  EXPECT_EQ((std::vector<std::string>{"a/", "b c/", "line\rbreak", "top", "top+2"}), Names(all.entries));
  for (const Entry& e : all.entries) {
    SCOPED_TRACE(e.name);
    // Works as a test for prefixes because none of the keys written above ends in '/'.
    const bool prefix = e.name.back() == '/';
    EXPECT_EQ(prefix, e.isPrefix);
    if (prefix) {
      EXPECT_EQ(0, e.size);
      EXPECT_EQ("", e.etag);
    } else {
      // The key is the object's content, so size and ETag are known.
      EXPECT_EQ(static_cast<int64>(e.name.size()), e.size);
      EXPECT_EQ(Md5Hex(e.name), e.etag);
    }
  }
  EXPECT_STREQ("", marker);

  // A prefix with a blank and a '/'.
  EXPECT_EQ((std::vector<std::string>{"b c/1", "b c/d/2"}), Names(request_.GetObjectList("b c/", nullptr, 0, nullptr)));
  Collector nested;
  // A null marker is accepted when the caller doesn't intend to resume. The delimiter counts only
  // behind the requested prefix: "b c/1" stays an object, while "b c/d/2" folds into "b c/d/".
  request_.GetObjectListCB("b c/", Collect, &nested, nullptr, 0, "/");
  EXPECT_EQ((std::vector<std::string>{"b c/1", "b c/d/"}), Names(nested.entries));
  // GetObjectList leaves the common prefixes out.
  EXPECT_EQ((std::vector<std::string>{"line\rbreak", "top", "top+2"}),
            Names(request_.GetObjectList("", nullptr, 0, "/")));
}

TEST_F(S3ListingStoreTest, OnlineDiskInsideABucketSeesNamesBelowItsPrefix) {
  // "other/w" and "loose" lie outside the sub-prefix and must not show up in the disk's listings.
  PutAll(request_, {"sub dir/x", "sub dir/y/z", "other/w", "loose"});
  for (bool pathStyle : {true, false}) {
    SCOPED_TRACE(pathStyle ? "path style" : "virtual host");
    TestS3Request disk;
    // The last argument selects virtual-host addressing, hence the negation; it has to agree with
    // the flag passed to SetBucket below.
    s3test::Configure(disk, *env_, !pathStyle);
    // The part before the first '/' is the bucket. The rest becomes a prefix that is put in front
    // of names going out and removed from names coming back.
    disk.SetBucket((bucketName_ + "/sub dir").c_str(), pathStyle);
    EXPECT_EQ((std::vector<std::string>{"x", "y/z"}), Names(disk.GetObjectList("", nullptr, 0, nullptr)));
    Collector top;
    disk.GetObjectListCB("", Collect, &top, nullptr, 0, "/");
    EXPECT_EQ((std::vector<std::string>{"x", "y/"}), Names(top.entries));
    // The content is the full key, so reading "sub dir/x" through the short name "x" shows that
    // the prefix was added on the way out.
    EXPECT_EQ("sub dir/x", s3test::GetString(disk, "x").data);
  }

  // The bucket's top-level prefixes are its sub-buckets.
  S3Request bare;
  s3test::Configure(bare, *env_);
  // No sub-prefix this time: sub-buckets are looked up from the top of the bucket.
  bare.SetBucket(bucketName_.c_str(), true);
  FoundFileList* subBuckets = bare.GetSubBuckets();
  for (TFoundFile* f = subBuckets->GetFirst(); f != nullptr; f = subBuckets->GetNext(f)) {
    EXPECT_EQ(0, f->size);
    EXPECT_FALSE(f->IsDirectory());
  }
  // "loose" has no '/' and so is not a sub-bucket. The names come without the trailing '/' that
  // the delimiter listing shows.
  EXPECT_EQ((std::vector<std::string>{"other", "sub dir"}), Names(subBuckets));
}

TEST_F(S3ListingStoreTest, DeletingASubPrefixDiskRemovesOnlyTheObjectOfItsName) {
  // Both an object named exactly like the sub-prefix and one below it, to tell apart what gets
  // deleted.
  PutAll(request_, {"part", "part/inside"});
  S3Request disk;
  s3test::Configure(disk, *env_);
  disk.SetBucket((bucketName_ + "/part").c_str(), true);
  // With a sub-prefix set, this deletes the object "part" rather than a bucket: "part/inside" and
  // the bucket itself both remain.
  disk.DeleteEmptyBucket();
  EXPECT_EQ((std::vector<std::string>{"part/inside"}), Names(request_.GetObjectList("", nullptr, 0, nullptr)));
  EXPECT_TRUE(request_.CheckBucketExists(bucketName_.c_str()));
}

TEST_F(S3ListingStoreTest, BucketsAreCreatedListedLocatedAndDeleted) {
  ASSERT_TRUE(S3Cmd::Available()) << "s3cmd is needed to check what the store holds";
  S3Cmd s3cmd(*env_);
  // A separate bucket, because this test deletes it; the fixture's own bucketName_ must stay.
  const std::string name = objectstore::UniqueBucketName();
  TestS3Request request;
  s3test::Configure(request, *env_);

  EXPECT_FALSE(request.CheckBucketExists(name.c_str()));
  request.CreateAndSetBucket(name.c_str(), nullptr);
  // Creating without a location leaves the request in path style; creating with one switches it to
  // the bucket's host name, as the scripted creation test shows.
  EXPECT_TRUE(request.IsPathStyle());
  EXPECT_STREQ(name.c_str(), request.GetBucket());
  // The account already owns it: creating it again is no failure.
  request.CreateAndSetBucket(name.c_str(), nullptr);

  EXPECT_TRUE(request.CheckBucketExists(name.c_str()));
  // Nothing is stored under "some sub". Only the bucket part of the name is looked at.
  EXPECT_TRUE(request.CheckBucketExists((name + "/some sub").c_str()));
  std::vector<std::string> buckets = Names(request.GetBucketList());
  // Looks for the two known buckets instead of comparing the whole list, since the account may
  // hold others.
  EXPECT_NE(buckets.end(), std::find(buckets.begin(), buckets.end(), name));
  EXPECT_NE(buckets.end(), std::find(buckets.begin(), buckets.end(), bucketName_));
  EXPECT_TRUE(request.IsBucketUS(name.c_str()));
  EXPECT_TRUE(request.IsBucketUS((name + "/some sub").c_str()));
  const testenv::CommandResult ls = s3cmd.Run("ls");
  // The newline keeps a longer bucket name with the same beginning from matching.
  EXPECT_NE(std::string::npos, ls.output.find("s3://" + name + "\n")) << ls.output;

  // A bucket that holds objects is not deleted as an empty one.
  PutString(request, "content", "bytes");
  // Acts on the bucket that CreateAndSetBucket selected, which now holds one object.
  OVException e = ExpectFailure([&] { request.DeleteEmptyBucket(); });
  // The exception carries three layers: the library's own code, the HTTP status and the code from
  // the server's error document.
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  EXPECT_EQ(409, e.GetResultCode());
  EXPECT_STREQ("BucketNotEmpty", e.GetServerCode());

  // Its objects go first, then the bucket.
  EXPECT_TRUE(request.DeleteBucketAndContents(name.c_str()));
  EXPECT_FALSE(request.CheckBucketExists(name.c_str()));
  // The bucket is gone from the account's list by now. That is reported as false, not as an
  // exception.
  EXPECT_FALSE(request.DeleteBucketAndContents(name.c_str()));

  // A bucket that s3cmd made and filled is seen and deleted with its objects.
  const std::string theirs = objectstore::UniqueBucketName();
  testenv::CommandResult made = s3cmd.Run("mb " + testenv::ShellQuote("s3://" + theirs));
  ASSERT_EQ(0, made.exitCode) << made.output;
  const std::string file = s3cmd.TempFile("f");
  testenv::WriteWholeFile(file, "x");
  // Covers a top-level key, a nested one and one with a blank, so deletion has to list below '/'
  // and encode names correctly.
  for (const char* key : {"one", "dir/two", "dir/three four"}) {
    made = s3cmd.Run("put " + testenv::ShellQuote(file) + " " + s3test::S3Url(theirs, key));
    ASSERT_EQ(0, made.exitCode) << made.output;
  }
  EXPECT_TRUE(request.CheckBucketExists(theirs.c_str()));
  EXPECT_TRUE(request.DeleteBucketAndContents(theirs.c_str()));
  const testenv::CommandResult gone = s3cmd.Run("ls " + testenv::ShellQuote("s3://" + theirs));
  // Asked of s3cmd so that the result does not depend on the code under test: listing a bucket
  // that no longer exists must fail.
  EXPECT_NE(0, gone.exitCode) << gone.output;
}

TEST_F(S3ListingStoreTest, BucketCreationErrorsCarryTheServersCode) {
  // A bucket outside the standard region is addressed by its own host name.
  S3Request request;
  s3test::Configure(request, *env_, true);
  struct Case {
    const char* name;
    std::string bucket;
    const char* location;
    int status;
    const char* serverCode;
  };
  // A null location asks for the standard region. The first case fails over the location and the
  // second over the name; both are refused with status 400, so the server's code is what tells
  // them apart.
  const Case kCases[] = {
      {"location the store does not serve", objectstore::UniqueBucketName(), "EU", 400, "InvalidLocationConstraint"},
      {"name that is no DNS name", "Upper_Case", nullptr, 400, "InvalidBucketName"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const OVException e = ExpectFailure([&] { request.CreateAndSetBucket(c.bucket.c_str(), c.location); });
    EXPECT_EQ(xHTTPBadResult, e.GetCode());
    EXPECT_EQ(c.status, e.GetResultCode());
    EXPECT_STREQ(c.serverCode, e.GetServerCode());
  }
}

// ---- Request and answer details against a scripted server ------------------------------

namespace {

// Stands in for a real signer and records what it was asked to sign. The scripted server plays its
// answers whatever the signature, so a constant will do.
class CapturingSigner : public S3RequestSigner {
 public:
  void SignRequest(unsigned, const char*, const char* stringToSign, const char* context,
                   char* outSignature) override {
    std::lock_guard<std::mutex> lock(mutex);
    signedTexts.push_back(stringToSign);
    // Building a std::string from a null pointer is undefined, so a missing context is recorded as
    // a visible text.
    contexts.push_back(context != nullptr ? context : "(null)");
    // Writes twelve characters and a terminator, so the caller's buffer must hold at least 13
    // bytes.
    strcpy(outSignature, "c2lnbmF0dXJl");
  }
  std::mutex mutex;
  std::vector<std::string> signedTexts;
  std::vector<std::string> contexts;
};

// Without a CRLF, find returns npos and the whole text comes back.
std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// The entries are inserted as given, in the given order. The page has no NextMarker element, so
// the client has to derive the marker from the last entry it read.
std::string ListingPage(bool truncated, const std::string& entries) {
  return ScriptedServer::Answer(
      200, "",
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt</Name>"
                  "<IsTruncated>") +
          (truncated ? "true" : "false") + "</IsTruncated>" + entries + "</ListBucketResult>");
}

// The etag is written as passed, which lets a caller choose whether it has quotes; an empty one
// leaves the element out altogether. Size is text so that a test can exceed 32 bits. The fixed
// date is Unix time 1234567890.
std::string Contents(const std::string& key, const std::string& etag, const std::string& size) {
  std::string xml = "<Contents><Key>" + key + "</Key><LastModified>2009-02-13T23:31:30.000Z</LastModified>";
  if (!etag.empty()) xml += "<ETag>" + etag + "</ETag>";
  return xml + "<Size>" + size + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

// "localhost:port": libcurl sends every *.localhost name to 127.0.0.1, so
// virtual-host names of the scripted server work too.
std::string LocalhostOf(const ScriptedServer& server) {
  const std::string host = server.Host();
  return "localhost" + host.substr(host.find(':'));
}

}  // namespace

TEST(S3ListingRequests, PagesCarryPrefixMarkerAndDelimiterAndNamesLoseTheSubPrefix) {
  struct Case {
    bool pathStyle;
    const char* firstLine;
    const char* secondLine;
    const char* signedResource;
  };
  // The first request asks for "sub/" plus "a b/c". The second adds as marker the last entry of
  // page one, the common prefix "sub/a b/d/", with the sub-prefix still in front. The signed
  // resource ends without any of these query parameters; it is "/bkt" in path style and "/bkt/"
  // with a virtual host.
  const Case kCases[] = {
      {true, "GET /bkt?prefix=sub/a+b%2fc&delimiter=%2f HTTP/1.1",
       "GET /bkt?prefix=sub/a+b%2fc&marker=sub%2fa+b%2fd%2f&delimiter=%2f HTTP/1.1", "\n/bkt"},
      {false, "GET /?prefix=sub/a+b%2fc&delimiter=%2f HTTP/1.1",
       "GET /?prefix=sub/a+b%2fc&marker=sub%2fa+b%2fd%2f&delimiter=%2f HTTP/1.1", "\n/bkt/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pathStyle ? "path style" : "virtual host");
    // The first page is marked truncated, so exactly one more request must follow. Its third entry
    // holds a raw carriage return, which an XML parser would by the standard turn into a line
    // feed.
    ScriptedServer server(
        {ListingPage(true, Contents("sub/a b/c1", "\"0123456789abcdef0123456789abcdef\"", "5") +
                               Contents("sub/a b/no etag", "", "1") +
                               Contents("sub/a b/c\r2", "short", "12345678901") +
                               "<CommonPrefixes><Prefix>sub/a b/d/</Prefix></CommonPrefixes>"),
         ListingPage(false, Contents("sub/a b/e", "0123456789abcdef0123456789abcdef", "0"))});
    S3Request request;
    CapturingSigner signer;
    request.SetRequestSigner(&signer);
    request.SetEndpointHost(LocalhostOf(server).c_str());
    request.SetBucket("bkt/sub", c.pathStyle);
    Collector collected;
    CStr marker;
    request.GetObjectListCB("a b/c", Collect, &collected, &marker, 0, "/");

    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(c.firstLine, RequestLine(requests[0]));
    EXPECT_EQ(c.secondLine, RequestLine(requests[1]));
    ASSERT_EQ(2u, signer.signedTexts.size());
    for (size_t i = 0; i < 2; ++i) {
      const std::string& text = signer.signedTexts[i];
      const std::string tail(c.signedResource);
      // The resource is the last part of the text to sign, so comparing the tail also proves that
      // no query follows it.
      EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
      // The remote signer is told the whole request path.
      const std::string line = RequestLine(requests[i]);
      // Cuts "GET " (4 characters) from the front and " HTTP/1.1" (9) from the end, 13 together.
      // "GET / HTTP/1.1" has 14 characters and leaves "/".
      EXPECT_EQ(line.substr(4, line.size() - 13), signer.contexts[i]);
    }
    EXPECT_STREQ("", marker);

    // Five entries are scripted over the two pages and one of them is dropped.
    ASSERT_EQ(4u, collected.entries.size());
    const Entry& first = collected.entries[0];
    EXPECT_FALSE(first.isPrefix);
    EXPECT_EQ("a b/c1", first.name);
    EXPECT_EQ(5, first.size);
    EXPECT_EQ(1234567890, first.modifiedTime);
    EXPECT_EQ("0123456789abcdef0123456789abcdef", first.etag);
    // The entry without an ETag is skipped; a carriage return in a key
    // survives; an ETag of another length is handed over as it is.
    EXPECT_EQ("a b/c\r2", collected.entries[1].name);
    // Larger than 32 bits can hold, so a narrower size type anywhere on the way would show.
    EXPECT_EQ(12345678901, collected.entries[1].size);
    EXPECT_EQ("short", collected.entries[1].etag);
    EXPECT_TRUE(collected.entries[2].isPrefix);
    EXPECT_EQ("a b/d/", collected.entries[2].name);
    EXPECT_EQ(0, collected.entries[2].size);
    // The answer gives no date for a common prefix, so the time of the listing is used; five
    // seconds allow for a slow run.
    EXPECT_NEAR(static_cast<double>(GetCurrentUnixTime()), static_cast<double>(collected.entries[2].modifiedTime), 5);
    EXPECT_EQ("a b/e", collected.entries[3].name);
    // This one was sent without quotes and must come out the same as the quoted one on the first
    // page.
    EXPECT_EQ("0123456789abcdef0123456789abcdef", collected.entries[3].etag);
  }
}

TEST(S3ListingRequests, AnswersThatAreNotTheExpectedDocumentFail) {
  struct Case {
    const char* name;
    std::string answer;
    // Each call deletes its result, so nothing leaks if a call that ought to throw returns a list
    // instead.
    std::function<void(S3Request&)> run;
    int code;
    const char* messageStart;
  };
  // Two kinds of failure are kept apart: text that is not well-formed XML gives xXMLParseFailed,
  // while well-formed XML with the wrong root or without a required element gives xBadXML.
  const Case kCases[] = {
      {"listing that does not parse", ScriptedServer::Answer(200, "", "<ListBucketResult><Contents>"),
       [](S3Request& r) { delete r.GetObjectList("", nullptr, 0, nullptr); }, xXMLParseFailed, "XML Parse Error: "},
      {"listing of another document", ScriptedServer::Answer(200, "", "<ListAllMyBucketsResult/>"),
       [](S3Request& r) { delete r.GetObjectList("", nullptr, 0, nullptr); }, xBadXML, ""},
      {"bucket list that does not parse", ScriptedServer::Answer(200, "", "not xml"),
       [](S3Request& r) { delete r.GetBucketList(); }, xXMLParseFailed, ""},
      {"bucket list without Buckets",
       ScriptedServer::Answer(200, "",
                              "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                              "<Owner/></ListAllMyBucketsResult>"),
       [](S3Request& r) { delete r.GetBucketList(); }, xBadXML, ""},
      {"location of another document", ScriptedServer::Answer(200, "", "<Other/>"),
       [](S3Request& r) { r.IsBucketUS("bkt"); }, xBadXML, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    S3Request request;
    request.SetEndpointHost(server.Host().c_str());
    request.SetBucket("bkt", true);
    const OVException e = ExpectFailure([&] { c.run(request); });
    EXPECT_EQ(c.code, e.GetCode());
    // FindString returns the position of the match, so 0 means that the details begin with this
    // text.
    EXPECT_EQ(0, e.GetErrorDetails().FindString(c.messageStart)) << e.GetErrorDetails();
  }
}

// A truncated page from which the listing cannot go on would be asked for
// again without end: the listing fails instead, after one request per page.
TEST(S3ListingRequests, TruncatedPageThatDoesNotMoveTheMarkerFails) {
  const std::string good = Contents("a", "\"0123456789abcdef0123456789abcdef\"", "1");
  struct Case {
    const char* name;
    std::string startMarker;
    std::vector<std::string> pages;
    // How many requests must have been made when the listing gives up.
    size_t requests;
    std::vector<std::string> reported;
  };
  // In the second case "x" has no ETag and is skipped, so it cannot move the marker off "m". In
  // the third, page one moves the marker to "a" and page two ends at "a" again. That page's entry
  // has been delivered before the failure, so "a" is reported twice.
  const Case kCases[] = {
      {"truncated page without entries", "", {ListingPage(true, "")}, 1, {}},
      {"no usable entry after a marker", "m", {ListingPage(true, Contents("x", "", "1"))}, 1, {}},
      {"next page names only the marker again",
       "",
       {ListingPage(true, good), ListingPage(true, good)},
       2,
       {"a", "a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> script = c.pages;
    // Were the listing to go on, it would find the same page again.
    for (int i = 0; i < 3; ++i) script.push_back(c.pages.back());
    ScriptedServer server(script);
    S3Request request;
    request.SetEndpointHost(server.Host().c_str());
    request.SetBucket("bkt", true);
    Collector collected;
    CStr marker(c.startMarker.c_str());
    const OVException e = ExpectFailure([&] { request.GetObjectListCB("", Collect, &collected, &marker, 0, nullptr); });
    EXPECT_EQ(xBadXML, e.GetCode()) << e.GetErrorDetails();
    EXPECT_EQ(0, e.GetErrorDetails().FindString("Truncated listing page")) << e.GetErrorDetails();
    EXPECT_EQ(c.requests, server.Requests().size());
    EXPECT_EQ(c.reported, Names(collected.entries));
  }
}

TEST(S3ListingRequests, LocationAnswersTellUSFromOtherRegions) {
  struct Case {
    const char* body;
    bool isUS;
  };
  // An empty constraint and "US" both mean the standard region. The comparison is with the whole
  // value: "us-west-1" does not count as US.
  const Case kCases[] = {
      {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>", true},
      {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">US</LocationConstraint>", true},
      {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">EU</LocationConstraint>", false},
      {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-west-1</LocationConstraint>", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server({ScriptedServer::Answer(200, "", c.body)});
    S3Request request;
    CapturingSigner signer;
    request.SetRequestSigner(&signer);
    request.SetEndpointHost(server.Host().c_str());
    // No bucket was set on the request; it comes from the argument, cut at the first '/', as the
    // request line below confirms.
    EXPECT_EQ(c.isUS, request.IsBucketUS("bkt/sub/dir"));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("GET /bkt?location HTTP/1.1", RequestLine(server.Requests()[0]));
    const std::string& text = signer.signedTexts.at(0);
    // The 14 characters are the newline, "/bkt" and "?location". Unlike a listing's prefix and
    // marker, this query parameter is part of the signed resource.
    EXPECT_EQ("\n/bkt?location", text.substr(text.size() - 14));
  }
}

// Stores write their answers in the namespace of their choice (s3rver
// "http://doc.s3.amazonaws.com/2006-03-01/"), in none, or with a prefix:
// each answer is read by its elements' local names.
TEST(S3ListingRequests, AnswersAreReadWhateverNamespaceTheyDeclare) {
  struct Form {
    const char* name;
    std::string open;  // the root's attributes
    std::string prefix;
  };
  const Form kForms[] = {
      {"Amazon's", " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"", ""},
      {"s3rver's", " xmlns=\"http://doc.s3.amazonaws.com/2006-03-01/\"", ""},
      {"none", "", ""},
      {"prefixed", " xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"", "s3:"},
  };
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    // Puts the form's prefix on both tags and the attributes on the opening one. With "s3:",
    // element("Key", "k") gives "<s3:Key>k</s3:Key>". Only root elements are passed f.open, so the
    // namespace is declared once per document.
    const auto element = [&f](const std::string& name, const std::string& inner, const std::string& attributes = "") {
      return "<" + f.prefix + name + attributes + ">" + inner + "</" + f.prefix + name + ">";
    };
    const std::string bucketList = element(
        "ListAllMyBucketsResult",
        element("Owner", element("ID", "o")) +
            element("Buckets", element("Bucket", element("Name", "one")) + element("Bucket", element("Name", "two"))),
        f.open);
    const std::string location = element("LocationConstraint", "EU", f.open);
    const std::string copied = element("CopyObjectResult", element("ETag", "&quot;e&quot;"), f.open);
    const std::string page = element(
        "ListBucketResult",
        element("IsTruncated", "false") +
            element("Contents", element("Key", "k") + element("LastModified", "2026-01-02T03:04:05.000Z") +
                                    element("ETag", "&quot;0123456789abcdef0123456789abcdef&quot;") +
                                    element("Size", "7")),
        f.open);
    // Answers are played in this order, so the four calls below must keep it: bucket list,
    // location, copy, listing.
    ScriptedServer server({ScriptedServer::Answer(200, "", bucketList), ScriptedServer::Answer(200, "", location),
                           ScriptedServer::Answer(200, "", copied), ScriptedServer::Answer(200, "", page)});
    S3Request request;
    request.SetEndpointHost(server.Host().c_str());
    request.SetBucket("bkt", true);
    FoundFileList* list = request.GetBucketList();
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), Names(list));
    EXPECT_FALSE(request.IsBucketUS("bkt"));
    // Has no result to compare. An answer that could not be read would throw and so fail the test.
    request.CopyFileW("a", "b", nullptr, nullptr, nullptr, nullptr);
    Collector collected;
    request.GetObjectListCB("", Collect, &collected, nullptr, 0, nullptr);
    ASSERT_EQ(1u, collected.entries.size());
    EXPECT_EQ("k", collected.entries[0].name);
  }
}

TEST(S3ListingRequests, BucketsAreAskedOfTheEndpointAndCreatedAsAddressed) {
  const std::string buckets =
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Buckets>"
      "<Bucket><Name>first</Name><CreationDate>2009-02-03T16:45:09.000Z</CreationDate></Bucket>"
      "<Bucket><CreationDate>2009-02-03T16:45:09.000Z</CreationDate></Bucket>"
      "<Bucket><Name>Second</Name></Bucket></Buckets></ListAllMyBucketsResult>";
  {
    SCOPED_TRACE("bucket list and a deletion of a bucket the account lacks");
    // One answer for each call below: DeleteBucketAndContents also fetches the account's bucket
    // list first, to see whether the bucket is there.
    ScriptedServer server({ScriptedServer::Answer(200, "", buckets), ScriptedServer::Answer(200, "", buckets)});
    S3Request request;
    request.SetEndpointHost(server.Host().c_str());
    // A virtual-host bucket is set on purpose: the bucket list must still go to the bare endpoint,
    // not to a host name that begins with "elsewhere".
    request.SetBucket("elsewhere", false);
    FoundFileList* list = request.GetBucketList();
    for (TFoundFile* f = list->GetFirst(); f != nullptr; f = list->GetNext(f)) {
      EXPECT_EQ(0, f->size);
      // Stays 0 even for "first", whose CreationDate is in the answer.
      EXPECT_EQ(0, f->modifiedTime);
    }
    // The middle Bucket element has no Name and is left out; "Second" is listed although it has no
    // date.
    EXPECT_EQ((std::vector<std::string>{"first", "Second"}), Names(list));
    // The comparison is exact: "second" is not "Second".
    EXPECT_FALSE(request.DeleteBucketAndContents("second"));
    const std::vector<std::string> requests = server.Requests();
    // Two list requests and nothing more, so no deletion was sent for the unknown name.
    ASSERT_EQ(2u, requests.size());
    for (const std::string& r : requests) {
      EXPECT_EQ("GET / HTTP/1.1", RequestLine(r));
      EXPECT_EQ(server.Host(), HeaderValueNoCase(CStr(r.c_str()), "Host"));
    }
  }
  {
    SCOPED_TRACE("creations");
    ScriptedServer server(
        {ScriptedServer::Answer(409, "", "<Error><Code>BucketAlreadyOwnedByYou</Code></Error>"),
         ScriptedServer::Answer(200, "", ""),
         // A store that says BucketAlreadyExists to the owner as well: the
         // bucket answers the owner's HEAD, and refuses anyone else's.
         ScriptedServer::Answer(409, "", "<Error><Code>BucketAlreadyExists</Code></Error>"),
         ScriptedServer::Answer(200, "", ""),
         ScriptedServer::Answer(409, "", "<Error><Code>BucketAlreadyExists</Code></Error>"),
         ScriptedServer::Answer(403, "", "")});
    S3Request request;
    // The name form is needed here: "abroad." is put in front of it, which would not work with a
    // numeric address.
    request.SetEndpointHost(LocalhostOf(server).c_str());
    // Answered with 409 BucketAlreadyOwnedByYou, which counts as success, so no exception may
    // arrive.
    request.CreateAndSetBucket("mine", nullptr);
    // A location makes the request address the bucket by host name, so path style is off
    // afterwards.
    request.CreateAndSetBucket("abroad", "EU");
    EXPECT_FALSE(request.IsPathStyle());
    EXPECT_STREQ(("abroad." + LocalhostOf(server)).c_str(), request.GetHost());
    // Takes two answers: the 409 is ambiguous, so a HEAD follows, and its 200 turns the creation
    // into a success.
    request.CreateAndSetBucket("shared", nullptr);
    // Here the HEAD is refused with 403, yet the error reported is the 409 of the original PUT,
    // which tells the caller what went wrong.
    const OVException e = ExpectFailure([&] { request.CreateAndSetBucket("taken", nullptr); });
    EXPECT_EQ(409, e.GetResultCode());
    EXPECT_STREQ("BucketAlreadyExists", e.GetServerCode());

    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(6u, requests.size());
    EXPECT_EQ("PUT /shared HTTP/1.1", RequestLine(requests[2]));
    EXPECT_EQ("HEAD /shared HTTP/1.1", RequestLine(requests[3]));
    EXPECT_EQ("PUT /taken HTTP/1.1", RequestLine(requests[4]));
    EXPECT_EQ("HEAD /taken HTTP/1.1", RequestLine(requests[5]));
    EXPECT_EQ("PUT /mine HTTP/1.1", RequestLine(requests[0]));
    // A PUT without a body still has to state its length.
    EXPECT_EQ("0", HeaderValueNoCase(CStr(requests[0].c_str()), "Content-Length"));
    // The bucket is in the Host header, so the path is just "/".
    EXPECT_EQ("PUT / HTTP/1.1", RequestLine(requests[1]));
    EXPECT_EQ("abroad." + LocalhostOf(server), HeaderValueNoCase(CStr(requests[1].c_str()), "Host"));
    const std::string body =
        "<CreateBucketConfiguration><LocationConstraint>EU</LocationConstraint></CreateBucketConfiguration>";
    // The body is the last part of the raw request, so comparing the tail checks it without
    // parsing the headers.
    EXPECT_EQ(body, requests[1].substr(requests[1].size() - body.size()));
  }
}
