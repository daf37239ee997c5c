/*
 * Path operations first settle which Unicode spelling of a name the wrapped disk should see, then
 * forward the call with its other arguments unchanged. Writes, reads, deletes and copies go
 * through ResolvePath, which probes the disk with PathExists. The two directory lookups instead
 * try the caller's spelling, retry with the other one, and rename what they found for the caller.
 * Calls without a path are forwarded as they are.
 */
#include "disk/OrvaneNorm.h"

#include <cstring>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/strings/TamberUnicode.h"

OrvaneNorm::OrvaneNorm(OrvaneAPI* onlineDisk, int callerForm, int newNameForm)
    : disk_(onlineDisk),
      callerForm_(callerForm),
      otherForm_(callerForm == kComposed ? kDecomposed : kComposed),
      newNameForm_(newNameForm) {
  if (onlineDisk == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "NULL != onlineDisk");
  }
}

CStr OrvaneNorm::Normalize(const char* path, int form) {
  return TamberUnicode::NormalizePath(path, form == kDecomposed);
}

CStr OrvaneNorm::ResolvePath(const char* path) {
  // The ASCII test comes first, so a plain path costs no lookup on the disk.
  if (!HasNonASCII(path) || disk_->PathExists(path)) return CStr(path);
  CStr other = Normalize(path, otherForm_);
  if (disk_->PathExists(other)) return other;

  // From here on neither spelling exists, so the path is a new name, or a missing one that the
  // wrapped disk has to deal with.
  int form = newNameForm_;
  CStr parent;
  // The parent is cut without its slash; a path with no slash leaves it empty, which counts as
  // ASCII and keeps newNameForm_.
  if (const char* slash = std::strrchr(path, '/')) parent.AppendBytes(path, static_cast<int>(slash - path));
  if (HasNonASCII(parent)) {
    // With composed callers and decomposed new names, "/é/ü.txt" stays composed if "/é" exists as
    // passed. If only the decomposed "/é" exists, the whole path is decomposed, parent included,
    // so that the new file lands in that folder.
    if (disk_->PathExists(parent))
      form = callerForm_;
    else if (disk_->PathExists(Normalize(parent, otherForm_)))
      form = otherForm_;
  }
  return form == callerForm_ ? CStr(path) : Normalize(path, form);
}

void OrvaneNorm::CreateDirectoryW(const char* path, int logID) { disk_->CreateDirectoryW(ResolvePath(path), logID); }

void OrvaneNorm::ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool notActive, bool noCache,
                          int logID) {
  // The temporary returned by ResolvePath lives until the forwarded call has returned, so the
  // pointer stays valid for the whole read.
  disk_->ReadFile(ResolvePath(path), onData, context, notActive, noCache, logID);
}

void OrvaneNorm::WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool noCache,
                           bool notActive, const CStr* attributes, int64* bytesSent, CStr* etag, int logID,
                           BackupJobConfig* jobConfig) {
  // An existing file stored under the other spelling is resolved to that name, so it is written to
  // instead of gaining a twin.
  disk_->WriteFile(ResolvePath(path), size, getData, context, noCache, notActive, attributes, bytesSent, etag,
                   logID, jobConfig);
}

bool OrvaneNorm::CreateEmptyFile(const char* path, const CStr* attributes, int logID) {
  return disk_->CreateEmptyFile(ResolvePath(path), attributes, logID);
}

DirectoryEntry* OrvaneNorm::GetDirectoryEntry(const char* path) {
  DirectoryEntry* entry = disk_->GetDirectoryEntry(path);
  if (entry != nullptr || !HasNonASCII(path)) return entry;
  entry = disk_->GetDirectoryEntry(Normalize(path, otherForm_));
  if (entry != nullptr) entry->SetPath(path);
  return entry;
}

DirectoryList* OrvaneNorm::GetDirectoryListing(const char* path, bool* found) {
  bool exists = false;
  DirectoryListHolder listing(disk_->GetDirectoryListing(path, &exists));
  if (!exists && HasNonASCII(path)) {
    // Drops the first lookup's listing before the second lookup runs.
    listing.reset();
    listing.reset(disk_->GetDirectoryListing(Normalize(path, otherForm_), &exists));
  }
  if (found != nullptr) *found = exists;
  // A listing that comes back with exists false is handed on with its names unconverted.
  if (!exists || listing == nullptr) return listing.release();
  for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
    if (HasNonASCII(entry->path)) entry->SetPath(Normalize(entry->path, callerForm_));
  }
  return listing.release();
}

void OrvaneNorm::SetFileAttributesW(const char* path, const CStr& attributes, int logID) {
  disk_->SetFileAttributesW(ResolvePath(path), attributes, logID);
}

void OrvaneNorm::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                              int logID) {
  // Each side is resolved on its own, so source and destination may end up in different forms.
  const CStr resolvedDestination = ResolvePath(destination);
  const CStr resolvedSource = ResolvePath(source);
  disk_->CopyMovePath(resolvedSource, resolvedDestination, overwrite, move, noCache, logID);
}

void OrvaneNorm::Delete(const char* path, int logID, BackupJobConfig* jobConfig) {
  disk_->Delete(ResolvePath(path), logID, jobConfig);
}

void OrvaneNorm::CleanupArchive(int days) { disk_->CleanupArchive(days); }

void OrvaneNorm::StartConsistencyCheck() { disk_->StartConsistencyCheck(); }

CStr& OrvaneNorm::GetOperationReportXML(CStr& out) { return disk_->GetOperationReportXML(out); }

OperationReport* OrvaneNorm::GetActiveOperationReport(OperationReport* report) {
  return disk_->GetActiveOperationReport(report);
}

bool OrvaneNorm::HasBucketAccess(unsigned mask) { return disk_->HasBucketAccess(mask); }

void OrvaneNorm::SyncAcceptedWrites() { disk_->SyncAcceptedWrites(); }

int64 OrvaneNorm::ReleaseCachedCopies(int64 bytes) { return disk_->ReleaseCachedCopies(bytes); }
