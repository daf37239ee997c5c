// DirectoryList: the entries of one directory of an online disk (or any list
// of entries), as every listing operation returns them and as the manager
// sends them to the monitor over XML-RPC.
//
// The listing owns its entries and a string pool (blocks of at least 4000
// bytes) from which AddEntry, AddCopy and DeserializeFrom carve entries and
// texts; deleting the listing (through its virtual destructor) deletes every
// entry, then frees the pool. Heap entries may be linked in too; they are
// deleted the same way.
//
// Thread rule: no lock of its own; one thread uses a listing at a time.
// Failures: DeserializeFrom throws OVException 10 xXMLParseFailed; allocation
// failures throw std::bad_alloc.
#pragma once

#include <memory>

#include "disk/DirectoryEntry.h"
#include "foundation/containers/TamberBlockPool.h"
#include "foundation/containers/TamberList.h"
#include "rpc/TXRSerializable.h"

class TXMLElement;

using DirectoryEntryCompare = int (*)(DirectoryEntry* a, DirectoryEntry* b);

class DirectoryList : public TamberList<DirectoryEntry, TNullMutex>, public TXRDirectlySerializable {
 public:
  DirectoryList();
  ~DirectoryList() override;

  // A new pooled entry linked at the head (atHead) or the tail; owned by the
  // listing.
  DirectoryEntry* AddEntry(const char* path, bool isDirectory, int64 fileSize, int64 modifiedTime,
                           uint32 blockSize, bool atHead = false);
  // Appends a pooled copy of entry (which stays the caller's).
  DirectoryEntry* AddCopy(const DirectoryEntry* entry);

  // The first entry from the head whose text after its last '/' equals name
  // byte for byte (entries without '/' are skipped), or null.
  DirectoryEntry* FindByName(const char* name);
  // The first entry whose whole path equals path byte for byte, or null.
  DirectoryEntry* FindByPath(const char* path);

  // Unlinks and deletes one entry of this listing.
  void DeleteEntry(DirectoryEntry* entry);
  // Deletes every entry; the listing is empty afterwards.
  void DeleteAll();

  // Quicksort over the entry pointers (not stable).
  void Sort(DirectoryEntryCompare compare);
  // Stable: swaps neighbours while compare says more than 0; for short lists.
  void BubbleSort(DirectoryEntryCompare compare);
  // Sort by whole path, ASCII case-insensitive.
  void SortByName();

  // Hides AppleDouble companions: a file "._name" beside a file "name" is
  // deleted and "name" gets hasResourceFork; beside a directory "name" it
  // stays; an archived companion ("._ARCHIVE<digits>-...") without its file
  // is deleted; any other companion stays.
  void RemoveResourceForkFiles();
  // Keeps what existed at time t: directories stay; an archived version stays
  // when its birth time ("btime", else "mtime", else "ctime", else 0) <= t <=
  // its archive time; any other file stays when its modifiedTime <= t.
  void FilterForSnapshotTime(int64 t);
  // One entry per display name (files and directories apart): the one with
  // the greatest time (files "mtime", default modifiedTime; directories
  // modifiedTime), on a tie the later in newest-version order. Leaves the
  // listing sorted in that order.
  void KeepNewestVersions();

  // XML-RPC form: an array of structs "fileName", "isDirectory", "fileSize",
  // "modifiedTime", "blockSize", "attributes" (escaped). Marker and
  // resource-fork flag do not travel.
  void SerializeTo(CStr& out) const override;
  // Appends the entries of an array value element. Throws 10 xXMLParseFailed
  // for a missing "data", an item without "struct", a member without "name"
  // or "value".
  void DeserializeFrom(const TXMLElement* element) override;

  TamberBlockPool* GetPool() { return &pool_; }

 private:
  void DeserializeStructElement(const TXMLElement* structElement);

  TamberBlockPool pool_;
};

// Deletes a listing through its virtual destructor; nothing for null.
void SafeDeleteDirectoryList(DirectoryList* list);

// Owns a listing for one scope.
using DirectoryListHolder = std::unique_ptr<DirectoryList>;
