// The backup selection controller as the monitor drives it: every action a
// "backupsel." call, every answer an event fetched with "backupsel.Think"
// and replayed on a copy of the dialog. The tree is a real folder tree; the
// tri-state checks, file ticks and file types edit the job that
// "backupsel.CreateBackupJobConfig" hands back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/BackupSelectionController.h"
#include "backup/selection/CommonFolderInfo.h"
#include "backup/selection/DualBackupSelectionView.h"
#include "backup/selection/LocalSelectionView.h"
#include "backup/selection/RemoteSelectionView.h"
#include "backup/tests/support/PythonXml.h"
#include "backup/tests/support/RecordingSelectionView.h"
#include "config/BackupJobConfig.h"
#include "foundation/port/Volumes.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/TestEnv.h"
#include "rpc/tests/support/CallableTable.h"
#include "rpc/TXRValue.h"

namespace {

using rpctest::CallableTable;
using testenv::RecordingSelectionView;
using testenv::TempDir;
using testenv::WriteWholeFile;

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

std::string Str(const CStr& text) { return std::string(static_cast<const char*>(text), text.Len()); }

std::string JobXml(const std::function<void(BackupJobConfig&)>& fill = nullptr) {
  BackupJobConfig job;
  job.jobName.SetValue("Selection");
  if (fill) fill(job);
  return Str(job.ToXML());
}

// One selection dialog of the monitor: the controller made by
// "backupsel.Create", the calls of the dialog, and the dialog's own copy of
// the tree, files and types, filled only from the events it fetches.
class Dialog {
 public:
  // connectionUser: the user the service host knows at the other end.
  explicit Dialog(CallableTable& table, const char* connectionUser = nullptr)
      : table_(table), dialog_(&mirror, &log) {
    auto created = table_.Call("backupsel.Create", 0, nullptr, [&](TXRMethodCall* call, TXRMethodResponse* response) {
      BackupSelectionController::CreateFromCall(nullptr, call, response, &CallableTable::Register, connectionUser);
    });
    EXPECT_FALSE(created.fault) << created.faultString;
    handle_ = created.parsed->GetParamInt("objectHandle");
  }

  CallableTable::Answer Call(const char* method, const std::function<void(TXRMethodCall&)>& params = nullptr) {
    return table_.Call(method, handle_, params);
  }
  // Calls and fails the test on a fault.
  void Do(const char* method, const std::function<void(TXRMethodCall&)>& params = nullptr) {
    auto a = Call(method, params);
    ASSERT_FALSE(a.fault) << method << ": " << a.faultString;
  }

  void Init(const std::string& job, const std::string& user, const std::string& mountPaths = "") {
    Do("backupsel.Init", [&](TXRMethodCall& c) {
      c.AddParam("configuration", job.c_str());
      c.AddParam("systemUsername", user.c_str());
      c.AddParam("mountPaths", mountPaths.c_str());
    });
    Pump();
  }

  // Fetches the queued events, as often as the dialog would, and replays
  // them; returns their text.
  std::string Pump() {
    std::string all;
    for (;;) {
      auto a = Call("backupsel.Think");
      EXPECT_FALSE(a.fault) << a.faultString;
      if (a.fault) break;
      TXMLElement* events = a.parsed->GetElementForParamByName("events");
      if (events->children.GetCount() == 0) break;
      ++thinks;
      RemoteSelectionView::ReplayEvents(events, dialog_);
      // The events as the answer carried them.
      const std::string open = "<param name=\"events\"><value>";
      const size_t from = a.output.find(open) + open.size();
      all += a.output.substr(from, a.output.rfind("</value></param>") - from);
    }
    return all;
  }

  BackupSelectionController& Controller() {
    return *static_cast<BackupSelectionController*>(table_.Find(handle_));
  }
  int Handle() const { return handle_; }

  // The dialog's node of a path (folders only), or null.
  SelectionTreeNode* NodeOf(const std::string& path) { return Find(mirror.GetNode(0), path); }
  int IdOf(const std::string& path) {
    SelectionTreeNode* node = NodeOf(path);
    EXPECT_NE(node, nullptr) << path;
    return node != nullptr ? node->nodeID : -1;
  }
  int StateOf(const std::string& path) {
    SelectionTreeNode* node = NodeOf(path);
    return node != nullptr ? node->checkState : -1;
  }
  int CountNodesOf(const std::string& path) { return Count(mirror.GetNode(0), path); }

