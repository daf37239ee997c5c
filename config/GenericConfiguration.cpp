/*
 * Keeps text entries in an ordered list and moves them to and from a small XML file. The typed
 * getters and setters all end in Find and SetString, so the rule that a key occurs once is kept in
 * one place; code that adds to the public entries list directly must keep it itself. Load merges
 * into what is there, and leaves a flag by which the next Save knows to set a damaged file aside.
 */
#include "config/GenericConfiguration.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "foundation/port/AtomicFile.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

constexpr const char kRootName[] = "MonitorConfiguration";
constexpr unsigned kSettingsFileMode = 0600;
constexpr unsigned kSettingsFolderMode = 0700;
constexpr size_t kMaxKeyLength = 255;

int ParseInt(const char* text) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  // Where long has 64 bits, "3000000000" is cut to 2147483647 here; without the clamp the cast
  // would give a negative number.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

}  // namespace

GenericConfiguration::~GenericConfiguration() { Clear(); }

void GenericConfiguration::Clear() { entries.RemoveAll(true); }

const OVMKeyValue* GenericConfiguration::Find(const char* key) const {
  if (key == nullptr) return nullptr;
  auto& list = const_cast<TamberList<OVMKeyValue, TNullMutex, 0>&>(entries);
  for (OVMKeyValue* entry = list.GetFirst(); entry != nullptr; entry = list.GetNext(entry)) {
    if (std::strcmp(entry->key, key) == 0) {
      // The walk is left before GetNext has returned null, so the iteration must be closed by
      // hand.
      list.EndIteration();
      return entry;
    }
  }
  return nullptr;
}

CStr GenericConfiguration::GetString(const char* key, const char* defaultValue) const {
  if (const OVMKeyValue* entry = Find(key)) return entry->value;
  return CStr(defaultValue != nullptr ? defaultValue : "");
}

void GenericConfiguration::SetString(const char* key, const char* value) {
  if (key == nullptr) return;
  if (auto* entry = const_cast<OVMKeyValue*>(Find(key))) {
    entry->value = value != nullptr ? value : "";
    return;
  }
  auto* entry = new OVMKeyValue;
  entry->key = key;
  entry->value = value != nullptr ? value : "";
  entries.AddTail(entry);
}

int GenericConfiguration::GetInt(const char* key, int defaultValue) const {
  const OVMKeyValue* entry = Find(key);
  return entry != nullptr ? ParseInt(entry->value) : defaultValue;
}

void GenericConfiguration::SetInt(const char* key, int value) {
  SetString(key, CStr::FromFormat("%d", value));
}

GenericConfiguration::Pair GenericConfiguration::GetSize(const char* key, Pair defaultValue) const {
  const OVMKeyValue* entry = Find(key);
  if (entry == nullptr) return defaultValue;
  const char* text = entry->value;
  const char* comma = std::strchr(text, ',');
  // "800,600" gives 800 and 600, "800" gives the default, and "800," gives 800 and 0, since no
  // digits read as 0.
  if (text[0] == 0 || comma == nullptr) return defaultValue;
  return Pair{ParseInt(text), ParseInt(comma + 1)};
}

void GenericConfiguration::SetSize(const char* key, Pair value) {
  SetString(key, CStr::FromFormat("%d,%d", value.first, value.second));
}

CStr GenericConfiguration::WindowKey(const char* name, const char* suffix) {
  std::string key = std::string(name != nullptr ? name : "") + suffix;
  // The cut falls on the end of the joined key, so it takes the suffix first: a 250-byte name with
  // ".cwidths" makes 258 bytes and keeps only ".cwid". Reader and writer must both build the key
  // here to find the same entry.
  if (key.size() > kMaxKeyLength) key.resize(kMaxKeyLength);
  return CStr(key.c_str());
}

std::vector<int> GenericConfiguration::GetColumnWidths(const char* name, int columnCount) const {
  std::vector<int> widths(columnCount > 0 ? static_cast<size_t>(columnCount) : 0, 0);
  // The tokenizer takes a writable pointer, hence the copy. For three columns "120,0,80" gives
  // 120, 0, 80, while "120,,80" gives 120, 0, 0.
  std::string text = static_cast<const char*>(GetString(WindowKey(name, ".cwidths"), ""));
  char* cursor = text.data();
  for (int column = 0; column < columnCount; ++column) {
    // An empty piece ends the list, as the tokenizer does at two commas.
    char* piece = NextToken(cursor, ',', &cursor);
    if (piece == nullptr) break;
    int width = ParseInt(piece);
    if (width > 0) widths[static_cast<size_t>(column)] = width;
  }
  return widths;
}

void GenericConfiguration::SetColumnWidths(const char* name, const std::vector<int>& widths) {
  std::string text;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(widths[i]);
  }
  SetString(WindowKey(name, ".cwidths"), text.c_str());
}

void GenericConfiguration::Load(const char* path) {
  loadedFileWasDamaged_ = false;
  if (path == nullptr) return;
  struct stat info;
  // A file that is not there is no damage; without this test the failed parse below would set the
  // flag.
  if (::stat(path, &info) != 0) return;
  TXMLDocument document;
  TXMLElement* root = nullptr;
  if (document.LoadFromFile(path)) root = document.GetRoot();
  if (root == nullptr || strcasecmp(root->name.text, kRootName) != 0) {
    loadedFileWasDamaged_ = true;
    return;
  }
  for (TXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.GetNext(child)) {
    SetString(child->name.text, child->GetText());
  }
}

bool GenericConfiguration::Save(const char* path) {
  if (path == nullptr) return false;
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, kRootName, nullptr, nullptr);
  if (root == nullptr) return false;
  for (OVMKeyValue* entry = entries.GetFirst(); entry != nullptr; entry = entries.GetNext(entry)) {
    root->AddChild(entry->key, entry->value, nullptr);
  }
  CStr text = document.WriteToString();
  if (!port::EnsureDirectory(FolderOf(path), kSettingsFolderMode)) return false;
  // The text is built and the folder made before this, so a failure there leaves the file and the
  // flag as they were. The rename replaces an older ".bad" file and keeps the old mode, which
  // chmod then sets. The flag is cleared even if the rename fails, so it is tried once per damaged
  // Load.
  if (loadedFileWasDamaged_) {
    // Kept once, for the user to look at; the next save starts over.
    std::string bad = std::string(path) + ".bad";
    if (std::rename(path, bad.c_str()) == 0) ::chmod(bad.c_str(), kSettingsFileMode);
    loadedFileWasDamaged_ = false;
  }
  return port::WriteFileAtomically(path, static_cast<const char*>(text), static_cast<size_t>(text.Len()),
                                   kSettingsFileMode);
}
