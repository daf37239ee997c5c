// Deleting a backup vault of a running disk through "mgr.DeleteBackupVault",
// on the local object store: the vault leaves the disk's list at once and is
// gone from storage when the deletion has run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "disk/BackupVaultRecords.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"

namespace managertest {
namespace {

bool Lists(BackupVaultInfoList& list, const CStr& guid) {
  bool found = false;
  for (BackupVaultInfo* v = list.GetFirst(); v != nullptr; v = list.GetNext(v)) found = found || v->backupGUID == guid;
  return found;
}

class VaultDeletionTest : public ManagerTest {};

TEST_F(VaultDeletionTest, ADeletedVaultIsGoneFromTheListAndFromStorage) {
  const int siteID = Start();
  CallManager(*manager_, "mgr.CreateBackupVault", [&](TXRMethodCall& c) { c.AddParamInt("bucketID", siteID); });
  std::unique_ptr<GlobalConfig> active = manager_->GetActiveConfiguration();
  const CStr guid = active->FindBucketByID(siteID)->blockBackupGUID.GetValue();
  ASSERT_FALSE(guid.IsEmpty());
  {
    std::unique_ptr<BackupVaultInfoList> list(manager_->GetBackupVaultList(siteID));
    ASSERT_TRUE(Lists(*list, guid));
  }

  CallManager(*manager_, "mgr.DeleteBackupVault", [&](TXRMethodCall& c) {
    c.AddParam("backupGUID", guid);
    c.AddParamInt("bucketID", siteID);
  });
  {
    std::unique_ptr<BackupVaultInfoList> list(manager_->GetBackupVaultList(siteID));
    EXPECT_FALSE(Lists(*list, guid)) << "not offered while it is being deleted";
  }
  ASSERT_TRUE(WaitUntil([&] { return !manager_->IsActive(); }, 120000));
  // Another program of the disk finds no such vault either.
  advtest::ReportingFailures([&] {
    advtest::AdvClient other(*site_, kDiskPassword);
    std::unique_ptr<BackupVaultInfoList> list(other->GetBackupVaultList());
    EXPECT_FALSE(Lists(*list, guid));
  });
}

}  // namespace
}  // namespace managertest
