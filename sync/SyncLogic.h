// SyncLogic: how one file or folder of a sync folder is brought into step,
// decided from where it is found: on the local disk, in the folder's sync
// database (what the previous pass left in step) and on the online disk.
//
// A file is decided from three modification times, each in Unix seconds
// with 0 meaning absent: l (the local file; at least 1 for an existing
// file), d (recorded in ".sync.db"; 0 without a row) and r (the remote file;
// at least 1 for an existing one). Only which times are equal and which are
// 0 matter: a later time never wins by being later, so clocks that disagree
// between computers cannot turn an edit into a loss. A folder is decided
// only from which of the three places hold it.
//
// The result also depends on the folder's sync direction ("syncDirection"
// of its BackupDirectoryConfig): 0 both ways, 1 the remote folder follows
// the local one, 2 the local folder follows the remote one. Any other value
// decides as 0, so a setting written by a newer client never makes a folder
// one-sided by accident.
//
// Thread rule: pure functions over one constant table; any thread. Nothing
// here throws.
#pragma once

#include "foundation/TamberTypes.h"

// What the sync job does with one file.
enum SyncFileLogicAction : int32 {
  sfilaNone = 0,          // in step; nothing to transfer
  sfilaDownload = 1,      // copy the remote file to the local folder
  sfilaUpload = 2,        // copy the local file to the online disk
  sfilaDeleteLocal = 3,   // delete the local file
  sfilaDeleteRemote = 4,  // delete the remote file
  sfilaRecord = 5,        // both sides hold the same version: record it only
  sfilaForget = 6,        // gone on both sides: drop the database row
  // Both sides changed since the last pass: the local copy moves aside under
  // a conflict name, then the remote file is downloaded.
  sfilaConflict = 7,
  // Never decided here: the sync job puts it in place of 1, 2 or 7 when both
  // files have the same size and MD5, so nothing is copied.
  sfilaShortCircuit = 8,
};

// What the sync job does with one folder.
enum SyncFolderLogicAction : int32 {
  sfolaNone = 0,
  sfolaCreateLocal = 1,
  sfolaCreateRemote = 2,
  sfolaDeleteLocal = 3,
  sfolaDeleteRemote = 4,
  sfolaRecord = 5,  // on both sides: record it
  sfolaForget = 6,  // only the database knows it
};

// The folder decisions: three blocks of eight, one per direction (0, 1, 2).
// Within a block the entry for the presence flags sits at
// 4 x local + 2 x database + remote. Constant-initialised, so it is complete
// before any code runs.
inline constexpr SyncFolderLogicAction syncFolderLogicTable[24] = {
    // Both ways.
    sfolaNone, sfolaCreateLocal, sfolaForget, sfolaDeleteRemote,
    sfolaCreateRemote, sfolaRecord, sfolaDeleteLocal, sfolaNone,
    // The remote folder follows the local one.
    sfolaNone, sfolaDeleteRemote, sfolaForget, sfolaDeleteRemote,
    sfolaCreateRemote, sfolaRecord, sfolaCreateRemote, sfolaNone,
    // The local folder follows the remote one.
    sfolaNone, sfolaCreateLocal, sfolaForget, sfolaCreateLocal,
    sfolaDeleteLocal, sfolaRecord, sfolaDeleteLocal, sfolaNone,
};

namespace SyncLogic {

// The file decision of direction: 1 RemoteMatchesLocal, 2 LocalMatchesRemote,
// anything else BothWays.
SyncFileLogicAction GetSyncFileLogicAction(int direction, int64 l, int64 d, int64 r);

// Both ways. A change on one side travels to the other; a change beats a
// deletion on the other side; changes on both sides since the last pass
// (or two different files that were never recorded) are a conflict.
SyncFileLogicAction GetSyncFileLogicActionBothWays(int64 l, int64 d, int64 r);
// The online disk is made to match the local folder: never a download, a
// local deletion or a conflict.
SyncFileLogicAction GetSyncFileLogicActionRemoteMatchesLocal(int64 l, int64 d, int64 r);
// The local folder is made to match the online disk: never an upload, a
// remote deletion or a conflict.
SyncFileLogicAction GetSyncFileLogicActionLocalMatchesRemote(int64 l, int64 d, int64 r);

// The folder decision from syncFolderLogicTable: block 1 for direction 1,
// block 2 for direction 2, block 0 for any other value.
SyncFolderLogicAction GetSyncFolderLogicAction(int direction, bool local, bool database, bool remote);

// Writes one decision to the debug log at level 5, as
// "Sync: l: <l>, d: <d>, r: <r>/<listed>, a: <action>, <path>, <asker>",
// where listed is the remote entry's own listed time and asker names the
// step that asked ("SetSyncFileAction", "MarkNewFile",
// "SearchRemotePathForSyncFiles"). The times are written in full 64 bits.
void LogFileDecision(int64 l, int64 d, int64 r, int64 listed, SyncFileLogicAction action, const char* path,
                     const char* asker);

}  // namespace SyncLogic
