// The mounted file systems offered as drives: mountinfo lines as the kernel
// writes them (escapes, optional fields, malformed lines), which mounts are
// the system's own, labels found by device number in a label folder, and
// this process's real mounts against findmnt's.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "foundation/port/Volumes.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::RunCommand;
using testenv::TempDir;

// Each table line is parsed by itself and, where it should parse, the four text fields are
// compared. A rejected line is judged by the return value alone, so nothing here fixes what a
// failed parse leaves in the entry.
TEST(MountInfo, LinesAsTheKernelWritesThem) {
  struct Case {
    const char* line;
    bool parses;
    const char* mountPoint;
    const char* fsType;
    const char* source;
    const char* root;
  };
  // The doubled backslashes are C++ quoting: the parser sees \040, three octal digits for byte 32,
  // a blank. In \9y and \04 there are not three octal digits, so the text stays. The rows carry
  // zero, one or two optional fields before the lone dash, so the type and source can't be found
  // by counting from the left. The last row's major number exceeds 32 bits and has to be refused,
  // not wrapped.
  const Case kCases[] = {
      {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", true, "/", "ext4", "/dev/vda", "/"},
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true,
       "/mnt2", "ext3", "/dev/root", "/mnt1"},
      {"40 28 0:50 / /media/My\\040Disk rw shared:3 master:7 - vfat /dev/sdb1 rw", true,
       "/media/My Disk", "vfat", "/dev/sdb1", "/"},
      {"41 28 0:51 /a\\134b /mnt/tab\\011new\\012line rw - cifs //srv/My\\040Share rw", true,
       "/mnt/tab\tnew\nline", "cifs", "//srv/My Share", "/a\\b"},
      // Not an escape: kept as written.
      {"42 28 0:52 / /mnt/x\\9y\\04 rw - nfs4 srv:/e rw", true, "/mnt/x\\9y\\04", "nfs4", "srv:/e", "/"},
      {"43 28 0:53 / /mnt/z rw - fuse.sshfs me@host:/ rw", true, "/mnt/z", "fuse.sshfs", "me@host:/", "/"},
      {"", false, "", "", "", ""},
      {"28 1 254:0 / / rw,relatime ext4 /dev/vda rw", false, "", "", "", ""},   // no separator
      {"28 1 254:0 / / rw - ext4", false, "", "", "", ""},                    // fields missing
      {"x 1 254:0 / / rw - ext4 /dev/vda rw", false, "", "", "", ""},         // id not a number
      {"28 1 2540 / / rw - ext4 /dev/vda rw", false, "", "", "", ""},         // no device colon
      {"28 1 254:0 / relative rw - ext4 /dev/vda rw", false, "", "", "", ""}, // not a path
      {"28 1 99999999999:0 / / rw - ext4 /dev/vda rw", false, "", "", "", ""},
  };
  for (const Case& c : kCases) {
    // A fresh entry for each line keeps the fields of an earlier row from passing for this one's.
    port::MountInfoEntry entry;
    ASSERT_EQ(port::ParseMountInfoLine(c.line, entry), c.parses) << c.line;
    if (!c.parses) continue;
    EXPECT_EQ(entry.mountPoint, c.mountPoint) << c.line;
    EXPECT_EQ(entry.fsType, c.fsType) << c.line;
    EXPECT_EQ(entry.source, c.source) << c.line;
    EXPECT_EQ(entry.root, c.root) << c.line;
  }
  // The four numbers all differ, so a mix-up of mount id and parent, or of major and minor, would
  // show.
  port::MountInfoEntry entry;
  ASSERT_TRUE(port::ParseMountInfoLine("36 35 98:7 / /m rw - ext3 /dev/x rw", entry));
  EXPECT_EQ(entry.mountId, 36);
  EXPECT_EQ(entry.parentId, 35);
  EXPECT_EQ(entry.major, 98u);
  EXPECT_EQ(entry.minor, 7u);
}

