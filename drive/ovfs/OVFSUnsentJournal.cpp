/*
 * Keeps the entries in a map keyed by the copy's file name and mirrors it to one text file. Load
 * replaces the map with what Parse accepts, so it belongs before the first change: an earlier Put
 * would rewrite the file without the entries stored there. Put, Remove and Rename change the map,
 * then have WriteLocked write all of it through Format. Sync switches these rewrites to flushed
 * ones until the list is empty and its file gone, or until Load. Methods that take lock_ must not
 * call one another, as the mutex is not recursive.
 */
#include "drive/ovfs/OVFSUnsentJournal.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/port/AtomicFile.h"

namespace {

constexpr char kHeader[] = "ovfs-unsent 1";
constexpr char kFileName[] = "unsent";

int HexValue(char c) {
  // Upper-case digits are refused, so each byte has just one spelling, the one ToHex writes.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // As a negative char, byte 0xE9 shifted right by 4 would give a negative index; as unsigned char
  // it gives 14 and 9, written "e9".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool FromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    // out may already hold the bytes before the bad digit, so its content means nothing after
    // false.
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

bool IsJournalPathBelowOrAt(const std::string& path, const std::string& top) {
  // The character after top must be a slash, so "/a/b" is below "/a" and "/ab" is not; the size
  // test keeps that index inside path.
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

}  // namespace

OVFSUnsentJournal::OVFSUnsentJournal(const std::string& folder) : path_(folder + "/" + kFileName) {}

bool OVFSUnsentJournal::IsCopyName(const std::string& name) {
  // 16 hexadecimal digits, '-', 1 to 20 decimal digits, ".tmp".
  if (name.size() < 16 + 1 + 1 + 4 || name.size() > 16 + 1 + 20 + 4) return false;
  for (size_t i = 0; i < 16; ++i) {
    if (HexValue(name[i]) < 0) return false;
  }
  if (name[16] != '-' || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
  // The length limits above leave 1 to 20 characters here: a name of 22 characters has its single
  // digit at index 17.
  for (size_t i = 17; i < name.size() - 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::vector<OVFSUnsentEntry> OVFSUnsentJournal::Parse(const std::string& text, bool* understood) {
  std::vector<OVFSUnsentEntry> entries;
  if (understood != nullptr) *understood = false;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; start then lies past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      // Another version of the file is not understood: nothing in it is
      // taken.
      if (line != kHeader) return entries;
      if (understood != nullptr) *understood = true;
      first = false;
      continue;
    }
    const size_t tab1 = line.find('\t');
    if (tab1 == std::string::npos) continue;
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos || line.find('\t', tab2 + 1) != std::string::npos) continue;
    OVFSUnsentEntry entry;
    entry.localName = line.substr(0, tab1);
    if (!IsCopyName(entry.localName)) continue;
    if (!FromHex(line.substr(tab1 + 1, tab2 - tab1 - 1), &entry.remotePath)) continue;
    if (!FromHex(line.substr(tab2 + 1), &entry.attributes)) continue;
    // A remote path is absolute and holds no NUL byte.
    if (entry.remotePath.empty() || entry.remotePath[0] != '/' ||
        entry.remotePath.find('\0') != std::string::npos) {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string OVFSUnsentJournal::Format(const std::vector<OVFSUnsentEntry>& entries) {
  std::string text = std::string(kHeader) + "\n";
  for (const OVFSUnsentEntry& e : entries) {
    // Hexadecimal fields cannot contain a tab or a newline, whatever bytes the path holds. The
    // local name goes out as it is, and Parse drops a line whose name fails IsCopyName.
    text += e.localName + "\t" + ToHex(e.remotePath) + "\t" + ToHex(e.attributes) + "\n";
  }
  return text;
}

std::vector<OVFSUnsentEntry> OVFSUnsentJournal::Load(bool* understood) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
  flushing_ = false;
  flushed_ = false;
  // A missing file is the normal state of an empty list, hence true here; Parse gives its own
  // answer once a file has been read.
  if (understood != nullptr) *understood = true;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<OVFSUnsentEntry> entries = Parse(text, understood);
  // Of two lines with the same name the later one wins. The result is taken from the map, so it
  // has no duplicates and is sorted by name.
  for (const OVFSUnsentEntry& e : entries) entries_[e.localName] = e;
  std::vector<OVFSUnsentEntry> unique;
  for (const auto& [name, e] : entries_) unique.push_back(e);
  return unique;
}

bool OVFSUnsentJournal::Put(const OVFSUnsentEntry& entry) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(entry.localName);
  if (it != entries_.end() && it->second == entry) return true;
  entries_[entry.localName] = entry;
  return WriteLocked();
}

bool OVFSUnsentJournal::Remove(const std::string& localName) {
  std::lock_guard<std::mutex> hold(lock_);
  if (entries_.erase(localName) == 0) return true;
  return WriteLocked();
}

bool OVFSUnsentJournal::Rename(const std::string& oldPath, const std::string& newPath) {
  std::lock_guard<std::mutex> hold(lock_);
  bool changed = false;
  for (auto& [name, e] : entries_) {
    if (IsJournalPathBelowOrAt(e.remotePath, oldPath)) {
      // The map is keyed by local name, so changing remote paths leaves its order intact, and one
      // rewrite after the loop covers every moved entry.
      e.remotePath = newPath + e.remotePath.substr(oldPath.size());
      changed = true;
    }
  }
  return changed ? WriteLocked() : true;
}

bool OVFSUnsentJournal::Sync() {
  std::lock_guard<std::mutex> hold(lock_);
  if (entries_.empty()) return true;
  // Set before the write, because WriteLocked picks its writer by it. It stays set when the write
  // fails: flushed_ is then false, and another Sync tries again instead of reporting success.
  flushing_ = true;
  return flushed_ || WriteLocked();
}

bool OVFSUnsentJournal::Contains(const std::string& localName) {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.count(localName) != 0;
}

size_t OVFSUnsentJournal::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

std::vector<OVFSUnsentEntry> OVFSUnsentJournal::Entries() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<OVFSUnsentEntry> out;
  for (const auto& [name, e] : entries_) out.push_back(e);
  return out;
}

// The caller must hold lock_.
bool OVFSUnsentJournal::WriteLocked() {
  if (entries_.empty()) {
    // An empty list needs no file; a missing file reads as one.
    if (std::remove(path_.c_str()) == 0 || errno == ENOENT) {
      flushing_ = false;
      flushed_ = false;
      return true;
    }
  }
  // An empty list gets here only when the file could not be removed; the file then becomes a lone
  // header line, which reads back as no entries.
  std::vector<OVFSUnsentEntry> all;
  for (const auto& [name, e] : entries_) all.push_back(e);
  const std::string text = Format(all);
  // A rewrite that was not flushed may leave an empty file after a power
  // cut: fine while no entry in it was promised to survive one.
  const bool written = flushing_ ? port::WriteFileAtomically(path_.c_str(), text.data(), text.size(), 0600)
                                 : port::WriteFileAtomicallyUnflushed(path_.c_str(), text.data(), text.size(), 0600);
  // A failed or unflushed write clears the mark, so Sync cannot take an earlier flush for one of
  // the current list.
  flushed_ = written && flushing_;
  return written;
}
