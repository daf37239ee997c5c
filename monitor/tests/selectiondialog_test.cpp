// The backup selection dialog on a scripted selection controller that
// records the dialog's calls and plays the controller's view operations: the
// think cycle's pace on a virtual clock, the view operations in arrival
// order, what Init hands the controller, the remembered top-level node, the
// questions asked before a call, and the endings of a failed think step.
// The windows live in this process on a private display.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/evtloop.h>
#include <wx/stattext.h>

#include "config/BackupJobConfig.h"
#include "config/GenericConfiguration.h"
#include "config/OVConfiguration.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/system/TamberUsers.h"
#include "monitor/dialogs/FileTypesList.h"
#include "monitor/dialogs/OVMBackupSelectionDialog.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/SelectedFileList.h"
#include "monitor/dialogs/SelectionThinkCycle.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/tests/support/ScriptedSelectionController.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

using monitortest::ScriptedSelectionController;

// A semaphore on a virtual clock: a wait without a pending post lets the
// clock run on by its whole time-out.
class VirtualClockWaiter : public ThinkWaiter {
 public:
  // A pending post is used up and the clock stands still. Without one the clock jumps by the full
  // time-out, so the tests read the pacer's chosen wait straight from now, without real delays.
  void Wait(int milliseconds) override {
    if (posts > 0) {
      --posts;
      return;
    }
    now += milliseconds;
  }
  void Post() override { ++posts; }
  int now = 0;
  int posts = 0;
};

