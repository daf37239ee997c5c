// TamberUpdater: finds out whether a newer build of the program exists and,
// when asked, downloads its installer.
//
// One check runs on the thread "UpdateThread": it reads the maker's update
// feed (RSS with appcast extensions) from the update-service host over
// HTTPS, compares the feed's build number with this program's build (86) and
// with the build the user chose to skip, and, when a newer build is wanted,
// downloads the installer and checks its length and MD5 against the feed.
// Everything the check finds out reaches the owner through IUpdaterResponse;
// nothing is thrown to the starter.
//
// The installer lands in this user's private update folder
// (<temp>/orvane-update-<euid>, mode 0700), never directly in the shared
// temporary folder, so that no other local user can plant or swap the file
// that the update dialog later installs. A file that fails a check is
// deleted; a file already there whose MD5 matches the feed is reused. Nothing
// here runs the installer: the file is only handed on through OnUpdateReady.
//
// Thread rule: CheckForUpdates, StopAndWait and the destructor belong to the
// owner's thread; RequestStop may come from any thread (a transfer in
// progress then fails with 37 "xOperationAborted" and the check ends
// without a message). The response sink's operations are called on
// "UpdateThread".
#pragma once

#include "foundation/threads/AsyncThread.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/TamberPort.h"
#include "net/HTTPResult.h"
#include "net/MD5Digest.h"
#include "net/ProductIdentity.h"

class TamberHTTP;

// What the owner of a check hears back. Both operations run on
// "UpdateThread", must not throw, and must not wait for the updater's thread.
class IUpdaterResponse {
 public:
  // A message for the user; isError is true for failures.
  virtual void OnUpdaterMessage(bool isError, const char* text) = 0;
  // A newer build exists. localFile is the verified installer in the private
  // update folder, "" when the check was started without download.
  virtual void OnUpdateReady(int buildNumber, const char* title, const char* downloadURL,
                             const char* localFile) = 0;

 protected:
  // Sinks are never deleted through this interface.
  ~IUpdaterResponse() = default;
};

class TamberUpdater : public AsyncThread {
 public:
  // The build of this program, sent as versionid and compared with the feed.
  static constexpr int kBuildNumber = ProductIdentity::kBuildNumber;
  static constexpr int kProductID = ProductIdentity::kProductID;
  static constexpr int kBeta = 0;
  // productid, versionid, platformid (ProductIdentity::PlatformID), beta and
  // archid (ProductIdentity::ArchitectureID).
  static constexpr const char* kFeedPathFormat =
      "/updatecheck.aspx?productid=%d&versionid=%d&platformid=%d&beta=%d&archid=%s";
  // The account service, which also serves the update feed.
  static constexpr const char* kDefaultUpdateHost = "accounts.orvane.net";
  static constexpr unsigned kFeedStallTimeoutSeconds = 60;
  // A real feed is a few kilobytes; an answer (or an error page) past this
  // fails the check at once, and the whole feed read, all attempts
  // together, ends after kFeedTimeLimitSeconds.
  static constexpr int64 kMaxFeedBytes = 256 * 1024;
  static constexpr unsigned kFeedTimeLimitSeconds = 120;
  static constexpr unsigned kDownloadStallTimeoutSeconds = 20;
  static constexpr int kMaxAttempts = 5;
  // Name of the private update folder under the system temp folder; the
  // effective user id follows it.
  static constexpr const char* kDownloadFolderPrefix = "orvane-update-";

  // Empty texts, no response sink, thread not started.
  TamberUpdater();
  // Stops a running check (a download is abandoned and its file deleted) and
  // joins the thread.
  ~TamberUpdater() override;

  // The update-service host ("name" or "name:port"), one setting for the
  // whole process, always spoken to over HTTPS. null or "" restores
  // kDefaultUpdateHost. Any thread.
  static void SetUpdateHost(const char* host);
  static CStr GetUpdateHost();

