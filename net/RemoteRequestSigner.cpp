#include "net/RemoteRequestSigner.h"

#include <cstdlib>
#include <cstring>

#include "config/OVConfiguration.h"
#include "config/ServerSideSettings.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/errors/OVException.h"
#include "foundation/threads/TCondition.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "net/HTTPResult.h"
#include "net/ServiceSetting.h"

namespace {

// Report names of the categories, by index.
const char* const kCategoryNames[RemoteRequestSigner::kCategoryCount] = {
    "un", "rd", "wr", "kscrd", "kscwr", "kssrd", "ksswr", "ksswrc", "get", "put",
};

// The table of the report has five buckets; the pool starts with one entry
// per bucket and grows by a quarter.
constexpr int kPoolInitialEntries = 5;
constexpr int kPoolGrowthPercent = 25;

// The safe set of the login ticket in a query.
const char* const kTicketSafeCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";

ServiceSetting& SignServerSuffix() {
  static ServiceSetting suffix(RemoteRequestSigner::kDefaultSignServerSuffix);
  return suffix;
}

ServiceSetting& BackupSignServerSuffix() {
  static ServiceSetting suffix(RemoteRequestSigner::kDefaultBackupSignServerSuffix);
  return suffix;
}

uint32 CryptoRandom() { return RandomUInt32(); }

// A decimal option of the options document; text that does not read as a
// number gives 0 (so the bare suffixes are used).
int ReadCountOption(const char* name, const char* defaultValue, const char* proxy) {
  CStr text = ServerSideSettings::Get().GetSetting(name, defaultValue, proxy, -1);
  return atoi(text);
}

}  // namespace

// ---- The report thread -------------------------------------------------------------

// Waits for a wake-up and sends the pending report; runs until its owner
// goes. The wake-up is a flag under the condition's mutex, so a wake-up that
// comes while a report is on its way is not lost.
class RemoteRequestSigner::ReportThread : public AsyncThread {
 public:
  explicit ReportThread(RemoteRequestSigner* owner) : AsyncThread("BandwidthReport"), owner_(owner) {
    wake_.Init();
  }
  ~ReportThread() override {
    StopAndWait();
    wake_.Destroy();
  }

  void Wake() {
    wake_.Lock();
    reportWanted_ = true;
    wake_.Signal();
    wake_.Unlock();
  }

  void RequestStop() override {
    wake_.Lock();
    AsyncThread::RequestStop();
    wake_.Signal();
    wake_.Unlock();
  }

 protected:
  int ExecuteAsyncThread() override {
    for (;;) {
      wake_.Lock();
      while (!reportWanted_ && !IsStopRequested()) wake_.Wait(0);
      const bool stop = IsStopRequested();
      reportWanted_ = false;
      wake_.Unlock();
      if (stop) return 0;
      owner_->SendReport(&stopRequested);
    }
  }

 private:
  RemoteRequestSigner* owner_;
  TCondition wake_;
  bool reportWanted_ = false;  // guarded by wake_
};

// ---- Construction and settings -------------------------------------------------------

RemoteRequestSigner::RemoteRequestSigner()
    : useBackupHost(false),
      randomFunction(&CryptoRandom),
      pendingTotal(0),
      entries(&RemoteRequestSigner::HashBucketID, &RemoteRequestSigner::CompareBucketID),
      entryPool(kPoolInitialEntries, kPoolGrowthPercent),
      closing(false) {
  httpClient.SetReuseConnection(true);
  httpClient.verifyHost = true;
}

RemoteRequestSigner::~RemoteRequestSigner() {
  {
    // No start after this one: the join below must be the last.
    std::lock_guard<std::mutex> hold(threadLock);
    closing = true;
  }
  if (reportThread) reportThread->StopAndWait();
  FlushBandwidthReport();
  reportThread.reset();
  // The entries belong to the pool's blocks; unlinking them is all the
  // table needs before the pool frees them.
  TAutoLock hold(&reportLock);
  entries.RemoveAll(false);
}

void RemoteRequestSigner::SetSignServerSuffix(const char* suffix) { SignServerSuffix().Set(suffix); }

CStr RemoteRequestSigner::GetSignServerSuffix() { return SignServerSuffix().Get(); }

void RemoteRequestSigner::SetBackupSignServerSuffix(const char* suffix) { BackupSignServerSuffix().Set(suffix); }

CStr RemoteRequestSigner::GetBackupSignServerSuffix() { return BackupSignServerSuffix().Get(); }

void RemoteRequestSigner::SetProxyServer(const GlobalConfig& config) {
  httpClient.SetProxyServer(config.proxyServer.GetProxyURL());
}

void RemoteRequestSigner::SetRandomFunction(RandomFunction random) {
  std::lock_guard<std::mutex> hold(ticketLock);
  randomFunction = random != nullptr ? random : &CryptoRandom;
}

