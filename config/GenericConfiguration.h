// The key/value settings on which the monitor's own settings store is built:
// an ordered list of entries, each a key and a value text, read from and
// written to one small XML file.
//
// Keys compare byte for byte and occur once; a new key is appended, an
// existing one keeps its place. Every value is text: the typed operations
// convert on the way in ("%d", "%d,%d") and out (strtol, clamped to 32 bits).
//
// The file: the declaration, the root "MonitorConfiguration", one child per
// entry (the key as element name, the value as its text), in store order. It
// is written whole through a temporary file that is flushed and renamed into
// place, mode 0600, so a crash leaves the old or the new settings; a file
// that is there but does not parse is kept beside it with ".bad" added before
// the next save replaces it, so the user can still see what was lost.
//
// Thread rule: no locking (TNullMutex); the owner uses the store from one
// thread at a time. Nothing here throws.
#pragma once

#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberList.h"

// One entry of a GenericConfiguration.
struct OVMKeyValue : public TamberListLinks<OVMKeyValue> {
  CStr key;
  CStr value;
};

class GenericConfiguration {
 public:
  // An empty store.
  GenericConfiguration() = default;
  // Deletes every entry.
  virtual ~GenericConfiguration();
  GenericConfiguration(const GenericConfiguration&) = delete;
  GenericConfiguration& operator=(const GenericConfiguration&) = delete;

  // Merges every child of the file's root into the store (SetString): the
  // later of two equal keys wins and keeps the first one's place. A missing
  // file, one that does not parse or has another root loads nothing; entries
  // already present stay. path is a full path (the caller resolves it).
  void Load(const char* path);

  // Writes the whole store to path (mode 0600, folder created 0700). When the
  // file there did not parse at the last Load, it is first kept as
  // path + ".bad". False when the file could not be written; the old file then
  // stays whole.
  bool Save(const char* path);

  // Deletes every entry.
  void Clear();

  // The stored value (even when empty), else defaultValue, or "" for null.
  CStr GetString(const char* key, const char* defaultValue) const;
  // Replaces the value of key, or appends a new entry.
  void SetString(const char* key, const char* value);

  // strtol of the stored text in base 10, clamped to the int range (leading
  // blanks and a sign accepted, no digits give 0); defaultValue when absent.
  int GetInt(const char* key, int defaultValue) const;
  void SetInt(const char* key, int value);

  // Two numbers joined by a comma ("%d,%d"): the first is strtol of the text,
  // the second strtol of the text after the first comma. Absent, empty or
  // without a comma: the default.
  struct Pair {
    int first = 0;
    int second = 0;
    bool operator==(const Pair&) const = default;
  };
  Pair GetSize(const char* key, Pair defaultValue) const;
  Pair GetPoint(const char* key, Pair defaultValue) const { return GetSize(key, defaultValue); }
  void SetSize(const char* key, Pair value);
  void SetPoint(const char* key, Pair value) { SetSize(key, value); }

  // The widths stored under name + ".cwidths", for a list of columnCount
  // columns: one element per column, 0 where the column keeps its width (a
  // missing, zero, negative or non-numeric piece; the first empty piece ends
  // the list).
  std::vector<int> GetColumnWidths(const char* name, int columnCount) const;
  // Stores the widths joined by commas under name + ".cwidths".
  void SetColumnWidths(const char* name, const std::vector<int>& widths);

  // name + suffix, cut to 255 bytes as the window-state keys are.
  static CStr WindowKey(const char* name, const char* suffix);

  // The entries in order; the store owns them.
  TamberList<OVMKeyValue, TNullMutex, 0> entries;

 private:
  const OVMKeyValue* Find(const char* key) const;

  // The last Load found a file it could not read as settings.
  bool loadedFileWasDamaged_ = false;
};
