/*
 * Turns typed settings into XML elements and back. Each simple value looks up its own child
 * element by name, takes over its text and "modified" mark, and leaves its current value alone
 * when the element is absent. Aggregates pass the same load or save call, with the key, down to
 * the items registered through SetChildArray. SetValue raises the modified flag on a real change,
 * and saving writes that flag out as an attribute. Secrets that cannot be decrypted load as empty,
 * but their stored text is kept beside the value so that the next save does not destroy them.
 */
#include "config/ConfigItem.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/security/CProtectedData.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"

namespace {

// The length must equal the number of characters in the literal, since it serves both as the
// comparison length and as the offset of the encrypted text behind it.
constexpr char kEncryptedPrefix[] = "ENCRYPTED:";
constexpr int kEncryptedPrefixLength = 10;
constexpr char kProtectedPrefix[] = "PROTECTED:";
constexpr int kProtectedPrefixLength = 10;

// A name, its value and a closing null, the form in which AddChild is given attributes.
const char* gModifiedAttributes[] = {"modified", "1", nullptr};

// strtol's reading of a stored number: leading digits, anything else 0.
int ParseDecimal(const char* text) {
  // Leading spaces and a sign are read too: " -5x" gives -5.
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

}  // namespace

// Saving calls this when AddChild returns null, so that a document with a missing element is not
// taken for a complete one.
void ThrowPoolExhausted() { throw std::bad_alloc(); }

// ---- ConfigItem -------------------------------------------------------------

const char** ConfigItem::GetXMLAttributes() const {
  // An unmodified item gets no attribute at all, which IsModifiedInXML reads back as "0".
  return IsModified() ? gModifiedAttributes : nullptr;
}

// Only the exact text "1" counts as modified; a missing attribute falls back to "0".
bool ConfigItem::IsModifiedInXML(const TXMLElement* element) const {
  const char* flag = element->GetAttribute("modified", "0");
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

// Returns the new element so that arrays and aggregates, which pass a null text, can append their
// entries beneath it.
TXMLElement* ConfigItem::AddElement(TXMLElement* parent, const char* text) const {
  TXMLElement* element = parent->AddChild(name, text, GetXMLAttributes());
  if (element == nullptr) ThrowPoolExhausted();
  return element;
}

// ---- ConfigString -----------------------------------------------------------

ConfigString::ConfigString(const char* name, const char* defaultValue)
    : ConfigBase(name), value(defaultValue) {}

ConfigString::ConfigString(const ConfigString& source, bool keepModified)
    : ConfigBase(source, keepModified), value(source.value) {}

void ConfigString::SetValue(const CStr& newValue) {
  // A value the caller sets replaces a secret that could not be read, even
  // an equal (empty) one: that is how a user clears it.
  const bool forgotten = ForgetUndecryptedText();
  // After a failed decryption the value is empty, so setting "" compares equal; forgotten is what
  // still lets the call through to raise the flag.
  if (value.EqualsCStr(newValue) && !forgotten) return;
  value = newValue;
  modified = true;
}

// Changes the value without raising modified. An equal value returns before ForgetUndecryptedText,
// so storing "" over an unreadable secret keeps its stored text, unlike SetValue.
void ConfigString::StoreValue(const CStr& newValue) {
  if (value.EqualsCStr(newValue)) return;
  value = newValue;
  ForgetUndecryptedText();
}

// Returns 1 when the element was found, else 0 with value and flag untouched, which is how
// defaults survive a load. The flag comes from the XML, not from comparing old and new text.
int ConfigString::LoadFromXML(const TXMLElement* parent, const char*, int) {
  const TXMLElement* element = TXMLElement::FindChild(parent, name);
  if (element == nullptr) return 0;
  value = element->GetText();
  modified = IsModifiedInXML(element);
  return 1;
}

void ConfigString::SaveToXML(TXMLElement* parent, const char*) const { AddElement(parent, value); }

// ---- ConfigEncryptedString --------------------------------------------------

ConfigEncryptedString::ConfigEncryptedString(const char* name, const char* defaultValue)
    : ConfigString(name, defaultValue) {}

// The unreadable stored text is copied whatever keepModified says; without it, saving the copy
// would write an empty secret.
ConfigEncryptedString::ConfigEncryptedString(const ConfigEncryptedString& source, bool keepModified)
    : ConfigString(source, keepModified), undecryptedText(source.undecryptedText) {}

// With a null key the value is returned in plain text, and an empty value gets no prefix, so it
// stays recognisably empty in the XML.
CStr ConfigEncryptedString::EncryptSettingsString(const char* value, const char* key) {
  if (key == nullptr || value == nullptr || value[0] == 0) return CStr(value);
  CStr stored(kEncryptedPrefix);
  stored += EncryptWithPassword(value, key);
  return stored;
}

// False means that the prefix was present but the key was null or did not decrypt the text; value
// is then empty. A null stored text is read as an empty plain value and gives true.
bool ConfigEncryptedString::DecryptSettingsString(const char* stored, const char* key, CStr& value) {
  if (stored == nullptr) stored = "";
  if (std::strncmp(stored, kEncryptedPrefix, kEncryptedPrefixLength) != 0) {
    // Plain values written by hand are accepted and encrypted at the next save.
    value = stored;
    return true;
  }
  // Decrypts into a local so that value is assigned only after success.
  CStr plain;
  if (key != nullptr && DecryptWithPassword(stored + kEncryptedPrefixLength, key, plain)) {
    value = plain;
    return true;
  }
  value.SetToSharedEmpty();
  if (g_debugLevel >= 3) {
    // Made for the report only; loading goes on with the empty value.
    OVException warning(xSettingsDecryptionFailed, __FILE__, __LINE__,
                        "ConfigEncryptedString::GetDecryptedSettingsString",
                        "xSettingsDecryptionFailed");
    TDebugLogLock lock;
    ReportError(1, &warning, "Failed to decrypt configuration setting: %s", stored);
  }
  return false;
}

// Drops the success result: the caller cannot tell an unreadable secret from an empty one.
CStr ConfigEncryptedString::GetDecryptedSettingsString(const char* stored, const char* key) {
  CStr value;
  DecryptSettingsString(stored, key, value);
  return value;
}

int ConfigEncryptedString::LoadFromXML(const TXMLElement* parent, const char* key, int) {
  const TXMLElement* element = TXMLElement::FindChild(parent, name);
  if (element == nullptr) return 0;
  const char* stored = element->GetText();
  // Each load renews undecryptedText together with value, so a text kept from an earlier load
  // cannot be written back over a newer secret. An unreadable secret still counts as loaded and
  // returns 1.
  if (DecryptSettingsString(stored, key, value))
    undecryptedText.SetToSharedEmpty();
  else
    undecryptedText = stored;
  modified = IsModifiedInXML(element);
  return 1;
}

void ConfigEncryptedString::SaveToXML(TXMLElement* parent, const char* key) const {
  // A non-empty value takes precedence over the kept text. The kept text goes out unchanged even
  // with a null key, prefix included.
  if (value.IsEmpty() && undecryptedText.NotEmpty()) {
    // Still the secret that could not be read: write it back as it was stored.
    AddElement(parent, undecryptedText);
    return;
  }
  AddElement(parent, EncryptSettingsString(value, key));
}

// ---- ConfigProtectedString --------------------------------------------------

ConfigProtectedString::ConfigProtectedString(const char* name, const char* defaultValue)
    : ConfigString(name, defaultValue) {}

ConfigProtectedString::ConfigProtectedString(const ConfigProtectedString& source, bool keepModified)
    : ConfigString(source, keepModified) {}

// The setting's name goes into the encryption call, and LoadFromXML passes its own name when
// decrypting, so both sides must use the same one.
CStr ConfigProtectedString::GetProtectedSettingsString(const char* name, const char* value,
                                                       int allowUserInteraction) {
  try {
    CStr stored(kProtectedPrefix);
    stored += EncryptSettingsData(name, value, allowUserInteraction);
    return stored;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int ConfigProtectedString::LoadFromXML(const TXMLElement* parent, const char*, int) {
  const TXMLElement* element = TXMLElement::FindChild(parent, name);
  if (element == nullptr) return 0;
  const char* text = element->GetText();
  if (std::strncmp(text, kProtectedPrefix, kProtectedPrefixLength) == 0) {
    try {
      // A failure throws before value and modified are assigned, whereas ConfigEncryptedString
      // turns a failure into an empty value and goes on.
      value = DecryptSettingsData(name, text + kProtectedPrefixLength);
    } catch (OVException& e) {
      OV_RETHROW(e);
    }
  } else {
    value = text;
  }
  modified = IsModifiedInXML(element);
  return 1;
}

void ConfigProtectedString::SaveToXMLProtected(TXMLElement* parent, const char*, bool plain,
                                               int allowUserInteraction) const {
  // The plain form has no prefix, so LoadFromXML takes it back as it stands.
  if (plain) {
    AddElement(parent, value);
    return;
  }
  // Protect first so that a failure appends nothing.
  CStr stored = GetProtectedSettingsString(name, value, allowUserInteraction);
  AddElement(parent, stored);
}

// ---- ConfigStringArray ------------------------------------------------------

ConfigStringArray::ConfigStringArray(const char* name) : ConfigBase(name), values(50, 25) {}

ConfigStringArray::ConfigStringArray(const ConfigStringArray& source, bool keepModified)
    : ConfigBase(source, keepModified), values(1, 25) {
  values.AddAll(source.values);
}

void ConfigStringArray::SetValue(const TamberStringArray& newValues) {
  // As with a single secret: entries the caller sets replace stored texts
  // that could not be read, even when they equal the (empty) entries shown.
  bool same = !ForgetUndecryptedTexts() && newValues.GetCount() == values.GetCount();
  // The counts already match when the loop runs, so i is valid in both arrays. Order matters: a, b
  // against b, a is a change.
  for (int i = 0; same && i < values.GetCount(); ++i)
    same = values.GetAt(i)->EqualsCStr(*newValues.GetAt(i));
  if (same) return;
  modified = true;
  values.RemoveAll(true);
  values.AddAll(newValues);
}

CStr ConfigStringArray::LoadEntry(const char* stored, const char*, int) { return CStr(stored); }

CStr ConfigStringArray::SaveEntry(const CStr& entry, const char*, int) const { return entry; }

int ConfigStringArray::LoadFromXML(const TXMLElement* parent, const char* key, int) {
  const TXMLElement* element = TXMLElement::FindChild(parent, name);
  if (element == nullptr) return 0;
  // The loaded entries replace the old ones, so an element without children gives an empty list.
  values.RemoveAll(true);
  auto& children = const_cast<TXMLElement*>(element)->children;
  int index = 0;
  // Every child becomes an entry, whatever its element name. The index counts from 0 in document
  // order and ties each entry to its slot in undecryptedTexts.
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child))
    values.Add(LoadEntry(child->GetText(), key, index++));
  modified = IsModifiedInXML(element);
  return 1;
}

void ConfigStringArray::SaveToXML(TXMLElement* parent, const char* key) const {
  // The modified mark sits on the enclosing element; the single entries are written without
  // attributes.
  TXMLElement* element = AddElement(parent, nullptr);
  for (int i = 0; i < values.GetCount(); ++i) {
    CStr stored = SaveEntry(*values.GetAt(i), key, i);
    if (element->AddChild("value", stored, nullptr) == nullptr) ThrowPoolExhausted();
  }
}

// ---- ConfigEncryptedStringArray ---------------------------------------------

ConfigEncryptedStringArray::ConfigEncryptedStringArray(const char* name)
    : ConfigStringArray(name), undecryptedTexts(50, 25) {}

ConfigEncryptedStringArray::ConfigEncryptedStringArray(const ConfigEncryptedStringArray& source,
                                                       bool keepModified)
    : ConfigStringArray(source, keepModified), undecryptedTexts(1, 25) {
  undecryptedTexts.AddAll(source.undecryptedTexts);
}

int ConfigEncryptedStringArray::LoadFromXML(const TXMLElement* parent, const char* key, int flags) {
  // When the element is absent the base class keeps its entries, so their undecrypted texts must
  // stay as well; hence this check before clearing.
  if (TXMLElement::FindChild(parent, name) == nullptr) return 0;
  undecryptedTexts.RemoveAll(true);
  return ConfigStringArray::LoadFromXML(parent, key, flags);
}

// Readable entries hold "" in their slot, so the number of slots says nothing. With three entries
// of which the second is unreadable, the slots are "", its text and "", and the result is true.
bool ConfigEncryptedStringArray::ForgetUndecryptedTexts() {
  bool any = false;
  for (int i = 0; !any && i < undecryptedTexts.GetCount(); ++i) {
    const CStr* kept = undecryptedTexts.GetAt(i);
    any = kept != nullptr && kept->NotEmpty();
  }
  undecryptedTexts.RemoveAll(true);
  return any;
}

CStr ConfigEncryptedStringArray::LoadEntry(const char* stored, const char* key, int index) {
  CStr entry;
  bool readable = ConfigEncryptedString::DecryptSettingsString(stored, key, entry);
  // A slot is filled for readable entries too, which keeps both arrays in step by index.
  undecryptedTexts.SetAt(index, new CStr(readable ? "" : stored));
  return entry;
}

CStr ConfigEncryptedStringArray::SaveEntry(const CStr& entry, const char* key, int index) const {
  const CStr* kept = undecryptedTexts.GetAt(index);
  // SetValue empties the list of kept texts, so an entry may have no slot; hence the null test.
  if (entry.IsEmpty() && kept != nullptr && kept->NotEmpty()) return *kept;
  return ConfigEncryptedString::EncryptSettingsString(entry, key);
}

// ---- ConfigInt --------------------------------------------------------------

ConfigInt::ConfigInt(const char* name, int defaultValue) : ConfigBase(name), value(defaultValue) {}

ConfigInt::ConfigInt(const ConfigInt& source, bool keepModified)
    : ConfigBase(source, keepModified), value(source.value) {}

void ConfigInt::SetValue(int newValue) {
  // An equal value leaves the flag as it was, and going back does not clear it: 5 to 6 to 5 stays
  // modified.
  if (newValue == value) return;
  value = newValue;
  modified = true;
}

int ConfigInt::LoadFromXML(const TXMLElement* parent, const char*, int) {
  const TXMLElement* element = TXMLElement::FindChild(parent, name);
  if (element == nullptr) return 0;
  // Text without digits gives 0, not the default. Ranges are left to the users of the value:
  // GetNextRunTime, for one, returns 0 for hour 24.
  value = ParseDecimal(element->GetText());
  modified = IsModifiedInXML(element);
  return 1;
}

void ConfigInt::SaveToXML(TXMLElement* parent, const char*) const {
  AddElement(parent, CStr::FromFormat("%d", value));
}

// ---- ConfigBool -------------------------------------------------------------

ConfigBool::ConfigBool(const char* name, bool defaultValue) : ConfigBase(name), value(defaultValue) {}

ConfigBool::ConfigBool(const ConfigBool& source, bool keepModified)
    : ConfigBase(source, keepModified), value(source.value) {}

void ConfigBool::SetValue(bool newValue) {
  if (newValue == value) return;
  value = newValue;
  modified = true;
}

int ConfigBool::LoadFromXML(const TXMLElement* parent, const char*, int) {
  const TXMLElement* element = TXMLElement::FindChild(parent, name);
  if (element == nullptr) return 0;
  // Only the number 1 is true; "2" and "true" both load as false.
  value = std::strtol(element->GetText(), nullptr, 10) == 1;
  modified = IsModifiedInXML(element);
  return 1;
}

void ConfigBool::SaveToXML(TXMLElement* parent, const char*) const {
  AddElement(parent, value ? "1" : "0");
}

// ---- ConfigAggregate --------------------------------------------------------

ConfigAggregate::ConfigAggregate(const char* name)
    : ConfigItem(name), children(nullptr), childCount(0) {}

// The source's child pointers refer to the source's own members, so the copy starts with none, and
// the derived constructor must register its items again, as ConfigBackupSchedule does.
ConfigAggregate::ConfigAggregate(const ConfigAggregate& source)
    : ConfigItem(source), children(nullptr), childCount(0) {}

// Frees the pointer array alone, not the items it points to.
ConfigAggregate::~ConfigAggregate() { delete[] children; }

void ConfigAggregate::SetChildArray(ConfigItem* const* items, int count) {
  // The new array is filled before the old one is freed, so a failed allocation leaves the old
  // list intact.
  ConfigItem** array = new ConfigItem*[count > 0 ? count : 1];
  for (int i = 0; i < count; ++i) array[i] = items[i];
  delete[] children;
  children = array;
  childCount = count;
}

// Computed from the children at each call; an aggregate without children is never modified.
bool ConfigAggregate::IsModified() const {
  for (int i = 0; i < childCount; ++i)
    if (children[i]->IsModified()) return true;
  return false;
}

int ConfigAggregate::LoadFromXML(const TXMLElement* parent, const char* key, int flags) {
  const TXMLElement* element = TXMLElement::FindChild(parent, name);
  if (element == nullptr) return 0;
  // The children's results are ignored: one missing from the XML keeps its present value. Each
  // finds its element by name, so the order in the document does not matter.
  for (int i = 0; i < childCount; ++i) children[i]->LoadFromXML(element, key, flags);
  // This is the number of registered children, not of those found.
  return childCount;
}

void ConfigAggregate::SaveToXML(TXMLElement* parent, const char* key) const {
  // The element carries the modified mark as soon as one child is modified.
  TXMLElement* element = AddElement(parent, nullptr);
  for (int i = 0; i < childCount; ++i) children[i]->SaveToXML(element, key);
}

// ---- BaseConfigFile ---------------------------------------------------------

BaseConfigFile::BaseConfigFile(const char* name)
    : ConfigAggregate(name), configEncryptionKey("configEncryptionKey", "") {}

// The key's value is copied without its modified flag, and the child list starts empty as in any
// aggregate copy.
BaseConfigFile::BaseConfigFile(const BaseConfigFile& source)
    : ConfigAggregate(source), configEncryptionKey(source.configEncryptionKey, false) {}