void RemoteRequestSigner::SetLoginTicket(const char* ticket) {
  CStr encoded = URLEncode(ticket, true, true, kTicketSafeCharacters);
  std::lock_guard<std::mutex> hold(ticketLock);
  PickHostsLocked();
  loginTicket = encoded;
}

void RemoteRequestSigner::PickHostsLocked() {
  if (primaryHost.NotEmpty()) return;
  const CStr proxy = httpClient.GetProxyServer();
  const int count = ReadCountOption("signservercount", "20", proxy);
  const int backupCount = ReadCountOption("backupsignservercount", "20", proxy);
  const uint32 r = randomFunction();
  const CStr suffix = GetSignServerSuffix();
  const CStr backupSuffix = GetBackupSignServerSuffix();
  if (count < 1) {
    primaryHost = suffix;
    backupHost = backupSuffix;
    return;
  }
  primaryHost.Format("s%d%s", static_cast<int>(r % static_cast<uint32>(count)),
                     static_cast<const char*>(suffix));
  // A backup count below 1 has no numbered hosts to pick from: the backup
  // service is then addressed by its bare suffix, as with no counts at all.
  if (backupCount < 1) {
    backupHost = backupSuffix;
  } else {
    backupHost.Format("s%d%s", static_cast<int>(r % static_cast<uint32>(backupCount)),
                      static_cast<const char*>(backupSuffix));
  }
}

CStr RemoteRequestSigner::GetPrimaryHost() {
  std::lock_guard<std::mutex> hold(ticketLock);
  return CStr(static_cast<const char*>(primaryHost));
}

CStr RemoteRequestSigner::GetBackupHost() {
  std::lock_guard<std::mutex> hold(ticketLock);
  return CStr(static_cast<const char*>(backupHost));
}

CStr RemoteRequestSigner::CurrentHost() {
  const bool backup = useBackupHost.load();
  std::lock_guard<std::mutex> hold(ticketLock);
  return CStr(static_cast<const char*>(backup ? backupHost : primaryHost));
}

CStr RemoteRequestSigner::EncodedTicket() {
  std::lock_guard<std::mutex> hold(ticketLock);
  // The ticket is replaced at every login while requests run: each request
  // works on a copy of its own.
  return CStr(static_cast<const char*>(loginTicket));
}

// ---- Signing and the online-disk list --------------------------------------------------

void RemoteRequestSigner::SendToSignServer(HTTPResult& result, const char* path, const CStr* postBody,
                                           unsigned stallSeconds, const std::atomic<bool>* stopFlag) {
  for (int attempt = 0;; ++attempt) {
    try {
      if (postBody != nullptr)
        httpClient.MakePostRequest(result, true, CurrentHost(), path, nullptr, *postBody, stallSeconds);
      else
        httpClient.MakeGetRequest(result, true, CurrentHost(), path, nullptr, stallSeconds);
      return;
    } catch (OVException& e) {
      FlipHost();
      // A report thread asked to stop leaves the counts to the owner's last
      // flush instead of trying on.
      const bool stopping = stopFlag != nullptr && stopFlag->load();
      if (attempt >= kMaxAttempts - 1 || stopping) OV_RETHROW(e);
    }
  }
}

void RemoteRequestSigner::SignRequest(unsigned bucketID, const char*, const char* stringToSign,
                                      const char* context, char* outSignature) {
  CStr path;
  path.Format("/tambertools/signserver?loginticket=%s&bucketid=%d", static_cast<const char*>(EncodedTicket()),
              static_cast<int>(bucketID));
  CStr body(context != nullptr ? context : "");
  body += "\n";
  body += stringToSign != nullptr ? stringToSign : "";

  HTTPResult result;
  SendToSignServer(result, path, &body, kSignStallSeconds, nullptr);
  if (result.status != 200) {
    OV_THROW_HTTP(xRequestSignDenied, "Sign Request Failed", result.status, result.headers, result.body);
  }
  // The signature becomes part of the request's header block: a line break
  // in the answer would end the Authorization line and start a header of
  // the server's choosing, so the signature ends there.
  int length = 0;
  const char* text = result.body;
  while (length < kSignatureSize - 1 && length < result.body.Len() && text[length] != '\r' &&
         text[length] != '\n' && text[length] != 0) {
    ++length;
  }
  memcpy(outSignature, text, static_cast<size_t>(length));
  outSignature[length] = 0;
}

void RemoteRequestSigner::ReloadBucketList() {
  CStr path;
  path.Format("/tambertools/reloadbuckets?loginticket=%s", static_cast<const char*>(EncodedTicket()));
  HTTPResult result;
  SendToSignServer(result, path, nullptr, kReloadStallSeconds, nullptr);
}

// ---- Counting --------------------------------------------------------------------------

unsigned RemoteRequestSigner::HashBucketID(unsigned bucketID, unsigned bucketCount) {
  return bucketID % bucketCount;
}

int RemoteRequestSigner::CompareBucketID(unsigned itemKey, unsigned key) { return itemKey == key ? 0 : 1; }

