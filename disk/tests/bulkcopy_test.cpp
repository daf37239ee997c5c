// Copies of the bulk layer on a 2.0 disk in the local store, through the S3
// API and the Swift (Nimbox) API: copies inside the storage with their
// metadata, the slow copy through a "BulkCopy" worker, its failures on
// either side, cancellation and the lifetime of its worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/CryptHeaders.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/strings/TamberText.h"
#include "net/tests/support/S3TestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "net/BaseStorageRequest.h"

namespace {

using advtest::AdvClient;
using advtest::AdvSite;
using advtest::AttributePairs;
using advtest::Store;
using testdata::PatternBytes;
using testenv::ExpectFailure;

// Waits (without a time limit of its own: CTest's limit stands) until done()
// holds.
template <typename F>
void WaitFor(F&& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

using BulkCopyTest = advtest::AdvSiteTest;

// The sizes cover an empty file, a single byte, both neighbours of 2048, and 3 * 1048576 + 5 =
// 3145733 bytes, which ends off every round boundary. Each size has its own source and destination
// name, so no copy can be mistaken for the result of an earlier one.
TEST_P(BulkCopyTest, SlowCopyOfEverySize) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "pw");
    client->SetBucketPassword("", "pw", true, nullptr);
    const CStr attributes = AttributePairs({"mtime", "1234"});
    for (size_t size : {0, 1, 2047, 2048, 2049, 100000, 3 * 1048576 + 5}) {
      const std::string source = "/source-" + std::to_string(size);
      const std::string destination = "/copy-" + std::to_string(size);
      const std::string data = PatternBytes(size, static_cast<unsigned>(size));
      client.Write(source, data, &attributes);
      // The reader must fetch it: a cached copy would hide the download.
      client->ClearFileCache();
      std::unique_ptr<DirectoryEntry> entry = client.Entry(source);
      // The operation is entered in the client's list of active operations; most other copies here
      // pass null for the list and are followed through the operation object alone.
      ActiveOperation operation(&client->GetActiveOperationList(), kOpCopyFile, destination.c_str());
      client->SlowFileCopy(entry.get(), destination.c_str(), &operation, false, 0);
      // Both counters must end at the file's size, 2049 for the 2049-byte file, so a byte that is
      // downloaded and then uploaded counts once. For the empty file both end at 0.
      EXPECT_EQ(operation.totalProgress, static_cast<int64>(size)) << size;
      EXPECT_EQ(operation.maxProgress, static_cast<int64>(size)) << size;
      std::unique_ptr<DirectoryEntry> copy = client.Entry(destination);
      ASSERT_NE(copy, nullptr) << size;
      // The attribute was given only when the source was written; the copy has to take it over
      // from the source entry.
      EXPECT_STREQ(copy->GetAttribute("mtime"), "1234");
      EXPECT_EQ(client.Read(destination, true), data) << size;
    }
    std::string output;
    EXPECT_EQ(site().RunReader("pw", "", {}, &output), 0) << output;
  });
}

