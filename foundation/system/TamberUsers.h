// Accounts, user profiles, special folders and the program's own folders.
//
// The backup selection offers the common folders of every user of the
// computer through these functions, the settings file finds its folder
// through them, and the machine key is built from the computer name and an
// account's identifier text.
//
// Accounts here are the password and group databases. They keep the Windows
// identifier text (SID) that the rest of the system stores and passes
// around, under the identifier authority 22 that Samba also gives Unix
// accounts: "S-1-22-1-<uid>" names a user, "S-1-22-2-<gid>" a group. A
// user's "profile" is the home folder; the special folders come from the
// user's xdg-user-dirs settings ("user-dirs.dirs") and the XDG base folders,
// which are always present, so there are no registry hives to load.
//
// What this platform cannot do: log on as another account and impersonate
// it (ImpersonateUser is always false), connect network shares
// (ConnectNetworkShare answers ERROR_NOT_SUPPORTED), and know a domain (no
// computer is a domain member here).
//
// Every function may be called from any thread. Lookups degrade to an empty
// text or false; only the assertions named below throw OVException 89
// "xAssertFailed".
#pragma once

#include <string>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class TamberStringArray;

// ---- Security identifiers ---------------------------------------------------

struct SID_IDENTIFIER_AUTHORITY {
  unsigned char Value[6];  // big-endian
};

inline constexpr int SID_MAX_SUB_AUTHORITIES = 15;

// The binary identifier, laid out as Windows lays it out.
struct SID {
  unsigned char Revision;
  unsigned char SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  uint32 SubAuthority[SID_MAX_SUB_AUTHORITIES];
};
using PSID = SID*;

// The identifiers of accounts of this computer (authority 22; user or group
// number as the last sub-authority).
SID MakeUserSID(uint32 uid);
SID MakeGroupSID(uint32 gid);
// Reads "S-1-22-1-<uid>" (isGroup false) or "S-1-22-2-<gid>" (isGroup true),
// decimal numbers only; false for any other text.
bool ParseAccountSID(const char* sidText, bool& isGroup, uint32& id);

// The SID text ("S-1-" revision, the authority, "-%lu" per sub-authority)
// into text, a buffer of size UTF-16 units. An invalid SID (null, revision
// other than 1, more than 15 sub-authorities) gives false. When size is below
// 56 + 24 per sub-authority it receives that need, errno becomes ERANGE and
// the result is false. An authority whose first two bytes are not both 0 is
// written "0x" and twelve hexadecimal digits, any other as its last four
// bytes in decimal.
bool SIDToString(const SID* sid, char16_t* text, uint32& size);

// The SID text of the process's effective user; "" when it cannot be made.
CStr GetCurrentUserSID();

// The account name of a SID text (user or group); with withDomain on a
// domain member " (domain)" follows (never here). "" for a text that is not
// an account SID or when no account has that number.
CStr GetAccountNameForSID(const char* sidText, bool withDomain);

// out = the computer name, '\' and the account name of user: a user text
// holding '\' is looked up by its part after the last '\', and that domain is
// replaced by this computer's name. False (out "") when no local account has
// that name, or when system names another computer (its accounts cannot be
// asked from here).
bool GetQualifiedUsername(const char* user, const char* system, CStr& out);

// True when the process runs with effective uid 0, the one account here that
// may do everything an administrator may.
bool IsUserAdmin();

// False: this platform knows no Windows domain.
bool IsDomainMember();

// Logging on as another account needs its password checked and the thread's
// credentials switched, which this program does not do here: always false
// (errno ENOTSUP), and nothing changes.
bool ImpersonateUser(const char* user, const char* password);
// Makes the calling thread open files with the rights of the user of
// sidText (port::BeginFileAccessAs), so that a walk for that user sees only
// what the user may read. False, with nothing changed, for a text that
// names no user or when the rights cannot be taken on.
bool ImpersonateUserForFiles(const char* sidText);
// ImpersonateUserForFiles for the life of the object when sidText is not
// null or empty (a null or empty text changes nothing: the process's own
// rights); the destructor calls RevertToSelfOrAbort when this object took
// the rights on. A thread that already acts for the user of sidText goes on
// doing so and the object changes nothing, so that a step done for the user
// may be called from inside another. Refused() tells that the user's rights
// could not be taken on (among other causes, the thread acts for another
// user), so the caller must touch no file for that user.
class ScopedUserFileAccess {
 public:
  explicit ScopedUserFileAccess(const char* sidText);
  ~ScopedUserFileAccess();
  ScopedUserFileAccess(const ScopedUserFileAccess&) = delete;
  ScopedUserFileAccess& operator=(const ScopedUserFileAccess&) = delete;
  bool Refused() const { return refused_; }

