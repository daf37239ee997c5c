// The backup-vault storage of the 2.0 disk against the real local object
// store: vault name objects, the vault database in blocks, chunks, deleting
// a vault, and the choice between server-side and client-side clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/ServerSideSettings.h"
#include "config/TamberLogger.h"
#include "disk/BackupVaultRecords.h"
#include "disk/formats/VaultObjectNames.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/VaultTestSupport.h"
#include "foundation/archive/TamberArkImp.h"
#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "net/tests/support/TestData.h"

using advtest::AdvClient;
using advtest::AdvSiteTest;
using advtest::ReportingFailures;
using advtest::Store;
using vaulttest::AppendBytes;
using testenv::ExpectFailure;

namespace {

// Most tests work on this vault; kOtherVault is the bystander that shows an operation on the first
// leaves a second vault alone. WriteDatabase and ReadDatabase below are tied to kVault, while
// WriteChunk and ReadChunk take the vault as a parameter.
constexpr char kVault[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr char kOtherVault[] = "ffeeddccbbaa99887766554433221100";
// The same text must reach the AdvClient constructor, SetBucketPassword in Protect and the reader
// script of the database-copy test, or the key worked out in one place would not fit data stored
// by another.
constexpr char kPassword[] = "vault password";

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The names of the disk's objects that begin with prefix, sorted.
std::vector<std::string> StoredNames(advtest::AdvSite& site, const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& n : site.SwiftNames()) {
    // Searching backwards from position 0 can match only at position 0, so this is a plain "begins
    // with" test that does not scan the rest of the name.
    if (n.rfind(prefix, 0) == 0) names.push_back(n);
  }
  // Callers compare the result with whole vectors, so the order must not depend on the store's
  // listing. In byte order the first block "0000000012" comes before "0000000012/0000000001", and
  // both before "0000000013".
  std::sort(names.begin(), names.end());
  return names;
}

// Writes through the site's admin request instead of the disk under test, so a test can place
// objects that the disk itself would not create. The default empty data is enough for vault name
// objects, because what the listing reads from them stands in the name. The source keeps a pointer
// to data, which lives until the call is over.
void PutObject(advtest::AdvSite& site, const char* name, const std::string& data = std::string()) {
  std::unique_ptr<BaseStorageRequest> admin = site.Admin();
  disktest::TextSource source{&data};
  admin->WriteFile(name, static_cast<int64>(data.size()), disktest::GiveText, &source, false, nullptr, nullptr);
}

// The object's bytes as stored.
std::string GetObject(advtest::AdvSite& site, const char* name) {
  std::string out;
  std::unique_ptr<BaseStorageRequest> admin = site.Admin();
  // The callbacks are lambdas without captures, so the output string travels as the context
  // argument &out and comes back as info->writeData; the cast in the callback must match that
  // type. The read bypasses the disk, so an encrypted object arrives here as ciphertext.
  admin->ReadFile(
      name,
      [](const char* data, int length, const HTTPWriteInfo* info) {
        static_cast<std::string*>(info->writeData)->append(data, static_cast<size_t>(length));
      },
      [](int, int64, const CStr&, void*) {}, &out, 0);
  return out;
}

// A disk with a password: the key file is made, and new data is encrypted.
void Protect(AdvClient& client) { client->SetBucketPassword("", kPassword, false, nullptr); }

// Returns the disk's own result, which the tests compare with the data's size. isGC sends the data
// to the clean-up journal under GC/ instead of the database under DB/, and previousBackupID names
// the backup whose database blocks may serve as the base for deltas.
int64 WriteDatabase(OrvaneAdv& disk, int backupID, const std::string& data, bool isGC = false,
                    int previousBackupID = 0) {
  disktest::TextSource source{&data};
  return disk.WriteBackupDatabase(kVault, backupID, previousBackupID, isGC, static_cast<int64>(data.size()),
                                  disktest::GiveText, &source, 0);
}

// AppendBytes adds the blocks to one string as they arrive, so comparing the result with the
// written data checks the order of the blocks as well as their contents.
std::string ReadDatabase(OrvaneAdv& disk, int backupID, bool isGC = false) {
  std::string out;
  disk.ReadBackupDatabase(kVault, backupID, isGC, AppendBytes, &out, 0);
  return out;
}

// Asks for no digest (nullptr) and drops the boolean result; the test that checks both calls
// WriteChunkFile itself.
void WriteChunk(OrvaneAdv& disk, const char* vault, int64 index, const std::string& data) {
  disktest::TextSource source{&data};
  disk.WriteChunkFile(vault, index, static_cast<int64>(data.size()), disktest::GiveText, &source, 0, nullptr);
}

// A missing chunk is expected to surface as an OVException and not as an empty string, which the
// deletion test relies on.
std::string ReadChunk(OrvaneAdv& disk, const char* vault, int64 index) {
  std::string out;
  disk.ReadChunkFile(vault, index, AppendBytes, &out, 0);
  return out;
}

// Restores the default options document after a test that set one.
class OptionsDocument {
 public:
  explicit OptionsDocument(const char* text) { ServerSideSettings::Get().LoadFromText(text, GetCurrentUnixTime()); }
  // The settings are one object shared by the whole process, so a document left behind would leak
  // into later tests; a destructor also covers an early return from an ASSERT or an exception. It
  // loads the default document and not the one that was active before, so two of these objects
  // must not be nested.
  ~OptionsDocument() { ServerSideSettings::Get().LoadFromText("<options/>", GetCurrentUnixTime()); }
};

// ---- Names read back from a listing ------------------------------------------------------------

TEST(VaultObjectNamesTest, VaultNamesReadBackOrAreRefused) {
  struct Case {
    const char* name;
    bool parses;
    const char* guid;
    const char* config;
    const char* machine;
    std::string computer;
    int32 timeStamp;
  };
  // The computer name is base64 with a changed alphabet. "TXkgUEM_" stands for "TXkgUEM=", which
  // is "My PC"; "[]8_" stands for "+/8=", which is the bytes FB FF; "QQ__" stands for "QQ==",
  // which is "A". The two refused names lack one thing each: the first has three parts instead of
  // at least four, the second has four parts but no slash.
  const Case kCases[] = {
      {"BACKUPS/NAMES/v1.cfg.mach.TXkgUEM_.1700000000", true, "v1", "cfg", "mach", "My PC", 1700000000},
      // No time stamp: 0.
      {"BACKUPS/NAMES/v1.cfg.mach.TXkgUEM_", true, "v1", "cfg", "mach", "My PC", 0},
      // '[' and ']' stand for '+' and '/', '_' pads.
      {"BACKUPS/NAMES/v1.cfg.mach.[]8_.5", true, "v1", "cfg", "mach", std::string("\xfb\xff"), 5},
      // Empty parts are kept; a sixth part holds the rest and is not read.
      {"BACKUPS/NAMES/v1..mach.QQ__.12.extra.more", true, "v1", "", "mach", "A", 12},
      {"BACKUPS/NAMES/v1.cfg.mach", false, "", "", "", "", 0},
      {"no-slash.cfg.mach.QQ__", false, "", "", "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.parses) {
      // The parser hands ownership to the caller. Should it accept a name that it ought to refuse,
      // the delete frees the record and the case fails for want of an exception, without a leak on
      // top.
      const OVException e = ExpectFailure([&] { delete OrvaneAdv::ParseBlockBackupName(c.name); });
      EXPECT_EQ(xInvalidFilename, e.GetCode());
      EXPECT_EQ(std::string("Invalid backup name: ") + c.name, std::string(e.GetErrorDetails()));
      continue;
    }
    std::unique_ptr<BackupVaultInfo> info(OrvaneAdv::ParseBlockBackupName(c.name));
    EXPECT_STREQ(c.guid, info->backupGUID);
    EXPECT_STREQ(c.config, info->configGUID);
    EXPECT_STREQ(c.machine, info->machineID);
    EXPECT_EQ(c.computer, std::string(info->computerName, info->computerName.Len()));
    EXPECT_EQ(c.timeStamp, info->timeStamp);
  }
  // What the disk writes reads back.
  const CStr written = VaultObjectNames::GetBackupNameObjectName("v2", "c", "m", "K\xc3\xbc\x63he?>", 77);
  std::unique_ptr<BackupVaultInfo> info(OrvaneAdv::ParseBlockBackupName(written));
  // The letter c is spelled \x63 because a plain c right after \xbc would be read as one more hex
  // digit of that escape. The name is eight bytes long, so its base64 form needs a pad character
  // and the round trip covers the '_' replacement too.
  EXPECT_STREQ("K\xc3\xbc\x63he?>", info->computerName);
  EXPECT_EQ(77, info->timeStamp);
}

TEST(VaultObjectNamesTest, ChunkNamesReadBackOrAreRefused) {
  struct Case {
    const char* name;
    bool parses;
    int64 index;
  };
  // Ten digits are the padded minimum and not a fixed width: an eleven-digit index is valid and
  // needs 64 bits. All of the last part must be digits, so an empty part, a trailing letter and a
  // minus sign are refused. The long run of nines exceeds int64 and has to be refused too, not
  // wrapped into some other chunk's index.
  const Case kCases[] = {
      {"BACKUPS/v/CHUNKS/0000000007", true, 7},
      {"BACKUPS/v/CHUNKS/12345678901", true, 12345678901LL},
      {"chunk-without-slash", false, 0},
      {"BACKUPS/v/CHUNKS/", false, 0},
      {"BACKUPS/v/CHUNKS/7x", false, 0},
      {"BACKUPS/v/CHUNKS/-7", false, 0},
      {"BACKUPS/v/CHUNKS/9999999999999999999999", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.parses) {
      const OVException e = ExpectFailure([&] { delete OrvaneAdv::ParseChunkFileName("v", c.name, 1); });
      EXPECT_EQ(xInvalidFilename, e.GetCode());
      EXPECT_EQ(std::string("Invalid chunk file: ") + c.name, std::string(e.GetErrorDetails()));
      continue;
    }
    // The size is not part of the name. The caller passes it along from the listing, and 99 must
    // come out in the record unchanged.
    std::unique_ptr<ChunkFileInfo> info(OrvaneAdv::ParseChunkFileName("v", c.name, 99));
    EXPECT_STREQ("v", info->vaultGUID);
    EXPECT_EQ(c.index, info->chunkIndex);
    EXPECT_EQ(99, info->size);
  }
}

TEST(VaultObjectNamesTest, DatabaseRecordsMergeOnlyBlocksOfOneDatabase) {
  BackupDatabaseInfo first;
  first.vaultGUID = "v";
  first.backupID = 3;
  first.size = 10;
  BackupDatabaseInfo block = first;
  block.size = 5;
  // Neither record sets a block count, and a fresh record stands for one block. The merge
  // therefore gives 10 + 5 = 15 bytes and 1 + 1 = 2 blocks.
  first.MergeWith(block);
  EXPECT_EQ(15, first.size);
  EXPECT_EQ(2, first.blockCount);

  struct Case {
    const char* vault;
    int32 backupID;
  };
  // Each case differs from first in exactly one part of the key: the same vault with another
  // backup, then another vault with the same backup. Dropping either comparison from CanMerge
  // would let one of them through.
  for (const Case& c : {Case{"v", 4}, Case{"w", 3}}) {
    BackupDatabaseInfo other;
    other.vaultGUID = c.vault;
    other.backupID = c.backupID;
    EXPECT_FALSE(first.CanMerge(other));
    const OVException e = ExpectFailure([&] { first.MergeWith(other); });
    EXPECT_EQ(xAssertFailed, e.GetCode());
    EXPECT_STREQ("CanMerge(other)", e.GetErrorDetails());
  }
  // The refused merges must not have altered the record, so the check in MergeWith has to come
  // before any size or count is added.
  EXPECT_EQ(15, first.size);
  EXPECT_EQ(2, first.blockCount);
}

// ---- Vault name objects ----------------------------------------------------------------------------

class VaultStorageTest : public AdvSiteTest {};

// A vault's owner, computer name and time stamp are all carried by the name of one object.
// Announcing a vault therefore means writing a name, and handing it over means replacing one name
// by another.
TEST_P(VaultStorageTest, VaultNameObjectsAnnounceAndHandOverVaults) {
  ReportingFailures([&] {
    AdvClient client(site(), kPassword);
    client->WriteBackupInfo(kVault, "cfg1", "mach1", "Laptop one", 1700000000, nullptr, nullptr, nullptr);
    const std::string firstName = std::string("BACKUPS/NAMES/") + kVault + ".cfg1.mach1." +
                                  static_cast<const char*>(VaultObjectNames::EncodeNameSafe("Laptop one")) +
                                  ".1700000000";
    EXPECT_EQ(std::vector<std::string>{firstName}, StoredNames(site(), "BACKUPS/NAMES/"));

    // A name of four parts (no time stamp), and objects that are no vault name.
    const std::string oldStyle = std::string("BACKUPS/NAMES/") + kOtherVault + ".cfg9.mach9.QQ__";
    PutObject(site(), oldStyle.c_str());
    // Three parts are too few for a vault name. The listing has to skip this object and report it,
    // since one foreign object under the prefix must not hide the real vaults.
    PutObject(site(), "BACKUPS/NAMES/three.parts.only");
    {
      // The collector has to exist before the listing starts, as it sees only reports made while
      // it is registered. The inner scope unregisters it before the takeover below.
      vaulttest::ReportCollector reports;
      std::unique_ptr<BackupVaultInfoList> vaults(client->GetBackupVaultList());
      ASSERT_EQ(2, vaults->GetCount());
      // The order of the two vaults is not part of what is tested, so each record is recognised by
      // its vault id before its fields are compared.
      for (BackupVaultInfo* v = vaults->GetFirst(); v != nullptr; v = vaults->GetNext(v)) {
        if (v->backupGUID.Equals(kVault)) {
          EXPECT_STREQ("cfg1", v->configGUID);
          EXPECT_STREQ("mach1", v->machineID);
          EXPECT_STREQ("Laptop one", v->computerName);
          EXPECT_EQ(1700000000, v->timeStamp);
        } else {
          EXPECT_STREQ(kOtherVault, v->backupGUID);
          EXPECT_STREQ("A", v->computerName);
          EXPECT_EQ(0, v->timeStamp);
        }
      }
      // Exactly one report, for the three-part name. The four-part name without a time stamp is a
      // valid one and must not add a second.
      EXPECT_EQ(1, reports.Count("Failed to parse backup name"));
    }

    // Another computer takes the vault over: one name object, the new owner's.
    client->WriteBackupInfo(kVault, "cfg2", "mach2", "Desktop", 1700000000, "cfg1", "mach1", "Laptop one");
    // The last three arguments of the call above describe the former owner, from which the disk
    // can tell which old name object has to go. If that object stayed, the vault would have two
    // owners in the listing.
    std::unique_ptr<BackupVaultInfo> owner(client->FindBackupVaultInfo(kVault));
    ASSERT_NE(nullptr, owner);
    EXPECT_STREQ("cfg2", owner->configGUID);
    EXPECT_STREQ("Desktop", owner->computerName);
    std::vector<std::string> names = StoredNames(site(), std::string("BACKUPS/NAMES/") + kVault);
    ASSERT_EQ(1u, names.size());
    EXPECT_NE(std::string::npos, names[0].find(".cfg2.mach2."));

    // The owner announcing itself again keeps its name object.
    client->WriteBackupInfo(kVault, "cfg2", "mach2", "Desktop", 1700000000, "cfg2", "mach2", "Desktop");
    // Here the former and the new owner are the same, so the old and the new object name are
    // equal. Removing the "old" name after writing the new one would delete the vault's only name
    // object, and this comparison would catch it.
    EXPECT_EQ(names, StoredNames(site(), std::string("BACKUPS/NAMES/") + kVault));
    // An unknown vault is an ordinary answer, given as a null pointer and not as an exception.
    EXPECT_EQ(nullptr, client->FindBackupVaultInfo("0000aaaa0000aaaa0000aaaa0000aaaa"));
  });
}

// ---- The vault database --------------------------------------------------------------------------

TEST_P(VaultStorageTest, DatabaseBlocksAreListedAsOneDatabaseAndReadBackWhole) {
  ReportingFailures([&] {
    AdvClient client(site(), kPassword);
    Protect(client);
    VaultStorageTestAccess::SetDatabaseBlockSize(client.disk(), 1000);

    const std::string twelve = testdata::PatternBytes(2500, 12);
    // With blocks of 1000 bytes, 2500 bytes are cut into 1000, 1000 and 500. The return value
    // counts the whole database, not the last block.
    EXPECT_EQ(2500, WriteDatabase(client.disk(), 12, twelve));
    const std::string thirteen = testdata::PatternBytes(700, 13);
    WriteDatabase(client.disk(), 13, thirteen);
    // The journal of a clean-up of backup 12: an empty object.
    WriteDatabase(client.disk(), 12, std::string(), true);

    const std::string db = std::string("BACKUPS/") + kVault + "/DB/";
    // The first block has the bare backup number as its name, and later blocks add their own
    // number below it, starting at 1. A database that fits into one block, such as backup 13 with
    // 700 bytes, therefore has no suffix at all.
    EXPECT_EQ((std::vector<std::string>{db + "0000000012", db + "0000000012/0000000001",
                                        db + "0000000012/0000000002", db + "0000000013"}),
              StoredNames(site(), db));
    EXPECT_EQ(std::vector<std::string>{std::string("BACKUPS/") + kVault + "/GC/0000000012"},
              StoredNames(site(), std::string("BACKUPS/") + kVault + "/GC/"));

    // Four objects have to come back as two records: the three blocks of backup 12 are summed to
    // 2500 bytes, and its journal, which lies under GC/, shows up as the hasJournal flag and not
    // as a block or a record of its own.
    std::unique_ptr<BackupDatabaseInfoList> databases(client->GetBackupDatabases(kVault));
    ASSERT_EQ(2, databases->GetCount());
    BackupDatabaseInfo* first = databases->GetFirst();
    BackupDatabaseInfo* second = databases->GetNext(first);
    EXPECT_EQ(12, first->backupID);
    EXPECT_EQ(3, first->blockCount);
    EXPECT_EQ(2500, first->size);
    EXPECT_TRUE(first->hasJournal);
    EXPECT_STREQ(kVault, first->vaultGUID);
    EXPECT_EQ(13, second->backupID);
    EXPECT_EQ(1, second->blockCount);
    EXPECT_EQ(700, second->size);
    EXPECT_FALSE(second->hasJournal);
    // Both first and second were obtained from this list, so neither is used after this point.
    databases.reset();

    std::unique_ptr<BackupGCJournalInfoList> journals(client->GetBackupGCJournals(kVault));
    ASSERT_EQ(1, journals->GetCount());
    EXPECT_EQ(12, journals->GetFirst()->backupID);
    EXPECT_EQ(0, journals->GetFirst()->size);

    EXPECT_EQ(twelve, ReadDatabase(client.disk(), 12));
    EXPECT_EQ(thirteen, ReadDatabase(client.disk(), 13));
    // The journal is read as the journal it is, not with the database's blocks.
    EXPECT_EQ(std::string(), ReadDatabase(client.disk(), 12, true));
    // Stored encrypted: no block holds the plain bytes.
    EXPECT_NE(twelve.substr(0, 1000), GetObject(site(), (db + "0000000012").c_str()));

    // An empty journal is valid and reads as an empty string, as just checked. An absent database
    // must therefore fail with an error, or a caller could not tell the two apart.
    const OVException missing = ExpectFailure([&] { ReadDatabase(client.disk(), 14); });
    EXPECT_EQ(xMissingBackupVault, missing.GetCode());
    EXPECT_STREQ("Could not find backup vault database object", missing.GetErrorDetails());
    // Backup 13 has a database but no journal. The request must fail and not fall back to the
    // database's blocks.
    const OVException noJournal = ExpectFailure([&] { ReadDatabase(client.disk(), 13, true); });
    EXPECT_EQ(xMissingBackupVault, noJournal.GetCode());

    // One call has to remove the whole group of backup 12: the bare object, both numbered blocks
    // and the journal. A block left behind would show up in the listing below.
    client->DeleteBackupDatabase(kVault, 12, 0);
    EXPECT_EQ(std::vector<std::string>{db + "0000000013"}, StoredNames(site(), db));
    EXPECT_TRUE(StoredNames(site(), std::string("BACKUPS/") + kVault + "/GC/").empty());
    // For a database that is gone the block count is 0 and not an error.
    EXPECT_EQ(0, client->GetBackupDatabaseBlockCount(kVault, 12));
    EXPECT_EQ(1, client->GetBackupDatabaseBlockCount(kVault, 13));
  });
}

TEST_P(VaultStorageTest, DatabaseSizesAtTheBlockBoundary) {
  if (GetParam() != Store::kS3) GTEST_SKIP() << "the cut into blocks does not depend on the storage API";
  ReportingFailures([&] {
    AdvClient client(site(), "");
    VaultStorageTestAccess::SetDatabaseBlockSize(client.disk(), 100);
    struct Case {
      int backupID;
      size_t size;
      std::vector<int64> blockSizes;
    };
    // No bytes still make one empty block, so the database exists and can be listed. 100 bytes
    // fill one block exactly and must not be followed by an empty second one; 101 spill one byte
    // into a second; 250 give 100, 100 and 50.
    const Case kCases[] = {
        {1, 0, {0}},
        {2, 100, {100}},
        {3, 101, {100, 1}},
        {4, 250, {100, 100, 50}},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.size);
      const std::string data = testdata::PatternBytes(c.size, c.backupID);
      EXPECT_EQ(static_cast<int64>(c.size), WriteDatabase(client.disk(), c.backupID, data));
      for (size_t k = 0; k < c.blockSizes.size(); ++k) {
        const CStr name = VaultObjectNames::GetBackupDBObjectName(kVault, c.backupID, false, static_cast<int32>(k));
        // No password is set on this disk, so the size of the stored object is compared directly
        // with the size of the plain block.
        EXPECT_EQ(static_cast<size_t>(c.blockSizes[k]), GetObject(site(), name).size()) << name;
      }
      // The loop above looks only at the blocks it expects. The count also catches a surplus one,
      // such as an empty block after exactly 100 bytes.
      EXPECT_EQ(static_cast<int>(c.blockSizes.size()), client->GetBackupDatabaseBlockCount(kVault, c.backupID));
      EXPECT_EQ(data, ReadDatabase(client.disk(), c.backupID));
    }
  });
}

