#include "drive/webdav/OVClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneAPI.h"
#include "disk/OrvaneNorm.h"
#include "drive/http/LoopbackAdmission.h"
#include "drive/webdav/OVServer.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PeerCredentials.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/TamberOnlineCheck.h"

namespace {

// File data goes out with this send time-out; request bodies are read with
// the connection's own.
constexpr int kDataSendTimeoutSeconds = 20;
constexpr int kClientBodyReadTimeoutSeconds = 45;
constexpr char kXMLContentType[] = "text/xml; charset=\"utf-8\"";
constexpr char kMultiStatusHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\">";

// The peer's account is looked up on the first request of a connection.
constexpr int64 kPeerUnknown = -2;

// The parent directory of a disk path ("" for "/a" and for ""), false when
// path has no '/'.
bool ParentOf(const char* path, CStr* parent) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  *parent = CStr(std::string(path, static_cast<size_t>(slash - path)).c_str());
  return true;
}

// True when inner is outer or lies below it ("" is the root, above all).
bool IsSameOrBelow(const char* outer, const char* inner) {
  const size_t n = std::strlen(outer);
  return std::strncmp(outer, inner, n) == 0 && (inner[n] == 0 || inner[n] == '/');
}

}  // namespace

OVClient::OVClient(OrvaneAPI* disk)
    : mountMatched(false), namedDirectory(false), uploadDsstore(false), servingRange(false), peerUid(kPeerUnknown) {
  SetDiskAPI(disk);
}

OVClient::~OVClient() {
  if (servingRange) GetOVServer()->EndRangeRequest(this);
}

OVServer* OVClient::GetOVServer() const { return static_cast<OVServer*>(GetServer()); }

void OVClient::SetDiskAPI(OrvaneAPI* disk) {
  diskAPI.reset(disk != nullptr ? new OrvaneNorm(disk, OrvaneNorm::kComposed, OrvaneNorm::kComposed) : nullptr);
}

OrvaneAPI* OVClient::RequireDisk() {
  if (diskAPI == nullptr) OV_THROW(xNotConfigured, "No online disk is mounted");
  return diskAPI.get();
}

bool OVClient::BodyConsumed() const {
  if (IsChunked()) return false;
  return GetBodyConsumed() >= GetContentLength();
}

// ---- Admission and the request flow ---------------------------------------------

