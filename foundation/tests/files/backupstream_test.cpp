/*
 * Exercises backup and restore of files, folders and symbolic links on a real Linux file system,
 * and checks the results with system tools such as stat, getfattr and getfacl. A recording sink
 * turns the callbacks of BackupFile into an in-memory stored form, and a playback source feeds
 * that form to RestoreFile. Between the two, a test can change the stored bytes, announce a wrong
 * length or throw to cancel the run. The stored form must keep its metadata length in step with
 * its stream, since both the split into metadata and data and the playback position rest on it.
 */
#include "foundation/files/FileSnapshotManager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/files/BackupCallbacks.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/BackupStream.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ReadWholeFile;
using testenv::RunCommand;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::WriteWholeFile;

constexpr int kMiB = 1048576;

// Strips newlines and spaces from the end only, so tool output can be compared with a literal
// while its leading text and inner lines stay as printed.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs a shell command that must succeed; its output, trimmed.
std::string Sh(const std::string& command) {
  // The group keeps RunCommand's empty standard input off the last command
  // of a pipe.
  testenv::CommandResult result = RunCommand("(" + command + ") 2>&1");
  // A failure is recorded but does not stop the test, because gtest's ASSERT macros cannot be used
  // in a function that returns a value. Standard error is merged into the output, so the tool's
  // own message shows up here.
  EXPECT_EQ(0, result.exitCode) << command << ": " << result.output;
  return Trimmed(result.output);
}

// stat is run without -L, so for a symbolic link it describes the link and not its target; the
// link tests depend on that.
std::string StatOf(const std::string& format, const std::string& path) {
  return Sh("stat -c " + ShellQuote(format) + " " + ShellQuote(path));
}

// The listing of the tools without the "# file:" line that names the path.
std::string Xattrs(const std::string& path, bool all) {
  // With all set, "-m -" matches attribute names of every namespace; otherwise getfattr lists just
  // those starting with "user.". A file without attributes prints nothing, which gives an empty
  // string.
  return Sh(std::string("getfattr -d ") + (all ? "-m - " : "") + "--absolute-names " +
            ShellQuote(path) + " | tail -n +2");
}

std::string Acl(const std::string& path) {
  return Sh("getfacl --omit-header --absolute-names " + ShellQuote(path));
}

// The count includes "." and ".." and the descriptor that opendir itself holds, so a single value
// means little. Compare one taken before an operation with one taken after it: the extras are the
// same in both and a leaked descriptor shows as a difference.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (dir != nullptr) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (dir != nullptr) closedir(dir);
  // readdir gives names in no fixed order, so they are sorted to let tests compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Makes data that is the same on every run, from a linear congruential generator with a fixed
// seed. Bytes vary with their position, so a lost, repeated or swapped block shows up in a
// comparison, which a file of one repeated letter would not reveal.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32 x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    // The byte comes from bits 16 to 23, because the low bits of such a generator repeat after a
    // short period.
    c = static_cast<char>(x >> 16);
  }
  return data;
}

// Builds the exception that the sink and the source throw to cancel a run. The function name
// passed in becomes the place recorded in the exception.
OVException Aborted(const char* function) {
  return OVException(xOperationAborted, __FILE__, __LINE__, function, "xOperationAborted",
                     static_cast<const OVException*>(nullptr), "Operation aborted");
}

// A file's stored form as the backup engine keeps it: its attribute pairs,
// and one stream holding a marker (its own length 2 and the platform
// number) with the metadata, followed by the data.
struct StoredFile {
  CStr attributes;
  // Layout: the two marker bytes, the metadata, then the data. Without metadata there is no marker
  // either, and the data starts at offset 0.
  std::string stream;
  uint64 metadataLength = 0;  // marker included
  std::vector<std::string> calls;

  std::string Metadata() const {
    // Skips the two marker bytes. A metadataLength of 10 gives the 8 bytes from offset 2; a length
    // of 0 or 2 gives an empty string.
    return metadataLength > 2 ? stream.substr(2, metadataLength - 2) : std::string();
  }
  std::string Data() const { return stream.substr(metadataLength); }
  // Overwrites the second marker byte, so the stream must already hold a marker; in a stream
  // stored without metadata this would change a data byte.
  void SetPlatform(int platform) { stream[1] = static_cast<char>(platform); }
  // Stores metadata bytes of the given platform in place of the ones there.
  void ReplaceMetadata(const std::string& metadata, int platform) {
    // The data has to be copied out first, since it is found through the old metadataLength and
    // the stream is overwritten next. On an empty StoredFile this is an empty string, which lets a
    // test build a stream from nothing.
    std::string data = Data();
    stream.assign(1, '\x02');
    stream += static_cast<char>(platform);
    stream += metadata;
    // Taken before the data is appended, so it covers the marker and metadata alone: 40 bytes of
    // metadata give 42.
    metadataLength = stream.size();
    stream += data;
  }
};

// Writes down each callback as text, in order, and appends the bytes it receives to the
// StoredFile. It holds a reference, so the StoredFile must outlive the sink.
class TestBackupSink : public IBackupCallback {
 public:
  explicit TestBackupSink(StoredFile& file) : file_(file) {}

  // Cancels the backup once this many data bytes have been taken.
  int64 abortAfterDataBytes = -1;

