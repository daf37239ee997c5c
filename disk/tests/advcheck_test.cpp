// The consistency check of the 2.0 disk on the local object store: a bucket
// written by the disk and then damaged with the swift client behind its back
// is repaired into "/lost and found", with nothing deleted but the pointers
// the repair names, as a fresh client of the disk sees it afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "disk/formats/AdvConsistencyCheck.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/CheckTestSupport.h"
#include "disk/tests/support/DamagedNames.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/TamberDebug.h"

namespace {

using advtest::AdvClient;
using advtest::AdvSite;
using advtest::ReportingFailures;
using advtest::Store;

const char kCheckPassword[] = "lost and found";

// The reports of the check: findings, failures and the completion line.
class ReportCollector : public IDebugEventReceiver {
 public:
  ReportCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~ReportCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }
  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException* exception, const char* text) override {
    std::string line = std::to_string(severity) + " " + text;
    if (exception != nullptr) line += " | " + std::string(static_cast<const char*>(exception->GetErrorDetails()));
    lines_.push_back(line);
  }
  void OnClearException(unsigned int) override {}
  std::vector<std::string> Lines() {
    TDebugLogLock lock;
    return lines_;
  }
  bool Has(const std::string& part) {
    const std::vector<std::string> lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::vector<std::string> lines_;
};

using checktest::CheckCounts;

CheckCounts RunCheck(AdvConsistencyCheck& check) {
  CheckCounts counts;
  ReportingFailures([&] { check.Run(&counts.unfixed, &counts.fixed, &counts.files, &counts.directories); });
  return counts;
}

CheckCounts RunCheck(OrvaneAdv& disk) {
  CheckCounts counts;
  ReportingFailures([&] { counts = checktest::RunCheck(disk); });
  return counts;
}

// An entry as its writer made it: its marker and its pointer object (taken
// from the disk, not from a listing of the store).
struct Stored {
  std::string marker;
  std::string pointer;
};

Stored StoredOf(AdvClient& client, const std::string& path) {
  std::unique_ptr<DirectoryEntry> entry = client.Entry(path);
  if (entry == nullptr || entry->marker == nullptr) return Stored();
  return Stored{entry->marker, static_cast<const char*>(client->GetObjectNameFromEntry(entry.get()))};
}

std::string DataOf(const std::string& marker) { return "FILES/" + marker + "/0"; }

class AdvCheckTest : public advtest::AdvSiteTest {
 protected:
  void SetUp() override {
    advtest::AdvSiteTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::HaveTool("swift")) << "the swift client (python3-swiftclient) damages the bucket";
  }
};

// The three kinds of damage of the issue and a lost pointer, on a disk with
// plain names and on one whose names are encrypted (the moved pointer must
// still decrypt to its name).
class AdvCheckRepairTest : public ::testing::TestWithParam<std::tuple<Store, bool>> {};

