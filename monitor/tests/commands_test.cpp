// The main window's commands against a recording XML-RPC peer
// (xmlrpc_recorder.py) through the real manager proxy: which manager calls
// each command makes, with which arguments, in which order; what it asks
// the user and the desktop; and whether it asks for fast polling. The
// window's side (boxes, popups, the opener, the dialogs) is a host that
// records what it was asked and answers from a script.
#include "monitor/app/MonitorCommands.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/ProxyTestSupport.h"

namespace {

using proxytest::Param;
using proxytest::Response;
using proxytest::Serialized;
using proxytest::Value;

// The recorder hands out this handle for ManagerRetain, and SetUp checks that the proxy took it
// over.
constexpr int kHandle = 42;
// The tests pass this number in and expect it back unchanged as notifyParam in the recorded
// StartBackupSearch calls.
constexpr int kNotify = 4242;

// An answer without a return value. SetUp also makes it the default for methods that have no
// answer of their own.
const std::string kNone = Response("");
const std::string kTrue = Response(Param("return", Value("boolean", "1")));
const std::string kFalse = Response(Param("return", Value("boolean", "0")));

// The window's side, recorded: "fast", "rebuild", "popup backup", "box
// <caption>", "error <heading> <code>", "open <address>", "folder <path>",
// "configure <kind> <disk> <job>", "persist", "password", "clear", "exit",
// "setup", "source", "restore <vault>", "preview <found> <deleted>",
// "cleanup <deleted>", "about".
class RecordingHost : public MonitorCommandHost, public MonitorDialogFactory {
 public:
  // Not owned: it points at the fixture's proxy. Null plays a monitor without a connection, see
  // Manager().
  OVManagerProxy* manager = nullptr;
  // Tests replace or edit this between commands. Replacing it destroys the old configuration, so
  // pointers taken from the old one must not be used afterwards.
  std::unique_ptr<GlobalConfig> config;
  // One list takes the entries of the window and of the dialogs alike, so a comparison also checks
  // the order in which they happened.
  std::vector<std::string> seen;
  // Answers in order; when none is left a box is answered OK or Yes.
  std::deque<bool> boxAnswers;
  // One pair per prompt: the button that ends it and the text typed. With no pair left the prompt
  // is cancelled.
  std::deque<std::pair<int, std::string>> passwordAnswers;
  // What the next configure dialog ends with. Cancel by default, so a test that only looks at the
  // opening gets no persist, exit or setup entry after it.
  int configureResult = kDialogCancel;
  bool persistThrows = false;
  int sourceResult = kDialogOk;
  bool sourceIsDisk = false;
  int restoreResult = kDialogOk;
  int previewResult = kDialogOk;
  int cleanupResult = kDialogOk;
  bool openWorks = true;

  OVManagerProxy& Manager() override {
    // Commands reach the manager through this call, so throwing here makes them fail before a
    // request is sent.
    if (manager == nullptr) OV_THROW(xManagerNotAvailable, "Manager not available");
    return *manager;
  }
  GlobalConfig* Configuration() override { return config.get(); }
  // The host is its own dialog factory, which is what puts dialog entries and window entries into
  // the same list.
  MonitorDialogFactory& Dialogs() override { return *this; }
  void RequestFastEventPolling() override { seen.push_back("fast"); }
  void PostRebuildToolbar() override { seen.push_back("rebuild"); }
  void PopupStartBackup() override { seen.push_back("popup backup"); }
  void PopupStartRestore() override { seen.push_back("popup restore"); }
  bool MessageBox(Box, const char* caption, const char* text) override {
    // The kind of box is ignored and the text is kept apart in lastBoxText, so a row's expectation
    // needs the caption alone.
    seen.push_back(std::string("box ") + caption);
    lastBoxText = text;
    // With no scripted answer the box is confirmed. A test that wants the refusal has to queue a
    // false, and the next box takes it off the queue.
    if (boxAnswers.empty()) return true;
    const bool answer = boxAnswers.front();
    boxAnswers.pop_front();
    return answer;
  }
  void ShowException(const OVException& error, const char* heading) override {
    // Heading and code make up the entry, for example "error Unable to start backup 109". The
    // details are kept separately, for tests that search them for a phrase.
    seen.push_back(std::string("error ") + heading + " " + std::to_string(error.GetCode()));
    lastErrorDetails = static_cast<const char*>(error.GetErrorDetails());
  }
  bool OpenAddress(const std::string& address) override {
    seen.push_back("open " + address);
    return openWorks;
  }
  bool OpenFolder(const std::string& path) override {
    seen.push_back("folder " + path);
    return openWorks;
  }
  std::string HelpHost() override { return "https://help.example"; }
  void ClearConfigAndRunSetup() override { seen.push_back("clear"); }
  void RequestExit() override { seen.push_back("exit"); }
  void RunFirstTimeSetupWizard() override { seen.push_back("setup"); }

  // MonitorDialogFactory.
  int PromptConfigurePassword(std::string& password) override {
    seen.push_back("password");
    // Cancel on an empty script also ends the command's repeated asking: a test with too few
    // answers fails on its entries and does not loop.
    if (passwordAnswers.empty()) return kDialogCancel;
    auto [result, text] = passwordAnswers.front();
    passwordAnswers.pop_front();
    // The text is passed on whichever button was scripted, so the command must go by the result.
    password = text;
    return result;
  }
  class Dialog : public ConfigureDialog {
   public:
    explicit Dialog(RecordingHost& host) : host_(host) {}
    // The result is read from the host when the dialog runs, not when it is created.
    int Run() override { return host_.configureResult; }
    void PersistConfigChanges() override {
      // The entry is made before the throw, so a refused change shows up as "persist" followed by
      // the error.
      host_.seen.push_back("persist");
      if (host_.persistThrows) OV_THROW(xFailed, "the service refused the settings");
    }