  void BeginMetadata(int reserved) override {
    file_.calls.push_back("BeginMetadata(" + std::to_string(reserved) + ")");
    // The marker counts towards metadataLength, as the first byte gives the marker's own length of
    // 2 and the second the platform number.
    file_.stream += '\x02';
    file_.stream += static_cast<char>(GetPlatformId());
    file_.metadataLength += 2;
  }
  void WriteMetadata(const char* data, int count) override {
    // The count is left out of the recorded text, so an expected call list holds whatever size the
    // metadata has.
    file_.calls.push_back("WriteMetadata");
    file_.stream.append(data, static_cast<size_t>(count));
    file_.metadataLength += static_cast<uint64>(count);
  }
  void BeginFileData() override { file_.calls.push_back("BeginFileData"); }
  void WriteFileData(const char* data, int count, int64 remaining) override {
    // Tested before the block is taken, against the bytes already stored. With a limit of 1048576
    // and blocks of 1 MiB, the first block is kept and the second call throws. A limit of 0 would
    // throw on the first call, and the default of -1 switches the check off.
    if (abortAfterDataBytes >= 0 && dataBytes_ >= abortAfterDataBytes) {
      throw Aborted("BlockBackupManager::WriteFileData");
    }
    file_.calls.push_back("WriteFileData(" + std::to_string(count) + "," +
                          std::to_string(remaining) + ")");
    file_.stream.append(data, static_cast<size_t>(count));
    dataBytes_ += count;
  }
  void SetAttribute(const char* name, const char* value) override {
    file_.calls.push_back(std::string("SetAttribute(") + name + ")");
    file_.attributes.SetAttribute(name, value);
  }

 private:
  StoredFile& file_;
  int64 dataBytes_ = 0;
};

// Plays a StoredFile back to a restore. The stream is a copy, so excess bytes can be added without
// touching the stored file, while the announced lengths still come from the original through
// file_. One position serves both metadata and data.
class TestRestoreSource : public IRestoreCallback {
 public:
  explicit TestRestoreSource(const StoredFile& file)
      : file_(file), stream_(file.stream), position_(0) {}

  // Cancels the restore on this ReadFileData call (0 = the first).
  int abortOnDataRead = -1;
  // Bytes the source gives beyond the data length it announces.
  void AddExcess(int count) { stream_.append(static_cast<size_t>(count), 'x'); }
  // Announces this many more data bytes than it has.
  uint64 shortfall = 0;

  void GetMetadataInfo(int& platform, uint64& metadataLength) override {
    platform = 0;
    metadataLength = 0;
    // Without metadata the answer is platform 0 and length 0, and the marker is not read, because
    // stream_ then starts with data or may be empty.
    if (file_.metadataLength <= 1) return;
    const uint64 markerLength = static_cast<unsigned char>(stream_[0]);
    platform = static_cast<unsigned char>(stream_[1]);
    // The restore is told the length without the marker, so the position moves past the marker to
    // match: a metadataLength of 42 is announced as 40 bytes that start at offset 2.
    position_ = markerLength;
    metadataLength = file_.metadataLength - markerLength;
  }
  int ReadMetadata(char* buffer, int capacity) override {
    // Returning 0 marks the end of the metadata. Stopping at metadataLength keeps data bytes from
    // being handed out as metadata.
    if (position_ >= file_.metadataLength) return 0;
    const size_t n = std::min<size_t>(capacity, file_.metadataLength - position_);
    std::memcpy(buffer, stream_.data() + position_, n);
    position_ += n;
    return static_cast<int>(n);
  }
  void GetFileDataLength(uint64& length) override {
    // Measured on file_ and not on the copy, so bytes from AddExcess are not announced. Ten stored
    // data bytes are announced as 10 even when 20 can be read, and as 15 with a shortfall of 5.
    length = file_.stream.size() - file_.metadataLength + shortfall;
  }
  int ReadFileData(char* buffer, int capacity) override {
    // The calls are counted from 0, and only while a cancel is asked for. With abortOnDataRead at
    // 1, the first call compares 0 and goes on, and the second compares 1 and throws.
    if (abortOnDataRead >= 0 && dataReads_++ == abortOnDataRead) {
      throw Aborted("BlockBackupManager::ReadFileData");
    }
    // A restore that skips the metadata, by option or because of a foreign platform, leaves the
    // position before the data. Without this jump it would receive the marker or metadata as file
    // content.
    if (position_ < file_.metadataLength) position_ = file_.metadataLength;
    // Once the stream is used up this is 0, so the caller sees a read of no bytes and not an
    // error.
    const size_t n = std::min<size_t>(capacity, stream_.size() - position_);
    std::memcpy(buffer, stream_.data() + position_, n);
    position_ += n;
    return static_cast<int>(n);
  }
  CStr GetAttribute(const char* name) override {
    const char* value = file_.attributes.FindAttribute(name);
    // An attribute that was not stored reads as an empty string.
    return CStr(value != nullptr ? value : "");
  }

 private:
  const StoredFile& file_;
  std::string stream_;
  size_t position_;
  int dataReads_ = 0;
};

class BackupStreamTest : public ::testing::Test {
 protected:
  // Runs one backup into a fresh StoredFile and returns it. The sink refers to the local object
  // and is finished with it before the return.
  StoredFile Backup(int fileType, const std::string& path, int options = 0) {
    StoredFile stored;
    TestBackupSink sink(stored);
    manager_.BackupFile(fileType, path.c_str(), sink, options);
    return stored;
  }

  void Restore(int fileType, const StoredFile& stored, const std::string& path, int options = 0) {
    TestRestoreSource source(stored);
    manager_.RestoreFile(fileType, path.c_str(), source, options);
  }

  // The code and message of the exception a restore throws (0 when none).
  OVException RestoreFailure(int fileType, TestRestoreSource& source, const std::string& path,
                             int options = 0) {
    try {
      manager_.RestoreFile(fileType, path.c_str(), source, options);
    } catch (const OVException& e) {
      return e;
    }
    // Code 0 means that nothing was thrown. Exceptions of other types are not caught here and fail
    // the test through gtest.
    return OVException(0);
  }

