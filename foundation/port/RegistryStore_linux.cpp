/*
 * Serves registry-style calls from text files, without keeping a tree in memory between calls. A
 * read call loads and parses the hive's whole file into a temporary tree of Key nodes, walks it
 * along the handle's path and copies out the answer. A change goes through ModifyHive, which locks
 * the hive, loads it, runs the caller's lambda on the tree and writes the tree back if the lambda
 * reports a modification. Handles carry just a hive number, a path and rights, so the state shared
 * between threads is the folder override, guarded by its own mutex, and the files themselves.
 */
#include "foundation/port/RegistryStore.h"
#include "foundation/port/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <unicode/ustring.h>

#include "foundation/port/PlatformPaths.h"

// A handle: the hive it belongs to, the key's path below the hive root (as
// components) and the rights it was opened with.
struct RegistryKeyHandle {
  int hive;
  // Set for the elements of g_roots, which are not heap objects; RegistryCloseKey must not delete
  // them.
  bool predefined;
  // Stored as the caller asked for it and tested later, when values are read or changed or subkeys
  // are listed.
  REGSAM access;
  // Empty for a root, so Walk then returns the top of the tree.
  std::vector<std::string> path;
};

namespace {

// The values index g_roots and are stored in handles as the hive number. kHiveCount must stay
// last: it sizes the array and is the upper bound in ValidHandle.
enum Hive { kClassesRoot, kCurrentUser, kLocalMachine, kUsers, kMachineSecrets, kHiveCount };

// The entries must stand in the order of the enum, since the HKEY constants below pick their
// element by enum value while the file is chosen by the hive field inside it.
RegistryKeyHandle g_roots[kHiveCount] = {
    {kClassesRoot, true, KEY_ALL_ACCESS, {}},
    {kCurrentUser, true, KEY_ALL_ACCESS, {}},
    {kLocalMachine, true, KEY_ALL_ACCESS, {}},
    {kUsers, true, KEY_ALL_ACCESS, {}},
    {kMachineSecrets, true, KEY_ALL_ACCESS, {}},
};

}  // namespace

HKEY const HKEY_CLASSES_ROOT = &g_roots[kClassesRoot];
HKEY const HKEY_CURRENT_USER = &g_roots[kCurrentUser];
HKEY const HKEY_LOCAL_MACHINE = &g_roots[kLocalMachine];
HKEY const HKEY_USERS = &g_roots[kUsers];
HKEY const HKEY_MACHINE_SECRETS = &g_roots[kMachineSecrets];

namespace port {

namespace {

// The first line of a store must equal this text exactly. Changing it makes existing files fail to
// parse, which blocks writes to them.
const char kStoreHeader[] = "orvane-keystore 1";

// ---- Names -----------------------------------------------------------------

// The form under which names are compared and ordered: upper case, like the
// registry, so that "SOFTWARE\Orvane" and "Software\orvane" are one key.
std::string FoldName(const std::string& name) {
  bool ascii = true;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and the
  // test would miss them.
  for (unsigned char c : name) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // A measuring call: without a buffer, ICU reports the length needed and sets the overflow
    // status, so that status is the normal outcome here. Malformed UTF-8 gives another error and
    // falls through to the ASCII folding below.
    u_strFromUTF8(nullptr, 0, &units, name.data(), static_cast<int32_t>(name.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status)) {
      std::vector<UChar> wide(static_cast<size_t>(units) + 1);
      status = U_ZERO_ERROR;
      u_strFromUTF8(wide.data(), units + 1, nullptr, name.data(), static_cast<int32_t>(name.size()), &status);
      // Upper-casing can lengthen text, up to three units for one. For example, "straße" becomes
      // "STRASSE", so those two spellings name the same key.
      std::vector<UChar> upper(static_cast<size_t>(units) * 3 + 4);
      if (U_SUCCESS(status)) {
        int32_t upperUnits = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), wide.data(),
                                          units, "", &status);
        if (U_SUCCESS(status)) {
          // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for its
          // two units), so this size is enough.
          std::string out(static_cast<size_t>(upperUnits) * 3 + 4, '\0');
          int32_t bytes = 0;
          u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, upper.data(), upperUnits, &status);
          if (U_SUCCESS(status)) {
            out.resize(static_cast<size_t>(bytes));
            return out;
          }
        }
      }
    }
    // Not valid UTF-8: fold the ASCII letters only.
  }
  std::string out = name;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Splits a path at its backslashes: "Software\Orvane\" loses the last backslash and gives two
