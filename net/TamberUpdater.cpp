/*
 * Runs one update check on a worker thread: it fetches a feed, compares build numbers and, if
 * asked, fetches the installer and checks it against the feed's MD5. CheckForUpdates stores the
 * parameters and starts the thread; ExecuteAsyncThread then calls UpdateFromFeed, which fills the
 * members that the version decision and Download read, so that order is fixed. Both requests go
 * through RunAttempts, and failures travel as exceptions up to ExecuteAsyncThread, which turns
 * them into messages for the sink. The members have no lock of their own, so the owner must leave
 * them alone while a check runs.
 */
#include "net/TamberUpdater.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/Users.h"
#include "net/BoundedAnswer.h"
#include "net/TamberHTTP.h"
#include "net/ServiceSetting.h"

namespace {

ServiceSetting& UpdateHost() {
  // A static inside the function is built on first use, and C++ makes that first use thread-safe,
  // so the setting exists whenever it is asked for.
  static ServiceSetting host(TamberUpdater::kDefaultUpdateHost);
  return host;
}

// The last segment of a URL path: the text after its last '/' or '\'.
CStr LastPathSegment(const CStr& path) {
  // With "/dl/setup.dmg" the last cut is 3 and the 9 characters from 4 on give "setup.dmg".
  // Without a separator cut stays -1 and the whole text is the name; after a trailing separator
  // the name is empty, which IsPlainFileName refuses.
  int cut = -1;
  for (int i = 0; i < path.Len(); ++i) {
    if (path[i] == '/' || path[i] == '\\') cut = i;
  }
  CStr name;
  if (cut + 1 < path.Len()) path.Mid(cut + 1, path.Len() - cut - 1, name);
  return name;
}

// The name comes from a URL that the feed chose; it may only ever name an
// entry directly inside the private folder, and one that shows plainly in a
// file dialog or a log line.
bool IsPlainFileName(const CStr& name) {
  // "." and ".." would name the private folder itself or its parent instead of an entry in it.
  if (name.IsEmpty() || name == "." || name == "..") return false;
  for (int i = 0; i < name.Len(); ++i) {
    // Where char is signed, the bytes of a UTF-8 name from 0x80 up are negative and would count as
    // control characters below 0x20; the cast keeps such names allowed.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The MD5 of a file as 32 lower-case hex digits; false when it cannot be
// read. The open refuses links and files of other users.
bool DigestOwnedFile(const char* path, CStr& outHex) {
  FileHandle h = port::OpenOwnedFileForReading(path);
  if (h == INVALID_FILE_HANDLE) return false;
  MD5Digest digest;
  static constexpr int kBlock = 65536;
  std::unique_ptr<char[]> bytes(new char[kBlock]);
  uint64 offset = 0;
  bool ok = true;
  // Each read names its own offset, so a short read only moves the next one forward. With full
  // blocks, a file of 100000 bytes gives 65536, then 34464, then 0, which marks the end. After a
  // failed read outHex stays untouched.
  for (;;) {
    uint32 done = 0;
    if (!ReadHandleAt(h, bytes.get(), kBlock, done, offset)) {
      ok = false;
      break;
    }
    if (done == 0) break;
    digest.Update(bytes.get(), done);
    offset += done;
  }
  port::CloseFileHandle(h);
  if (ok) digest.FinalHex(outHex);
  return ok;
}

}  // namespace

TamberUpdater::TamberUpdater()
    : AsyncThread("UpdateThread"),
      feedTimeLimitSeconds(kFeedTimeLimitSeconds),
      response(nullptr),
      download(false),
      skipBuild(0),
      downloadFile(INVALID_FILE_HANDLE),
      length(0),
      buildNumber(0) {}

TamberUpdater::~TamberUpdater() {
  // The thread uses the members below; it must be gone before they are. A
  // download it abandons removes its own file; a verified one stays for the
  // update dialog and for the next check.
  StopAndWait();
}

void TamberUpdater::SetUpdateHost(const char* host) { UpdateHost().Set(host); }

CStr TamberUpdater::GetUpdateHost() { return UpdateHost().Get(); }

CStr TamberUpdater::GetDownloadFolder() {
  CStr folder = GetTempDirectory();
  // Trimming first avoids a doubled slash: "/tmp/" and user id 501 give "/tmp/orvane-update-501".
  folder.TrimRight("/");
  folder.AppendFormat("/%s%u", kDownloadFolderPrefix, port::EffectiveUserId());
  return folder;
}

void TamberUpdater::CheckForUpdates(const char* proxyText, IUpdaterResponse* sink, bool downloadFlag,
                                    int skip) {
  // This test must come before the assignments, because a running check reads these members
  // without a lock. For the same reason the thread is started last, when all of them are set.
  if (IsRunning()) return;
  proxy = proxyText != nullptr ? proxyText : "";
  response = sink;
  download = downloadFlag;
  skipBuild = skip;
  StartAsyncThread(false);
}

void TamberUpdater::ReportMessage(bool isError, const char* text) {
  if (response != nullptr) response->OnUpdaterMessage(isError, text);
}

// Gets the updater as an untyped pointer, so whoever registers it must pass this. The exception
// ends the transfer, and RunAttempts does not repeat it, because it tests for a stop as well.
void TamberUpdater::AbortWhenStopping(void* data) {
  if (static_cast<TamberUpdater*>(data)->IsStopRequested())
    OV_THROW(xOperationAborted, "Updater asked to exit");
}

template <typename Request>
void TamberUpdater::RunAttempts(HTTPResult& result, const char* what, Request&& request) {
  // The loop cannot run out without a result: on the last attempt neither continue can be reached,
  // so it ends in a return or an exception.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const bool lastAttempt = attempt == kMaxAttempts - 1;
    try {
      request(result);
    } catch (OVException& e) {
      // Only a request that moved nothing can be repeated unchanged; the
      // download file must not receive a second copy of its first bytes.
      if (e.IsRetryable() && !lastAttempt && result.bytesSent == 0 && result.bytesReceived == 0 &&
          !IsStopRequested()) {
        // The pause grows with the attempt: 0, 1000, 2000 and 3000 ms after attempts 0 to 3, so
        // the first repeat follows at once.
        SleepUnlessStopping(attempt * 1000);
        continue;
      }
      OV_RETHROW(e);
    }
    // A 503 on attempts 0 to 3 is asked again without a pause; on attempt 4 it falls through to
    // the next line and is thrown.
    if (result.status / 100 == 5 && !lastAttempt && result.bytesSent == 0) continue;
    if (!result.IsSuccess()) OV_THROW_HTTP(xHTTPBadResult, what, result.status, result.headers, result.body);
    return;
  }
}

void TamberUpdater::UpdateFromFeed() {
  TamberHTTP http;
  http.verifyHost = true;
  http.SetProxyServer(proxy);
  // Read once, before the attempts, so a host set meanwhile takes effect with the next check and
  // not halfway through this one.
  const CStr host = GetUpdateHost();
  const CStr path = CStr::FromFormat(kFeedPathFormat, kProductID, kBuildNumber, ProductIdentity::PlatformID(), kBeta,
                                     static_cast<const char*>(ProductIdentity::ArchitectureID()));

  // The feed is a page of text: the bounds keep a server that sends without
  // end, or never finishes, from growing the process or holding its thread.
  BoundedAnswer feed("Update feed", kMaxFeedBytes, feedTimeLimitSeconds, &TamberUpdater::AbortWhenStopping, this);
  HTTPResult result;
  // All attempts share the one feed object, which is pointed at the result anew each time. It
  // takes the client's progress callback for itself, which is why AbortWhenStopping was handed to
  // its constructor.
  RunAttempts(result, "Update feed request failed", [&](HTTPResult& r) {
    feed.Watch(r);
    http.MakeGetRequestWithCallbacks(r, true, host, path, nullptr, 0, &BoundedAnswer::OnData,
                                     &BoundedAnswer::OnHeader, &feed, &BoundedAnswer::OnProgress, &feed,
                                     kFeedStallTimeoutSeconds);
  });

  if (g_debugLevel > 4) {
    TDebugLogLock lock;
    DebugPrint("[TamberUpdater::UpdateFromFeed] UPDATE CHECK RESULT:\nHEADERS:\n%s\nBODY:\n%s\n",
               static_cast<const char*>(result.headers), static_cast<const char*>(feed.body()));
  }

  // The feed's names carry the "sparkle:" prefix literally, so the document
  // is read without namespace processing.
  TXMLDocument doc;
  if (doc.Parse(feed.body(), false) != 1)
    OV_THROW_FORMAT(xXMLParseFailed, "Error parsing update feed: %s", doc.GetErrorString());
  TXMLElement* item = doc.FindElementByPath("rss\\channel\\item");
  if (item == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate item in update feed.");
  TXMLElement* titleElement = item->FindChild("title");
  if (titleElement == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate item title.");
  TXMLElement* notesElement = item->FindChild("sparkle:releaseNotesLink");
  if (notesElement == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate release notes.");
  TXMLElement* enclosure = item->FindChild("enclosure");
  if (enclosure == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate enclosure.");

  // The null default tells a missing attribute, which fails the check, from one that is present
  // but empty.
  const char* url = enclosure->GetAttribute("url", nullptr);
  if (url == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate enclosure url.");
  const char* lengthText = enclosure->GetAttribute("length", nullptr);
  if (lengthText == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate enclosure length.");
  const char* versionNumber = enclosure->GetAttribute("sparkle:version", nullptr);
  if (versionNumber == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate enclosure version.");
  const char* shortVersion = enclosure->GetAttribute("sparkle:shortVersionString", nullptr);
  if (shortVersion == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate enclosure short version string.");
  const char* md5 = enclosure->GetAttribute("md5", nullptr);
  if (md5 == nullptr) OV_THROW(xXMLParseFailed, "Unable to locate enclosure MD5.");

  // The members are filled only after every required part was found, so a feed refused above
  // leaves the values of the previous check in place.
  title = titleElement->GetText();
  releaseNotesLink = notesElement->GetText();
  downloadURL = url;
  // atoi gives 0 for text that does not start with a number. A length of 0 or less turns off the
  // size comparisons in Download and OnFileData; a build number of 0 is below this program's own
  // and is ignored.
  length = static_cast<int32>(atoi(lengthText));
  buildNumber = static_cast<int32>(atoi(versionNumber));
  versionText = shortVersion;
  expectedMD5 = md5;
}

// Each half resets what it released, so a second call does nothing, and it also works when the
// handle is already closed and only the file is left. The handle is closed before the file is
// unlinked.
void TamberUpdater::DiscardDownloadFile() {
  if (downloadFile != INVALID_FILE_HANDLE) {
    port::CloseFileHandle(downloadFile);
    downloadFile = INVALID_FILE_HANDLE;
  }
  if (localFilePath.NotEmpty()) {
    UnlinkUTF8(localFilePath);
    localFilePath.Empty();
  }
}

void TamberUpdater::Download() {
  // Cleared first, so that a failure before the new file exists cannot leave the path of an
  // earlier download behind.
  localFilePath.Empty();
  TamberHTTP http;
  http.verifyHost = true;
  http.SetProxyServer(proxy);
  CStr host;
  CStr urlPath;
  bool useSSL = false;
  if (!ParseHTTPURL(downloadURL, host, urlPath, useSSL))
    OV_THROW(xXMLParseFailed, "Error parsing update download URL.");

  const CStr name = LastPathSegment(urlPath);
  if (!IsPlainFileName(name)) OV_THROW(xUpdateFailed, "Invalid file name in update download URL.");

  // Other users can write to the temp folder; a private folder of this user
  // keeps them from planting or swapping the file the update dialog installs.
  const CStr folder = GetDownloadFolder();
  if (!port::EnsurePrivateDirectory(folder)) {
    // errno is copied at once, because the calls that build the message may change it.
    const int error = errno;
    OV_THROW_FORMAT(xUpdateFailed, "Unable to use update folder %s: %s (%d)", static_cast<const char*>(folder),
                    static_cast<const char*>(GetSystemErrorText(error)), error);
  }
  CStr path = folder;
  path.AppendChar('/');
  path.AppendCStr(name);

  if (GetFileAttributesUTF8(path) != INVALID_FILE_ATTRIBUTES) {
    CStr existingHex;
    if (DigestOwnedFile(path, existingHex)) {
      // Our digest is in lower-case hex while the feed may use capitals. A match returns before
      // the try block below, so nothing there can delete the reused file.
      if (existingHex.CompareNoCase(expectedMD5) == 0) {
        localFilePath = path;
        return;
      }
      OV_DEBUG_PRINT(3, "Updater found existing file (%s) but MD5 does not match.  Deleting.",
                     static_cast<const char*>(path));
    } else {
      OV_DEBUG_PRINT(3, "Updater found existing entry (%s) that is not a plain file of this user.  Deleting.",
                     static_cast<const char*>(path));
    }
    // A folder at the name stays and makes the create below fail.
    UnlinkUTF8(path);
  }

  OV_DEBUG_PRINT(1, "Updater downloading version=%d (%s) to %s", buildNumber,
                 static_cast<const char*>(versionText), static_cast<const char*>(path));

  // localFilePath is set only once the create has succeeded; set earlier, it could lead a later
  // DiscardDownloadFile to delete an entry that this download did not make.
  downloadFile = port::CreatePrivateFile(path);
  if (downloadFile == INVALID_FILE_HANDLE) OV_THROW(xUpdateFailed, "Error opening temporary update file.");
  // From here on every failure removes what was written.
  localFilePath = path;

  try {
    // The digest's byte count is also the offset of the next write, so without this reset a second
    // download would begin where the last one ended.
    digest.Reset();
    HTTPResult result;
    RunAttempts(result, "Update download failed", [&](HTTPResult& r) {
      http.MakeGetRequestWithCallbacks(r, useSSL, host, urlPath, nullptr, 0, &TamberUpdater::OnFileData, nullptr,
                                       this, &TamberUpdater::AbortWhenStopping, this, kDownloadStallTimeoutSeconds);
    });

    // A write error may show only on closing, so the result counts. The handle is marked invalid
    // before the throw, or DiscardDownloadFile would close it a second time.
    const bool closed = port::CloseFileHandle(downloadFile);
    downloadFile = INVALID_FILE_HANDLE;
    if (!closed) OV_THROW(xFileWriteFailed, "Error writing temporary update file.");

    const int64 received = digest.GetByteCount();
    if (length > 0 && received != length)
      OV_THROW_FORMAT(xUpdateFailed, "Length mismatch on downloaded update (%I64d bytes received, %d expected)",
                      received, length);
    CStr receivedHex;
    digest.FinalHex(receivedHex);
    if (receivedHex.CompareNoCase(expectedMD5) != 0) OV_THROW(xUpdateFailed, "MD5 mismatch on downloaded update");
  } catch (OVException& e) {
    DiscardDownloadFile();
    OV_RETHROW(e);
  } catch (...) {
    // Covers exceptions of other types, such as std::bad_alloc, so that they too leave no partial
    // file.
    DiscardDownloadFile();
    throw;
  }
}

void TamberUpdater::OnFileData(const char* data, int count, const HTTPWriteInfo* info) {
  auto* self = static_cast<TamberUpdater*>(info->writeData);
  if (self->IsStopRequested()) OV_THROW(xOperationAborted, "Updater asked to exit");
  // Stop at once when the server sends more than the feed announced, rather
  // than fill the disk with an endless answer.
  const int64 offset = self->digest.GetByteCount();
  // Tested before the write: with 1000 bytes announced and 900 stored, a block of 200 would reach
  // 1100 and is refused whole.
  if (self->length > 0 && offset + count > self->length)
    OV_THROW_FORMAT(xUpdateFailed, "Length mismatch on downloaded update (more than %d bytes received)",
                    self->length);
  uint32 done = 0;
  if (!WriteHandleAt(self->downloadFile, data, count, done, static_cast<uint64>(offset)))
    OV_THROW(xFileWriteFailed, "Error writing temporary update file.");
  // Counted only after the write succeeded, which keeps the digest and its byte count in step with
  // the file.
  self->digest.Update(data, count);
}

int TamberUpdater::ExecuteAsyncThread() {
  try {
    UpdateFromFeed();
  } catch (const OVException& e) {
    // The stop flag decides, not the error code: the feed's time limit also throws
    // xOperationAborted, and that failure must still reach the user.
    if (IsStopRequested()) return 0;
    CStr text;
    text.Format("There was an error processing the update feed:\n%s", static_cast<const char*>(e.GetChainText()));
    ReportMessage(true, text);
    return 0;
  } catch (const std::exception& e) {
    if (IsStopRequested()) return 0;
    CStr text;
    text.Format("There was an error processing the update feed:\n%s", e.what());
    ReportMessage(true, text);
    return 0;
  }
  if (IsStopRequested()) return 0;

  // With own build 86, a feed build of 90 is offered when skipBuild is 0 or 88 and ignored when it
  // is 90 or more; a feed build of 86 is ignored whatever was skipped.
  if (buildNumber <= kBuildNumber || skipBuild >= buildNumber) {
    OV_DEBUG_PRINT(1, "Updater ignoring version=%d (%s)", buildNumber, static_cast<const char*>(versionText));
    // Picks the message: feed 86 with skip 0 reads as up to date, feed 90 with skip 90 as skipped.
    if (skipBuild < buildNumber)
      ReportMessage(false, "Orvane is up to date!");
    else
      ReportMessage(false, "Orvane is set to skip the current update");
    return 0;
  }

  if (!download) {
    if (response != nullptr) response->OnUpdateReady(buildNumber, title, downloadURL, "");
    return 0;
  }

  CStr text;
  text.Format("Orvane is downloading version %s.  You will be prompted when it is ready to install.",
              static_cast<const char*>(versionText));
  ReportMessage(false, text);
  try {
    Download();
  } catch (const OVException& e) {
    if (IsStopRequested()) return 0;
    OV_REPORT_ERROR(3, 2, &e, "Error downloading software update");
    text.Format("An error ocurred while downloading the update:\n%s", static_cast<const char*>(e.GetChainText()));
    ReportMessage(true, text);
    return 0;
  } catch (const std::exception& e) {
    if (IsStopRequested()) return 0;
    text.Format("An error ocurred while downloading the update:\n%s", e.what());
    ReportMessage(true, text);
    return 0;
  }
  // A stop can arrive after the last transfer callback. The sink is then not called, but the
  // verified installer stays in the folder, where a later Download finds it by its MD5.
  if (IsStopRequested()) return 0;
  if (response != nullptr) response->OnUpdateReady(buildNumber, title, downloadURL, localFilePath);
  return 0;
}
