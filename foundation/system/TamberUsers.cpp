/*
 * Presents Unix accounts as Windows-style security identifiers and answers account, profile,
 * folder and share questions in those terms. A uid or gid is packed into a SID and then into text;
 * on the way back ParseAccountSID recovers the number and the port layer finds the account, so a
 * text that does not parse ends a per-user lookup early. Two scope classes bracket file access in
 * a user's name and abort the process when the closing step fails. Folder lookups for a user try
 * the user's settings first and then known places below the home folder. The one value kept
 * between calls is the served account's uid, which is atomic.
 */
#include "foundation/system/TamberUsers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberUnicode.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Users.h"

namespace {

// Samba's authority for Unix accounts; the first sub-authority tells users
// (1) from groups (2).
constexpr unsigned char kUnixAccountAuthority = 22;
// ParseAccountSID spells the authority and these kinds out in its text prefixes, so a change here
// has to be made there as well.
constexpr uint32 kUnixUserKind = 1;
constexpr uint32 kUnixGroupKind = 2;

// The longest SID text in UTF-16 units, the NUL included.
constexpr uint32 kMaxSIDUnits = 56 + 24 * SID_MAX_SUB_AUTHORITIES;

// Kind 1 and id 1000 become "S-1-22-1-1000". The empty initialiser matters: the authority bytes
// left at zero are what makes SIDToString print the authority in decimal.
SID MakeAccountSID(uint32 kind, uint32 id) {
  SID sid = {};
  sid.Revision = 1;
  sid.SubAuthorityCount = 2;
  sid.IdentifierAuthority.Value[5] = kUnixAccountAuthority;
  sid.SubAuthority[0] = kind;
  sid.SubAuthority[1] = id;
  return sid;
}

// The buffer has the largest size SIDToString can ask for, so the call cannot fail for lack of
// room; an empty result means the SID itself was refused.
CStr SIDText(const SID& sid) {
  char16_t text[kMaxSIDUnits];
  uint32 size = kMaxSIDUnits;
  if (!SIDToString(&sid, text, size)) return CStr();
  return TamberUnicode::UTF16ToUTF8String(text);
}

// Decimal digits only, no sign, no leading blanks, within 32 bits.
bool ParseDecimal(const char* text, uint32& value) {
  // The test of the first character also refuses an empty text, which the loop below would let
  // through as 0.
  if (!text || *text < '0' || *text > '9') return false;
  uint64 number = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + static_cast<uint64>(*p - '0');
    // Testing after each digit keeps number within 32 bits before the next multiplication, so a
    // text of any length cannot wrap the 64-bit sum. 4294967295 passes, 4294967296 is refused, and
    // value is written only on success.
    if (number > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32>(number);
  return true;
}

// A group SID is refused even when a user with the same number exists, because uids and gids are
// separate number ranges.
bool FindUserOfSID(const char* sidText, port::UserAccount& account) {
  bool isGroup = false;
  uint32 id = 0;
  return ParseAccountSID(sidText, isGroup, id) && !isGroup && port::FindUserById(id, account);
}

// One row ties a folder number to its value name. The table is searched by either column and the
// first match wins, so both columns must stay free of duplicates.
struct SpecialFolderName {
  int csidl;
  const char* valueName;
};

const SpecialFolderName kSpecialFolderNames[] = {
    {CSIDL_PERSONAL, "Personal"},
    {CSIDL_FAVORITES, "Favorites"},
    {CSIDL_MYMUSIC, "My Music"},
    {CSIDL_MYVIDEO, "My Video"},
    {CSIDL_DESKTOPDIRECTORY, "Desktop"},
    {CSIDL_FONTS, "Fonts"},
    {CSIDL_APPDATA, "AppData"},
    {CSIDL_LOCAL_APPDATA, "Local AppData"},
    {CSIDL_MYPICTURES, "My Pictures"},
};

// The comparison is case-sensitive. -1 stands for no match, and GetSpecialFolderForUserHelper
// treats any negative number that way, so no row may have a negative csidl.
int CSIDLOfValueName(const char* valueName) {
  if (!valueName) return -1;
  for (const SpecialFolderName& entry : kSpecialFolderNames) {
    if (std::strcmp(entry.valueName, valueName) == 0) return entry.csidl;
  }
  return -1;
}

// The suffix of hives that this program loads itself.
constexpr const char* kOwnHiveSuffix = "_ov";

// Cuts after 1023 bytes without regard to UTF-8 character boundaries. The callers here check the
// length beforehand, so their paths arrive whole.
void CopyToBuffer(const std::string& text, char buffer[1024]) {
  size_t n = text.size() < 1023 ? text.size() : 1023;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// UTF-16 units of a UTF-8 text: one per character, two for characters
// beyond the basic plane (four-byte sequences).
size_t UTF16Units(const char* text) {
  size_t units = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // A byte of the form 10xxxxxx continues a character whose first byte was already counted. The
    // two bytes C3 A9 thus count as one unit, and a sequence starting with F0 counts as two.
    if ((*p & 0xC0) == 0x80) continue;
    units += *p >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

// ---- Security identifiers ---------------------------------------------------

SID MakeUserSID(uint32 uid) { return MakeAccountSID(kUnixUserKind, uid); }

SID MakeGroupSID(uint32 gid) { return MakeAccountSID(kUnixGroupKind, gid); }

// The whole text must match: "S-1-22-2-100" gives group 100, while anything after the digits makes
// it fail. isGroup and id are written only on success, so callers may not read them after false.
bool ParseAccountSID(const char* sidText, bool& isGroup, uint32& id) {
  static const char kUserPrefix[] = "S-1-22-1-";
  static const char kGroupPrefix[] = "S-1-22-2-";
  if (!sidText) return false;
  // Both prefixes are equally long, so this one length serves both comparisons and the step to the
  // digits.
  const size_t prefixLength = sizeof kUserPrefix - 1;
  bool group;
  if (std::strncmp(sidText, kUserPrefix, prefixLength) == 0) {
    group = false;
  } else if (std::strncmp(sidText, kGroupPrefix, prefixLength) == 0) {
    group = true;
  } else {
    return false;
  }
  uint32 number = 0;
  if (!ParseDecimal(sidText + prefixLength, number)) return false;
  isGroup = group;
  id = number;
  return true;
}

// size counts UTF-16 units and is an input; it is changed only when too small, and then receives
// the size to provide, with errno set to ERANGE. A SID of another revision or with too many
// sub-authorities is refused before that, leaving size and errno alone.
bool SIDToString(const SID* sid, char16_t* text, uint32& size) {
  if (!sid || sid->Revision != 1 || sid->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return false;
  // An upper bound rather than the exact length: two sub-authorities ask for 56 + 48 = 104 units,
  // although "S-1-22-1-1000" fills only 14 with its NUL.
  const uint32 needed = 56 + 24 * static_cast<uint32>(sid->SubAuthorityCount);
  if (size < needed) {
    size = needed;
    errno = ERANGE;
    return false;
  }
  // Tested after the size, so that a caller can pass a null text with size 0 to learn how much
  // room is needed.
  if (!text) return false;
  char ascii[kMaxSIDUnits];
  int n = std::snprintf(ascii, sizeof ascii, "S-%lu-", 1ul);
  const unsigned char* a = sid->IdentifierAuthority.Value;
  // The authority is a 48-bit big-endian number. With the two high bytes zero it fits in 32 bits
  // and is written in decimal, so 0,0,0,0,0,22 gives "22"; otherwise all six bytes are written as
  // twelve hex digits after "0x".
  if (a[0] != 0 || a[1] != 0) {
    n += std::snprintf(ascii + n, sizeof ascii - n, "0x%02hx%02hx%02hx%02hx%02hx%02hx",
                       static_cast<unsigned short>(a[0]), static_cast<unsigned short>(a[1]),
                       static_cast<unsigned short>(a[2]), static_cast<unsigned short>(a[3]),
                       static_cast<unsigned short>(a[4]), static_cast<unsigned short>(a[5]));
  } else {
    unsigned long value = (static_cast<unsigned long>(a[2]) << 24) | (static_cast<unsigned long>(a[3]) << 16) |
                          (static_cast<unsigned long>(a[4]) << 8) | static_cast<unsigned long>(a[5]);
    n += std::snprintf(ascii + n, sizeof ascii - n, "%lu", value);
  }
  for (int i = 0; i < sid->SubAuthorityCount; ++i) {
    n += std::snprintf(ascii + n, sizeof ascii - n, "-%lu", static_cast<unsigned long>(sid->SubAuthority[i]));
  }
  // The text is pure ASCII, so widening each byte gives correct UTF-16. The loop runs up to and
  // including n to copy the NUL.
  for (int i = 0; i <= n; ++i) text[i] = static_cast<char16_t>(ascii[i]);
  return true;
}

CStr GetCurrentUserSID() { return SIDText(MakeUserSID(port::EffectiveUserId())); }

// The empty text stands both for a malformed SID and for a number without an account;
// IsRealUserProfile relies on this as its test that the account exists.
CStr GetAccountNameForSID(const char* sidText, bool withDomain) {
  bool isGroup = false;
  uint32 id = 0;
  if (!ParseAccountSID(sidText, isGroup, id)) return CStr();
  std::string name;
  if (isGroup) {
    if (!port::FindGroupNameById(id, name)) return CStr();
  } else {
    port::UserAccount account;
    if (!port::FindUserById(id, account)) return CStr();
    name = account.name;
  }
  // withDomain adds " (domain)" only on domain members, which this platform
  // has none of.
  (void)withDomain;
  return CStr(name.c_str());
}

// out is emptied first and filled only at the end, so it is empty after every false result. A
// system name is accepted only when it is this computer's own, in any case.
bool GetQualifiedUsername(const char* user, const char* system, CStr& out) {
  out.Empty();
  if (!user || !*user) return false;
  char computer[OV_COMPUTER_NAME_MAX + 1];
  if (!GetComputerNameUTF8(computer, sizeof computer)) return false;
  if (system && *system && strcasecmp(system, computer) != 0) return false;
  // Whatever stands before the last backslash is dropped without being compared. On a computer
  // named "host", "other\\anna" is looked up as "anna" and gives "host\\anna", with the name as
  // the account record spells it.
  const char* backslash = std::strrchr(user, '\\');
  const char* name = backslash ? backslash + 1 : user;
  port::UserAccount account;
  if (!port::FindUserByName(name, account)) return false;
  out = computer;
  out += '\\';
  out += account.name.c_str();
  return true;
}

// Only the effective uid counts; membership in an administrative group does not.
bool IsUserAdmin() { return port::EffectiveUserId() == 0; }

bool IsDomainMember() { return false; }

bool ImpersonateUser(const char*, const char*) {
  errno = ENOTSUP;
  return false;
}

// After true the caller owes a matching RevertToSelfOrAbort, which ScopedUserFileAccess takes care
// of in its destructor.
bool ImpersonateUserForFiles(const char* sidText) {
  port::UserAccount account;
  return FindUserOfSID(sidText, account) && port::BeginFileAccessAs(account);
}

// A null or empty SID asks for no change of user and sets neither flag. When a switch is
// attempted, exactly one of began_ and refused_ becomes true, and only began_ makes the destructor
// revert.
ScopedUserFileAccess::ScopedUserFileAccess(const char* sidText) {
  if (sidText == nullptr || *sidText == 0) return;
  bool isGroup = false;
  uint32 wanted = 0;
  uint32 acting = 0;
  // A nested scope for the user already acted for returns without setting began_. Otherwise its
  // destructor would end the access while the outer scope still needs it.
  if (port::IsFileAccessActive(&acting) && ParseAccountSID(sidText, isGroup, wanted) && !isGroup &&
      wanted == acting)
    return;
  began_ = ImpersonateUserForFiles(sidText);
  refused_ = !began_;
}

ScopedUserFileAccess::~ScopedUserFileAccess() {
  if (began_) RevertToSelfOrAbort();
}

// Going on after a failed return would run the program's own work with the user's file rights, so
// the process ends instead.
void RevertToSelfOrAbort() {
  if (!port::EndFileAccessAs()) {
    OV_DEBUG_PRINT(1, "RevertToSelf failed: %d", errno);
    std::abort();
  }
}

ScopedOwnFileAccess::ScopedOwnFileAccess() {
  // False with no user access active just means there was nothing to suspend, so only a failure
  // during active access is logged.
  suspended_ = port::SuspendFileAccessAs();
  // Failing to drop the user's rights only leaves fewer rights: the
  // program's own files then fail to open, which the caller reports.
  if (!suspended_ && port::IsFileAccessActive()) OV_DEBUG_PRINT(1, "Could not take the own file rights back: %d", errno);
}

// Code after this scope expects to act for the user again. If that cannot be restored it would
// touch files with the program's own rights, hence the abort.
ScopedOwnFileAccess::~ScopedOwnFileAccess() {
  if (suspended_ && !port::ResumeFileAccessAs()) {
    OV_DEBUG_PRINT(1, "Could not act for the user again: %d", errno);
    std::abort();
  }
}

namespace {
// The largest uint32 means that no account has been set.
std::atomic<uint32> servedAccount{static_cast<uint32>(-1)};
}  // namespace

void SetServedAccount(uint32 uid) { servedAccount.store(uid); }

CStr GetServedAccountSID() {
  // Read once, so that the checks and the SID below use the same uid even if another thread calls
  // SetServedAccount in between.
  const uint32 uid = servedAccount.load();
  if (uid == static_cast<uint32>(-1) || uid == 0 || port::EffectiveUserId() != 0) return CStr();
  return SIDText(MakeUserSID(uid));
}

// The name needs room for its NUL, so one of exactly nameSize bytes already fails. A name that
// does not fit is refused rather than cut, since a cut name would denote another computer.
bool GetComputerNameUTF8(char* buffer, uint32 nameSize) {
  OV_ASSERT(nameSize >= OV_COMPUTER_NAME_MAX);
  std::string name = port::HostName();
  if (name.empty() || name.size() >= nameSize) {
    if (buffer) buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return true;
}

// ---- Profiles -------------------------------------------------------------------

void ListUserProfiles(TamberStringArray& out) {
  // Entries are appended; whatever out held before stays.
  for (const port::UserAccount& account : port::ListLoginAccounts()) {
    CStr sid = SIDText(MakeUserSID(account.uid));
    if (IsRealUserProfile(sid)) out.Add(sid);
  }
}

bool IsRealUserProfile(const char* sidText) {
  if (!sidText) return false;
  int dashes = 0;
  for (const char* p = sidText; *p; ++p) dashes += *p == '-';
  // Short identifiers of built-in accounts such as "S-1-5-18" have three dashes and stop here,
  // while "S-1-22-1-1000" has four and goes on to the account lookup.
  if (dashes <= 3) return false;
  CStr name = GetAccountNameForSID(sidText, false);
  return name.NotEmpty() && !name.EndsWith("serviceuser");
}

CStr GetUserProfilePath(const char* sidText) {
  port::UserAccount account;
  if (!FindUserOfSID(sidText, account)) return CStr();
  return CStr(port::AccountHome(account).c_str());
}

// With no hives on this platform, a hive counts as loaded when its name is the SID of an existing
// user.
bool IsUserHiveLoaded(const char* hiveName) {
  port::UserAccount account;
  return FindUserOfSID(hiveName, account);
}

bool MountUserProfileHive(CStr sidText) {
  // A user's settings live in the home folder and are always readable as
  // they are; there is no hive to load under a name of our own.
  (void)sidText;
  return false;
}

bool UnmountUserProfileHive(CStr sidText) {
  // MountUserProfileHive never loads anything, so no "_ov" hive is there.
  (void)sidText;
  return false;
}

// ---- Special folders ---------------------------------------------------------------

const char* GetSpecialFolderKey(int csidl) {
  for (const SpecialFolderName& entry : kSpecialFolderNames) {
    if (entry.csidl == csidl) return entry.valueName;
  }
  return "";
}

const char* GetProfileRelativeFolder(int csidl) { return port::ProfileRelativeFolder(csidl); }

CStr GetSpecialFolderForUserHelper(const char* valueName, const char* sidText, bool mounted) {
  if (!sidText) return CStr();
  CStr hive(sidText);
  // A suffixed name such as "S-1-22-1-1000_ov" does not parse as an account SID, so the mounted
  // form ends at the next check with the empty text.
  if (mounted) hive += kOwnHiveSuffix;
  if (!IsUserHiveLoaded(hive)) return CStr();
  int csidl = CSIDLOfValueName(valueName);
  if (csidl < 0) return CStr();
  port::UserAccount account;
  if (!FindUserOfSID(sidText, account)) return CStr();
  std::string folder;
  if (!port::UserFolderFromSettings(account, csidl, folder)) return CStr();
  return CStr(folder.c_str());
}

CStr GetSpecialFolderForUser(const char* valueName, const char* sidText) {
  return GetSpecialFolderForUserHelper(valueName, sidText, true);
}

// The path is a guess from the folder's usual place, so it is returned only when that directory
// exists.
CStr GetUserSpecialFolderFromProfile(int csidl, const char* sidText) {
  const char* relative = GetProfileRelativeFolder(csidl);
  if (!*relative) return CStr();
  CStr profile = GetUserProfilePath(sidText);
  OV_DEBUG_PRINT(5, "User (%s) profile path found: %s", sidText ? sidText : "", static_cast<const char*>(profile));
  if (profile.IsEmpty()) return CStr();
  CStr candidate = profile;
  if (!candidate.EndsWithChar('/')) candidate += '/';
  candidate += relative;
  if (IsDirectoryUTF8(candidate)) return candidate;
  OV_DEBUG_PRINT(5, "User special folder not found: %s", static_cast<const char*>(candidate));
  return CStr();
}

// The first step that yields a path wins, so a folder the user has moved in the settings takes
// precedence over the usual place. A csidl without a row in kSpecialFolderNames gives the empty
// text before any step is tried.
CStr GetSpecialFolderByUserUTF8(int csidl, const char* sid) {
  OV_ASSERT(sid);
  const char* valueName = GetSpecialFolderKey(csidl);
  if (!*valueName) return CStr();
  OV_DEBUG_PRINT(5, "Try reading special folder (%s)...", valueName);
  CStr result = GetSpecialFolderForUserHelper(valueName, sid, false);
  if (result.IsEmpty()) {
    OV_DEBUG_PRINT(5, "Try reading special folder (%s) from a manually-mounted user profile hive...", valueName);
    result = GetSpecialFolderForUser(valueName, sid);
  }
  if (result.IsEmpty()) {
    OV_DEBUG_PRINT(5, "Try guessing special folder (%s) from a well-known path...", valueName);
    result = GetUserSpecialFolderFromProfile(csidl, sid);
  }
  return result;
}

// Unlike GetUserSpecialFolderFromProfile, this does not check the disk, so the result may name a
// folder that does not exist.
CStr GetProgramDataFolderByUser(int program, const char* sidText) {
  const char* relative = port::ProgramDataFolderInHome(program);
  if (!*relative) return CStr();
  CStr folder = GetUserProfilePath(sidText);
  if (folder.IsEmpty()) return CStr();
  if (!folder.EndsWithChar('/')) folder += '/';
  folder += relative;
  return folder;
}

std::vector<bool> CanUserReadPaths(const char* sidText, const std::vector<std::string>& paths) {
  port::UserAccount account;
  // One false per path keeps the result as long as paths, so callers can index both alike.
  if (!FindUserOfSID(sidText, account)) return std::vector<bool>(paths.size(), false);
  return port::AccountCanRead(account, paths);
}

CStr GetSpecialFolderPath(int csidl) {
  std::string folder = port::CurrentUserFolder(csidl);
  // A path of 1024 bytes or more is dropped whole, because a shortened one would name a different
  // folder.
  if (folder.size() >= 1024) return CStr();
  return CStr(folder.c_str());
}

// Works in one pass from left to right, and inserted values are not expanded again. With HOME set
// to "/home/u", "%HOME%/a%b" becomes "/home/u/a%b": the last percent sign has no partner and is
// copied. The limit of 1024 units applies to the input, not to the result.
void ExpandEnvironmentVariables(CStr& text) {
  if (text.Find('%') < 0 || UTF16Units(text) >= 1024) return;
  CStr expanded;
  const char* p = text;
  while (*p) {
    if (*p == '%') {
      const char* close = std::strchr(p + 1, '%');
      // An empty name is no variable: in "%%HOME%" the first percent sign is copied and the second
      // one opens HOME.
      if (close && close > p + 1) {
        std::string name(p + 1, close);
        if (const char* value = std::getenv(name.c_str())) {
          expanded += value;
        } else {
          // An unknown variable stays in the text with both percent signs. Stepping past the
          // closing sign afterwards keeps it from opening another name.
          expanded.AppendBytes(p, static_cast<int>(close + 1 - p));
        }
        p = close + 1;
        continue;
      }
    }
    expanded += *p++;
  }
  // Assigned only now because p points into text during the loop.
  text = expanded;
}

// ---- Program folders -------------------------------------------------------------------

void GetProgramDirectory(char buffer[1024]) {
  std::string dir = port::ProgramDirectory();
  CopyToBuffer(dir.size() < 1024 ? dir : std::string("./"), buffer);
}

CStr GetTempDirectory() {
  std::string dir = port::TempDirectory();
  return CStr(dir.empty() ? "./" : dir.c_str());
}

void GetCommonAppDataDirectory(char buffer[1024]) {
  std::string folder = port::CommonAppDataDirectory();
  // CreateParentDirectories takes a writable buffer, so it works on a copy and folder stays intact
  // for the result.
  std::string cut = folder;
  // The added 1 is the slash appended below: a folder of 1022 bytes, the slash and the NUL fill
  // the 1024 bytes exactly.
  if (folder.empty() || folder.size() + 1 > 1023 || !CreateParentDirectories(cut.data(), nullptr, nullptr)) {
    GetProgramDirectory(buffer);
    return;
  }
  CopyToBuffer(folder + "/", buffer);
}

void GetUserAppDataDirectory(char buffer[1024]) {
  std::string folder = port::UserSettingsDirectory();
  if (folder.empty() || folder.size() + 1 > 1023 || !CreateDirectories(folder.c_str())) {
    GetProgramDirectory(buffer);
    return;
  }
  CopyToBuffer(folder + "/", buffer);
}

// Settings are shared by all users of the computer, so this is the common folder and not the one
// of GetUserAppDataDirectory.
void GetSettingsDirectory(char buffer[1024]) { GetCommonAppDataDirectory(buffer); }

// ---- Network shares -----------------------------------------------------------------------

int ConnectNetworkShare(const char* uncPath, const char* user, const char* password, bool allowExisting) {
  (void)uncPath;
  (void)user;
  (void)password;
  return MapAlreadyConnectedError(ERROR_NOT_SUPPORTED, allowExisting);
}

// 0 means success: with allowExisting, ERROR_ALREADY_ASSIGNED becomes 0 because the wanted
// connection is there, while ERROR_NOT_SUPPORTED passes through unchanged.
int MapAlreadyConnectedError(int code, bool allowExisting) {
  if (allowExisting && (code == ERROR_ALREADY_ASSIGNED || code == ERROR_DEVICE_ALREADY_REMEMBERED)) return 0;
  return code;
}

bool GetNetworkConnection(const char* localName, CStr& out) {
  (void)localName;
  (void)out;
  return false;
}

int DisconnectNetworkShare(const char* name) {
  (void)name;
  return ERROR_NOT_CONNECTED;
}
