/*
 * Answers who an account is, where its folders lie and what it may read, and lets one thread open
 * files with an account's rights. Folder questions go through one table, then the account's
 * user-dirs.dirs file or the environment, then the table's default inside the home folder. Whether
 * an account's uid equals the effective uid decides if this process's environment applies to it.
 * Another account's rights are taken on either by a forked child that answers over a pipe, or by
 * the calling thread, whose state lives in a thread_local record and ties Begin, Suspend, Resume
 * and End to that same thread.
 */
#include "foundation/port/Users.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/port/PlatformPaths.h"

namespace port {

namespace {

// Big enough for every entry of a local database; grown on ERANGE for the
// rare directory service whose entries are larger.
constexpr size_t kInitialEntryBuffer = 16384;
constexpr size_t kMaxEntryBuffer = 1 << 20;

// The strings in pw point into the caller's lookup buffer, so they are copied here before that
// buffer goes away. All four fields are assigned, which lets a caller reuse an account it has
// moved from.
void FillAccount(const passwd& pw, UserAccount& out) {
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.name = pw.pw_name ? pw.pw_name : "";
  out.home = pw.pw_dir ? pw.pw_dir : "";
}

// Runs any getpw*_r style call with a buffer that grows until the entry fits. An error and "no
// such entry" both give false and leave out untouched; for an enumeration, false is also how the
// end is seen.
template <typename Lookup>
bool LookUpPasswd(Lookup lookup, UserAccount& out) {
  std::vector<char> buffer(kInitialEntryBuffer);
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    int rc = lookup(&pw, buffer.data(), buffer.size(), &found);
    // The size goes 16384, 65536, 262144, 1048576; ERANGE at the last size falls through to the
    // failure below, so the loop ends.
    if (rc == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || !found) return false;
    FillAccount(pw, out);
    return true;
  }
}

// Reads one number of /etc/login.defs ("UID_MIN  1000").
long LoginDefsNumber(const char* key, long fallback) {
  std::ifstream in("/etc/login.defs");
  std::string line;
  long value = fallback;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    std::string number;
    // A commented-out setting drops out here, since its first word is "#" or "#UID_MIN" and not
    // the key.
    if (!(words >> name >> number) || name != key) continue;
    char* end = nullptr;
    long parsed = std::strtol(number.c_str(), &end, 0);
    // A number with trailing text or a minus sign is skipped and keeps the value so far; of
    // several valid lines the last one counts.
    if (end && *end == '\0' && parsed >= 0) value = parsed;
  }
  return value;
}

// Unset, empty and relative values all come back as "", so callers need one test to fall back to
// their default.
std::string AbsoluteEnv(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value == '/' ? std::string(value) : std::string();
}

// The root folder keeps its slash: "/a//" becomes "/a", "//" becomes "/", and "" stays empty.
void DropTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

// The text between the quotes of a shell-quoted value; false when the value
// is not one quoted word.
bool UnquoteValue(const std::string& text, std::string& value) {
  if (text.empty() || text[0] != '"') return false;
  value.clear();
  size_t i = 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // A backslash takes the next character literally, so an escaped quote does not end the value:
    // "a\"b" gives a"b.
    if (c == '\\' && i + 1 < text.size()) {
      value += text[++i];
    } else if (c == '"') {
      break;
    } else {
      value += c;
    }
  }
  // The loop stops on the closing quote; running off the end means that the quote is missing.
  if (i >= text.size()) return false;
  // Only blanks or a comment may follow the closing quote.
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '#') break;
    if (text[j] != ' ' && text[j] != '\t' && text[j] != '\r') return false;
  }
  return true;
}

struct FolderPlace {
  int csidl;
  const char* userDirsKey;  // null: not an xdg-user-dirs folder
  const char* relative;
};

