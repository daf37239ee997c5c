#include "disk/DirectoryList.h"

#include <cstdint>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

// Entries and their paths share blocks of this size; a directory of a few
// dozen files fits one block.
constexpr int kListingPoolBlockSize = 4000;

// The bytes of an entry's XML-RPC text besides its path and attributes (a
// little more than its tags and numbers take).
constexpr int64 kSerializedEntryTags = 560;

// The compare callback of the running Sort; qsort's callback gets element
// pointers. Saved and restored around each sort, so a compare function may
// sort another listing on the same thread.
thread_local DirectoryEntryCompare activeCompare = nullptr;

int CompareThroughActive(DirectoryEntry** a, DirectoryEntry** b) { return activeCompare(*a, *b); }

// The birth of an archived version: the creation time, else the local file's
// modification time, else its change time, else 0.
int64 BirthTime(const DirectoryEntry* entry) {
  return entry->GetCreationTime(entry->GetModifiedTimeAttr(entry->GetChangeTime(0)));
}

// The time KeepNewestVersions compares.
int64 VersionTime(const DirectoryEntry* entry) {
  return entry->isDirectory ? entry->modifiedTime : entry->GetModifiedTimeAttr(entry->modifiedTime);
}

}  // namespace

DirectoryList::DirectoryList() : pool_(kListingPoolBlockSize) {}

DirectoryList::~DirectoryList() { DeleteAll(); }

DirectoryEntry* DirectoryList::AddEntry(const char* path, bool isDirectory, int64 fileSize, int64 modifiedTime,
                                        uint32 blockSize, bool atHead) {
  DirectoryEntry* entry = new (&pool_) DirectoryEntry(&pool_, path, isDirectory, fileSize, modifiedTime, blockSize);
  if (atHead)
    AddHead(entry);
  else
    AddTail(entry);
  return entry;
}

DirectoryEntry* DirectoryList::AddCopy(const DirectoryEntry* entry) {
  DirectoryEntry* copy = new (&pool_) DirectoryEntry(&pool_, *entry);
  AddTail(copy);
  return copy;
}

DirectoryEntry* DirectoryList::FindByName(const char* name) {
  for (DirectoryEntry* entry = GetFirst(); entry != nullptr; entry = GetNext(entry)) {
    const char* slash = std::strrchr(entry->path, '/');
    if (slash != nullptr && std::strcmp(slash + 1, name) == 0) return entry;
  }
  return nullptr;
}

DirectoryEntry* DirectoryList::FindByPath(const char* path) {
  for (DirectoryEntry* entry = GetFirst(); entry != nullptr; entry = GetNext(entry)) {
    if (std::strcmp(entry->path, path) == 0) return entry;
  }
  return nullptr;
}

void DirectoryList::DeleteEntry(DirectoryEntry* entry) {
  Remove(entry);
  delete entry;
}

void DirectoryList::DeleteAll() { RemoveAll(true); }

void DirectoryList::Sort(DirectoryEntryCompare compare) {
  const DirectoryEntryCompare saved = activeCompare;
  activeCompare = compare;
  QSort(CompareThroughActive);
  activeCompare = saved;
}

void DirectoryList::BubbleSort(DirectoryEntryCompare compare) { TamberList::Sort(compare); }

void DirectoryList::SortByName() { Sort(CompareEntriesByName); }

void DirectoryList::RemoveResourceForkFiles() {
  DirectoryEntry* cursor = nullptr;
  for (DirectoryEntry* entry = GetFirstSafe(&cursor); entry != nullptr; entry = GetNextSafe(&cursor)) {
    if (entry->isDirectory) continue;
    const char* name = entry->GetFileName();
    if (std::strncmp(name, "._", 2) != 0) continue;
    DirectoryEntry* owner = FindByName(name + 2);
    if (owner != nullptr) {
      if (owner->isDirectory) continue;
      owner->hasResourceFork = true;
    } else if (!(std::strncmp(name, "._ARCHIVE", 9) == 0 && std::strchr(name, '-') != nullptr)) {
      continue;
    }
    // The safe walk read the successor already; if that was the owner it
    // stays linked, so the cursor is still valid.
    DeleteEntry(entry);
  }
}

void DirectoryList::FilterForSnapshotTime(int64 t) {
  DirectoryEntry* cursor = nullptr;
  for (DirectoryEntry* entry = GetFirstSafe(&cursor); entry != nullptr; entry = GetNextSafe(&cursor)) {
    if (entry->isDirectory) continue;
    int64 archiveTime = 0;
    bool keep;
    if (DirectoryEntry::ParseArchiveName(entry->GetFileName(), &archiveTime, nullptr)) {
      const int64 birth = BirthTime(entry);
      keep = birth <= t && t <= archiveTime;
    } else {
      keep = entry->modifiedTime <= t;
    }
    // Deleted rather than only unlinked: the entry's attribute string holds
    // a reference of its own that the pool does not free.
    if (!keep) DeleteEntry(entry);
  }
}

