// The configuration item family: every setting of the service is an item that
// knows its XML element name, remembers whether it was changed, and loads
// itself from and saves itself to an element of a TXMLDocument.
//
// Scalar items (string, encrypted string, protected string, string list,
// integer, enumeration, boolean) are grouped into records (ConfigAggregate
// subclasses), records into lists (ConfigList<T>). The modified flag travels
// with every item as the attribute modified="1", so a configuration keeps its
// change marks across the XML-RPC channel and across a save and a load of the
// settings file.
//
// Thread rule: items, records and lists have no locks of their own. A
// configuration object is used by one thread at a time.
//
// Failures: a missing element is never an error (the item keeps its value).
// Secrets that do not decrypt load as empty with a warning; protected texts
// that do not unprotect throw OVException 40, protection failures on saving
// throw 41. An XML pool that runs out of memory throws std::bad_alloc.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/strings/TamberStringArray.h"

// Bit 0 of the flags handed down by LoadFromXML: records give themselves and
// their nested records new per-process identifiers.
constexpr int kConfigLoadRenumber = 1;

// Throws std::bad_alloc: an XML document's pool could not hold a new element.
[[noreturn]] void ThrowPoolExhausted();

// The root of the family: a name that is also the XML element name.
class ConfigItem {
 public:
  // name must point at text that outlives the item (normally a literal); it
  // is never copied, and copies of the item share it.
  explicit ConfigItem(const char* name) : name(name) {}
  ConfigItem(const ConfigItem& source) : name(source.name) {}
  ConfigItem& operator=(const ConfigItem&) = delete;
  virtual ~ConfigItem() = default;

  // True when the value was changed (records: when any member was).
  virtual bool IsModified() const = 0;

  // Finds this item's element among parent's children (name compared
  // ignoring ASCII case) and loads from it. Returns non-zero when the element
  // was found (records: their child count), 0 when not; when not found
  // nothing changes. key is the configuration key for encrypted items (null:
  // none); flags go unchanged to every nested item.
  virtual int LoadFromXML(const TXMLElement* parent, const char* key, int flags) = 0;

  // Appends this item's element to parent; encrypted items are written under
  // key (null: in plain text).
  virtual void SaveToXML(TXMLElement* parent, const char* key) const = 0;

  // The attribute array for the XML writer: {"modified", "1", null} when
  // IsModified(), else null. The array is static; never freed.
  virtual const char** GetXMLAttributes() const;

  // True when element's attribute "modified" (any ASCII case) is exactly "1".
  virtual bool IsModifiedInXML(const TXMLElement* element) const;

  const char* GetName() const { return name; }

 protected:
  // Appends parent's child named like this item with the given text and the
  // attributes of GetXMLAttributes. Throws std::bad_alloc when the
  // document's pool is exhausted.
  TXMLElement* AddElement(TXMLElement* parent, const char* text) const;

  const char* name;
};

// An item with its own modified flag.
class ConfigBase : public ConfigItem {
 public:
  explicit ConfigBase(const char* name) : ConfigItem(name), modified(false) {}
  ConfigBase(const ConfigBase& source, bool keepModified)
      : ConfigItem(source), modified(keepModified ? source.modified : false) {}

  bool IsModified() const override { return modified; }

 protected:
  bool modified;
};

// A text value.
class ConfigString : public ConfigBase {
 public:
  ConfigString(const char* name, const char* defaultValue);
  ConfigString(const ConfigString& source, bool keepModified);

  const CStr& GetValue() const { return value; }
  // Stores value and sets the flag when it differs from the current value
  // byte for byte; an equal value changes nothing, except on a secret that
  // could not be decrypted, which any value set here replaces.
  void SetValue(const CStr& value);
  // Stores value without touching the flag (for values that are derived, not
  // chosen by the user).
  void StoreValue(const CStr& value);

  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;
  void SaveToXML(TXMLElement* parent, const char* key) const override;

 protected:
  // Called when a new value replaces the current one: an encrypted item
  // drops the stored text of a secret it could not decrypt. True when there
  // was one.
  virtual bool ForgetUndecryptedText() { return false; }

  CStr value;
};