  void Expand(const std::string& path) {
    Do("backupsel.ExpandPath", [&](TXRMethodCall& c) { c.AddParam("path", path.c_str()); });
    Pump();
  }
  void ExpandNode(int nodeID) {
    Do("backupsel.ExpandPlaceholderParent", [&](TXRMethodCall& c) { c.AddParamInt("nodeID", nodeID); });
    Pump();
  }
  void Check(int nodeID) {
    Do("backupsel.OnNodeChecked", [&](TXRMethodCall& c) { c.AddParamInt("nodeID", nodeID); });
    Pump();
  }
  void Select(int nodeID, bool refresh = true) {
    Do("backupsel.OnSelectedNodeChanged", [&](TXRMethodCall& c) {
      c.AddParamInt("nodeID", nodeID);
      c.AddParamBool("resfreshFileList", refresh);
    });
    Pump();
  }
  void TickFile(const char* name) {
    Do("backupsel.OnFileChecked", [&](TXRMethodCall& c) { c.AddParam("filename", name); });
    Pump();
  }
  void TickType(const char* name) {
    Do("backupsel.OnFileTypeChecked", [&](TXRMethodCall& c) { c.AddParam("filename", name); });
    Pump();
  }
  std::unique_ptr<BackupJobConfig> Job() {
    auto a = Call("backupsel.CreateBackupJobConfig");
    EXPECT_FALSE(a.fault) << a.faultString;
    return std::unique_ptr<BackupJobConfig>(
        BackupJobConfig::CreateFromXML(a.parsed->GetParamString("configuration"), nullptr, 0));
  }
  int FileState(const char* name) {
    SelectedFile* file = mirror.FindFile(name);
    return file != nullptr ? file->checkState : -1;
  }

  LocalSelectionView mirror;
  RecordingSelectionView log;
  int thinks = 0;

 private:
  static SelectionTreeNode* Find(SelectionTreeNode* node, const std::string& path) {
    if (node == nullptr) return nullptr;
    if (node->type == kNodeFolder && path == static_cast<const char*>(node->path)) return node;
    for (SelectionTreeNode* c = node->children.GetFirst(); c != nullptr; c = node->children.GetNext(c)) {
      if (SelectionTreeNode* hit = Find(c, path)) {
        node->children.EndIteration();
        return hit;
      }
    }
    return nullptr;
  }
  static int Count(SelectionTreeNode* node, const std::string& path) {
    int n = node->type == kNodeFolder && path == static_cast<const char*>(node->path) ? 1 : 0;
    for (SelectionTreeNode* c = node->children.GetFirst(); c != nullptr; c = node->children.GetNext(c)) n += Count(c, path);
    return n;
  }

  CallableTable& table_;
  int handle_ = 0;
  DualBackupSelectionView dialog_;
};

const BackupDirectoryConfig* FindFolder(BackupJobConfig& job, const std::string& path) {
  auto& list = job.backupDirectories;
  for (BackupDirectoryConfig* d = list.GetFirst(); d != nullptr; d = list.GetNext(d)) {
    if (path == static_cast<const char*>(d->directoryName.GetValue())) {
      list.EndIteration();
      return d;
    }
  }
  return nullptr;
}

std::vector<std::string> Strings(const TamberStringArray& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.GetCount(); ++i) out.emplace_back(static_cast<const char*>(*list.GetAt(i)));
  return out;
}

// A tree of folders and files:
//   tree/a/a1, tree/a/a2, tree/b; files in tree/a: x.txt, y.jpg, z.doc
class SelectionTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/tree";
    MakeDir(root_);
    MakeDir(root_ + "/a");
    MakeDir(root_ + "/a/a1");
    MakeDir(root_ + "/a/a2");
    MakeDir(root_ + "/b");
    for (const char* name : {"x.txt", "y.jpg", "z.doc"}) WriteWholeFile(root_ + "/a/" + name, std::string(10, 'q'));
    self_ = Str(GetCurrentUserSID());
  }

  CallableTable table_;
  TempDir tmp_;
  std::string root_;
  std::string self_;
};

