// The configure dialog in this process on a private display, in front of
// the program itself (OrvaneMonitor --service, with the account and
// online-check stand-ins and the local object store of the tests) holding
// 20 online disks of 5 backup vaults each. Building the tree lists every
// disk's vaults through the service one disk after the other, on the
// window's thread, so this is where the dialog's opening can grow:
//
//   1. the dialog opened (created, initialised, shown) until its tree is
//      complete and the disk lister's answer is in it;
//   2. a configuration change from elsewhere (the computer renamed) handed
//      to the open dialog, until the tree is rebuilt.
//
// For each, the time to a usable tree (target: under 2 s) and the calls
// the dialog made on the service, by name.
//
// Not a test (a gtest program so that it shares the tests' stand-ins and
// store). Run by scripts/bench.sh configure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "net/TamberOnlineCheck.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

using Clock = std::chrono::steady_clock;
using monitortest::PumpUntil;
using monitortest::Settle;

constexpr int kDisks = 20;
constexpr int kVaultsPerDisk = 5;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The dialog's calls on the service, counted by name (the lister's from its
// own thread too).
class CountingManager : public ProxyConfigureManager {
 public:
  using ProxyConfigureManager::ProxyConfigureManager;

  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
    Count("mgr.GetActiveConfiguration");
    return ProxyConfigureManager::GetActiveConfiguration();
  }
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override {
    auto list = ProxyConfigureManager::GetBucketList();
    Count("mgr.GetBucketList");
    return list;
  }
  std::unique_ptr<BackupVaultInfoList> GetBackupVaultList(int bucketID) override {
    Count("mgr.GetBackupVaultList");
    return ProxyConfigureManager::GetBackupVaultList(bucketID);
  }
  bool IsOnline(bool useCache) override {
    Count("mgr.IsOnline");
    return ProxyConfigureManager::IsOnline(useCache);
  }
  int GetPlatform() override {
    Count("mgr.GetPlatform");
    return ProxyConfigureManager::GetPlatform();
  }
  void Reconfigure(std::unique_ptr<GlobalConfig> config) override {
    Count("mgr.Reconfigure");
    ProxyConfigureManager::Reconfigure(std::move(config));
  }
  void SaveConfig(int how) override {
    Count("mgr.SaveConfig");
    ProxyConfigureManager::SaveConfig(how);
  }

  int Calls(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_[name];
  }
  std::string Summary() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string text;
    for (const auto& [name, count] : counts_) {
      if (!text.empty()) text += ", ";
      text += name + " " + std::to_string(count);
    }
    return text;
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    counts_.clear();
  }

 private:
  void Count(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_[name];
  }
  std::mutex lock_;
  std::map<std::string, int> counts_;
};

class ConfigureBench : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << missing << " is missing";
    DiskServiceTest::SetUp();
  }
  void TearDown() override {
    if (dialog_ != nullptr) {
      dialog_->Destroy();
      Settle();
    }
    manager_.reset();
    proxy_.reset();
    ResetTransport();
    TamberOnlineCheck::SetCheckHost(nullptr);
    GetConfigureSettings() = ConfigureSettings();
    DiskServiceTest::TearDown();
  }

  // Five vault names on the disk of site, as five other computers'
  // backups announce themselves.
  static void AddVaults(advtest::AdvSite& site, bool setPassword) {
    advtest::ReportingFailures([&] {
      advtest::AdvClient client(site, servicetest::kDiskPassword);
      if (setPassword) client->SetBucketPassword("", servicetest::kDiskPassword, false, nullptr);
      for (int v = 0; v < kVaultsPerDisk; ++v) {
        char vault[33];
        std::snprintf(vault, sizeof vault, "%032x", 0xa000 + v);
        const std::string computer = "Computer " + std::to_string(v + 1);
        client->WriteBackupInfo(vault, ("cfg" + std::to_string(v)).c_str(), ("mach" + std::to_string(v)).c_str(),
                                computer.c_str(), 1700000000 + v, nullptr, nullptr, nullptr);
      }
    });
  }

  std::vector<std::unique_ptr<advtest::AdvSite>> others_;
  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
  std::unique_ptr<CountingManager> manager_;
  monitortest::InProcessDesktop desktop_;
  OVMConfigureDialog* dialog_ = nullptr;
};

