// RestoreWorkRecord: the folders in which a running restore makes its work
// files (the hidden ".ovrestore-<hex>" entries of CreateTempFileBeside and
// CreateTempLinkBeside), kept in a private file of the program's data folder
// for as long as the restore runs. A restore that is killed leaves its
// record behind, and the next start of the service clears the work files it
// left in those folders (ClearLeftWorkFiles) instead of leaving them until
// the next restore into the same folder.
//
// The record is a file of its own per restore in <common data>/restores
// (0700, the file 0600), locked (flock) while its restore runs, so that a
// clearing never touches the folders of a restore still running. Each entry
// notes a folder with the file-system user the restore used there; the
// clearing acts with that account's rights, as the restore did.
//
// Ownership: the object owns its record and removes it when it goes.
// Thread rule: one thread at a time per object; ClearLeftWorkFiles from any
// thread. Nothing here throws; a record that cannot be written costs only
// the clearing at the next start (the next restore into the folder still
// sweeps it).
#pragma once

#include <string>
#include <unordered_set>

namespace port {

class RestoreWorkRecord {
 public:
  // Creates the record with the process's own rights: the restore's thread
  // may later write with another account's, which could not create a file
  // in the program's private folder.
  RestoreWorkRecord();
  // The restore is over: its record goes.
  ~RestoreWorkRecord();
  RestoreWorkRecord(const RestoreWorkRecord&) = delete;
  RestoreWorkRecord& operator=(const RestoreWorkRecord&) = delete;

  // Notes folder (an absolute path) with the calling thread's file-system
  // user, once per folder. Call before the first work file is made there.
  // False when the record could not be written.
  bool Add(const std::string& folder);

  // At a start: for each record no running restore holds, removes in every
  // folder it names the work files (files and links with the work-file
  // name, never a folder, changed before this call) with the noted
  // account's rights, then the record. A folder whose account is unknown,
  // or whose rights this process cannot take on, is left alone. The number
  // of files removed.
  static int ClearLeftWorkFiles();

  // <common data>/restores.
  static std::string RecordDirectory();

 private:
  int fd_ = -1;
  std::string path_;
  std::unordered_set<std::string> noted_;
};

}  // namespace port