TEST_F(SelectionTree, TheDialogBuildsTheServicesTreeFromTheEventsAlone) {
  Dialog d(table_);
  d.Init(JobXml(), self_);
  BackupSelectionController& c = d.Controller();

  CStr account = GetAccountNameForSID(self_.c_str(), false);
  account.CapitalizeFirst();
  SelectionTreeNode* own = d.mirror.GetNode(c.GetOwnFoldersNode());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(Str(own->name), Str(account) + "'s Common Folders");
  ASSERT_NE(d.mirror.GetNode(c.GetAllFoldersNode()), nullptr);
  // Other users are offered only where the rule for them allows it.
  EXPECT_EQ(c.GetOtherUsersNode() >= 0, CanShowOtherUsers(self_.c_str()));
  EXPECT_EQ(Str(d.mirror.GetNode(c.GetAllFoldersNode())->name), "All Folders");
  EXPECT_EQ(d.log.Named("ExpandDefaultTreeNode").size(), 1u);

  d.Expand(root_ + "/a");
  ASSERT_NE(d.NodeOf(root_ + "/a"), nullptr);
  EXPECT_EQ(d.log.Named("SelectTreeNode").back(), "SelectTreeNode(" + std::to_string(d.IdOf(root_ + "/a")) + ")");
  // Subfolders come in name order, each once, even when the same path is
  // opened again.
  d.Expand(root_ + "/a");
  d.ExpandNode(d.IdOf(root_ + "/a"));
  d.ExpandNode(d.IdOf(root_ + "/a"));
  for (const char* sub : {"/a", "/a/a1", "/a/a2", "/b"}) EXPECT_EQ(d.CountNodesOf(root_ + sub), 1) << sub;
  SelectionTreeNode* tree = d.NodeOf(root_);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(Str(tree->children.GetHead()->name), "a");
  EXPECT_EQ(Str(tree->children.GetTail()->name), "b");

  // The dialog's copy and the service's copy hold the same nodes.
  for (int id = 0; id <= 1000; ++id) {
    SelectionTreeNode* mine = c.GetLocalView().GetNode(id);
    SelectionTreeNode* theirs = d.mirror.GetNode(id);
    ASSERT_EQ(mine == nullptr, theirs == nullptr) << id;
    if (mine == nullptr) continue;
    EXPECT_EQ(Str(mine->path), Str(theirs->path)) << id;
    EXPECT_EQ(mine->checkState, theirs->checkState) << id;
    EXPECT_EQ(mine->type, theirs->type) << id;
    EXPECT_EQ(mine->isDrive, theirs->isDrive) << id;
  }

  // Opening "All Folders" closed the own folders; opening them closes
  // "All Folders" again.
  EXPECT_EQ(own->children.GetCount(), 0);
  d.ExpandNode(c.GetOwnFoldersNode());
  EXPECT_EQ(d.mirror.GetNode(c.GetAllFoldersNode())->children.GetCount(), 0);
  EXPECT_EQ(d.NodeOf(root_), nullptr);
}

TEST_F(SelectionTree, EventTextsAreReadByPython) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  Dialog d(table_);
  d.Do("backupsel.Init", [&](TXRMethodCall& c) {
    c.AddParam("configuration", JobXml().c_str());
    c.AddParam("systemUsername", self_.c_str());
    c.AddParam("mountPaths", "");
  });
  d.Do("backupsel.ExpandPath", [&](TXRMethodCall& c) { c.AddParam("path", (root_ + "/a").c_str()); });
  const std::string events = d.Pump();
  // Python sees every event with its type, and the folder nodes with their
  // paths, in the order they were queued.
  const std::string python = testenv::PythonReads(
      "<value>" + events + "</value>",
      "types = [e.get('type') for e in root]\n"
      "out.write('%d %d\\n' % (len(types), types.count('AddFolderTreeNode')))\n"
      "for e in root:\n"
      "    if e.get('type') != 'AddFolderTreeNode': continue\n"
      "    m = {x.find('name').text: x.find('value')[0].text or '' for x in e.find('struct')}\n"
      "    if m['path'].startswith('" + root_ + "'):\n"
      "        out.write('%s %s %s\\n' % (m['name'], m['path'], m['checkState']))\n");
  EXPECT_EQ(python.substr(python.find('\n') + 1),
            "tree " + root_ + " 1\n" + "a " + root_ + "/a 1\n" + "b " + root_ + "/b 1\n");
  RecordingSelectionView replayed;
  TXMLDocument document;
  ASSERT_EQ(document.Parse(("<value>" + events + "</value>").c_str(), false), 1);
  RemoteSelectionView::ReplayEvents(document.GetRoot(), replayed);
  EXPECT_EQ(replayed.calls, d.log.calls);
}