// A large block goes up as a delta against the same block of the previous
// backup's database; a block the previous database lacks goes up whole,
// without a report.
TEST_P(VaultStorageTest, DatabaseBlocksGoAsDeltasAgainstThePreviousDatabase) {
  if (GetParam() != Store::kNimbox) GTEST_SKIP() << "the helper stand-in serves the Nimbox disk";
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    ReportingFailures([&] {
      // A password is set on a disk without data: the encrypted round gets
      // a disk of its own.
      std::unique_ptr<advtest::AdvSite> own;
      if (encrypted) {
        own = std::make_unique<advtest::AdvSite>(env(), Store::kNimbox);
        ASSERT_TRUE(own->ok()) << own->error();
      }
      advtest::AdvSite& disk = encrypted ? *own : site();
      // The last argument adjusts the bucket's configuration to switch delta updates on; without
      // it the count of update requests could not be expected to rise.
      AdvClient client(disk, encrypted ? kPassword : "",
                       [](GlobalConfig&, BucketConfig& config) { config.deltaUpdates.SetValue(true); });
      if (encrypted) Protect(client);
      const int64 kBlock = 2 * 1048576;
      VaultStorageTestAccess::SetDatabaseBlockSize(client.disk(), kBlock);
      // 2 MiB plus 512 KiB make two blocks, one on each side of the size from which a delta is
      // worthwhile.
      const std::string first = testdata::PatternBytes(static_cast<size_t>(kBlock + 524288), 5);
      WriteDatabase(client.disk(), 1, first);
      std::string second = first;
      // One byte changes in each block: offset 1000 lies in block 0, and kBlock + 10 is byte 10 of
      // block 1. Both blocks thus differ from the previous backup, and neither can pass the
      // read-back test by holding old data.
      second[1000] ^= 0x55;
      second[kBlock + 10] ^= 0x55;
      // Counts the logged requests whose target begins with path. The helper's log also holds
      // earlier requests, so the test takes the count before and after the second write and looks
      // at the difference.
      auto countRequests = [&](const char* path) {
        size_t n = 0;
        for (const standin::LoggedRequest& r : disk.helper()->Requests()) n += r.target.find(path) == 0;
        return n;
      };
      const size_t updatesBefore = countRequests("/tambertools/updatefile");
      vaulttest::ReportCollector reports;
      WriteDatabase(client.disk(), 2, second, false, 1);
      // Block 0 (2 MiB) as a delta; block 1 (512 KiB) is too small for one.
      // The stand-in reports every stored block as plain, so an encrypted
      // block cannot continue its encryption and goes up whole.
      EXPECT_EQ(updatesBefore + (encrypted ? 0 : 1), countRequests("/tambertools/updatefile"));
      // The new database must be whole even though one block may have gone up as changes. Reading
      // backup 1 as well shows that the delta made a new object and left its base as it was.
      EXPECT_EQ(second, ReadDatabase(client.disk(), 2));
      EXPECT_EQ(first, ReadDatabase(client.disk(), 1));

      // The previous database named has no such block: a plain upload.
      WriteDatabase(client.disk(), 3, second, false, 99);
      EXPECT_EQ(second, ReadDatabase(client.disk(), 3));
      // The collector has been listening since before the second write, so this covers both the
      // missing base of backup 3 and the encrypted block that went up whole. Neither counts as a
      // failed update.
      EXPECT_EQ(0, reports.Count("Database file update failed (falling back to normal upload)"));
    });
  }
}

