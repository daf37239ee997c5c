// ManagerServerHost: the manager's answers to the local server's questions
// (OVServerHost): which files are the program's own databases, and the
// publishing of local files into the sharing disk's "~PublicFileSharing".
//
// A root service reads a file to publish with the rights of the account it
// serves, and never through a symbolic link at the file's own name: a
// request can name /etc/shadow, but the account cannot read it, so neither
// does the service on its behalf.
//
// Ownership: the manager owns it and registers it while the manager lives.
// Thread rule: any server worker thread, several at once; it takes the
// manager's lock only through the manager's own operations.
#pragma once

#include <string>
#include <vector>

#include "drive/webdav/OVServerHost.h"

class BucketConfig;
class GlobalConfig;
class OrvaneManager;

class ManagerServerHost : public OVServerHost {
 public:
  // The largest file a share may copy: the storage's limit for one object.
  static constexpr long long kMaxShareSize = 5368709120LL;
  static constexpr char kShareFolder[] = "/~PublicFileSharing";

  explicit ManagerServerHost(OrvaneManager* manager);

  bool IsOwnDatabaseFile(const char* path) override;
  std::string CheckPublishingEnabled() override;
  void PublishFiles(const std::vector<std::string>& paths, PublishOutcome* outcome) override;

 private:
  // Empty when the disk may hold shared files, else the refusal.
  std::string CheckBucketPermissions(GlobalConfig& config, const BucketConfig& bucket);
  // Copies the file into the sharing disk (unless an identical copy is
  // there); the object's path, or empty with *refusal set.
  std::string CopyToSharingDisk(GlobalConfig& config, const std::string& localPath, const std::string& name,
                                std::string* refusal, bool* highSecurity);

  OrvaneManager* manager;
};
