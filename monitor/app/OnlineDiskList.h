// The online disks of a configuration in the order the window lists them
// (by display name, without regard to case), each with a name of its own:
// disks that share a display name are told apart by " [1]", " [2]"...
//
// Thread rule: none; the entries point into the configuration, which must
// outlive them.
#pragma once

#include <string>
#include <vector>

class BucketConfig;
class GlobalConfig;

struct NamedOnlineDisk {
  BucketConfig* bucket;
  std::string name;
};

std::vector<NamedOnlineDisk> ListOnlineDisks(GlobalConfig& config);