// The table has one row per folder number, and a number without a row is unknown to the functions
// that use FindPlace. Rows with a null key are settled by environment variables instead of
// user-dirs.dirs.
const FolderPlace kFolderPlaces[] = {
    {5, "XDG_DOCUMENTS_DIR", "Documents"},
    {13, "XDG_MUSIC_DIR", "Music"},
    {14, "XDG_VIDEOS_DIR", "Videos"},
    {16, "XDG_DESKTOP_DIR", "Desktop"},
    {20, nullptr, ".local/share/fonts"},
    {26, nullptr, ".config"},
    {28, nullptr, ".local/share"},
    {39, "XDG_PICTURES_DIR", "Pictures"},
};

const FolderPlace* FindPlace(int csidl) {
  for (const FolderPlace& place : kFolderPlaces) {
    if (place.csidl == csidl) return &place;
  }
  return nullptr;
}

constexpr int kCommonAppData = 35;

}  // namespace

uint32 EffectiveUserId() { return static_cast<uint32>(geteuid()); }

bool FindUserById(uint32 uid, UserAccount& out) {
  return LookUpPasswd(
      [uid](passwd* pw, char* buffer, size_t size, passwd** found) {
        return getpwuid_r(static_cast<uid_t>(uid), pw, buffer, size, found);
      },
      out);
}

bool FindUserByName(const char* name, UserAccount& out) {
  if (!name || !*name) return false;
  return LookUpPasswd(
      [name](passwd* pw, char* buffer, size_t size, passwd** found) {
        return getpwnam_r(name, pw, buffer, size, found);
      },
      out);
}

bool FindGroupNameById(uint32 gid, std::string& name) {
  std::vector<char> buffer(kInitialEntryBuffer);
  for (;;) {
    group gr;
    group* found = nullptr;
    int rc = getgrgid_r(static_cast<gid_t>(gid), &gr, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || !found || !gr.gr_name) return false;
    name = gr.gr_name;
    return true;
  }
}

std::vector<UserAccount> ListLoginAccounts() {
  const long uidMin = LoginDefsNumber("UID_MIN", 1000);
  const long uidMax = LoginDefsNumber("UID_MAX", 60000);
  // setpwent/getpwent_r/endpwent walk one enumeration state per process.
  static std::mutex enumerationLock;
  std::lock_guard<std::mutex> hold(enumerationLock);
  std::vector<UserAccount> accounts;
  setpwent();
  // getpwent_r keeps its place after ERANGE, so the retry with a larger
  // buffer reads the same entry again.
  const auto next = [](passwd* pw, char* buffer, size_t size, passwd** found) {
    return getpwent_r(pw, buffer, size, found);
  };
  // One account object serves the whole walk: it may be moved from below because the next
  // successful lookup fills every field again. Both ends of the uid range are included.
  UserAccount account;
  while (LookUpPasswd(next, account)) {
    if (static_cast<long>(account.uid) < uidMin || static_cast<long>(account.uid) > uidMax) continue;
    accounts.push_back(std::move(account));
  }
  endpwent();
  return accounts;
}

std::string AccountHome(const UserAccount& account) {
  if (account.uid == EffectiveUserId()) return HomeDirectory();
  return account.home;
}

std::string UserDirsFile(const UserAccount& account) {
  if (account.uid == EffectiveUserId()) {
    std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
    if (!config.empty()) return config + "/user-dirs.dirs";
  }
  std::string home = AccountHome(account);
  // Without a home there is no file to name; ReadUserDirsEntry answers false for the empty name.
  if (home.empty()) return std::string();
  DropTrailingSlashes(home);
  return (home == "/" ? std::string() : home) + "/.config/user-dirs.dirs";
}