  // This user's private update folder, without a trailing '/': the system
  // temp folder joined with kDownloadFolderPrefix and the effective user id.
  // Any thread.
  static CStr GetDownloadFolder();

  // Starts one check on "UpdateThread" (normal priority) with the proxy text
  // (null: none), the sink (not owned; it must outlive the check), whether
  // to download a newer build, and the build the user chose to skip (0:
  // none). Ignored while a check runs. Owner's thread; never throws.
  void CheckForUpdates(const char* proxy, IUpdaterResponse* response, bool download,
                       int skipBuild);

  // The feed request and parse; fills the feed values below. Runs on
  // "UpdateThread". Throws 9 "xHTTPBadResult" for an answer that is not 2xx,
  // 10 "xXMLParseFailed" for a feed that lacks a required part, 37
  // "xOperationAborted" on a stop and "Update feed took longer than %u s"
  // past the time limit, 49 "xFileTooLarge" "Update feed is longer than
  // %I64d bytes" for an answer past kMaxFeedBytes (announced or received),
  // and the HTTP client's transport failures.
  void UpdateFromFeed();

  // The time limit of the next feed reads (kFeedTimeLimitSeconds unless set);
  // for tests, which cannot wait minutes. Owner's thread, while no check runs.
  void SetFeedTimeLimit(unsigned seconds) { feedTimeLimitSeconds = seconds; }

  // Downloads the feed's installer into the private update folder and
  // verifies it; sets the local file path. Runs on "UpdateThread" after
  // UpdateFromFeed. Throws 10 "xXMLParseFailed" for a URL that is not http or
  // https, 124 "xUpdateFailed" for an unusable folder or file name, a file
  // that cannot be created, or a length or MD5 mismatch, 37
  // "xOperationAborted" on a stop, 9 "xHTTPBadResult" and the HTTP client's
  // failures. On any failure no file is left behind.
  void Download();

  // The download's write callback (writeData: the updater): fails with 37
  // "xOperationAborted" "Updater asked to exit" once a stop was requested;
  // otherwise writes the bytes to the file and adds them to the digest.
  static void OnFileData(const char* data, int length, const HTTPWriteInfo* info);

  // The values of the last feed read and the last download, for the owner
  // once the check has ended.
  int GetBuildNumber() const { return buildNumber; }
  const CStr& GetVersionText() const { return versionText; }
  const CStr& GetTitle() const { return title; }
  const CStr& GetReleaseNotesLink() const { return releaseNotesLink; }
  const CStr& GetDownloadURL() const { return downloadURL; }
  const CStr& GetLocalFilePath() const { return localFilePath; }

 protected:
  int ExecuteAsyncThread() override;

 private:
  // The progress callback of both requests: ends a transfer once a stop was
  // requested, so that a silent server does not hold the owner's join.
  static void AbortWhenStopping(void* updater);
  // The attempt loop shared by the feed and the download: transient
  // transport failures with nothing moved are retried after attempt × 1000 ms,
  // 5xx answers with nothing sent at once, anything else that is not 2xx
  // fails with 9 "xHTTPBadResult" (what names the request in the message).
  template <typename Request>
  void RunAttempts(HTTPResult& result, const char* what, Request&& request);
  // Closes the download file and deletes it; used on every failed path.
  void DiscardDownloadFile();

  // Hands a message to the sink when there is one.
  void ReportMessage(bool isError, const char* text);

  unsigned feedTimeLimitSeconds;
  IUpdaterResponse* response;
  bool download;
  CStr proxy;
  int32 skipBuild;
  // MD5 and byte count of the bytes written to the download file.
  MD5Digest digest;
  // The open download file; INVALID_FILE_HANDLE when none.
  FileHandle downloadFile;
  // From the feed.
  CStr title;
  CStr releaseNotesLink;
  CStr downloadURL;
  int32 length;
  int32 buildNumber;
  CStr versionText;
  CStr expectedMD5;
  // The verified (or being written) installer.
  CStr localFilePath;
};