// A database copy is a gzip file of the SQLite database, encrypted like any
// file of the disk: openssl, gzip and sqlite3 read it back.
TEST_P(VaultStorageTest, DatabaseCopyDecryptsAndUnpacksWithStandardTools) {
  if (GetParam() != Store::kS3) GTEST_SKIP() << "one storage API is enough for the format";
  for (const char* tool : {"openssl", "gzip", "sqlite3", "swift"}) {
    // A missing tool fails the test instead of skipping it, so the format check cannot drop out
    // unnoticed.
    ASSERT_TRUE(testenv::HaveTool(tool)) << tool;
  }
  ReportingFailures([&] {
    testenv::TempDir work;
    const std::string database = work.file("vault.db");
    const testenv::CommandResult made = testenv::RunCommand(
        "sqlite3 " + testenv::ShellQuote(database) +
        " 'PRAGMA user_version=7; CREATE TABLE chunks(id INTEGER PRIMARY KEY, md5 TEXT);"
        " INSERT INTO chunks(md5) VALUES (\"abc\"), (\"def\");' 2>&1");
    ASSERT_EQ(0, made.exitCode) << made.output;
    const std::string packed = work.file("vault.db.gz");
    int64 counted = 0;
    TamberArk::Archive<TGzArchiver>(CStr(database.c_str()), CStr(packed.c_str()), counted, PartSize::SinglePart);

    AdvClient client(site(), kPassword);
    Protect(client);
    const std::string bytes = testenv::ReadWholeFile(packed);
    // The block size keeps its default here, so this small file becomes the single object named
    // below, and one download fetches the complete copy.
    WriteDatabase(client.disk(), 21, bytes);

    const std::string object = std::string("BACKUPS/") + kVault + "/DB/0000000021";
    const std::string fetched = work.file("fetched");
    // Fetches the object with the swift command and not through the disk, so the file holds the
    // bytes as stored.
    const testenv::CommandResult download = testenv::RunCommand(
        "swift -A " + testenv::ShellQuote(env().SwiftAuthURL()) + " -U " + testenv::ShellQuote(env().SwiftUser()) +
        " -K " + testenv::ShellQuote(env().SwiftKey()) + " download " + testenv::ShellQuote(site().container()) +
        " " + testenv::ShellQuote(site().objectPrefix() + object) + " -o " + testenv::ShellQuote(fetched) + " 2>&1");
    ASSERT_EQ(0, download.exitCode) << download.output;
    // This has to hold before going on: had the copy been stored in plain, the decryption below
    // would prove nothing about the format.
    ASSERT_NE(bytes, testenv::ReadWholeFile(fetched)) << "stored in plain";

    // With the password and the object's name the reader script prints two values parted by a
    // blank: the key, then the IV. They are split at the first blank below.
    const testenv::CommandResult cipher = testenv::RunCommand(
        "/usr/bin/python3 " + testenv::ShellQuote(advtest::AdvSite::ReaderPath()) + " --auth " +
        testenv::ShellQuote(env().SwiftAuthURL()) + " --user " + testenv::ShellQuote(env().SwiftUser()) + " --key " +
        testenv::ShellQuote(env().SwiftKey()) + " --container " + testenv::ShellQuote(site().container()) +
        " --prefix " + testenv::ShellQuote(site().objectPrefix()) + " --password " +
        testenv::ShellQuote(kPassword) + " --object-cipher " + testenv::ShellQuote(object) + " 2>&1");
    ASSERT_EQ(0, cipher.exitCode) << cipher.output;
    const size_t blank = cipher.output.find(' ');
    ASSERT_NE(std::string::npos, blank) << cipher.output;
    // The script's output ends with a line break, which the loop below strips. Left in, it would
    // end the openssl command line right after the IV when the shell reads it.
    std::string iv = cipher.output.substr(blank + 1);
    while (!iv.empty() && (iv.back() == '\n' || iv.back() == '\r')) iv.pop_back();
    const std::string key = cipher.output.substr(0, blank);

    const std::string plain = work.file("copy.gz");
    // The && keeps gzip from running on the output of a failed decryption. gzip -d replaces
    // copy.gz by copy, which is why sqlite3 opens the name without the suffix below.
    const testenv::CommandResult decrypted = testenv::RunCommand(
        "openssl enc -d -aes-256-ctr -K " + key + " -iv " + iv + " -in " + testenv::ShellQuote(fetched) + " -out " +
        testenv::ShellQuote(plain) + " 2>&1 && gzip -d " + testenv::ShellQuote(plain) + " 2>&1");
    ASSERT_EQ(0, decrypted.exitCode) << decrypted.output;
    const testenv::CommandResult read = testenv::RunCommand(
        "sqlite3 " + testenv::ShellQuote(work.file("copy")) +
        " 'PRAGMA user_version; SELECT md5 FROM chunks ORDER BY id;' 2>&1");
    EXPECT_EQ(0, read.exitCode);
    // The 7 is the user_version set when the database was made; abc and def are the two rows in
    // the order of their ids.
    EXPECT_EQ("7\nabc\ndef\n", read.output);
  });
}

