// Listings of a 2.0 disk on the local object store whose pointers carry
// names that are no names of an entry, put into the store behind the disk's
// back: every entry a listing gives is one plain name below its folder, and
// the others are left out of the listing and of the directory cache.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/DamagedNames.h"

namespace {

using advtest::AdvClient;
using advtest::AdvSite;
using advtest::ReportingFailures;
using advtest::Store;

const char kPassword[] = "names that are no names";
const std::string kPointerContent = "0123456789abcdef";

std::string NewMarker() {
  char marker[STANDARD_MARKER_LENGTH + 1];
  AdvObjectLayout::CreateMarker(marker);
  return marker;
}

class AdvListingNamesTest : public ::testing::TestWithParam<std::tuple<Store, bool>> {};

TEST_P(AdvListingNamesTest, NamesThatAreNoNamesAreLeftOut) {
  const auto [store, encryptNames] = GetParam();
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  ASSERT_TRUE(env.loaded) << env.error;
  ASSERT_TRUE(testenv::HaveTool("swift")) << "the swift client (python3-swiftclient) puts dotted names in place";
  std::unique_ptr<AdvSite> site;
  ReportingFailures([&] { site = std::make_unique<AdvSite>(env, store); });
  ASSERT_TRUE(site != nullptr && site->ok()) << (site != nullptr ? site->error() : "");
  const std::string password = encryptNames ? kPassword : "";

  std::string folder;
  unsigned char key[kAdvNameKeyLength];
  const unsigned char* nameKey = nullptr;
  ReportingFailures([&] {
    AdvClient writer(*site, "");
    if (encryptNames) writer->SetBucketPassword("", kPassword, true, nullptr);
    writer->CreateDirectoryW("/d", 0);
    writer.Write("/d/good.txt", "good");
    folder = writer.Entry("/d")->marker;
    if (advtest::NameKeyOf(writer.disk(), key)) nameKey = key;
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(nameKey != nullptr, encryptNames);

  // One file and one directory of each name; the directory holds a file,
  // which no listing of /d may lift up to a path of its own.
  std::vector<std::string> written;
  ReportingFailures([&] {
    for (const advtest::DamagedName& damaged : advtest::DamagedNames()) {
      if (!encryptNames && !damaged.plainToo) continue;
      const std::string fileMarker = NewMarker();
      const std::string dirMarker = NewMarker();
      const std::string childMarker = NewMarker();
      const std::string names[] = {
          advtest::DamagedPointerName(damaged.bytes, fileMarker, folder, false, 0, nameKey),
          advtest::DamagedPointerName(damaged.bytes, dirMarker, folder, true, 0, nameKey),
          advtest::DamagedPointerName("c.txt", childMarker, dirMarker, false, 0, nameKey),
      };
      for (const std::string& name : names) {
        SCOPED_TRACE(damaged.label);
        std::string output;
        ASSERT_TRUE(advtest::PutObject(*site, name, kPointerContent, &output)) << name << ": " << output;
        written.push_back(name);
      }
    }
  });
  ASSERT_FALSE(HasFailure());
  // The store holds every pointer as written: a name that reached it in
  // another form would test nothing.
  const std::vector<std::string> listed = site->SwiftNames();
  const std::set<std::string> stored(listed.begin(), listed.end());
  for (const std::string& name : written) ASSERT_EQ(stored.count(name), 1u) << name;

  ReportingFailures([&] {
    AdvClient reader(*site, password);
    // Twice: from the store, then from the directory cache.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "listed" : "cached");
      DirectoryListHolder listing(reader->GetDirectoryListing("/d", nullptr));
      ASSERT_NE(listing.get(), nullptr);
      std::vector<std::string> paths;
      for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) paths.emplace_back(e->path);
      EXPECT_EQ(paths, std::vector<std::string>{"/d/good.txt"});
    }
    EXPECT_EQ(reader.List(""), std::vector<std::string>{"d"});
    for (const char* path : {"/d/", "/d/.", "/d/..", "/d/../x.txt", "/d/a/b", "/d/ok.txt"}) {
      EXPECT_EQ(reader.Entry(path), nullptr) << path;
    }
    EXPECT_EQ(reader.Read("/d/good.txt", true), "good");
  });
}

INSTANTIATE_TEST_SUITE_P(Stores, AdvListingNamesTest,
                         ::testing::Combine(::testing::Values(Store::kS3, Store::kNimbox), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Store, bool>>& info) {
                           return std::string(advtest::StoreName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "EncryptedNames" : "PlainNames");
                         });

}  // namespace
