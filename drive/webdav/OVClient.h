// OVClient: one connection of the WebDAV server over the online disks.
//
// For every request it finds the mount (OVServer::FindMount), takes the
// path past the mount's prefix (/Docs/a.txt under /Docs is /a.txt on that
// disk, /Docs its root), refuses work while the program is offline, runs
// the verb and turns a failure into an answer (HandleRequestError).
//
// Admission: Host and Origin must name this server on loopback and a
// browser's request must come from the server's own pages or the user's
// own navigation (Sec-Fetch-Site); the owner (or root) is served as it is,
// any other local account only with the server's access token as Basic
// credentials (401 with a Basic challenge otherwise).
//
// Verbs: GET and HEAD (one byte range at most), PUT, DELETE, MKCOL, COPY,
// MOVE (Destination on this server and this mount only, else 502),
// PROPFIND (depth 0 and 1, with the Win32 properties), PROPPATCH of the
// Win32 properties; OPTIONS, LOCK and UNLOCK as the base answers them.
// Nothing changes on GET: a page the owner's browser shows may make it send
// one.
//
// Failures: the verb handlers throw 74 xNotConfigured (no disk mounted),
// 101 xInvalidHTTPRange, 23 xClientDisconnected and the disk's codes, each
// with the handler's location added; ProcessRequest turns them into
// answers (HandleRequestError) and never throws. No answer carries the
// failure's report: it goes to the debug log.
//
// Ownership: made by OVServer::CreateClient and deleted by the worker that
// served it; it owns the normalising decorator of the current request's
// disk. Thread rule: the serving worker's alone.
#pragma once

#include <memory>
#include <string>

#include "drive/http/DAVClient.h"
#include "drive/webdav/DAVHeaderParsers.h"
#include "foundation/strings/CStr.h"

class DirectoryEntry;
class DirectoryList;
class OrvaneAPI;
class OVException;
class OVServer;

class OVClient : public DAVClient {
 public:
  // disk (may be null, not owned): the disk to serve until a request
  // resolves its own mount.
  explicit OVClient(OrvaneAPI* disk);
  ~OVClient() override;

  // Admission as above; answers 401 or 403 itself when it refuses.
  bool AdmitRequest() override;
  // The request flow: mount, special requests, online test, verb, errors.
  bool ProcessRequest() override;

  void OnGet() override;
  void OnHead() override;
  void OnPropFind() override;
  void OnPropPatch() override;
  void OnPut() override;
  void OnMkCol() override;
  void OnDelete() override;
  void OnCopy() override;
  void OnMove() override;
  // The listing page's forms: an upload (multipart, "rv" in the query) into
  // the directory, or "delete=1" / "createdir=1" with "dir=" (a form body),
  // each with the request verifier and this server's Origin (403 without).
  void OnPost() override;

  // The "/~" requests (OVClientTildeRequests.cpp): "/~hello", "/~operations",
  // "/~logentries", "/~dbscript" (GET) and "/~publish" (GET shows, POST
  // shares). True when it answered the request. Throws 74 xNotConfigured
  // when a request needs a disk or the host and there is none.
  virtual bool CheckSpecialRequest(bool* keep);
  // "/~publish": true once answered.
  bool HandlePublishFiles();
  // The page or listing of a directory named with a trailing '/'. Base:
  // 405.
  virtual void OnGetDirectoryListing();

  // Replaces the decorator with one over disk (null: none). Never throws
  // but std::bad_alloc.
  void SetDiskAPI(OrvaneAPI* disk);

  // 302 to the request's own path (prefix, path, '/' for a directory).
  void SendRedirectToPath();

  // Answers failure as far as it still can; whether the connection may
  // serve another request.
  bool HandleRequestError(OVException& failure);

  // The request's path on its disk ("" is the root), its mount's prefix
  // (empty when none matched) and whether it named a directory ('/' last).
  const CStr& GetDiskPath() const { return diskPath; }
  const CStr& GetMountPrefix() const { return mountPrefix; }
  int GetMountPrefixLength() const { return mountPrefix.Len(); }
  bool IsMountMatched() const { return mountMatched; }
  bool IsNamedDirectory() const { return namedDirectory; }
  // The decorator over the request's disk; null when no mount exists.
  OrvaneAPI* GetDiskAPI() const { return diskAPI.get(); }
  OVServer* GetOVServer() const;

 protected:
  // Throws 74 xNotConfigured when no disk serves the request.
  OrvaneAPI* RequireDisk();
  // Removes one trailing '/' from diskPath, setting namedDirectory.
  void StripTrailingSlash();
  // Finds the mount of the request path, sets the disk, prefix and flag
  // and moves diskPath past the prefix. True when a prefix matched.
  bool ResolveMount();

 private:
  struct Download {
    OVClient* client = nullptr;
    int64 lastModified = 0;
    DAVByteRange range;
    int64 position = 0;
    // The plain size from the listing: what the read hands over with each
    // piece is the stored object's size, which encryption makes larger.
    int64 size = 0;
    // Body bytes promised by the head, and those sent so far (the one held
    // back among them).
    int64 promised = 0;
    int64 sent = 0;
    // The answer's last byte when the answer ends where the file does: it
    // goes out once the read has ended well, that is once the disk found
    // the whole file to match the store's digest.
    char heldBack = 0;
    bool holding = false;
    CStr fileName;
  };

  static void OnGetData(const char* data, int length, const struct NetworkReadContext* readContext, void* context);
  void OnCopyOrMove(bool move);
  // The 207 answer for self and its listed children (may be null).
  void SendMultiStatus(const DirectoryEntry* self, DirectoryList* children);
  void WritePropFindEntry(std::string& out, const std::string& base, const DirectoryEntry* entry);
  // The entry of path on the disk (the caller deletes it), or null.
  DirectoryEntry* LookUp(const char* path);
  // True when the directory that would hold path exists.
  bool ParentExists(const char* path);
  bool IsHiddenDsStore(const char* path) const;
  bool BodyConsumed() const;
  void SendPublishError(int status, const std::string& message);
  void SendDatabaseReport();
  // False, answered 403, unless Origin names this server on loopback.
  bool IsFormFromThisServer();
  // Reads a multipart upload to its closing delimiter, then stores its file
  // part in the directory and redirects back to it.
  void ReceiveUpload(OrvaneAPI* disk, const std::string& boundary);

  CStr diskPath;
  CStr mountPrefix;
  bool mountMatched;
  bool namedDirectory;
  bool uploadDsstore;
  bool servingRange;
  int64 peerUid;
  std::unique_ptr<OrvaneAPI> diskAPI;
};