// The source objects are written straight through the storage request with hand-made headers.
// Their names have nothing to do with the path passed to FastObjectCopy, so a salt that spells
// "/dir/some file.txt" can only have come from that argument.
TEST_P(BulkCopyTest, ServerSideCopyKeepsMetadataAndMakesAnOldSaltExplicit) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    BaseStorageRequest* storage = client->GetStorageRequest();
    const std::string prefix = client->GetMetadataPrefix();
    struct Case {
      std::string metadata;        // header lines of the source object
      std::string expectedSalt;    // "" : no salt on the copy
    };
    // The first two rows have a crypt header but no crypt-salt, so the copy must record the path
    // as its salt. The third names its own salt and keeps it; the fourth has no crypt header and
    // must not gain a salt.
    const Case kCases[] = {
        // Written by an old client: RC4 under the account key, the path as salt.
        {prefix + "crypt: rc4_awskey\r\n" + prefix + "other: kept\r\n", "%2fdir%2fsome%20file.txt"},
        {prefix + "crypt: rc4_salted_0011\r\n", "%2fdir%2fsome%20file.txt"},
        {prefix + "crypt: aes_salted_x\r\n" + prefix + "crypt-salt: 0123abcd\r\n", "0123abcd"},
        {prefix + "other: kept\r\n", ""},
    };
    int n = 0;
    for (const Case& c : kCases) {
      const std::string source = "raw-source-" + std::to_string(n);
      // The counter moves on only here, after the source name has used it, so both names of a case
      // carry the same number: raw-source-0 and raw-copy-0, then 1.
      const std::string destination = "raw-copy-" + std::to_string(n++);
      const std::string data = PatternBytes(5000, 9);
      s3test::MemorySource body{&data};
      const CStr extra(c.metadata.c_str());
      storage->WriteFile(source.c_str(), static_cast<int64>(data.size()), s3test::ReadFromMemory, &body, false,
                         &extra, nullptr);
      ActiveOperation operation(nullptr, kOpCopyFile, "/copy");
      // The return value is the number of bytes copied, here the 5000 of the body.
      EXPECT_EQ(client->FastObjectCopy("/dir/some file.txt", source.c_str(), destination.c_str(), nullptr,
                                       &operation, nullptr),
                5000);
      const std::string headers(storage->GetFileHeaders(destination.c_str()));
      CStr type;
      CStr salt;
      ReadCryptHeaders(headers.c_str(), prefix.c_str(), type, salt);
      // The table holds salts in URL-encoded form while ReadCryptHeaders yields them decoded, so
      // "%2fdir%2fsome%20file.txt" is compared as "/dir/some file.txt". An empty expectation is
      // compared as it stands.
      EXPECT_STREQ(salt, c.expectedSalt.empty() ? "" : static_cast<const char*>(URLDecode(c.expectedSalt.c_str(), false)))
          << headers;
      if (c.metadata.find("other") != std::string::npos) {
        EXPECT_NE(headers.find("kept"), std::string::npos) << headers;
      }
      // The search text includes the colon and the space, so a "crypt-salt: " line does not count
      // as a crypt header. The copy must have a type exactly when its source had one.
      EXPECT_EQ(c.metadata.find("crypt: ") != std::string::npos, type.NotEmpty()) << headers;
    }
  });
}

// The copy runs on a second thread while this one waits for the first progress and then cancels.
// What the copy threw, the missing destination and a further copy show that both sides let go.
TEST_P(BulkCopyTest, CancelledSlowCopyStopsBothSides) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "", [](GlobalConfig&, BucketConfig& config) {
      // Both features are off here and in WorkerOutlivesAStopThatGaveUp, so neither plays a part
      // in a copy that is stopped halfway.
      config.deltaUpdates.SetValue(false);
      config.uploadResume.SetValue(false);
    });
    // 24 MiB leaves time between the first reported progress and the end of the copy for the
    // cancellation to land.
    const std::string data = PatternBytes(24 * 1048576, 5);
    client.Write("/big", data);
    client->ClearFileCache();
    std::unique_ptr<DirectoryEntry> entry = client.Entry("/big");
    ActiveOperation operation(&client->GetActiveOperationList(), kOpCopyFile, "/big copy");
    std::atomic<bool> finished{false};
    // Written by the copier thread and read only after the join, so it needs no lock; the flag
    // above is polled while that thread runs and therefore is atomic.
    OVException failure;
    std::thread copier([&] {
      failure = ExpectFailure([&] { client->SlowFileCopy(entry.get(), "/big copy", &operation, false, 0); });
      finished = true;
    });
    // The second condition ends the wait when the copy fails before it moves a byte; without it
    // the loop would run on until the time limit of CTest.
    WaitFor([&] { return operation.totalProgress > 0 || finished.load(); });
    operation.Cancel();
    copier.join();
    EXPECT_EQ(failure.GetCode(), xOperationAborted) << failure.GetChainText();
    // A cancelled copy must not leave a partial file under the destination name.
    EXPECT_EQ(client.Entry("/big copy"), nullptr);
    // The worker is free again: the next copy runs.
    client.Write("/small", "s");
    client->ClearFileCache();
    std::unique_ptr<DirectoryEntry> small = client.Entry("/small");
    ActiveOperation next(nullptr, kOpCopyFile, "/small copy");
    client->SlowFileCopy(small.get(), "/small copy", &next, false, 0);
    EXPECT_EQ(client.Read("/small copy"), "s");
  });
}

