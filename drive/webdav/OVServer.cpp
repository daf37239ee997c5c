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

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 with padding: a lenient decoder would let
// different texts pass as one credential.
bool DecodeBase64Strict(const char* text, std::string& out) {
  const size_t n = std::strlen(text);
  if (n == 0 || n % 4 != 0 || n > 4096) return false;
  out.clear();
  for (size_t i = 0; i < n; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == n && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;
        v[k] = Base64Value(c);
        if (v[k] < 0) return false;
      }
    }
    const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

bool EqualConstantTime(const char* a, size_t aLength, const char* b, size_t bLength) {
  unsigned char differ = aLength == bLength ? 0 : 1;
  const size_t n = std::max(aLength, bLength);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < aLength ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < bLength ? static_cast<unsigned char>(b[i]) : 0;
    differ |= static_cast<unsigned char>(x ^ y);
  }
  return differ == 0;
}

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
  mount->disk = mounts.front().disk;
  mount->uploadDsstore = mounts.front().uploadDsstore;
  for (const OVServerMount& m : mounts) {
    const size_t n = static_cast<size_t>(m.prefix.Len());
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
  if (others >= kMaxRangeReadersPerPath) return false;
  rangeReaders.push_back(RangeReader{client, address, CStr(path)});
  return true;
}

void OVServer::EndRangeRequest(DAVClient* client) {
  TAutoLock lock(&rangeLock);
  rangeReaders.erase(std::remove_if(rangeReaders.begin(), rangeReaders.end(),
                                    [client](const RangeReader& r) { return r.client == client; }),
                     rangeReaders.end());
}

bool OVServer::IsOwnerPeer(int64 peerUid) const {
  return peerUid >= 0 && (peerUid == 0 || peerUid == static_cast<int64>(owner));
}

bool OVServer::IsAuthorized(const char* authorization) const {
  if (accessToken.IsEmpty() || authorization == nullptr) return false;
  if (strncasecmp(authorization, "Basic ", 6) != 0) return false;
  const char* encoded = authorization + 6;
  while (*encoded == ' ') ++encoded;
  std::string decoded;
  if (!DecodeBase64Strict(encoded, decoded)) return false;
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  return EqualConstantTime(decoded.data() + colon + 1, decoded.size() - colon - 1, accessToken,
                           static_cast<size_t>(accessToken.Len()));
}
