// The backup pages of the configure dialog over the recording manager: the
// job file written and read back, the vault pages by vault and job
// presence, the questions before a vault is deleted or taken over and a job
// removed, the schedule and options pages by job type and view, and the
// counting of "What to Backup" on a scripted counter.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/listctrl.h>

#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"
#include "monitor/configure/BackupJobPanels.h"
#include "monitor/configure/BackupSchedulePanels.h"
#include "monitor/configure/tests/support/ConfigureFixture.h"
#include "monitor/dialogs/OVMBackupScheduleMiniPanel.h"
#include "monitor/dialogs/OVMWidgets.h"

namespace {

using configuretest::AddDisk;
using monitortest::ModalDialogDriver;
using monitortest::PumpUntil;
using monitortest::Settle;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds pages directly on the open dialog, without going through its navigation, and answers the
// modal boxes they raise. Tests set up the manager's configuration, call Open, and then work on
// the dialog's own copy through Mine.
class ConfigureBackup : public configuretest::ConfigureFixture {
 protected:
  void SetUp() override {
    ConfigureFixture::SetUp();
    RegisterBackupPanels();
  }

  // The dialog's copy of the manager's disk.
  BucketConfig* Mine(BucketConfig* disk) { return dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue()); }

  // A page built straight on the dialog, data shown.
  template <class Page>
  Page* Build(BucketConfig* bucket, void* itemData) {
    // itemData is untyped and must suit the page: a BackupJobConfig for the job, schedule, options
    // and folder pages, a BackupVaultInfo or null for the vault pages. A wrong pairing would
    // compile and fail only at run time.
    auto* page = BuildPage<Page>(dialog, dialog, dialog->globalConfig, bucket, itemData);
    pages_.push_back(page);
    page->TransferDataToWindow();
    return page;
  }

  void TearDown() override {
    // The pages were built on the dialog and its configuration, so they go first and the fixture's
    // own TearDown runs last. A test that destroys a page itself must also take it out of pages_,
    // or it would be destroyed twice here.
    for (wxWindow* page : pages_) page->Destroy();
    pages_.clear();
    ConfigureFixture::TearDown();
  }

  // The message boxes and dialogs raised by body, each answered with answer.
  std::vector<ModalDialogDriver::Seen> Raised(const std::function<void()>& body, int answer = wxID_OK) {
    // The driver has to exist before body runs, because a modal box blocks until it is answered.
    // Settle then lets pending events run, so that boxes raised late are still answered and
    // counted before the driver goes away.
    ModalDialogDriver driver([answer](wxDialog&) { return answer; });
    body();
    Settle();
    return driver.seen;
  }

  testenv::TempDir work_;
  std::vector<wxWindow*> pages_;
};

// Comparing the whole list of titles checks the number and the order of the boxes as well as their
// kind, so an unexpected extra box fails the test.
std::vector<std::string> Titles(const std::vector<ModalDialogDriver::Seen>& seen) {
  std::vector<std::string> titles;
  for (const auto& s : seen) titles.push_back(s.title);
  return titles;
}

// ---- The job file ----

TEST_F(ConfigureBackup, ExportThenImportKeepsTheJobButNotItsSecretsOrIdentity) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 1, "AKIDEXAMPLE", 1);
  BucketConfig* other = AddDisk(*manager.config, "Two");
  // These values are set before Open and so reach the dialog's copy as the service's own. The
  // later change of maxBackupMin is made on that copy and is an edit of the dialog.
  BackupJobConfig* source = disk->backupJobs.GetFirst();
  source->jobName.SetValue("Photos");
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue("/home/ann/Pictures");
  source->AddDirectory(folder);
  source->SetNetworkShare("//nas/photos", "ann", "share-secret");
  Open();
  BackupJobConfig* job = Mine(disk)->backupJobs.GetFirst();
  job->maxBackupMin.SetValue(120);  // an unsent edit: marked, and exported

  auto* page = Build<BackupJobPanel>(Mine(disk), job);
  EXPECT_EQ(SuggestedBackupJobFileName(*job), "Photos.xml");
  const std::string path = work_.file("Photos.xml");
  page->ExportBackupJobTo(path);
  const std::string text = ReadAll(path);
  // rfind with position 0 tests for a prefix. The closing of the declaration is left out of the
  // comparison, so further attributes may follow the encoding.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"", 0), 0u) << text;
  EXPECT_EQ(text.find("share-secret"), std::string::npos) << "a share password left in the file";
  TXMLDocument document;
  ASSERT_EQ(document.Parse(text.c_str(), true), 1);
  EXPECT_STREQ(document.GetRoot()->name.text, "BackupJob");
  // Paths in the document are separated by backslashes. The value and its modified attribute are
  // both checked, because the import below relies on the attribute to mark maxBackupMin again.
  TXMLElement* max = document.FindElementByPath("BackupJob\\BackupJobConfig\\maxBackupMin");
  ASSERT_NE(max, nullptr);
  EXPECT_STREQ(max->GetText(), "120");
  EXPECT_STREQ(max->GetAttribute("modified", ""), "1");

  // Imported on the legacy page of the same disk: a legacy job with its own
  // identifier and, since the disk already holds that GUID, a new GUID.
  const int jobsBefore = Mine(disk)->backupJobs.GetCount();
  auto* legacy = Build<LegacyBackupPanel>(Mine(disk), nullptr);
  auto seen = Raised([&] { legacy->ImportBackupFrom(path); });
  ASSERT_EQ(Titles(seen), std::vector<std::string>{"Import successful"});
  ASSERT_EQ(Mine(disk)->backupJobs.GetCount(), jobsBefore + 1);
  BackupJobConfig* imported = Mine(disk)->backupJobs.GetLast();
  EXPECT_EQ(imported->backupJobType.GetValue(), 0);
  EXPECT_STREQ(imported->jobName.GetValue(), "Photos");
  EXPECT_EQ(imported->maxBackupMin.GetValue(), 120);
  EXPECT_TRUE(imported->maxBackupMin.IsModified());
  // The source job is still on this disk, so the import needs both a new numeric identifier and a
  // new GUID. Keeping either would leave two jobs of one disk with the same identity.
  EXPECT_NE(imported->backupJobID.GetValue(), job->backupJobID.GetValue());
  EXPECT_STRNE(imported->backupJobGUID.GetValue(), job->backupJobGUID.GetValue());
  ASSERT_EQ(imported->backupDirectories.GetCount(), 1);
  EXPECT_STREQ(imported->backupDirectories.GetFirst()->directoryName.GetValue(), "/home/ann/Pictures");
  ASSERT_NE(imported->FindNetworkShare("//nas/photos"), nullptr);
  // The share itself comes back with an empty password, since the export left the secret out. The
  // user has to enter it again.
  EXPECT_STREQ(imported->FindNetworkShare("//nas/photos")->password.GetValue(), "");
  EXPECT_TRUE(manager.Called("AddBackupJob " + std::to_string(disk->bucketID.GetValue()) + " Photos"));

  // On the vault page of another disk: a block job, the GUID of the file.
  auto* vaultPage = Build<BackupVaultPanel>(Mine(other), nullptr);
  // The type follows the page and not the file: the same file gave type 0 on the legacy page and
  // gives type 1 here. Disk Two holds no job with the file's GUID yet, so the GUID is kept.
  seen = Raised([&] { vaultPage->ImportBackupFrom(path); });
  ASSERT_EQ(Titles(seen), std::vector<std::string>{"Import successful"});
  BackupJobConfig* moved = Mine(other)->backupJobs.GetLast();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->backupJobType.GetValue(), 1);
  EXPECT_STREQ(moved->backupJobGUID.GetValue(), job->backupJobGUID.GetValue());

  // The service refusing the job: the failure shown, no success claimed.
  manager.FailWith("AddBackupJob", xFailed);
  // Only the error box may appear. A success box beside it would make the list two titles long and
  // fail the comparison.
  seen = Raised([&] { vaultPage->ImportBackupFrom(path); });
  ASSERT_EQ(Titles(seen), std::vector<std::string>{"Orvane Error"});
}