bool ReadUserDirsEntry(const std::string& file, const char* key, const std::string& home,
                       std::string& folder) {
  if (file.empty() || !key || !*key) return false;
  std::ifstream in(file);
  if (!in) return false;
  std::string cleanHome = home;
  DropTrailingSlashes(cleanHome);
  const size_t keyLength = std::strlen(key);
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // The '=' must follow the key at once, so a longer key that merely begins with this one does
    // not match, nor does a line with a blank before the '='.
    if (line.compare(start, keyLength, key) != 0 || line.size() <= start + keyLength ||
        line[start + keyLength] != '=')
      continue;
    std::string value;
    if (!UnquoteValue(line.substr(start + keyLength + 1), value)) continue;
    std::string path;
    // "$HOME" must stand alone or be followed by '/'; "$HOMEWORK/x" fails both this test and the
    // absolute-path test and is ignored.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
      if (cleanHome.empty()) continue;
      // With home "/home/u", "$HOME/Music" becomes "/home/u/Music". A home of "/" counts as empty
      // here, so the result is "/Music" and not "//Music"; a bare "$HOME" then leaves nothing,
      // which the next line turns back into "/".
      path = (cleanHome == "/" ? std::string() : cleanHome) + value.substr(5);
      if (path.empty()) path = "/";
    } else if (!value.empty() && value[0] == '/') {
      path = value;
    } else {
      continue;
    }
    DropTrailingSlashes(path);
    found = true;
    // Both sides have lost their trailing slashes, so "$HOME/" and "$HOME" are both recognised as
    // the home folder and give "". Reading goes on, and a later usable line overwrites this
    // result.
    folder = path == cleanHome ? std::string() : path;
  }
  return found;
}

const char* UserDirsKey(int csidl) {
  const FolderPlace* place = FindPlace(csidl);
  return place ? place->userDirsKey : nullptr;
}

const char* ProfileRelativeFolder(int csidl) {
  const FolderPlace* place = FindPlace(csidl);
  return place ? place->relative : "";
}

bool UserFolderFromSettings(const UserAccount& account, int csidl, std::string& folder) {
  // A key exists just for the folders that user-dirs.dirs covers; for those the file alone
  // decides, and the environment variables below are not consulted.
  if (const char* key = UserDirsKey(csidl)) {
    return ReadUserDirsEntry(UserDirsFile(account), key, AccountHome(account), folder);
  }
  // The variables describe this process's own user and say nothing about another account.
  if (account.uid != EffectiveUserId()) return false;
  std::string base;
  if (csidl == 26) {
    base = AbsoluteEnv("XDG_CONFIG_HOME");
  } else if (csidl == 28 || csidl == 20) {
    base = AbsoluteEnv("XDG_DATA_HOME");
    if (!base.empty() && csidl == 20) base += "/fonts";
  }
  if (base.empty()) return false;
  DropTrailingSlashes(base);
  folder = base;
  return true;
}

std::string CurrentUserFolder(int csidl) {
  // This number has no row in the table, so it must be handled before the lookup. The parent is
  // taken from the text alone: "/a/b" gives "/a", and "/b" gives "/".
  if (csidl == kCommonAppData) {
    std::string common = CommonAppDataDirectory();
    size_t slash = common.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : common.substr(0, slash);
  }
  const FolderPlace* place = FindPlace(csidl);
  if (!place) return std::string();
  UserAccount self;
  // A user without a password entry still gets folders. The uid must be set as well as the home,
  // because the functions below compare it to recognise the process's own user.
  if (!FindUserById(EffectiveUserId(), self)) {
    self.uid = EffectiveUserId();
    self.home = HomeDirectory();
  }
  std::string folder;
  // A disabled folder also answers true, with "", and is returned as such instead of being
  // replaced by the default.
  if (UserFolderFromSettings(self, csidl, folder)) return folder;
  std::string home = AccountHome(self);
  DropTrailingSlashes(home);
  return (home == "/" ? std::string() : home) + "/" + place->relative;
}