TEST_P(AdvCheckRepairTest, DamagedBucketIsRepairedIntoLostAndFound) {
  const auto [store, encryptNames] = GetParam();
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  ASSERT_TRUE(env.loaded) << env.error;
  ASSERT_TRUE(testenv::HaveTool("swift")) << "the swift client (python3-swiftclient) damages the bucket";
  std::unique_ptr<AdvSite> site;
  ReportingFailures([&] { site = std::make_unique<AdvSite>(env, store); });
  ASSERT_TRUE(site != nullptr && site->ok()) << (site != nullptr ? site->error() : "");
  const std::string password = encryptNames ? kCheckPassword : "";

  Stored gone, lost, twin, orphan, docs, child;
  ReportingFailures([&] {
    AdvClient writer(*site, "");
    if (encryptNames) writer->SetBucketPassword("", kCheckPassword, true, nullptr);
    writer->CreateDirectoryW("/docs", 0);
    writer->CreateDirectoryW("/docs/sub", 0);
    writer->CreateDirectoryW("/gone", 0);
    writer.Write("/docs/a.txt", "alpha");
    writer.Write("/docs/sub/b.txt", "beta");
    writer.Write("/keep.txt", "keep");
    writer.Write("/gone/c.txt", "gamma");
    writer.Write("/lost.txt", "lost");
    writer.Write("/twin.txt", "twin");
    writer.Write("/orphan.txt", "orphan data");
    gone = StoredOf(writer, "/gone");
    lost = StoredOf(writer, "/lost.txt");
    twin = StoredOf(writer, "/twin.txt");
    orphan = StoredOf(writer, "/orphan.txt");
    docs = StoredOf(writer, "/docs");
    child = StoredOf(writer, "/gone/c.txt");
  });
  ASSERT_FALSE(HasFailure());

  // The damage.
  for (const Stored* s : {&gone, &lost, &twin, &orphan, &docs, &child}) ASSERT_FALSE(s->pointer.empty());
  const std::string twinCopy = docs.marker + twin.pointer.substr(twin.pointer.find('/'));
  std::string output;
  ASSERT_TRUE(site->SwiftDelete(gone.pointer, &output)) << output;          // a directory lost
  ASSERT_TRUE(site->SwiftDelete(DataOf(lost.marker), &output)) << output;   // data lost
  ASSERT_TRUE(site->SwiftCopy(twin.pointer, twinCopy, &output)) << output;  // a second pointer
  ASSERT_TRUE(site->SwiftDelete(orphan.pointer, &output)) << output;        // a pointer lost
  const std::vector<std::string> damaged = site->SwiftNames();
  const std::string& childPointer = child.pointer;
  const std::string& lostPointer = lost.pointer;
  const std::string& twinPointer = twin.pointer;

  // Another program of the same disk checks it.
  ReportCollector reports;
  AdvClient checker(*site, password);
  // Files: a, b, keep, twin, c (moved) and the restored data; the lost
  // pointer and the twin's second pointer are gone. Directories: the root,
  // /docs and /docs/sub; the lost-and-found folders are made during the
  // repair, after the listing.
  EXPECT_EQ(RunCheck(checker.disk()), (CheckCounts{0, 4, 6, 3}));
  EXPECT_TRUE(reports.Has("Consistency Check Complete (4 issues found, 4 fixed)"));
  EXPECT_TRUE(reports.Has("3 dirs, 6 files, 33 bytes [Network Drive], 0 bytes [Backup Vaults]"));
  EXPECT_TRUE(reports.Has("missing parent " + gone.marker + " (restored under lost and found)"));
  EXPECT_TRUE(reports.Has("File " + orphan.marker + " not linked (restored under lost and found)"));
  EXPECT_TRUE(reports.Has("Object " + lost.marker + " [lost.txt] missing linked file (removed)"));
  EXPECT_TRUE(reports.Has("Object " + twin.marker + " [twin.txt] doubly linked (extra link removed)"));

  // Nothing is deleted but the pointers the repair names; every data object
  // stays.
  const std::vector<std::string> after = site->SwiftNames();
  const std::set<std::string> afterSet(after.begin(), after.end());
  int twinsLeft = 0;
  for (const std::string& name : damaged) {
    if (name == lostPointer || name == childPointer) {
      EXPECT_EQ(afterSet.count(name), 0u) << name;
    } else if (name == twinPointer || name == twinCopy) {
      twinsLeft += static_cast<int>(afterSet.count(name));
    } else {
      EXPECT_EQ(afterSet.count(name), 1u) << "deleted by the check: " << name;
    }
  }
  EXPECT_EQ(twinsLeft, 1);

  // What a fresh client of the disk sees.
  ReportingFailures([&] {
    AdvClient reader(*site, password);
    EXPECT_EQ(reader.List("/lost and found"),
              (std::vector<std::string>{std::min(gone.marker, orphan.marker), std::max(gone.marker, orphan.marker)}));
    EXPECT_EQ(reader.List("/lost and found/" + gone.marker), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(reader.Read("/lost and found/" + gone.marker + "/c.txt", true), "gamma");
    EXPECT_EQ(reader.Read("/lost and found/" + orphan.marker, true), "orphan data");
    std::unique_ptr<DirectoryEntry> restored = reader.Entry("/lost and found/" + orphan.marker);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->fileSize, 11);
    EXPECT_EQ(reader.Read("/docs/a.txt", true), "alpha");
    EXPECT_EQ(reader.Read("/docs/sub/b.txt", true), "beta");
    EXPECT_EQ(reader.Read("/keep.txt", true), "keep");
    EXPECT_EQ(reader.Entry("/lost.txt"), nullptr);
    EXPECT_EQ(reader.Entry("/gone"), nullptr);
    const bool inRoot = reader.Entry("/twin.txt") != nullptr;
    const bool inDocs = reader.Entry("/docs/twin.txt") != nullptr;
    EXPECT_NE(inRoot, inDocs);
    EXPECT_EQ(reader.Read(inRoot ? "/twin.txt" : "/docs/twin.txt", true), "twin");
  });

  // A second check finds a healthy disk and changes nothing.
  EXPECT_EQ(RunCheck(checker.disk()), (CheckCounts{0, 0, 6, 5}));
  EXPECT_TRUE(reports.Has("Consistency Check Complete (0 issues found, 0 fixed)"));
  const std::vector<std::string> again = site->SwiftNames();
  EXPECT_EQ(std::set<std::string>(again.begin(), again.end()), afterSet);
}

