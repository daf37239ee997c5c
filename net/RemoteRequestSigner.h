// RemoteRequestSigner: signs the S3 requests of online disks that live in the
// service's own Amazon S3 account, and reports the bytes their storage
// requests move.
//
// The client never holds that account's secret key: each string to sign
// travels, with the user's login ticket, to one of the maker's sign servers,
// which answers the signature. The same object counts, per online disk and
// per category, the bytes every storage request of such a disk moves, and
// sends them to the sign servers as a bandwidth report ("bwreport2").
//
// Sign servers: a primary and a backup host, picked once per object from
// the server-side options "signservercount" and "backupsignservercount"
// ("s<N><suffix>", N drawn at random). Every request goes to the current
// host over HTTPS with the certificate and its host name checked; a request
// that fails in the HTTP client switches to the other host for the next of
// its six attempts, and later requests stay there.
//
// Reports: counting only adds under a short lock. Once more than 100000
// bytes are pending, a background thread ("BandwidthReport") sends the
// report, so storage threads never wait for the sign server. The report is
// built from a snapshot; after it reached the server the snapshot's counts
// are taken off, so bytes counted while it travelled wait for the next one.
// A report that cannot be delivered keeps every count. FlushBandwidthReport
// sends on the caller's own thread (the manager's shut-down), and the
// destructor makes a last one.
//
// One object exists per manager, which owns it; the online-disk layer
// installs it (not owned) as the signer and bandwidth reporter of its
// storage requests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"
#include "net/BandwidthReporter.h"
#include "net/S3RequestSigner.h"
#include "net/TamberHTTP.h"

class GlobalConfig;

class RemoteRequestSigner : public S3RequestSigner, public BandwidthReporter {
 public:
  // Domain suffixes of the maker's sign service: the primary one begins
  // with a dot, the backup one with "-backup".
  static constexpr const char* kDefaultSignServerSuffix = ".signserver.orvane.net";
  static constexpr const char* kDefaultBackupSignServerSuffix = "-backup.signserver.orvane.net";
  // Counting that passes this many pending bytes starts a report.
  static constexpr int64 kReportTriggerBytes = 100000;
  // A report is only worth sending above this many pending bytes.
  static constexpr int64 kMinimumReportBytes = 19999;
  // The categories of the report ("un", "rd", "wr", ... "put").
  static constexpr int kCategoryCount = 10;
  // Attempts of every sign-server request, alternating between the hosts.
  static constexpr int kMaxAttempts = 6;
  // Stall time-outs (seconds) of the signing and report requests, and of
  // the online-disk list reload.
  static constexpr unsigned kSignStallSeconds = 30;
  static constexpr unsigned kReloadStallSeconds = 20;

  // The draw that picks the host numbers; the crypto library's random bytes
  // unless a test sets another.
  using RandomFunction = uint32 (*)();

  // Empty hosts, primary chosen, nothing counted. The report thread starts
  // when it is first needed.
  RemoteRequestSigner();
  // Stops the report thread (a report on its way is let finish), then
  // sends a last report when more than 19999 bytes are pending.
  ~RemoteRequestSigner() override;
  RemoteRequestSigner(const RemoteRequestSigner&) = delete;
  RemoteRequestSigner& operator=(const RemoteRequestSigner&) = delete;

  // ---- Process-wide settings (any thread; read when hosts are picked) -------------

  // The primary and backup domain suffixes; null or "" restores the default.
  static void SetSignServerSuffix(const char* suffix);
  static CStr GetSignServerSuffix();
  static void SetBackupSignServerSuffix(const char* suffix);
  static CStr GetBackupSignServerSuffix();

  // ---- Set-up by the manager -------------------------------------------------------

  // Gives the own HTTP client the configuration's proxy text. Call while no
  // request of this object runs.
  void SetProxyServer(const GlobalConfig& config);
  // Keeps the ticket URL-encoded for the requests' query; the first call
  // also picks the sign-server hosts (reading the server-side options, which
  // may fetch the options document). Any thread.
  void SetLoginTicket(const char* ticket);
  // Replaces the draw of the host pick; call before the first
  // SetLoginTicket. Null restores the crypto library's draw.
  void SetRandomFunction(RandomFunction random);

  // ---- S3RequestSigner / BandwidthReporter ---------------------------------------------

  // POSTs "context\nstringToSign" to the sign server and copies the answer,
  // cut at 63 bytes (and at its first line break), into outSignature
  // (kSignatureSize bytes) with a terminating NUL. accessKeyID is not used.
  // Any thread, no lock of its own. Throws 102 "xRequestSignDenied" "Sign
  // Request Failed" (status, headers and body filled) at once for an answer
  // that is not 200; after six transport failures the last one, with this
  // location added.
  void SignRequest(unsigned bucketID, const char* accessKeyID, const char* stringToSign,
                   const char* context, char* outSignature) override;