// ---- Chunks -----------------------------------------------------------------------------------------

// What a transfer's running operation showed at each call of the caller's
// callback.
struct ProgressProbe {
  // Must be set before the transfer starts, as Look uses it at every callback. The source serves a
  // write and received serves a read, so a probe follows one transfer in one direction.
  OrvaneAdv* disk = nullptr;
  disktest::TextSource source;
  std::vector<int64> progress;
  // The bytes moved before each call, to compare progress with.
  std::vector<int64> movedBefore;
  // A sum over all calls of the number of operations in the disk's public list. It stays 0 only if
  // the vault transfer was absent from that list at each call.
  int reportedRunning = 0;
  std::string received;
  size_t cancelAfter = 0;  // bytes after which the caller cancels; 0: never

  void Look() {
    ActiveOperationList& transfers = VaultStorageTestAccess::Transfers(*disk);
    // Stays -1 when no transfer is listed, which can never equal a byte count, so a missing
    // operation shows up in the comparison with movedBefore. With several transfers the last one
    // in the list would win; the tests use the probe with one at a time.
    int64 seen = -1;
    for (ActiveOperation* op = transfers.GetFirst(); op != nullptr; op = transfers.GetNext(op)) {
      seen = op->totalProgress;
    }
    progress.push_back(seen);
    reportedRunning += disk->GetActiveOperationList().GetCount();
  }
  static bool Give(char* buffer, int* length, int capacity, void* context) {
    ProgressProbe* probe = static_cast<ProgressProbe*>(context);
    probe->Look();
    probe->movedBefore.push_back(static_cast<int64>(probe->source.given));
    // The callback merely requests the cancel and then goes on to deliver data as usual, so it is
    // the transfer itself that has to notice the request and stop.
    if (probe->cancelAfter > 0 && probe->source.given >= probe->cancelAfter) probe->disk->CancelActiveOperation(-1);
    // The cap of 4096 bytes forces many calls: 50000 bytes need at least 13, which gives Look
    // values from the middle of the transfer and not just its start and end.
    return disktest::GiveText(buffer, length, std::min(capacity, 4096), &probe->source);
  }
  static void Take(const char* data, int length, void* context) {
    ProgressProbe* probe = static_cast<ProgressProbe*>(context);
    probe->Look();
    // Recorded before the new piece is appended, so both numbers count the pieces of earlier
    // calls. The cancel test comes after the append, so cancelAfter = 1 fires on the first piece
    // that holds any data.
    probe->movedBefore.push_back(static_cast<int64>(probe->received.size()));
    probe->received.append(data, static_cast<size_t>(length));
    if (probe->cancelAfter > 0 && probe->received.size() >= probe->cancelAfter) {
      probe->disk->CancelActiveOperation(-1);
    }
  }
};

