#include "sync/SyncLogic.h"

#include "foundation/errors/TamberDebug.h"

namespace SyncLogic {

SyncFileLogicAction GetSyncFileLogicAction(int direction, int64 l, int64 d, int64 r) {
  switch (direction) {
    case 1:
      return GetSyncFileLogicActionRemoteMatchesLocal(l, d, r);
    case 2:
      return GetSyncFileLogicActionLocalMatchesRemote(l, d, r);
    default:
      return GetSyncFileLogicActionBothWays(l, d, r);
  }
}

// The rules are tried in order and the first that holds decides; the order
// matters, since later rules rely on the earlier ones having failed.
SyncFileLogicAction GetSyncFileLogicActionBothWays(int64 l, int64 d, int64 r) {
  if (l == d && d == r) return sfilaNone;
  if (l == 0) {
    if (d == 0) return sfilaDownload;        // new remote file
    if (r == 0) return sfilaForget;          // gone on both sides
    if (d == r) return sfilaDeleteRemote;    // deleted here, unchanged there
    return sfilaDownload;                    // a remote change beats a local deletion
  }
  if (d == 0 && r == 0) return sfilaUpload;  // new local file
  if (l == r) return sfilaRecord;            // same time on both sides (d differs)
  if (l == d) return r == 0 ? sfilaDeleteLocal : sfilaDownload;
  if (r == 0) return sfilaUpload;            // a local change beats a remote deletion
  if (d == r) return sfilaUpload;            // changed here only
  return sfilaConflict;                      // l, d and r all differ
}

SyncFileLogicAction GetSyncFileLogicActionRemoteMatchesLocal(int64 l, int64 d, int64 r) {
  if (l == d && d == r) return sfilaNone;
  if (l == 0 && d != 0 && r == 0) return sfilaForget;
  if (l == 0) return sfilaDeleteRemote;
  if (r == 0) return sfilaUpload;
  if (l == r) return sfilaRecord;
  return sfilaUpload;
}

SyncFileLogicAction GetSyncFileLogicActionLocalMatchesRemote(int64 l, int64 d, int64 r) {
  if (l == d && d == r) return sfilaNone;
  if (l == 0 && d != 0 && r == 0) return sfilaForget;
  if (l == 0) return sfilaDownload;
  if (r == 0) return sfilaDeleteLocal;
  if (l == r) return sfilaRecord;
  return sfilaDownload;
}

SyncFolderLogicAction GetSyncFolderLogicAction(int direction, bool local, bool database, bool remote) {
  const int block = (direction == 1 || direction == 2) ? direction : 0;
  const int index = (local ? 4 : 0) + (database ? 2 : 0) + (remote ? 1 : 0);
  return syncFolderLogicTable[block * 8 + index];
}

void LogFileDecision(int64 l, int64 d, int64 r, int64 listed, SyncFileLogicAction action, const char* path,
                     const char* asker) {
  OV_DEBUG_PRINT(5, "Sync: l: %I64d, d: %I64d, r: %I64d/%I64d, a: %d, %s, %s", l, d, r, listed,
                 static_cast<int>(action), path ? path : "", asker ? asker : "");
}

}  // namespace SyncLogic
