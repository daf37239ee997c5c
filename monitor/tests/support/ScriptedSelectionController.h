// A backup selection controller for the selection windows' tests: it records
// every call it gets as one line ("OnNodeChecked 7"), replays the view
// operations queued for it on ThinkForeground, in order, and fails the calls
// a test names, the way the monitor's proxy does (the notifications and
// GetBackupAdvancedOptions only log theirs and keep them for
// TakeLastFailure; Think raises).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/selection/IBackupSelectionController.h"
#include "backup/selection/IBackupSelectionView.h"
#include "config/BackupJobConfig.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"

namespace monitortest {

// Stands in for the real controller so a test can check what a selection window asks for and drive
// what it shows. The window's calls go through Notify, which logs them, and a test queues view
// changes that ThinkForeground later runs against the view given to Init. A failure is switched on
// by putting a method's name in failing: notifications then store an exception, while the two
// Think methods throw it. Init has to come before queued steps can run, since they need the view.
class ScriptedSelectionController : public IBackupSelectionController {
 public:
  using ViewStep = std::function<void(IBackupSelectionView&)>;

  std::vector<std::string> calls;
  // Replayed by ThinkForeground, one queue entry per step.
  std::deque<ViewStep> pending;
  // Method names whose next calls fail with failureCode.
  std::set<std::string> failing;
  // Shared by stored and thrown failures. A name stays in failing until the test removes it, so
  // the call goes on failing with this code.
  int failureCode = xServiceTransport;
  // What GetBackupAdvancedOptions answers.
  std::string remotePath = "/Documents/";
  std::vector<std::string> folderWildcards;
  std::vector<std::string> fileWildcards;
  bool backupUnchanged = false;
  // Atomic so that one thread can count while another reads. ThinkBackground writes no other
  // member and adds no line to calls.
  std::atomic<int> thinkBackgroundCalls{0};
  int thinkForegroundCalls = 0;
  IBackupSelectionView* view = nullptr;
  // Run inside ThinkForeground before the steps (a nested event loop, say).
  std::function<void()> duringForeground;

  // Moves the exception out, so a second call returns null until another notification fails.
  std::unique_ptr<OVException> TakeLastFailure() { return std::move(lastFailure_); }

  // These three neither add a line to calls nor write through their bool pointer.
  void OnFile(const char*, TFoundFile*, int, bool*) override {}
  void OnDirectory(const char*, TFoundFile*, int, bool*) override {}
  void OnSkippedEntry(const char*, bool, int, int, bool*) override {}