TEST_P(VaultStorageTest, ChunksAreStoredAsGivenListedAndDeleted) {
  ReportingFailures([&] {
    AdvClient client(site(), kPassword);
    Protect(client);
    const std::string data = testdata::PatternBytes(50000, 7);
    ProgressProbe writing;
    writing.disk = &client.disk();
    writing.source.text = &data;
    unsigned char md5[16] = {};
    // The vault database takes this digest for the chunk's row: it must be
    // the MD5 of the very bytes stored, as the store's answer confirmed.
    EXPECT_TRUE(
        client->WriteChunkFile(kVault, 7, static_cast<int64>(data.size()), ProgressProbe::Give, &writing, 0, md5));
    CStr expected;
    MD5Hex(data.data(), static_cast<int>(data.size()), expected);
    EXPECT_STREQ(static_cast<const char*>(expected), static_cast<const char*>(HexEncode(md5, 16)));
    // Progress counts the bytes given so far; the transfer is not in the report.
    ASSERT_GE(writing.progress.size(), 2u);
    // Compared call by call: with full pieces both lists begin 0, 4096, 8192. Progress that ran
    // ahead or lagged by one piece would differ from the second entry on.
    EXPECT_EQ(writing.movedBefore, writing.progress);
    EXPECT_EQ(0, writing.reportedRunning);

    // The chunk is the engine's own bytes (it encrypts them itself).
    const std::string name = std::string("BACKUPS/") + kVault + "/CHUNKS/0000000007";
    EXPECT_EQ(data, GetObject(site(), name.c_str()));

    ProgressProbe reading;
    reading.disk = &client.disk();
    client->ReadChunkFile(kVault, 7, ProgressProbe::Take, &reading, 0);
    EXPECT_EQ(data, reading.received);
    ASSERT_GE(reading.progress.size(), 2u);
    EXPECT_EQ(reading.movedBefore, reading.progress);
    EXPECT_EQ(0, reading.reportedRunning);

    WriteChunk(client.disk(), kVault, 8, "eight");
    WriteChunk(client.disk(), kVault, 12345678901LL, "big");
    WriteChunk(client.disk(), kOtherVault, 1, "other vault");
    // A chunk above a mebibyte, which the HTTP library would send only after
    // the store's leave, goes out with its request and is stored whole.
    const std::string large = testdata::PatternBytes(1600000, 9);
    WriteChunk(client.disk(), kOtherVault, 2, large);
    EXPECT_EQ(large, GetObject(site(), (std::string("BACKUPS/") + kOtherVault + "/CHUNKS/0000000002").c_str()));
    // Objects below the chunk prefix that are no chunk names of ours.
    PutObject(site(), (std::string("BACKUPS/") + kVault + "/CHUNKS/8").c_str());
    PutObject(site(), (std::string("BACKUPS/") + kVault + "/CHUNKS/notes.txt").c_str());

    std::unique_ptr<ChunkFileInfoList> all(client->GetChunkFileList(kVault, 0));
    std::vector<int64> indexes;
    for (ChunkFileInfo* c = all->GetFirst(); c != nullptr; c = all->GetNext(c)) {
      indexes.push_back(c->chunkIndex);
      EXPECT_STREQ(kVault, c->vaultGUID);
      // The size tells the real chunk 8, whose text "eight" has 5 bytes, from the empty stray
      // object CHUNKS/8, whose unpadded name ends in the same number.
      if (c->chunkIndex == 8) {
        EXPECT_EQ(5, c->size);
      }
    }
    EXPECT_EQ((std::vector<int64>{7, 8, 12345678901LL}), indexes);
    // The second argument limits the number of records; the 0 used above asked for all of them.
    std::unique_ptr<ChunkFileInfoList> two(client->GetChunkFileList(kVault, 2));
    EXPECT_EQ(2, two->GetCount());

    client->DeleteChunkFile(kVault, 7, 0);
    EXPECT_FALSE(Contains(StoredNames(site(), "BACKUPS/"), name));
    EXPECT_THROW(ReadChunk(client.disk(), kVault, 7), OVException);
    EXPECT_EQ("eight", ReadChunk(client.disk(), kVault, 8));
    EXPECT_EQ("other vault", ReadChunk(client.disk(), kOtherVault, 1));
  });
}