bool OVClient::AdmitRequest() {
  if (peerUid == kPeerUnknown) {
    uid_t uid = 0;
    int error = 0;
    peerUid = port::GetLoopbackPeerUid(GetSocket(), &uid, &error) ? static_cast<int64>(uid) : -1;
    // Heads and bodies go out in separate sends: without this a body waits
    // for the client's delayed acknowledgement of the head.
    const int on = 1;
    setsockopt(GetSocket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  if (!AdmitLoopbackRequest(*this)) return false;
  OVServer* server = GetOVServer();
  if (server->IsOwnerPeer(peerUid)) return true;
  // Another account of this machine (davfs2's daemon mounting the owner's
  // disk) proves itself with the token the owner's mapping was given.
  if (server->IsAuthorized(GetHeader("Authorization", nullptr))) return true;
  static const char kChallenge[] = "WWW-Authenticate: Basic realm=\"Orvane drive\"\r\n";
  SendResponse(401, "text/plain", "The drive's token is required", -1, kChallenge);
  return false;
}

void OVClient::StripTrailingSlash() {
  namedDirectory = diskPath.EndsWithChar('/');
  if (namedDirectory) diskPath.DeleteRight(1);
}

bool OVClient::ResolveMount() {
  OVServerMount mount;
  mountMatched = GetOVServer()->FindMount(diskPath, &mount);
  mountPrefix = mountMatched ? mount.prefix : CStr();
  uploadDsstore = mount.uploadDsstore;
  SetDiskAPI(mount.disk);
  if (mountMatched) diskPath = CStr(static_cast<const char*>(diskPath) + mountPrefix.Len());
  return mountMatched;
}

bool OVClient::ProcessRequest() {
  diskPath = GetPath();
  StripTrailingSlash();
  try {
    ResolveMount();
    bool keep = true;
    if (CheckSpecialRequest(&keep)) return keep && BodyConsumed();
    // The cached state: a network check before every request would cost a
    // round trip to the check host each time.
    if (!TamberOnlineCheck::Instance().CheckOnline(true, nullptr)) {
      SendTextResponse(500, "No Internet Connection Detected (offline mode)");
      return BodyConsumed();
    }
    OV_DEBUG_PRINT(5, "WebDAV: BEGIN request %d for \"%s\"", static_cast<int>(GetRequestKind()),
                   static_cast<const char*>(diskPath));
    const bool result = DAVClient::ProcessRequest();
    OV_DEBUG_PRINT(5, "WebDAV: END request %d for \"%s\" (%s)", static_cast<int>(GetRequestKind()),
                   static_cast<const char*>(diskPath), result ? "success" : "failure");
    return result;
  } catch (OVException& e) {
    return HandleRequestError(e);
  }
}

bool OVClient::HandleRequestError(OVException& failure) {
  const char* method = DAVRequestKindNames[GetRequestKind()];
  if (failure.FindCode(xClientDisconnected) != nullptr) {
    OV_DEBUG_PRINT(3, "Process Request Client disconnect: %s %s", method, static_cast<const char*>(diskPath));
    return false;
  }
  if (failure.FindCode(xOperationAborted) != nullptr) return false;
  const bool notFound = (failure.GetCode() == xHTTPBadResult && failure.GetResultCode() == 404) ||
                        failure.GetCode() == 17 || failure.GetCode() == xFileNotFound;
  if (notFound) {
    OV_REPORT_ERROR(3, 1, &failure, "Request 404: %s %s", method, static_cast<const char*>(diskPath));
    if (IsResponseStarted()) return false;
    SendTextResponse(404, nullptr);
    return BodyConsumed();
  }
  if (failure.GetCode() == xInvalidHTTPRange) {
    OV_REPORT_ERROR(4, 2, &failure, "Request Failed: %s %s", method, static_cast<const char*>(diskPath));
  } else {
    OV_REPORT_ERROR(3, 2, &failure, "Request Failed: %s %s", method, static_cast<const char*>(diskPath));
  }
  // The report (source locations, the chain of failures) stays in the
  // debug log: any local program may send a request.
  if (!IsResponseStarted()) SendTextResponse(500, "Request failed");
  return false;
}

void OVClient::SendRedirectToPath() {
  CStr location = "Location: ";
  if (mountMatched) location += mountPrefix;
  location += UrlEncodePath(diskPath);
  if (namedDirectory || location.Equals("Location: ")) location += "/";
  location += "\r\n";
  SendResponse(302, nullptr, nullptr, -1, location);
}

DirectoryEntry* OVClient::LookUp(const char* path) { return RequireDisk()->GetDirectoryEntry(path); }

bool OVClient::ParentExists(const char* path) {
  CStr parent;
  if (!ParentOf(path, &parent)) return false;
  std::unique_ptr<DirectoryEntry> entry(LookUp(parent));
  return entry != nullptr && entry->isDirectory;
}

bool OVClient::IsHiddenDsStore(const char* path) const { return !uploadDsstore && std::strstr(path, ".DS_Store") != nullptr; }

// ---- GET and HEAD ----------------------------------------------------------------------

void OVClient::OnGet() {
  try {
    // Any web page can make the owner's browser send a GET: changes come
    // only as POST forms, which carry the verifier and a same-site Origin.
    if (GetQueryInteger("delete=", INT_MIN) != INT_MIN || GetQueryInteger("createdir=", INT_MIN) != INT_MIN) {
      SendTextResponse(405, "Changes are made with POST");
      return;
    }
    if (namedDirectory) {
      OnGetDirectoryListing();
      return;
    }
    OrvaneAPI* disk = RequireDisk();
    std::unique_ptr<DirectoryEntry> entry(LookUp(diskPath));
    if (entry == nullptr || IsHiddenDsStore(diskPath)) {
      SendTextResponse(404, nullptr);
      return;
    }
    if (entry->isDirectory) {
      // A directory is read as its listing; the browser then resolves the
      // listing's relative links against the right base.
      namedDirectory = true;
      SendRedirectToPath();
      return;
    }
    Download download;
    download.client = this;
    download.lastModified = entry->GetModifiedTimeAttr(entry->modifiedTime);
    if (ParseRangeHeader(GetHeader("Range", nullptr), &download.range)) {
      if (!GetOVServer()->BeginRangeRequest(this, diskPath)) {
        SendTextResponse(500, "Too many simultaneous range requests");
        return;
      }
      servingRange = true;
    }
    struct RangeEnd {
      OVClient* client;
      ~RangeEnd() {
        if (client->servingRange) client->GetOVServer()->EndRangeRequest(client);
        client->servingRange = false;
      }
    } rangeEnd{this};
    download.size = entry->fileSize;
    disk->ReadFile(diskPath, &OVClient::OnGetData, &download, false, false, 0);
    if (download.holding) {
      try {
        SendRaw(&download.heldBack, 1, kDataSendTimeoutSeconds);
      } catch (OVException& e) {
        OV_THROW_INNER(xClientDisconnected, &e, "The client went away while file data was sent");
      }
    }
    if (!IsResponseStarted()) {
      SendResponse(200, "application/octet-stream", nullptr, 0);
    } else if (download.sent < download.promised) {
      // A file that shrank since it was looked up: the answer is short, and
      // only a closed connection tells the client so.
      OV_THROW_FORMAT(xInsufficientData, "%s ended %I64d bytes early", static_cast<const char*>(diskPath),
                      download.promised - download.sent);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OVClient::OnGetData(const char* data, int length, const NetworkReadContext*, void* context) {
  Download* download = static_cast<Download*>(context);
  OVClient* client = download->client;
  DAVByteRange& range = download->range;
  const int64 size = download->size;
  if (!client->IsResponseStarted()) {
    CStr extra;
    if (download->fileName.NotEmpty())
      extra = CStr::FromFormat("Content-Disposition: attachment; filename=\"%s\"\r\n",
                               static_cast<const char*>(download->fileName));
    const char* type = GetMimeTypeForName(client->diskPath);
    if (range.start < 0) {
      download->promised = size;
      client->SendResponseHead(200, type, size, extra, -1, download->lastModified);
    } else if (range.start > size) {
      extra += CStr::FromFormat("Content-Range: bytes */%I64d\r\n", size);
      client->SendResponse(416, nullptr, nullptr, 0, extra);
      OV_THROW_FORMAT(xInvalidHTTPRange, "Requested start offset %I64d is greater than file size %I64d", range.start,
                      size);
    } else {
      if (range.length < 0 || range.start + range.length > size) range.length = size - range.start;
      extra += CStr::FromFormat("Content-Range: bytes %I64d-%I64d/%I64d\r\n", range.start,
                                range.start + range.length - 1, size);
      download->promised = range.length;
      client->SendResponseHead(206, type, range.length, extra, -1, download->lastModified);
    }
  }
  int64 from = 0;
  int64 to = length;
  if (range.start >= 0) {
    const int64 pieceStart = download->position;
    from = range.start > pieceStart ? range.start - pieceStart : 0;
    const int64 end = range.start + range.length;
    to = end < pieceStart + length ? end - pieceStart : length;
    if (from > length) from = length;
    if (to < from) to = from;
  }
  download->position += length;
  // A file that grew since it was looked up must not run past the length
  // the head promised: the extra bytes would be read as the next answer.
  if (to - from > download->promised - download->sent) to = from + (download->promised - download->sent);
  if (to <= from) return;
  download->sent += to - from;
  // A client that has every byte it was promised takes the answer for the
  // file, whatever the read does after it: when the answer reaches the
  // file's end, its last byte waits for the check of the whole file, so
  // that data the check refuses ends in a cut connection. (An answer that
  // ends earlier goes out as it comes, like a drive read before the end.)
  const bool toFileEnd = range.start < 0 || range.start + range.length >= size;
  if (download->sent == download->promised && toFileEnd) {
    --to;
    download->heldBack = data[to];
    download->holding = true;
    if (to <= from) return;
  }
  try {
    client->SendRaw(data + from, static_cast<int>(to - from), kDataSendTimeoutSeconds);
  } catch (OVException& e) {
    OV_THROW_INNER(xClientDisconnected, &e, "The client went away while file data was sent");
  }
}

void OVClient::OnHead() {
  try {
    std::unique_ptr<DirectoryEntry> entry(LookUp(diskPath));
    if (entry == nullptr || IsHiddenDsStore(diskPath)) {
      SendTextResponse(404, nullptr);
      return;
    }
    const char* type = entry->isDirectory ? "text/html" : GetMimeTypeForName(diskPath);
    SendResponseHead(200, type, entry->isDirectory ? 0 : entry->fileSize, nullptr, -1,
                     entry->GetModifiedTimeAttr(entry->modifiedTime));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- PROPFIND and PROPPATCH ---------------------------------------------------------------

void OVClient::OnPropFind() {
  try {
    OrvaneAPI* disk = RequireDisk();
    // No Depth means infinity; the value's letter case does not matter.
    const char* depth = GetHeader("Depth", "infinity");
    if (strcasecmp(depth, "infinity") == 0) {
      // A whole tree of an online disk in one answer is refused, as clients
      // expect: they go on with Depth 1.
      SendResponse(403, kXMLContentType,
                   "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:error xmlns:D=\"DAV:\">"
                   "<D:propfind-finite-depth/></D:error>");
      return;
    }
    if (std::strcmp(depth, "0") != 0 && std::strcmp(depth, "1") != 0) {
      SendTextResponse(400, "Depth must be 0, 1 or infinity");
      return;
    }
    if (!IsPropFindBodyValid(GetPreloadedBody(), GetContentLength())) {
      SendTextResponse(400, "The PROPFIND body is not a propfind request");
      return;
    }
    std::unique_ptr<DirectoryEntry> entry(LookUp(diskPath));
    if (entry == nullptr) {
      SendTextResponse(404, nullptr);
      return;
    }
    DirectoryListHolder listing;
    if (depth[0] == '1' && entry->isDirectory) listing.reset(disk->GetDirectoryListing(diskPath, nullptr));
    SendMultiStatus(entry.get(), listing.get());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

namespace {

// Text into XML content; most names need no escaping and no copy.
void AppendXMLText(std::string& out, const char* text) {
  if (NeedsXMLEncoding(text))
    out += static_cast<const char*>(XMLEncode(text));
  else
    out += text;
}

}  // namespace

void OVClient::SendMultiStatus(const DirectoryEntry* self, DirectoryList* children) {
  const char* host = GetHeader("Host", nullptr);
  if (host == nullptr) {
    SendTextResponse(400, nullptr);
    return;
  }
  // What every href starts with, made once.
  std::string base = "http://";
  AppendXMLText(base, host);
  if (mountMatched) AppendUrlEncodedPath(base, mountPrefix);
  std::string out;
  const size_t count = 1 + (children != nullptr ? static_cast<size_t>(children->GetCount()) : 0);
  out.reserve(200 + count * (650 + base.size() + 2 * std::strlen(self->path)));
  out += kMultiStatusHead;
  if (std::strcmp(self->path, kVersionArchiveRoot) != 0) WritePropFindEntry(out, base, self);
  if (children != nullptr) {
    for (DirectoryEntry* e = children->GetFirst(); e != nullptr; e = children->GetNext(e)) {
      if (std::strcmp(e->path, kVersionArchiveRoot) == 0) continue;
      WritePropFindEntry(out, base, e);
    }
  }
  out += "</a:multistatus>";
  SendResponse(207, kXMLContentType, out.data(), static_cast<int64>(out.size()));
}

void OVClient::WritePropFindEntry(std::string& out, const std::string& base, const DirectoryEntry* entry) {
  out += "<a:response xmlns:Z=\"urn:schemas-microsoft-com:\"><a:href>";
  out += base;
  if (entry->path[0] != 0) {
    out += '/';
    AppendUrlEncodedPath(out, entry->path + 1);
  }
  if (entry->isDirectory) out += '/';
  out += "</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status><a:prop><a:displayname>";
  AppendXMLText(out, entry->GetFileName());
  out += "</a:displayname><a:creationdate>";
  const int64 created =
      entry->GetAttributeInt64("ctime", entry->GetAttributeInt64(kAttrModifiedTime, entry->modifiedTime));
  char text[kRFC1123DateSize > kISO8601TimeSize ? kRFC1123DateSize : kISO8601TimeSize];
  out += FormatISO8601Time(created, text);
  out += "</a:creationdate>";
  const unsigned attributes = entry->GetWindowsAttributes(0);
  if (attributes != 0) {
    snprintf(text, sizeof(text), "%08x", attributes);
    out += "<Z:Win32FileAttributes>";
    out += text;
    out += "</Z:Win32FileAttributes>";
  }
  if (!entry->isDirectory) {
    out += "<a:getcontenttype>";
    out += GetMimeTypeForName(entry->path);
    out += "</a:getcontenttype>";
  }
  out += "<a:getcontentlength>";
  snprintf(text, sizeof(text), "%lld", entry->isDirectory ? 0LL : static_cast<long long>(entry->fileSize));
  out += text;
  out += "</a:getcontentlength><a:getlastmodified>";
  const int64 modified = entry->isDirectory ? entry->modifiedTime : entry->GetModifiedTimeAttr(entry->modifiedTime);
  out += FormatRFC1123Date(modified, text);
  out += "</a:getlastmodified><a:resourcetype>";
  if (entry->isDirectory) out += "<a:collection/>";
  out += "</a:resourcetype><a:iscollection>";
  out += entry->isDirectory ? '1' : '0';
  out += "</a:iscollection></a:prop></a:propstat></a:response>";
}

void OVClient::OnPropPatch() {
  try {
    const char* host = GetHeader("Host", nullptr);
    if (host == nullptr) {
      SendTextResponse(400, nullptr);
      return;
    }
    RequireDisk();
    const char* body = GetPreloadedBody();
    DAVPropPatch patch;
    if (body != nullptr && GetContentLength() > 0) {
      OV_DEBUG_PRINT(3, "PROPPATCH %s: %s", static_cast<const char*>(diskPath), body);
      ParsePropPatchBody(body, &patch);
    }
    if (patch.modifiedTime > 0 || patch.creationTime > 0 || patch.hasAttributes) {
      // The answer is 207 whatever happens here: the Windows client gives
      // up on a file whose times it could not set.
      try {
        std::unique_ptr<DirectoryEntry> entry(LookUp(diskPath));
        if (entry != nullptr) {
          bool changed = false;
          if (patch.modifiedTime > 0 && entry->GetModifiedTimeAttr(0) != patch.modifiedTime) {
            entry->SetModifiedTimeAttr(patch.modifiedTime);
            changed = true;
          }
          if (patch.creationTime > 0 && entry->GetAttributeInt64("ctime", 0) != patch.creationTime) {
            entry->SetAttributeInt64("ctime", patch.creationTime);
            changed = true;
          }
          if (patch.hasAttributes && patch.attributes != 0xFFFFFFFFu &&
              (entry->GetAttribute(kAttrWindowsAttributes) == nullptr ||
               entry->GetWindowsAttributes(0) != patch.attributes)) {
            entry->SetWindowsAttributes(patch.attributes);
            changed = true;
          }
          if (changed) RequireDisk()->SetFileAttributesW(diskPath, entry->attributes, 0);
        }
      } catch (OVException& e) {
        OV_REPORT_ERROR(3, 1, &e, "PROPPATCH of %s not stored", static_cast<const char*>(diskPath));
      }
    }
    CStr out = kMultiStatusHead;
    out += "<a:response><a:href>http://";
    out += XMLEncode(host);
    // The href names the resource as the client does, prefix included.
    if (mountMatched) out += XMLEncode(UrlEncodePath(mountPrefix));
    out += UrlEncodePath(diskPath);
    if (namedDirectory) out += "/";
    out += "</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response></a:multistatus>";
    SendResponse(207, kXMLContentType, out, out.Len());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- PUT, MKCOL, DELETE -----------------------------------------------------------------------

void OVClient::OnPut() {
  try {
    OrvaneAPI* disk = RequireDisk();
    if (IsHiddenDsStore(diskPath)) {
      char sink[2048];
      int got = 0;
      while (GetSocketData(sink, &got, sizeof(sink), kClientBodyReadTimeoutSeconds)) {
      }
      SendResponse(200, nullptr, nullptr);
      return;
    }
    int64 length = GetContentLength();
    if (IsChunked()) {
      const char* expected = GetHeader("X-Expected-Entity-Length", nullptr);
      if (expected == nullptr) {
        SendTextResponse(411, "Invalid transfer encoding");
        return;
      }
      const char* p = expected;
      length = 0;
      while (*p >= '0' && *p <= '9' && length <= kMaxContentLength) length = length * 10 + (*p++ - '0');
      if (p == expected || *p != 0 || length > kMaxContentLength) {
        SendTextResponse(400, "Invalid X-Expected-Entity-Length");
        return;
      }
    }
    // A file needs its folder: storing it under a missing one would leave
    // it where no listing shows it.
    std::unique_ptr<DirectoryEntry> existing(LookUp(diskPath));
    if (existing != nullptr && existing->isDirectory) {
      SendTextResponse(405, "A folder of that name exists");
      return;
    }
    if (existing == nullptr && !ParentExists(diskPath)) {
      SendTextResponse(409, "The parent folder does not exist");
      return;
    }
    const int64 now = GetCurrentUnixTime();
    DirectoryEntry attributes("", false, 0, now, 0);
    attributes.SetAttributeInt64("ctime", now);
    attributes.SetModifiedTimeAttr(now);
    disk->WriteFile(diskPath, length, &DAVClient::ReadRequestBodyCallback, static_cast<DAVClient*>(this), false,
                    false, &attributes.attributes, nullptr, nullptr, 0, nullptr);
    // 201 tells a client that it made the file, and must list its folder anew.
    SendResponse(existing != nullptr ? 200 : 201, nullptr, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OVClient::OnMkCol() {
  try {
    OrvaneAPI* disk = RequireDisk();
    if (GetContentLength() > 0 || IsChunked()) {
      SendTextResponse(415, "MKCOL takes no body");
      return;
    }
    std::unique_ptr<DirectoryEntry> existing(LookUp(diskPath));
    if (existing != nullptr || diskPath.IsEmpty()) {
      SendTextResponse(405, "The name exists");
      return;
    }
    if (!ParentExists(diskPath)) {
      SendTextResponse(409, "The parent folder does not exist");
      return;
    }
    disk->CreateDirectoryW(diskPath, 0);
    SendResponse(201, nullptr, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OVClient::OnDelete() {
  try {
    OrvaneAPI* disk = RequireDisk();
    if (diskPath.IsEmpty()) {
      SendTextResponse(403, "The disk's root cannot be deleted");
      return;
    }
    try {
      disk->Delete(diskPath, 0, nullptr);
    } catch (OVException& e) {
      if (e.GetCode() != xFileNotFound) throw;
      SendResponse(404, nullptr, nullptr);
      return;
    }
    SendResponse(204, nullptr, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- COPY and MOVE -----------------------------------------------------------------------------

void OVClient::OnCopy() { OnCopyOrMove(false); }
void OVClient::OnMove() { OnCopyOrMove(true); }

void OVClient::OnCopyOrMove(bool move) {
  try {
    OrvaneAPI* disk = RequireDisk();
    const char* header = GetHeader("Destination", nullptr);
    if (header == nullptr) {
      SendTextResponse(400, "Destination required");
      return;
    }
    DAVDestination destination;
    switch (ParseDestinationHeader(header, &destination)) {
      case kDestinationOK: break;
      case kDestinationNotAbsolute:
      case kDestinationNoPath:
        SendTextResponse(400, "Destination is not an absolute URL");
        return;
      case kDestinationBadPath:
        SendTextResponse(400, "Invalid Destination path");
        return;
    }
    // The Destination must name this server and this disk: a copy "to"
    // another host or mount done inside the request's own disk would put
    // the data where the client never asked.
    const char* host = GetHeader("Host", "");
    if (strcasecmp(destination.host, host) != 0 && !IsLoopbackHostHeader(destination.host, GetLocalPort())) {
      SendTextResponse(502, "The Destination is on another server");
      return;
    }
    OVServerMount target;
    const bool targetMatched = GetOVServer()->FindMount(destination.path, &target);
    if (targetMatched != mountMatched || (mountMatched && !target.prefix.Equals(mountPrefix))) {
      SendTextResponse(502, "The Destination is on another disk");
      return;
    }
    CStr targetPath = destination.path;
    if (mountMatched) targetPath = CStr(static_cast<const char*>(destination.path) + mountPrefix.Len());
    if (IsHiddenDsStore(targetPath)) {
      SendTextResponse(403, "Not stored on this disk");
      return;
    }
    // Replacing a folder that holds the source, or the source itself, would
    // delete what is to be copied.
    if (IsSameOrBelow(targetPath, diskPath) || IsSameOrBelow(diskPath, targetPath)) {
      SendTextResponse(403, "Source and Destination overlap");
      return;
    }
    const char* overwriteHeader = GetHeader("Overwrite", "T");
    const bool overwrite = overwriteHeader[0] == 'T' || overwriteHeader[0] == 't';
    std::unique_ptr<DirectoryEntry> source(LookUp(diskPath));
    if (source == nullptr) {
      SendTextResponse(404, nullptr);
      return;
    }
    std::unique_ptr<DirectoryEntry> existing(LookUp(targetPath));
    if (existing != nullptr && !overwrite) {
      SendResponse(412, nullptr, nullptr);
      return;
    }
    if (existing == nullptr && !ParentExists(targetPath)) {
      SendTextResponse(409, "The Destination's parent folder does not exist");
      return;
    }
    // A replaced target takes the source's place whole: a folder's former
    // members must not stay beside the copied ones, nor a folder under a
    // file's name.
    if (existing != nullptr && (existing->isDirectory || source->isDirectory)) disk->Delete(targetPath, 0, nullptr);
    const char* depth = GetHeader("Depth", "infinity");
    if (!move && source->isDirectory && depth[0] == '0') {
      disk->CreateDirectoryW(targetPath, 0);
    } else {
      try {
        disk->CopyMovePath(diskPath, targetPath, overwrite, move, false, 0);
      } catch (OVException& e) {
        if (e.GetCode() != xFileExists) throw;
        SendResponse(412, nullptr, nullptr);
        return;
      }
    }
    SendResponse(existing != nullptr ? 204 : 201, nullptr, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
