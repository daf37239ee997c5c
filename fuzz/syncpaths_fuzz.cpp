// Remote paths of an online disk becoming local paths of a sync folder, and
// the name rules that every listed name passes through.
//
// Input: NUL-separated parts: the local root, the remote base path, then
// remote paths. Checked beyond the sanitizers: a remote path that maps to a
// local path lands at or below the root, carries no "." or ".." name and no
// empty name below it, and maps back to the same remote path; the name
// rules and conflict names take any bytes.
#include <string>

#include "fuzz/support/FuzzSupport.h"
#include "sync/SyncUtil.h"

namespace {

// The names below root in a slash-style local path.
void CheckNamesBelow(const std::string& root, const std::string& local) {
  size_t start = root.size();
  while (start < local.size() && local[start] == '/') ++start;
  while (start < local.size()) {
    size_t end = local.find('/', start);
    if (end == std::string::npos) end = local.size();
    const std::string name = local.substr(start, end - start);
    FUZZ_CHECK(SyncUtil::IsSafeLocalName(name.data(), static_cast<int>(name.size())),
               "unsafe name \"%s\" in %s", name.c_str(), local.c_str());
    start = end + 1;
  }
}

std::string WithoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  const std::string root = parts.Next();
  const std::string base = parts.Next();
  while (!parts.AtEnd()) {
    const std::string remote = parts.Next();
    const char* text = remote.c_str();

    SyncUtil::IsIgnoredSyncFileName(text);
    SyncUtil::IsMacSystemFolderName(text);
    SyncUtil::IsSyncTempFile(text);
    SyncUtil::IsSyncDatabasePath(text);
    const CStr conflict = SyncUtil::PathToConflictedPath(text, 1);
    FUZZ_CHECK(conflict.Len() == static_cast<int>(remote.size()) + 13, "conflict name %s of %s",
               static_cast<const char*>(conflict), text);
    SyncUtil::GetResourceForkPath(text, '/');

    CStr local;
    if (!SyncUtil::RemoteToLocalPath(root.c_str(), base.c_str(), text, local)) continue;
    const std::string mapped(static_cast<const char*>(local));
    FUZZ_CHECK(SyncUtil::IsPathUnderLocalRoot(root.c_str(), mapped.c_str(), false), "%s leaves %s", mapped.c_str(),
               root.c_str());
    // The slash style of this platform: every name below the root is a plain
    // name, and the way back gives the remote path again.
    if (!root.empty() && root[0] == '/') {
      CheckNamesBelow(root, mapped);
      const CStr back = SyncUtil::LocalToRemotePath(root.c_str(), base.c_str(), mapped.c_str());
      const std::string expected = WithoutTrailingSlashes(remote);
      FUZZ_CHECK(WithoutTrailingSlashes(static_cast<const char*>(back)) == expected, "%s maps back to %s", text,
                 static_cast<const char*>(back));
    }
  }
  return 0;
}
