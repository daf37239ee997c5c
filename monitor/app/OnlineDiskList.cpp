#include "monitor/app/OnlineDiskList.h"

#include <strings.h>

#include <algorithm>
#include <map>

#include "config/OVConfiguration.h"

std::vector<NamedOnlineDisk> ListOnlineDisks(GlobalConfig& config) {
  std::vector<NamedOnlineDisk> list;
  for (BucketConfig* b = config.buckets.GetFirst(); b != nullptr; b = config.buckets.GetNext(b)) {
    list.push_back({b, static_cast<const char*>(b->GetDisplayName())});
  }
  std::stable_sort(list.begin(), list.end(), [](const NamedOnlineDisk& a, const NamedOnlineDisk& b) {
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  // Equal names need not end up side by side: "Backup", "backup" and
  // "Backup" sort in that order, and the two "Backup" still need numbers.
  std::map<std::string, int> total;
  for (const NamedOnlineDisk& disk : list) ++total[disk.name];
  std::map<std::string, int> numbered;
  for (NamedOnlineDisk& disk : list) {
    if (total[disk.name] < 2) continue;
    const int number = ++numbered[disk.name];
    disk.name += " [" + std::to_string(number) + "]";
  }
  return list;
}