void DirectoryList::KeepNewestVersions() {
  RemoveResourceForkFiles();
  Sort(CompareEntriesNewestVersion);

  DirectoryEntry* previous = nullptr;
  CStr previousName;
  DirectoryEntry* cursor = nullptr;
  for (DirectoryEntry* entry = GetFirstSafe(&cursor); entry != nullptr; entry = GetNextSafe(&cursor)) {
    CStr name = entry->GetDisplayName();
    if (previous != nullptr && previous->isDirectory == entry->isDirectory && name.EqualsCStr(previousName)) {
      if (VersionTime(entry) < VersionTime(previous)) {
        DeleteEntry(entry);
        continue;
      }
      DeleteEntry(previous);
    }
    previous = entry;
    previousName = name;
  }
}

void DirectoryList::SerializeTo(CStr& out) const {
  auto* self = const_cast<DirectoryList*>(this);
  // The text is made at about its whole size at once: grown as it was
  // written, the answer was copied again at each growth into memory never
  // touched before, a fifth to two fifths of the service's time in a
  // listing of a thousand files. An entry is its path and its attributes
  // (longer when escaped) and up to some 560 bytes of tags and numbers.
  int64 expected = out.Len();
  for (DirectoryEntry* entry = self->GetFirst(); entry != nullptr; entry = self->GetNext(entry)) {
    expected += kSerializedEntryTags + static_cast<int64>(std::strlen(entry->path)) + entry->attributes.Len();
  }
  if (expected < INT32_MAX / 2) out.Reserve(static_cast<int>(expected));
  TXRSerializer writer(&out);
  writer.BeginArray();
  CStr escaped;
  for (DirectoryEntry* entry = self->GetFirst(); entry != nullptr; entry = self->GetNext(entry)) {
    writer.BeginValue();
    writer.BeginStruct();
    writer.WriteStringMember("fileName", entry->path);
    writer.WriteBoolMember("isDirectory", entry->isDirectory);
    writer.WriteInt64Member("fileSize", entry->fileSize);
    writer.WriteInt64Member("modifiedTime", entry->modifiedTime);
    writer.WriteIntMember("blockSize", static_cast<int>(entry->blockSize));
    writer.WriteStringMember("attributes", entry->attributes.GetAttributesEscaped(escaped));
    writer.EndStruct();
    writer.EndValue();
  }
  writer.EndArray();
}

void DirectoryList::DeserializeFrom(const TXMLElement* element) {
  const TXMLElement* data = TXRSerializer::FindArrayData(element);
  if (data == nullptr) OV_THROW(xXMLParseFailed, nullptr);
  auto& items = const_cast<TXMLElement*>(data)->children;
  for (TXMLElement* item = items.GetFirst(); item != nullptr; item = items.GetNext(item)) {
    const TXMLElement* members = item->FindChild("struct");
    if (members == nullptr) OV_THROW(xXMLParseFailed, nullptr);
    DeserializeStructElement(members);
  }
}

void DirectoryList::DeserializeStructElement(const TXMLElement* structElement) {
  CStr path;
  bool isDirectory = false;
  int64 fileSize = 0;
  int64 modifiedTime = 0;
  uint32 blockSize = 0;
  CStr escapedAttributes;

  auto& members = const_cast<TXMLElement*>(structElement)->children;
  for (TXMLElement* member = members.GetFirst(); member != nullptr; member = members.GetNext(member)) {
    const TXMLElement* name = member->FindChild("name");
    const TXMLElement* value = member->FindChild("value");
    if (name == nullptr || value == nullptr) OV_THROW(xXMLParseFailed, nullptr);
    const char* field = name->GetText();
    if (std::strcmp(field, "fileName") == 0)
        path = DeserializeString(value);
      else if (std::strcmp(field, "isDirectory") == 0)
        isDirectory = DeserializeBool(value);
      else if (std::strcmp(field, "fileSize") == 0)
        fileSize = DeserializeInt64(value);
      else if (std::strcmp(field, "modifiedTime") == 0)
        modifiedTime = DeserializeInt64(value);
      else if (std::strcmp(field, "blockSize") == 0)
        blockSize = static_cast<uint32>(DeserializeInt(value));
      else if (std::strcmp(field, "attributes") == 0)
        escapedAttributes = DeserializeString(value);
  }

  DirectoryEntry* entry = AddEntry(path, isDirectory, fileSize, modifiedTime, blockSize);
  entry->attributes.SetAttributesFromEscaped(escapedAttributes);
}

void SafeDeleteDirectoryList(DirectoryList* list) { delete list; }
