// Every file under a folder of the online disk added to a restore list:
// the walk behind "Add Folder to Restore" of the network-drive restore.
// Listings are fetched folder by folder (deepest pending first), each file
// becomes one entry under the destination folder, an archived version is
// restored under its own name, and the user may cancel at every 50th file.
//
// Each listing is a round trip to the service and the store (about a tenth
// of a second a folder), where adding a folder's files takes a few
// milliseconds. With listingsAhead above 1, the subfolders of the listing
// being added are listed that many at a time on threads of their own, in
// the order the walk meets them; the walk still takes each listing when it
// meets its folder, so the entries, their order, the progress reports, a
// Cancel and a failed listing are those of the walk one folder at a time.
// A walk that ends (done, cancelled or failed) first waits for the listings
// still under way.
//
// Thread rule: the caller's thread (the GUI thread in the dialog); the
// progress callback runs on it, and so does the listing callback unless
// listingsAhead is above 1: then it runs on other threads too, several at
// once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class DirectoryList;
class RestoreFileList;

struct RestoreFolderWalk {
  // The listing of a remote folder (owned by the caller); throws the
  // service's OVException.
  std::function<std::unique_ptr<DirectoryList>(const char* path)> list;
  // Shows text in the pulsing progress; false when the user cancelled.
  std::function<bool(const char* text)> pulse;
  CStr archivePath = "/~VersionArchive";
  // The destination's separator: '/' for the original remote folder and
  // for a Linux service, '\' for a Windows one.
  char separator = '/';
  bool isLocalRestore = true;
  // How many listings may be under way at once (see above); 1: each folder
  // is listed on the caller's thread when the walk meets it.
  int listingsAhead = 1;

  // Adds every file under remoteFolder below localFolder with tag. True
  // when done; false when cancelled, with every entry of tag removed again.
  // A failed listing throws its OVException with this operation's location
  // added; the entries added so far stay for the caller to remove. Files
  // the service would refuse are left out and their paths kept in refused.
  bool Add(RestoreFileList& files, const char* localFolder, const char* remoteFolder, int tag, int& fileCount,
           int64& totalSize);

  std::vector<std::string> refused;
};

// The file's local path below localFolder (without its trailing
// separator): the part of remotePath under remoteFolder, both read without
// the archive folder in front, an archived version under its own name,
// '/' turned into separator.
CStr LocalPathForRestoredFile(const char* localFolder, const char* remoteFolder, const char* remotePath,
                              const char* archivePath, char separator);

// The progress of a walk shown at most once per interval. The walk reports
// every 50 files; redrawing the progress dialog each time (its label laid
// out again, a round trip to the display server) took a third of the
// monitor's processor time in a large walk. The first report is always
// shown; a report within the interval after the last shown one is dropped
// and answers true: the user's Cancel is only ever seen while a report is
// shown (nothing else runs the dialog's events during the walk), and the
// next report shown answers it.
class ThrottledPulse {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);

  explicit ThrottledPulse(std::function<bool(const char* text)> show, Clock::duration interval = kInterval)
      : show_(std::move(show)), interval_(interval) {}

  // The walk's pulse at the moment now.
  bool Pulse(const char* text, Clock::time_point now);
  bool operator()(const char* text) { return Pulse(text, Clock::now()); }

 private:
  std::function<bool(const char* text)> show_;
  Clock::duration interval_;
  bool shownOnce_ = false;
  Clock::time_point shown_{};
};
