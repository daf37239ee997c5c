/*
 * Tests a selection against the share rules and builds the address that publishes it.
 * AcceptsSelection reads the mount table once and judges each path against that same text.
 * PublishAddress tests nothing itself, so its paths must have passed AcceptsSelection before.
 */
#include "shellext/core/PublicShare.h"

#include <sys/stat.h>

#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberText.h"

PublicShare::PublicShare(const ServiceSwitches& switches, const MountRules& mounts)
    : switches(switches), mounts(mounts) {}

bool PublicShare::AcceptsFile(const std::string& path, const std::string& mountTable) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\n') != std::string::npos || path.find('\r') != std::string::npos) return false;
  if (!IsValidUTF8(path.c_str())) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !MountRules::IsExcludedIn(mountTable, path);
}

bool PublicShare::AcceptsSelection(const std::vector<std::string>& paths) const {
  if (paths.empty()) return false;
  const std::string table = mounts.ReadTable();
  for (const std::string& path : paths) {
    if (!AcceptsFile(path, table)) return false;
  }
  // Asked last, so the registry is read only for a selection whose files all passed.
  return switches.IsPublicSharingAllowed();
}

std::string PublicShare::PublishAddress(const std::vector<std::string>& paths) {
  std::string joined;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += paths[i];
  }
  // For "/a" and "/b" the joined text is five bytes and encodes to "L2EKL2I=".
  const CStr encoded = Base64EncodeToCStr(joined.data(), static_cast<int>(joined.size()), '=', '+', '/');
  std::string address = "http://127.0.0.1:" + std::to_string(kPublishPort) + "/~publish?paths=";
  for (int i = 0; i < encoded.Len(); ++i) {
    // Of the Base64 characters only '+' is escaped; '/' and '=' go into the query unchanged.
    if (encoded[i] == '+') address += "%2B";
    else address += encoded[i];
  }
  return address;
}