   private:
    // The dialog reads its script from the host and writes its entries there, so the host must
    // outlive it.
    RecordingHost& host_;
  };
  std::unique_ptr<ConfigureDialog> CreateConfigureDialog(OVManagerProxy&, int kind, int bucketID,
                                                         int jobID) override {
    seen.push_back("configure " + std::to_string(kind) + " " + std::to_string(bucketID) + " " + std::to_string(jobID));
    return std::make_unique<Dialog>(*this);
  }
  int ChooseRestoreSource(OVManagerProxy&, int, const VaultRecordList<BackupVaultInfo>& vaults, bool diskHasFiles,
                          const std::string& guid, bool& diskChosen, std::string& vaultId) override {
    // The guid comes last, after a blank. An empty guid therefore leaves the entry with a trailing
    // blank, as in "source 1 empty ", and the expected texts must keep it.
    seen.push_back("source " + std::to_string(vaults.GetCount()) + (diskHasFiles ? " files " : " empty ") + guid);
    // Both outputs are filled in even when the scripted result is Cancel, so a command that
    // ignored the result would go on to restore from "g1" and be noticed.
    diskChosen = sourceIsDisk;
    vaultId = "g1";
    return sourceResult;
  }
  int RunRestore(OVManagerProxy&, int, const std::string& vaultId, std::unique_ptr<RestoreFileList>& files) override {
    // An empty vault id means the disk's own files and is logged as "disk".
    seen.push_back("restore " + (vaultId.empty() ? std::string("disk") : vaultId));
    // The caller gets a list object whether the dialog ends with OK or Cancel. It is the result,
    // not the presence of a list, that must decide whether a restore starts.
    files = std::make_unique<RestoreFileList>();
    return restoreResult;
  }
  int RunBackupPreview(const BackupThreadSearchData& found, const DeletedFileList& deleted) override {
    // The number of files to back up comes first, then the number of deleted ones: "preview 2 1"
    // is two found and one deleted.
    seen.push_back("preview " + std::to_string(found.fileList.GetCount()) + " " +
                   std::to_string(deleted.files.GetCount()));
    return previewResult;
  }
  int RunBackupCleanup(const DeletedFileList& deleted) override {
    seen.push_back("cleanup " + std::to_string(deleted.files.GetCount()));
    return cleanupResult;
  }
  void RunAbout() override { seen.push_back("about"); }

  std::string lastBoxText;
  std::string lastErrorDetails;
};

// A configuration of disks 5 and 8 with the given numbers of backup jobs
// (ids 6, 7... on disk 5, then on disk 8); without disk 8 for -1.
std::unique_ptr<GlobalConfig> Disks(int jobsOn5, int jobsOn8) {
  auto config = std::make_unique<GlobalConfig>();
  // The numbering runs on from one disk to the next: Disks(2, 1) puts jobs 6 and 7 on disk 5 and
  // job 8 on disk 8, while Disks(0, 1) puts job 6 on disk 8.
  int nextJob = 6;
  for (auto [id, jobs] : {std::pair{5, jobsOn5}, std::pair{8, jobsOn8}}) {
    // A negative count leaves the disk out altogether, whereas 0 adds a disk without jobs.
    // Disks(1, -1) is therefore one disk with one job, and Disks(0, 0) two disks with none.
    if (jobs < 0) continue;
    auto* bucket = new BucketConfig();
    bucket->bucketName.SetValue(("disk" + std::to_string(id)).c_str());
    config->AddBucket(bucket);
    // The id is set after the disk was added, so the number the tests rely on is the last one
    // written. The job below is handled the same way.
    bucket->bucketID.SetValue(id);
    for (int i = 0; i < jobs; ++i) {
      auto* job = new BackupJobConfig();
      job->jobName.SetValue(("job" + std::to_string(nextJob)).c_str());
      bucket->AddBackupJob(job);
      job->backupJobID.SetValue(nextJob++);
    }
  }
  return config;
}

class MonitorCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test's body, but TearDown still runs. It only resets
    // pointers, which does no harm when they are still null.
    ASSERT_TRUE(recorder_.ok()) << "the recorder did not start";
    // The proxy is given no port of its own, so the target has to be in place before the proxy
    // makes its first call.
    target_ = std::make_unique<proxytest::TransportTarget>(recorder_.port());
    // The three answers must be set before Retain() below, which already talks to the recorder.
    recorder_.Answer("ManagerRetain", Response(Param("objectHandle", Value("int", std::to_string(kHandle)))));
    recorder_.Answer("ManagerRelease", kNone);
    recorder_.Answer("default", kNone);
    proxy_ = std::make_unique<OVManagerProxy>(&sink_);
    proxy_->Retain();
    ASSERT_EQ(proxy_->GetObjectHandle(), kHandle);
    host_.manager = proxy_.get();
    // The usual configuration: two disks with three jobs between them, so that neither the disk
    // nor the job of a toolbar command is obvious.
    host_.config = Disks(2, 1);
  }
  void TearDown() override {
    // The proxy goes first, while the target still points at the recorder, so that whatever it
    // sends at its end has somewhere to go.
    proxy_.reset();
    target_.reset();
  }

  // The manager calls since the last look, "mgr.Name(name=value ...)"
  // without the handle; a list or a document shows as its kind.
  std::string Calls() {
    std::string out;
    for (const proxytest::Recorded& r : recorder_.Requests()) {
      // The retain made in SetUp is still among the recorded requests when a test looks for the
      // first time. Leaving it out keeps it from leading that test's expected calls.
      if (r.method == "ManagerRetain") continue;
      if (!out.empty()) out += " ";
      out += r.method + "(";
      bool first = true;
      for (const proxytest::SentParam& p : proxytest::ParamsOf(r.body)) {
        // The handle is the same throughout and would only lengthen the expected texts.
        if (p.name == "objectHandle") continue;
        if (!first) out += " ";
        first = false;
        const bool scalar = p.kind == "int" || p.kind == "boolean" || p.kind == "string";
        // A string that holds markup, plain or escaped, counts as a document. The expected calls
        // then need not repeat its contents.
        const bool document = p.text.find('<') != std::string::npos || p.text.find("&lt;") != std::string::npos;
        // The kind is looked at before the text. A parameter that is no scalar shows its kind, as
        // in "rfList=restoreFileList", a string with markup shows as "list=document", and a plain
        // value shows itself, as in "bucketID=5". An empty string leaves nothing after the sign:
        // "path=".
        out += p.name + "=" + (!scalar ? p.kind : document ? "document" : p.text);
      }
      out += ")";
    }
    // Reading empties the record, so the next look covers only what came after this one. Call it
    // once per step and compare the result.
    recorder_.ClearRequests();
    return out;
  }

  std::string Seen() {
    std::string out;
    // Entries are joined with " | ", since captions and headings contain blanks themselves.
    for (const std::string& s : host_.seen) out += (out.empty() ? "" : " | ") + s;
    host_.seen.clear();
    return out;
  }

  // Members are destroyed in reverse order, so the recorder outlives what talks to it and sink_
  // outlives the proxy that was given its address.
  proxytest::Recorder recorder_;
  std::unique_ptr<proxytest::TransportTarget> target_;
  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
  RecordingHost host_;
};