TEST_F(ConfigureBackup, ImportRefusesFilesThatAreNotABackupJob) {
  BucketConfig* disk = AddDisk(*manager.config, "One");
  Open();
  // A null text means that the file is not written at all. The message column holds just the
  // beginning: the path and a full stop are added when it is compared, giving "Unable to load "
  // followed by the path and ".".
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"notxml.xml", "this is not XML <", "Unable to load "},
      {"other.xml", "<?xml version=\"1.0\"?><Settings><BackupJobConfig/></Settings>", "Unable to locate root XML element in "},
      {"missing.xml", nullptr, "Unable to load "},
  };
  auto* page = Build<BackupVaultPanel>(Mine(disk), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = work_.file(c.name);
    if (c.text != nullptr) testenv::WriteWholeFile(path, c.text);
    try {
      ReadBackupJobFile(path);
      // Without this line a file that is read without an exception would skip both checks in the
      // handler and pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (OVException& e) {
      EXPECT_EQ(e.GetCode(), xBadXML);
      EXPECT_EQ(std::string(e.GetErrorDetails()), c.message + path + ".");
    }
    // The same file is now imported through the page. It must show one error box and leave the
    // number of jobs as it was, so a refused file adds no half-filled job.
    const int before = Mine(disk)->backupJobs.GetCount();
    auto seen = Raised([&] { page->ImportBackupFrom(path); });
    EXPECT_EQ(Titles(seen), std::vector<std::string>{"Orvane Error"});
    EXPECT_EQ(Mine(disk)->backupJobs.GetCount(), before);
  }
  // A "BackupJob" root without a job inside: a job of all defaults.
  const std::string empty = work_.file("empty.xml");
  // The root is written in lower case here, so its name is matched without regard to case. A
  // missing BackupJobConfig element is no error, unlike a wrong root.
  testenv::WriteWholeFile(empty, "<?xml version=\"1.0\"?><backupjob/>");
  std::unique_ptr<BackupJobConfig> job = ReadBackupJobFile(empty);
  EXPECT_STREQ(job->jobName.GetValue(), "My Backup");
  EXPECT_EQ(job->backupDirectories.GetCount(), 0);
}

TEST_F(ConfigureBackup, AFailedExportLeavesTheEarlierFileWhole) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 1);
  Open();
  BackupJobConfig* job = Mine(disk)->backupJobs.GetFirst();
  // A job without a name cannot name its file, so the suggestion falls back to "backupjob.xml".
  job->jobName.SetValue("");
  EXPECT_EQ(SuggestedBackupJobFileName(*job), "backupjob.xml");
  const std::string path = work_.file("backupjob.xml");
  testenv::WriteWholeFile(path, "earlier");
  auto* page = Build<BackupJobPanel>(Mine(disk), job);
  // A disk that fills up during the write: files may grow to 64 bytes only.
  struct rlimit before;
  // The limit belongs to the whole process, so the present one is saved to be put back after the
  // export.
  getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit tight = before;
  // Only the soft limit is lowered. The hard limit stays as it was, which lets an ordinary process
  // raise the soft one again afterwards.
  tight.rlim_cur = 64;
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored the write fails with an error instead, which is the case the export has to handle.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto seen = Raised([&] { page->ExportBackupJobTo(path); });
  // Restored straight after the export and before the checks, since the limit would also hit other
  // files written by this process and be inherited by the command run below.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(Titles(seen), std::vector<std::string>{"Orvane Error"});
  const std::string leftovers = testenv::RunCommand("ls " + work_.path()).output;
  // The listing must show the earlier file alone. A partly written temporary file left beside it
  // would appear here, even though the earlier content is intact.
  EXPECT_EQ(leftovers, "backupjob.xml\n");
  EXPECT_EQ(ReadAll(path), "earlier");
}

