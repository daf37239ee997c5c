/*
 * Decides whether a local and a remote folder may be paired for syncing, and builds the rows that
 * list configured and merely available folders. CheckSyncFolder drives the rest: it takes the
 * typed name and folder through the local checks, then the remote ones, and stops at the first
 * refusal. Questions to the user, disk tests and folder creation arrive as callbacks in steps, so
 * the rules themselves show no window. Local paths are compared after links are resolved, remote
 * paths after their separators are normalised, so different spellings of one folder count as
 * equal.
 */
#include "monitor/dialogs/SyncFolderRules.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/files/TamberPath.h"

namespace {

// Runs of '/' collapsed, trailing ones removed; "/" stays.
std::string Tidy(const std::string& path) {
  std::string out;
  for (char ch : path) {
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out += ch;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether inner lies inside outer (both tidy, absolute): outer is the root,
// or inner begins with outer and a '/'.
bool Inside(const std::string& inner, const std::string& outer) {
  if (inner == outer) return false;
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  // The character after the prefix must be a slash, so that siblings are not taken for children:
  // "/a/bc" begins with "/a/b" but has 'c' at index 4, while "/a/b/c" has '/' there.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// '/' separators, no doubled or trailing ones, a leading '/': the root
// becomes "".
std::string RemoteForm(const char* path) {
  CStr form(path);
  FixPathSeparators(form, 2, 2);
  return static_cast<const char*>(form);
}

// Puts value in place of the first "%s" only. The value is inserted as plain text, so a percent
// sign in a folder name is not read as a format.
std::string Format(const char* pattern, const std::string& value) {
  std::string out = pattern;
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

// Takes what follows the last slash: "/home/u/Docs" gives "Docs". A path without a slash, or one
// ending in a slash, gives an empty name.
std::string RemoteNameFollowingLocalFolder(const std::string& local) {
  const size_t slash = local.rfind('/');
  if (slash == std::string::npos) return std::string();
  return local.substr(slash + 1);
}

// Gives a local path the form in which two folders can be compared, even if the folder has yet to
// be created. Empty input stays empty, and a relative path is taken from the current directory.
std::string ResolveLocalFolder(const std::string& path) {
  if (path.empty()) return std::string();
  std::string absolute = path;
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return Tidy(path);
    absolute = std::string(cwd) + "/" + absolute;
  }
  absolute = Tidy(absolute);
  // The longest leading part that exists goes through realpath; what does
  // not exist yet cannot be a link and is kept as written.
  std::string head = absolute;
  std::string rest;
  // Each failed realpath moves the last component from head to the front of rest. With
  // "/home/u/link" pointing to "/data" and "new" missing, "/home/u/link/new/sub" fails twice, rest
  // becomes "new/sub", and the result is "/data/new/sub". Head gets shorter on each pass, so the
  // loop ends at "/" at the latest.
  for (;;) {
    char resolved[PATH_MAX];
    if (realpath(head.c_str(), resolved) != nullptr) {
      std::string out = resolved;
      if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
      return Tidy(out);
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return absolute;
    rest = rest.empty() ? head.substr(slash + 1) : head.substr(slash + 1) + "/" + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The match is exact and case-sensitive; a type that is not in the table, the empty string
// included, counts as local.
bool IsNetworkFileSystemType(const std::string& fsType) {
  static const char* const kNetworkTypes[] = {"nfs",       "nfs4",      "cifs",         "smb3",
                                              "9p",        "afs",       "ceph",         "glusterfs",
                                              "davfs",     "fuse.sshfs", "fuse.gvfsd-fuse", "fuse.rclone"};
  for (const char* type : kNetworkTypes) {
    if (fsType == type) return true;
  }
  return false;
}

// Expects a resolved path, since mount points are matched by their text. For "/home/u/x" with
// mounts at "/" and "/home", both hold the path and "/home" wins by length. The result is empty
// when no mount holds it.
std::string FileSystemTypeHolding(const std::string& resolved, const std::vector<port::MountInfoEntry>& mounts) {
  const port::MountInfoEntry* best = nullptr;
  for (const port::MountInfoEntry& mount : mounts) {
    const std::string point = Tidy(mount.mountPoint);
    if (point != resolved && !Inside(resolved, point)) continue;
    // The nearest mount point wins; on the same place the later mount hides
    // the earlier one.
    if (best == nullptr || point.size() >= Tidy(best->mountPoint).size()) best = &mount;
  }
  return best != nullptr ? best->fsType : std::string();
}

bool IsOnNetworkDrive(const std::string& local, GlobalConfig* config, const std::vector<port::MountInfoEntry>& mounts) {
  // This has to look at the path as typed, because resolving it collapses the leading double
  // slash.
  if (local.compare(0, 2, "//") == 0) return true;
  const std::string resolved = ResolveLocalFolder(local);
  // Both spellings are looked up, so a bucket's mount path is found whether it was typed directly
  // or reached through a link. Without a config only the mount table decides.
  if (config != nullptr &&
      (config->FindBucketByMountPath(local.c_str(), nullptr) || config->FindBucketByMountPath(resolved.c_str(), nullptr))) {
    return true;
  }
  return IsNetworkFileSystemType(FileSystemTypeHolding(resolved, mounts));
}

std::optional<SyncFolderRefusal> FindLocalConflict(const std::string& local,
                                                   const std::vector<const BackupDirectoryConfig*>& others) {
  const std::string mine = ResolveLocalFolder(local);
  for (const BackupDirectoryConfig* other : others) {
    const CStr& theirsTyped = other->directoryName.GetValue();
    // A row without a local folder is not being synced yet, so it cannot conflict.
    if (theirsTyped.IsEmpty()) continue;
    const std::string theirs = ResolveLocalFolder(static_cast<const char*>(theirsTyped));
    if (theirs == mine) return SyncFolderRefusal{Format("You are already syncing \"%s\"", local), "Already syncing"};
    // Nesting is refused in both directions: the new folder may neither lie inside a synced one
    // nor contain one.
    if (Inside(mine, theirs) || Inside(theirs, mine)) {
      return SyncFolderRefusal{
          Format("This folder on your local system conflicts with \"%s\" which you are already syncing.",
                 static_cast<const char*>(theirsTyped)),
          "Cannot nest sync folders"};
    }
  }
  return std::nullopt;
}

// A name with a leading slash is taken as a complete remote path; a plain one goes below "/sync",
// so "Docs" becomes "/sync/Docs". A slash further in, as in "a/b", is refused and leaves remote
// untouched.
std::optional<SyncFolderRefusal> RemotePathForName(const std::string& name, std::string& remote) {
  if (!name.empty() && name[0] == '/') {
    remote = name;
    return std::nullopt;
  }
  if (name.find('/') != std::string::npos) {
    return SyncFolderRefusal{"You cannot nest folders inside the sync folder.", "Cannot nest in sync folder"};
  }
  remote = "/sync/" + name;
  return std::nullopt;
}

std::optional<SyncFolderRefusal> FindRemoteConflict(const std::string& remote,
                                                    const std::vector<const BackupDirectoryConfig*>& others) {
  const std::string mine = RemoteForm(remote.c_str());
  for (const BackupDirectoryConfig* other : others) {
    if (other->directoryName.GetValue().IsEmpty()) continue;
    const std::string theirs = RemoteForm(other->basePath.GetValue());
    if (theirs == mine) return SyncFolderRefusal{Format("You are already syncing \"%s\"", mine), "Already syncing"};
    // The added slash keeps "/sync/ab" apart from "/sync/a". The root is "" in this form, so its
    // prefix is "/" and it conflicts with every other remote folder.
    if (mine.compare(0, theirs.size() + 1, theirs + "/") == 0 || theirs.compare(0, mine.size() + 1, mine + "/") == 0) {
      return SyncFolderRefusal{
          Format("This folder on your online disk conflicts with \"%s\" which you are already syncing.", theirs),
          "Cannot nest sync folders"};
    }
  }
  return std::nullopt;
}

// Accepted is set only after every step has passed, and the remote path is handed back only then.
SyncFolderCheck CheckSyncFolder(const std::string& name, const std::string& local,
                                const std::vector<const BackupDirectoryConfig*>& others,
                                const SyncFolderCheckSteps& steps) {
  SyncFolderCheck check;
  if (name.empty()) {
    check.refusal = SyncFolderRefusal{"Please enter a remote sync name.", "Remote Sync Name Needed"};
    return check;
  }
  if (local.empty()) {
    check.refusal = SyncFolderRefusal{"Please enter a local sync folder.", "Local Sync Folder Needed"};
    return check;
  }
  // A relative folder would be made and synced below whatever folder the
  // program happens to run in.
  if (local[0] != '/') {
    check.refusal = SyncFolderRefusal{local + ": Path must be absolute and begin with /", "Path Validation Error"};
    return check;
  }
  bool create = false;
  if (!steps.isDirectory(local)) {
    if (!steps.askToCreate(
            Format("The folder \"%s\" does not exist.\n\nWould you like to create it?", local),
            "Missing Local Sync Folder")) {
      // Declining to create the folder ends the check without a refusal, so the caller has no
      // message to show.
      return check;
    }
    create = true;
  }
  if (steps.isOnNetworkDrive(local)) {
    check.refusal = SyncFolderRefusal{
        "Please choose a local folder to synchronize. Network drives are not supported.", "Local Sync Folder Needed"};
    return check;
  }
  // The assignment is intended: it stores the result and is true when there is a refusal.
  // RemotePathForName must run before FindRemoteConflict, which needs the path it fills in.
  if ((check.refusal = FindLocalConflict(local, others))) return check;
  std::string remote;
  if ((check.refusal = RemotePathForName(name, remote))) return check;
  if ((check.refusal = FindRemoteConflict(remote, others))) return check;
  // Creation was agreed to earlier but waits until here, so that a refused pair leaves no new
  // folder on disk.
  if (create) {
    if (!steps.createDirectory(local)) {
      check.refusal = SyncFolderRefusal{
          Format("Could not create \"%s\".\n\nPlease choose a different local sync folder.", local),
          "Create Local Sync Folder"};
      return check;
    }
    check.created = true;
  }
  check.accepted = true;
  check.remote = remote;
  return check;
}

// Returns configured folders first, then the remaining directories of the listing; a null listing
// gives the configured ones alone. The caller owns the rows, which are separate objects from the
// configured records. The listing is changed: entries matching a configured folder are deleted
// from it.
std::vector<std::unique_ptr<BackupDirectoryConfig>> SyncFolderRows(ConfigList<BackupDirectoryConfig>& configured,
                                                                   DirectoryList* listing) {
  std::vector<std::unique_ptr<BackupDirectoryConfig>> rows;
  for (BackupDirectoryConfig* record = configured.GetFirst(); record != nullptr; record = configured.GetNext(record)) {
    if (listing != nullptr) {
      const std::string form = RemoteForm(record->basePath.GetValue());
      // Removing the match here keeps a folder that is already configured from appearing a second
      // time in the loop below.
      if (DirectoryEntry* entry = listing->FindByPath(form.c_str())) listing->DeleteEntry(entry);
    }
    rows.push_back(std::make_unique<BackupDirectoryConfig>(*record, false));
  }
  if (listing == nullptr) return rows;
  for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
    if (!entry->isDirectory) continue;
    auto row = std::make_unique<BackupDirectoryConfig>();
    // Only the remote side is filled in, as no local folder has been chosen for this directory.
    row->basePath.SetValue(CStr(entry->path));
    rows.push_back(std::move(row));
  }
  return rows;
}