// One row per command: the script, the command, the calls on the wire and
// what the window was asked.
TEST_F(MonitorCommandsTest, EachCommandMakesItsCallsAndAsksForFastPollingWhereItShould) {
  // In AddEntry the first number tells the sort of operation and the second is its id. Stopping
  // backups is expected to cancel 31, 33 and 34 and to leave 32, the entry of sort 11, running.
  // The same report answers for both disks, so the ids repeat under bucketID 5 and 8.
  OperationReport running;
  running.AddEntry(18, 31, "/docs", 100, 5, 10);
  running.AddEntry(11, 32, "/upload.bin", 100, 5, 10);
  running.AddEntry(20, 33, "/restore", 100, 5, 10);
  running.AddEntry(17, 34, "", 0, 1, 0);
  // One file is enough to turn the source dialog's entry from "empty" into "files".
  DirectoryList listing;
  listing.AddEntry("letter.txt", false, 12, 1400000000, 0);
  // The platform number must match the one given to SetMountPoint further down, or the path set
  // there would belong to another platform.
  const std::string kTwo = Response(Param("return", Value("int", "2")));

  struct Case {
    const char* what;
    // Runs after the loop has restored the usual state and before the command. It is null where a
    // row needs nothing beyond that state.
    std::function<void()> script;
    std::function<void(MonitorCommands&)> run;
    std::string calls;
    std::string seen;
  };
  // Rows without a configuration of their own run on Disks(2, 1). An empty calls text is a check
  // too: the command must not have reached the manager. Likewise a missing "fast" means that the
  // command must not ask for fast polling.
  const std::vector<Case> cases = {
      {"Start Backup with no job opens the first backup-vault page",
       [&] { host_.config = Disks(0, 0); },
       [](MonitorCommands& c) { c.ToolbarStart(false); }, "", "configure 19 0 0 | fast"},
      {"Start Backup with one job starts it",
       [&] { host_.config = Disks(0, 1); },
       [](MonitorCommands& c) { c.ToolbarStart(false); }, "mgr.RunBackup(bucketID=8 backupJobID=6)", "fast"},
      {"Start Backup with two jobs pops up the list",
       nullptr, [](MonitorCommands& c) { c.ToolbarStart(false); }, "", "popup backup | fast"},
      {"Stop Backup stops the backups, searches and restores of every disk",
       [&] { recorder_.Answer("mgr.GetActiveOperationReport", Response(Param("return", Serialized(running)))); },
       [](MonitorCommands& c) { c.ToolbarStart(true); },
       "mgr.GetActiveOperationReport(bucketID=5) mgr.CancelActiveOperation(bucketID=5 operationID=31) "
       "mgr.CancelActiveOperation(bucketID=5 operationID=33) mgr.CancelActiveOperation(bucketID=5 operationID=34) "
       "mgr.GetActiveOperationReport(bucketID=8) mgr.CancelActiveOperation(bucketID=8 operationID=31) "
       "mgr.CancelActiveOperation(bucketID=8 operationID=33) mgr.CancelActiveOperation(bucketID=8 operationID=34)",
       "fast"},
      {"a disk's Cancel Active Backup stops that disk's runs only",
       [&] { recorder_.Answer("mgr.GetActiveOperationReport", Response(Param("return", Serialized(running)))); },
       [](MonitorCommands& c) { c.CancelBackup(8, 0); },
       "mgr.GetActiveOperationReport(bucketID=8) mgr.CancelActiveOperation(bucketID=8 operationID=31) "
       "mgr.CancelActiveOperation(bucketID=8 operationID=33) mgr.CancelActiveOperation(bucketID=8 operationID=34)",
       "fast"},
      {"a job's Cancel Active Backup cancels that job", nullptr, [](MonitorCommands& c) { c.CancelBackup(5, 7); },
       "mgr.CancelBackupRestore(bucketID=5 backupJobID=7)", "fast"},
      {"Disable Backups flips the setting and saves it",
       [&] { recorder_.Answer("mgr.IsAllBackupsEnabled", kTrue); },
       [](MonitorCommands& c) { c.ToolbarPause(); },
       "mgr.IsAllBackupsEnabled() mgr.EnableAllBackups(enable=0) mgr.SaveConfig(allowUserInteraction=2)",
       "rebuild | fast"},
      {"Enable Backups without jobs opens the first legacy-backup page and changes nothing",
       [&] { host_.config = Disks(0, 0); }, [](MonitorCommands& c) { c.ToolbarPause(); }, "", "configure 11 0 0"},
      {"Pause Sync", [&] { recorder_.Answer("mgr.IsSyncEnabled", kTrue); },
       [](MonitorCommands& c) { c.ToolbarSyncPause(); }, "mgr.IsSyncEnabled() mgr.EnableSync(enable=0)",
       "rebuild | fast"},
      {"Resume Sync", [&] { recorder_.Answer("mgr.IsSyncEnabled", kFalse); },
       [](MonitorCommands& c) { c.ToolbarSyncPause(); }, "mgr.IsSyncEnabled() mgr.EnableSync(enable=1)",
       "rebuild | fast"},
      {"Restore Files with several disks pops up the disks", nullptr,
       [](MonitorCommands& c) { c.ToolbarRestore(); }, "", "popup restore | fast"},
      {"Restore Files with one disk opens its restore",
       [&] { host_.config = Disks(1, -1); },
       [](MonitorCommands& c) { c.ToolbarRestore(); },
       "mgr.GetBackupVaultList(bucketID=5) mgr.GetDirectoryListing(bucketID=5 path=) "
       "mgr.StartLegacyRestore(bucketID=5 rfList=restoreFileList)",
       "restore disk | fast"},
      {"Check Online Disk Consistency checks every disk in order", nullptr,
       [](MonitorCommands& c) { c.CheckConsistency(); },
       "mgr.RunConsistencyCheck(bucketID=5) mgr.RunConsistencyCheck(bucketID=8)", "fast"},
      {"Check Now", nullptr, [](MonitorCommands& c) { c.CheckOnlineStatus(); }, "mgr.IsOnline(useCache=0)", "fast"},
      {"Orvane Online Manual", nullptr, [](MonitorCommands& c) { c.OpenManual(); }, "",
       "open https://help.example/redir.ashx?urlindex=manual"},
      {"Account Activity Report", nullptr, [](MonitorCommands& c) { c.OpenActivityReport(); }, "",
       "open https://help.example/redir.ashx?urlindex=3"},
      {"About", nullptr, [](MonitorCommands& c) { c.About(); }, "", "about"},
      {"Start Backup Now of all jobs", nullptr, [](MonitorCommands& c) { c.StartBackup(5, 0); },
       "mgr.RunBackup(bucketID=5 backupJobID=0)", "fast"},
      {"Start Backup Now of one job", nullptr, [](MonitorCommands& c) { c.StartBackup(5, 7); },
       "mgr.RunBackup(bucketID=5 backupJobID=7)", "fast"},
      {"Configure Automatic Backup", nullptr, [](MonitorCommands& c) { c.ConfigureBackup(5); }, "",
       "configure 11 5 0"},
      {"Configure Automatic Backup without a disk", nullptr, [](MonitorCommands& c) { c.ConfigureBackup(0); }, "",
       "configure 1 0 0"},
      {"Backup Vault Cleanup answered OK", nullptr, [](MonitorCommands& c) { c.BackupGarbageCollection(5); },
       "mgr.StartBackupGarbageCollection(bucketID=5)", "box Backup Vault Cleanup"},
      {"Backup Vault Cleanup answered Cancel", [&] { host_.boxAnswers = {false}; },
       [](MonitorCommands& c) { c.BackupGarbageCollection(5); }, "", "box Backup Vault Cleanup"},
      {"Backup Vault Optimization answered OK", nullptr, [](MonitorCommands& c) { c.BackupOptimization(5); },
       "mgr.StartBackupOptimization(bucketID=5)", "box Backup Vault Optimization"},
      {"Open Local Web Interface",
       [&] {
         // The address comes from the manager and must reach the opener unchanged.
         recorder_.Answer("mgr.GetWebAccessURLByBucketID", Response(Param("return", "http://127.0.0.1:8080/d5/")));
       },
       [](MonitorCommands& c) { c.OpenWebInterface(5); }, "mgr.GetWebAccessURLByBucketID(bucketID=5)",
       "open http://127.0.0.1:8080/d5/"},
      {"Open Local Web Interface without an address opens nothing", nullptr,
       [](MonitorCommands& c) { c.OpenWebInterface(5); }, "mgr.GetWebAccessURLByBucketID(bucketID=5)", ""},
      {"Remap Network Drive", nullptr, [](MonitorCommands& c) { c.RemapNetworkDrive(5); },
       "mgr.RemapDrive(bucketID=5)", ""},
      {"Expire Cached Data", nullptr, [](MonitorCommands& c) { c.ExpireCache(5); },
       "mgr.ExpireClearCache(bucketID=5 cacheType=0 clear=0)", ""},
      {"Remove Cached Directories", nullptr, [](MonitorCommands& c) { c.DeleteDirCache(5); },
       "mgr.ExpireClearCache(bucketID=5 cacheType=1 clear=1)", ""},
      {"Remove Cached Files answered Yes", nullptr, [](MonitorCommands& c) { c.DeleteFileCache(5); },
       "mgr.ExpireClearCache(bucketID=5 cacheType=2 clear=1)", "box Remove cached files confirmation"},
      {"Remove Cached Files answered No calls nothing", [&] { host_.boxAnswers = {false}; },
       [](MonitorCommands& c) { c.DeleteFileCache(5); }, "", "box Remove cached files confirmation"},
      {"Backup Preview starts a search", [&] { recorder_.Answer("mgr.StartBackupSearch", kTrue); },
       [](MonitorCommands& c) { c.StartBackupPreview(5, 7, kNotify); },
       "mgr.StartBackupSearch(bucketID=5 backupJobID=7 notifyParam=4242)", "fast"},
      {"Backup Preview while a backup runs", [&] { recorder_.Answer("mgr.StartBackupSearch", kFalse); },
       [](MonitorCommands& c) { c.StartBackupPreview(5, 7, kNotify); },
       "mgr.StartBackupSearch(bucketID=5 backupJobID=7 notifyParam=4242)", "box Backup in progress"},
      {"Legacy Backup Cleanup starts a search", [&] { recorder_.Answer("mgr.StartBackupSearch", kTrue); },
       [](MonitorCommands& c) { c.StartBackupCleanup(5, 6, kNotify); },
       "mgr.StartBackupSearch(bucketID=5 backupJobID=6 notifyParam=4242)", "fast"},
      {"a restore without vaults restores the disk's own files",
       [&] {
         // The manager returns the vault list as XML inside a string, so its markup is escaped in
         // the answer. With no vault in the list there is nothing to choose: the source dialog is
         // skipped and the restore is the legacy one.
         recorder_.Answer("mgr.GetBackupVaultList", Response(Param("return", "&lt;backupVaultList/&gt;")));
         recorder_.Answer("mgr.GetDirectoryListing", Response(Param("return", Serialized(listing))));
       },
       [](MonitorCommands& c) { c.Restore(5); },
       "mgr.GetBackupVaultList(bucketID=5) mgr.GetDirectoryListing(bucketID=5 path=) "
       "mgr.StartLegacyRestore(bucketID=5 rfList=restoreFileList)",
       "restore disk"},
      {"a restore from the chosen vault",
       [&] {
         // A single vault is enough to bring up the source dialog. The host picks "g1" there, so
         // the restore runs as StartBlockRestore with that GUID. The two blanks in "source 1 files
         // | restore g1" come from the empty guid.
         recorder_.Answer("mgr.GetBackupVaultList",
                          Response(Param("return", "&lt;backupVaultList&gt;&lt;backupVaultInfo backupGUID='g1' "
                                                   "/&gt;&lt;/backupVaultList&gt;")));
         recorder_.Answer("mgr.GetDirectoryListing", Response(Param("return", Serialized(listing))));
       },
       [](MonitorCommands& c) { c.Restore(5); },
       "mgr.GetBackupVaultList(bucketID=5) mgr.GetDirectoryListing(bucketID=5 path=) "
       "mgr.StartBlockRestore(bucketID=5 backupGUID=g1 rfList=restoreFileList)",
       "source 1 files  | restore g1"},
      {"a restore whose source choice is cancelled",
       [&] {
         // No listing is scripted here, so the loop's empty one applies and the entry says
         // "empty". Both queries are made before the dialog opens, which is why they appear
         // although the choice is cancelled.
         host_.sourceResult = kDialogCancel;
         recorder_.Answer("mgr.GetBackupVaultList",
                          Response(Param("return", "&lt;backupVaultList&gt;&lt;backupVaultInfo backupGUID='g1' "
                                                   "/&gt;&lt;/backupVaultList&gt;")));
       },
       [](MonitorCommands& c) { c.Restore(5); },
       "mgr.GetBackupVaultList(bucketID=5) mgr.GetDirectoryListing(bucketID=5 path=)", "source 1 empty "},
      {"a restore dialog that is cancelled restores nothing",
       [&] {
         // The dialog hands back a list even so. The row passes because StartLegacyRestore is
         // missing from the calls.
         host_.restoreResult = kDialogCancel;
         recorder_.Answer("mgr.GetBackupVaultList", Response(Param("return", "&lt;backupVaultList/&gt;")));
       },
       [](MonitorCommands& c) { c.Restore(5); },
       "mgr.GetBackupVaultList(bucketID=5) mgr.GetDirectoryListing(bucketID=5 path=)", "restore disk"},
      {"the drives' prerequisites ask only for the platform",
       [&] {
         recorder_.Answer("mgr.GetPlatform", kTwo);
         // The path is set on the first disk only. The row expects a single platform query and
         // neither a box nor an error.
         host_.config->buckets.GetFirst()->networkDrive.SetMountPoint(2, "/mnt/orvane");
       },
       [this](MonitorCommands& c) { c.CheckDriveMappingSettings(*host_.config); }, "mgr.GetPlatform()", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A row may change what is reset here, and without the reset the change would leak into later
    // rows. The answers to IsAllBackupsEnabled, IsSyncEnabled, StartBackupSearch and GetPlatform
    // are not reset: a row whose command asks for one of them has to script it itself.
    host_.config = Disks(2, 1);
    host_.boxAnswers.clear();
    host_.sourceResult = kDialogOk;
    host_.restoreResult = kDialogOk;
    recorder_.Forget("mgr.GetActiveOperationReport");
    recorder_.Forget("mgr.GetBackupVaultList");
    recorder_.Forget("mgr.GetDirectoryListing");
    // The row that expects no address follows directly on the one that scripts an address.
    // Forgetting it brings back the default answer without a value.
    recorder_.Forget("mgr.GetWebAccessURLByBucketID");
    // These two stand in for a disk with neither vaults nor files. They are set before the row's
    // script, so that the script can replace them.
    recorder_.Answer("mgr.GetBackupVaultList", Response(Param("return", "&lt;backupVaultList/&gt;")));
    recorder_.Answer("mgr.GetDirectoryListing", Response(Param("return", Serialized(DirectoryList()))));
    // The script has to come last in the preparation, or the resets above would undo it.
    if (c.script) c.script();
    // A new object for each row, so no state of the commands themselves carries over.
    MonitorCommands commands(host_);
    c.run(commands);
    // Both looks also empty their records, which is what lets the next row start from nothing.
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(Seen(), c.seen);
  }
}

// The confirmations' texts are the program's own, word for word.
TEST_F(MonitorCommandsTest, ConfirmationsSayWhatTheyDo) {
  MonitorCommands commands(host_);
  // The refusal keeps the command from going on, and the text has been recorded by then. The box
  // uses up the answer, so it is queued again for the next command.
  host_.boxAnswers = {false};
  commands.DeleteFileCache(5);
  EXPECT_EQ(host_.lastBoxText,
            "This will remove all locally cached copies of your Orvane files. Your files will still be available from "
            "the remote storage.\nAre you sure you want to continue?");
  host_.boxAnswers = {false};
  commands.BackupGarbageCollection(5);
  EXPECT_EQ(host_.lastBoxText,
            "Orvane automatically checks for expired data and removes it from your backup vault once a week.\n\nWould "
            "you like to schedule an immediate cleanup?");
  // False means that a backup is already running, which leads to the box instead of a search. No
  // answer is queued for it, as it is not a question whose reply is tested here.
  recorder_.Answer("mgr.StartBackupSearch", kFalse);
  commands.StartBackupCleanup(5, 6, kNotify);
  EXPECT_EQ(host_.lastBoxText,
            "A backup is currently in progress. Please wait until it finishes or cancel it before running Backup "
            "Cleanup");
}

// A lost connection (109) is shown with the command's text; a service that
// gave the manager to another client (110) is only logged, the session's
// poll takes the monitor to its takeover state; without a connection (129)
// nothing is called and nothing shown.
TEST_F(MonitorCommandsTest, ConnectionFailuresTakeTheSessionsPaths) {
  // An error as the service would raise it, with the code the monitor shows as 110. FaultResponse
  // packs it into an XML-RPC fault, so it arrives as a proper answer, unlike "CLOSE", where the
  // connection ends without one.
  const OVException takenOver(xBadObjectHandle, "ObjectTable.cpp", 12, "TXRDispatcher::Lookup", "xBadObjectHandle",
                              static_cast<const OVException*>(nullptr), "revoked");
  const std::string k110 = proxytest::FaultResponse(takenOver);
  struct Case {
    const char* what;
    // Only this method fails. Calls the command makes before it get through: Disable Backups reads
    // and flips the setting, and breaks when it comes to saving.
    const char* method;
    std::string answer;
    std::function<void(MonitorCommands&)> run;
    std::string seen;
  };
  // When the failure is shown, the error is the sole entry: neither "rebuild" nor "fast" may
  // follow. Removing cached files is the exception among the lost connections, where the
  // confirmation box is the last thing the user sees.
  const std::vector<Case> cases = {
      {"Pause Sync, connection lost", "mgr.EnableSync", "CLOSE", [](MonitorCommands& c) { c.ToolbarSyncPause(); },
       "error Error applying setting to sync 109"},
      {"Start Backup Now, connection lost", "mgr.RunBackup", "CLOSE",
       [](MonitorCommands& c) { c.StartBackup(5, 6); }, "error Unable to start backup 109"},
      {"Disable Backups, connection lost", "mgr.SaveConfig", "CLOSE", [](MonitorCommands& c) { c.ToolbarPause(); },
       "error Error disabling backups 109"},
      {"Cancel Active Backup, connection lost", "mgr.CancelActiveOperation", "CLOSE",
       [](MonitorCommands& c) { c.CancelBackup(5, 0); }, "error Error stopping backups 109"},
      {"Cancel Active Backup, taken over", "mgr.CancelActiveOperation", k110,
       [](MonitorCommands& c) { c.CancelBackup(5, 0); }, ""},
      // A fault of the service ends in the proxy for these calls: the
      // command goes on as if it had been made.
      {"Start Backup Now, taken over", "mgr.RunBackup", k110, [](MonitorCommands& c) { c.StartBackup(5, 6); },
       "fast"},
      {"Remove Cached Files, connection lost", "mgr.ExpireClearCache", "CLOSE",
       [](MonitorCommands& c) { c.DeleteFileCache(5); }, "box Remove cached files confirmation"},
      // Remapping always tells the user.
      {"Remap Network Drive, taken over", "mgr.RemapDrive", k110,
       [](MonitorCommands& c) { c.RemapNetworkDrive(5); }, "error Error remapping network drive 110"},
  };
  // Cancelling the runs of a disk first asks for the report. Without an entry to cancel,
  // CancelActiveOperation would not be called and its failure could not show.
  OperationReport running;
  running.AddEntry(18, 31, "/docs", 100, 5, 10);
  recorder_.Answer("mgr.GetActiveOperationReport", Response(Param("return", Serialized(running))));
  // With backups enabled the toolbar command disables them, which decides the heading expected for
  // the SaveConfig row.
  recorder_.Answer("mgr.IsAllBackupsEnabled", kTrue);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.Answer(c.method, c.answer);
    MonitorCommands commands(host_);
    c.run(commands);
    EXPECT_EQ(Seen(), c.seen);
    // The failing answer is removed again, so that a later row meets it only where that row sets
    // it.
    recorder_.Forget(c.method);
  }

  // From here on the host's Manager() throws.
  host_.manager = nullptr;
  // With exactly one job Start Backup goes straight for the manager. The usual three jobs would
  // bring the popup, and the missing connection would not be noticed.
  host_.config = Disks(0, 1);
  // The loop above compared the window's entries only, so its requests are still in the record and
  // would spoil the check for no calls.
  recorder_.ClearRequests();
  MonitorCommands commands(host_);
  commands.ToolbarStart(false);
  commands.ToolbarSyncPause();
  commands.StartBackup(5, 6);
  // This command asks the user before it turns to the manager, so its box is the one entry left by
  // the four commands.
  commands.DeleteFileCache(5);
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(Seen(), "box Remove cached files confirmation");
}