// ---- Vault pages ----

TEST_F(ConfigureBackup, VaultPageByVaultAndJobPresence) {
  // The first three fields describe the disk, the four flags say which controls the page must
  // have. With no vault but a block job present (second row), the page offers to create the vault
  // and has no field for a new job. The box for removing jobs needs both a vault and block jobs.
  struct Case {
    bool vault;
    int blockJobs;
    int legacyJobs;
    bool createJob, createVault, deleteBox, removeBox;
    const char* title;
  };
  const Case cases[] = {
      {false, 0, 1, true, false, false, false, "Create a new Backup Vault"},
      {false, 1, 0, false, true, false, false, "Create a new Backup Vault"},
      {true, 0, 1, true, false, true, false, "Backup Vault for desk"},
      {true, 2, 0, true, false, true, true, "Backup Vault for desk"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // The disks collect in one configuration over the loop, so each gets a name of its own: Disk0
    // to Disk3.
    const std::string name = "Disk" + std::to_string(n++);
    BucketConfig* disk = AddDisk(*manager.config, name, c.blockJobs, "AKIDEXAMPLE", 1);
    for (int i = 0; i < c.legacyJobs; ++i) {
      auto* job = new BackupJobConfig();
      job->backupJobType.SetValue(static_cast<BackupJobType>(0));
      disk->AddBackupJob(job);
    }
    if (dialog == nullptr) Open();
    // The dialog is opened once, in the first round. This call brings the disks added later into
    // its copy, without which Mine would find nothing for them.
    dialog->OnConfigurationChanged(manager.config.get());
    BackupVaultInfo info;
    info.backupGUID = "0123abcd";
    info.computerName = "desk";
    info.timeStamp = 1700000000;
    auto* page = Build<BackupVaultPanel>(Mine(disk), c.vault ? &info : nullptr);
    EXPECT_EQ(page->jobName != nullptr, c.createJob);
    EXPECT_EQ(page->createVaultButton != nullptr, c.createVault);
    EXPECT_EQ(page->confirmation != nullptr, c.deleteBox);
    EXPECT_EQ(page->usageLink != nullptr, c.deleteBox);
    EXPECT_EQ(page->removeJobs != nullptr, c.removeBox);
    EXPECT_EQ(page->titleText->GetLabel().utf8_string(), c.title);
    const std::string description = page->descriptionText->GetLabel().utf8_string();
    // The hint about simply creating a job belongs to a disk with neither vault nor block job,
    // which is the first row alone.
    EXPECT_EQ(description.find("simply create a new Backup Job") != std::string::npos, !c.vault && c.blockJobs == 0)
        << description;
    // Matched up to "created " only, so the test does not depend on how the date is written.
    EXPECT_EQ(description.find("Vault ID: 0123abcd (created ") != std::string::npos, c.vault) << description;
  }
}

TEST_F(ConfigureBackup, DeletingThisComputersVaultAsksTwiceAndRemovesOnlyBlockJobs) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 2, "AKIDEXAMPLE", 1);
  auto* legacy = new BackupJobConfig();
  legacy->backupJobType.SetValue(static_cast<BackupJobType>(0));
  disk->AddBackupJob(legacy);
  // The disk's blockBackupGUID equals the GUID of the vault shown, which makes it this computer's
  // own vault.
  disk->blockBackupGUID.SetValue("0123abcd");
  Open();
  BackupVaultInfo info;
  info.backupGUID = "0123abcd";
  info.computerName = "desk";
  auto* page = Build<BackupVaultPanel>(Mine(disk), &info);
  ASSERT_NE(page->removeJobs, nullptr);
  const int id = disk->bucketID.GetValue();

  // The word must match exactly: lower case, a trailing space and an empty field are refused
  // before the manager is called. The typed text stays in the field, so the user can correct it.
  for (const char* word : {"confirm", "CONFIRM ", ""}) {
    page->confirmation->SetValue(word);
    manager.ClearCalls();
    auto seen = Raised([&] {
      wxCommandEvent click(wxEVT_BUTTON, BackupVaultPanel::kDeleteVaultId);
      page->OnDeleteVault(click);
    });
    EXPECT_EQ(Titles(seen), std::vector<std::string>{"Confirmation needed"}) << word;
    EXPECT_TRUE(manager.Calls().empty());
    EXPECT_EQ(page->confirmation->GetValue(), word);
  }

  // The right word leads to a second question. Cancelling that one must leave the service
  // untouched as well.
  page->confirmation->SetValue("CONFIRM");
  auto seen = Raised([&] {
    wxCommandEvent click(wxEVT_BUTTON, BackupVaultPanel::kDeleteVaultId);
    page->OnDeleteVault(click);
  }, wxID_CANCEL);
  EXPECT_EQ(Titles(seen), std::vector<std::string>{"Final Confirmation"});
  EXPECT_TRUE(manager.Calls().empty());

  page->removeJobs->SetValue(true);
  seen = Raised([&] {
    wxCommandEvent click(wxEVT_BUTTON, BackupVaultPanel::kDeleteVaultId);
    page->OnDeleteVault(click);
  });
  std::vector<std::string> removals;
  // The manager records other calls too, so the removals are picked out by their prefix before
  // they are compared.
  for (const std::string& call : manager.Calls()) {
    if (call.rfind("RemoveBackupJob", 0) == 0) removals.push_back(call);
  }
  EXPECT_TRUE(manager.Called("DeleteBackupVault " + std::to_string(id) + " 0123abcd"));
  EXPECT_TRUE(manager.Called("Reconfigure"));
  ASSERT_TRUE(manager.lastSent);
  // With the vault gone, the configuration sent to the service must no longer refer to it.
  EXPECT_STREQ(manager.lastSent->FindBucketByID(id)->blockBackupGUID.GetValue(), "");
  // The two block jobs came with the disk, and the legacy job was added after them. The comparison
  // below is exact in number and order, so a removal of the legacy job would show up as a third
  // entry.
  BackupJobConfig* first = Mine(disk)->backupJobs.GetFirst();
  BackupJobConfig* second = Mine(disk)->backupJobs.GetNext(first);
  EXPECT_EQ(removals, (std::vector<std::string>{
                          "RemoveBackupJob " + std::to_string(id) + " " + std::to_string(first->backupJobID.GetValue()),
                          "RemoveBackupJob " + std::to_string(id) + " " + std::to_string(second->backupJobID.GetValue())}));
}

