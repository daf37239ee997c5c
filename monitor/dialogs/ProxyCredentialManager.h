// The service's configuration and checks, as the start-up recovery and the
// credential dialogs use them, reached through the monitor's manager proxy.
#pragma once

#include <memory>
#include <utility>

#include "config/OVConfiguration.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "net/TamberWebServices.h"
#include "service/proxy/OVManagerProxy.h"

class ProxyCredentialManager : public CredentialManager {
 public:
  explicit ProxyCredentialManager(OVManagerProxy& proxy) : proxy_(proxy) {}
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override { return proxy_.GetActiveConfiguration(); }
  void SetConfig(std::unique_ptr<GlobalConfig> config) override { proxy_.SetConfig(std::move(config)); }
  void SaveConfig(int allowUserInteraction) override { proxy_.SaveConfig(allowUserInteraction); }
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password) override {
    return proxy_.CheckBucketPassword(bucket, password);
  }
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override {
    return proxy_.CheckAmazonS3Credentials(accessKey, secretKey);
  }
  // The proxy may hand back no list; the dialogs are promised one.
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override {
    std::unique_ptr<FoundBucketInfoList> list = proxy_.GetBucketList();
    return list ? std::move(list) : std::make_unique<FoundBucketInfoList>();
  }

 private:
  OVManagerProxy& proxy_;
};