 private:
  bool refused_ = false;
  bool began_ = false;
};

// Ends an impersonation of the calling thread (ImpersonateUserForFiles);
// nothing when there is none. A thread that cannot get its own rights back
// ends the process rather than go on as another user.
void RevertToSelfOrAbort();

// The process's own file rights for the life of the object, on a thread
// that acts for a user (ScopedUserFileAccess) in the middle of the work
// for that user: for the program's own files (its databases and their
// journals, logs and caches), which that user may not reach. The user's
// rights come back at the end without looking the user up again; a thread
// that cannot have them back ends the process rather than go on with the
// process's rights. Nothing changes on a thread that acts for no one. Any
// thread; the object stays on its thread.
class ScopedOwnFileAccess {
 public:
  ScopedOwnFileAccess();
  ~ScopedOwnFileAccess();
  ScopedOwnFileAccess(const ScopedOwnFileAccess&) = delete;
  ScopedOwnFileAccess& operator=(const ScopedOwnFileAccess&) = delete;

 private:
  bool suspended_ = false;
};

// The account a root service does its file work for: the one it serves
// (its "ServiceOwner"). uid (uint32)-1 names none.
void SetServedAccount(uint32 uid);
// The SID text of the served account when the process is root and that
// account is another than root, for ScopedUserFileAccess; "" when the
// process does its file work with its own rights. Any thread.
CStr GetServedAccountSID();

// Bytes that a buffer for the computer name must hold.
inline constexpr uint32 OV_COMPUTER_NAME_MAX = 255;

// The computer's host name in UTF-8 into buffer (size bytes, the NUL
// included); false when it cannot be read or does not fit. Host names here
// may be up to 64 characters; they are not cut to 15. A size below
// OV_COMPUTER_NAME_MAX throws 89 "nameSize >= OV_COMPUTER_NAME_MAX".
bool GetComputerNameUTF8(char* buffer, uint32 size);

// ---- Profiles -------------------------------------------------------------------

// Appends the SID texts of the people's accounts (see port/Users.h) that
// IsRealUserProfile accepts, in password-database order.
void ListUserProfiles(TamberStringArray& out);
// True when the text holds more than three '-' and names an account whose
// name is not empty and does not end with "serviceuser".
bool IsRealUserProfile(const char* sidText);
// The home folder of the user SID; "" for a group or an unknown account.
CStr GetUserProfilePath(const char* sidText);
// True when the settings of hiveName are present: for the SID text of an
// existing user always (they live in the home folder). Names with the "_ov"
// suffix of a hive loaded by this program never exist here.
bool IsUserHiveLoaded(const char* hiveName);
// A user's settings are always present, so nothing is loaded: false. The
// special folders of any user can be read without mounting.
bool MountUserProfileHive(CStr sidText);
// Nothing was loaded, so nothing is unloaded: false.
bool UnmountUserProfileHive(CStr sidText);

// ---- Special folders ---------------------------------------------------------------

// Special folder numbers (CSIDL values).
inline constexpr int CSIDL_PERSONAL = 5;
inline constexpr int CSIDL_FAVORITES = 6;
inline constexpr int CSIDL_MYMUSIC = 13;
inline constexpr int CSIDL_MYVIDEO = 14;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 16;
inline constexpr int CSIDL_FONTS = 20;
inline constexpr int CSIDL_APPDATA = 0x1A;
inline constexpr int CSIDL_LOCAL_APPDATA = 28;
inline constexpr int CSIDL_COMMON_APPDATA = 0x23;
inline constexpr int CSIDL_MYPICTURES = 39;
inline constexpr int CSIDL_COMMON_DOCUMENTS = 46;
inline constexpr int CSIDL_COMMON_MUSIC = 53;
inline constexpr int CSIDL_COMMON_PICTURES = 54;
inline constexpr int CSIDL_COMMON_VIDEO = 55;

