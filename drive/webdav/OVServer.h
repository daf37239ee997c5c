// OVServer: the local WebDAV server over the user's online disks.
//
// Each started online disk is mounted under a URL prefix ("/" and its
// display name); a request is served by the mount whose prefix leads its
// path, and a path under no prefix by the first mount with the path as it
// is. Every connection is an OVClient (drive/webdav/OVClient.h).
//
// Who may call: a root service holds every decrypted disk, so the server
// answers one account. A loopback peer that the kernel names as the owner
// (or root) is served once its Host and Origin are this server's own; any
// other local account (davfs2's daemon runs as its own user) must send, as
// Basic credentials with any user name, the access token that this server
// makes afresh at construction and hands to the owner's mapping only.
//
// Ownership: the manager owns the server and stops it before deleting it.
// The mounted disks are not owned and must stay alive until RemoveMount.
// Thread rule: mounts may be added and removed from any thread while
// requests run; the verifier, owner and token are fixed at construction and
// only read afterwards.
#pragma once

#include <sys/types.h>

#include <vector>

#include "drive/http/DAVServer.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"

class DAVClient;
class OrvaneAPI;

// One mounted online disk.
struct OVServerMount {
  OrvaneAPI* disk = nullptr;  // not owned
  CStr prefix;
  // While off, names holding ".DS_Store" are neither stored nor served.
  bool uploadDsstore = false;
};

class OVServer : public DAVServer {
 public:
  // owner: the account whose disks these are. Makes the request verifier
  // (16 lower-case hex digits) and the access token (64). Never throws.
  explicit OVServer(uid_t owner);
  // Stops the server first: workers must not outlive the mounts' list.
  ~OVServer() override;

  // A new OVClient without a disk; the worker that serves it deletes it.
  DAVClient* CreateClient() override;

  // Adds a mount and keeps the list ordered longest prefix first (the older
  // first among equal lengths). Any thread.
  void AddMount(OrvaneAPI* disk, const char* prefix, bool uploadDsstore);
  // Removes every mount of disk. Any thread.
  void RemoveMount(OrvaneAPI* disk);
  // The mount whose prefix leads path (followed by its end or '/'): true
  // with it in *mount. Otherwise false, *mount being the first mount with
  // an empty prefix (disk null when there is none). Any thread.
  bool FindMount(const char* path, OVServerMount* mount);
  int GetMountCount();

  // "%s|%s\n" per request log entry (time, text); clear empties the log.
  // No part of the program adds entries, so this is empty.
  CStr GetLogEntries(bool clear);

  // Whether client may serve a range of path now: fewer than two other
  // connections from its peer address are serving a range request of the
  // same path. Counts client itself from here on until EndRangeRequest.
  bool BeginRangeRequest(DAVClient* client, const char* path);
  void EndRangeRequest(DAVClient* client);

  const CStr& GetRequestVerifier() const { return requestVerifier; }
  uid_t GetOwner() const { return owner; }
  // The Basic password a non-owner peer must send (davfs2's secrets file).
  const CStr& GetAccessToken() const { return accessToken; }

  // The owner and root may be peers without the token.
  bool IsOwnerPeer(int64 peerUid) const;
  // True when authorization is "Basic " + base64("user:token") with this
  // server's token (compared in constant time).
  bool IsAuthorized(const char* authorization) const;

 private:
  struct RangeReader {
    DAVClient* client;
    uint32 peerAddress;
    CStr path;
  };

  CStr requestVerifier;
  uid_t owner;
  CStr accessToken;
  TFastMutex mountLock;
  std::vector<OVServerMount> mounts;
  TFastMutex rangeLock;
  std::vector<RangeReader> rangeReaders;
};
