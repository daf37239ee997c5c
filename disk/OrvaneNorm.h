// OrvaneNorm: the decorator through which the drive layer uses an online
// disk, so that callers may name files in one Unicode normalisation form
// while the disk holds names in the other (Windows programs write composed
// NFC names, other systems decomposed NFD ones).
//
// It finds an entry in the other form when the caller's path does not exist,
// writes new names in the form the existing parent directory uses, and
// reports listed names in the callers' form. Paths made only of ASCII bytes
// pass straight through: no existence checks, no normalisation.
//
// Ownership: wraps a disk it does not own (the offline queue or a concrete
// disk), which must outlive it. The drive deletes its OrvaneNorm.
// Thread rule: no state changes after construction; any thread may call.
// Failures: those of the wrapped disk; the constructor throws 89
// xAssertFailed "NULL != onlineDisk".
#pragma once

#include "disk/OrvaneAPI.h"

class OrvaneNorm : public OrvaneAPI {
 public:
  // Forms: 0 composed (NFC), 1 decomposed (NFD).
  static constexpr int kComposed = 0;
  static constexpr int kDecomposed = 1;

  // callerForm: the form callers pass and receive names in; newNameForm: the
  // form of a new name whose parent gives no hint.
  OrvaneNorm(OrvaneAPI* onlineDisk, int callerForm, int newNameForm);
  ~OrvaneNorm() override = default;

  void CreateDirectoryW(const char* path, int logID) override;
  void ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool notActive, bool noCache,
                int logID) override;
  void WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool noCache,
                 bool notActive, const CStr* attributes, int64* bytesSent, CStr* etag, int logID,
                 BackupJobConfig* jobConfig) override;
  bool CreateEmptyFile(const char* path, const CStr* attributes, int logID) override;
  // The entry of path, else (for a non-ASCII path) the entry of its other
  // form, given the caller's path; null when neither exists.
  DirectoryEntry* GetDirectoryEntry(const char* path) override;
  // The listing of path, else of its other form; found entries carry names
  // in the caller's form.
  DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override;
  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                    int logID) override;
  void Delete(const char* path, int logID, BackupJobConfig* jobConfig) override;
  void CleanupArchive(int days) override;
  void StartConsistencyCheck() override;
  CStr& GetOperationReportXML(CStr& out) override;
  OperationReport* GetActiveOperationReport(OperationReport* report) override;
  bool HasBucketAccess(unsigned mask) override;
  void SyncAcceptedWrites() override;
  int64 ReleaseCachedCopies(int64 bytes) override;

  // The path an operation on path uses on the disk: path itself when it is
  // ASCII or exists; its other form when that exists; else the form the
  // parent directory suggests. Throws the disk's lookup failures.
  CStr ResolvePath(const char* path);

 private:
  static CStr Normalize(const char* path, int form);

  OrvaneAPI* disk_;
  int callerForm_;
  int otherForm_;
  int newNameForm_;
};
