// What the sync folder dialogs and the sync folders panel decide apart from
// any window: the remote name that follows a local folder, the checks of a
// new or edited sync folder in their order (names, the missing folder,
// network file systems, folders already synced or nested on either side),
// and the rows the panel lists from the configured folders and the
// service's listing of "/sync".
//
// Local folders are '/' paths. Two local folders are compared with their
// links resolved (the existing part of each through realpath), byte for
// byte: a folder reached through a link is the folder it leads to, and two
// names that differ only in letter case are two folders.
//
// Thread rule: any thread; nothing here keeps state. Never throws, except
// what the caller's steps throw (CheckSyncFolder passes it on).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "foundation/port/Volumes.h"

class DirectoryList;
class GlobalConfig;

// A refusal's message box: its text and caption.
struct SyncFolderRefusal {
  std::string message;
  std::string caption;
  bool operator==(const SyncFolderRefusal&) const = default;
};

// The remote name a new sync folder takes from its local folder: the part
// after the last '/', "" when there is none or the text ends with '/'.
std::string RemoteNameFollowingLocalFolder(const std::string& local);

// path with its links resolved: realpath of the longest leading part that
// exists, the rest appended; runs of '/' collapse and trailing ones go (the
// root stays "/"). A relative path is taken from the working folder. "" for
// "".
std::string ResolveLocalFolder(const std::string& path);

// Whether fsType is a file system reached over the network (nfs, cifs,
// sshfs through FUSE, ...).
bool IsNetworkFileSystemType(const std::string& fsType);

// The type of the mount that holds resolved (an absolute '/' path without
// links): the mount whose mount point is resolved itself or the nearest
// folder above it, the later one where several are mounted on the same
// place. "" when none holds it.
std::string FileSystemTypeHolding(const std::string& resolved, const std::vector<port::MountInfoEntry>& mounts);

// Whether local may not be synchronised because it is on a network drive:
// it lies in the mount path of an online disk of config (as typed or
// resolved), begins with "//", or the mount holding its resolved form is a
// network file system. config may be null.
bool IsOnNetworkDrive(const std::string& local, GlobalConfig* config, const std::vector<port::MountInfoEntry>& mounts);

// The first conflict of local with the other sync folders (the edited one
// left out): the same folder ("Already syncing") or one inside the other
// ("Cannot nest sync folders"); rows without a local folder never conflict.
// The root "/" holds every other folder.
std::optional<SyncFolderRefusal> FindLocalConflict(const std::string& local,
                                                   const std::vector<const BackupDirectoryConfig*>& others);

// The remote path of a sync folder named name: a name beginning with '/' is
// a path and stays; a plain name goes directly under "/sync"; a name with a
// '/' further in is refused.
std::optional<SyncFolderRefusal> RemotePathForName(const std::string& name, std::string& remote);

// The first conflict of the remote path with the other sync folders that
// have a local folder: both in remote form ('/' separators, no doubled or
// trailing ones, the root empty), the same folder or one inside the other.
std::optional<SyncFolderRefusal> FindRemoteConflict(const std::string& remote,
                                                    const std::vector<const BackupDirectoryConfig*>& others);

// What CheckSyncFolder asks of its surroundings.
struct SyncFolderCheckSteps {
  // Whether path is an existing folder.
  std::function<bool(const std::string& path)> isDirectory;
  // The question for a missing folder (message, caption): true for OK.
  std::function<bool(const std::string& message, const std::string& caption)> askToCreate;
  // IsOnNetworkDrive with the service's configuration; may throw.
  std::function<bool(const std::string& local)> isOnNetworkDrive;
  // Creates path with its missing parents: true when it then exists.
  std::function<bool(const std::string& path)> createDirectory;
};

// The outcome of OK in the sync folder options dialog.
struct SyncFolderCheck {
  bool accepted = false;
  // Why not, unless the user cancelled the question.
  std::optional<SyncFolderRefusal> refusal;
  std::string remote;  // the basePath to store
  bool created = false;
};

// The checks in their order: name, local folder (given, and an absolute
// path), the missing folder's question, the network drive, local
// conflicts, the remote path and its conflicts; a missing folder is created only after all of them passed, so
// that a refused folder is never left behind. Steps' exceptions pass
// through (nothing has been created then).
SyncFolderCheck CheckSyncFolder(const std::string& name, const std::string& local,
                                const std::vector<const BackupDirectoryConfig*>& others,
                                const SyncFolderCheckSteps& steps);

// The rows of the sync folders panel: a copy of every configured folder (no
// change marks) in list order, its listing entry taken out when its remote
// form matches one; then a new folder for every directory left in listing
// (files skipped), in listing order. listing may be null (no listing).
std::vector<std::unique_ptr<BackupDirectoryConfig>> SyncFolderRows(ConfigList<BackupDirectoryConfig>& configured,
                                                                   DirectoryList* listing);