TEST_F(ConfigureBackup, FailedVaultOperationsAreShownOrEndTheDialog) {
  // On this computer's vault, an ordinary failure is shown and the dialog stays, while a lost
  // service ends the dialog without an error box. On a disconnected vault, a gateway failure is
  // shown and the dialog stays open.
  struct Case {
    bool disconnected;
    int code;
    bool shown;
    bool ended;
  };
  const Case cases[] = {
      {false, xFailed, true, false},
      {false, xServiceTransport, false, true},
      {true, xFailed, true, false},
      {true, xGatewayTransport, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.disconnected) + " " + std::to_string(c.code));
    if (dialog != nullptr) {
      // An ended dialog cannot serve the next case, so everything is rebuilt. The pages go before
      // the dialog and pages_ is cleared, so TearDown does not destroy them again. Settle lets the
      // deferred deletion of the dialog finish before a new one opens.
      for (wxWindow* page : pages_) page->Destroy();
      pages_.clear();
      dialog->Destroy();
      dialog = nullptr;
      Settle();
    }
    manager.config = std::make_unique<GlobalConfig>();
    BucketConfig* disk = AddDisk(*manager.config, "One", 1);
    // Clears the failure set by the previous case. The new one is set only after Open, so that
    // opening the dialog is not disturbed.
    manager.FailWith("DeleteBackupVault", 0);
    Open();
    BackupVaultInfo info;
    info.backupGUID = "0123abcd";
    info.computerName = "laptop";
    manager.FailWith("DeleteBackupVault", c.code);
    manager.ClearCalls();
    std::vector<ModalDialogDriver::Seen> seen;
    if (c.disconnected) {
      auto* page = Build<DisconnectedVaultPanel>(Mine(disk), &info);
      page->confirmation->SetValue("CONFIRM");
      seen = Raised([&] {
        wxCommandEvent click(wxEVT_BUTTON, DisconnectedVaultPanel::kDeleteVaultId);
        page->OnDeleteVault(click);
      });
      // Failed or not, the dialog takes a fresh copy.
      EXPECT_TRUE(manager.Called("GetActiveConfiguration"));
    } else {
      auto* page = Build<BackupVaultPanel>(Mine(disk), &info);
      page->confirmation->SetValue("CONFIRM");
      seen = Raised([&] {
        wxCommandEvent click(wxEVT_BUTTON, BackupVaultPanel::kDeleteVaultId);
        page->OnDeleteVault(click);
      });
      // A vault that could not be deleted is still in use, so the disk's reference to it must not
      // be cleared and sent.
      EXPECT_FALSE(manager.Called("Reconfigure"));
    }
    const std::vector<std::string> titles = Titles(seen);
    // Counts the error boxes instead of comparing the whole list, because the question asked
    // before the deletion is recorded in it too.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Orvane Error") == 1, c.shown);
    EXPECT_EQ(dialog->ended(), c.ended);
  }
}

TEST_F(ConfigureBackup, TakeOverAndRemoveJobAskFirst) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 1);
  Open();
  BackupVaultInfo info;
  info.backupGUID = "feed0001";
  info.computerName = "old-desk";
  auto* vaultPage = Build<DisconnectedVaultPanel>(Mine(disk), &info);
  EXPECT_EQ(vaultPage->titleText->GetLabel(), "Backup Vault for old-desk");
  BackupJobConfig* job = Mine(disk)->backupJobs.GetFirst();
  auto* jobPage = Build<BackupJobPanel>(Mine(disk), job);
  const int id = disk->bucketID.GetValue();

  // Cancel comes first, while nothing has changed yet: no call goes out and the GUID stays empty.
  // The accepted round then sets it to "feed0001" and sends it.
  for (int answer : {wxID_CANCEL, wxID_OK}) {
    SCOPED_TRACE(answer);
    manager.ClearCalls();
    auto seen = Raised([&] {
      wxCommandEvent click(wxEVT_BUTTON, DisconnectedVaultPanel::kTakeOverId);
      vaultPage->OnTakeOverVault(click);
    }, answer);
    EXPECT_EQ(Titles(seen), std::vector<std::string>{"Take Over Backup Vault"});
    EXPECT_EQ(manager.Called("Reconfigure"), answer == wxID_OK);
    EXPECT_STREQ(Mine(disk)->blockBackupGUID.GetValue(), answer == wxID_OK ? "feed0001" : "");
  }
  for (int answer : {wxID_CANCEL, wxID_OK}) {
    SCOPED_TRACE(answer);
    manager.ClearCalls();
    // The expected call is put together before the click, so nothing has to read the job after its
    // removal was accepted.
    const std::string call = "RemoveBackupJob " + std::to_string(id) + " " + std::to_string(job->backupJobID.GetValue());
    auto seen = Raised([&] {
      wxCommandEvent click(wxEVT_BUTTON, BackupJobPanel::kRemoveId);
      jobPage->OnRemoveJob(click);
    }, answer);
    EXPECT_EQ(Titles(seen), std::vector<std::string>{"Remove this backup job"});
    EXPECT_EQ(manager.Called(call), answer == wxID_OK);
  }
}

