// The key store that stands in for the system registry on this platform.
//
// Keys form one tree per root ("hive"); each key holds named values of a type
// and raw bytes, as the registry does: string values are UTF-16LE with their
// NUL, double words four little-endian bytes. Key and value names are UTF-8,
// compared without regard to case and kept in the case first given. Subkeys
// are listed in the order of their upper-cased names.
//
// Each hive is one file in the folder "registry" under the common
// application-data folder (port::CommonAppDataDirectory()):
//
//   HKEY_LOCAL_MACHINE  machine.reg        0644  read by every user: the
//                                                switches that the service
//                                                writes for the file-manager
//                                                extension live here
//   HKEY_CLASSES_ROOT   classes.reg        0644
//   HKEY_USERS          users.reg          0600
//   HKEY_CURRENT_USER   user-<euid>.reg    0600
//   HKEY_MACHINE_SECRETS secrets.reg       0600  the machine's keys and
//                                                secrets (the keys of the
//                                                service's peers), which
//                                                only the account that
//                                                writes them may read
//
// A private (0600) hive file found with looser modes is closed to group and
// others when it is read, and every write sets the hive's mode exactly.
// The folders are created 0755 on the first write. Readers take no lock:
// every write builds the whole new file beside the old one, flushes it to
// disk and renames it into place, so a reader sees either the old store or
// the new one, never a part. Writers of one hive (threads or processes) are
// serialised by flock on "<file>.lock" for their whole read-change-write.
// A store file that cannot be parsed is never overwritten: writes to that
// hive fail until it is repaired or removed, and readers see it as empty.
//
// Handles: a root constant or a handle from RegistryOpenKey. A handle names
// a key by its path; it does not pin the key, so a key deleted after it was
// opened makes later calls on the handle fail. A handle belongs to one
// thread; different handles may be used at once. No function throws; every
// failure is reported by the result.
#pragma once

#include <string>

#include "foundation/TamberTypes.h"

struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;
using REGSAM = uint32;

// The roots. Always open; closing them does nothing.
extern HKEY const HKEY_CLASSES_ROOT;
extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_USERS;
// This platform's own root: HKEY_LOCAL_MACHINE's keys, in a file of their
// own that no other account reads.
extern HKEY const HKEY_MACHINE_SECRETS;

// Access rights of a handle, with the registry's numbers. Reading values
// needs KEY_QUERY_VALUE, listing subkeys KEY_ENUMERATE_SUB_KEYS and setting
// values KEY_SET_VALUE; the roots have every right.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Value types, with the registry's numbers.
inline constexpr uint32 REG_NONE = 0;
inline constexpr uint32 REG_SZ = 1;
inline constexpr uint32 REG_EXPAND_SZ = 2;
inline constexpr uint32 REG_BINARY = 3;
inline constexpr uint32 REG_DWORD = 4;

namespace port {

// Sub-key paths are components separated by '\'. A null or empty path names
// the key itself; a path starting with '\' or holding an empty component is
// refused; one trailing '\' is ignored.

// Opens subKey below key when it exists. The caller closes the result with
// RegistryCloseKey. Null when the key is missing, the path is refused or key
// is not a valid handle.
HKEY RegistryOpenKey(HKEY key, const char* subKey, REGSAM access);

// Frees a handle from RegistryOpenKey; null and the roots are ignored.
void RegistryCloseKey(HKEY key);

// Creates subKey below key with every missing key above it (an existing key
// is left as it is). True when the key exists afterwards.
bool RegistryCreateKey(HKEY key, const char* subKey);

// The name of the subkey at index (0 first) of key, in listing order. False
// past the end, for a missing key or without KEY_ENUMERATE_SUB_KEYS.
bool RegistryEnumKey(HKEY key, int index, std::string& name);

// Sets a value of key (null or "" names the key's default value), replacing
// one of the same name. False without KEY_SET_VALUE, for a missing key or
// when the store cannot be written.
bool RegistrySetValue(HKEY key, const char* valueName, uint32 type, const std::string& data);

// Reads a value of key. False, with type and data unchanged, when the value
// or the key is missing or the handle lacks KEY_QUERY_VALUE.
bool RegistryQueryValue(HKEY key, const char* valueName, uint32& type, std::string& data);

// Deletes the value valueName of key (null or "" names the default value).
// False without KEY_SET_VALUE, when the key or value is missing, or when the
// store cannot be written.
bool RegistryDeleteValue(HKEY key, const char* valueName);

// Deletes subKey below key with its values. False when it is missing, still
// has subkeys, subKey names key itself, or the store cannot be written.
bool RegistryDeleteKey(HKEY key, const char* subKey);

// Reads and writes every hive in folder instead of the common application
// data folder's "registry"; "" goes back to that. For a process that reads
// the store of a service other than its own account's (the file-manager
// extension, which follows the service serving its user). Any thread; a
// handle uses the folder in force at each call.
void SetRegistryStoreFolder(const std::string& folder);

// The file that holds key's hive; "" for an invalid handle.
std::string RegistryStoreFile(HKEY key);

}  // namespace port
