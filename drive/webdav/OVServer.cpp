/*
 * Maps request paths to mounted disks, limits parallel range readers, and holds the two random
 * secrets that admission and the page forms are checked against. The mount list and the range
 * table each have their own lock, and no method here takes both. FindMount copies the entry out,
 * so the lock protects the list but not the disk behind the pointer.
 */
#include "drive/webdav/OVServer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "drive/http/DAVClient.h"
#include "drive/webdav/OVClient.h"
#include "foundation/security/TamberSecurityUtil.h"

namespace {

constexpr int kVerifierHexLength = 16;  // 8 random bytes
constexpr int kTokenHexLength = 64;     // 32 random bytes
// Two readers of one file per address are what download tools open; more
// are a client hammering the disk with ranges of the whole file each.
constexpr int kMaxRangeReadersPerPath = 2;

}  // namespace

OVServer::OVServer(uid_t ownerUid) : owner(ownerUid) {
  char verifier[kVerifierHexLength + 1];
  RandomHexString(verifier, kVerifierHexLength);
  requestVerifier = verifier;
  char token[kTokenHexLength + 1];
  RandomHexString(token, kTokenHexLength);
  accessToken = token;
}

OVServer::~OVServer() { Stop(); }

DAVClient* OVServer::CreateClient() { return new OVClient(nullptr); }

void OVServer::AddMount(OrvaneAPI* disk, const char* prefix, bool uploadDsstore) {
  TAutoLock lock(&mountLock);
  OVServerMount mount;
  mount.disk = disk;
  mount.prefix = prefix != nullptr ? prefix : "";
  mount.uploadDsstore = uploadDsstore;
  mounts.push_back(mount);
  // The order lets FindMount stop at its first match: with "/Docs/Old" before "/Docs",
  // "/Docs/Old/a.txt" reaches the deeper mount. It also decides the fallback, which is the longest
  // prefix rather than the earliest mount added.
  std::stable_sort(mounts.begin(), mounts.end(), [](const OVServerMount& a, const OVServerMount& b) {
    return a.prefix.Len() > b.prefix.Len();
  });
}

void OVServer::RemoveMount(OrvaneAPI* disk) {
  TAutoLock lock(&mountLock);
  mounts.erase(std::remove_if(mounts.begin(), mounts.end(), [disk](const OVServerMount& m) { return m.disk == disk; }),
               mounts.end());
}

bool OVServer::FindMount(const char* path, OVServerMount* mount) {
  TAutoLock lock(&mountLock);
  *mount = OVServerMount();
  if (mounts.empty()) return false;
  // The fallback is set before the search and its prefix stays empty, so a false return can still
  // carry a usable disk.
  mount->disk = mounts.front().disk;
  mount->uploadDsstore = mounts.front().uploadDsstore;
  for (const OVServerMount& m : mounts) {
    const size_t n = static_cast<size_t>(m.prefix.Len());
    // "/Docs" (n = 5) matches "/Docs" and "/Docs/a.txt" but not "/Docs2", where path[5] is '2'.
    // Equal first n characters guarantee that path[n] is readable.
    if (std::strncmp(path, m.prefix, n) == 0 && (path[n] == 0 || path[n] == '/')) {
      *mount = m;
      return true;
    }
  }
  return false;
}

int OVServer::GetMountCount() {
  TAutoLock lock(&mountLock);
  return static_cast<int>(mounts.size());
}

CStr OVServer::GetLogEntries(bool) { return CStr(); }

bool OVServer::BeginRangeRequest(DAVClient* client, const char* path) {
  const uint32 address = client->GetPeerAddress().sin_addr.s_addr;
  TAutoLock lock(&rangeLock);
  int others = 0;
  for (const RangeReader& r : rangeReaders)
    if (r.client != client && r.peerAddress == address && std::strcmp(r.path, path) == 0) ++others;
  // A refused client is not recorded, so it takes up no place.
  if (others >= kMaxRangeReadersPerPath) return false;
  rangeReaders.push_back(RangeReader{client, address, CStr(path)});
  return true;
}

void OVServer::EndRangeRequest(DAVClient* client) {
  TAutoLock lock(&rangeLock);
  // Entries are matched by pointer, so this must run before the client is deleted.
  rangeReaders.erase(std::remove_if(rangeReaders.begin(), rangeReaders.end(),
                                    [client](const RangeReader& r) { return r.client == client; }),
                     rangeReaders.end());
}

bool OVServer::IsOwnerPeer(int64 peerUid) const {
  // A negative uid is refused before any comparison.
  return peerUid >= 0 && (peerUid == 0 || peerUid == static_cast<int64>(owner));
}

bool OVServer::IsAuthorized(const char* authorization) const {
  return BasicAuthorizationCarries(authorization, accessToken, static_cast<size_t>(accessToken.Len()));
}