TEST_F(ConfigureBackup, CreateJobNeedsAName) {
  BucketConfig* disk = AddDisk(*manager.config, "One");
  Open();
  auto* page = Build<LegacyBackupPanel>(Mine(disk), nullptr);
  manager.ClearCalls();
  auto seen = Raised([&] {
    // Enter is sent through the event handler instead of calling a method, so the binding of the
    // name field's identifier is tested too.
    wxCommandEvent enter(wxEVT_TEXT_ENTER, BaseBackupPanel::kJobNameId);
    page->GetEventHandler()->ProcessEvent(enter);
  });
  EXPECT_EQ(Titles(seen), std::vector<std::string>{"No Backup Job name provided"});
  EXPECT_FALSE(manager.Called("AddBackupJob " + std::to_string(disk->bucketID.GetValue()) + " "));
  // ChangeValue sets the text without raising a text event. The name is two spaces: it is not
  // empty, so it is accepted, and it is not trimmed. The three spaces in the expected call are the
  // separator and the two of the name.
  page->jobName->ChangeValue("  ");
  Raised([&] {
    wxCommandEvent enter(wxEVT_TEXT_ENTER, BaseBackupPanel::kJobNameId);
    page->GetEventHandler()->ProcessEvent(enter);
  });
  EXPECT_TRUE(manager.Called("AddBackupJob " + std::to_string(disk->bucketID.GetValue()) + "   "));
  EXPECT_EQ(Mine(disk)->backupJobs.GetLast()->backupJobType.GetValue(), 0);
}

// ---- Schedule and options ----

TEST_F(ConfigureBackup, ScheduleRowsByTypeAndViewAndTheUnchangedRunTime) {
  // The row limiting the run time exists just for a type 0 job in the advanced view. In the other
  // three cases the limit has no control, and its stored value must still survive.
  struct Case {
    int type;
    bool advanced;
    bool limitRow;
  };
  const Case cases[] = {{0, true, true}, {0, false, false}, {1, true, false}, {1, false, false}};
  BucketConfig* disk = AddDisk(*manager.config, "One");
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.advanced ? " advanced" : " simple"));
    dialog->advanced = c.advanced;
    auto* job = new BackupJobConfig();
    job->backupJobType.SetValue(static_cast<BackupJobType>(c.type));
    // 90 minutes is no whole number of hours, while the page edits hours. The field shows 1, and
    // writing that back unasked would turn 90 into 60.
    job->maxBackupMin.SetValue(90);
    Mine(disk)->AddBackupJob(job);
    auto* page = Build<BackupSchedulePanel>(Mine(disk), job);
    ASSERT_EQ(page->limitRunTime != nullptr, c.limitRow);
    page->TransferDataFromWindow();
    EXPECT_EQ(job->maxBackupMin.GetValue(), 90) << "left alone, 90 minutes stay 90";
    if (c.limitRow) {
      EXPECT_TRUE(page->limitRunTime->GetValue());
      EXPECT_EQ(page->maxHours->GetValue(), 1);
      // Once the user changes the hours, the field does count: 2 hours become 120 minutes.
      // Clearing the box afterwards stores 0, which stands for no limit.
      page->maxHours->SetValue(2);
      page->TransferDataFromWindow();
      EXPECT_EQ(job->maxBackupMin.GetValue(), 120);
      page->limitRunTime->SetValue(false);
      page->TransferDataFromWindow();
      EXPECT_EQ(job->maxBackupMin.GetValue(), 0);
    }
  }
}

TEST_F(ConfigureBackup, ManualOnlyDisablesTheMissedRunChoices) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 1);
  // An interval of 0 means manual runs only. It is set before Open, so the page starts in that
  // state and the choices about missed runs begin disabled.
  disk->backupJobs.GetFirst()->schedule.interval.SetValue(0);
  Open();
  BackupJobConfig* job = Mine(disk)->backupJobs.GetFirst();
  auto* page = Build<BackupSchedulePanel>(Mine(disk), job);
  EXPECT_FALSE(page->missedRunPanel->IsEnabled());
  auto* interval = dynamic_cast<wxComboBox*>(wxWindow::FindWindowById(OVMBackupScheduleMiniPanel::kIntervalId, page->schedule));
  ASSERT_NE(interval, nullptr);
  interval->SetSelection(5);
  // SetSelection raises no event, so the page would not learn of the choice. The event is built by
  // hand with its index and source and sent through the combo box, as a click would do.
  wxCommandEvent chosen(wxEVT_COMBOBOX, OVMBackupScheduleMiniPanel::kIntervalId);
  chosen.SetInt(5);
  chosen.SetEventObject(interval);
  interval->GetEventHandler()->ProcessEvent(chosen);
  EXPECT_TRUE(page->missedRunPanel->IsEnabled());
  page->missedRun->SetSelection(1);
  page->wake->SetValue(false);
  page->TransferDataFromWindow();
  EXPECT_EQ(job->schedule.interval.GetValue(), 5);
  EXPECT_TRUE(job->runMissedAsap.GetValue());
  EXPECT_FALSE(job->wakeFromSleep.GetValue());
}