// Checks a folder, a child of it, the child again and the folder again,
// and reads the states the dialog shows after each click.
TEST_F(SelectionTree, TriStateChecksFollowTheFoldersOfTheJob) {
  Dialog d(table_);
  d.Init(JobXml(), self_);
  d.Expand(root_ + "/a/a1");
  d.ExpandNode(d.IdOf(root_ + "/b"));
  const std::string a = root_ + "/a", a1 = root_ + "/a/a1", a2 = root_ + "/a/a2", b = root_ + "/b";
  struct Step {
    const char* what;
    std::string click;
    std::vector<std::pair<std::string, int>> states;
  };
  const Step kSteps[] = {
      {"check the tree", root_, {{root_, 3}, {a, 5}, {a1, 5}, {a2, 5}, {b, 5}}},
      {"uncheck one grandchild", a1, {{root_, 4}, {a, 6}, {a1, 7}, {a2, 5}, {b, 5}}},
      {"check it again", a1, {{root_, 3}, {a, 5}, {a1, 5}, {a2, 5}, {b, 5}}},
      {"exclude a whole child", a, {{root_, 4}, {a, 7}, {a1, 9}, {a2, 9}, {b, 5}}},
      {"a folder below an excluded one only says why", a1, {{root_, 4}, {a, 7}, {a1, 9}, {a2, 9}, {b, 5}}},
      {"include the child again", a, {{root_, 3}, {a, 5}, {a1, 5}, {a2, 5}, {b, 5}}},
      {"uncheck the tree", root_, {{root_, 1}, {a, 1}, {a1, 1}, {a2, 1}, {b, 1}}},
      {"check a grandchild alone", a1, {{root_, 2}, {a, 2}, {a1, 3}, {a2, 1}, {b, 1}}},
      {"check the tree above it: its files only", root_, {{root_, 4}, {a, 2}, {a1, 3}, {a2, 1}, {b, 1}}},
  };
  for (const Step& step : kSteps) {
    d.Check(d.IdOf(step.click));
    for (const auto& [path, state] : step.states) {
      EXPECT_EQ(d.StateOf(path), state) << step.what << ": " << path.substr(root_.size());
    }
  }
  EXPECT_EQ(d.log.Named("DisplayErrorMessage").size(), 1u);
  EXPECT_NE(d.log.Named("DisplayErrorMessage")[0].find("Unable to add folder to backup"), std::string::npos);

  auto job = d.Job();
  const BackupDirectoryConfig* tree = FindFolder(*job, root_);
  const BackupDirectoryConfig* grandchild = FindFolder(*job, a1);
  ASSERT_NE(tree, nullptr);
  ASSERT_NE(grandchild, nullptr);
  EXPECT_EQ(job->backupDirectories.GetCount(), 2);
  EXPECT_FALSE(tree->includeSubdirs.GetValue());
  EXPECT_EQ(tree->includeType.GetValue(), kIncludeAllFiles);
  EXPECT_TRUE(grandchild->includeSubdirs.GetValue());
}

TEST_F(SelectionTree, GroupNodesCannotBeCheckedAndAWholeDriveIsQuestioned) {
  Dialog d(table_);
  d.Init(JobXml(), self_);
  BackupSelectionController& c = d.Controller();
  const size_t before = d.log.calls.size();
  d.Check(c.GetAllFoldersNode());
  d.Check(c.GetOwnFoldersNode());
  EXPECT_EQ(d.log.calls.size(), before);

  d.ExpandNode(c.GetAllFoldersNode());
  SelectionTreeNode* drive = d.NodeOf("/");
  ASSERT_NE(drive, nullptr);
  EXPECT_TRUE(drive->isDrive);
  // A volume without a label is a "Local Drive", named with its mount point.
  std::string label = "Local Drive";
  for (const port::MountedVolume& volume : port::ListMountedVolumes()) {
    if (volume.mountPoint == "/" && !volume.label.empty()) label = volume.label;
  }
  EXPECT_EQ(Str(drive->name), label + " (/)");
  EXPECT_EQ(d.log.Named("AddFolderTreeNode").size(), d.log.Named("AddFolderTreeNode").size());
  d.Check(drive->nodeID);
  EXPECT_EQ(d.StateOf("/"), 3);
  // The question concerns the checked drive, whichever node is selected.
  ASSERT_FALSE(d.log.Named("DisplayErrorMessage").empty());
  EXPECT_EQ(d.log.Named("DisplayErrorMessage").back(),
            "DisplayErrorMessage(\"You are choosing to backup an entire drive. You may wish to consider a more "
            "narrowly focused backup.\", \"Backup Entire Drive\")");
  const size_t messages = d.log.Named("DisplayErrorMessage").size();
  d.Check(drive->nodeID);
  EXPECT_EQ(d.StateOf("/"), 1);
  EXPECT_EQ(d.log.Named("DisplayErrorMessage").size(), messages);
}

TEST_F(SelectionTree, MountPathsOfTheOnlineDisksAreNeverOffered) {
  Dialog d(table_);
  d.Init(JobXml(), self_, "|/");
  d.ExpandNode(d.Controller().GetAllFoldersNode());
  EXPECT_EQ(d.NodeOf("/"), nullptr);
  SelectionTreeNode* shares = d.mirror.GetNode(d.Controller().GetNetworkSharesNode());
  ASSERT_NE(shares, nullptr);
  EXPECT_EQ(Str(shares->name), "Network Shares");
}