  // Adds bytes to the online disk's counter of category (categories outside
  // 0 to 9 count as 0, "un"; counts of 0 or less are ignored). Wakes the
  // report thread once more than 100000 bytes are pending; never waits for
  // a report. Any thread; never throws.
  void ReportBandwidth(unsigned bucketID, int category, int64 bytes) override;

  // ---- Reports and the online-disk list ------------------------------------------------

  // Sends the report on the calling thread when more than 19999 bytes are
  // pending (after any report on its way has finished). Never throws: a
  // report that fails six times is logged at debug level 4 ("Failed to log
  // bandwidth usage") and its counts kept.
  void FlushBandwidthReport();

  // Asks the sign server to reload the account's online-disk list (GET,
  // answer not examined). Any thread. Throws the sixth transport failure,
  // with this location added.
  void ReloadBucketList();

  // ---- State, for the manager's diagnostics and for tests ------------------------------

  // The picked hosts ("" until the first SetLoginTicket).
  CStr GetPrimaryHost();
  CStr GetBackupHost();
  // Whether requests currently go to the backup host.
  bool IsBackupHostChosen() const { return useBackupHost.load(); }
  // Bytes counted and not yet reported.
  int64 GetPendingBytes();
  // The body the next report would carry: "%d,%s,%I64d|" per online disk and
  // category with a count above 0, in table order.
  CStr GetPendingReportBody();

  // The report name of a category ("un" outside 0 to 9).
  static const char* GetCategoryName(int category);

 private:
  // One online disk's counters, in the table and taken from the pool.
  struct BandwidthEntry : TamberListLinks<BandwidthEntry> {
    unsigned bucketID = 0;
    int64 counts[kCategoryCount] = {};
    unsigned GetKey() const { return bucketID; }
  };
  // The counts of one report, as they were when it was built.
  struct ReportSnapshot {
    unsigned bucketID;
    int64 counts[kCategoryCount];
  };
  class ReportThread;
  friend class ReportThread;

  static unsigned HashBucketID(unsigned bucketID, unsigned bucketCount);
  static int CompareBucketID(unsigned itemKey, unsigned key);

  // Picks the hosts unless picked (under ticketLock).
  void PickHostsLocked();
  // The current host, and a copy of the encoded ticket.
  CStr CurrentHost();
  CStr EncodedTicket();
  void FlipHost() { useBackupHost.store(!useBackupHost.load()); }
  // One sign-server request (a POST of postBody, or a GET when it is null)
  // to the current host; each transport failure switches hosts, and the
  // sixth (or any once stopFlag, which may be null, is set) is thrown with
  // this location added. The answer's status is the caller's to examine.
  void SendToSignServer(HTTPResult& result, const char* path, const CStr* postBody, unsigned stallSeconds,
                        const std::atomic<bool>* stopFlag);

  // Builds the body (and its snapshot) of the pending counts; under
  // reportLock.
  CStr BuildReportBodyLocked(std::vector<ReportSnapshot>* snapshot, int64* snapshotTotal);
  // Takes a delivered snapshot off the counters; under reportLock.
  void SubtractSnapshotLocked(const std::vector<ReportSnapshot>& snapshot, int64 snapshotTotal);
  // One report when more than 19999 bytes are pending; one at a time.
  // stopFlag (may be null) ends the attempts early when set.
  void SendReport(const std::atomic<bool>* stopFlag);
  // Starts the report thread when needed and wakes it.
  void WakeReportThread();

  // The sign-server choice: false primary, true backup. A plain shared flag:
  // any request may flip it.
  std::atomic<bool> useBackupHost;
  // Guards the hosts, the ticket and the random draw.
  std::mutex ticketLock;
  CStr primaryHost;
  CStr backupHost;
  CStr loginTicket;  // URL-encoded
  RandomFunction randomFunction;
  TamberHTTP httpClient;

  // Guards the table, the pool and the total; held only for counting and
  // for building or settling a report, never while one travels.
  TFastMutex reportLock;
  int64 pendingTotal;
  TamberHash<BandwidthEntry, unsigned, unsigned, 5> entries;
  TamberLASPool<BandwidthEntry> entryPool;
  // One report at a time, taken before reportLock.
  std::mutex sendLock;

  // Starts and stops of the report thread; closing forbids starts once the
  // destructor runs.
  std::mutex threadLock;
  bool closing;
  std::unique_ptr<ReportThread> reportThread;
};
