// The browser side of OVClient: directory listings and the POST forms of
// the listing page (upload, delete, create directory).
//
// A web page the owner's browser happens to show can make it send requests
// to this server. A change is therefore made only by a POST whose Origin
// is this server on loopback and which carries the server's request
// verifier "rv"; GET never changes anything.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneAPI.h"
#include "drive/http/LoopbackAdmission.h"
#include "drive/webdav/ListingPage.h"
#include "drive/webdav/MultipartReader.h"
#include "drive/webdav/OVClient.h"
#include "drive/webdav/OVServer.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/Users.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"

namespace {

constexpr int kPagesBodyReadTimeoutSeconds = 45;

// The characters a directory made from the page may not hold.
bool IsValidNewDirectoryName(const CStr& name) {
  if (name.IsEmpty() || name.Equals(".") || name.Equals("..")) return false;
  return std::strpbrk(name, "/\\:?*\"<>") == nullptr;
}

// The value of field (with its '=', "rv=") of a form body
// (application/x-www-form-urlencoded): whole names only, '+' as a space.
CStr GetFormField(const char* body, const char* field) {
  const size_t length = std::strlen(field);
  const char* p = body;
  while (p != nullptr && *p != 0) {
    if (std::strncmp(p, field, length) == 0) {
      const char* end = std::strchr(p + length, '&');
      const std::string raw = end != nullptr ? std::string(p + length, static_cast<size_t>(end - p - length))
                                             : std::string(p + length);
      return URLDecode(raw.c_str(), true);
    }
    p = std::strchr(p, '&');
    if (p != nullptr) ++p;
  }
  return CStr();
}

// Constant-time comparison of the verifier a form sent with the server's.
bool IsRightVerifier(const CStr& sent, const CStr& verifier) {
  if (sent.Len() != verifier.Len() || verifier.IsEmpty()) return false;
  unsigned char difference = 0;
  for (int i = 0; i < verifier.Len(); ++i) {
    difference |= static_cast<unsigned char>(static_cast<const char*>(sent)[i] ^ static_cast<const char*>(verifier)[i]);
  }
  return difference == 0;
}

// The upload's file part, kept in an unnamed private file until the body
// has been read to its closing delimiter: only then is its size known for
// certain, and a body cut short stores nothing.
class UploadSpool : public MultipartSink {
 public:
  UploadSpool() {
    const std::string folder = port::TempDirectory();
    fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  }
  ~UploadSpool() override {
    if (fd >= 0) close(fd);
  }
  bool IsOpen() const { return fd >= 0; }

