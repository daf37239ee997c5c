// A 2.0 online disk that is only a cache folder in the run's private folder
// and a key manager: what a chunk manager takes from its disk to read local
// chunk files (their folder) and to decode their blocks (the data key).
// Never configured from outside and never asked for objects. One per
// harness, on the fuzzing thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "config/OVConfiguration.h"
#include "disk/formats/OrvaneAdv.h"
#include "fuzz/support/FuzzSupport.h"

namespace fuzz {

class ChunkFolderDisk : public OrvaneAdv {
 public:
  ChunkFolderDisk() {
    global.cacheDirectory.SetValue(CStr((RunPath("cache") + "/").c_str()));
    config.SetOwner(&global);
    config.bucketName.SetValue("fuzzbucket");
    bucketConfig = &config;
    const std::string folder = static_cast<const char*>(config.GetCachePath());
    for (size_t at = 1; at <= folder.size(); ++at) {
      if (at == folder.size() || folder[at] == '/') mkdir(folder.substr(0, at).c_str(), 0700);
    }
  }
  ~ChunkFolderDisk() override { ForgetConfiguration(); }
  void SetInitialConfiguration(BucketConfig*, RemoteRequestSigner*, BandwidthReporter*) override {}
  const char* GetMetadataPrefix() override { return "x-amz-meta-"; }

 private:
  GlobalConfig global;
  BucketConfig config;
};

// The vault GUID the harnesses' chunk files are named with.
inline constexpr char kFuzzVaultGUID[] = "5d1c7a0e-3b2f-4e8a-9c61-0f7d2a4b8e13";

}  // namespace fuzz
