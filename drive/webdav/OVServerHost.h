// What the local server asks of the program that runs it (the manager, a
// higher layer): which files are its own databases, and the publishing of
// local files. The manager registers itself at start-up; without a host
// "/~dbscript" answers nothing and "/~publish" is not configured.
//
// Thread rule: the host's operations are called on server worker threads,
// several at once. SetOVServerHost and GetOVServerHost from any thread; a
// host unregisters only after every server that may call it has stopped.
#pragma once

#include <string>
#include <vector>

// One file of a publish request, as the complete page shows it.
struct PublishRow {
  std::string localPath;
  // The public link, or empty when error says why the file was refused.
  std::string url;
  std::string error;
};

struct PublishOutcome {
  std::vector<PublishRow> rows;
  // "%d/%d/%d" (month, day, year) of the links' expiry.
  std::string expiryDate;
  // A shared file lies on a disk with a password of its own.
  bool highSecurity = false;
  // The account's share-management page.
  std::string shareManagementLink;
};

class OVServerHost {
 public:
  virtual ~OVServerHost() = default;

  // True when path names one of the program's own database files.
  virtual bool IsOwnDatabaseFile(const char* path) = 0;

  // Empty when sharing may go on; otherwise the message of the error page
  // (the host may have asked the monitor to show its settings).
  virtual std::string CheckPublishingEnabled() = 0;

  // Publishes the local files at paths (as the owner reads them) and fills
  // outcome, refused files as error rows. Throws OVException for failures
  // that end the whole request (the disk's writes, the web service).
  virtual void PublishFiles(const std::vector<std::string>& paths, PublishOutcome* outcome) = 0;
};

void SetOVServerHost(OVServerHost* host);
// Clears the registration only while it is still host.
void ClearOVServerHost(OVServerHost* host);
OVServerHost* GetOVServerHost();