TEST(MountInfo, TheSystemsOwnMountsAreNoDrives) {
  struct Case {
    const char* line;
    bool system;
  };
  // Neither type nor path decides alone: tmpfs is the system's at /run but a drive at /tmp, and
  // overlay is the system's below /var/lib/docker but a drive at the root. A path prefix has to
  // end at a slash or at the end of the name, which the /running row checks.
  const Case kCases[] = {
      {"22 28 0:21 / /proc rw - proc proc rw", true},
      {"23 28 0:22 / /sys rw - sysfs sysfs rw", true},
      {"33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu", true},
      {"42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw", true},
      {"24 28 0:6 / /dev rw - devtmpfs devtmpfs rw", true},
      {"26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw", true},
      {"27 24 0:25 / /dev/pts rw - devpts devpts rw", true},
      {"50 28 0:40 / /run rw - tmpfs tmpfs rw", true},
      {"51 50 0:41 / /run/user/1000 rw - tmpfs tmpfs rw", true},
      {"52 28 0:42 / /snap/core/1 ro - squashfs /dev/loop0 ro", true},
      {"53 28 0:43 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw", true},
      {"54 28 0:44 / /proc/sys/fs/binfmt_misc rw - binfmt_misc binfmt_misc rw", true},
      {"55 28 0:45 / /home/u/.gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw", true},
      {"1 0 0:46 / / rw - overlay overlay rw", false},
      {"28 1 254:0 / / rw - ext4 /dev/vda rw", false},
      {"60 28 8:1 / /home rw - ext4 /dev/sda1 rw", false},
      {"61 28 0:47 / /tmp rw - tmpfs tmpfs rw", false},
      {"62 28 0:48 / /mnt/share rw - cifs //srv/share rw", false},
      {"63 28 0:49 / /mnt/nfs rw - nfs4 srv:/export rw", false},
      {"64 28 0:50 / /running rw - ext4 /dev/sdc1 rw", false},  // not below /run
  };
  for (const Case& c : kCases) {
    port::MountInfoEntry entry;
    ASSERT_TRUE(port::ParseMountInfoLine(c.line, entry)) << c.line;
    EXPECT_EQ(port::IsSystemMount(entry), c.system) << c.line;
  }
}

TEST(MountInfo, UdevLabelEscapes) {
  struct Case {
    const char* name;
    const char* label;
  };
  // An escape is \x with two hex digits; with ZZ, or with just one digit before the end, the text
  // is kept. The last row decodes to a backslash followed by A, and that new backslash starts no
  // further escape.
  const Case kCases[] = {
      {"DATA", "DATA"},
      {"My\\x20Disk", "My Disk"},
      {"a\\x2fb", "a/b"},
      {"x\\xZZ", "x\\xZZ"},
      {"end\\x2", "end\\x2"},
      {"\\x5c\\x41", "\\A"},
  };
  for (const Case& c : kCases) EXPECT_EQ(port::DecodeUdevName(c.name), c.label) << c.name;
}