// parts, while "A\\B" is refused at the empty part between the two backslashes. A null or empty
// path succeeds with no parts. After a refusal parts may hold the components read so far, so
// callers must not use it. Parse applies the same rules to the paths in a store file.
bool SplitKeyPath(const char* subKey, std::vector<std::string>& parts) {
  parts.clear();
  if (!subKey || !*subKey) return true;
  if (*subKey == '\\') return false;
  std::string text = subKey;
  if (text.back() == '\\') text.pop_back();
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\\', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty()) return false;
    parts.push_back(part);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// ---- The tree ----------------------------------------------------------------

struct Value {
  std::string name;
  uint32 type = REG_NONE;
  std::string data;
};

// A node owns its subtree through the unique_ptrs in children. Pointers to nodes stay good while
// siblings are added, but end with the tree, which here is a local of a single call.
struct Key {
  std::string name;
  std::vector<Value> values;  // in the order they were first set
  std::map<std::string, std::unique_ptr<Key>> children;  // by folded name

  Key* Child(const std::string& childName) {
    auto it = children.find(FoldName(childName));
    return it == children.end() ? nullptr : it->second.get();
  }
  // Returns the existing child when the folded name is already there, keeping the spelling it was
  // first given; otherwise operator[] has made an empty slot, which is filled here.
  Key* AddChild(const std::string& childName) {
    std::unique_ptr<Key>& slot = children[FoldName(childName)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = childName;
    }
    return slot.get();
  }
  // A linear search that folds each name it passes. The result points into the values vector, so
  // adding or erasing a value may invalidate it.
  Value* FindValue(const std::string& valueName) {
    std::string folded = FoldName(valueName);
    for (Value& v : values)
      if (FoldName(v.name) == folded) return &v;
    return nullptr;
  }
};

// Follows path from root and gives null at the first missing component; it creates nothing. An
// empty path yields root itself.
Key* Walk(Key* root, const std::vector<std::string>& path) {
  Key* key = root;
  for (const std::string& part : path) {
    if (!(key = key->Child(part))) return nullptr;
  }
  return key;
}

// ---- File form -------------------------------------------------------------
//
//   orvane-keystore 1
//   K "<key path below the root, components joined by \>"
//   V "<value name>" <type> s"<text>"      string value, shown as UTF-8
//   V "<value name>" <type> x"<hex bytes>" any other value
//
// Every key has its own K line (the root first, as K ""), parents before
// children, so empty keys survive; V lines belong to the K line above them.
// Inside quotes the bytes below 0x20, 0x7F, '"' and '%' are written as %XX.

void AppendQuoted(std::string& out, const std::string& text) {
  // Escaping line feeds keeps a record on one line, which Parse relies on when it cuts the text at
  // '\n'. Escaping '%' keeps the form reversible: a name "50%" is written "50%25". Bytes from 0x80
  // up pass unchanged, so UTF-8 stays readable.
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Accepts both cases because %XX escapes are written in upper case and value bytes in lower case.
// Returns -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted token at pos; pos ends after the closing quote.
bool ReadQuoted(const std::string& line, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= line.size() || line[pos] != '"') return false;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '%') {
      // Both hex digits must lie inside the line before they are read.
      if (pos + 2 >= line.size()) return false;
      int hi = HexDigit(line[pos + 1]);
      int lo = HexDigit(line[pos + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      pos += 2;
    } else {
      out += c;
    }
  }
  // The line ended before a closing quote.
  return false;
}

// UTF-8 text of a string value's bytes when they are well-formed UTF-16LE
// ending in exactly one NUL (the form every string value written here has).
bool StringValueAsText(const std::string& data, std::string& text) {
  // An odd number of bytes cannot be UTF-16, and fewer than two cannot hold the NUL. On false, the
  // caller writes the bytes as hex instead, so nothing is lost.
  if (data.size() < 2 || data.size() % 2) return false;
  size_t units = data.size() / 2;
  std::vector<UChar> wide(units);
  for (size_t i = 0; i < units; ++i)
    wide[i] = static_cast<UChar>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  if (wide[units - 1] != 0) return false;
  // A NUL before the last unit is refused, so that the text form stands for a single terminated
  // string.
  for (size_t i = 0; i + 1 < units; ++i)
    if (wide[i] == 0) return false;
  UErrorCode status = U_ZERO_ERROR;
  int32_t bytes = 0;
  // Measures first, leaving out the final NUL. An unpaired surrogate fails here and so sends the
  // value to the hex form.
  u_strToUTF8(nullptr, 0, &bytes, wide.data(), static_cast<int32_t>(units - 1), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  text.assign(static_cast<size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(text.data(), bytes, nullptr, wide.data(), static_cast<int32_t>(units - 1), &status);
  // The buffer has exactly the text's length, with no room for a terminator, so ICU's "not
  // terminated" warning is expected.
  return status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

// The inverse of StringValueAsText: "A" becomes the bytes 41 00 00 00, low byte first, the last
// two being the NUL.
bool TextAsStringValue(const std::string& text, std::string& data) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  // The extra zero unit is the string's NUL; the loop below writes it out with the rest.
  std::vector<UChar> wide(static_cast<size_t>(units) + 1, 0);
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  data.clear();
  for (UChar u : wide) {
    data += static_cast<char>(u & 0xFF);
    data += static_cast<char>(u >> 8);
  }
  return true;
}

// Writes the key, then its values in stored order, then its children depth first in folded-name
// order, so the same tree gives the same text. Joining names with a backslash can be undone
// because SplitKeyPath never leaves one inside a component.
void SerializeKey(const Key& key, const std::string& path, std::string& out) {
  out += "K ";
  AppendQuoted(out, path);
  out += '\n';
  for (const Value& v : key.values) {
    out += "V ";
    AppendQuoted(out, v.name);
    out += ' ';
    out += std::to_string(v.type);
    std::string text;
    // The text form is used just when it restores the same bytes. A REG_SZ without its NUL, for
    // instance, is written as hex.
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && StringValueAsText(v.data, text)) {
      out += " s";
      AppendQuoted(out, text);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += " x\"";
      for (unsigned char c : v.data) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      out += '"';
    }
    out += '\n';
  }
  for (const auto& [folded, child] : key.children)
    SerializeKey(*child, path.empty() ? child->name : path + "\\" + child->name, out);
}

std::string Serialize(const Key& root) {
  std::string out = kStoreHeader;
  out += '\n';
  SerializeKey(root, "", out);
  return out;
}

// Fills root line by line and stops at the first malformed one, so after false root may hold part
// of the store and must be discarded. Empty text fails too, as no header was seen.
bool Parse(const std::string& text, Key& root) {
  size_t lineStart = 0;
  bool headerSeen = false;
  Key* current = nullptr;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) return false;  // a store always ends with a line feed
    std::string line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (!headerSeen) {
      if (line != kStoreHeader) return false;
      headerSeen = true;
      continue;
    }
    if (line.size() < 2 || line[1] != ' ') return false;
    size_t pos = 2;
    if (line[0] == 'K') {
      std::string path;
      // Anything after the closing quote makes the line invalid.
      if (!ReadQuoted(line, pos, path) || pos != line.size()) return false;
      std::vector<std::string> parts;
      if (!SplitKeyPath(path.c_str(), parts)) return false;
      current = &root;
      // AddChild makes missing parents and reuses existing keys, so a repeated K line continues
      // the earlier key.
      for (const std::string& part : parts) current = current->AddChild(part);
    } else if (line[0] == 'V') {
      if (!current) return false;
      Value v;
      if (!ReadQuoted(line, pos, v.name) || pos >= line.size() || line[pos] != ' ') return false;
      char* end = nullptr;
      unsigned long type = std::strtoul(line.c_str() + pos + 1, &end, 10);
      // No digits, or no space after them, is an error. For V "A" 4 x"01000000" the name ends at
      // offset 5, the type is read from 6 and the form letter is at 8; the eight hex digits give
      // the four bytes 01 00 00 00.
      if (end == line.c_str() + pos + 1 || *end != ' ') return false;
      v.type = static_cast<uint32>(type);
      pos = static_cast<size_t>(end - line.c_str()) + 1;
      if (pos >= line.size()) return false;
      char form = line[pos++];
      std::string token;
      if (!ReadQuoted(line, pos, token) || pos != line.size()) return false;
      if (form == 's') {
        if (!TextAsStringValue(token, v.data)) return false;
      } else if (form == 'x') {
        if (token.size() % 2) return false;
        for (size_t i = 0; i < token.size(); i += 2) {
          int hi = HexDigit(token[i]);
          int lo = HexDigit(token[i + 1]);
          if (hi < 0 || lo < 0) return false;
          v.data += static_cast<char>(hi * 16 + lo);
        }
      } else {
        return false;
      }
      // When a name appears twice under one key, the later line wins but takes the earlier one's
      // place.
      if (Value* existing = current->FindValue(v.name)) *existing = std::move(v);
      else current->values.push_back(std::move(v));
    } else {
      return false;
    }
  }
  return headerSeen;
}