TEST_P(BulkCopyTest, FailingDownloadFailsTheUploadWithItsError) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    client.Write("/source", PatternBytes(10000, 3));
    // The entry is fetched while the file is whole: its marker is needed to name the object that
    // is deleted next, and the copy starts from this entry without knowing that the data is gone.
    std::unique_ptr<DirectoryEntry> entry = client.Entry("/source");
    // The data goes behind the disk's back; the cache must not answer for it.
    client->GetStorageRequest()->DeleteFileW(OrvaneAdv::GetObjectNameForFile(entry->marker, 0));
    client->ClearFileCache();
    ActiveOperation operation(nullptr, kOpCopyFile, "/copy");
    OVException e = ExpectFailure([&] { client->SlowFileCopy(entry.get(), "/copy", &operation, false, 0); });
    // The 404 is looked up along the whole exception chain, since the download's error may be
    // wrapped by the time it reaches the caller of the copy.
    const OVException* http = e.FindCode(xHTTPBadResult);
    ASSERT_NE(http, nullptr) << e.GetChainText();
    EXPECT_EQ(http->GetResultCode(), 404);
    EXPECT_EQ(client.Entry("/copy"), nullptr);
  });
}

TEST_P(BulkCopyTest, FailingUploadStopsTheDownload) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    client.Write("/source", PatternBytes(300000, 3));
    client->ClearFileCache();
    std::unique_ptr<DirectoryEntry> entry = client.Entry("/source");
    // One failure could pass unnoticed if another worker were free. Three in a row, followed by a
    // good copy of the same source, show that none of the downloads keeps its worker.
    for (int i = 0; i < 3; ++i) {
      ActiveOperation operation(nullptr, kOpCopyFile, "/x");
      // Not UTF-8: the upload refuses before it takes a byte.
      OVException e = ExpectFailure([&] { client->SlowFileCopy(entry.get(), "/bad\xff", &operation, false, 0); });
      EXPECT_EQ(e.GetCode(), xInvalidFilename) << e.GetChainText();
    }
    // The downloads stopped: their workers took the next copies.
    ActiveOperation operation(nullptr, kOpCopyFile, "/good");
    client->SlowFileCopy(entry.get(), "/good", &operation, false, 0);
    EXPECT_EQ(client.Read("/good"), PatternBytes(300000, 3));
  });
}

TEST_P(BulkCopyTest, CopyQueuedAfterThePoolStoppedFails) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    client.Write("/source", "data");
    std::unique_ptr<DirectoryEntry> entry = client.Entry("/source");
    // The stop must report success before the copy is queued; if a worker were still running, it
    // could take the copy and the expected failure would not come.
    ASSERT_TRUE(client->StopCopyWorkers(0));
    ActiveOperation operation(nullptr, kOpCopyFile, "/copy");
    OVException e = ExpectFailure([&] { client->SlowFileCopy(entry.get(), "/copy", &operation, false, 0); });
    // The copy must end with an abort instead of waiting for a worker that will never pick it up.
    EXPECT_EQ(e.GetCode(), xOperationAborted);
  });
}

TEST_P(BulkCopyTest, WorkerOutlivesAStopThatGaveUp) {
  advtest::ReportingFailures([&] {
    // The client is held by pointer so that it can be destroyed in the middle of the test, while
    // the copier thread still exists.
    auto client = std::make_unique<AdvClient>(site(), "", [](GlobalConfig&, BucketConfig& config) {
      config.deltaUpdates.SetValue(false);
      config.uploadResume.SetValue(false);
    });
    (*client).Write("/big", PatternBytes(16 * 1048576, 8));
    (*client)->ClearFileCache();
    std::unique_ptr<DirectoryEntry> entry = client->Entry("/big");
    std::atomic<bool> finished{false};
    // The exception is caught inside the thread, as one that left the thread function would
    // terminate the process. Either outcome is accepted, because the copy may also finish before
    // the stop reaches it.
    std::thread copier([&] {
      try {
        ActiveOperation operation(&(*client)->GetActiveOperationList(), kOpCopyFile, "/big copy");
        (*client)->SlowFileCopy(entry.get(), "/big copy", &operation, false, 0);
      } catch (OVException&) {
        // Cancelled by the shutdown: expected.
      }
      finished = true;
    });
    // The operation lives on the copier's stack, so its progress is read through a report taken
    // from the client. Each report belongs to the caller and is deleted before the next poll.
    WaitFor([&] {
      OperationReport* report = (*client)->GetActiveOperationReport(nullptr);
      bool moving = false;
      for (OperationReportEntry* e = report->GetFirst(); e != nullptr; e = report->GetNext(e)) {
        moving = moving || e->totalProgress > 0;
      }
      delete report;
      return moving || finished.load();
    });
    // The stop gives up at once while the worker is still reading; the
    // disk's teardown then waits for it instead of pulling its state away.
    (*client)->StopCopyWorkers(1);
    (*client)->Shutdown();
    // The reset comes before the join, so the teardown itself has to deal with a copy in flight;
    // joining first would leave it nothing to wait for.
    client.reset();
    copier.join();
  });
}