// The configure dialog behind the settings password: a wrong password is
// refused and asked again, Cancel ends without the dialog, "Clear..." clears
// the settings and runs the set-up; the dialog's OK applies its changes,
// Exit ends the monitor, a log-out runs the set-up.
TEST_F(MonitorCommandsTest, TheConfigureDialogIsBehindTheSettingsPassword) {
  // The password is set whatever the flags are. The "unprotected" row thus shows that the flags
  // decide about the prompt, 8 asking and 0 not, and not the mere presence of a password.
  auto protect = [&](int flags) {
    host_.config->securityFlags.SetValue(flags);
    host_.config->loginAccount.password.SetValue("Secret pw");
  };
  struct Case {
    const char* what;
    int flags;
    // Pairs in the order of the prompts. "wrong, then right" needs two, and its first differs from
    // the stored password only in the capital S, so the comparison must respect case.
    std::deque<std::pair<int, std::string>> passwords;
    // How the configure dialog itself ends. It has no effect in rows where the password prompt
    // already stops the command.
    int result;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"unprotected", 0, {}, kDialogCancel, "configure 1 0 0"},
      {"right password", 8, {{kDialogOk, "Secret pw"}}, kDialogCancel, "password | configure 1 0 0"},
      {"wrong, then right", 8, {{kDialogOk, "secret pw"}, {kDialogOk, "Secret pw"}}, kDialogCancel,
       "password | box Incorrect password | password | configure 1 0 0"},
      {"cancelled", 8, {{kDialogCancel, ""}}, kDialogCancel, "password"},
      {"cleared", 8, {{kDialogClear, ""}}, kDialogCancel, "password | clear"},
      {"OK applies the changes", 0, {}, kDialogOk, "configure 1 0 0 | persist"},
      {"Exit", 0, {}, kDialogExit, "configure 1 0 0 | exit"},
      {"logged out", 0, {}, kDialogSetup, "configure 1 0 0 | setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    protect(c.flags);
    host_.passwordAnswers = c.passwords;
    host_.configureResult = c.result;
    MonitorCommands commands(host_);
    // Kind 1 with disk 0 and job 0 are passed on as given, which yields "configure 1 0 0".
    commands.ShowConfiguration(1, 0, 0);
    EXPECT_EQ(Seen(), c.seen);
    // The mark for an open dialog must be cleared on every way out, including those where the
    // password prompt stopped the command.
    EXPECT_FALSE(commands.configureOpen());
  }
  // A single row brings up a box, and the rows after it show none, so its text is still there once
  // the loop is done.
  EXPECT_EQ(host_.lastBoxText, "Sorry, that password is incorrect.  Please try again.");

  // The changes the service refuses are shown.
  protect(0);
  host_.configureResult = kDialogOk;
  // PersistConfigChanges now logs its entry and then throws xFailed, which ShowException records
  // as code 1.
  host_.persistThrows = true;
  MonitorCommands commands(host_);
  commands.ShowConfiguration(19, 5, 6);
  EXPECT_EQ(Seen(), "configure 19 5 6 | persist | error Error applying new configuration settings 1");
  // Nothing has read the requests since SetUp, so this covers the whole test: none of these
  // commands called the manager directly.
  EXPECT_EQ(Calls(), "");
}