// ---- Files -----------------------------------------------------------------

struct HiveFile {
  std::string folder;
  std::string file;
  mode_t mode;
};

// Guards storeFolderOverride, which any thread may change while others read it.
std::mutex storeFolderLock;
std::string storeFolderOverride;

// Works out the file afresh at each call, so an open handle follows a change of folder. The
// override is copied under the lock, which is let go before any path is built.
HiveFile HiveFileOf(int hive) {
  HiveFile h;
  {
    std::lock_guard<std::mutex> hold(storeFolderLock);
    h.folder = storeFolderOverride;
  }
  if (h.folder.empty()) h.folder = CommonAppDataDirectory() + "/registry";
  switch (hive) {
    case kClassesRoot:
      h.file = h.folder + "/classes.reg";
      h.mode = 0644;
      break;
    case kLocalMachine:
      h.file = h.folder + "/machine.reg";
      h.mode = 0644;
      break;
    case kUsers:
      h.file = h.folder + "/users.reg";
      h.mode = 0600;
      break;
    case kMachineSecrets:
      h.file = h.folder + "/secrets.reg";
      h.mode = 0600;
      break;
    // The current user's hive: the effective user id in the name gives each account its own file.
    default:
      h.file = h.folder + "/user-" + std::to_string(geteuid()) + ".reg";
      h.mode = 0600;
      break;
  }
  return h;
}