// The backup engine's upload threads store and read chunks of one vault at
// once.
TEST_P(VaultStorageTest, ChunksMoveOnSeveralThreadsAtOnce) {
  if (GetParam() != Store::kS3) GTEST_SKIP() << "the threads do not depend on the storage API";
  ReportingFailures([&] {
    AdvClient client(site(), "");
    constexpr int kThreads = 4;
    constexpr int kChunksEach = 5;
    // One slot per thread, sized before any thread starts, so the threads need no lock among
    // themselves. The texts are checked on the test's own thread after the joins.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run. The rest may go
      // by reference, since all threads are joined before those objects go out of scope.
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < kChunksEach; ++i) {
            // Gives each thread its own range, for example 300 to 304 for thread 3, so no two
            // threads touch the same chunk. The index also goes into the length and the pattern,
            // so chunks mixed up between threads would differ.
            const int64 index = t * 100 + i;
            const std::string data = testdata::PatternBytes(30000 + static_cast<size_t>(index), static_cast<unsigned>(index));
            WriteChunk(client.disk(), kVault, index, data);
            if (ReadChunk(client.disk(), kVault, index) != data) failures[t] += "chunk " + std::to_string(index) + " differs; ";
          }
        } catch (OVException& e) {
          // An exception that left the thread function would end the whole program through
          // std::terminate, so an OVException is turned into text and reported after the join.
          failures[t] += static_cast<const char*>(e.GetChainText());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
    std::unique_ptr<ChunkFileInfoList> chunks(client->GetChunkFileList(kVault, 0));
    EXPECT_EQ(kThreads * kChunksEach, chunks->GetCount());
    // Every transfer must have taken its operation off the shared list again, whichever thread it
    // ran on.
    EXPECT_EQ(0, VaultStorageTestAccess::Transfers(client.disk()).GetCount());
  });
}

