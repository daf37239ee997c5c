// The mounted file systems that the backup selection offers as "drives":
// every mount of /proc/self/mountinfo that holds files a person may want
// backed up, with its label where the system knows one
// (/dev/disk/by-label). Network shares mounted by the user (cifs, nfs,
// sshfs...) are mounted file systems like any other and appear here;
// logging on to a share is not something this program does on this
// platform.
//
// Left out: the kernel's and the system's own file systems (proc, sysfs,
// cgroup, devtmpfs, devpts, debugfs, ...), everything mounted at or below
// /proc, /sys, /dev and /run, overlay mounts other than the root (container
// layers), read-only images such as snap's squashfs, and mounts of single
// files.
//
// Every function may be called from any thread and never throws except an
// allocation failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace port {

// One line of /proc/<pid>/mountinfo, fields decoded.
struct MountInfoEntry {
  int mountId = 0;
  int parentId = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;        // the folder of the file system mounted here
  std::string mountPoint;
  std::string fsType;      // "ext4", "fuse.sshfs", ...
  std::string source;      // "/dev/sda1", "//server/share", "tmpfs", ...
};

// Reads one line (without its line end): "ID PARENT MAJOR:MINOR ROOT
// MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS". False for a
// line that does not have that shape. Octal escapes of the kernel ("\040"
// for a blank, "\011", "\012", "\134") are decoded in the path fields.
bool ParseMountInfoLine(std::string_view line, MountInfoEntry& out);
// Every well-formed line of a mountinfo text, in order; others are skipped.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view text);
// The kernel's escapes: '\' and three octal digits is that byte; anything
// else stays as written.
std::string DecodeMountInfoField(std::string_view field);
// True for the system's own file systems listed above (by type and place).
bool IsSystemMount(const MountInfoEntry& entry);

// udev's escapes of /dev/disk/by-label names: "\x" and two hexadecimal
// digits is that byte; anything else stays.
std::string DecodeUdevName(std::string_view name);

// A mounted file system offered for backup.
struct MountedVolume {
  std::string mountPoint;
  std::string label;   // "" when the system knows none
  std::string fsType;
  std::string source;
};

// Every mount of this process's view (/proc/self/mountinfo), in mount order,
// the system's own included.
std::vector<MountInfoEntry> ReadMountInfo();
// Whether something is mounted at exactly path; *fsType (may be null) gets
// the type of the mount on top there.
bool IsMountPoint(const std::string& path, std::string* fsType);

// The mounts of this process's view (/proc/self/mountinfo) without the
// system's own, whose mount point is a folder, one per mount point (a later
// mount hides an earlier one on the same place), in mount order; labels
// from /dev/disk/by-label, matched by device number.
std::vector<MountedVolume> ListMountedVolumes();
// The same over a given mountinfo text and label folder.
std::vector<MountedVolume> ListMountedVolumesFrom(std::string_view mountInfo,
                                                  const std::string& labelFolder);

}  // namespace port