  // Whether the temporary folder takes extended attributes and ACLs.
  bool HaveXattrAndAcl() {
    // Having the tools is not enough, since the file system may still refuse; the probe file below
    // settles that by setting one attribute and one ACL entry.
    if (!testenv::HaveTool("setfattr") || !testenv::HaveTool("setfacl")) return false;
    const std::string probe = dir_.file("probe");
    WriteWholeFile(probe, "p");
    const bool ok = RunCommand("setfattr -n user.probe -v 1 " + ShellQuote(probe) +
                               " 2>/dev/null && setfacl -m u:1234:r " + ShellQuote(probe) +
                               " 2>/dev/null")
                        .exitCode == 0;
    // The probe is removed because some tests compare the complete list of names in this folder.
    unlink(probe.c_str());
    return ok;
  }

  bool IsRoot() const { return geteuid() == 0; }

  TempDir dir_;
  FileSnapshotManager manager_{false};
};

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave the helper and the test body would carry on.
#define SKIP_WITHOUT_XATTR_ACL()                                                          \
  if (!HaveXattrAndAcl())                                                                 \
  GTEST_SKIP() << "the temporary file system does not take extended attributes and ACLs " \
                  "(or setfattr/setfacl are missing)"

// ---- What the sink sees ----------------------------------------------------------

