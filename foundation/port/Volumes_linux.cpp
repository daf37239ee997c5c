/*
 * Turns the kernel's mountinfo text into the list of folders that can be offered for backup.
 * ParseMountInfo cuts the text into lines, and ParseMountInfoLine checks and decodes each one into
 * an entry. ListMountedVolumesFrom then drops the system's entries, tests the rest on disk and
 * joins them with a label map keyed by device number. ReadMountInfo and IsMountPoint use the same
 * parser on the live text. Nothing is cached between calls, so two calls in a row may see
 * different mounts.
 */
#include "foundation/port/Volumes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace port {

namespace {

// File systems that only show the kernel's or the system's own state.
const char* const kSystemTypes[] = {
    "proc",       "sysfs",     "cgroup",      "cgroup2",    "devtmpfs", "devpts",
    "debugfs",    "tracefs",   "securityfs",  "pstore",     "bpf",      "configfs",
    "fusectl",    "mqueue",    "hugetlbfs",   "autofs",     "binfmt_misc",
    "efivarfs",   "rpc_pipefs", "nsfs",       "selinuxfs",  "ramfs",    "squashfs",
    "nfsd",       "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs",
};

// Trees that belong to the system whatever is mounted there.
const char* const kSystemTrees[] = {"/proc", "/sys", "/dev", "/run"};

bool IsAtOrBelow(const std::string& path, const char* tree) {
  const size_t n = std::strlen(tree);
  // The character after the prefix must be a slash, so "/dev" covers "/dev/shm" but not "/device".
  // A path shorter than the tree already fails the compare, which keeps path[n] inside the text.
  return path.compare(0, n, tree) == 0 && (path.size() == n || path[n] == '/');
}

// Gives -1 for a character that is no hexadecimal digit; callers must test for it before doing
// arithmetic.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at single blanks; the kernel escapes blanks inside fields.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at <= line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    // Neighbouring, leading and trailing blanks produce no empty fields, so indexes count only
    // fields that have text.
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

bool ParseNumber(std::string_view text, unsigned long limit, unsigned long& out) {
  // Ten digits are enough for 4294967295, the largest limit passed in here; longer texts are
  // refused before any arithmetic. On every failure out keeps its old value.
  if (text.empty() || text.size() > 10) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > limit) return false;
  out = value;
  return true;
}

// Device numbers of the labels: "major:minor" of each block device that a
// name of the folder leads to.
std::map<std::pair<unsigned, unsigned>, std::string> ReadLabels(const std::string& folder) {
  std::map<std::pair<unsigned, unsigned>, std::string> labels;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return labels;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    const std::string path = folder + "/" + entry->d_name;
    // stat follows the link, so st_rdev is the number of the device itself, the same major and
    // minor that mountinfo prints for a file system directly on it. Names that lead nowhere or to
    // something other than a block device are skipped.
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    // emplace does not overwrite: when two names lead to one device, the first that readdir
    // returns stays.
    labels.emplace(std::make_pair(major(st.st_rdev), minor(st.st_rdev)), DecodeUdevName(entry->d_name));
  }
  closedir(dir);
  return labels;
}

}  // namespace