const char* RemoteRequestSigner::GetCategoryName(int category) {
  if (category < 0 || category >= kCategoryCount) return kCategoryNames[0];
  return kCategoryNames[category];
}

void RemoteRequestSigner::ReportBandwidth(unsigned bucketID, int category, int64 bytes) {
  if (bytes <= 0) return;
  // There are ten counters; anything else is counted as the unnamed one.
  if (category < 0 || category >= kCategoryCount) category = 0;
  bool reportDue;
  {
    TAutoLock hold(&reportLock);
    BandwidthEntry* entry = entries.Lookup(bucketID);
    if (entry == nullptr) {
      entry = entryPool.Get();
      // Without memory the bytes go uncounted rather than fail a transfer.
      if (entry == nullptr) return;
      entry->bucketID = bucketID;
      for (int64& count : entry->counts) count = 0;
      entry->next[0] = entry->previous[0] = nullptr;
      entries.Add(entry);
    }
    entry->counts[category] += bytes;
    pendingTotal += bytes;
    reportDue = pendingTotal > kReportTriggerBytes;
  }
  if (reportDue) WakeReportThread();
}

void RemoteRequestSigner::WakeReportThread() {
  std::lock_guard<std::mutex> hold(threadLock);
  if (closing) return;
  if (!reportThread) reportThread = std::make_unique<ReportThread>(this);
  if (!reportThread->IsRunning()) {
    const int error = reportThread->StartAsyncThread();
    if (error != 0 && error != 1) {
      // The counts stay pending: the next count or the flush tries again.
      OV_DEBUG_PRINT(3, "Could not start the bandwidth report thread (%d)", error);
      return;
    }
  }
  reportThread->Wake();
}

int64 RemoteRequestSigner::GetPendingBytes() {
  TAutoLock hold(&reportLock);
  return pendingTotal;
}

CStr RemoteRequestSigner::GetPendingReportBody() {
  TAutoLock hold(&reportLock);
  return BuildReportBodyLocked(nullptr, nullptr);
}

// ---- Reports ---------------------------------------------------------------------------

CStr RemoteRequestSigner::BuildReportBodyLocked(std::vector<ReportSnapshot>* snapshot, int64* snapshotTotal) {
  CStr body;
  BandwidthEntry* cursor = nullptr;
  int bucketIndex = 0;
  for (BandwidthEntry* entry = entries.GetFirst(&cursor, &bucketIndex); entry != nullptr;
       entry = entries.GetNext(&cursor, &bucketIndex)) {
    for (int category = 0; category < kCategoryCount; ++category) {
      if (entry->counts[category] > 0) {
        body.AppendFormat("%d,%s,%I64d|", static_cast<int>(entry->bucketID), kCategoryNames[category],
                          entry->counts[category]);
      }
    }
    if (snapshot != nullptr) {
      ReportSnapshot copy;
      copy.bucketID = entry->bucketID;
      memcpy(copy.counts, entry->counts, sizeof copy.counts);
      snapshot->push_back(copy);
    }
  }
  if (snapshotTotal != nullptr) *snapshotTotal = pendingTotal;
  return body;
}

void RemoteRequestSigner::SubtractSnapshotLocked(const std::vector<ReportSnapshot>& snapshot, int64 snapshotTotal) {
  for (const ReportSnapshot& reported : snapshot) {
    BandwidthEntry* entry = entries.Lookup(reported.bucketID);
    if (entry == nullptr) continue;
    bool empty = true;
    for (int category = 0; category < kCategoryCount; ++category) {
      entry->counts[category] -= reported.counts[category];
      if (entry->counts[category] != 0) empty = false;
    }
    if (empty) {
      entries.Remove(entry);
      entryPool.Put(entry);
    }
  }
  pendingTotal -= snapshotTotal;
}

void RemoteRequestSigner::FlushBandwidthReport() { SendReport(nullptr); }

void RemoteRequestSigner::SendReport(const std::atomic<bool>* stopFlag) {
  std::lock_guard<std::mutex> oneReport(sendLock);
  std::vector<ReportSnapshot> snapshot;
  int64 snapshotTotal = 0;
  CStr body;
  {
    TAutoLock hold(&reportLock);
    if (pendingTotal <= kMinimumReportBytes) return;
    body = BuildReportBodyLocked(&snapshot, &snapshotTotal);
  }
  if (body.IsEmpty()) return;

  CStr path;
  path.Format("/tambertools/bwreport2?loginticket=%s", static_cast<const char*>(EncodedTicket()));
  HTTPResult result;
  try {
    SendToSignServer(result, path, &body, kSignStallSeconds, stopFlag);
  } catch (OVException& e) {
    OV_REPORT_ERROR(4, 1, &e, "Failed to log bandwidth usage");
    return;
  }
  // The server has the report, whatever it answered: its counts are done
  // with, and what was counted meanwhile waits for the next one.
  TAutoLock hold(&reportLock);
  SubtractSnapshotLocked(snapshot, snapshotTotal);
}