// Missing and failed are kept apart for writers: a missing store starts as an empty tree, while a
// failed one must not be replaced.
enum class LoadResult { kLoaded, kMissing, kFailed };

LoadResult LoadFile(const HiveFile& h, Key& root) {
  const std::string& file = h.file;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Just ENOENT counts as missing. With any other error, such as denied access, a store may well
  // exist, and treating it as empty would let a write discard its contents.
  if (fd < 0) return errno == ENOENT ? LoadResult::kMissing : LoadResult::kFailed;
  // A private hive whose file was left open to others (copied in by hand,
  // written by an older version) is closed to them as it is read: its keys
  // must not stay readable until the next write.
  struct stat st {};
  if ((h.mode & 077) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) != 0) {
    fchmod(fd, st.st_mode & 0700);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return LoadResult::kFailed;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return Parse(text, root) ? LoadResult::kLoaded : LoadResult::kFailed;
}

// Loads a hive for reading: a missing or unreadable store reads as empty.
void LoadForRead(int hive, Key& root) {
  // A failed parse may have left some keys in root, so it is reset; a missing file leaves it
  // untouched.
  if (LoadFile(HiveFileOf(hive), root) == LoadResult::kFailed) root = Key();
}

// Replaces the store file whole: a reader sees the old store or the new one,
// never a mix, and the rename survives a crash.
bool ReplaceFile(const HiveFile& h, const std::string& data) {
  return port::WriteFileAtomically(h.file.c_str(), data.data(), data.size(), h.mode);
}