// Ticks files of a folder that is not backed up, of a list-of-files folder
// and of an all-files folder.
TEST_F(SelectionTree, FileTicksMakeTheJobTheyDescribe) {
  Dialog d(table_);
  d.Init(JobXml(), self_);
  const std::string a = root_ + "/a";
  d.Expand(a);
  d.Select(d.IdOf(a));
  for (const char* name : {"x.txt", "y.jpg", "z.doc"}) EXPECT_EQ(d.FileState(name), 1) << name;

  d.TickFile("y.jpg");
  EXPECT_EQ(d.FileState("y.jpg"), 0);
  EXPECT_EQ(d.StateOf(a), 4);
  auto job = d.Job();
  const BackupDirectoryConfig* folder = FindFolder(*job, a);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->includeType.GetValue(), listOfFiles);
  EXPECT_FALSE(folder->includeSubdirs.GetValue());
  EXPECT_EQ(Strings(folder->fileList.GetValue()), std::vector<std::string>{"y.jpg"});
  // The other files keep their shown state until the list is read again;
  // ticking one of them still adds it to the list.
  EXPECT_EQ(d.FileState("x.txt"), 1);
  d.TickFile("x.txt");
  EXPECT_EQ(d.FileState("x.txt"), 0);
  d.Select(d.IdOf(a));
  EXPECT_EQ(d.FileState("z.doc"), 2);
  d.TickFile("y.jpg");
  EXPECT_EQ(d.FileState("x.txt"), 0);
  EXPECT_EQ(d.FileState("y.jpg"), 2);
  job = d.Job();
  EXPECT_EQ(Strings(FindFolder(*job, a)->fileList.GetValue()), std::vector<std::string>{"x.txt"});
  d.TickFile("z.doc");
  job = d.Job();
  EXPECT_EQ(Strings(FindFolder(*job, a)->fileList.GetValue()), (std::vector<std::string>{"x.txt", "z.doc"}));

  // All files: unticking excludes the file by its full path.
  d.Do("backupsel.OnBackupOptionsChanged", [&](TXRMethodCall& c) {
    c.AddParamInt("nodeID", d.IdOf(a));
    c.AddParamInt("includeType", kIncludeAllFiles);
    c.AddParamBool("includeSubdirs", true);
  });
  d.Pump();
  EXPECT_EQ(d.StateOf(a), 3);
  for (const char* name : {"x.txt", "y.jpg", "z.doc"}) EXPECT_EQ(d.FileState(name), 0) << name;
  d.TickFile("z.doc");
  EXPECT_EQ(d.FileState("z.doc"), 3);
  EXPECT_EQ(d.StateOf(a), 4);
  job = d.Job();
  EXPECT_EQ(Strings(FindFolder(*job, a)->excludeFiles.GetValue()), std::vector<std::string>{a + "/z.doc"});
  d.TickFile("z.doc");
  EXPECT_EQ(d.FileState("z.doc"), 0);
  EXPECT_EQ(d.StateOf(a), 3);
  job = d.Job();
  EXPECT_TRUE(Strings(FindFolder(*job, a)->excludeFiles.GetValue()).empty());

  // With a group selected the last folder's files are still listed; a tick
  // on them changes nothing.
  d.Select(d.Controller().GetAllFoldersNode());
  d.TickFile("x.txt");
  job = d.Job();
  EXPECT_EQ(job->backupDirectories.GetCount(), 1);
  EXPECT_EQ(FindFolder(*job, ""), nullptr);

  // A file of a subfolder inside the folder's backup is excluded from the
  // folder that holds it.
  WriteWholeFile(root_ + "/a/a1/deep.bin", "d");
  d.Expand(root_ + "/a/a1");
  d.Select(d.IdOf(root_ + "/a/a1"));
  EXPECT_EQ(d.FileState("deep.bin"), 0);
  d.TickFile("deep.bin");
  job = d.Job();
  EXPECT_EQ(Strings(FindFolder(*job, a)->excludeFiles.GetValue()), std::vector<std::string>{a + "/a1/deep.bin"});
  EXPECT_EQ(d.StateOf(root_ + "/a/a1"), 6);
}

