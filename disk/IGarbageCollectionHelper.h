// IGarbageCollectionHelper: the client-side stand-in for the helper server's
// clean-up session of a backup vault.
//
// The backup engine owns the implementation and hands it to the online disk
// (OrvaneBase::SetGarbageCollectionHelper). The disk's clean-up hooks (GCStart,
// GCCreateChunk, GCDownloadAndRepackChunk, GCUploadChunk, GCComplete) go to
// the helper server when it offers server-side clean-up, and to this helper
// from the moment GCStart falls back to it until its session ends: the disk
// itself downloads, repacks and uploads the chunks then.
//
// Thread rule: one clean-up run at a time per disk calls it, on that run's
// thread; IsActive may be asked from any thread.
// Failures: whatever the implementation throws (OVException) reaches the
// caller of the disk's hook.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class OrvaneBase;

class IGarbageCollectionHelper {
 public:
  virtual ~IGarbageCollectionHelper() = default;

  // Starts a session over the vault on disk (not owned; it outlives the
  // session) and sets *sessionID to its non-empty id.
  virtual void GCStart(CStr* sessionID, const char* vault, OrvaneBase* disk, int logID) = 0;
  // True while a session runs (from GCStart until GCComplete).
  virtual bool IsActive() const = 0;
  // Begins a new chunk to repack into; true when the helper made one.
  virtual bool GCCreateChunk(const char* sessionID, int64 chunkIndex, int logID) = 0;
  // Fetches a chunk and keeps the blocks sortMap names, in its order.
  virtual void GCDownloadAndRepackChunk(const char* vault, const char* sessionID, int64 chunkIndex,
                                        const char* sortMap, int logID) = 0;
  // Stores what was repacked as the chunk chunkIndex.
  virtual void GCUploadChunk(const char* vault, const char* sessionID, int64 chunkIndex, int logID) = 0;
  // Ends the session (IsActive is false afterwards).
  virtual void GCComplete(const char* sessionID, int logID) = 0;
};