// Runs change on the hive's tree under the hive's write lock and stores the
// result when change reports a modification. change returns false to fail
// the whole operation (nothing is written then).
template <typename Change>
bool ModifyHive(int hive, Change change) {
  HiveFile h = HiveFileOf(hive);
  if (!EnsureDirectory(CommonAppDataDirectory(), 0755) || !EnsureDirectory(h.folder, 0755)) return false;
  // The lock is on a file of its own because a write renames a new file over the hive. A lock on
  // the hive file would stay with the replaced one, and the next writer could lock the new file at
  // the same time.
  std::string lockName = h.file + ".lock";
  int lockFd = open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, h.mode);
  if (lockFd < 0) return false;
  // flock belongs to the open file, and each call opens its own, so this also keeps threads of one
  // process apart. It waits without limit and starts again when a signal interrupts it.
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lockFd);
      return false;
    }
  }
  bool ok = false;
  Key root;
  // The load must come after the lock is taken; a tree read earlier could lack another writer's
  // change and would undo it when stored.
  LoadResult loaded = LoadFile(h, root);
  if (loaded != LoadResult::kFailed) {
    bool modified = false;
    ok = change(root, modified);
    // A change that succeeds without modifying anything, such as creating a key that exists,
    // returns true and leaves the file alone.
    if (ok && modified) ok = ReplaceFile(h, Serialize(root));
  }
  flock(lockFd, LOCK_UN);
  close(lockFd);
  return ok;
}

// Reads through the pointer, so it can refuse null and a bad hive number but not a handle that was
// already closed.
bool ValidHandle(HKEY key) {
  if (!key) return false;
  return key->hive >= 0 && key->hive < kHiveCount;
}

// Builds the full path from the hive root: a handle on "Software" with "Orvane\Sync" gives three
// components. On false, path is unchanged.
bool Extend(HKEY key, const char* subKey, std::vector<std::string>& path) {
  std::vector<std::string> parts;
  if (!ValidHandle(key) || !SplitKeyPath(subKey, parts)) return false;
  path = key->path;
  path.insert(path.end(), parts.begin(), parts.end());
  return true;
}

}  // namespace

HKEY RegistryOpenKey(HKEY key, const char* subKey, REGSAM access) {
  std::vector<std::string> path;
  if (!Extend(key, subKey, path)) return nullptr;
  Key root;
  LoadForRead(key->hive, root);
  // The tree is needed just to prove that the key exists; the handle keeps the path, and later
  // calls load the hive again.
  if (!Walk(&root, path)) return nullptr;
  return new RegistryKeyHandle{key->hive, false, access, std::move(path)};
}

void RegistryCloseKey(HKEY key) {
  if (key && !key->predefined) delete key;
}

bool RegistryCreateKey(HKEY key, const char* subKey) {
  std::vector<std::string> path;
  if (!Extend(key, subKey, path)) return false;
  return ModifyHive(key->hive, [&](Key& root, bool& modified) {
    // The key the handle names must still exist; only below it are keys made.
    Key* at = Walk(&root, key->path);
    if (!at) return false;
    // Starts at the first component below the handle's key. With one component in the handle and
    // three in path, it visits indexes 1 and 2.
    for (size_t i = key->path.size(); i < path.size(); ++i) {
      Key* child = at->Child(path[i]);
      if (!child) {
        child = at->AddChild(path[i]);
        modified = true;
      }
      at = child;
    }
    return true;
  });
}