  bool OnPartBegin(const MultipartPartInfo& part) override {
    inFile = !haveFile && part.name == "filename" && part.hasFileName;
    if (inFile) {
      haveFile = true;
      fileName = part.fileName;
    }
    return true;
  }
  bool OnPartData(const char* data, size_t length) override {
    if (!inFile) return true;
    size_t done = 0;
    while (done < length) {
      const ssize_t n = write(fd, data + done, length - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    size += static_cast<int64>(length);
    return true;
  }
  bool OnPartEnd() override {
    inFile = false;
    return true;
  }

  // The write's read callback over the spooled bytes.
  static bool Read(char* buffer, int* outLength, int maxLength, void* self) {
    UploadSpool* spool = static_cast<UploadSpool*>(self);
    const ssize_t n = pread(spool->fd, buffer, static_cast<size_t>(maxLength), spool->readPosition);
    if (n <= 0) {
      *outLength = 0;
      return false;
    }
    spool->readPosition += n;
    *outLength = static_cast<int>(n);
    return true;
  }

  int fd = -1;
  bool haveFile = false;
  bool inFile = false;
  std::string fileName;
  int64 size = 0;
  int64 readPosition = 0;
};

}  // namespace

void OVClient::OnGetDirectoryListing() {
  try {
    OrvaneAPI* disk = RequireDisk();
    bool exists = false;
    std::unique_ptr<DirectoryList> listing(disk->GetDirectoryListing(diskPath, &exists));
    if (!exists && !diskPath.IsEmpty()) {
      SendTextResponse(404, "Directory does not exist");
      return;
    }
    if (listing == nullptr) listing = std::make_unique<DirectoryList>();
    if (GetQueryParameter("format=").Equals("xml")) {
      const CStr xml = WriteXMLDirectoryListing(*listing);
      SendResponse(200, "application/xml", xml);
      return;
    }
    const CStr page = RenderDirectoryListing(*listing, GetOVServer()->GetRequestVerifier(),
                                             disk->HasBucketAccess(kBucketAccessWrite));
    SendResponse(200, "text/html; charset=utf-8", page, -1, GetPageSecurityHeaders());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool OVClient::IsFormFromThisServer() {
  const char* origin = GetHeader("Origin", nullptr);
  if (!IsLoopbackOrigin(origin, GetLocalPort())) {
    SendTextResponse(403, "Changes are accepted only from this server's own pages");
    return false;
  }
  return true;
}

void OVClient::OnPost() {
  try {
    OrvaneAPI* disk = RequireDisk();
    if (!IsFormFromThisServer()) return;
    const CStr& verifier = GetOVServer()->GetRequestVerifier();
    std::string boundary;
    const char* type = GetHeader("Content-Type", "");
    if (ExtractMultipartBoundary(type, &boundary)) {
      if (!namedDirectory) {
        SendTextResponse(405, nullptr);
        return;
      }
      if (!IsRightVerifier(GetQueryParameter("rv="), verifier)) {
        SendTextResponse(403, "Possible CSRF request");
        return;
      }
      ReceiveUpload(disk, boundary);
      return;
    }
    if (strncasecmp(type, "application/x-www-form-urlencoded", 33) != 0 || GetPreloadedBody() == nullptr) {
      SendTextResponse(405, nullptr);
      return;
    }
    const char* body = GetPreloadedBody();
    if (!IsRightVerifier(GetFormField(body, "rv="), verifier)) {
      SendTextResponse(403, "Possible CSRF request");
      return;
    }
    if (GetFormField(body, "delete=").Equals("1")) {
      if (diskPath.IsEmpty()) {
        SendTextResponse(403, "The disk's root cannot be deleted");
        return;
      }
      disk->Delete(diskPath, 0, nullptr);
      CStr location = "Location: ";
      if (IsMountMatched()) location += GetMountPrefix();
      const char* slash = std::strrchr(diskPath, '/');
      const std::string parent = slash != nullptr ? std::string(diskPath, static_cast<size_t>(slash - diskPath)) : "";
      location += UrlEncodePath(parent.c_str());
      location += "/\r\n";
      SendResponse(302, nullptr, nullptr, -1, location);
      return;
    }
    if (GetFormField(body, "createdir=").Equals("1")) {
      const CStr name = GetFormField(body, "dir=");
      if (!IsValidNewDirectoryName(name)) {
        SendTextResponse(412, "Invalid directory name");
        return;
      }
      CStr path = diskPath;
      path += "/";
      path += name;
      disk->CreateDirectoryW(path, 0);
      namedDirectory = true;
      SendRedirectToPath();
      return;
    }
    SendTextResponse(400, "Unknown form");
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OVClient::ReceiveUpload(OrvaneAPI* disk, const std::string& boundary) {
  UploadSpool spool;
  if (!spool.IsOpen()) OV_THROW(xFileOpenFailed, "No room to receive the upload");
  MultipartReader reader(boundary, &spool);
  char buffer[16384];
  int got = 0;
  bool ok = true;
  while (GetSocketData(buffer, &got, sizeof(buffer), kPagesBodyReadTimeoutSeconds)) {
    if (ok && !reader.Feed(buffer, static_cast<size_t>(got))) ok = false;
    // The rest is read even so, so that the answer reaches the browser.
  }
  if (!ok || !reader.IsComplete()) {
    SendTextResponse(400, "The upload is not a complete form");
    return;
  }
  std::string name = spool.fileName;
  const size_t cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  if (!spool.haveFile || name.empty() || name == "." || name == "..") {
    SendTextResponse(405, "No file provided");
    return;
  }
  CStr path = diskPath;
  path += "/";
  path += name.c_str();
  const int64 now = GetCurrentUnixTime();
  DirectoryEntry attributes("", false, 0, now, 0);
  attributes.SetAttributeInt64("ctime", now);
  attributes.SetModifiedTimeAttr(now);
  disk->WriteFile(path, spool.size, &UploadSpool::Read, &spool, false, false, &attributes.attributes, nullptr, nullptr,
                  0, nullptr);
  SendRedirectToPath();
}
