// The monitor's readers of the service's answers, through the proxies
// themselves: the fault reader of every call, the lists sent as XML text,
// the records and exceptions inside results, the listings (read directly
// when in the service's form), the logger's history and operation logs,
// and the selection dialog's replay and folder list.
//
// Input: a selector byte, then the answer every call of the run gets (a
// method response or a fault). Each operation runs once on it, the selected
// one first; an OVException ends that operation only, anything else is a
// finding.
#include <memory>
#include <string>

#include "backup/block/BackupStats.h"
#include "backup/selection/CommonFolderInfo.h"
#include "backup/selection/LocalSelectionView.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "foundation/strings/TamberStringArray.h"
#include "fuzz/support/AnswerTransport.h"
#include "fuzz/support/FuzzSupport.h"
#include "manager/OrvaneManagerEvents.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "net/TamberWebServices.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/BackupSelectionProxy.h"
#include "service/proxy/OVLoggerProxy.h"
#include "service/proxy/OVManagerMonitorData.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 17);
  SetTransport(std::make_shared<fuzz::AnswerTransport>(std::string(reinterpret_cast<const char*>(data), size)));
  IgnoringEvents sink;
  auto proxy = std::make_unique<OVManagerProxy>(&sink);
  fuzz::RunOperations(
      {
          [&] { proxy->Retain(); },
          [&] { proxy->GetBackupVaultList(1); },
          [&] { proxy->GetBackupList(1, "g"); },
          [&] { proxy->GetBucketList(); },
          [&] {
            int modified = 0;
            proxy->GetLastBackupLogEntry(modified);
          },
          [&] { proxy->CopyLastOnlineException(); },
          [&] { proxy->CreateBucket(1, 1, "n", 0, "k"); },
          [&] {
            int64 time = 0;
            CStr name;
            proxy->GetNextBackupJobInfo(&time, name);
          },
          [&] {
            std::unique_ptr<OVException> last;
            proxy->RunSingleOnlineCheck("p", &last);
          },
          [&] {
            proxy->GetActiveOperationReport(1);
            proxy->GetEmptyConfiguration();
            proxy->GetActiveConfiguration();
          },
          [&] {
            proxy->GetLocalDirectoryListing("/", true);
            BackupStats stats;
            proxy->AsyncQueryBackupStats(1, "g", false, stats);
          },
          [&] {
            // The listings of the online disk and a vault, read straight
            // into a listing when in the service's form.
            proxy->GetDirectoryListing(1, "/");
            proxy->GetBackupDirectoryListing(1, "g", 1, "/", true, true);
          },
          [&] {
            std::unique_ptr<OVLoggerProxy> logger = OVLoggerProxy::Create();
            delete logger->LoadBackupLog();
            delete logger->EnumerateOperationLogFiles();
            delete logger->LoadOperationLog("x");
          },
          [&] {
            std::unique_ptr<BackupSelectionProxy> selection = BackupSelectionProxy::Create();
            LocalSelectionView view;
            selection->Init(&view, new BackupJobConfig(), nullptr, "u");
            selection->ThinkBackground();
            selection->ThinkForeground();
          },
          [&] {
            std::unique_ptr<BackupSelectionProxy> selection = BackupSelectionProxy::Create();
            delete selection->GetPlatformCommonFoldersList("u");
            CStr path;
            TamberStringArray folders(50, 25);
            TamberStringArray files(50, 25);
            bool unchanged = false;
            selection->GetBackupAdvancedOptions(1, path, folders, files, unchanged);
          },
          [&] {
            int64 modified = 0;
            OVManagerMonitorData record;
            proxy->PollForEvents(&modified, &record);
            proxy->DispatchPendingEvents();
          },
          [&] {
            BackupJobOracleProxy oracle(new BackupJobConfig());
            int count = 0;
            int64 bytes = 0;
            oracle.GetEnumerationCounts(count, bytes);
            oracle.BackupEnumerationActive();
          },
      },
      selector);
  proxy.reset();
  SetTransport(nullptr);
  return 0;
}
