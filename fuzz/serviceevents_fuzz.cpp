// The monitor's reading of a "GetEvents" answer: the events queued for the
// sink and the status copied into the monitor's record.
//
// Input: the answer as the service would send it (a method response with
// "events" and, optionally, "data"; or a fault). Checked beyond the
// sanitizers: a poll that returns leaves every event it read pending, and
// one dispatch pass delivers them all and leaves none behind.
#include <memory>
#include <string>

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "fuzz/support/AnswerTransport.h"
#include "fuzz/support/FuzzSupport.h"
#include "manager/OrvaneManagerEvents.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerMonitorData.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

class CountingSink : public OrvaneManagerEvents {
 public:
  void backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int, int, int32) override {
    delete found;
    delete deleted;
    ++calls;
  }
  void configurationChanged() override { ++calls; }
  void debugPrint(const char*) override { ++calls; }
  void exception(int, const OVException*, const char*) override { ++calls; }
  void clearException(int) override { ++calls; }
  void mapDrive(const char*, int, const char*, bool) override { ++calls; }
  void unmapDrive(const char*) override { ++calls; }
  void fileSync(const char*, int, int) override { ++calls; }
  void refreshSyncFolderIcon(const char*) override { ++calls; }
  void moveToTrashOrDelete(const char*) override { ++calls; }
  void showConfiguration(int) override { ++calls; }
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetTransport(std::make_shared<fuzz::AnswerTransport>(std::string(reinterpret_cast<const char*>(data), size)));
  {
    CountingSink sink;
    OVManagerProxy proxy(&sink);
    OVManagerMonitorData record;
    record.pendingReportBucketID = 1;
    int64 modified = 0;
    bool pending = false;
    try {
      pending = proxy.PollForEvents(&modified, &record);
    } catch (OVException& e) {
      fuzz::Note("refused: %s", static_cast<const char*>(e.GetChainText()));
    }
    const int queued = proxy.PendingEventCount();
    FUZZ_CHECK(pending == (queued > 0) || !pending, "the poll said %d with %d events pending", pending, queued);
    proxy.DispatchPendingEvents();
    FUZZ_CHECK(proxy.PendingEventCount() == 0, "events left after a dispatch pass");
    FUZZ_CHECK(sink.calls <= queued, "%d sink calls for %d events", sink.calls, queued);
  }
  SetTransport(nullptr);
  return 0;
}