TEST_F(ConfigureBackup, OptionsRowsByTypeAndView) {
  // The four flags follow two questions. Type 0 has the removal of deleted files and, in the
  // advanced view, the versions. Type 1 has the retention in both views. The time zone choice
  // depends on the view alone.
  struct Case {
    int type;
    bool advanced;
    bool removeDeleted, timezone, versions, retention;
  };
  const Case cases[] = {
      {0, true, true, true, true, false},
      {0, false, true, false, false, false},
      {1, true, false, true, false, true},
      {1, false, false, false, false, true},
  };
  BucketConfig* disk = AddDisk(*manager.config, "One");
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.advanced ? " advanced" : " simple"));
    dialog->advanced = c.advanced;
    auto* job = new BackupJobConfig();
    job->backupJobType.SetValue(static_cast<BackupJobType>(c.type));
    job->useSnapshots.SetValue(true);
    // An archiveDuration of -1 means that nothing expires. The page then shows the box cleared but
    // offers 60 days, so the stored value and the number in the field differ on purpose.
    job->archiveCleanupConfig.archiveDuration.SetValue(-1);
    job->archiveConfig.maxArchiveCount.SetValue(0);
    Mine(disk)->AddBackupJob(job);
    auto* page = Build<BackupOptionsPanel>(Mine(disk), job);
    EXPECT_EQ(page->removeDeleted != nullptr, c.removeDeleted);
    EXPECT_EQ(page->ignoreTimezone != nullptr, c.timezone);
    EXPECT_EQ(page->customVersions != nullptr, c.versions);
    EXPECT_EQ(page->expire != nullptr, c.retention);
    EXPECT_NE(page->reporting, nullptr);
    EXPECT_EQ(wxWindow::FindWindowByLabel("Backup in-use files (NTFS formatted drives only)", page), nullptr);
    if (c.retention) {
      EXPECT_FALSE(page->expire->GetValue());
      EXPECT_EQ(page->expireDays->GetValue(), 60);
    }
    if (c.versions) {
      EXPECT_FALSE(page->customGroup->IsEnabled());
      EXPECT_FALSE(page->limitCount->GetValue());
      page->customVersions->SetValue(true);
      // Setting a radio button from code raises no event, so the one that enables the group is
      // sent by hand.
      wxCommandEvent chosen(wxEVT_RADIOBUTTON, BackupOptionsPanel::kPreviousVersionsId);
      page->GetEventHandler()->ProcessEvent(chosen);
      EXPECT_TRUE(page->customGroup->IsEnabled());
    }
    ASSERT_TRUE(page->TransferDataFromWindow());
    // The page has no control for useSnapshots, so the transfer must leave it true. With the boxes
    // cleared, -1 and 0 must also come back unchanged, not replaced by the 60 days or a count
    // shown in the fields.
    EXPECT_TRUE(job->useSnapshots.GetValue());
    EXPECT_EQ(job->archiveCleanupConfig.archiveDuration.GetValue(), -1);
    EXPECT_EQ(job->archiveConfig.maxArchiveCount.GetValue(), 0);
    EXPECT_EQ(job->customArchiveConfig.GetValue(), c.versions);
    if (c.retention) {
      // Ticking the box is enough to make the offered 60 days the stored value.
      page->expire->SetValue(true);
      ASSERT_TRUE(page->TransferDataFromWindow());
      EXPECT_EQ(job->archiveCleanupConfig.archiveDuration.GetValue(), 60);
    }
  }
}

TEST_F(ConfigureBackup, ReportingChoice) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 1);
  Open();
  BackupJobConfig* job = Mine(disk)->backupJobs.GetFirst();
  auto* page = Build<BackupOptionsPanel>(Mine(disk), job);
  // Two flags are shown as one choice of three. Logs without summaries is a state the choice
  // cannot express, and it is shown as 0, no reporting.
  struct Case {
    bool summaries, logs;
    int shown;
  };
  const Case cases[] = {{false, false, 0}, {false, true, 0}, {true, false, 1}, {true, true, 2}};
  for (const Case& c : cases) {
    job->reportSummaries.SetValue(c.summaries);
    job->reportLogs.SetValue(c.logs);
    page->TransferDataToWindow();
    EXPECT_EQ(page->reporting->GetSelection(), c.shown);
  }
  for (int choice = 0; choice < 3; ++choice) {
    // The way back: 0 clears both flags, 1 sets the summaries, 2 sets summaries and logs. Logs
    // without summaries therefore cannot result from this page.
    page->reporting->SetSelection(choice);
    ASSERT_TRUE(page->TransferDataFromWindow());
    EXPECT_EQ(job->reportSummaries.GetValue(), choice >= 1);
    EXPECT_EQ(job->reportLogs.GetValue(), choice == 2);
  }
  // With no choice made there is nothing to store, so the transfer returns false and asks for a
  // selection. taken starts as true, so the false must come from the page.
  page->reporting->SetSelection(wxNOT_FOUND);
  bool taken = true;
  auto seen = Raised([&] { taken = page->TransferDataFromWindow(); });
  EXPECT_FALSE(taken);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "Please make a backup reporting selection.");
}

// ---- What to back up ----