  void Init(IBackupSelectionView* v, BackupJobConfig* job, TamberStringArray* mountPaths,
            const char* systemUsername) override {
    view = v;
    // Logged before the deletes below, because the line reads mountPaths. A null list or user name
    // adds no text.
    calls.push_back("Init " + std::string(mountPaths != nullptr ? mountPaths->Join("|") : CStr()) + " " +
                    (systemUsername != nullptr ? systemUsername : ""));
    // Init owns both objects and frees them here, so the caller must not use them afterwards.
    delete job;
    delete mountPaths;
  }
  BackupJobConfig* CreateBackupJobConfig() override {
    calls.push_back("CreateBackupJobConfig");
    return new BackupJobConfig();
  }
  void ExpandPlaceholderParent(int nodeID) override { Notify("ExpandPlaceholderParent", nodeID); }
  void ExpandPath(const char* path) override { Notify("ExpandPath", path); }
  void OnSelectedNodeChanged(int nodeID, bool refresh) override {
    Notify("OnSelectedNodeChanged", std::to_string(nodeID) + (refresh ? " true" : " false"));
  }
  void OnNodeChecked(int nodeID) override { Notify("OnNodeChecked", nodeID); }
  void OnFileChecked(const char* filename) override { Notify("OnFileChecked", filename); }
  void OnFileTypeChecked(const char* typeName) override { Notify("OnFileTypeChecked", typeName); }
  void OnBackupOptionsChanged(int nodeID, int includeType, bool includeSubdirs) override {
    Notify("OnBackupOptionsChanged",
           std::to_string(nodeID) + " " + std::to_string(includeType) + (includeSubdirs ? " true" : " false"));
  }
  void OnBackupAdvancedOptionsChanged(int nodeID, const char* path, const TamberStringArray& folders,
                                      const TamberStringArray& files, bool unchanged) override {
    // Node 7, path /a, folders x and y, file pattern *.tmp and false give
    // "OnBackupAdvancedOptionsChanged 7 /a [x|y] [*.tmp] false".
    Notify("OnBackupAdvancedOptionsChanged", std::to_string(nodeID) + " " + path + " [" +
                                                 std::string(folders.Join("|")) + "] [" +
                                                 std::string(files.Join("|")) + "] " + (unchanged ? "true" : "false"));
  }
  void OnFolderExcludedChanged(int nodeID, bool excluded) override {
    Notify("OnFolderExcludedChanged", std::to_string(nodeID) + (excluded ? " true" : " false"));
  }
  void AddNetworkShare(const char* path, const char* username, const char* password) override {
    Notify("AddNetworkShare", std::string(path) + " " + username + " " + password);
  }
  void UpdateNetworkShare(const char* path, const char* username, const char* password) override {
    Notify("UpdateNetworkShare", std::string(path) + " " + username + " " + password);
  }
  void ThinkBackground() override {
    ++thinkBackgroundCalls;
    // The name to put in failing is "Think", not "ThinkBackground". The call is counted even when
    // it throws.
    if (failing.count("Think") != 0)
      throw OVException(failureCode, __FILE__, __LINE__, "ScriptedSelectionController::ThinkBackground",
                        OVErrorCodeName(failureCode), static_cast<const OVException*>(nullptr), "scripted");
  }
  void ThinkForeground() override {
    ++thinkForegroundCalls;
    // Thrown before duringForeground and the queue, so pending keeps its steps for a later call.
    if (failing.count("ThinkForeground") != 0)
      throw OVException(failureCode, __FILE__, __LINE__, "ScriptedSelectionController::ThinkForeground",
                        OVErrorCodeName(failureCode), static_cast<const OVException*>(nullptr), "scripted");
    if (duringForeground) duringForeground();
    // Without a view the steps stay queued. The condition is tested again for each step, so steps
    // added by a running step are replayed in the same call.
    while (!pending.empty() && view != nullptr) {
      // Taken off the queue before it runs, so a nested ThinkForeground goes on with the next step
      // instead of repeating this one.
      ViewStep step = std::move(pending.front());
      pending.pop_front();
      // Only OVException is absorbed. Another exception type would leave ThinkForeground with the
      // later steps still queued.
      try {
        step(*view);
      } catch (OVException&) {
        // As the proxy: the rest of the batch is dropped.
        pending.clear();
      }
    }
  }
  void GetBackupAdvancedOptions(int nodeID, CStr& path, TamberStringArray& folders, TamberStringArray& files,
                                bool& unchanged) override {
    // On failure the output arguments stay untouched and the reason waits in TakeLastFailure.
    if (!Notify("GetBackupAdvancedOptions", nodeID)) return;
    path = remotePath.c_str();
    // The wildcards are added to the caller's lists, which are not cleared first.
    for (const std::string& w : folderWildcards) folders.Add(w.c_str());
    for (const std::string& w : fileWildcards) files.Add(w.c_str());
    unchanged = backupUnchanged;
  }
  // Callers get null here, and the call is not logged.
  CommonFolderList* GetPlatformCommonFoldersList(const char*) override { return nullptr; }

 private:
  bool Notify(const char* method, int value) { return Notify(method, std::to_string(value)); }
  // Logs first, so a failing call still appears in calls. Returns false when the method is named
  // in failing. Text arguments must not be null, as a std::string is built from them.
  bool Notify(const char* method, const std::string& arguments) {
    calls.push_back(std::string(method) + " " + arguments);
    // A successful notification also wipes an earlier failure, so a test must take it before the
    // next one.
    lastFailure_.reset();
    if (failing.count(method) == 0) return true;
    lastFailure_ = std::make_unique<OVException>(failureCode, __FILE__, __LINE__, method,
                                                 OVErrorCodeName(failureCode),
                                                 static_cast<const OVException*>(nullptr), "scripted failure");
    return false;
  }

  std::unique_ptr<OVException> lastFailure_;
};

}  // namespace monitortest