TEST_P(VaultStorageTest, CancelledChunkTransfersFailWithOperationAborted) {
  ReportingFailures([&] {
    AdvClient client(site(), "");
    const std::string data = testdata::PatternBytes(200000, 3);
    ProgressProbe writing;
    writing.disk = &client.disk();
    writing.source.text = &data;
    // With full pieces of 4096 bytes, four calls give 16384 and five give 20480, so the sixth call
    // requests the cancel while most of the 200000 bytes are still to come.
    writing.cancelAfter = 20000;
    const OVException aborted = ExpectFailure(
        [&] {
          client->WriteChunkFile(kVault, 1, static_cast<int64>(data.size()), ProgressProbe::Give, &writing, 0,
                                 nullptr);
        });
    EXPECT_EQ(xOperationAborted, aborted.GetCode()) << static_cast<const char*>(aborted.GetChainText());
    // An upload that was broken off must not leave an object behind, or a later listing would take
    // a partial chunk for a complete one.
    EXPECT_TRUE(StoredNames(site(), std::string("BACKUPS/") + kVault + "/CHUNKS/").empty());

    WriteChunk(client.disk(), kVault, 2, data);
    ProgressProbe reading;
    reading.disk = &client.disk();
    reading.cancelAfter = 1;
    const OVException readAborted =
        ExpectFailure([&] { client->ReadChunkFile(kVault, 2, ProgressProbe::Take, &reading, 0); });
    EXPECT_EQ(xOperationAborted, readAborted.GetCode()) << static_cast<const char*>(readAborted.GetChainText());
    // Fewer bytes than the chunk holds show that the read stopped on the way and was not merely
    // declared aborted after it had finished.
    EXPECT_LT(reading.received.size(), data.size());

    // Later transfers are not touched by the earlier cancel.
    EXPECT_EQ(data, ReadChunk(client.disk(), kVault, 2));
  });
}

// Every chunk and database transfer writes its line to the run's operation
// log, a failed one with its error.
TEST_P(VaultStorageTest, VaultTransfersWriteOperationLogLines) {
  if (GetParam() != Store::kS3) GTEST_SKIP() << "the log does not depend on the storage API";
  ReportingFailures([&] {
    AdvClient client(site(), "");
    TamberLogger logger(TamberLogger::kNeverExpire);
    testenv::TempDir logs;
    logger.SetLogDirectory(logs.path().c_str());
    // The number of the log run; it is handed to each transfer below as run, which ties their
    // lines to the log loaded at the end.
    const int run = logger.StartBackupLog();
    ASSERT_GT(run, 0);
    client->SetOperationLogger(&logger);
    VaultStorageTestAccess::SetDatabaseBlockSize(client.disk(), 4);

    const std::string chunk = "chunk bytes";
    disktest::TextSource source{&chunk};
    client->WriteChunkFile(kVault, 3, static_cast<int64>(chunk.size()), disktest::GiveText, &source, run, nullptr);
    std::string out;
    client->ReadChunkFile(kVault, 3, AppendBytes, &out, run);
    client->DeleteChunkFile(kVault, 3, run);
    // The chunk has just been deleted, so this read fails on purpose; the log must still receive a
    // line for it.
    EXPECT_THROW(client->ReadChunkFile(kVault, 3, AppendBytes, &out, run), OVException);
    const std::string database = "database";
    disktest::TextSource databaseSource{&database};
    client->WriteBackupDatabase(kVault, 5, 0, false, 8, disktest::GiveText, &databaseSource, run);
    // AppendBytes adds to what is there, so the chunk's bytes from the earlier read have to go
    // before the database is compared.
    out.clear();
    client->ReadBackupDatabase(kVault, 5, false, AppendBytes, &out, run);
    EXPECT_EQ(database, out);
    // The logger was declared after the client and is destroyed first, so it is detached here and
    // the client is not left with a pointer to it.
    client->SetOperationLogger(nullptr);

    const std::string name = std::string("BACKUPS/") + kVault + "/CHUNKS/0000000003";
    const std::string db = std::string("BACKUPS/") + kVault + "/DB/0000000005";
    std::unique_ptr<OperationLog> log(logger.LoadBackupOperationLog(run));
    std::vector<std::string> lines;
    for (_OperationInfo* info = log->GetFirst(); info != nullptr; info = log->GetNext(info)) {
      // Brings each entry into the form "type path bytes result". A failure's own text is reduced
      // to "failed", so the comparison does not hang on its wording.
      lines.push_back(std::to_string(info->opType) + " " + static_cast<const char*>(info->remotePath) + " " +
                      std::to_string(info->amountTransferred) + " " +
                      (CStr(info->result).Equals("OK") ? "OK" : "failed"));
    }
    // "chunk bytes" is 11 bytes long, while the deletion and the failed read move none. With
    // blocks of 4 bytes the 8 bytes of "database" make two objects: writing them gives one line
    // with the total, reading them gives one line per block.
    const std::vector<std::string> expected = {
        "1 " + name + " 11 OK",
        "5 " + name + " 11 OK",
        "2 " + name + " 0 OK",
        "5 " + name + " 0 failed",
        "1 Backup Database 8 OK",
        "5 " + db + " 4 OK",
        "5 " + db + "/0000000001 4 OK",
    };
    EXPECT_EQ(expected, lines);
  });
}

// ---- Deleting a whole vault --------------------------------------------------------------------------

