#include "foundation/system/TRegistryKey.h"

#include <string>
#include <vector>

#include "foundation/strings/TamberUnicode.h"

namespace {

// Names and values pass through buffers of this many UTF-16 units, the NUL
// included.
constexpr int kRegistryUnits = 1024;

// A null name is the empty name (the key itself, or the default value).
const char* OrEmpty(const char* text) { return text ? text : ""; }

// True when text fits the registry's buffer; units (when given) receives its
// UTF-16 form without the NUL.
bool ConvertName(const char* text, std::vector<char16_t>* units = nullptr) {
  char16_t buffer[kRegistryUnits];
  int length = 0;
  if (!TamberUnicode::UTF8ToUTF16(OrEmpty(text), buffer, kRegistryUnits, &length)) return false;
  if (units) units->assign(buffer, buffer + length);
  return true;
}

}  // namespace

TRegistryKey::TRegistryKey(HKEY root, const char* subKey, REGSAM access) : key(nullptr), open(false) {
  Open(root, subKey, access);
}

TRegistryKey::~TRegistryKey() { Close(); }

bool TRegistryKey::Open(HKEY root, const char* subKey, REGSAM access) {
  Close();
  if (!ConvertName(subKey)) return false;
  key = port::RegistryOpenKey(root, OrEmpty(subKey), access);
  open = key != nullptr;
  return open;
}

void TRegistryKey::Close() {
  if (open) port::RegistryCloseKey(key);
  key = nullptr;
  open = false;
}

bool TRegistryKey::CreateSubKey(const char* name) {
  if (!open || !ConvertName(name)) return false;
  return port::RegistryCreateKey(key, OrEmpty(name));
}

bool TRegistryKey::EnumSubKey(int& index, CStr& name) {
  if (!open) return false;
  std::string child;
  bool found = port::RegistryEnumKey(key, index, child);
  ++index;
  // A name that would not fit the listing buffer is an error of that entry.
  if (!found || !ConvertName(child.c_str())) return false;
  name = child.c_str();
  return true;
}

bool TRegistryKey::SetString(const char* valueName, const char* value) {
  if (!open || !ConvertName(valueName)) return false;
  std::vector<char16_t> units;
  // A value beyond the buffer is refused rather than stored cut short.
  if (!ConvertName(value, &units)) return false;
  units.push_back(0);
  std::string data;
  data.reserve(units.size() * 2);
  for (char16_t u : units) {
    data += static_cast<char>(u & 0xFF);
    data += static_cast<char>(u >> 8);
  }
  return port::RegistrySetValue(key, OrEmpty(valueName), REG_SZ, data);
}

bool TRegistryKey::GetString(const char* valueName, CStr& value) {
  if (!open || !ConvertName(valueName)) return false;
  uint32 type = REG_NONE;
  std::string data;
  if (!port::RegistryQueryValue(key, OrEmpty(valueName), type, data)) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // size / 2 + 1 units with the last one NUL: a value stored without its
  // terminator still reads as a whole text.
  size_t count = data.size() / 2;
  std::vector<char16_t> units(count + 1, 0);
  for (size_t i = 0; i < count; ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                     (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  CStr text;
  if (!TamberUnicode::UTF16ToUTF8(units.data(), text)) return false;
  value = text;
  return true;
}

bool DeleteRegistryKey(HKEY root, const char* subKey) {
  if (!subKey || !ConvertName(subKey)) return false;
  return port::RegistryDeleteKey(root, subKey);
}