TEST_P(BulkCopyTest, DirectoryCopyCountsEntriesAndStopsWhenCancelled) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    client->CreateDirectoryW("/tree", 0);
    client->CreateDirectoryW("/tree/sub", 0);
    for (int i = 0; i < 4; ++i) client.Write("/tree/f" + std::to_string(i), std::to_string(i));
    client.Write("/tree/sub/g", "g");
    std::unique_ptr<DirectoryEntry> tree = client.Entry("/tree");
    {
      // Directory copies measure progress in entries, not bytes: f0 to f3 and sub make five, and g
      // inside sub is the sixth.
      ActiveOperation operation(nullptr, kOpCopyDir, "/copy");
      client->NetworkCopyMoveDirectory(tree.get(), "/copy", false, false, &operation, 0);
      // Five entries in /tree, one in /tree/sub.
      EXPECT_EQ(operation.maxProgress, 6);
      EXPECT_EQ(operation.totalProgress, 6);
      EXPECT_EQ(client.List("/copy"), (std::vector<std::string>{"f0", "f1", "f2", "f3", "sub"}));
      EXPECT_EQ(client.Read("/copy/sub/g"), "g");
    }
    {
      ActiveOperation operation(nullptr, kOpCopyDir, "/cancelled");
      // Cancelled before the call, so the copy must notice it before the first entry and leave
      // nothing listed at the destination.
      operation.Cancel();
      OVException e = ExpectFailure(
          [&] { client->NetworkCopyMoveDirectory(tree.get(), "/cancelled", false, false, &operation, 0); });
      EXPECT_EQ(e.GetCode(), xOperationAborted);
      EXPECT_EQ(client.List("/cancelled"), std::vector<std::string>{});
    }
    // Copying a file onto its own path does nothing.
    std::unique_ptr<DirectoryEntry> f0 = client.Entry("/tree/f0");
    // The qualified name calls OrvaneBulk's own version and bypasses any override. False reports
    // that nothing was copied.
    EXPECT_FALSE(client->OrvaneBulk::NetworkCopyMoveFile(f0.get(), "/tree/f0", false, false, 0));
  });
}

TEST(BulkCopyNimboxTest, FailedHelperCopyFallsBackToTheSlowCopyForGood) {
  advtest::ReportingFailures([&] {
    REQUIRE_OBJECT_STORE(env);
    // Every attempt of the first copy is answered with a failure stream.
    AdvSite site(env, Store::kNimbox, {"--force", "/tambertools/copy=X,X,X,X,X"});
    ASSERT_TRUE(site.ok()) << site.error();
    AdvClient client(site, "pw");
    client->SetBucketPassword("", "pw", true, nullptr);
    client.Write("/a", "first file");
    client.Write("/b", "second file");
    // Checked before the first copy, so that the false afterwards is known to result from the
    // failed attempts and not from the setup.
    ASSERT_TRUE(client->IsFastCopyEnabled());
    // The caller sees no error although every helper attempt fails: the slow copy takes over
    // within the same call, and the flag then sends "/b" there directly.
    client->CopyMovePath("/a", "/a copy", false, false, false, 0);
    EXPECT_FALSE(client->IsFastCopyEnabled());
    client->CopyMovePath("/b", "/b copy", false, false, false, 0);
    EXPECT_EQ(client.Read("/a copy", true), "first file");
    EXPECT_EQ(client.Read("/b copy", true), "second file");
    const size_t helperCopies = [&] {
      size_t n = 0;
      // Adding the comparison adds 1 for each request whose target begins with the copy path. A
      // second copy that still tried the helper would push the count above five.
      for (const standin::LoggedRequest& r : site.helper()->Requests()) n += r.target.find("/tambertools/copy") == 0;
      return n;
    }();
    // The five refused attempts of the first copy, none for the second.
    EXPECT_EQ(helperCopies, 5u);
    std::string output;
    EXPECT_EQ(site.RunReader("pw", "", {}, &output), 0) << output;
  });
}

// Each TEST_P above runs once for each of the two stores, and the store's name becomes the suffix
// of the test name.
INSTANTIATE_TEST_SUITE_P(Stores, BulkCopyTest, ::testing::Values(Store::kS3, Store::kNimbox),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return std::string(advtest::StoreName(info.param));
                         });

}  // namespace
