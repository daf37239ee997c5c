#include "foundation/port/ShellIcons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/port/AtomicFile.h"

namespace {

constexpr char kGroupHeader[] = "[Desktop Entry]";
constexpr char kIconKey[] = "Icon";
constexpr char kSyncFolderIconName[] = "orvane-sync-folder.png";
// An entry file is a few lines; anything larger is not one we should edit.
constexpr off_t kMaxEntryFileBytes = 64 * 1024;

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

bool IsGroupHeader(const std::string& line) {
  const std::string t = Trim(line);
  return !t.empty() && t.front() == '[' && t.back() == ']';
}

// The key of an entry line ("" for blank lines, comments and headers).
std::string KeyOf(const std::string& line) {
  const std::string t = Trim(line);
  if (t.empty() || t[0] == '#' || t[0] == '[') return std::string();
  const size_t equals = t.find('=');
  return equals == std::string::npos ? std::string() : Trim(t.substr(0, equals));
}

std::string ValueOf(const std::string& line) {
  const size_t equals = line.find('=');
  return equals == std::string::npos ? std::string() : Trim(line.substr(equals + 1));
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Index of the "[Desktop Entry]" header, or lines.size().
size_t FindGroup(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Trim(lines[i]) == kGroupHeader) return i;
  }
  return lines.size();
}

// One past the last line of the group starting at header.
size_t GroupEnd(const std::vector<std::string>& lines, size_t header) {
  size_t end = header + 1;
  while (end < lines.size() && !IsGroupHeader(lines[end])) ++end;
  return end;
}

std::string EntryFilePath(const char* folder) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  return path + port::kFolderIconEntryFile;
}

// The entry file as it is now. exists is false when there is none. False
// when it cannot be read, or is a link, a folder or too large: such a file
// is not ours to replace.
bool ReadEntryFile(const std::string& path, std::string& text, bool& exists, struct stat& st) {
  text.clear();
  exists = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxEntryFileBytes;
  char buffer[4096];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxEntryFileBytes)) {
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  exists = ok;
  return ok;
}

// Writes text beside the entry file and renames it into place. The new file
// keeps the old one's mode and owner; a new one is 0644 and, when the service
// writes it as root, belongs to the folder's owner, who may then edit it.
bool ReplaceEntryFile(const char* folder, const std::string& path, const std::string& text,
                      bool exists, const struct stat& old) {
  struct stat dir;
  if (stat(folder, &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  const unsigned mode = exists ? (old.st_mode & 0666) : 0644;
  if (!port::WriteFileAtomically(path.c_str(), text.data(), text.size(), mode)) return false;
  if (geteuid() == 0) {
    // When this fails the root-owned file still shows the icon, and the
    // folder's owner may still replace it. lchown: a link put in its place
    // meanwhile is not followed.
    const struct stat& owner = exists ? old : dir;
    [[maybe_unused]] const int changed = lchown(path.c_str(), owner.st_uid, owner.st_gid);
  }
  return true;
}

}  // namespace

namespace port {

void NotifyShellPathChanged(long event, const char* path) {
  (void)event;
  (void)path;
}

void RefreshShellImage(const char* path, int iconIndex) {
  (void)path;
  (void)iconIndex;
}

std::string ProgramFilePath() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string SyncFolderIconFile() {
  const std::string program = ProgramFilePath();
  const size_t slash = program.rfind('/');
  if (slash == std::string::npos) return std::string();
  return program.substr(0, slash + 1) + kSyncFolderIconName;
}

bool SetFolderIcon(const char* folder, const std::string& iconFile) {
  if (folder == nullptr || folder[0] == 0 || iconFile.empty() ||
      iconFile.find('\n') != std::string::npos) {
    return false;
  }
  const std::string path = EntryFilePath(folder);
  std::string text;
  bool exists = false;
  struct stat old {};
  if (!ReadEntryFile(path, text, exists, old)) return false;

  std::vector<std::string> lines = SplitLines(text);
  const std::string entry = std::string(kIconKey) + "=" + iconFile;
  size_t header = FindGroup(lines);
  if (header == lines.size()) {
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back(std::string());
    lines.push_back(kGroupHeader);
    lines.push_back(entry);
  } else {
    // One "Icon=" right below the header; any others of the group go.
    size_t end = GroupEnd(lines, header);
    for (size_t i = end; i-- > header + 1;) {
      if (KeyOf(lines[i]) == kIconKey) lines.erase(lines.begin() + static_cast<long>(i));
    }
    lines.insert(lines.begin() + static_cast<long>(header) + 1, entry);
  }
  const std::string updated = JoinLines(lines);
  if (exists && updated == text) return true;
  return ReplaceEntryFile(folder, path, updated, exists, old);
}

bool ClearFolderIcon(const char* folder, const std::string& iconFile) {
  if (folder == nullptr || folder[0] == 0) return false;
  const std::string path = EntryFilePath(folder);
  std::string text;
  bool exists = false;
  struct stat old {};
  if (!ReadEntryFile(path, text, exists, old)) return false;
  if (!exists) return true;

  std::vector<std::string> lines = SplitLines(text);
  const size_t header = FindGroup(lines);
  if (header == lines.size()) return true;
  const std::string ours = FileNameOf(iconFile);
  size_t end = GroupEnd(lines, header);
  bool removed = false;
  for (size_t i = end; i-- > header + 1;) {
    if (KeyOf(lines[i]) == kIconKey && FileNameOf(ValueOf(lines[i])) == ours) {
      lines.erase(lines.begin() + static_cast<long>(i));
      --end;
      removed = true;
    }
  }
  if (!removed) return true;

  // A group left without entries goes, with the blank lines around it.
  bool groupEmpty = true;
  for (size_t i = header + 1; i < end; ++i) {
    if (!Trim(lines[i]).empty()) groupEmpty = false;
  }
  if (groupEmpty) {
    lines.erase(lines.begin() + static_cast<long>(header), lines.begin() + static_cast<long>(end));
    size_t at = header;
    while (at > 0 && Trim(lines[at - 1]).empty()) {
      lines.erase(lines.begin() + static_cast<long>(at) - 1);
      --at;
    }
  }
  bool blank = true;
  for (const std::string& line : lines) {
    if (!Trim(line).empty()) blank = false;
  }
  if (blank) return unlink(path.c_str()) == 0 || errno == ENOENT;
  return ReplaceEntryFile(folder, path, JoinLines(lines), exists, old);
}

}  // namespace port
