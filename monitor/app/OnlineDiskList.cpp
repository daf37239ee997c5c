#include "monitor/app/OnlineDiskList.h"

#include <strings.h>

#include <algorithm>

#include "config/OVConfiguration.h"

std::vector<NamedOnlineDisk> ListOnlineDisks(GlobalConfig& config) {
  std::vector<NamedOnlineDisk> list;
  for (BucketConfig* b = config.buckets.GetFirst(); b != nullptr; b = config.buckets.GetNext(b)) {
    list.push_back({b, static_cast<const char*>(b->GetDisplayName())});
  }
  std::stable_sort(list.begin(), list.end(), [](const NamedOnlineDisk& a, const NamedOnlineDisk& b) {
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  for (size_t i = 0; i < list.size();) {
    size_t j = i + 1;
    while (j < list.size() && list[j].name == list[i].name) ++j;
    if (j - i > 1) {
      const std::string base = list[i].name;
      for (size_t k = i; k < j; ++k) list[k].name = base + " [" + std::to_string(k - i + 1) + "]";
    }
    i = j;
  }
  return list;
}