std::string TempDirectory() {
  std::string dir = AbsoluteEnv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

const char* ProgramDataFolderInHome(int program) {
  switch (program) {
    case kProgramFirefox:
      return ".mozilla/firefox";
    case kProgramMozillaThunderbird:
      return ".mozilla-thunderbird";
    case kProgramThunderbird:
      return ".thunderbird";
    default:
      return "";
  }
}

// ---- Access as another account -------------------------------------------------

namespace {

// Async-signal-safe: it runs in the forked child too.
bool PathReadable(const char* path, int flags) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  const int mode = S_ISDIR(st.st_mode) ? (R_OK | X_OK) : R_OK;
  return faccessat(AT_FDCWD, path, mode, flags) == 0;
}

// Falls back to the primary group alone when the account has no name or the list cannot be had, so
// the result never carries the process's own groups over to the account.
std::vector<gid_t> SupplementaryGroups(const UserAccount& account) {
  std::vector<gid_t> groups(32);
  if (account.name.empty()) return {static_cast<gid_t>(account.gid)};
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // When the array is too small, getgrouplist puts the needed number in count: 40 groups fail
    // with 32 slots, then fit after the resize. A count that did not grow would repeat forever, so
    // it ends the loop.
    if (count <= static_cast<int>(groups.size())) return {static_cast<gid_t>(account.gid)};
    groups.resize(static_cast<size_t>(count));
  }
}

}  // namespace

std::vector<bool> AccountCanRead(const UserAccount& account, const std::vector<std::string>& paths) {
  std::vector<bool> readable(paths.size(), false);
  if (paths.empty()) return readable;
  const uid_t self = geteuid();
  if (account.uid == self) {
    for (size_t i = 0; i < paths.size(); ++i) readable[i] = PathReadable(paths[i].c_str(), AT_EACCESS);
    return readable;
  }
  if (self != 0) return readable;

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls, and raw system calls for the identity so that
  // no library lock of another thread is involved.
  const std::vector<gid_t> groups = SupplementaryGroups(account);
  std::vector<const char*> texts;
  texts.reserve(paths.size());
  for (const std::string& path : paths) texts.push_back(path.c_str());
  int pipeFds[2];
  // O_CLOEXEC keeps a program started by another thread meanwhile from inheriting the write end,
  // which would hold back the end of file the parent waits for.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return readable;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return readable;
  }
  if (pid == 0) {
    close(pipeFds[0]);
    const gid_t gid = account.gid;
    const uid_t uid = account.uid;
    // The groups and the gid go first, because the change of uid gives up the right to change
    // them. Real, effective and saved ids are all set, so access checks by real id (flags 0) match
    // the account.
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0)
      _exit(1);
    for (const char* path : texts) {
      // One byte per path, in the order of paths; the parent matches answers to paths by position.
      const char answer = PathReadable(path, 0) ? '1' : '0';
      while (write(pipeFds[1], &answer, 1) < 0 && errno == EINTR) {
      }
    }
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never see the end of file. It also reads
  // everything before waitpid: a child blocked on a full pipe could not exit.
  close(pipeFds[1]);
  std::string answers;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      answers.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that could not take on the account answers nothing: nothing
  // is readable then.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return readable;
  for (size_t i = 0; i < answers.size() && i < paths.size(); ++i) readable[i] = answers[i] == '1';
  return readable;
}

// ---- File access as another account on one thread ------------------------------------

namespace {

// Raw system calls, not the library's: the library applies identity
// changes to every thread of the process, the kernel keeps them per thread.
bool SetThreadFileIds(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // On false the thread may already hold part of the new identity, so the callers that take on an
  // account undo it or abort. The effective uid is not touched, which is why geteuid() still names
  // the process's user and root can switch back later.
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
  syscall(SYS_setfsgid, gid);
  syscall(SYS_setfsuid, uid);
  // Both calls answer the previous id; asking again tells whether they took.
  return static_cast<uid_t>(syscall(SYS_setfsuid, uid)) == uid &&
         static_cast<gid_t>(syscall(SYS_setfsgid, gid)) == gid;
}

// active and suspended are independent: a thread may act for a second account while the first is
// put aside. There is one suspended slot, so that second account cannot be suspended too.
struct ThreadFileIdentity {
  bool active = false;
  std::vector<gid_t> groups;  // the thread's own, to give back
  // The account acted for now.
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> accountGroups;
  // The account whose rights SuspendFileAccessAs put aside, apart from the
  // above: someone may act for another account meanwhile.
  bool suspended = false;
  uid_t suspendedUid = 0;
  gid_t suspendedGid = 0;
  std::vector<gid_t> suspendedGroups;
};
thread_local ThreadFileIdentity t_fileIdentity;

}  // namespace