int CountItems(wxTreeCtrl* tree, const wxTreeItemId& item, int kind) {
  int found = 0;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
    auto* data = dynamic_cast<TreeConfigData*>(tree->GetItemData(child));
    if (data != nullptr && data->itemKind == kind) ++found;
    found += CountItems(tree, child, kind);
  }
  return found;
}

TEST_F(ConfigureBench, OpenAndRebuildWithTwentyDisksOfFiveVaults) {
  std::printf("Making %d online disks of %d vaults each in the local store...\n", kDisks, kVaultsPerDisk);
  AddVaults(*site_, false);
  for (int i = 1; i < kDisks; ++i) {
    others_.emplace_back();
    advtest::OpenSite(others_.back());
    if (HasFatalFailure()) return;
    AddVaults(*others_.back(), true);
    if (HasFailure()) return;
  }
  StartConfigured(NewConfig([&](GlobalConfig& global, BucketConfig&) {
                    for (const auto& site : others_) {
                      auto* bucket = new BucketConfig();
                      bucket->bucketName.SetValue(site->bucketName().c_str());
                      bucket->accessKey.SetValue(site->accessKey().c_str());
                      bucket->accountType.SetValue(kBucketAccountOwnS3);
                      bucket->encryptionKey.SetValue(servicetest::kDiskPassword);
                      bucket->cacheCheckInterval.SetValue(-1);
                      global.AddBucket(bucket);
                    }
                  }),
                  &sink_, proxy_);
  if (HasFatalFailure()) return;
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_EQ(active->buckets.GetCount(), kDisks);
  TamberOnlineCheck::SetCheckHost(check_->host().c_str());
  desktop_.Start();
  if (HasFatalFailure()) return;
  GetConfigureSettings().portableMode = [] { return false; };
  manager_ = std::make_unique<CountingManager>(*proxy_);
  // The service's first online check and disk openings are behind us.
  ASSERT_TRUE(manager_->IsOnline(false));
  manager_->Reset();

  // 1. Opened until the tree and the lister's answer are in.
  std::printf("Configure dialog over %d disks of %d vaults, through the service\n", kDisks, kVaultsPerDisk);
  const auto opened = Clock::now();
  dialog_ = OVMConfigureDialog::Create(nullptr, wxID_ANY, "Orvane Configuration", wxDefaultPosition, wxDefaultSize,
                                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialogBox");
  dialog_->Init(manager_.get());
  const double built = Seconds(opened);
  dialog_->Show();
  ASSERT_TRUE(PumpUntil([&] { return manager_->Calls("mgr.GetBucketList") > 0; }, 120));
  Settle();
  const double usable = Seconds(opened);
  const int vaults = CountItems(dialog_->tree(), dialog_->tree()->GetRootItem(), tkOtherBackupVault);
  std::printf("  %-56s %.3f s\n", "opened: tree built (Init returned)", built);
  std::printf("  %-56s %.3f s\n", "opened: shown, lister's answer in, settled", usable);
  std::printf("  %-56s %d\n", "vault items in the tree", vaults);
  std::printf("  calls: %s\n", manager_->Summary().c_str());
  EXPECT_EQ(vaults, kDisks * kVaultsPerDisk);

  // 2. A change from elsewhere, handed over as the main window does.
  manager_->Reset();
  std::unique_ptr<GlobalConfig> other = proxy_->GetActiveConfiguration();
  other->computerName.SetValue("renamed-elsewhere");
  proxy_->Reconfigure(std::move(other));
  std::unique_ptr<GlobalConfig> changed = proxy_->GetActiveConfiguration();
  const auto rebuilt = Clock::now();
  dialog_->OnConfigurationChanged(changed.get());
  const double rebuild = Seconds(rebuilt);
  Settle();
  const double settled = Seconds(rebuilt);
  std::printf("  %-56s %.3f s\n", "change handed over: tree rebuilt (call returned)", rebuild);
  std::printf("  %-56s %.3f s\n", "change handed over: settled", settled);
  std::printf("  %-56s %d\n", "vault items in the tree",
              CountItems(dialog_->tree(), dialog_->tree()->GetRootItem(), tkOtherBackupVault));
  std::printf("  calls: %s\n", manager_->Summary().c_str());
}

}  // namespace