// A secret: held in plain text, stored as "ENCRYPTED:" + the settings string
// cipher under the configuration key. A stored secret that does not decrypt
// (wrong or missing key) loads as "" but its stored text is kept and written
// back by every save, so a key problem never wipes the secret from the
// settings, until a value is set with SetValue (any value, "" included: so
// the user can clear it) or a different one with StoreValue.
class ConfigEncryptedString : public ConfigString {
 public:
  ConfigEncryptedString(const char* name, const char* defaultValue);
  ConfigEncryptedString(const ConfigEncryptedString& source, bool keepModified);

  // "ENCRYPTED:" + EncryptWithPassword(value, key); value itself when key is
  // null or value is empty.
  static CStr EncryptSettingsString(const char* value, const char* key);
  // The value of a stored text: a text without the "ENCRYPTED:" prefix is
  // the value itself; otherwise the decrypted rest. A null key or a failed
  // decryption gives "" and, at debug level 3 or more, a warning report.
  static CStr GetDecryptedSettingsString(const char* stored, const char* key);
  // The same, telling whether the stored text could be read (false only for
  // an "ENCRYPTED:" text that did not decrypt).
  static bool DecryptSettingsString(const char* stored, const char* key, CStr& value);

  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;
  void SaveToXML(TXMLElement* parent, const char* key) const override;

 protected:
  bool ForgetUndecryptedText() override {
    if (undecryptedText.IsEmpty()) return false;
    undecryptedText.SetToSharedEmpty();
    return true;
  }

 private:
  CStr undecryptedText;
};

// A text that may be stored protected by the operating system's data
// protection ("PROTECTED:" + base64 blob); used for the configuration key.
class ConfigProtectedString : public ConfigString {
 public:
  ConfigProtectedString(const char* name, const char* defaultValue);
  ConfigProtectedString(const ConfigProtectedString& source, bool keepModified);

  // "PROTECTED:" + EncryptSettingsData(name, value, allowUserInteraction).
  // Throws OVException 41 (xSettingsEncryptionFailed) when protection fails.
  static CStr GetProtectedSettingsString(const char* name, const char* value,
                                         int allowUserInteraction);

  // A "PROTECTED:" text is unprotected; any other text is the plain value.
  // Throws OVException 40 (xSettingsDecryptionFailed) when the text does not
  // unprotect; the value then keeps what it had.
  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;
  // SaveToXML (inherited) writes the plain value; this writes the plain value
  // when plain is true, else the protected form. key is not used. Throws
  // OVException 41 when protection fails; nothing is appended then.
  virtual void SaveToXMLProtected(TXMLElement* parent, const char* key, bool plain,
                                  int allowUserInteraction) const;
};

// A list of texts, saved as one "value" child per entry.
class ConfigStringArray : public ConfigBase {
 public:
  explicit ConfigStringArray(const char* name);
  ConfigStringArray(const ConfigStringArray& source, bool keepModified);

  const TamberStringArray& GetValue() const { return values; }
  int GetCount() const { return values.GetCount(); }
  // The entry at index, or null when out of range.
  const CStr* GetAt(int index) const { return values.GetAt(index); }
  // Replaces the entries by copies of the given ones and sets the flag when
  // the counts or any entry differ, or when the list kept stored texts that
  // could not be decrypted; otherwise changes nothing. The caller keeps its
  // array.
  void SetValue(const TamberStringArray& values);

  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;
  void SaveToXML(TXMLElement* parent, const char* key) const override;

 protected:
  // How one stored child text becomes an entry and one entry a stored text;
  // the encrypted list overrides both.
  virtual CStr LoadEntry(const char* stored, const char* key, int index);
  virtual CStr SaveEntry(const CStr& entry, const char* key, int index) const;
  // Called when SetValue is given entries: the encrypted list drops the
  // stored texts it could not decrypt. True when there were any.
  virtual bool ForgetUndecryptedTexts() { return false; }

  TamberStringArray values;
};

// A list of secrets, each entry stored like a ConfigEncryptedString. An
// entry whose stored text does not decrypt loads as "" and keeps its stored
// text, which is written back while the entry at that index stays "" and
// until SetValue is called (with any entries, the ones shown included).
class ConfigEncryptedStringArray : public ConfigStringArray {
 public:
  explicit ConfigEncryptedStringArray(const char* name);
  ConfigEncryptedStringArray(const ConfigEncryptedStringArray& source, bool keepModified);

  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;

