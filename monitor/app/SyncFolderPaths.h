// Whether a path the service asks the monitor to delete lies inside one of
// the sync folders, judged on the real paths: a link in the path, or "..",
// cannot lead a deletion out of the folders. The entry itself is not
// followed, so a link inside a folder is deleted as the link.
//
// Thread rule: plain functions; any thread. Never throws.
#pragma once

#include <string>
#include <vector>

// The entry's path with its folder resolved, when that lies strictly inside
// one of folders (each resolved too); "" otherwise (also for a folder
// itself, a relative path, or a parent that does not exist).
std::string ResolveInsideSyncFolder(const std::string& path, const std::vector<std::string>& folders);
