// DeletedFileList: the files and folders that vanished since the last
// backup, as a backup search saw them (full local paths in the block
// backup, remote paths in the legacy backup), with the XML form
// "deletedFileList" that travels in the "backupFileList" event.
//
// Only what the search saw as gone belongs here; entries it passed over
// (BackupThreadSearchData::skippedList) never do.
//
// The entries and their texts live in the list's own pool. The owner deletes
// the list by its exact type (the destructor is not virtual). One thread at a
// time.
#pragma once

#include "foundation/containers/TamberBlockPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

class TXMLElement;

struct DeletedFileInfo : public TamberListLinks<DeletedFileInfo> {
  const char* path;  // pooled
  bool isDir;
};

class DeletedFileList {
 public:
  DeletedFileList(int bucketID, int backupJobID);
  ~DeletedFileList();
  DeletedFileList(const DeletedFileList&) = delete;
  DeletedFileList& operator=(const DeletedFileList&) = delete;

  // Reads the element's bucketID and backupJobID (0 when absent) and appends
  // one entry per child element, whatever its name (path "" and isDir false
  // when absent; any non-zero isDir is true). Throws std::bad_alloc when the
  // pool has no memory. A null element changes nothing.
  void LoadFromXML(const TXMLElement* element);
  // Appends "<deletedFileList bucketID=.. backupJobID=..>", one
  // "<file isDir=.. path=.. />" per entry in order, "</deletedFileList>".
  void SaveToXML(CStr& out) const;

  // Appends an entry with a pooled copy of path. Throws std::bad_alloc when
  // the pool has no memory: a vanished file must not go unreported.
  void AddFile(const char* path, bool isDir);

  int bucketID;
  int backupJobID;
  TamberList<DeletedFileInfo, TNullMutex> files;

 private:
  TamberBlockPool pool_;
};