 protected:
  CStr LoadEntry(const char* stored, const char* key, int index) override;
  CStr SaveEntry(const CStr& entry, const char* key, int index) const override;
  bool ForgetUndecryptedTexts() override;

 private:
  // Stored texts that did not decrypt, by entry index ("" where the entry
  // decrypted).
  TamberStringArray undecryptedTexts;
};

// A signed 32-bit value, saved as "%d", loaded with strtol (base 10; text
// that is not a number gives 0).
class ConfigInt : public ConfigBase {
 public:
  ConfigInt(const char* name, int defaultValue);
  ConfigInt(const ConfigInt& source, bool keepModified);

  int GetValue() const { return value; }
  // Stores value and sets the flag when it differs; else changes nothing.
  void SetValue(int value);
  // Stores value without touching the flag.
  void StoreValue(int v) { value = v; }

  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;
  void SaveToXML(TXMLElement* parent, const char* key) const override;

 protected:
  int value;
};

// An enumeration value: a ConfigInt whose getter answers in the enumeration
// type. No range check: any stored number loads as it is.
template <class E>
class ConfigEnum : public ConfigInt {
 public:
  ConfigEnum(const char* name, int defaultValue) : ConfigInt(name, defaultValue) {}
  ConfigEnum(const ConfigEnum& source, bool keepModified) : ConfigInt(source, keepModified) {}

  E GetValue() const { return static_cast<E>(value); }
};

// A boolean, saved as "1" or "0"; loads true only for text whose number is 1.
class ConfigBool : public ConfigBase {
 public:
  ConfigBool(const char* name, bool defaultValue);
  ConfigBool(const ConfigBool& source, bool keepModified);

  bool GetValue() const { return value; }
  // Stores value and sets the flag when it differs; else changes nothing.
  void SetValue(bool value);
  // Stores value without touching the flag.
  void StoreValue(bool v) { value = v; }

  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;
  void SaveToXML(TXMLElement* parent, const char* key) const override;

 protected:
  bool value;
};

// A record: an element holding the elements of its members in save order.
// Every record can be an element of one ConfigList (the link-0 pointers
// below); records that hold lists of records put their owner pointers in
// themselves.
//
// A record's constructors build its members and then call SetChildren with
// pointers to them, in save order, ended by a null pointer:
//   SetChildren(&jobName, &enabled, ..., &failureBackupScript, nullptr);
class ConfigAggregate : public ConfigItem {
 public:
  explicit ConfigAggregate(const char* name);
  // Copies only the name; the record's own copy constructor copies the
  // members and calls SetChildren.
  ConfigAggregate(const ConfigAggregate& source);
  ~ConfigAggregate() override;

  // True when any member is modified (records have no flag of their own).
  bool IsModified() const override;
  // The aggregate load: 0 when the element is absent; otherwise every member
  // loads from the element in save order and the member count is returned.
  // The record's own "modified" attribute is not read.
  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;
  // The record's element (attribute modified="1" when any member is), then
  // every member in save order under the same key.
  void SaveToXML(TXMLElement* parent, const char* key) const override;

  int GetChildCount() const { return childCount; }
  ConfigItem* GetChild(int index) const {
    return (index >= 0 && index < childCount) ? children[index] : nullptr;
  }

  // Links of the ConfigList that holds this record (TamberList link 0).
  ConfigAggregate* next[1] = {};
  ConfigAggregate* previous[1] = {};

 protected:
  // Takes pointers to the members as the save order, up to the first null
  // pointer (a trailing nullptr may end the list); replaces an earlier set.
  // The members are not owned through the array. A template rather than C
  // varargs so that every pointer is converted to ConfigItem* (a list's
  // ConfigItem part does not sit at the list's own address).
  template <class... Items>
  void SetChildren(Items... items) {
    ConfigItem* const list[] = {static_cast<ConfigItem*>(items)..., nullptr};
    int count = 0;
    while (list[count] != nullptr) ++count;
    SetChildArray(list, count);
  }

 private:
  void SetChildArray(ConfigItem* const* items, int count);

