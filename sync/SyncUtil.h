// SyncUtil: the small rules that every part of the sync engine (and the
// shell extension's reader of ".sync.db") applies to names and paths: which
// local files and folders are never synced, which names are the engine's
// own temporary and database files, how a conflict copy is named, where a
// file's resource-fork companion lives, how local and remote paths
// correspond, and whether the desktop monitor is running.
//
// Every name comparison here is case-sensitive and byte for byte.
//
// Local paths of this platform use '/'; a folder named in Windows style
// (drive letter, backslashes) by another client's settings keeps '\'.
// Online-disk paths use '/'.
//
// Thread rule: free functions without state, any thread, except the
// process-wide monitor owner set once at start (SetMonitorOwner). Only the
// functions that say so throw.
#pragma once

#include "backup/jobs/LegacyBackupSyncUtilities.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class TFoundFile;
struct SyncDatabaseReader;

namespace SyncUtil {

// ---- Names --------------------------------------------------------------------

// The sync database in the root of every sync folder. Its SQLite companions
// ("-journal", "-wal", "-shm") share the prefix.
inline constexpr const char* kSyncDatabaseName = ".sync.db";
// A download is written under its target's name plus this suffix until it
// is complete.
inline constexpr const char* kSyncingSuffix = ".$$$syncing$$$";
// The restore task's download file.
inline constexpr const char* kRestoringSuffix = LegacyBackupSyncUtilities::kRestoringSuffix;
// The probe files of the letter-case test of a folder.
inline constexpr const char* kCaseTestSuffix = ".$$$cs-test$$$";
// What a conflict copy's name carries, with the copy's number.
inline constexpr const char* kConflictSuffixFormat = " - Conflict %d";
// Prefix of a file's resource-fork companion written by Macs.
inline constexpr const char* kResourceForkPrefix = "._";
// The file that carries a folder's icon for this platform's file managers
// (SetSyncFolderIcon). Like Windows' Desktop.ini it names a path of this
// computer, so syncing it would spread one computer's icon to the others.
inline constexpr const char* kFolderIconFileName = ".directory";
// The meta key by which the engine asks readers to delete a database it
// could not remove itself, its value, and how long a reader may keep a
// database open before it looks again.
inline constexpr const char* kDeleteAsapKey = "DELETE_ASAP";
inline constexpr const char* kDeleteAsapValue = "1";
inline constexpr int kDatabaseReaderIdleSeconds = 4;

// ---- Ignore rules ---------------------------------------------------------------

// True for a file name that is never synced: one holding ".sync.db"; one
// whose extension (from its last '.') is ".tmp" or a temporary suffix above;
// one beginning "~$" (office lock files); one of the system files
// "Thumbs.db", "hiberfil.sys", "pagefile.sys", "boot.ini", "IO.SYS",
// "MSDOS.SYS", "NTDETECT.COM", "ntldr", "Sample Pictures.lnk"; any name
// ending "esktop.ini" after its first character (Desktop.ini, desktop.ini);
// and the folder icon file ".directory". Null is not ignored.
bool IsIgnoredSyncFileName(const char* name);
// True for the files a folder may lose with it when the sync removes the
// folder: the engine's own temporary files (IsSyncTempFile) and the files
// systems keep for themselves in any folder (the system names above,
// Desktop.ini and the folder icon file). Other ignored names (".tmp" files,
// office lock files) are the user's and are not. Null is not.
bool IsDisposableFileName(const char* name);
// IsIgnoredSyncFileName of the found file's name: attributes play no part,
// hidden and system files are synced.
bool IsIgnoredSyncFile(const TFoundFile& file);
// True for the folders Macs keep for themselves: '.' followed by
// "fseventsd", "Spotlight-V100", "dbfseventsd", "Trash", "Trashes" or "vol".
bool IsMacSystemFolderName(const char* name);
// True when attributes is a valid attribute word (not all bits set) with
// both FILE_ATTRIBUTE_HIDDEN and FILE_ATTRIBUTE_SYSTEM.
bool IsHiddenSystemAttributes(int64 attributes);
// True for a folder that is never entered: hidden and system together, or a
// Mac system folder name. A folder that is only hidden, or only system, is
// synced.
bool IsIgnoredSyncDirectory(const TFoundFile& folder);

// True when path ends with ".$$$syncing$$$", ".$$$restoring$$$" or
// ".$$$cs-test$$$": the engine's own files in the making, of which a change
// monitor reports nothing.
bool IsSyncTempFile(const char* path);
inline bool IsNotSyncTempFile(const char* path) { return !IsSyncTempFile(path); }
// True when the final name of path (after its last '\' and '/') begins with
// ".sync.db": the database and its "-journal", "-shm" and "-wal" files.
bool IsSyncDatabasePath(const char* path);
inline bool IsNotSyncDatabasePath(const char* path) { return !IsSyncDatabasePath(path); }

// ---- Conflict and companion names ----------------------------------------------

// The name of conflict copy number copyCount of path: " - Conflict <n>"
// goes before the last '.' of the final name when that name has a '.' after
// its first character, else at the end ("report.doc" gives
// "report - Conflict 1.doc", ".profile" gives ".profile - Conflict 1").
// Callers try 1, 2, 3, ... and take the first name that is free. Throws
// OVException 89 xAssertFailed "copyCount > 0" for a copyCount below 1, and
// "path != NULL" for a null path.
CStr PathToConflictedPath(const char* path, int copyCount);

// The resource-fork companion of path: "._" before the name after its last
// separator ("/S/a.txt" gives "/S/._a.txt"); "._" before the whole path when
// it has no separator. Throws 89 xAssertFailed "path != NULL" for null.
CStr GetResourceForkPath(const char* path, char separator);

// ---- Paths between the two sides ---------------------------------------------------

// True when name may become the name of a local file or folder: not "",
// "." or "..", and holding no '/' and no NUL among its length bytes
// (length -1: up to the first NUL). A name from an online disk or a
// restore list that fails this would leave the target folder or name a
// different entry than the one meant.
bool IsSafeLocalName(const char* name, int length = -1);

// True when path is root or lies below it: root's bytes (letters compared
// without regard to case when ignoreCase) followed by the end of path or a
// separator. "/home/u/Sync2" is not under "/home/u/Sync". A root with a
// trailing separator covers the paths below it.
bool IsPathUnderLocalRoot(const char* root, const char* path, bool ignoreCase);

// The online-disk path of localPath inside the sync folder localRoot that
// basePath holds: basePath ending in one '/', then localPath
// below localRoot with its local separators turned into '/'; a trailing
// '/' is dropped. Throws 89 xAssertFailed "rootLength >= 0" when
// localPath is not under localRoot.
CStr LocalToRemotePath(const char* localRoot, const char* basePath, const char* localPath);

// The local path of remotePath below basePath inside localRoot, in
// localRoot's separator style. False, with localPath untouched, when
// remotePath is not basePath or below it, or when one of its names fails
// IsSafeLocalName (an empty name between two '/', ".", ".."), so that a
// listing of a damaged or hostile disk cannot reach outside the folder.
bool RemoteToLocalPath(const char* localRoot, const char* basePath, const char* remotePath, CStr& localPath);

// An event's subfolder on the online disk: subfolder's start eventLocalPath
// replaced by eventRemotePath, with the separators of a Windows-style local
// path turned into '/'. Throws 89 xAssertFailed "rootLength >= 0" when
// subfolder is not under eventLocalPath.
CStr EventSubfolderToRemote(const char* subfolder, const char* eventLocalPath, const char* eventRemotePath);

// ---- The desktop monitor ---------------------------------------------------------

// The lock file that a running desktop monitor holds shared, in the run-time
// folder of its account (port::RuntimeDirectoryOf).
inline constexpr const char* kMonitorLockFileName = "monitor.lock";
// The lock file of the monitor of account uid.
CStr MonitorLockPath(uint32 uid);

// The account whose monitor the engine asks about: a service running as
// root serves one owner, whose desktop monitor it hands local deletions to.
// Until set, the process's effective user. Set once at start; any thread.
void SetMonitorOwner(uint32 uid);
uint32 GetMonitorOwner();

// Whether the desktop monitor runs: with local, the monitor of this
// process's own user (the shell extension's question); otherwise the
// monitor of the monitor owner (the engine's question, which decides
// whether local deletions go to the monitor's trash or happen directly).
// Tries the lock without waiting and lets it go at once; false when no
// monitor holds it or it cannot be read. Never throws.
bool IsMonitorMutexPresent(bool local);

// ---- Readers of a sync database -------------------------------------------------

// For a reader other than the engine (the shell extension): once its
// database has been open longer than kDatabaseReaderIdleSeconds at now
// (Unix seconds), reads "DELETE_ASAP", closes the database and, when the
// engine asked for it, deletes the folder's database file. Under the
// record's lock; never throws (a database that cannot be read is closed
// and left where it is).
void DiscardDatabaseIfMarked(SyncDatabaseReader& reader, int64 now);

// ---- Waits ------------------------------------------------------------------

// Caps the sync engine's waits between passes and between polls of the
// change channels at this many seconds, for the whole process (the delay
// before the first pass only once the disk has its keys: until then it
// stays whole); anything but a count from 1 to 3599
// leaves the waits as they are. A switch of the machine's host settings:
// test set-ups that run several services in turn would otherwise spend
// minutes in waits. Takes the number as text, as every host switch does; any
// thread.
void SetWaitCapSeconds(const char* seconds);
// A wait of this many milliseconds under the cap.
int CappedWaitMilliseconds(int milliseconds);

}  // namespace SyncUtil