TEST_P(VaultStorageTest, DeletingAVaultTakesEveryRoundOfChunksAndLeavesOtherVaults) {
  if (GetParam() != Store::kS3) GTEST_SKIP() << "the rounds do not depend on the storage API";
  ReportingFailures([&] {
    AdvClient client(site(), "");
    VaultStorageTestAccess::SetDatabaseBlockSize(client.disk(), 10);
    // At three chunks per round the seven chunks need at least three rounds, so a deletion that
    // stopped after its first listing would leave some behind.
    VaultStorageTestAccess::SetChunkListRound(client.disk(), 3);
    client->WriteBackupInfo(kVault, "cfg", "mach", "PC", 0, nullptr, nullptr, nullptr);
    // A second name object, as a takeover whose old name could not go leaves.
    PutObject(site(), (std::string("BACKUPS/NAMES/") + kVault + ".cfg0.mach0.UEM_").c_str());
    client->WriteBackupInfo(kOtherVault, "cfg", "mach", "PC", 0, nullptr, nullptr, nullptr);
    for (int64 i = 1; i <= 7; ++i) WriteChunk(client.disk(), kVault, i, "chunk " + std::to_string(i));
    WriteChunk(client.disk(), kOtherVault, 1, "kept");
    // With blocks of 10 bytes this database takes three objects (10, 10 and 5), and the next one
    // fits into one. Both shapes and a journal are there for the deletion to find.
    WriteDatabase(client.disk(), 1, testdata::PatternBytes(25, 1));
    WriteDatabase(client.disk(), 2, testdata::PatternBytes(5, 2));
    WriteDatabase(client.disk(), 2, "", true);
    // Not a chunk name: it must not keep the deletion going round for ever.
    const std::string stray = std::string("BACKUPS/") + kVault + "/CHUNKS/readme";
    PutObject(site(), stray.c_str());

    client->DeleteEntireBackup(kVault, 0);
    // This prefix covers databases, journals and chunks but not the name objects, which begin with
    // BACKUPS/NAMES/. Those are checked separately in the next line, where both of the vault's
    // names must be gone.
    EXPECT_EQ(std::vector<std::string>{stray}, StoredNames(site(), std::string("BACKUPS/") + kVault));
    EXPECT_TRUE(StoredNames(site(), std::string("BACKUPS/NAMES/") + kVault).empty());
    EXPECT_EQ(1u, StoredNames(site(), std::string("BACKUPS/NAMES/") + kOtherVault).size());
    EXPECT_EQ("kept", ReadChunk(client.disk(), kOtherVault, 1));
    std::unique_ptr<BackupVaultInfoList> vaults(client->GetBackupVaultList());
    ASSERT_EQ(1, vaults->GetCount());
    EXPECT_STREQ(kOtherVault, vaults->GetFirst()->backupGUID);
  });
}

// ---- Clean-up sessions ---------------------------------------------------------------------------------

// The helper stand-in serves the Nimbox disk; a login ticket it does not know
// makes it refuse the session.
TEST_P(VaultStorageTest, CleanupRunsOnTheHelperServerOrFallsBackToTheClient) {
  if (GetParam() != Store::kNimbox) GTEST_SKIP() << "the helper stand-in serves the Nimbox disk";
  ReportingFailures([&] {
    AdvClient client(site(), "");
    // The valid ticket is kept so that each case can choose between it and a foreign one, whatever
    // the case before has set.
    const CStr ticket = client.global.loginTicket.GetValue();
    vaulttest::RecordingGCHelper clientSide;
    client->SetGarbageCollectionHelper(&clientSide);
    // ReportCollector counts exact matches only, so this must equal the disk's message to the
    // letter.
    const char* const kFallingBack = "Unable to perform server-side backup cleanup, falling back to client-side";
    struct Case {
      const char* options;
      bool serverRefuses;
      bool onServer;
      int reports;  // "falling back" reports expected
    };
    const Case kCases[] = {
        {"<options><serversidegc>1</serversidegc></options>", false, true, 0},
        {"<options/>", false, true, 0},
        // Not allowed: the client from the start, nothing to report.
        {"<options><serversidegc>0</serversidegc></options>", false, false, 0},
        {"<options><serversidegc>1</serversidegc></options>", true, false, 1},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.options) + (c.serverRefuses ? " refused" : ""));
      // Has to live until the session is over; at the end of each round its destructor brings back
      // the default document for the next case.
      OptionsDocument options(c.options);
      client.global.loginTicket.SetValue(c.serverRefuses ? CStr("someone else") : ticket);
      // Called after the value has changed, so that the session below is started with the new
      // ticket.
      client->UpdateLoginTicket();
      vaulttest::ReportCollector reports;
      // The same helper serves all cases, so calls recorded in an earlier round would otherwise be
      // counted in this one.
      clientSide.calls.clear();
      CStr session;
      const CStr returned = client->GCStart(&session, kVault, 0);
      EXPECT_STREQ(session, returned);
      if (c.onServer) {
        EXPECT_TRUE(session.NotEmpty());
        EXPECT_FALSE(clientSide.IsActive());
        // The server makes its chunks itself.
        EXPECT_FALSE(client->GCCreateChunk(session, 40, 0));
        client->GCComplete(session, 0);
        // Checked after GCComplete, so it covers the whole session: neither its start nor its end
        // may reach the client-side helper when the server does the work.
        EXPECT_TRUE(clientSide.calls.empty());
      } else {
        EXPECT_STREQ("client-session", session);
        EXPECT_EQ(&client.disk(), clientSide.startedOn);
        // The answer tells the two kinds of session apart: true here, where the chunk is made on
        // the client, and false for a session on the server.
        EXPECT_TRUE(client->GCCreateChunk(session, 40, 0));
        client->GCDownloadAndRepackChunk(kVault, session, 3, "1,2,5", 0);
        client->GCUploadChunk(kVault, session, 40, 0);
        client->GCComplete(session, 0);
        // The helper notes its calls in order, so this shows that each one was passed on once,
        // with the session id and the sort map unchanged.
        EXPECT_EQ((std::vector<std::string>{std::string("start ") + kVault, "create client-session 40",
                                            "repack client-session 3 1,2,5", "upload client-session 40",
                                            "complete client-session"}),
                  clientSide.calls);
        EXPECT_FALSE(clientSide.IsActive());
      }
      // A report is due only when the server was tried and refused. With server-side clean-up
      // switched off the client is the planned way, so nothing is reported.
      EXPECT_EQ(c.reports, reports.Count(kFallingBack));
    }

    // Without a client-side helper there is nothing to fall back to: the
    // server's refusal, or a clear failure when the server may not clean up.
    client->SetGarbageCollectionHelper(nullptr);
    CStr session;
    {
      OptionsDocument options("<options><serversidegc>1</serversidegc></options>");
      const OVException refused = ExpectFailure([&] { client->GCStart(&session, kVault, 0); });
      // The last case left the foreign ticket in place, and that is why the server refuses here.
      // Reordering kCases would also change this check.
      EXPECT_EQ(403, refused.GetResultCode());
    }
    OptionsDocument options("<options><serversidegc>0</serversidegc></options>");
    const OVException none = ExpectFailure([&] { client->GCStart(&session, kVault, 0); });
    EXPECT_EQ(xNotSupported, none.GetCode());
  });
}

// Runs each VaultStorageTest once per store; tests bound to one storage API skip the other
// themselves. The name function supplies the suffix of the test names, which googletest requires
// to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Stores, VaultStorageTest, ::testing::Values(Store::kS3, Store::kNimbox),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return std::string(advtest::StoreName(info.param));
                         });

}  // namespace