class WhatToBackup : public ConfigureBackup {
 protected:
  // A job of folders /a, /b (empty) and /c.
  WhatToBackupPanel* Page() {
    // The counts are prepared before the page is built, because showing the page already starts
    // the counting of /a. The pairs are files and bytes. /b has no entry and counts as zero, so
    // the sum is 3 files and 2048 bytes.
    BucketConfig* disk = AddDisk(*manager.config, "One", 1);
    for (const char* name : {"/a", "/b", "/c"}) {
      auto* folder = new BackupDirectoryConfig();
      folder->directoryName.SetValue(name);
      disk->backupJobs.GetFirst()->AddDirectory(folder);
    }
    manager.folderCounts["/a"] = {2, 1024};
    manager.folderCounts["/c"] = {1, 1024};
    manager.countingTicks = 2;
    Open();
    WhatToBackupPanel* page = Build<WhatToBackupPanel>(Mine(disk), Mine(disk)->backupJobs.GetFirst());
    // The first folder's start has been made.
    WaitForCounter(page);
    return page;
  }
  // Until the counter's thread has answered what was asked of it: each tick
  // then shows the poll the tick before asked for. No events are handled
  // meanwhile, so that the page's own timer adds no ticks.
  static void WaitForCounter(WhatToBackupPanel* page) {
    // Waits up to 30000 steps of at least a millisecond, so a stuck thread fails the test instead
    // of hanging it. A page without a counter has nothing to wait for. ASSERT_TRUE needs a
    // function that returns void, which is why the result is not handed back.
    bool idle = false;
    for (int i = 0; i < 30000 && !idle; ++i) {
      idle = page->counter == nullptr || page->counter->Idle();
      if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(idle) << "the counter's thread does not answer";
  }
  static void TickOnce(WhatToBackupPanel* page) {
    // Waiting first makes the number of ticks predictable: by then the poll asked for by the
    // previous tick has been answered, however slow the thread is.
    WaitForCounter(page);
    wxTimerEvent tick(page->enumTimer);
    page->OnEnumerationTimer(tick);
  }
  // Ticks until the timer stops (at most limit ticks).
  int Tick(WhatToBackupPanel* page, int limit = 50) {
    // The limit ends the loop if the page fails to stop its timer. Callers then check IsRunning to
    // tell the two endings apart.
    int ticks = 0;
    while (page->enumTimer.IsRunning() && ticks < limit) {
      TickOnce(page);
      ++ticks;
    }
    return ticks;
  }
  std::string Cell(WhatToBackupPanel* page, long row, int column) {
    return page->list->GetItemText(row, column).utf8_string();
  }
  std::vector<std::string> Starts() {
    std::vector<std::string> starts;
    for (const std::string& call : manager.Calls()) {
      // The recorded call is the method's name, 26 characters, then a space and the folder.
      // Dropping 27 characters leaves the folder.
      if (call.rfind("bjo.StartBackupEnumeration", 0) == 0) starts.push_back(call.substr(27));
    }
    return starts;
  }
};

TEST_F(WhatToBackup, CountsFolderAfterFolderAndSumsThem) {
  WhatToBackupPanel* page = Page();
  ASSERT_EQ(page->list->GetItemCount(), 3);
  EXPECT_TRUE(page->enumTimer.IsRunning());
  EXPECT_EQ(page->totalLine->GetLabel(), "");
  // A tick shows only what the counter's thread answered: nothing before
  // the first poll, then the partial count with the total still empty.
  TickOnce(page);
  EXPECT_EQ(Cell(page, 0, 1), "");
  TickOnce(page);
  EXPECT_EQ(Cell(page, 0, 1), "1");
  EXPECT_EQ(page->totalLine->GetLabel(), "");
  Tick(page);
  EXPECT_FALSE(page->enumTimer.IsRunning());
  EXPECT_EQ(Starts(), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(Cell(page, 0, 1), "2");
  EXPECT_EQ(Cell(page, 0, 2), "1024 bytes");
  EXPECT_EQ(Cell(page, 1, 1), "0");
  EXPECT_EQ(Cell(page, 1, 2), "0 bytes");
  // The sum of the three rows is 2 + 0 + 1 files and 1024 + 0 + 1024 bytes. 2048 bytes are written
  // as 2 KB, while 1024 are still written in bytes.
  EXPECT_EQ(page->totalLine->GetLabel(), "Total Backup Size: 3 files (2 KB)");
  EXPECT_TRUE(manager.Called("bjo.CancelBackupEnumeration"));

  // Removing the selected folder restarts the counting of the others;
  // nothing selected removes nothing.
  manager.ClearCalls();
  wxCommandEvent remove(wxEVT_BUTTON, WhatToBackupPanel::kRemoveId);
  page->OnRemoveFolder(remove);
  EXPECT_TRUE(manager.Calls().empty());
  page->list->Select(0);
  page->OnRemoveFolder(remove);
  WaitForCounter(page);
  EXPECT_EQ(page->list->GetItemCount(), 2);
  // The folder must leave the job as well as the list on the screen, and the mark on
  // backupDirectories is what makes it a change to be sent.
  EXPECT_EQ(page->job->backupDirectories.GetCount(), 2);
  EXPECT_TRUE(page->job->backupDirectories.IsModified());
  Tick(page);
  // The calls were cleared before the removal, so these starts belong to the new count alone. It
  // begins again with /b and does not reuse the earlier figures: 0 + 1 files, 1024 bytes.
  EXPECT_EQ(Starts(), (std::vector<std::string>{"/b", "/c"}));
  EXPECT_EQ(page->totalLine->GetLabel(), "Total Backup Size: 1 files (1024 bytes)");

  // Leaving the page stops the counting.
  page->TransferDataToWindow();
  EXPECT_TRUE(page->enumTimer.IsRunning());
  page->TransferDataFromWindow();
  EXPECT_FALSE(page->enumTimer.IsRunning());
}

// The service's counter finishes on its own thread, between two calls of a
// poll: the folders' final figures are what it counted in the end, not its
// last partial ones.
TEST_F(WhatToBackup, ACountThatEndsBetweenTwoCallsKeepsItsFinalFigures) {
  // Has to be set before Page, which already starts the first count.
  manager.countsOnItsOwn = true;
  WhatToBackupPanel* page = Page();
  Tick(page);
  EXPECT_FALSE(page->enumTimer.IsRunning());
  // A poll that took the figures first and then learned that the count had ended would leave a
  // partial number here.
  EXPECT_EQ(Cell(page, 0, 1), "2");
  EXPECT_EQ(Cell(page, 0, 2), "1024 bytes");
  EXPECT_EQ(Cell(page, 2, 1), "1");
  EXPECT_EQ(page->totalLine->GetLabel(), "Total Backup Size: 3 files (2 KB)");
}

TEST_F(WhatToBackup, AFailingCounterStopsTheTimerAndSaysSo) {
  // A failure of the reading, of the activity check and of the start are each tried. The two
  // transport errors end the dialog, while an ordinary failure leaves it open with the message in
  // the total line.
  struct Case {
    const char* call;
    int code;
    bool ended;
  };
  const Case cases[] = {
      {"bjo.GetEnumerationCounts", xFailed, false},
      {"bjo.BackupEnumerationActive", xServiceTransport, true},
      {"bjo.StartBackupEnumeration", xGatewayTransport, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    if (dialog != nullptr) {
      for (wxWindow* page : pages_) page->Destroy();
      pages_.clear();
      dialog->Destroy();
      dialog = nullptr;
      Settle();
      // Page adds its disk again in the next round, so the configuration starts out empty.
      manager.config = std::make_unique<GlobalConfig>();
    }
    // The page is built while the manager still works. The failure is set afterwards, and
    // TransferDataToWindow then starts the count anew and runs into it.
    WhatToBackupPanel* page = Page();
    manager.FailWith(c.call, c.code);
    manager.ClearCalls();
    page->TransferDataToWindow();
    Tick(page);
    // Taken back at once, so that the next round can build its page normally.
    manager.FailWith(c.call, 0);
    EXPECT_FALSE(page->enumTimer.IsRunning());
    EXPECT_NE(page->totalLine->GetLabel().Find("Counting is unavailable"), wxNOT_FOUND);
    int failedCalls = 0;
    for (const std::string& call : manager.Calls()) failedCalls += call == c.call ? 1 : 0;
    EXPECT_LE(failedCalls, 1) << "the failing call was repeated";
    EXPECT_EQ(dialog->ended(), c.ended);
  }
}

// A poll held in the service: the ticks go on without waiting for it and
// show nothing it has not answered; the page closed meanwhile waits for the
// call before the counter is deleted, and nothing is called after that.
TEST_F(WhatToBackup, TicksDoNotWaitForAPollAndClosingWaitsForIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  bool deletedInFlight = false;
  manager.pollHook = [&] {
    // The hook holds the poll inside the manager's call. It first reports that it got there, then
    // waits for the release. The condition is checked again at each wake-up, so a stray
    // notification does not let it through early.
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    // Looks for the deletion while the poll's call is still in progress. Finding it would mean
    // that the page did not wait.
    deletedInFlight = manager.Called("bjo.Delete");
  };
  WhatToBackupPanel* page = Page();
  wxTimerEvent tick(page->enumTimer);
  page->OnEnumerationTimer(tick);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Makes sure the poll is really held before the ticks below, so that they meet a busy counter.
    // The time limit turns a missing poll into a failure.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; })) << "no poll was asked for";
  }
  // The timer handler is called directly, because TickOnce would first wait for the counter, which
  // cannot become idle now. These ticks must return at once and leave the cell empty.
  for (int i = 0; i < 5; ++i) page->OnEnumerationTimer(tick);
  EXPECT_FALSE(page->counter->Idle());
  EXPECT_EQ(Cell(page, 0, 1), "");
  EXPECT_TRUE(page->enumTimer.IsRunning());

  // Released a moment after the page starts going.
  std::thread releaser([&] {
    // The release comes from another thread because Destroy blocks this one until the poll
    // returns. The pause gives Destroy time to begin while the poll is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  });
  // Taken out of pages_ first, since TearDown would otherwise destroy the page a second time.
  pages_.erase(std::find(pages_.begin(), pages_.end(), page));
  page->Destroy();
  releaser.join();
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  manager.pollHook = nullptr;
  EXPECT_FALSE(deletedInFlight) << "the counter was deleted under its call";
  const std::vector<std::string> calls = manager.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "bjo.Delete");
  // Six ticks were made, yet the figures were asked for once: a tick that meets a busy counter
  // does not queue another poll.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "bjo.GetEnumerationCounts"), 1);
}

TEST_F(WhatToBackup, AJobWithoutFoldersCountsNothing) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 1);
  Open();
  // Clears what opening the dialog recorded, so a start found below could only come from this
  // page.
  manager.ClearCalls();
  auto* page = Build<WhatToBackupPanel>(Mine(disk), Mine(disk)->backupJobs.GetFirst());
  EXPECT_EQ(page->list->GetItemCount(), 0);
  EXPECT_EQ(page->totalLine->GetLabel(), "");
  EXPECT_FALSE(page->enumTimer.IsRunning());
  EXPECT_TRUE(Starts().empty());
}

}  // namespace
