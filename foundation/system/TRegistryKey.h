// TRegistryKey: one open key of the key store (foundation/port/RegistryStore.h
// holds the roots, the access rights and where each root is kept), with UTF-8
// names and string values.
//
// Names and values are limited to 1023 UTF-16 units, as the registry
// functions they stand in for; a longer name or value makes the call fail
// rather than be cut. Only string values are read and written here.
//
// A holder belongs to one thread; different holders may be used at once.
// Nothing throws: every operation reports failure by its result, and an
// operation on a holder that is not open returns false or does nothing.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/port/RegistryStore.h"

class TRegistryKey {
 public:
  // Opens subKey below root (an open key's handle or a root) with the
  // caller's access; IsOpen tells whether that worked.
  TRegistryKey(HKEY root, const char* subKey, REGSAM access);
  // Closes the key.
  ~TRegistryKey();
  TRegistryKey(const TRegistryKey&) = delete;
  TRegistryKey& operator=(const TRegistryKey&) = delete;

  // Closes a key held before, then opens subKey (null or "" opens root
  // itself). True when the key exists and is now open.
  bool Open(HKEY root, const char* subKey, REGSAM access);
  bool IsOpen() const { return open; }
  // Closes the key when open; afterwards the holder holds none.
  void Close();

  // Creates the child name (and any missing keys on its path) below this key,
  // or finds it when it exists, and lets go of it at once: the holder stays
  // on this key; open the child with Open and the access it needs.
  bool CreateSubKey(const char* name);

  // The name of the child at index (0 first, in listing order); index is
  // incremented whatever the outcome. False after the last child.
  bool EnumSubKey(int& index, CStr& name);

  // Stores value as a string value (REG_SZ) with its NUL; a null or empty
  // valueName sets the key's default value. Needs KEY_SET_VALUE.
  bool SetString(const char* valueName, const char* value);

  // Reads a string value (REG_SZ, or REG_EXPAND_SZ returned unexpanded).
  // False, with value unchanged, when the value is missing, of another type
  // or cannot be read. Needs KEY_QUERY_VALUE.
  bool GetString(const char* valueName, CStr& value);

  // The handle, for opening keys below this one.
  HKEY GetHandle() const { return key; }

 private:
  HKEY key;
  bool open;
};

// Deletes subKey below root with its values. A key that still has children
// is not deleted. True on success.
bool DeleteRegistryKey(HKEY root, const char* subKey);