  ConfigItem** children;
  int childCount;
};

// A list of owned records of type T (a ConfigAggregate subclass with a
// default constructor, a copy constructor (source, keepModified) and an
// element name of its own). Saved as the list's element holding one "value"
// element per record, each holding the record's element. No locking
// (TNullMutex): callers serialise access. Iteration, count, GetAt,
// RemoveHead and the removal-safe walk are those of TamberList.
template <class T>
class ConfigList : public TamberList<T, TNullMutex, 0>, public ConfigItem {
  using Base = TamberList<T, TNullMutex, 0>;

 public:
  explicit ConfigList(const char* name) : ConfigItem(name), modified(false) {}
  // Copies every record in order with T's copy constructor (record,
  // keepModified).
  ConfigList(const ConfigList& source, bool keepModified)
      : ConfigItem(source), modified(false) {
    ConfigList& from = const_cast<ConfigList&>(source);
    for (T* record = from.GetFirst(); record != nullptr; record = from.GetNext(record))
      Base::AddTail(new T(*record, keepModified));
    modified = keepModified ? source.modified : false;
  }
  // Deletes every record.
  ~ConfigList() override { Base::RemoveAll(true); }

  // Appends a record, which the list then owns; sets the flag.
  void Append(T* record) {
    modified = true;
    Base::AddTail(record);
  }
  // Unlinks a record of this list without deleting it; sets the flag.
  void Remove(T* record) {
    modified = true;
    Base::Remove(record);
  }
  // Unlinks every record, deleting each when asked; sets the flag when the
  // list held any.
  void RemoveAll(bool deleteRecords) {
    if (Base::GetCount() > 0) modified = true;
    if (deleteRecords) {
      Base::RemoveAll(true);
    } else {
      while (Base::RemoveHead() != nullptr) {
      }
    }
  }

  // True when any record is modified, else the list's own flag.
  bool IsModified() const override {
    ConfigList& self = const_cast<ConfigList&>(*this);
    for (T* record = self.GetFirst(); record != nullptr; record = self.GetNext(record)) {
      if (record->IsModified()) {
        self.EndIteration();
        return true;
      }
    }
    return modified;
  }

  // Absent element: the list stays as it was and 0 is returned. Otherwise
  // every record is deleted and one new record per child element (whatever
  // its name) is loaded from that child and appended; the flag then comes
  // from the list element's own attribute.
  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override {
    const TXMLElement* element = TXMLElement::FindChild(parent, name);
    if (element == nullptr) return 0;
    Base::RemoveAll(true);
    auto& childList = const_cast<TXMLElement*>(element)->children;
    for (TXMLElement* child = childList.GetFirst(); child != nullptr;
         child = childList.GetNext(child)) {
      T* record = new T();
      try {
        record->LoadFromXML(child, key, flags);
      } catch (...) {
        childList.EndIteration();
        delete record;
        throw;
      }
      Base::AddTail(record);
    }
    modified = IsModifiedInXML(element);
    return 1;
  }

  void SaveToXML(TXMLElement* parent, const char* key) const override {
    TXMLElement* element = AddElement(parent, nullptr);
    ConfigList& self = const_cast<ConfigList&>(*this);
    for (T* record = self.GetFirst(); record != nullptr; record = self.GetNext(record)) {
      TXMLElement* holder = element->AddChild("value", nullptr, nullptr);
      if (holder == nullptr) {
        self.EndIteration();
        ThrowPoolExhausted();
      }
      record->SaveToXML(holder, key);
    }
  }

 private:
  bool modified;
};

// The root record of a settings file: a record that also holds the
// configuration key (the password of every encrypted item). The key is not
// one of the saved members: the settings file saves it before the record's
// element and loads it first.
class BaseConfigFile : public ConfigAggregate {
 public:
  explicit BaseConfigFile(const char* name);
  // Copies the name and the key's value (never the key's flag).
  BaseConfigFile(const BaseConfigFile& source);

  // The settings protection bits of the configuration.
  virtual int GetSecurityFlags() const = 0;
  // The password that protects the settings file.
  virtual CStr GetSettingsPassword() const = 0;

  ConfigProtectedString configEncryptionKey;
};