TEST(SelectionThinkCycleTest, PollsOnceASecondAndQuicklyAfterAnAction) {
  struct Case {
    const char* what;
    std::vector<int> wakeBeforePass;  // pass indexes preceded by a wake-up
    int passes;
    std::vector<int> times;           // virtual time of each poll
  };
  // The second row traced: the wake-up makes the first wait return at 0, the next four waits are
  // 200 ms each and end at 200, 400, 600 and 800. That is five passes, so the wait goes back to
  // 1000 ms and the polls follow at 1800 and 2800. In the third row the two idle passes count
  // towards the five, so only three quick polls come (2000, 2200, 2400) before 3400.
  const Case kCases[] = {
      {"idle: once a second", {}, 4, {1000, 2000, 3000, 4000}},
      {"an action at the start: at once, then 200 ms until five passes", {0}, 7, {0, 200, 400, 600, 800, 1800, 2800}},
      {"an action after two idle passes: the pass count goes on", {2}, 6, {1000, 2000, 2000, 2200, 2400, 3400}},
      {"two actions at once are two immediate polls", {0, 1}, 4, {0, 0, 200, 400}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    VirtualClockWaiter clock;
    SelectionThinkPacer pacer(clock);
    std::vector<int> times;
    for (int pass = 0; pass < c.passes; ++pass) {
      for (int wake : c.wakeBeforePass) {
        // The wake-up has to come before Pass, because Pass waits first and polls afterwards. A
        // post made here is already pending when that wait begins.
        if (wake == pass) pacer.Wake();
      }
      pacer.Pass([&] { times.push_back(clock.now); });
    }
    EXPECT_EQ(times, c.times);
  }
  // A failed poll is not counted and leaves the pace alone.
  VirtualClockWaiter clock;
  SelectionThinkPacer pacer(clock);
  // The wake-up sets the 200 ms period, and its post lets the pass reach the failing poll at once.
  // The exception leaves through Pass, with the count still 0 and the period still 200.
  pacer.Wake();
  EXPECT_THROW(pacer.Pass([] { throw OVException(xServiceTransport); }), OVException);
  EXPECT_EQ(pacer.passCount(), 0);
  EXPECT_EQ(pacer.period(), 200);
}

TEST(SelectionThinkCycleTest, TheSemaphoreWakesOneWaitPerPost) {
  ThinkSemaphore semaphore;
  semaphore.Post();
  semaphore.Post();
  const auto start = std::chrono::steady_clock::now();
  // Each wait could last 60 seconds. If the semaphore folded the two posts into one, the second
  // wait would run its full time-out and break the 30-second bound below.
  semaphore.Wait(60000);
  semaphore.Wait(60000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "both posts were consumed at once";
  // The post may land before the wait starts or while it is blocked. Both orders have to end the
  // wait, so the thread needs no synchronising with it.
  std::thread poster([&] { semaphore.Post(); });
  semaphore.Wait(60000);
  poster.join();
}

// Runs the toolkit's events for about milliseconds.
void Pump(int milliseconds) {
  // Inside a running loop, such as a modal dialog's, that loop is used. Otherwise a temporary one
  // is made and activated, since events can only be dispatched through a loop.
  wxEventLoopBase* active = wxEventLoopBase::GetActive();
  std::unique_ptr<wxGUIEventLoop> own;
  // Declared after the loop so that it is destroyed first: it restores the previously active loop
  // before the temporary loop it points to goes away.
  std::unique_ptr<wxEventLoopActivator> activator;
  if (active == nullptr) {
    own = std::make_unique<wxGUIEventLoop>();
    activator = std::make_unique<wxEventLoopActivator>(own.get());
    active = own.get();
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    while (active->Pending()) active->Dispatch();
    // Events queued on the application's handlers are not necessarily reported by Pending, so they
    // are processed separately. The time limit is checked only between rounds, so a slow handler
    // can make the call run longer than asked.
    if (wxTheApp != nullptr) wxTheApp->ProcessPendingEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A job of an online disk of a configuration with two more disks, mounted
// at the given points.
struct JobFixture {
  // The first disk becomes the job's bucket, because bucket is still null only in the first round.
  // The second has an empty mount point on purpose: the Init test expects it to be left out of the
  // list of mounts.
  JobFixture() {
    for (const char* mount : {"/home/ann/Orvane", "", "/media/orvane-2"}) {
      auto* disk = new BucketConfig();
      disk->networkDrive.SetMountPoint(GetPlatformId(), mount);
      disk->SetOwner(&global);
      global.buckets.Append(disk);
      if (bucket == nullptr) bucket = disk;
    }
    job = new BackupJobConfig();
    job->SetOwner(bucket);
    bucket->backupJobs.Append(job);
  }
  GlobalConfig global;
  BucketConfig* bucket = nullptr;
  BackupJobConfig* job = nullptr;
};

// Shared ground for the dialog tests. Open builds a real dialog around a scripted controller; a
// test then calls the view operations on the dialog, or queues them in the controller, and
// compares the calls recorded in the controller with the expected text. Settings, jobs and proxy
// belong to the fixture and outlive the dialog, so a test can destroy a dialog, look at what it
// stored and open another.
class SelectionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool())
      GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
    desktop_.Start();
  }
  // The dialog goes here, while the desktop, settings and jobs it was built on still exist.
  // TearDown also runs after a skipped SetUp; the pointer is null then and the reset does nothing.
  void TearDown() override { dialog.reset(); }

  // A dialog on a new scripted controller; the test's settings store.
  void Open(const char* initialPath = nullptr) {
    dialog = std::make_unique<OVMBackupSelectionDialog>(nullptr, wxID_ANY, "Select Folders for Backup",
                                                        wxDefaultPosition, wxSize(800, 600),
                                                        wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    // The store, the handlers and the starting path are given before InitWithController, so they
    // are in place when the controller is attached.
    dialog->SetSettingsStore(&settings);
    dialog->SetServiceLossHandlers([this] { told.push_back("client replaced"); },
                                   [this] { told.push_back("connection lost"); });
    if (initialPath != nullptr) dialog->SetInitialPath(initialPath);
    auto owned = std::make_unique<ScriptedSelectionController>();
    // The raw pointer is taken before ownership moves on, as owned is empty afterwards. It is
    // meant for use while this dialog lives; after dialog.reset() a test must call Open before it
    // touches controller again.
    controller = owned.get();
    dialog->InitWithController(&manager, jobs.job, std::move(owned), [this] { return controller->TakeLastFailure(); });
    dialog->Show();
  }

  // The controller's top-level nodes, as it adds them.
  void AddTopLevel() {
    // Parent 0 puts the node at the top level. The true in sixth place gives it a placeholder
    // child, which stands in for contents that have not been fetched and makes the node
    // expandable.
    dialog->AddFolderTreeNode(1, 0, 1, "ann's Common Folders", "", true, 0, 0, "");
    dialog->AddFolderTreeNode(2, 0, 2, "Other Users", "", true, 0, 0, "");
    dialog->AddFolderTreeNode(3, 0, 4, "All Folders", "", true, 0, 0, "");
  }

  // Gives the labels of the direct children only, in display order. The node must exist, since the
  // result of FindNode is used without a test. The cookie carries the position from GetFirstChild
  // to GetNextChild.
  std::vector<std::string> ChildLabels(int nodeID) {
    std::vector<std::string> labels;
    const wxTreeItemId item = dialog->FindNode(nodeID)->GetId();
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = dialog->tree->GetFirstChild(item, cookie); child.IsOk();
         child = dialog->tree->GetNextChild(item, cookie))
      labels.push_back(std::string(dialog->tree->GetItemText(child).utf8_str()));
    return labels;
  }

  std::vector<std::string> CallsAfterInit() {
    std::vector<std::string> calls;
    for (const std::string& call : controller->calls) {
      // Searching backwards from position 0 can match only at the start, so this drops the calls
      // that begin with "Init " and keeps the rest in order.
      if (call.rfind("Init ", 0) != 0) calls.push_back(call);
    }
    return calls;
  }

  monitortest::InProcessDesktop desktop_;
  OVManagerProxy manager{nullptr};
  GenericConfiguration settings;
  JobFixture jobs;
  std::unique_ptr<OVMBackupSelectionDialog> dialog;
  ScriptedSelectionController* controller = nullptr;
  std::vector<std::string> told;
};

TEST_F(SelectionDialogTest, InitHandsTheControllerTheMountsAndTheUser) {
  if (HasFatalFailure()) return;
  Open();
  ASSERT_FALSE(controller->calls.empty());
  // The fixture has three disks, but only the two with a mount point appear, joined by a bar. The
  // current user's SID follows after a space.
  EXPECT_EQ(controller->calls[0], "Init /home/ann/Orvane|/media/orvane-2 " + std::string(GetCurrentUserSID()));
  EXPECT_FALSE(std::string(GetCurrentUserSID()).empty());
  EXPECT_EQ(controller->view, dialog.get());
  EXPECT_EQ(dialog->currentPanel(), static_cast<wxWindow*>(dialog->informationPanel));
  // The worker polls at once.
  for (int i = 0; i < 200 && controller->thinkBackgroundCalls.load() == 0; ++i) Pump(10);
  // The loop above gives the worker about two seconds, 200 rounds of 10 ms, and stops at the first
  // poll. The counter is read with load() because the worker thread raises it.
  EXPECT_GT(controller->thinkBackgroundCalls.load(), 0);
}

TEST_F(SelectionDialogTest, AddFolderTreeNodeAndCollapse) {
  if (HasFatalFailure()) return;
  Open();
  AddTopLevel();
  OVMBackupSelectionDialog& d = *dialog;
  struct Case {
    const char* what;
    std::function<void()> act;
    bool throws;
    int parent;
    std::vector<std::string> children;
  };
  // The rows share one tree and build on each other, so their order matters: the duplicate in the
  // third row needs node 10 from the second, and the sorted row expects "b" to be there already.
  // The order ignores case, as "C" comes after "b", where a plain byte comparison would put it
  // first.
  const Case kCases[] = {
      {"an unknown parent throws", [&] { d.AddFolderTreeNode(10, 99, 7, "x", "/x", false, 1, 0, ""); }, true, 3,
       {"/--PLACEHOLDER--/"}},
      {"the first child replaces the placeholder",
       [&] { d.AddFolderTreeNode(10, 3, 7, "b", "/b", true, 1, 0, ""); }, false, 3, {"b"}},
      {"a duplicate id throws", [&] { d.AddFolderTreeNode(10, 3, 7, "bb", "/bb", false, 1, 0, ""); }, true, 3,
       {"b"}},
      {"plain folders go in label order",
       [&] {
         d.AddFolderTreeNode(11, 3, 7, "a", "/a", false, 1, 0, "");
         d.AddFolderTreeNode(12, 3, 7, "C", "/C", false, 1, 0, "");
         d.AddFolderTreeNode(13, 3, 7, "ab", "/ab", false, 1, 0, "");
       },
       false, 3, {"a", "ab", "b", "C"}},
      {"drives keep their arrival order",
       [&] {
         // The eighth argument is the folderType. With 1 the nodes stay as they arrived, Zeta
         // before Alpha; with 0, as in the row above, they are sorted by label.
         d.AddFolderTreeNode(20, 1, 7, "Zeta (Z:)", "Z:", false, 1, 1, "");
         d.AddFolderTreeNode(21, 1, 7, "Alpha (A:)", "A:", false, 1, 1, "");
       },
       false, 1, {"Zeta (Z:)", "Alpha (A:)"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.throws) {
      EXPECT_THROW(c.act(), OVException);
    } else {
      c.act();
    }
    // Checked after a throwing call too: a refused node must leave the children as they were, with
    // the placeholder still in place if it was there.
    EXPECT_EQ(ChildLabels(c.parent), c.children);
  }
  EXPECT_TRUE(d.tree->IsExpanded(d.FindNode(3)->GetId())) << "a parent below the root opens";
  EXPECT_EQ(ChildLabels(10), std::vector<std::string>{"/--PLACEHOLDER--/"});
  // A folderType past the table draws the plain folder.
  d.AddFolderTreeNode(22, 1, 7, "odd", "/odd", false, 1, 99, "");
  EXPECT_EQ(d.tree->GetItemImage(d.FindNode(22)->GetId()), d.tree->GetItemImage(d.FindNode(11)->GetId()));

  // A check state on a top-level node keeps its plain icon.
  const int allFoldersImage = d.tree->GetItemImage(d.FindNode(3)->GetId());
  d.SetFolderTreeNodeCheckState(3, 3);
  EXPECT_EQ(d.tree->GetItemImage(d.FindNode(3)->GetId()), allFoldersImage);
  d.SetFolderTreeNodeCheckState(11, 3);
  // Nodes 11 and 12 were added with the same type and state, so a difference in their icons can
  // come only from the new check state of node 11.
  EXPECT_NE(d.tree->GetItemImage(d.FindNode(11)->GetId()), d.tree->GetItemImage(d.FindNode(12)->GetId()));
  EXPECT_THROW(d.SetFolderTreeNodeCheckState(77, 3), OVException);
  EXPECT_THROW(d.SelectTreeNode(77), OVException);

  // Collapsing: -1 and an already collapsed node change nothing; a
  // selection inside moves up to the collapsed node.
  d.AddFolderTreeNode(30, 10, 7, "deep", "/b/deep", false, 1, 0, "");
  d.SelectTreeNode(30);
  d.CollapseToPlaceholder(-1);
  EXPECT_EQ(d.GetSelectedNodeID(), 30);
  // Node 30 lies two levels below node 3. Collapsing has to drop the whole subtree from the id
  // lookup and not just the direct child 10; otherwise FindNode would still return an entry for a
  // deleted item.
  d.CollapseToPlaceholder(3);
  EXPECT_EQ(ChildLabels(3), std::vector<std::string>{"/--PLACEHOLDER--/"});
  EXPECT_EQ(d.FindNode(10), nullptr);
  EXPECT_EQ(d.FindNode(30), nullptr);
  EXPECT_EQ(d.GetSelectedNodeID(), 3);
  EXPECT_FALSE(d.tree->IsExpanded(d.FindNode(3)->GetId()));
  d.CollapseToPlaceholder(3);
  EXPECT_EQ(ChildLabels(3), std::vector<std::string>{"/--PLACEHOLDER--/"});
  // Node 30 went with the first collapse, so its id is now unknown and throws. Only -1 is accepted
  // as "no node".
  EXPECT_THROW(d.CollapseToPlaceholder(30), OVException);
  // Selection elsewhere stays.
  d.SelectTreeNode(21);
  d.AddFolderTreeNode(40, 3, 7, "x", "/x", false, 1, 0, "");
  d.CollapseToPlaceholder(3);
  EXPECT_EQ(d.GetSelectedNodeID(), 21);
}

TEST_F(SelectionDialogTest, BackupViewsAndIncludeTypes) {
  if (HasFatalFailure()) return;
  Open();
  OVMBackupSelectionDialog& d = *dialog;
  auto shown = [&](wxWindow* w) { return w->IsShown(); };
  // IsShownOnScreen also looks at the parents, so the list counts as hidden when a window around
  // it is hidden. IsShown, used for the panels, reads just the window's own flag.
  auto selectedFilesShown = [&] { return d.selectedFiles->IsShownOnScreen(); };
  struct Case {
    int view;
    wxWindow* panel;
    const char* text;  // the information panel's, when it shows
    bool files;
  };
  const char* own = "These folders are the most common folders that contain data to backup.";
  const char* all = "The All Folders list allows you to browse all of the folders on your local machine.";
  // Screen readers name the tree by the label above it.
  EXPECT_EQ(GetAccessibleName(d.tree), "Folders");
  // Views 2 and 3 share panel and text, while 6 and 7 share a panel but differ in the file list.
  // View 0 comes again at the end to show that the first state returns after the other panels have
  // been up.
  const Case kCases[] = {
      {0, d.informationPanel, own, false},       {1, d.optionsPanel, nullptr, true},
      {3, d.informationPanel, all, false},       {2, d.informationPanel, all, false},
      {4, d.addSharePanel, nullptr, false},      {5, d.childFolderPanel, nullptr, true},
      {6, d.excludedFolderPanel, nullptr, true}, {7, d.excludedFolderPanel, nullptr, false},
      {0, d.informationPanel, own, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("view " + std::to_string(c.view));
    d.SetBackupView(c.view);
    EXPECT_EQ(d.currentPanel(), c.panel);
    int panelsShown = 0;
    // The casts bring the different panel classes to one pointer type, which a braced list in a
    // range loop needs.
    for (wxWindow* panel : {static_cast<wxWindow*>(d.optionsPanel), static_cast<wxWindow*>(d.informationPanel),
                            d.addSharePanel, static_cast<wxWindow*>(d.childFolderPanel),
                            static_cast<wxWindow*>(d.excludedFolderPanel)})
      panelsShown += shown(panel) ? 1 : 0;
    EXPECT_EQ(panelsShown, 1);
    EXPECT_TRUE(shown(c.panel));
    EXPECT_FALSE(shown(d.shareLoginPanel)) << "the service here is not on Windows";
    EXPECT_EQ(selectedFilesShown(), c.files);
    if (c.text != nullptr) {
      // The panel wraps its text at line ends of its own.
      std::string text(d.informationPanel->GetText().utf8_str());
      for (char& ch : text) ch = ch == '\n' ? ' ' : ch;
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    }
  }

  // The file-types area and its heading follow the include type.
  d.SetBackupView(1);
  struct TypeCase {
    int includeType;
    bool area;
    const char* heading;
    int option;
  };
  // The area shows for types 0 and 1 only, and the heading says "backup" for 0 and 2 and "exclude"
  // for 1, 3 and 4. The last row goes from 4 back to 0, so that both have to change back.
  const TypeCase kTypes[] = {
      {0, true, "File types to backup", 0},  {2, false, "File types to backup", 2},
      {1, true, "File types to exclude", 1}, {3, false, "File types to exclude", 3},
      {4, false, "File types to exclude", 4}, {0, true, "File types to backup", 0},
  };
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE("includeType " + std::to_string(c.includeType));
    d.SetBackupOptionsIncludeType(c.includeType, true);
    EXPECT_EQ(d.fileTypesShown(), c.area);
    EXPECT_EQ(d.fileTypes->IsShownOnScreen(), c.area);
    EXPECT_EQ(d.fileTypesHeading->GetLabel(), c.heading);
    EXPECT_EQ(d.optionsPanel->GetBackupOption(), c.option);
  }
  d.SetBackupView(5);
  EXPECT_FALSE(d.fileTypesShown()) << "any other view hides the file types";
  EXPECT_FALSE(d.fileTypes->IsShownOnScreen());
  EXPECT_TRUE(CallsAfterInit().empty()) << "showing sends nothing back";
}

// The events arrive through the think timer in order; the handlers send the
// user's actions.
TEST_F(SelectionDialogTest, EventsInOrderAndActionsSent) {
  if (HasFatalFailure()) return;
  Open();
  OVMBackupSelectionDialog& d = *dialog;
  // Later entries rely on earlier ones: node 10 needs its parent 3, and the selection and the
  // check state need node 10. Run out of order, the step would throw on an unknown id.
  controller->pending = {
      [](IBackupSelectionView& v) { v.AddFolderTreeNode(1, 0, 1, "ann's Common Folders", "", true, 0, 0, ""); },
      [](IBackupSelectionView& v) { v.AddFolderTreeNode(3, 0, 4, "All Folders", "", true, 0, 0, ""); },
      [](IBackupSelectionView& v) { v.AddFolderTreeNode(10, 3, 7, "demo", "/srv/demo", true, 1, 0, ""); },
      [](IBackupSelectionView& v) { v.SelectTreeNode(10); },
      [](IBackupSelectionView& v) { v.SetBackupView(1); },
      [](IBackupSelectionView& v) { v.SetBackupOptionsIncludeType(0, true); },
      [](IBackupSelectionView& v) { v.UpdateFileTypeCount(".txt", 2, 20, nullptr); },
      [](IBackupSelectionView& v) { v.AddFile("a.txt", 10, 1); },
      [](IBackupSelectionView& v) { v.SetFolderTreeNodeCheckState(10, 4); },
  };
  d.ThinkForegroundStep();
  EXPECT_TRUE(controller->pending.empty());
  EXPECT_EQ(d.GetSelectedNodeID(), 10);
  EXPECT_EQ(d.currentPanel(), static_cast<wxWindow*>(d.optionsPanel));
  EXPECT_FALSE(d.fileTypes->NeedsRefresh()) << "the step refreshed the list";
  EXPECT_EQ(d.fileTypes->RowCount(), 1);
  EXPECT_EQ(d.selectedFiles->GetFileCount(), 1);
  controller->calls.clear();

  // A check on a folder with options of its own asks first; No sends
  // nothing, Yes sends the check.
  int answer = wxID_NO;
  // The driver captures answer by reference, so assigning a new value later changes the reply to
  // the next box without a new driver.
  monitortest::ModalDialogDriver driver([&](wxDialog&) { return answer; });
  d.tree->SendItemToggled(d.FindNode(10)->GetId());
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(driver.seen[0].title, "Confirmation required");
  EXPECT_EQ(driver.seen[0].message, "Are you sure you no longer want to backup demo?");
  EXPECT_TRUE(controller->calls.empty());
  answer = wxID_YES;
  d.tree->SendItemToggled(d.FindNode(10)->GetId());
  EXPECT_EQ(controller->calls, std::vector<std::string>{"OnNodeChecked 10"});

  // Expanding: a placeholder asks the controller; real children do not.
  controller->calls.clear();
  // Node 10 still has only its placeholder, so opening it makes a request. Node 3 has the real
  // child 10, so closing and opening it again must add no second call.
  d.tree->Expand(d.FindNode(10)->GetId());
  d.tree->Collapse(d.FindNode(3)->GetId());
  d.tree->Expand(d.FindNode(3)->GetId());
  EXPECT_EQ(controller->calls, std::vector<std::string>{"ExpandPlaceholderParent 10"});

  // The file list's and the type list's ticks, and the options. (Collapsing
  // "All Folders" took the selection away.)
  d.SelectTreeNode(10);
  EXPECT_EQ(controller->calls.back(), "OnSelectedNodeChanged 10 true");
  controller->calls.clear();
  // Sends the event a click on a row's check box would cause, with the list as its source and the
  // row in m_itemIndex, so the dialog's own handler runs without a mouse.
  auto listCheck = [](CheckListCtrl* list, long row) {
    wxListEvent event(EVT_CHECKLIST_CHECK_CLICKED, list->GetId());
    event.SetEventObject(list);
    event.m_itemIndex = row;
    list->GetEventHandler()->ProcessEvent(event);
  };
  listCheck(d.selectedFiles, 0);
  listCheck(d.fileTypes, 0);
  // Setting the options from code sends nothing; the check box event after it makes the dialog
  // read the panel and report 2 and true for the selected node 10. A call sent by the setter would
  // show up as a fourth entry.
  d.optionsPanel->SetBackupOptions(2, true);
  {
    wxCommandEvent event(wxEVT_CHECKBOX, BackupSelectionPanel::kSubfoldersCheckId);
    event.SetEventObject(d.optionsPanel->subfoldersCheck);
    d.optionsPanel->subfoldersCheck->GetEventHandler()->ProcessEvent(event);
  }
  EXPECT_EQ(controller->calls, (std::vector<std::string>{"OnFileChecked a.txt", "OnFileTypeChecked .txt",
                                                         "OnBackupOptionsChanged 10 2 true"}));

  // A timer tick inside a message box of a view operation does nothing.
  controller->pending = {[](IBackupSelectionView& v) { v.DisplayErrorMessage("Too big", "Backup Entire Drive"); }};
  // Starts at -1, so a callback that never ran cannot pass for the expected 0.
  int foregroundDuringBox = -1;
  answer = wxID_OK;
  driver.seen.clear();
  // A message box runs its own event loop, in which the think timer goes on ticking. The nested
  // step stands for such a tick and must return before it reaches the controller's
  // ThinkForeground.
  driver.whileOpen = [&] {
    const int before = controller->thinkForegroundCalls;
    d.ThinkForegroundStep();
    foregroundDuringBox = controller->thinkForegroundCalls - before;
  };
  d.ThinkForegroundStep();
  driver.whileOpen = nullptr;
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(driver.seen[0].title, "Backup Entire Drive");
  EXPECT_EQ(driver.seen[0].message, "Too big");
  EXPECT_EQ(foregroundDuringBox, 0);
}

// The remembered top-level node: opened by the stored value, stored when
// the dialog goes; a given folder is asked for instead.
TEST_F(SelectionDialogTest, TheExpandedTopLevelNodeIsRemembered) {
  if (HasFatalFailure()) return;
  struct Case {
    int stored;
    const char* expanded;  // label, or nullptr for none
    int kept;
  };
  // The stored numbers do not follow the tree's order: 0 opens node 1, 1 opens node 3 and 2 opens
  // node 2. A stored 3 opens nothing and a stored 7 falls back to the first node; both leave 0 in
  // the settings afterwards.
  const Case kCases[] = {{0, "ann's Common Folders", 0}, {1, "All Folders", 1}, {2, "Other Users", 2},
                         {3, nullptr, 0}, {7, "ann's Common Folders", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("stored " + std::to_string(c.stored));
    settings.SetInt("backupselection.expandednode", c.stored);
    Open();
    AddTopLevel();
    for (int id : {1, 2, 3}) dialog->AddFolderTreeNode(100 + id, id, 7, "child", "/c", false, 1, 0, "");
    // Adding a child opens its parent, so the three nodes are closed again. Whatever is open
    // afterwards was opened by ExpandDefaultTreeNode.
    for (int id : {1, 2, 3}) dialog->tree->Collapse(dialog->FindNode(id)->GetId());
    dialog->ExpandDefaultTreeNode();
    std::string expanded;
    for (int id : {1, 2, 3}) {
      if (dialog->tree->IsExpanded(dialog->FindNode(id)->GetId()))
        expanded = std::string(dialog->tree->GetItemText(dialog->FindNode(id)->GetId()).utf8_str());
    }
    EXPECT_EQ(expanded, c.expanded != nullptr ? c.expanded : "");
    // Destroying the dialog writes the setting, so the value can only be checked after this. The
    // -1 default below would reveal a missing entry.
    dialog.reset();
    EXPECT_EQ(settings.GetInt("backupselection.expandednode", -1), c.kept);
  }
  Open("/srv/demo");
  dialog->ExpandDefaultTreeNode();
  EXPECT_EQ(CallsAfterInit(), std::vector<std::string>{"ExpandPath /srv/demo"});
}

// A failed think step ends the dialog cancelled; the application hears of
// a replaced client or a lost service, any other failure is shown.
TEST_F(SelectionDialogTest, FailedThinkStepsEndTheDialog) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    const char* failing;
    int code;
    const char* told;  // nullptr: an error box instead
  };
  const Case kCases[] = {
      {"foreground, another monitor took over", "ThinkForeground", xBadObjectHandle, "client replaced"},
      {"foreground, the service is gone", "ThinkForeground", xServiceTransport, "connection lost"},
      {"foreground, the remote service is gone", "ThinkForeground", xGatewayTransport, "connection lost"},
      {"foreground, any other failure", "ThinkForeground", xAssertFailed, nullptr},
      {"background, another monitor took over", "Think", xBadObjectHandle, "client replaced"},
      {"background, the service is gone", "Think", xServiceTransport, "connection lost"},
      {"background, any other failure", "Think", xXMLParseFailed, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    told.clear();
    Open();
    controller->failureCode = c.code;
    controller->failing = {c.failing};
    std::vector<monitortest::ModalDialogDriver::Seen> boxes;
    int result = -1;
    {
      // wxID_NONE leaves the tested dialog open, so that only the failed step can close it. Any
      // other box is answered with OK, or its modal loop would hold up the test.
      monitortest::ModalDialogDriver driver([&](wxDialog& shown) {
        if (&shown == dialog.get()) return wxID_NONE;
        return wxID_OK;
      });
      // The dialog's own modal loop: only the failure ends it.
      wxTimer guard;
      // If the failure does not end the dialog within 60 seconds, this closes it with a code other
      // than wxID_CANCEL, so a hang turns into a failed check.
      guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (dialog->IsModal()) dialog->EndModal(12345);
      });
      guard.StartOnce(60000);
      result = dialog->ShowModal();
      // Copied out because the driver and its list end with this block, while the boxes are
      // examined after it.
      boxes = driver.seen;
    }
    EXPECT_EQ(result, wxID_CANCEL);
    if (c.told != nullptr) {
      EXPECT_EQ(told, std::vector<std::string>{c.told});
    } else {
      EXPECT_TRUE(told.empty());
      bool errorShown = false;
      // The list is searched by title, not compared as a whole, so other windows the driver has
      // seen do not matter.
      for (const auto& box : boxes) errorShown = errorShown || box.title == "Orvane Error";
      EXPECT_TRUE(errorShown);
    }
    dialog.reset();
  }
}

}  // namespace