// The finished searches: nothing found says so; what was found is shown and
// its OK starts the backup or the cleanup.
TEST_F(MonitorCommandsTest, FinishedSearchesShowTheirResult) {
  // Builds a search result with the given number of files to back up, named f0, f1 and so on. The
  // caller owns it and hands it to the command.
  auto found = [](int files) {
    auto data = std::make_unique<BackupThreadSearchData>(nullptr);
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i);
      // Checked here, because a file that was refused would otherwise show up later as a puzzling
      // wrong count.
      EXPECT_TRUE(data->AddFile(("/home/u/" + name).c_str(), "/u", name.c_str(), 10, 0, 1400000000, 0, 0, false,
                                false));
    }
    return data;
  };
  auto deleted = [](int files) {
    // The list carries disk 5 and job 6 itself. The cleanup command is given no ids, so the list
    // is where they have to come from.
    auto list = std::make_unique<DeletedFileList>(5, 6);
    for (int i = 0; i < files; ++i) list->AddFile(("/home/u/gone" + std::to_string(i)).c_str(), false);
    return list;
  };
  MonitorCommands commands(host_);

  // Both counts must be 0 for this box. A preview with deleted files alone is still shown, see the
  // third call.
  commands.OnPreviewSearchComplete(found(0), deleted(0), 5, 6);
  EXPECT_EQ(Seen(), "box Backup Preview Complete");
  EXPECT_EQ(host_.lastBoxText, "No files found for backup");
  EXPECT_EQ(Calls(), "");

  // The dialog is answered OK by default, which starts the backup for the disk and job passed
  // along with the result.
  commands.OnPreviewSearchComplete(found(2), deleted(1), 5, 6);
  EXPECT_EQ(Seen(), "preview 2 1");
  EXPECT_EQ(Calls(), "mgr.RunBackup(bucketID=5 backupJobID=6)");

  // Stays on Cancel for the rest of the test, so no later preview starts a backup.
  host_.previewResult = kDialogCancel;
  commands.OnPreviewSearchComplete(found(0), deleted(3), 5, 6);
  EXPECT_EQ(Seen(), "preview 0 3");
  EXPECT_EQ(Calls(), "");

  // A preview of no particular job is a fault of ours: it goes no further.
  try {
    // The job number 0 must stop the command before it shows anything. One file is found, so "No
    // files found" could not be the reason for a silent return.
    commands.OnPreviewSearchComplete(found(1), deleted(0), 5, 0);
    ADD_FAILURE() << "no exception";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
  }
  EXPECT_EQ(Seen(), "");

  // A cleanup goes by the deleted files alone: four files to back up and no deleted one still
  // count as nothing found.
  commands.OnCleanupSearchComplete(found(4), deleted(0));
  EXPECT_EQ(Seen(), "box Cleanup Complete");
  EXPECT_EQ(host_.lastBoxText, "No files found for cleanup");
  EXPECT_EQ(Calls(), "");

  // True means that the service took on the cleanup, so nothing more is shown after the dialog.
  // The list travels as XML text and is logged as "document".
  recorder_.Answer("mgr.StartBackupCleanup", kTrue);
  commands.OnCleanupSearchComplete(found(0), deleted(2));
  EXPECT_EQ(Seen(), "cleanup 2");
  EXPECT_EQ(Calls(), "mgr.StartBackupCleanup(list=document)");

  // A false answer comes only after the dialog was confirmed and the call made, so the box follows
  // the "cleanup 1" entry.
  recorder_.Answer("mgr.StartBackupCleanup", kFalse);
  commands.OnCleanupSearchComplete(found(0), deleted(1));
  EXPECT_EQ(Seen(), "cleanup 1 | box Backup in progress");
  EXPECT_EQ(Calls(), "mgr.StartBackupCleanup(list=document)");

  // Cancel must stop the command before the call. The false answer is still scripted, so a call
  // made by mistake would bring up the box as well.
  host_.cleanupResult = kDialogCancel;
  commands.OnCleanupSearchComplete(found(0), deleted(1));
  EXPECT_EQ(Seen(), "cleanup 1");
  EXPECT_EQ(Calls(), "");
}