std::string DecodeMountInfoField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash; a cut-off escape at the end of the field is
    // copied as it stands.
    if (field[i] == '\\' && field.size() - i > 3) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // The first digit stops at 3 because "\377" is 255, the largest value a byte holds. For
      // example "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        // Together with the loop's own step this passes the whole escape, so a backslash decoded
        // from "\134" is not taken as the start of another one.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::string DecodeUdevName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && name.size() - i > 3 && name[i + 1] == 'x') {
      const int high = HexDigit(name[i + 2]);
      const int low = HexDigit(name[i + 3]);
      if (high >= 0 && low >= 0) {
        // "\x2f" gives 2 * 16 + 15 = 47, a slash.
        out += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

bool ParseMountInfoLine(std::string_view line, MountInfoEntry& out) {
  const std::vector<std::string_view> fields = SplitFields(line);
  // Six fixed fields, any optional ones, the "-" separator, three more.
  if (fields.size() < 10) return false;
  // The search starts after the six fixed fields, so a "-" among those is not taken for the
  // separator. In "36 35 8:1 / /mnt rw - ext4 /dev/sda1 rw" there are ten fields, dash stays 6,
  // the type is field 7 and the source field 8.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 3 >= fields.size()) return false;

  unsigned long id = 0, parent = 0, maj = 0, min = 0;
  const std::string_view device = fields[2];
  const size_t colon = device.find(':');
  if (colon == std::string_view::npos || !ParseNumber(fields[0], 0x7fffffff, id) ||
      !ParseNumber(fields[1], 0x7fffffff, parent) ||
      !ParseNumber(device.substr(0, colon), 0xffffffff, maj) ||
      !ParseNumber(device.substr(colon + 1), 0xffffffff, min))
    return false;

  // Filled apart from out, so a line refused further down leaves the caller's entry untouched.
  MountInfoEntry entry;
  entry.mountId = static_cast<int>(id);
  entry.parentId = static_cast<int>(parent);
  entry.major = static_cast<unsigned>(maj);
  entry.minor = static_cast<unsigned>(min);
  entry.root = DecodeMountInfoField(fields[3]);
  entry.mountPoint = DecodeMountInfoField(fields[4]);
  entry.fsType = DecodeMountInfoField(fields[dash + 1]);
  entry.source = DecodeMountInfoField(fields[dash + 2]);
  // Tested after decoding, since the decoded path is what gets compared and opened.
  if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') return false;
  out = std::move(entry);
  return true;
}

std::vector<MountInfoEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountInfoEntry> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line end is still read.
    if (end == std::string_view::npos) end = text.size();
    MountInfoEntry entry;
    if (ParseMountInfoLine(text.substr(at, end - at), entry)) entries.push_back(std::move(entry));
    at = end + 1;
  }
  return entries;
}

// The type is checked first and the place second, so a tmpfs at "/run/lock" is left out by its
// place although its type is not in the list.
bool IsSystemMount(const MountInfoEntry& entry) {
  for (const char* type : kSystemTypes)
    if (entry.fsType == type) return true;
  for (const char* tree : kSystemTrees)
    if (IsAtOrBelow(entry.mountPoint, tree)) return true;
  // The layers of containers; a system whose root is an overlay keeps it.
  return entry.fsType == "overlay" && entry.mountPoint != "/";
}

std::vector<MountedVolume> ListMountedVolumesFrom(std::string_view mountInfo,
                                                  const std::string& labelFolder) {
  // Read once for the whole list, before the loop; a label folder that cannot be opened just
  // leaves every label empty.
  const auto labels = ReadLabels(labelFolder);
  std::vector<MountedVolume> volumes;
  for (const MountInfoEntry& entry : ParseMountInfo(mountInfo)) {
    if (IsSystemMount(entry)) continue;
    struct stat st;
    // Single files bound into place (a container's /etc/hosts) are no
    // drives.
    if (stat(entry.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    MountedVolume volume;
    volume.mountPoint = entry.mountPoint;
    volume.fsType = entry.fsType;
    volume.source = entry.source;
    const auto label = labels.find({entry.major, entry.minor});
    if (label != labels.end()) volume.label = label->second;
    // A later mount on the same place hides the earlier one.
    for (auto it = volumes.begin(); it != volumes.end(); ++it) {
      if (it->mountPoint == volume.mountPoint) {
        // The list holds at most one volume per mount point, so the search can stop here. Erasing
        // and then appending gives the volume the position of its latest mount.
        volumes.erase(it);
        break;
      }
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

namespace {

std::string MountInfoText() {
  // Files under /proc report a size of 0, so the text is read to its end instead of by size. If it
  // cannot be opened the text is empty, and the callers see no mounts.
  std::ifstream in("/proc/self/mountinfo");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<MountedVolume> ListMountedVolumes() { return ListMountedVolumesFrom(MountInfoText(), "/dev/disk/by-label"); }

std::vector<MountInfoEntry> ReadMountInfo() { return ParseMountInfo(MountInfoText()); }

bool IsMountPoint(const std::string& path, std::string* fsType) {
  bool found = false;
  // The last mount at the path is the one on top.
  for (const MountInfoEntry& entry : ReadMountInfo()) {
    // A plain text comparison: "/mnt/" does not match the mount point "/mnt", and links are not
    // resolved.
    if (entry.mountPoint != path) continue;
    found = true;
    // No early exit, so each later match overwrites the type of the one before. Without a match
    // *fsType is not written.
    if (fsType != nullptr) *fsType = entry.fsType;
  }
  return found;
}

}  // namespace port
