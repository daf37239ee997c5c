// Who may call the service. A root service holds every decrypted online
// disk, so its XML-RPC port answers one account only:
//
//  - the owner: the account the service runs as, or, for a service running
//    as root, the account named by the root-only switch HKLM
//    "SOFTWARE\Orvane" "ServiceOwner" (an account name or "S-1-22-1-<uid>");
//    root itself is always let in;
//  - proven twice: the kernel must name the owner (or root) as the peer of
//    the loopback connection, and an XML-RPC call must carry, as Basic
//    credentials (any user name), the token that the service writes afresh
//    at every start into a file only the owner can read.
//
// Token file: "<ServiceRuntimeDirectory()>/service-<port>.token", mode 0600,
// owned by the owner; the folder is $XDG_RUNTIME_DIR/orvane, or for root
// without it /run/orvane.
//
// Thread rule: an OVServiceAccess is built once at start and then only read,
// from any thread. The free functions may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "foundation/strings/CStr.h"

// The folder of the service's run-time files (token, status): created on
// demand by the writers. "$XDG_RUNTIME_DIR/orvane" when that is set, else
// "/run/orvane" for root, else "/run/user/<uid>/orvane".
CStr ServiceRuntimeDirectory();

// "<directory>/service-<port>.token".
CStr ServiceTokenPath(const char* directory, int port);

// Where a client of this process's user finds the token of the service on
// port: its own runtime folder first, then the root service's /run/orvane.
// A token counts only in a folder that no account but root and the token's
// owner can write. False, with reason set ("no token file for port N in
// ..."), when neither holds one that this user owns and can read. Never
// throws.
bool ReadServiceToken(int port, CStr& token, CStr& reason);

// Whether the program serving the loopback connection from local to peer
// is a service this process may trust with its token and secrets: both its
// listening socket and its end of the connection belong to root or to the
// account that owns the token files this process reads (its own). A service
// that ended without cleaning up leaves its files behind, and its port free
// for any account's program. False with reason: "A program of another
// account (uid N) holds the service's port P.", or why the kernel's socket
// table could not tell. Any thread; never throws.
bool IsServiceListener(const sockaddr_storage& local, const sockaddr_storage& peer, CStr& reason);

class OVServiceAccess {
 public:
  // Resolves the owner for this process (the effective user; for root the
  // "ServiceOwner" switch, honoured only when its store file is root's own
  // and not writable by others). Throws 105 xKeyNotFound when the switch
  // names no account.
  static OVServiceAccess ForThisProcess();
  // An explicit owner (tests, and a service that knows it already).
  explicit OVServiceAccess(uid_t owner);

  uid_t GetOwner() const { return owner_; }

  // Writes a fresh random token for port into directory (created 0700 for
  // a user service, 0755 for root's) as a new file that only the owner may
  // read, replacing any earlier one. Throws 15 xFileOpenFailed (or the
  // write's code) naming the path when it cannot.
  void WriteToken(const char* directory, int port);
  // Deletes the token file written by WriteToken; nothing when there is none.
  void RemoveToken();
  const CStr& GetToken() const { return token_; }

  // The owner and root may be peers.
  bool IsAllowedPeer(int64 peerUid) const;
  // True when authorization is "Basic " and the base64 of "user:token" with
  // this service's token (compared in constant time). False without a
  // token.
  bool IsAuthorized(const char* authorization) const;

 private:
  uid_t owner_;
  CStr token_;
  CStr tokenPath_;
};