// "Open Network Drive" opens the disk's mount path in the file manager only
// when the disk is mounted there; otherwise the user is told why.
TEST_F(MonitorCommandsTest, OpenNetworkDriveOpensOnlyAMountedPath) {
  // The same platform number 2 is used for the mount points below. With another number the
  // commands would look up a path that was not set.
  recorder_.Answer("mgr.GetPlatform", Response(Param("return", Value("int", "2"))));
  // The first disk is disk 5. The pointer stays good because this test does not replace the
  // configuration, and changes made through it are seen by the next command.
  BucketConfig* disk = host_.config->buckets.GetFirst();
  MonitorCommands commands(host_);

  // /proc is always a mount point.
  disk->networkDrive.SetMountPoint(2, "/proc");
  commands.OpenNetworkDrive(5);
  EXPECT_EQ(Seen(), "folder /proc");
  // One opening asks for the platform twice. The comparison is exact, so a change in the number of
  // queries shows here.
  EXPECT_EQ(Calls(), "mgr.GetPlatform() mgr.GetPlatform()");

  // The directory exists but nothing is mounted on it, which separates this case from the missing
  // path further down. It has to live until that path has been tried.
  testenv::TempDir unmounted;
  disk->networkDrive.SetMountPoint(2, unmounted.path().c_str());
  commands.OpenNetworkDrive(5);
  EXPECT_EQ(Seen(), "error Error opening network drive 1");
  // Both refusals carry the same heading and code 1, so the details are what tells them apart.
  EXPECT_NE(host_.lastErrorDetails.find("not mounted"), std::string::npos) << host_.lastErrorDetails;

  // This path does not exist, so the reason is the system's own text for a missing file and not
  // the one about mounting.
  disk->networkDrive.SetMountPoint(2, (unmounted.path() + "/missing").c_str());
  commands.OpenNetworkDrive(5);
  EXPECT_EQ(Seen(), "error Error opening network drive 1");
  EXPECT_NE(host_.lastErrorDetails.find("No such file"), std::string::npos) << host_.lastErrorDetails;

  // No mount path for this platform, or a disk that is gone: nothing opens
  // and the user is not troubled with our own fault.
  disk->networkDrive.ClearMountPoint(2);
  // Disk 5 no longer has a path for platform 2, and disk 99 is not in the configuration. Neither
  // an error nor a folder entry may result.
  commands.OpenNetworkDrive(5);
  commands.OpenNetworkDrive(99);
  EXPECT_EQ(Seen(), "");
  // Empties the record without a comparison: how often the platform was asked for in the later
  // openings is left open.
  Calls();
}

}  // namespace
