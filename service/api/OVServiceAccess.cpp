/*
 * Decides which account may call the service and carries the token that proves it. On the
 * service's side ForThisProcess settles the owner, WriteToken makes the token and publishes it in
 * a file, and the two Is... methods of the class then judge each peer and call from memory until
 * RemoveToken deletes the file. On the client's side IsServiceListener checks who holds the port
 * and ReadServiceToken fetches the token. Both sides build the file name with ServiceTokenPath, so
 * a change there moves writer and reader together.
 */
#include "service/api/OVServiceAccess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/SocketOwner.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/system/TamberUsers.h"

namespace {

constexpr int kTokenHexLength = 64;  // 32 random bytes

// lstat judges a symbolic link itself and not its target. Mode 0755 passes, 0775 does not.
bool IsOwnedByRootAndNotWritableByOthers(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The account the switch names: "S-1-22-1-<uid>" or an account name.
bool LookUpAccount(const CStr& text, uid_t& uid) {
  bool isGroup = false;
  uint32 id = 0;
  if (ParseAccountSID(text, isGroup, id)) {
    // A group cannot be the owner, since peers are compared by user id.
    if (isGroup) return false;
    uid = id;
    return true;
  }
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // An unknown name returns 0 with found left null, so both must be tested.
  if (getpwnam_r(text, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  uid = found->pw_uid;
  return true;
}

// A folder that only root and account can write: no other account can have
// put, swapped or removed what lies in it.
bool IsFolderKeptBy(const std::string& folder, uid_t account) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_uid == 0 || st.st_uid == account) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ReadTokenFile(const CStr& path, CStr& token) {
  const std::string text(static_cast<const char*>(path));
  // The folder is checked before the file is opened; the cut at the last slash gives its path.
  if (!IsFolderKeptBy(text.substr(0, text.rfind('/')), geteuid())) return false;
  const FileHandle h = port::OpenOwnedFileForReading(path);
  if (h == INVALID_FILE_HANDLE) return false;
  // Room for more than a token lets a longer file show itself: with a trailing newline got is 65
  // and the file is refused. The terminator is therefore only ever put at index 64.
  char buffer[kTokenHexLength + 2];
  const ssize_t got = read(h, buffer, sizeof(buffer));
  port::CloseFileHandle(h);
  if (got != kTokenHexLength) return false;
  buffer[got] = 0;
  token = buffer;
  return true;
}

}  // namespace

CStr ServiceRuntimeDirectory() {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is ignored. User 1000 then gets /run/user/1000/orvane.
  if (xdg != nullptr && xdg[0] == '/') return CStr::FromFormat("%s/orvane", xdg);
  if (geteuid() == 0) return CStr("/run/orvane");
  return CStr::FromFormat("/run/user/%u/orvane", static_cast<unsigned>(geteuid()));
}

CStr ServiceTokenPath(const char* directory, int port) { return CStr::FromFormat("%s/service-%d.token", directory, port); }

bool ReadServiceToken(int port, CStr& token, CStr& reason) {
  const CStr own = ServiceTokenPath(ServiceRuntimeDirectory(), port);
  if (ReadTokenFile(own, token)) return true;
  const CStr system = ServiceTokenPath("/run/orvane", port);
  // For root without XDG_RUNTIME_DIR both paths are the same, and the file is not tried twice.
  if (!own.Equals(system) && ReadTokenFile(system, token)) return true;
  reason = CStr::FromFormat("No readable service token for port %d (%s or %s)", port, static_cast<const char*>(own),
                            static_cast<const char*>(system));
  return false;
}

bool IsServiceListener(const sockaddr_storage& local, const sockaddr_storage& peer, CStr& reason) {
  port::ServerSocketOwners owners;
  int error = 0;
  // Only used in the messages; it stays 0 for an address family other than the two below.
  int port = 0;
  if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  if (!port::GetServerSocketOwners(local, peer, &owners, &error)) {
    reason = CStr::FromFormat("Who holds the service's port %d is unknown: %s", port, strerror(error));
    return false;
  }
  // The token files this process reads are its own (ReadTokenFile).
  const uid_t account = geteuid();
  if (port::IsServedBy(owners, account, true)) return true;
  // Picks the account to name. With account 1000, a listener of 1001 is named itself; if the
  // listener is root or 1000, the holder of the connection is named.
  const uid_t other = owners.listener == 0 || owners.listener == account ? owners.connection : owners.listener;
  reason = CStr::FromFormat("A program of another account (uid %u) holds the service's port %d.",
                            static_cast<unsigned>(other), port);
  return false;
}

OVServiceAccess::OVServiceAccess(uid_t owner) : owner_(owner) {}

OVServiceAccess OVServiceAccess::ForThisProcess() {
  const uid_t self = geteuid();
  if (self != 0) return OVServiceAccess(self);
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_QUERY_VALUE);
  CStr named;
  // Without the switch, root alone is the owner.
  if (!key.IsOpen() || !key.GetString("ServiceOwner", named) || named.IsEmpty()) return OVServiceAccess(0);
  // The switch hands every disk to an account: only a store that no one
  // but root can have written may name it.
  const std::string file = port::RegistryStoreFile(HKEY_LOCAL_MACHINE);
  const std::string folder = file.substr(0, file.rfind('/'));
  // The folder counts as well, because whoever can write it can replace the file.
  if (!IsOwnedByRootAndNotWritableByOthers(file.c_str()) || !IsOwnedByRootAndNotWritableByOthers(folder.c_str())) {
    TDebugLogLock logLock;
    DebugPrint("ServiceOwner ignored: %s may be written by others than root", file.c_str());
    return OVServiceAccess(0);
  }
  uid_t owner = 0;
  // A name that cannot be resolved stops the start instead of falling back to root.
  if (!LookUpAccount(named, owner)) {
    OV_THROW_FORMAT(xKeyNotFound, "ServiceOwner names no account: %s", static_cast<const char*>(named));
  }
  return OVServiceAccess(owner);
}

void OVServiceAccess::WriteToken(const char* directory, int port) {
  // Root's folder may be entered by all (the owner must reach the file);
  // the token file itself is the owner's alone.
  const mode_t mode = geteuid() == 0 ? 0755 : 0700;
  if (mkdir(directory, mode) == 0) {
    chmod(directory, mode);  // past the service's private umask
  } else if (errno != EEXIST) {
    OV_THROW_FORMAT(xFileOpenFailed, "Unable to create %s: %s", directory, strerror(errno));
  }
  // EEXIST only says that the name is taken, so what lies there is examined: it must be a real
  // folder of this account that no one else can write.
  struct stat st;
  if (lstat(directory, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    OV_THROW_FORMAT(xFileOpenFailed, "Unsafe folder for the service token: %s", directory);
  }
  char hex[kTokenHexLength + 1];
  RandomHexString(hex, kTokenHexLength);
  const CStr path = ServiceTokenPath(directory, port);
  const CStr temporary = CStr::FromFormat("%s.%d.new", static_cast<const char*>(path), static_cast<int>(getpid()));
  // Clears what an earlier process with the same pid may have left. The token is written under
  // this name and renamed at the end, so a reader finds the old file or the complete new one.
  unlink(temporary);
  const FileHandle h = port::CreatePrivateFile(temporary);
  if (h == INVALID_FILE_HANDLE) {
    OV_THROW_FORMAT(xFileOpenFailed, "Unable to create %s: %s", static_cast<const char*>(temporary), strerror(errno));
  }
  bool ok = write(h, hex, kTokenHexLength) == kTokenHexLength;
  // Ownership changes before the rename, so the file never has its final name under the wrong
  // owner. The -1 leaves the group alone.
  if (ok && owner_ != geteuid()) ok = fchown(h, owner_, static_cast<gid_t>(-1)) == 0;
  // The close stands first so that it also runs after a failed write.
  ok = port::CloseFileHandle(h) && ok;
  if (!ok || rename(temporary, path) != 0) {
    // Saved because unlink may overwrite errno.
    const int error = errno;
    unlink(temporary);
    OV_THROW_FORMAT(xFileOpenFailed, "Unable to write %s: %s", static_cast<const char*>(path), strerror(error));
  }
  // Set only after the rename, so a failed call leaves the earlier token in use.
  token_ = hex;
  tokenPath_ = path;
}

void OVServiceAccess::RemoveToken() {
  if (tokenPath_.NotEmpty()) unlink(tokenPath_);
  // Makes a second call do nothing.
  tokenPath_ = "";
}

bool OVServiceAccess::IsAllowedPeer(int64 peerUid) const {
  // Comparing as int64 keeps an unknown peer of -1 from matching the highest uid.
  return peerUid >= 0 && (peerUid == 0 || peerUid == static_cast<int64>(owner_));
}

bool OVServiceAccess::IsAuthorized(const char* authorization) const {
  // Compares with the token in memory, so the file is not read again for each call.
  return BasicAuthorizationCarries(authorization, token_, static_cast<size_t>(token_.Len()));
}