INSTANTIATE_TEST_SUITE_P(Stores, AdvCheckRepairTest,
                         ::testing::Combine(::testing::Values(Store::kS3, Store::kNimbox), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Store, bool>>& info) {
                           return std::string(advtest::StoreName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "EncryptedNames" : "PlainNames");
                         });

// The pointer name with another name token in place of its own, the rest
// (markers, size, attribute text) as it was.
std::string WithNameToken(const std::string& pointer, const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t slash; (slash = pointer.find('/', start)) != std::string::npos; start = slash + 1)
    parts.push_back(pointer.substr(start, slash - start));
  parts.push_back(pointer.substr(start));
  if (parts.size() < 4) return std::string();
  parts[3] = token;
  std::string name = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) name += "/" + parts[i];
  return name;
}

// Pointers whose names are no names of an entry, as a damaged token or a
// hostile store leaves them: listings leave them out, so the check places a
// file's data and a directory's subtree under "/lost and found" (named by
// the marker, attributes kept) and removes a damaged second link of an
// entry that has a sound one. A plain name that is no name is "." or
// "..", which the deletes must send as named.
class AdvCheckDamagedNamesTest : public ::testing::TestWithParam<std::tuple<Store, bool>> {};

TEST_P(AdvCheckDamagedNamesTest, DamagedNamesArePlacedWhereTheirDataStaysReachable) {
  const auto [store, encryptNames] = GetParam();
  const std::string password = encryptNames ? kCheckPassword : "";
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  ASSERT_TRUE(env.loaded) << env.error;
  ASSERT_TRUE(testenv::HaveTool("swift")) << "the swift client (python3-swiftclient) damages the bucket";
  std::unique_ptr<AdvSite> site;
  ReportingFailures([&] { site = std::make_unique<AdvSite>(env, store); });
  ASSERT_TRUE(site != nullptr && site->ok()) << (site != nullptr ? site->error() : "");

  Stored file, sub, keep;
  unsigned char key[kAdvNameKeyLength];
  const unsigned char* nameKey = nullptr;
  ReportingFailures([&] {
    AdvClient writer(*site, "");
    if (encryptNames) writer->SetBucketPassword("", kCheckPassword, true, nullptr);
    writer->CreateDirectoryW("/d", 0);
    writer->CreateDirectoryW("/d/sub", 0);
    writer.Write("/d/f.txt", "file data");
    writer.Write("/d/sub/c.txt", "child");
    writer.Write("/d/keep.txt", "keep");
    file = StoredOf(writer, "/d/f.txt");
    sub = StoredOf(writer, "/d/sub");
    keep = StoredOf(writer, "/d/keep.txt");
    if (advtest::NameKeyOf(writer.disk(), key)) nameKey = key;
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(nameKey != nullptr, encryptNames);
  for (const Stored* s : {&file, &sub, &keep}) ASSERT_FALSE(s->pointer.empty());
  const auto token = [&](const std::string& bytes, const std::string& marker) {
    return encryptNames ? advtest::NameTokenOf(bytes, marker.c_str(), nameKey) : bytes;
  };
  // Plain names cannot hold '/' or NUL: their damage is a dot segment.
  const std::string fileName = encryptNames ? "a/b" : ".";
  const std::string subName = encryptNames ? std::string("sub\0x", 5) : "..";
  const std::string keepName = encryptNames ? ".." : ".";
  const struct {
    const Stored* entry;
    std::string name;
    bool keepSound;
  } damage[] = {
      {&file, WithNameToken(file.pointer, token(fileName, file.marker)), false},
      {&sub, WithNameToken(sub.pointer, token(subName, sub.marker)), false},
      {&keep, WithNameToken(keep.pointer, token(keepName, keep.marker)), true},
  };
  for (const auto& d : damage) {
    std::string output;
    ASSERT_FALSE(d.name.empty());
    ASSERT_TRUE(advtest::PutObject(*site, d.name, "0123456789abcdef", &output)) << d.name << ": " << output;
    if (!d.keepSound) {
      ASSERT_TRUE(site->SwiftDelete(d.entry->pointer, &output)) << output;
    }
  }
  ReportingFailures([&] {
    AdvClient reader(*site, password);
    EXPECT_EQ(reader.List("/d"), std::vector<std::string>{"keep.txt"});
  });

  ReportCollector reports;
  AdvClient checker(*site, password);
  // Files: f.txt (moved), c.txt, keep.txt; directories: the root, /d,
  // /d/sub (moved) and "/lost and found", which the move made.
  EXPECT_EQ(RunCheck(checker.disk()), (CheckCounts{0, 3, 3, 4}));
  EXPECT_TRUE(reports.Has("Object " + file.marker + " damaged name (restored under lost and found)"));
  EXPECT_TRUE(reports.Has("Object " + sub.marker + " damaged name (restored under lost and found)"));
  EXPECT_TRUE(reports.Has("Object " + keep.marker + " damaged name (extra link removed)"));

  const std::vector<std::string> after = site->SwiftNames();
  const std::set<std::string> afterSet(after.begin(), after.end());
  for (const auto& d : damage) EXPECT_EQ(afterSet.count(d.name), 0u) << d.name;
  EXPECT_EQ(afterSet.count(keep.pointer), 1u);
  for (const Stored* s : {&file, &keep}) EXPECT_EQ(afterSet.count(DataOf(s->marker)), 1u);

  ReportingFailures([&] {
    AdvClient reader(*site, password);
    EXPECT_EQ(reader.List("/lost and found"),
              (std::vector<std::string>{std::min(file.marker, sub.marker), std::max(file.marker, sub.marker)}));
    EXPECT_EQ(reader.Read("/lost and found/" + file.marker, true), "file data");
    std::unique_ptr<DirectoryEntry> moved = reader.Entry("/lost and found/" + file.marker);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->fileSize, 9);
    EXPECT_NE(moved->attributes.FindAttribute("md5"), nullptr) << "the attributes stayed behind";
    EXPECT_EQ(reader.List("/lost and found/" + sub.marker), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(reader.Read("/lost and found/" + sub.marker + "/c.txt", true), "child");
    EXPECT_EQ(reader.List("/d"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(reader.Read("/d/keep.txt", true), "keep");
  });

  // Nothing is left to place.
  EXPECT_EQ(RunCheck(checker.disk()), (CheckCounts{0, 0, 3, 4}));
  const std::vector<std::string> again = site->SwiftNames();
  EXPECT_EQ(std::set<std::string>(again.begin(), again.end()), afterSet);
}

INSTANTIATE_TEST_SUITE_P(Stores, AdvCheckDamagedNamesTest,
                         ::testing::Combine(::testing::Values(Store::kS3, Store::kNimbox), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Store, bool>>& info) {
                           return std::string(advtest::StoreName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "EncryptedNames" : "PlainNames");
                         });

// A check during which the missing data of a pointer arrives, as when a
// write uploads its data after the listing passed the data's name and its
// pointer after that.
class DataArrivesDuringCheck : public AdvConsistencyCheck {
 public:
  DataArrivesDuringCheck(OrvaneAdv* disk, AdvSite& site, std::string stash, std::string data)
      : AdvConsistencyCheck(disk), site_(site), stash_(std::move(stash)), data_(std::move(data)) {}
  bool restored = false;
  std::string output;

 protected:
  void AfterListing() override { restored = site_.SwiftCopy(stash_, data_, &output); }

 private:
  AdvSite& site_;
  std::string stash_;
  std::string data_;
};

TEST_P(AdvCheckTest, PointerWhoseDataArrivesDuringTheCheckSurvives) {
  std::string marker;
  ReportingFailures([&] {
    AdvClient writer(site(), "");
    writer.Write("/late.txt", "late data");
    writer.Write("/gone.txt", "gone data");
    marker = StoredOf(writer, "/late.txt").marker;
  });
  ASSERT_FALSE(marker.empty());
  // The data waits where the check does not look ("BACKUPS/" objects other
  // than chunks are not the disk's files).
  const std::string stash = "BACKUPS/stash";
  std::string output;
  ASSERT_TRUE(site().SwiftCopy(DataOf(marker), stash, &output)) << output;
  ASSERT_TRUE(site().SwiftDelete(DataOf(marker), &output)) << output;

  ReportCollector reports;
  AdvClient checker(site(), "");
  DataArrivesDuringCheck check(&checker.disk(), site(), stash, DataOf(marker));
  const CheckCounts counts = RunCheck(check);
  ASSERT_TRUE(check.restored) << check.output;
  EXPECT_EQ(counts, (CheckCounts{0, 0, 2, 1}));
  EXPECT_FALSE(reports.Has("missing linked file"));

  ReportingFailures([&] {
    AdvClient reader(site(), "");
    EXPECT_EQ(reader.Read("/late.txt", true), "late data");
    EXPECT_EQ(reader.Read("/gone.txt", true), "gone data");
  });
}

// The repairs that rewrite a pointer in place: a size that disagrees with
// the data, two entries of one name, an empty name, and attribute text with
// the older "_-" separators.
TEST_P(AdvCheckTest, PointersAreRewrittenInPlace) {
  Stored sized, first, empty, attr;
  ReportingFailures([&] {
    AdvClient writer(site(), "");
    writer.Write("/s.txt", "sized");
    writer.Write("/d.txt", "first");
    writer.Write("/e.txt", "empty");
    writer.Write("/attr.txt", "attr");
    sized = StoredOf(writer, "/s.txt");
    first = StoredOf(writer, "/d.txt");
    empty = StoredOf(writer, "/e.txt");
    attr = StoredOf(writer, "/attr.txt");
  });
  ASSERT_FALSE(HasFailure());
  const auto replaced = [](std::string name, const std::string& from, const std::string& to) {
    const size_t at = name.find(from);
    return at == std::string::npos ? std::string() : name.replace(at, from.size(), to);
  };
  // Another marker of the same time, for a second entry "d.txt".
  std::string second = first.marker;
  second.back() = second.back() == 'f' ? 'e' : 'f';
  const struct {
    std::string from, to;
    bool keepFrom;
  } damage[] = {
      {sized.pointer, replaced(sized.pointer, "/s.txt/5/0", "/s.txt/9/0"), false},
      {DataOf(first.marker), DataOf(second), true},
      {first.pointer, replaced(first.pointer, first.marker, second), true},
      {empty.pointer, replaced(empty.pointer, "/e.txt/", "//"), false},
      {attr.pointer, attr.pointer.substr(0, attr.pointer.rfind('/')) + "/k_3Ax_-v", false},
  };
  for (const auto& d : damage) {
    std::string output;
    ASSERT_FALSE(d.to.empty() || d.from.empty()) << d.from << " -> " << d.to;
    ASSERT_TRUE(site().SwiftCopy(d.from, d.to, &output)) << output;
    if (!d.keepFrom) {
      ASSERT_TRUE(site().SwiftDelete(d.from, &output)) << output;
    }
  }

  ReportCollector reports;
  {
    AdvClient checker(site(), "");
    EXPECT_EQ(RunCheck(checker.disk()), (CheckCounts{0, 4, 5, 1}));
  }
  EXPECT_TRUE(reports.Has("Object " + sized.marker + " [s.txt] file size mismatch (corrected) [9/5]"));
  EXPECT_TRUE(reports.Has("[d.txt] duplicate directory entry (renamed to d-"));
  EXPECT_TRUE(
      reports.Has("Object " + empty.marker + " [] filename is empty string (renamed to " + empty.marker + ")"));
  EXPECT_TRUE(reports.Has("invalid attributes k_3Ax_-v (fixed)"));

  ReportingFailures([&] {
    AdvClient reader(site(), "");
    const std::vector<std::string> listed = reader.List("");
    const bool firstKept = std::find(listed.begin(), listed.end(), "d-" + second + ".txt") != listed.end();
    const std::string renamed = "d-" + (firstKept ? second : first.marker) + ".txt";
    std::vector<std::string> expected = {"attr.txt", renamed, "d.txt", empty.marker, "s.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(reader.Read("/s.txt", true), "sized");
    EXPECT_EQ(reader.Entry("/s.txt")->fileSize, 5);
    EXPECT_EQ(reader.Read("/d.txt", true), "first");
    EXPECT_EQ(reader.Read("/" + renamed, true), "first");
    EXPECT_EQ(reader.Read("/" + empty.marker, true), "empty");
    std::unique_ptr<DirectoryEntry> repaired = reader.Entry("/attr.txt");
    ASSERT_NE(repaired, nullptr);
    const char* value = repaired->attributes.FindAttribute("k:x");
    EXPECT_STREQ(value, "v");
    EXPECT_EQ(reader.Read("/attr.txt", true), "attr");
  });
}

// Attribute text that no reading makes whole stops the check before any
// repair, and the caller hears of it: an unreadable listing is no healthy
// disk.
TEST_P(AdvCheckTest, UnreadableAttributesStopTheCheckWithoutRepairs) {
  Stored broken, hanging;
  ReportingFailures([&] {
    AdvClient writer(site(), "");
    writer.Write("/broken.txt", "broken");
    writer.Write("/hanging.txt", "hanging");
    broken = StoredOf(writer, "/broken.txt");
    hanging = StoredOf(writer, "/hanging.txt");
  });
  ASSERT_FALSE(broken.pointer.empty() || hanging.pointer.empty());
  std::string output;
  const std::string unreadable = broken.pointer.substr(0, broken.pointer.rfind('/')) + "/k_3Ax-v-w";
  ASSERT_TRUE(site().SwiftCopy(broken.pointer, unreadable, &output)) << output;
  ASSERT_TRUE(site().SwiftDelete(broken.pointer, &output)) << output;
  ASSERT_TRUE(site().SwiftDelete(DataOf(hanging.marker), &output)) << output;

  AdvClient checker(site(), "");
  try {
    checktest::RunCheck(checker.disk());
    ADD_FAILURE() << "the check ended as if the disk were healthy";
  } catch (OVException& e) {
    EXPECT_NE(e.FindCode(xInvalidFilename), nullptr) << static_cast<const char*>(e.GetChainText());
  }
  const std::vector<std::string> names = site().SwiftNames();
  EXPECT_NE(std::find(names.begin(), names.end(), hanging.pointer), names.end()) << "repaired after a fatal error";
  EXPECT_NE(std::find(names.begin(), names.end(), unreadable), names.end());
}

INSTANTIATE_TEST_SUITE_P(Stores, AdvCheckTest, ::testing::Values(Store::kS3, Store::kNimbox),
                         [](const ::testing::TestParamInfo<Store>& info) { return advtest::StoreName(info.param); });

}  // namespace
