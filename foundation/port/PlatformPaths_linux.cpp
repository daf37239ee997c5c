/*
 * Works out the program's folders from the environment, the effective user and /proc, and creates
 * folders on request. The data, settings and log getters differ only in what they hand to FromXdg,
 * which turns to HomeDirectory for users other than root. Nothing is cached, so each call sees the
 * current environment.
 */
#include "foundation/port/PlatformPaths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace port {

namespace {

std::string FromXdg(const char* variable, const char* rootDefault, const char* homeRelative) {
  const char* value = std::getenv(variable);
  // Only an absolute value counts, for root too: /srv/d gives /srv/d/orvane, while an empty or
  // relative one falls through.
  if (value && *value == '/') return std::string(value) + "/orvane";
  if (geteuid() == 0) return rootDefault;
  return HomeDirectory() + homeRelative;
}

}  // namespace

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string ProgramDirectory() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "./";
  std::string path(buffer.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string CommonAppDataDirectory() {
  return FromXdg("XDG_DATA_HOME", "/var/lib/orvane", "/.local/share/orvane");
}

std::string UserSettingsDirectory() {
  return FromXdg("XDG_CONFIG_HOME", "/etc/orvane", "/.config/orvane");
}

std::string DebugLogDirectory() {
  return FromXdg("XDG_STATE_HOME", "/var/log/orvane", "/.local/state/orvane");
}

bool EnsureDirectory(const std::string& dir, unsigned mode) {
  if (dir.empty()) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  // Parents come first, and the recursion ends at a leading '/' or a bare name. Its result can be
  // ignored because mkdir below fails if the parent is missing.
  if (slash != std::string::npos && slash > 0) EnsureDirectory(dir.substr(0, slash), mode);
  // The mode is set exactly: the service's umask keeps everything private,
  // and a folder other accounts must enter asks for that mode here.
  if (mkdir(dir.c_str(), mode) == 0) {
    chmod(dir.c_str(), mode);
    return true;
  }
  // EEXIST means something appeared here since the first stat; a folder counts as success and
  // keeps its mode.
  return errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace port