bool RegistryEnumKey(HKEY key, int index, std::string& name) {
  // A negative index must be refused here, since the cast to size_t below would turn it into a
  // huge number.
  if (!ValidHandle(key) || !(key->access & KEY_ENUMERATE_SUB_KEYS) || index < 0) return false;
  Key root;
  LoadForRead(key->hive, root);
  Key* at = Walk(&root, key->path);
  // The bound is checked before the iterator moves, as advancing past the end is undefined. The
  // hive is loaded again for each index, so keys added or deleted between calls shift the
  // numbering.
  if (!at || static_cast<size_t>(index) >= at->children.size()) return false;
  auto it = at->children.begin();
  std::advance(it, index);
  name = it->second->name;
  return true;
}

bool RegistrySetValue(HKEY key, const char* valueName, uint32 type, const std::string& data) {
  if (!ValidHandle(key) || !(key->access & KEY_SET_VALUE)) return false;
  std::string name = valueName ? valueName : "";
  return ModifyHive(key->hive, [&](Key& root, bool& modified) {
    Key* at = Walk(&root, key->path);
    if (!at) return false;
    Value* v = at->FindValue(name);
    if (!v) {
      // A new value goes to the end. Replacing one below changes its type and data but keeps its
      // place and the spelling of its name.
      at->values.push_back(Value{name, type, data});
    } else {
      v->type = type;
      v->data = data;
    }
    modified = true;
    return true;
  });
}

bool RegistryQueryValue(HKEY key, const char* valueName, uint32& type, std::string& data) {
  if (!ValidHandle(key) || !(key->access & KEY_QUERY_VALUE)) return false;
  Key root;
  LoadForRead(key->hive, root);
  Key* at = Walk(&root, key->path);
  if (!at) return false;
  Value* v = at->FindValue(valueName ? valueName : "");
  if (!v) return false;
  type = v->type;
  data = v->data;
  return true;
}

bool RegistryDeleteValue(HKEY key, const char* valueName) {
  if (!ValidHandle(key) || !(key->access & KEY_SET_VALUE)) return false;
  const std::string folded = FoldName(valueName ? valueName : "");
  return ModifyHive(key->hive, [&](Key& root, bool& modified) {
    Key* at = Walk(&root, key->path);
    if (!at) return false;
    for (auto it = at->values.begin(); it != at->values.end(); ++it) {
      if (FoldName(it->name) == folded) {
        at->values.erase(it);
        modified = true;
        // Must return at once, because erase has invalidated the iterator.
        return true;
      }
    }
    return false;
  });
}

bool RegistryDeleteKey(HKEY key, const char* subKey) {
  std::vector<std::string> path;
  // The length test refuses a subKey that names the handle's own key, and ensures that path has a
  // last component to split off below.
  if (!Extend(key, subKey, path) || path.size() <= key->path.size()) return false;
  return ModifyHive(key->hive, [&](Key& root, bool& modified) {
    std::vector<std::string> parentPath(path.begin(), path.end() - 1);
    Key* parent = Walk(&root, parentPath);
    if (!parent) return false;
    auto it = parent->children.find(FoldName(path.back()));
    // A key with children is refused; erasing it would destroy the whole subtree through the
    // unique_ptrs.
    if (it == parent->children.end() || !it->second->children.empty()) return false;
    parent->children.erase(it);
    modified = true;
    return true;
  });
}

void SetRegistryStoreFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(storeFolderLock);
  // Takes effect from the next call that works out a hive file; an operation under way keeps the
  // paths it began with.
  storeFolderOverride = folder;
}

std::string RegistryStoreFile(HKEY key) {
  if (!ValidHandle(key)) return "";
  return HiveFileOf(key->hive).file;
}

}  // namespace port
