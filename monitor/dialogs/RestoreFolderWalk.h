// Every file under a folder of the online disk added to a restore list:
// the walk behind "Add Folder to Restore" of the network-drive restore.
// Listings are fetched folder by folder (deepest pending first), each file
// becomes one entry under the destination folder, an archived version is
// restored under its own name, and the user may cancel at every 50th file.
//
// Thread rule: the caller's thread (the GUI thread in the dialog); the
// listing and progress callbacks run on it.
#pragma once

#include <functional>
#include <memory>
#include <string>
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