// The folder's value name ("Personal", "Favorites", "My Music", "My Video",
// "Desktop", "Fonts", "AppData", "Local AppData", "My Pictures"); "" for
// other numbers.
const char* GetSpecialFolderKey(int csidl);
// The folder's usual place inside the home folder (port/Users.h); "" for
// numbers without one.
const char* GetProfileRelativeFolder(int csidl);

// The folder named valueName as the user's own settings give it (see
// port::UserFolderFromSettings): "" when they name none, name it disabled,
// or when mounted asks for a hive loaded by this program (there are none).
CStr GetSpecialFolderForUserHelper(const char* valueName, const char* sidText, bool mounted);
// GetSpecialFolderForUserHelper with mounted true.
CStr GetSpecialFolderForUser(const char* valueName, const char* sidText);
// The usual place inside the user's home folder when that folder exists;
// "" otherwise.
CStr GetUserSpecialFolderFromProfile(int csidl, const char* sidText);
// A special folder of any user: the user's settings, then a hive mounted by
// this program, then the usual place inside the home folder. "" for numbers
// outside the value-name table, without reading anything. A null sidText
// throws 89 "sid".
CStr GetSpecialFolderByUserUTF8(int csidl, const char* sidText);
// The data folder of a mail or browser program (port::ProgramDataFolder)
// inside the user's home folder, whether or not it exists; "" when the
// program does not run on this platform or the user is unknown.
CStr GetProgramDataFolderByUser(int program, const char* sidText);
// Which of paths the user of sidText may read with the user's own rights
// (port::AccountCanRead); all false for a text that names no user.
std::vector<bool> CanUserReadPaths(const char* sidText, const std::vector<std::string>& paths);
// A special folder of the process's own user (port::CurrentUserFolder); ""
// for numbers without a folder here (the public folders 46, 53, 54, 55 and
// favorites among them).
CStr GetSpecialFolderPath(int csidl);
// Replaces "%NAME%" by the environment variable NAME; unknown names stay as
// written. Only a text holding '%' is looked at; a text of 1024 UTF-16 units
// or more stays as it was.
void ExpandEnvironmentVariables(CStr& text);

// ---- Program folders -------------------------------------------------------------------

// The running program's folder with a trailing '/' (at most 1023 bytes);
// "./" when it cannot be determined.
void GetProgramDirectory(char buffer[1024]);
// The temporary folder with a trailing '/' (port::TempDirectory).
CStr GetTempDirectory();
// The program's common data folder (port::CommonAppDataDirectory) with a
// trailing '/'. The folders above it are created when missing; the folder
// itself is left to the settings code. The program's folder when the parents
// cannot be made or the path does not fit.
void GetCommonAppDataDirectory(char buffer[1024]);
// The per-user settings folder (port::UserSettingsDirectory) with a trailing
// '/', created with its parents; the program's folder when that fails.
void GetUserAppDataDirectory(char buffer[1024]);
// GetCommonAppDataDirectory.
void GetSettingsDirectory(char buffer[1024]);

// ---- Network shares -----------------------------------------------------------------------

// Windows error numbers that callers compare with.
inline constexpr int ERROR_NOT_SUPPORTED = 50;
inline constexpr int ERROR_ALREADY_ASSIGNED = 85;
inline constexpr int ERROR_DEVICE_ALREADY_REMEMBERED = 1202;
inline constexpr int ERROR_NOT_CONNECTED = 2250;

// Shares are not connected by this program here: ERROR_NOT_SUPPORTED.
int ConnectNetworkShare(const char* uncPath, const char* user, const char* password, bool allowExisting);
// 0 when allowExisting and code is ERROR_ALREADY_ASSIGNED or
// ERROR_DEVICE_ALREADY_REMEMBERED; else code.
int MapAlreadyConnectedError(int code, bool allowExisting);
// No local names (drive letters) are mapped to shares here: false.
bool GetNetworkConnection(const char* localName, CStr& out);
// ERROR_NOT_CONNECTED: no connection was made.
int DisconnectNetworkShare(const char* name);