// Mount points that are real folders here, and a label folder of block
// device nodes with the device numbers of some of the mounts.
TEST(MountedVolumes, FoldersWithTheirLabels) {
  TempDir tmp;
  const std::string m = tmp.path();
  // The folders must exist, because a mount point without one, like /missing below, is expected to
  // be left out.
  for (const char* dir : {"/disk", "/My Disk", "/share", "/labels", "/again"})
    ASSERT_EQ(::mkdir((m + dir).c_str(), 0755), 0);
  testenv::WriteWholeFile(m + "/hosts", "127.0.0.1 localhost\n");
  // The device number ties a label to a mount: 8:1 matches the first disk's mountinfo line and
  // 8:17 the second's. The second node's name holds a literal \x20, as udev writes it. Making
  // device nodes usually needs privileges, hence the skip.
  if (::mknod((m + "/labels/DATA").c_str(), S_IFBLK | 0600, makedev(8, 1)) != 0 ||
      ::mknod((m + "/labels/Backup\\x20Disk").c_str(), S_IFBLK | 0600, makedev(8, 17)) != 0)
    GTEST_SKIP() << "block device nodes cannot be made here";
  // A name that leads to no block device labels nothing.
  testenv::WriteWholeFile(m + "/labels/plain", "");
  ASSERT_EQ(::symlink("/nonexistent", (m + "/labels/dangling").c_str()), 0);

  // The text mixes lines to keep and to drop: /proc is the system's, /hosts is a file and not a
  // folder, and one line is malformed and must not end the listing. /again is mounted twice, with
  // the later mount lying over the earlier. The last line has no newline and still counts.
  const std::string text =
      "22 28 0:21 / /proc rw - proc proc rw\n"
      "60 28 8:1 / " + m + "/disk rw - ext4 /dev/sda1 rw\n"
      "61 28 8:17 / " + m + "/My\\040Disk rw - vfat /dev/sdb1 rw\n"
      "62 28 0:48 / " + m + "/share rw - cifs //srv/share rw\n"
      "63 28 8:1 /etc/hosts " + m + "/hosts rw - ext4 /dev/sda1 rw\n"
      "64 28 8:2 / " + m + "/missing rw - ext4 /dev/sda2 rw\n"
      "garbage line\n"
      "65 28 8:3 / " + m + "/again rw - ext4 /dev/sda3 rw\n"
      "66 65 8:1 / " + m + "/again rw - ext4 /dev/sda1 rw";
  const std::vector<port::MountedVolume> volumes = port::ListMountedVolumesFrom(text, m + "/labels");
  std::vector<std::string> seen;
  for (const auto& v : volumes) seen.push_back(v.mountPoint + "|" + v.label + "|" + v.fsType + "|" + v.source);
  // The order is that of the text. /share has an empty label because no node has device 0:48.
  // /again appears once, with the source and label of the upper mount, 8:1 and not 8:3.
  const std::vector<std::string> expected = {
      m + "/disk|DATA|ext4|/dev/sda1",
      m + "/My Disk|Backup Disk|vfat|/dev/sdb1",
      m + "/share||cifs|//srv/share",
      m + "/again|DATA|ext4|/dev/sda1",
  };
  EXPECT_EQ(seen, expected);
}

TEST(MountedVolumes, ThisProcessesMountsAreAmongFindmnts) {
  if (!testenv::HaveTool("findmnt")) GTEST_SKIP() << "findmnt is not installed";
  const auto listed = RunCommand("findmnt -rn -o TARGET");
  ASSERT_EQ(listed.exitCode, 0);
  // findmnt's raw form escapes blanks and other bytes as \x<hex>.
  std::set<std::string> targets;
  // Only text ended by a newline is taken. For "/\n/home\n" the pieces are 0 to 1 and 2 to 7, and
  // the search from 8 finds nothing and ends the loop.
  for (size_t at = 0, end; (end = listed.output.find('\n', at)) != std::string::npos; at = end + 1)
    targets.insert(port::DecodeUdevName(listed.output.substr(at, end - at)));

  const std::vector<port::MountedVolume> volumes = port::ListMountedVolumes();
  bool root = false;
  // The check runs one way: each volume must be among findmnt's targets, but not the reverse,
  // since system mounts are left out of the list.
  for (const auto& v : volumes) {
    // A set holds a path once, so the count is 1 even where findmnt lists several mounts on the
    // same path.
    EXPECT_EQ(targets.count(v.mountPoint), 1u) << v.mountPoint;
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // the path starts with this text.
    EXPECT_NE(v.mountPoint.rfind("/proc", 0), 0u) << v.mountPoint;
    EXPECT_NE(v.mountPoint.rfind("/sys", 0), 0u) << v.mountPoint;
    root = root || v.mountPoint == "/";
  }
  EXPECT_TRUE(root) << "the root file system is a drive";
}

}  // namespace