// A folder of listed types: the counter's types reach the dialog, a group
// replaces its single extensions, and an extension checked through its
// group cannot be unchecked alone.
TEST_F(SelectionTree, FileTypesAreCountedAndCheckedByGroup) {
  const std::string a = root_ + "/a";
  Dialog d(table_);
  d.Init(JobXml([&](BackupJobConfig& job) {
           auto* folder = new BackupDirectoryConfig();
           folder->directoryName.SetValue(a.c_str());
           folder->basePath.SetValue("/x/a/");
           folder->includeType.SetValue(kIncludeListedTypes);
           TamberStringArray types(50, 25);
           types.Add(".jpg");
           folder->fileList.SetValue(types);
           job.AddDirectory(folder);
         }),
         self_);
  d.Expand(a);
  d.Select(d.IdOf(a));
  EXPECT_EQ(d.FileState("y.jpg"), 0);
  EXPECT_EQ(d.FileState("x.txt"), 5);
  while (d.Controller().GetOracle()->BackupEnumerationActive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d.Pump();
  auto counts = d.log.Named("UpdateFileTypeCount");
  auto has = [&](const std::string& prefix) {
    for (const std::string& call : counts) {
      if (call.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("UpdateFileTypeCount(\".jpg\", 1, 10")) << ::testing::PrintToString(counts);
  EXPECT_TRUE(has("UpdateFileTypeCount(\".txt\", 1, 10")) << ::testing::PrintToString(counts);
  EXPECT_EQ(d.mirror.GetFileTypeState(".jpg"), kFileTypeChecked);

  const int group = GetFileGroupForName("y.jpg");
  ASSERT_NE(group, 0);
  const CStr key = MakeFileTypeGroupKey(group);
  d.TickType(key);
  EXPECT_EQ(d.mirror.GetFileTypeState(key), kFileTypeChecked);
  EXPECT_EQ(d.mirror.GetFileTypeState(".jpg"), kFileTypeCheckedByGroup);
  auto job = d.Job();
  EXPECT_EQ(Strings(FindFolder(*job, a)->fileList.GetValue()), std::vector<std::string>{Str(key)});

  d.TickType(".jpg");
  EXPECT_EQ(d.mirror.GetFileTypeState(".jpg"), kFileTypeCheckedByGroup);
  ASSERT_FALSE(d.log.Named("DisplayErrorMessage").empty());
  EXPECT_EQ(d.log.Named("DisplayErrorMessage").back(),
            std::string("DisplayErrorMessage(\"This file type is selected because you have selected ") +
                GetFileGroupName(group) + ", it cannot be unchecked by itself\", \"Unable to uncheck\")");

  d.TickType(".txt");
  EXPECT_EQ(d.mirror.GetFileTypeState(".txt"), kFileTypeChecked);
  EXPECT_EQ(d.FileState("x.txt"), 0);
  d.TickType(key);
  EXPECT_EQ(d.mirror.GetFileTypeState(".jpg"), kFileTypeNotChecked);
  EXPECT_EQ(d.FileState("y.jpg"), 5);
  job = d.Job();
  EXPECT_EQ(Strings(FindFolder(*job, a)->fileList.GetValue()), std::vector<std::string>{".txt"});
}

// Two folders of listed types with as many files each: the second count
// reaches the dialog although it ends at the same number as the first.
TEST_F(SelectionTree, ACountOfAsManyFilesAsTheLastIsStillSent) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  WriteWholeFile(b + "/p.png", "1");
  WriteWholeFile(b + "/q.mp3", "2");
  WriteWholeFile(b + "/r.csv", "3");
  Dialog d(table_);
  d.Init(JobXml([&](BackupJobConfig& job) {
           for (const std::string& path : {a, b}) {
             auto* folder = new BackupDirectoryConfig();
             folder->directoryName.SetValue(path.c_str());
             folder->basePath.SetValue("/x/");
             folder->includeType.SetValue(kExcludeListedTypes);
             job.AddDirectory(folder);
           }
         }),
         self_);
  d.Expand(a);
  for (const std::string& path : {a, b}) {
    // The first "backupsel.Think" after the click comes when the count is done.
    const int node = d.IdOf(path);
    d.Do("backupsel.OnSelectedNodeChanged", [&](TXRMethodCall& c) {
      c.AddParamInt("nodeID", node);
      c.AddParamBool("resfreshFileList", true);
    });
    while (d.Controller().GetOracle()->BackupEnumerationActive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d.Pump();
  }
  auto counts = d.log.Named("UpdateFileTypeCount");
  bool sawPng = false;
  for (const std::string& call : counts) sawPng = sawPng || call.rfind("UpdateFileTypeCount(\".png\", 1,", 0) == 0;
  EXPECT_TRUE(sawPng) << ::testing::PrintToString(counts);
}

TEST_F(SelectionTree, AUserSeesOnlyWhatTheUserMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as nobody needs root";
  // The test root is private; nobody must pass through it.
  struct OpenRoot {
    OpenRoot() { ::chmod(testenv::TestRoot().c_str(), 0755); }
    ~OpenRoot() { ::chmod(testenv::TestRoot().c_str(), 0700); }
  } open;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  MakeDir(root_ + "/private");
  MakeDir(root_ + "/private/inner");
  WriteWholeFile(root_ + "/private/secret.txt", "s");
  ASSERT_EQ(::chmod((root_ + "/private").c_str(), 0700), 0);

  Dialog d(table_);
  d.Init(JobXml(), "S-1-22-1-65534");
  d.Expand(root_ + "/a");
  ASSERT_NE(d.NodeOf(root_ + "/a"), nullptr);
  EXPECT_EQ(d.NodeOf(root_ + "/private"), nullptr);
  d.Expand(root_ + "/private/inner");
  EXPECT_EQ(d.NodeOf(root_ + "/private/inner"), nullptr);
  d.Select(d.IdOf(root_ + "/a"));
  EXPECT_EQ(d.FileState("x.txt"), 1);

  // A monitor that names another user than the one at its end of the
  // connection still reads with its own user's rights.
  Dialog claiming(table_, "S-1-22-1-65534");
  claiming.Init(JobXml(), self_);
  claiming.Expand(root_ + "/private/inner");
  EXPECT_EQ(claiming.NodeOf(root_ + "/private"), nullptr);
  ASSERT_NE(claiming.NodeOf(root_), nullptr);

  // The service's own user sees the folder.
  Dialog root(table_);
  root.Init(JobXml(), self_);
  root.Expand(root_ + "/private/inner");
  EXPECT_NE(root.NodeOf(root_ + "/private/inner"), nullptr);
}

TEST_F(SelectionTree, MethodsAnswerAsTheMonitorExpects) {
  Dialog d(table_);
  // Before "backupsel.Init" nothing may touch the missing model.
  for (const char* method : {"backupsel.CreateBackupJobConfig", "backupsel.OnNodeChecked",
                             "backupsel.ExpandPlaceholderParent", "backupsel.GetBackupAdvancedOptions"}) {
    auto a = d.Call(method, [](TXRMethodCall& c) { c.AddParamInt("nodeID", 1); });
    EXPECT_TRUE(a.fault) << method;
    EXPECT_EQ(a.faultCode, xAssertFailed) << method;
    EXPECT_EQ(a.faultString, "NULL != oracle") << method;
  }
  auto think = d.Call("backupsel.Think");
  ASSERT_FALSE(think.fault);

  const std::string a = root_ + "/a";
  d.Init(JobXml([&](BackupJobConfig& job) {
           auto* folder = new BackupDirectoryConfig();
           folder->directoryName.SetValue(a.c_str());
           folder->basePath.SetValue("/x/a/");
           job.AddDirectory(folder);
         }),
         self_);
  auto again = d.Call("backupsel.Init", [&](TXRMethodCall& c) {
    c.AddParam("configuration", JobXml().c_str());
    c.AddParam("systemUsername", self_.c_str());
    c.AddParam("mountPaths", "");
  });
  EXPECT_EQ(again.faultCode, xAssertFailed);

  auto unknown = d.Call("backupsel.Nope");
  EXPECT_EQ(unknown.faultCode, xMethodNotFound);
  EXPECT_EQ(unknown.faultString, "Method backupsel.Nope not found");

  for (const char* method : {"backupsel.AddNetworkShare", "backupsel.UpdateNetworkShare"}) {
    auto share = d.Call(method, [](TXRMethodCall& c) {
      c.AddParam("path", "//srv/share");
      c.AddParam("username", "bob");
      c.AddParam("password", "pw");
    });
    EXPECT_EQ(share.faultCode, xNotSupported) << method;
  }

  // Advanced options of a backup folder, changed and read back; those of a
  // group node are empty.
  d.Expand(a);
  const int node = d.IdOf(a);
  d.Do("backupsel.OnBackupAdvancedOptionsChanged", [&](TXRMethodCall& c) {
    TamberStringArray folders(50, 25), files(50, 25);
    folders.Add("Cache*");
    files.Add("*.tmp");
    files.Add("~*");
    c.AddParamInt("nodeID", node);
    c.AddParam("path", "/elsewhere/a/");
    c.AddParamValue("folderWildcards", TXRValue(folders));
    c.AddParamValue("fileWildcards", TXRValue(files));
    c.AddParamBool("backupUnchanged", true);
  });
  d.Pump();
  EXPECT_EQ(d.StateOf(a), 4);
  auto options = d.Call("backupsel.GetBackupAdvancedOptions", [&](TXRMethodCall& c) { c.AddParamInt("nodeID", node); });
  ASSERT_FALSE(options.fault) << options.faultString;
  EXPECT_EQ(Str(options.parsed->GetParamString("path")), "/elsewhere/a/");
  TamberStringArray files(50, 25);
  std::unique_ptr<TXRValue>(options.parsed->GetParamValue("fileWildcards"))->ToStringArray(files);
  EXPECT_EQ(Strings(files), (std::vector<std::string>{"*.tmp", "~*"}));
  EXPECT_TRUE(options.parsed->GetParamBool("backupUnchanged"));
  auto group = d.Call("backupsel.GetBackupAdvancedOptions",
                      [&](TXRMethodCall& c) { c.AddParamInt("nodeID", d.Controller().GetAllFoldersNode()); });
  ASSERT_FALSE(group.fault);
  EXPECT_EQ(Str(group.parsed->GetParamString("path")), "");
  EXPECT_FALSE(group.parsed->GetParamBool("backupUnchanged"));

  auto folders = d.Call("backupsel.GetPlatformCommonFoldersList", [&](TXRMethodCall& c) { c.AddParam("username", self_.c_str()); });
  ASSERT_FALSE(folders.fault) << folders.faultString;
  std::unique_ptr<TXRValue> list(folders.parsed->GetParamValue("folders"));
  EXPECT_EQ(list->GetType(), TXRValue::kArray);

  // Delete hands the controller to the dispatcher, which ends it after the call.
  const int handle = d.Handle();
  d.Do("backupsel.Delete");
  EXPECT_EQ(table_.Find(handle), nullptr);
}

// A folder of 200001 files reaches the dialog in batches of at most 100000,
// each a "backupsel.Think" answer of its own. Two whole batches show that a
// batch ends at 100000 and that the list starts over after each one; the
// one file left over shows that the rest goes at the end of the listing.
// (Each file costs the fixture a create and a delete: no more than that.)
TEST_F(SelectionTree, ALargeFolderArrivesInBatches) {
  const std::string big = root_ + "/b";
  constexpr int kFiles = 200001;
  char name[32];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "/f%06d", i);
    const int fd = ::open((big + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  Dialog d(table_);
  d.Init(JobXml(), self_);
  d.Expand(big);
  d.Select(d.IdOf(big));
  std::vector<std::string> batches = d.log.Named("AddFiles");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<size_t> sizes;
  for (const std::string& batch : batches) sizes.push_back(static_cast<size_t>(std::count(batch.begin(), batch.end(), ':')) / 2);
  EXPECT_EQ(sizes, (std::vector<size_t>{100000, 100000, 1}));
  EXPECT_EQ(d.mirror.GetFileCount(), kFiles);
  EXPECT_EQ(d.Controller().GetLocalView().GetFileCount(), kFiles);
  EXPECT_EQ(d.FileState("f123456"), 1);
}

// A job made on another system names a share folder and keeps its login:
// the share shows under "Network Shares", its folder is not read as a
// relative path, and the stored password never leaves the service.
TEST_F(SelectionTree, ShareFoldersOfAnotherSystemShowTheirLoginWithoutThePassword) {
  const std::string share = "\\\\srv\\a";
  Dialog d(table_);
  d.Init(JobXml([&](BackupJobConfig& job) {
           auto* folder = new BackupDirectoryConfig();
           folder->directoryName.SetValue((share + "\\docs").c_str());
           folder->basePath.SetValue("/x/");
           job.AddDirectory(folder);
           job.SetNetworkShare(share.c_str(), "bob", "s3cret&pw");
         }),
         self_);
  // A folder of that name in the working folder must not be listed.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.path());
  MakeDir(tmp_.path() + "/" + share);
  MakeDir(tmp_.path() + "/" + share + "/inside");
  WriteWholeFile(tmp_.path() + "/" + share + "/file.txt", "f");

  d.ExpandNode(d.Controller().GetAllFoldersNode());
  SelectionTreeNode* root = d.NodeOf(share);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parent->nodeID, d.Controller().GetNetworkSharesNode());
  d.ExpandNode(root->nodeID);
  d.Select(root->nodeID);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(root->children.GetCount(), 0);
  EXPECT_EQ(d.mirror.GetFileCount(), 0);
  EXPECT_EQ(d.log.Named("SetBackupOptionsNetworkShareLogin"),
            std::vector<std::string>{"SetBackupOptionsNetworkShareLogin(\"bob\", \"\")"});
  EXPECT_EQ(d.Pump().find("s3cret"), std::string::npos);
  // The login itself stays with the job.
  auto job = d.Job();
  NetworkShareConfig* kept = job->FindNetworkShare(share.c_str());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Str(kept->password.GetValue()), "s3cret&pw");
}

}  // namespace