TEST_F(BackupStreamTest, SinkCallsFollowTheStoredOrder) {
  const std::string file = dir_.file("small");
  WriteWholeFile(file, "hello");
  const std::string empty = dir_.file("empty");
  WriteWholeFile(empty, "");
  const std::string folder = dir_.file("folder");
  mkdir(folder.c_str(), 0755);
  const std::string big = dir_.file("big");
  // The size is 2621440 bytes, so after the first block of 1048576 there remain 1572864, after the
  // second 524288, and the last block of 524288 leaves 0. These are the numbers in the expected
  // calls below.
  WriteWholeFile(big, Pattern(2 * kMiB + kMiB / 2));

  // The attribute pairs are expected first and in this order in all cases, also when metadata is
  // switched off.
  const std::vector<std::string> attributes = {"SetAttribute(wattr)", "SetAttribute(mtime)",
                                               "SetAttribute(ctime)", "SetAttribute(atime)"};
  struct Case {
    const char* name;
    std::string path;
    int fileType;
    int options;
    std::vector<std::string> afterMetadata;  // null: no metadata calls expected
    bool metadata;
  };
  const Case kCases[] = {
      {"small file", file, 0, 0, {"BeginFileData", "WriteFileData(5,0)"}, true},
      {"empty file", empty, 0, 0, {}, true},
      {"folder", folder, kFileTypeDirectory, 0, {}, true},
      {"without metadata", file, 0, kStreamOptionNoMetadata,
       {"BeginFileData", "WriteFileData(5,0)"}, false},
      {"blocks of 1 MiB",
       big,
       0,
       0,
       {"BeginFileData", "WriteFileData(1048576,1572864)", "WriteFileData(1048576,524288)",
        "WriteFileData(524288,0)"},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StoredFile stored = Backup(c.fileType, c.path, c.options);
    std::vector<std::string> expected = attributes;
    // The flag, not the list, decides whether the two metadata calls are expected. An empty file
    // or a folder has an empty list: even BeginFileData is not called for it.
    if (c.metadata) {
      expected.push_back("BeginMetadata(0)");
      expected.push_back("WriteMetadata");
    }
    expected.insert(expected.end(), c.afterMetadata.begin(), c.afterMetadata.end());
    EXPECT_EQ(expected, stored.calls);
    // The expected string below is built with an explicit length of 8, because it contains zero
    // bytes and would otherwise end at the first of them.
    if (c.metadata) {
      // Our stream: "OVLM", version 1 (little-endian), flags with security.
      EXPECT_EQ(std::string("OVLM\x01\x00\x01\x00", 8), stored.Metadata().substr(0, 8));
    }
  }
}

TEST_F(BackupStreamTest, AttributePairsDescribeTheFile) {
  const std::string file = dir_.file("attrs");
  WriteWholeFile(file, "abc");
  // Two touch calls give the two times different values, so a mix-up of mtime and atime would be
  // noticed. Mode 0444 has no write bit, which is what sets wattr to 1.
  Sh("touch -m -d @1234567890 " + ShellQuote(file) + " && touch -a -d @1111111111 " +
     ShellQuote(file) + " && chmod 0444 " + ShellQuote(file));
  StoredFile stored = Backup(0, file);
  EXPECT_STREQ("1234567890", stored.attributes.FindAttribute("mtime"));
  EXPECT_STREQ("1111111111", stored.attributes.FindAttribute("atime"));
  EXPECT_STREQ("1", stored.attributes.FindAttribute("wattr"));  // READONLY
  EXPECT_NE(nullptr, stored.attributes.FindAttribute("ctime"));
}

// ---- Round trips checked with the system's own tools ---------------------------

TEST_F(BackupStreamTest, FileWithAttributesAndAclRoundTrips) {
  SKIP_WITHOUT_XATTR_ACL();
  const std::string source = dir_.file("original");
  // The extra 77 bytes make the size no multiple of 1 MiB, so the last block is a partial one.
  const std::string data = Pattern(3 * kMiB + 77);
  WriteWholeFile(source, data);
  const std::string q = ShellQuote(source);
  Sh("setfattr -n user.colour -v blue " + q);
  // The value starts with a zero byte, so it survives only if lengths are stored and not C
  // strings. The next attribute has a name and no value at all.
  Sh("setfattr -n user.binary -v 0x00ff7f00 " + q);
  Sh("setfattr -n user.empty " + q);
  Sh("setfacl -m u:1234:rw,g:2345:r,m::rw " + q);
  // On a file with an ACL, the group bits of chmod set the mask and not the owning group's entry.
  // The mask goes from rw to r, while the entry for user 1234 keeps its rw-, as checked further
  // down.
  Sh("chmod 0640 " + q);
  if (IsRoot()) Sh("chown 1234:5678 " + q);
  // The fractions test more than whole seconds: the modification time is compared to the
  // nanosecond below, and the access time of 981000000.5 must show as 981000000 in "%X".
  Sh("touch -m -d @981173106.123456789 " + q + " && touch -a -d @981000000.5 " + q);

  StoredFile stored = Backup(0, source);
  const std::string target = dir_.file("restored");
  Restore(0, stored, target);

  // The access time first: reading the data below may change it.
  EXPECT_EQ("981000000", StatOf("%X", target));
  EXPECT_EQ(data, ReadWholeFile(target));
  EXPECT_EQ(Xattrs(source, false), Xattrs(target, false));
  EXPECT_NE(std::string::npos, Xattrs(target, false).find("user.colour=\"blue\""));
  // This wider listing also takes in attributes outside "user.", among them the ones in which
  // Linux keeps ACLs.
  EXPECT_EQ(Xattrs(source, true), Xattrs(target, true));
  EXPECT_EQ(Acl(source), Acl(target));
  EXPECT_NE(std::string::npos, Acl(target).find("user:1234:rw-"));
  EXPECT_EQ(StatOf("%a %u %g %Y", source), StatOf("%a %u %g %Y", target));
  EXPECT_EQ(StatOf("%y", source), StatOf("%y", target));  // to the nanosecond
  // Nothing but the restored file is left in the folder.
  EXPECT_EQ((std::vector<std::string>{"original", "restored"}), NamesIn(dir_.path()));
}

TEST_F(BackupStreamTest, RestoreReplacesAnExistingFileAndGivesBackSpecialBits) {
  const std::string source = dir_.file("tool");
  WriteWholeFile(source, "#!/bin/sh\n");
  Sh("chmod 4751 " + ShellQuote(source));
  if (IsRoot()) Sh("chown 1234:5678 " + ShellQuote(source));
  StoredFile stored = Backup(0, source);

  const std::string target = dir_.file("existing");
  // The old content is longer than the new, so bytes left behind by a restore that did not cut the
  // file would show in the comparison.
  WriteWholeFile(target, "an older and longer content that must go");
  // Without write permission, a restoring user who is not root cannot simply open the old file for
  // writing; the restore has to replace it all the same.
  chmod(target.c_str(), 0444);
  Restore(0, stored, target);
  EXPECT_EQ("#!/bin/sh\n", ReadWholeFile(target));
  EXPECT_EQ(StatOf("%a %u %g %Y", source), StatOf("%a %u %g %Y", target));
}

TEST_F(BackupStreamTest, UnflushedRestoreWritesNewAndReplacedFilesWhole) {
  const std::string source = dir_.file("data");
  WriteWholeFile(source, std::string(3 * 1048576 + 17, 'd'));
  StoredFile stored = Backup(0, source);
  struct Case {
    const char* name;
    const char* before;  // nullptr: nothing stands at the target
    int options;
  } const kCases[] = {
      {"new file, not flushed", nullptr, kStreamOptionNoFlush},
      {"replaced file, flushed all the same", "an older content", kStreamOptionNoFlush},
      {"new file, flushed", nullptr, 0},
  };
  int n = 0;
  for (const Case& c : kCases) {
    // Each case gets a name of its own, so that a null "before" really means an empty place.
    const std::string target = dir_.file("target" + std::to_string(n++));
    if (c.before != nullptr) WriteWholeFile(target, c.before);
    Restore(0, stored, target, c.options);
    EXPECT_EQ(ReadWholeFile(target), ReadWholeFile(source)) << c.name;
  }
}

TEST_F(BackupStreamTest, AclsBecomeExactlyTheStoredOnes) {
  SKIP_WITHOUT_XATTR_ACL();
  // A file without ACL restored into a folder whose default ACL every new
  // file inherits: the restored file has no ACL either.
  const std::string source = dir_.file("plain");
  WriteWholeFile(source, "plain");
  // Others may read but the group may not. The group bits are where an inherited ACL would show,
  // so a leftover mask would turn 604 into something else.
  chmod(source.c_str(), 0604);
  StoredFile stored = Backup(0, source);
  const std::string inheriting = dir_.file("inheriting");
  mkdir(inheriting.c_str(), 0755);
  Sh("setfacl -d -m u:1234:rwx " + ShellQuote(inheriting));
  const std::string target = inheriting + "/plain";
  Restore(0, stored, target);
  EXPECT_EQ(Acl(source), Acl(target));
  EXPECT_EQ("604", StatOf("%a", target));
}

TEST_F(BackupStreamTest, FolderWithDefaultAclRoundTrips) {
  SKIP_WITHOUT_XATTR_ACL();
  const std::string source = dir_.file("shared");
  mkdir(source.c_str(), 0755);
  const std::string q = ShellQuote(source);
  Sh("chmod 2770 " + q);
  // The folder gets two ACLs: one for access to itself, and a default one that new entries inside
  // it inherit. Both must come back.
  Sh("setfacl -m u:2345:rx " + q + " && setfacl -d -m u:1234:rwx,g::rx,o::- " + q);
  Sh("setfattr -n user.note -v folder " + q);
  if (IsRoot()) Sh("chown 1234:5678 " + q);
  Sh("touch -m -d @1000000000 " + q);
  StoredFile stored = Backup(kFileTypeDirectory, source);
  EXPECT_EQ("", stored.Data());

  struct Case {
    const char* name;
    std::string target;
    bool existing;
  };
  const Case kCases[] = {
      {"new folder", dir_.file("new"), false},
      {"existing folder with other ACLs", dir_.file("old"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.existing) {
      mkdir(c.target.c_str(), 0700);
      // The entries for user 4321 are absent from the stored folder. They must be gone after the
      // restore, since the listings are compared whole and adding to the old ACL would not pass.
      Sh("setfacl -d -m u:4321:r " + ShellQuote(c.target) + " && setfacl -m u:4321:rwx " +
         ShellQuote(c.target));
      // Creating this file also moves the folder's modification time to now, so the time check
      // below shows that the stored one was put back. The file itself must survive.
      WriteWholeFile(c.target + "/kept", "kept");
    }
    Restore(kFileTypeDirectory, stored, c.target);
    EXPECT_EQ(Acl(source), Acl(c.target));
    EXPECT_NE(std::string::npos, Acl(c.target).find("default:user:1234:rwx"));
    EXPECT_EQ(Xattrs(source, false), Xattrs(c.target, false));
    EXPECT_EQ(StatOf("%a %u %g %Y", source), StatOf("%a %u %g %Y", c.target));
    if (c.existing) {
      EXPECT_EQ("kept", ReadWholeFile(c.target + "/kept"));
    }
  }
}

TEST_F(BackupStreamTest, SymbolicLinkRoundTrips) {
  const std::string link = dir_.file("link");
  ASSERT_EQ(0, symlink("../some where/target.txt", link.c_str()));
  // The -h option sets the time of the link itself; without it touch would go to the target.
  Sh("touch -h -m -d @1300000000.25 " + ShellQuote(link));
  if (IsRoot()) Sh("chown -h 1234:5678 " + ShellQuote(link));

  StoredFile stored = Backup(kFileTypeSymbolicLink, link);
  EXPECT_EQ("", stored.Data());
  // A link has no data, so the path it points to must travel in the metadata.
  EXPECT_NE(std::string::npos, stored.Metadata().find("../some where/target.txt"));

  struct Case {
    const char* name;
    std::string target;
    const char* existing;  // content of a file already there, or null
  };
  const Case kCases[] = {
      {"new link", dir_.file("restored-link"), nullptr},
      {"in place of a file", dir_.file("was-a-file"), "old"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.existing != nullptr) WriteWholeFile(c.target, c.existing);
    Restore(kFileTypeSymbolicLink, stored, c.target);
    struct stat st;
    // lstat is needed because stat would follow the link and report on its target.
    ASSERT_EQ(0, lstat(c.target.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("../some where/target.txt", Sh("readlink " + ShellQuote(c.target)));
    EXPECT_EQ(StatOf("%u %g %Y %y", link), StatOf("%u %g %Y %y", c.target));
  }
  // The engine may not know an entry is a link: the stored form says so.
  Restore(0, stored, dir_.file("typed-as-file"));
  EXPECT_EQ("../some where/target.txt", Sh("readlink " + ShellQuote(dir_.file("typed-as-file"))));
}

TEST_F(BackupStreamTest, LinkInPlaceOfARestoredFolderIsNotFollowed) {
  const std::string elsewhere = dir_.file("elsewhere");
  mkdir(elsewhere.c_str(), 0700);
  const std::string folder = dir_.file("folder");
  // The stored mode has to differ from the 0700 of the other folder. With a umask of 022 this one
  // becomes 0755, and a restore that followed the link would change 700 to 755.
  mkdir(folder.c_str(), 0777);
  StoredFile stored = Backup(kFileTypeDirectory, folder);
  const std::string link = dir_.file("link");
  ASSERT_EQ(0, symlink(elsewhere.c_str(), link.c_str()));
  Restore(kFileTypeDirectory, stored, link);
  EXPECT_EQ("700", StatOf("%a", elsewhere));
}

// ---- Other platforms, damaged and odd sources ----------------------------------

TEST_F(BackupStreamTest, OtherPlatformsMetadataIsSkippedAndDataRestored) {
  const std::string source = dir_.file("from-elsewhere");
  WriteWholeFile(source, "the data");
  chmod(source.c_str(), 0751);
  StoredFile original = Backup(0, source);

  struct Case {
    const char* name;
    int platform;
  };
  const Case kCases[] = {{"Windows", 0}, {"macOS", 1}, {"unknown", 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since ReplaceMetadata changes the stream and the untouched
    // original is needed again after the loop.
    StoredFile stored = original;
    // Bytes that would be refused as our own format.
    stored.ReplaceMetadata(std::string(40, '\x07'), c.platform);
    const std::string target = dir_.file(std::string("to-") + c.name);
    Restore(0, stored, target);
    EXPECT_EQ("the data", ReadWholeFile(target));
    // The mode stored in our metadata was not applied.
    EXPECT_NE("751", StatOf("%a", target));
  }
  // The same stream stamped with our own number is applied.
  StoredFile ours = original;
  ours.SetPlatform(GetPlatformId());
  Restore(0, ours, dir_.file("to-linux"));
  EXPECT_EQ("751", StatOf("%a", dir_.file("to-linux")));
}

TEST_F(BackupStreamTest, HandMadeStreamIsReadAsDocumented) {
  // Built byte by byte from the format description, not by our encoder.
  auto u16 = [](uint32 v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  // The low half comes first, as in u16, so numbers are little-endian: u32(8) is the bytes 08 00
  // 00 00.
  auto u32 = [&](uint32 v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  auto u64 = [&](uint64 v) { return u32(static_cast<uint32>(v)) + u32(static_cast<uint32>(v >> 32)); };
  // A record is a 2-byte type, a 4-byte length and then the value, so its header takes 6 bytes.
  auto record = [&](uint32 type, const std::string& value) {
    return u16(type) + u32(static_cast<uint32>(value.size())) + value;
  };
  const std::string header = std::string("OVLM") + u16(1) + u16(0);
  // Record 1 holds the mode, here a regular file with 0604. Record 3 holds the access time and
  // then the modification time, each as 8 bytes of seconds and 4 of nanoseconds. Type 99 is
  // unknown and must be passed over. Record 4 starts with the length of the name, 6 for "user.k",
  // and the rest, "v", is the value.
  const std::string good = header + record(1, u32(0100604)) +
                           record(3, u64(999999999) + u32(0) + u64(1000000000) + u32(5)) +
                           record(99, "future") + record(4, u16(6) + "user.kv");

  StoredFile stored;
  stored.ReplaceMetadata(good, GetPlatformId());
  stored.stream += "payload";
  const std::string target = dir_.file("handmade");
  Restore(0, stored, target);
  // The times are read before the content, because reading the file may change its access time.
  EXPECT_EQ("604 1000000000 999999999", StatOf("%a %Y %X", target));
  EXPECT_NE(std::string::npos, StatOf("%y", target).find(".000000005"));
  EXPECT_EQ("payload", ReadWholeFile(target));
  if (HaveXattrAndAcl()) {
    EXPECT_EQ("user.k=\"v\"", Xattrs(target, false));
  }

  struct Case {
    const char* name;
    std::string metadata;
  };
  // Each entry breaks one rule. The record past the end claims 8 bytes where 4 follow, the half
  // header has 2 of its 6 bytes, and the last one gives a name length of 9 where 6 characters
  // remain.
  const Case kBad[] = {
      {"version 2", std::string("OVLM") + u16(2) + u16(0) + record(1, u32(0100644))},
      {"wrong magic", std::string("OVLX") + u16(1) + u16(0)},
      {"record past the end", header + u16(1) + u32(8) + u32(0100644)},
      {"mode of 3 bytes", header + record(1, "abc")},
      {"half a record header", header + u16(1)},
      {"attribute name past the value", header + record(4, u16(9) + "user.k")},
  };
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.name);
    StoredFile bad;
    bad.ReplaceMetadata(c.metadata, GetPlatformId());
    bad.stream += "payload";
    const std::string badTarget = dir_.file("bad");
    TestRestoreSource source(bad);
    OVException e = RestoreFailure(0, source, badTarget);
    EXPECT_EQ(xInvalidFileData, e.GetCode());
    // Just the start of the message is fixed; the part after the colon differs with the kind of
    // damage.
    EXPECT_TRUE(e.GetErrorDetails().StartsWith("RestoreFile:BackupWrite invalid file data: "));
    EXPECT_FALSE(FileExistsUTF8(badTarget.c_str()));
    // The engine's answer to that failure: again without metadata.
    Restore(0, bad, badTarget, kStreamOptionNoMetadata);
    EXPECT_EQ("payload", ReadWholeFile(badTarget));
    // All the cases share one target name, and the check that a failed restore leaves no file
    // needs the place to be empty.
    unlink(badTarget.c_str());
  }
}

TEST_F(BackupStreamTest, SourceOutOfStepWithItsLengthFails) {
  const std::string source = dir_.file("ten");
  WriteWholeFile(source, "0123456789");
  StoredFile stored = Backup(0, source);

  const std::string target = dir_.file("target");
  {
    TestRestoreSource excess(stored);
    // The source announces 10 bytes but can deliver 20.
    excess.AddExcess(10);
    OVException e = RestoreFailure(0, excess, target);
    EXPECT_EQ(xExcessRestoreData, e.GetCode());
    EXPECT_STREQ("10", e.GetErrorDetails());
    EXPECT_FALSE(FileExistsUTF8(target.c_str()));
  }
  {
    TestRestoreSource shortSource(stored);
    shortSource.shortfall = 5;
    OVException e = RestoreFailure(0, shortSource, target);
    EXPECT_EQ(xAssertFailed, e.GetCode());
    // The source announces 15 bytes and has 10. Once those are read, the next read returns 0,
    // which breaks the "0 < bufLen" half of the condition.
    EXPECT_STREQ("0 < bufLen && bufLen <= dataLength", e.GetErrorDetails());
    EXPECT_FALSE(FileExistsUTF8(target.c_str()));
  }
  // The listing would also show a temporary file left by either failed restore.
  EXPECT_EQ((std::vector<std::string>{"ten"}), NamesIn(dir_.path()));
}

// ---- Cancelled runs ----------------------------------------------------------------

TEST_F(BackupStreamTest, CancelledRestoreLeavesNothingHalfWritten) {
  const std::string source = dir_.file("source");
  // With reads of 1 MiB this gives blocks of 1 MiB, 1 MiB and 3 bytes, so a cancel on read 2 falls
  // on the last block, when nearly everything has been written.
  WriteWholeFile(source, Pattern(2 * kMiB + 3));
  StoredFile stored = Backup(0, source);
  const std::string folderSource = dir_.file("folder-source");
  mkdir(folderSource.c_str(), 0750);
  StoredFile storedFolder = Backup(kFileTypeDirectory, folderSource);

  // A separate folder, so that its listing holds nothing but what the restores put there.
  TempDir into;
  struct Case {
    const char* name;
    int fileType;
    int abortOnRead;
    const char* existing;  // content already at the target, or null
  };
  const Case kCases[] = {
      {"new file, first block", 0, 0, nullptr},
      {"new file, second block", 0, 1, nullptr},
      {"existing file", 0, 2, "the old content"},
      {"new folder", kFileTypeDirectory, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = into.file("target");
    if (c.existing != nullptr) WriteWholeFile(target, c.existing);
    // A folder has no data, yet the cancel on read 0 is expected to reach it too, so its restore
    // must ask for data at least once and then take the new folder away again.
    TestRestoreSource restoreSource(c.fileType != 0 ? storedFolder : stored);
    restoreSource.abortOnDataRead = c.abortOnRead;
    const int descriptors = OpenDescriptorCount();
    OVException e = RestoreFailure(c.fileType, restoreSource, target);
    EXPECT_EQ(xOperationAborted, e.GetCode());
    EXPECT_EQ(descriptors, OpenDescriptorCount());
    if (c.existing != nullptr) {
      // The old file must stay whole even though two reads had already succeeded, and the listing
      // below shows that no partial copy stays beside it.
      EXPECT_EQ(c.existing, ReadWholeFile(target));
      EXPECT_EQ((std::vector<std::string>{"target"}), NamesIn(into.path()));
      unlink(target.c_str());
    } else {
      EXPECT_EQ(std::vector<std::string>{}, NamesIn(into.path()));
    }
  }
}

TEST_F(BackupStreamTest, CancelledBackupReleasesTheFile) {
  const std::string source = dir_.file("source");
  WriteWholeFile(source, Pattern(3 * kMiB));
  StoredFile stored;
  TestBackupSink sink(stored);
  // The first block of 1 MiB is taken, and the second of the three throws while the source file is
  // still open.
  sink.abortAfterDataBytes = kMiB;
  const int descriptors = OpenDescriptorCount();
  try {
    manager_.BackupFile(0, source.c_str(), sink, 0);
    ADD_FAILURE() << "the cancel did not pass";
  } catch (const OVException& e) {
    EXPECT_EQ(xOperationAborted, e.GetCode());
    // The manager adds its own place to the one that threw.
    ASSERT_NE(nullptr, e.GetFirstFrame().next);
    // The first frame is the place that threw and the next one was added on the way out. The
    // assertion above ends the test when there is no second frame, so the pointer can be followed
    // here.
    EXPECT_STREQ("FileSnapshotManager::BackupFile", e.GetFirstFrame().next->function);
  }
  EXPECT_EQ(descriptors, OpenDescriptorCount());
}

// ---- Failures of the file system ---------------------------------------------------

TEST_F(BackupStreamTest, FileSystemFailuresCarryTheirCodes) {
  StoredFile missing;
  TestBackupSink sink(missing);
  try {
    manager_.BackupFile(0, dir_.file("not-there").c_str(), sink, 0);
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(xFileOpenFailed, e.GetCode());
    // The details are the system's text for the error followed by its number in brackets.
    EXPECT_STREQ("No such file or directory (2)", e.GetErrorDetails());
  }
  // A file that cannot be opened must fail before any callback, so the sink holds no attributes or
  // marker of a backup that never began.
  EXPECT_TRUE(missing.calls.empty());

  const std::string file = dir_.file("file");
  WriteWholeFile(file, "f");
  StoredFile stored = Backup(0, file);
  const std::string folder = dir_.file("folder");
  mkdir(folder.c_str(), 0755);
  StoredFile storedFolder = Backup(kFileTypeDirectory, folder);

  struct Case {
    const char* name;
    int fileType;
    const StoredFile* stored;
    std::string target;
    int code;
    const char* message;
  };
  // Folder failures put a sentence of their own before the system's text, while file failures
  // carry the system's text alone. The targets cover both a wrong kind of entry in the way and a
  // missing parent.
  const Case kCases[] = {
      {"folder in place of a file", kFileTypeDirectory, &storedFolder, file,
       xCreateDirectoryFailed, "Failed create directory during restore: Not a directory (20)"},
      {"folder without parent", kFileTypeDirectory, &storedFolder, dir_.file("no/such"),
       xCreateDirectoryFailed,
       "Failed create directory during restore: No such file or directory (2)"},
      {"file in place of a folder", 0, &stored, folder, xFileOpenFailed, "Is a directory (21)"},
      {"file without parent", 0, &stored, dir_.file("no/such"), xFileOpenFailed,
       "No such file or directory (2)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRestoreSource source(*c.stored);
    OVException e = RestoreFailure(c.fileType, source, c.target);
    EXPECT_EQ(c.code, e.GetCode());
    EXPECT_STREQ(c.message, e.GetErrorDetails());
  }
  EXPECT_EQ("f", ReadWholeFile(file));
}

TEST_F(BackupStreamTest, OwnershipStaysTheRestoringUsersWithoutRoot) {
  const std::string source = dir_.file("owned");
  WriteWholeFile(source, "owned data");
  chmod(source.c_str(), 0640);
  if (IsRoot()) Sh("chown 1234:5678 " + ShellQuote(source));
  StoredFile stored = Backup(0, source);
  if (!IsRoot()) {
    const std::string target = dir_.file("restored");
    Restore(0, stored, target);
    // A user without root cannot give files away, so the stored owner is not applied, but the
    // stored mode still is.
    EXPECT_EQ(std::to_string(geteuid()), StatOf("%u", target));
    EXPECT_EQ("640", StatOf("%a", target));
    return;
  }
  // As root, the restore runs in a child that has become "nobody".
  constexpr uid_t kNobody = 65534;
  const std::string root = testenv::TestRoot();
  struct stat rootStat;
  ASSERT_EQ(0, stat(root.c_str(), &rootStat));
  // Mode 0711 lets other users pass through the root folder without listing it, and 0777 on the
  // test folder lets the child create its file there.
  chmod(root.c_str(), 0711);
  chmod(dir_.path().c_str(), 0777);
  const std::string target = dir_.file("restored-by-nobody");
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // The group has to change first: once the user id is given up, the process may no longer set
    // its group id. The exit codes tell the parent which step failed: 2 here, 3 for privileges
    // still reported, 4 for an exception.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    FileSnapshotManager manager(false);
    TestRestoreSource restoreSource(stored);
    try {
      if (EnableBackupPrivileges()) _exit(3);
      manager.RestoreFile(0, target.c_str(), restoreSource, 0);
    } catch (...) {
      // _exit ends the child at once, so it runs neither gtest's remaining code nor the destructor
      // of the temporary folder, which the parent still uses. Catching everything keeps an
      // exception from unwinding into gtest inside the child.
      _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Put back before the assertions, which may leave the test early. The mask drops the file type
  // bits, which st_mode holds besides the permissions.
  chmod(root.c_str(), rootStat.st_mode & 07777);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("65534 65534 640", StatOf("%u %g %a", target));
  EXPECT_EQ("owned data", ReadWholeFile(target));
}

// ---- The rest of the manager --------------------------------------------------------

TEST_F(BackupStreamTest, SnapshotsFallBackToTheLiveFile) {
  FileSnapshotManager withSnapshots(true);
  const char* kPaths[] = {"/a/b", "C:\\a", "relative"};
  // Even with snapshots asked for, the path must come back unchanged, whether it is absolute, in
  // Windows form or relative.
  for (const char* path : kPaths) EXPECT_STREQ(path, withSnapshots.AttemptSnapshot(path));

  const std::string file = dir_.file("data");
  WriteWholeFile(file, std::string(2000, 'd'));
  FileHandle h = withSnapshots.OpenUTF8(file.c_str(), true);
  withSnapshots.TestFileReadable(h);
  char first[4] = {};
  EXPECT_EQ(4, FileSnapshotManager::ReadHandle(first, 4, h));
  EXPECT_EQ("dddd", std::string(first, 4));
  EXPECT_EQ(2000, FileSnapshotManager::GetHandleFileSize(h));
  EXPECT_TRUE(FileSnapshotManager::CloseFileHandle(h));

  try {
    withSnapshots.OpenUTF8(dir_.file("missing").c_str(), true);
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(xFileOpenFailed, e.GetCode());
  }
  // Linux lets a folder be opened for reading and refuses only the read itself, so the failure
  // must come from TestFileReadable and not from OpenUTF8. The handle is still open after that
  // exception and is closed below.
  FileHandle folder = withSnapshots.OpenUTF8(dir_.path().c_str(), true);
  try {
    withSnapshots.TestFileReadable(folder);
    ADD_FAILURE() << "a folder read as a file";
  } catch (const OVException& e) {
    EXPECT_EQ(xFileReadFailed, e.GetCode());
  }
  FileSnapshotManager::CloseFileHandle(folder);
}

TEST_F(BackupStreamTest, FoundFileInfoDescribesTheEntryItself) {
  const std::string file = dir_.file("found.txt");
  WriteWholeFile(file, "12345");
  Sh("touch -m -d @1400000000 " + ShellQuote(file));
  const std::string link = dir_.file("found-link");
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));

  TFoundFile found;
  // A marker value that shows whether the call writes to this field; the check below expects it to
  // be untouched.
  found.uid = 77;
  ASSERT_TRUE(manager_.GetFoundFileInfo(file.c_str(), found));
  EXPECT_STREQ("found.txt", found.name);
  EXPECT_EQ(5, found.size);
  EXPECT_EQ(1400000000, found.modifiedTime);
  EXPECT_EQ(1, found.nLinks);
  EXPECT_EQ(77u, found.uid);  // left alone
  // The identifier is the inode number. Comparing it for the link as well proves that the link's
  // own entry is described and not the file it points to.
  EXPECT_EQ(std::stoll(StatOf("%i", file)), found.deviceFileID);

  TFoundFile linkFound;
  ASSERT_TRUE(manager_.GetFoundFileInfo(link.c_str(), linkFound));
  EXPECT_TRUE(linkFound.IsReparsePoint());
  EXPECT_EQ(std::stoll(StatOf("%i", link)), linkFound.deviceFileID);

  // A missing entry is reported by the return value and not by an exception, unlike a failed open.
  EXPECT_FALSE(manager_.GetFoundFileInfo(dir_.file("missing").c_str(), found));
}

TEST_F(BackupStreamTest, PrivilegesFollowTheEffectiveUser) {
  // On Linux the answer depends on the effective user being root. A privilege name that has no
  // part in backup or restore is refused even for root, and so is a null name.
  EXPECT_EQ(IsRoot(), EnableBackupPrivileges());
  EXPECT_EQ(IsRoot(), EnablePrivilege("SeRestorePrivilege"));
  EXPECT_FALSE(EnablePrivilege("SeDebugPrivilege"));
  EXPECT_FALSE(EnablePrivilege(nullptr));
}

}  // namespace