bool BeginFileAccessAs(const UserAccount& account) {
  // Nesting is refused because the groups read below would then be the account's and would
  // overwrite the thread's own.
  if (t_fileIdentity.active) return false;
  // Nothing is switched and active stays false, so the matching EndFileAccessAs has nothing to do
  // and answers true.
  if (account.uid == geteuid()) return true;
  if (geteuid() != 0) return false;
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> own(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0 && getgroups(count, own.data()) != count) return false;
  t_fileIdentity.groups = std::move(own);
  // Set before the switch, since EndFileAccessAs does nothing while active is false and could not
  // undo a switch that failed halfway. The account's groups are likewise looked up beforehand,
  // still with the process's own file rights.
  t_fileIdentity.active = true;
  t_fileIdentity.uid = account.uid;
  t_fileIdentity.gid = account.gid;
  t_fileIdentity.accountGroups = SupplementaryGroups(account);
  if (SetThreadFileIds(account.uid, account.gid, t_fileIdentity.accountGroups)) return true;
  if (!EndFileAccessAs()) std::abort();  // a thread must never keep half another's ids
  return false;
}

bool EndFileAccessAs() {
  if (!t_fileIdentity.active) return true;
  // On failure the record stays active with its saved groups, so the call can be repeated. A
  // suspended account is not affected by ending another one.
  if (!SetThreadFileIds(geteuid(), getegid(), t_fileIdentity.groups)) return false;
  t_fileIdentity.active = false;
  t_fileIdentity.groups.clear();
  t_fileIdentity.accountGroups.clear();
  return true;
}

bool IsFileAccessActive(uint32* uid) {
  // uid is left as it was when the thread acts for nobody, which includes an account that is
  // suspended.
  if (t_fileIdentity.active && uid != nullptr) *uid = t_fileIdentity.uid;
  return t_fileIdentity.active;
}

bool SuspendFileAccessAs() {
  ThreadFileIdentity& self = t_fileIdentity;
  if (!self.active || self.suspended) return false;
  if (!SetThreadFileIds(geteuid(), getegid(), self.groups)) return false;
  self.suspended = true;
  self.suspendedUid = self.uid;
  self.suspendedGid = self.gid;
  // The groups are kept so that resuming needs no lookup in the group database.
  self.suspendedGroups = std::move(self.accountGroups);
  self.accountGroups.clear();
  self.groups.clear();
  self.active = false;
  return true;
}

bool ResumeFileAccessAs() {
  ThreadFileIdentity& self = t_fileIdentity;
  if (!self.suspended || self.active) return false;
  // The thread's own groups are read afresh, because SuspendFileAccessAs dropped the saved list
  // once it had restored them.
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> own(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0 && getgroups(count, own.data()) != count) return false;
  self.groups = std::move(own);
  self.active = true;
  // The suspended fields are moved only after success, so a failed attempt leaves the account
  // suspended and ResumeFileAccessAs can be tried again.
  if (!SetThreadFileIds(self.suspendedUid, self.suspendedGid, self.suspendedGroups)) {
    if (!EndFileAccessAs()) std::abort();  // a thread must never keep half another's ids
    return false;
  }
  self.uid = self.suspendedUid;
  self.gid = self.suspendedGid;
  self.accountGroups = std::move(self.suspendedGroups);
  self.suspendedGroups.clear();
  self.suspended = false;
  return true;
}

}  // namespace port
