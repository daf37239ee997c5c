// A receiver of the manager's events for callers that watch none of them:
// proxy tests, the proxy benchmark and the answer fuzzer all need something
// to hand the events proxy and nothing more.
#pragma once

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "manager/OrvaneManagerEvents.h"

// Drops every event. The file lists of a backup search are the receiver's,
// so they are freed here rather than leaked. Any thread; holds no state.
class IgnoringEvents : public OrvaneManagerEvents {
 public:
  void backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int, int, int32) override {
    delete found;
    delete deleted;
  }
  void configurationChanged() override {}
  void debugPrint(const char*) override {}
  void exception(int, const OVException*, const char*) override {}
  void clearException(int) override {}
  void mapDrive(const char*, int, const char*, bool) override {}
  void unmapDrive(const char*) override {}
  void fileSync(const char*, int, int) override {}
  void refreshSyncFolderIcon(const char*) override {}
  void moveToTrashOrDelete(const char*) override {}
  void showConfiguration(int) override {}
};
