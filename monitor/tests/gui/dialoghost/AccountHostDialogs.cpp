#include "monitor/tests/gui/dialoghost/AccountHostDialogs.h"

#include <wx/dialog.h>

#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "monitor/dialogs/AmazonAccountDialog.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "net/TamberWebServices.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// The service's configuration and key check, as the monitor's dialogs reach
// them through its manager proxy.
class ProxyCredentials : public CredentialManager {
 public:
  explicit ProxyCredentials(OVManagerProxy& proxy) : proxy_(proxy) {}
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override { return proxy_.GetActiveConfiguration(); }
  void SetConfig(std::unique_ptr<GlobalConfig> config) override { proxy_.SetConfig(std::move(config)); }
  void SaveConfig(int allowUserInteraction) override { proxy_.SaveConfig(allowUserInteraction); }
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password) override {
    return proxy_.CheckBucketPassword(bucket, password);
  }
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override {
    return proxy_.CheckAmazonS3Credentials(accessKey, secretKey);
  }
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override {
    std::unique_ptr<FoundBucketInfoList> list = proxy_.GetBucketList();
    return list ? std::move(list) : std::make_unique<FoundBucketInfoList>();
  }

 private:
  OVManagerProxy& proxy_;
};

}  // namespace

bool IsAccountHostDialog(const std::string& name) { return name == "amazonaccount"; }

int RunAccountHostDialog(const std::string&, OVManagerProxy& manager, std::unique_ptr<GlobalConfig>& config,
                         const char* nickname, const std::function<void(const std::string&)>& say) {
  ConfigAmazonAccount* record = nullptr;
  if (nickname != nullptr) {
    auto& accounts = config->amazonAccounts;
    for (ConfigAmazonAccount* a = accounts.GetFirst(); a != nullptr; a = accounts.GetNext(a)) {
      if (a->nickname.GetValue() == nickname) {
        record = a;
        accounts.EndIteration();
        break;
      }
    }
    if (record == nullptr) {
      say("no account " + std::string(nickname));
      return -1;
    }
  }
  ProxyCredentials credentials(manager);
  auto* dialog = new AddModifyAmazonAccountDialog(nullptr, record, &credentials, &config->proxyServer);
  const int result = dialog->ShowModal();
  say("result " + std::to_string(result));
  if (result == wxID_OK) {
    if (record == nullptr) config->amazonAccounts.Append(dialog->GetAccount());
    manager.SetConfig(std::move(config));
    say("stored");
  }
  dialog->Destroy();
  return result;
}
