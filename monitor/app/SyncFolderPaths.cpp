/*
 * Resolves only the parent folder of a path through the file system, appends the last name
 * unresolved, and accepts the result when it lies below one of the resolved folders.
 */
#include "monitor/app/SyncFolderPaths.h"

#include <climits>
#include <cstdlib>

namespace {

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

}  // namespace

std::string ResolveInsideSyncFolder(const std::string& path, const std::vector<std::string>& folders) {
  if (path.empty() || path[0] != '/') return std::string();
  std::string entry = path;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  const size_t slash = entry.find_last_of('/');
  const std::string name = entry.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string();
  const std::string parent = RealPath(slash == 0 ? "/" : entry.substr(0, slash));
  if (parent.empty()) return std::string();
  const std::string resolved = (parent == "/" ? "" : parent) + "/" + name;
  for (const std::string& folder : folders) {
    const std::string root = RealPath(folder);
    if (root.empty()) continue;
    // The closing slash keeps "/a/bc" from matching the folder "/a/b". A root of "/" already ends
    // in one, and a second would match nothing.
    const std::string prefix = root == "/" ? "/" : root + "/";
    if (resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0) return resolved;
  }
  return std::string();
}
