// Accounts and user folders of this platform: the password and group
// databases, and the user folders that xdg-user-dirs keeps in
// "user-dirs.dirs" beside the XDG base folders.
//
// Every function may be called from any thread; none throws except an
// allocation failure. Failures are reported by the result.
#pragma once

#include <string>
#include <vector>

#include "foundation/TamberTypes.h"

namespace port {

// One account of the password database.
struct UserAccount {
  uint32 uid = 0;
  uint32 gid = 0;
  std::string name;
  std::string home;  // as the password database gives it
};

// The effective user of this process.
uint32 EffectiveUserId();

// Account lookups (getpwuid_r / getpwnam_r / getgrgid_r); false when there is
// no such entry or the database cannot be read.
bool FindUserById(uint32 uid, UserAccount& out);
bool FindUserByName(const char* name, UserAccount& out);
bool FindGroupNameById(uint32 gid, std::string& name);

// The accounts of people, in the order of the password database: uids from
// UID_MIN to UID_MAX of /etc/login.defs (1000 and 60000 when not set there).
// System accounts, root and "nobody" are outside that range. The database's
// enumeration is shared by the whole process, so calls are serialised.
std::vector<UserAccount> ListLoginAccounts();

// The home folder of an account as its own programs see it: for this
// process's own user the home that HomeDirectory() gives ($HOME first), for
// any other account the password database's.
std::string AccountHome(const UserAccount& account);

// The "user-dirs.dirs" file of an account: for this process's own user
// $XDG_CONFIG_HOME/user-dirs.dirs when XDG_CONFIG_HOME is an absolute path,
// otherwise, and for every other account, <home>/.config/user-dirs.dirs.
std::string UserDirsFile(const UserAccount& account);

// Reads one entry (key such as "XDG_DOCUMENTS_DIR") of a user-dirs.dirs
// file. The file's lines are KEY="$HOME/relative" or KEY="/absolute" (shell
// quoting with backslash escapes); a later line for the same key wins, and a
// value of any other form is ignored. False when the file cannot be read or
// holds no usable entry for the key. True with folder "" when the entry names
// the home folder itself, which marks the folder as disabled; otherwise true
// with the absolute folder, "$HOME" replaced by home, without a trailing '/'.
bool ReadUserDirsEntry(const std::string& file, const char* key, const std::string& home,
                       std::string& folder);

// The xdg-user-dirs key of a special folder number (CSIDL_PERSONAL 5:
// "XDG_DOCUMENTS_DIR", CSIDL_MYMUSIC 13: "XDG_MUSIC_DIR", CSIDL_MYVIDEO 14:
// "XDG_VIDEOS_DIR", CSIDL_DESKTOPDIRECTORY 16: "XDG_DESKTOP_DIR",
// CSIDL_MYPICTURES 39: "XDG_PICTURES_DIR"); null for any other number.
const char* UserDirsKey(int csidl);

// The usual place of a special folder inside the home folder: the
// xdg-user-dirs defaults "Documents", "Music", "Videos", "Desktop",
// "Pictures", and for the application-data folders the XDG base defaults
// (CSIDL_APPDATA 26 ".config", CSIDL_LOCAL_APPDATA 28 ".local/share",
// CSIDL_FONTS 20 ".local/share/fonts"). "" for any other number, among them
// CSIDL_FAVORITES 6, which has no counterpart here.
const char* ProfileRelativeFolder(int csidl);

// A special folder as an account's own settings name it: the user-dirs.dirs
// entry for the folders that file covers and, for this process's own user,
// $XDG_CONFIG_HOME (26), $XDG_DATA_HOME (28) and $XDG_DATA_HOME/fonts (20)
// when those variables hold absolute paths. False when the settings name no
// such folder; true with "" for a disabled folder.
bool UserFolderFromSettings(const UserAccount& account, int csidl, std::string& folder);

// A special folder of this process's own user: as its settings name it, else
// the usual place inside the home folder (whether or not it exists); the
// common application-data folder (35) is the folder that holds the program's
// common data folder. "" for numbers without a folder here.
std::string CurrentUserFolder(int csidl);

// Programs whose data folders the backup selection offers among a user's
// common folders.
enum ProgramDataFolder {
  kProgramFirefox = 0,
  kProgramMozillaThunderbird = 1,  // the older Mozilla-branded mail program
  kProgramThunderbird = 2,
  kProgramOutlookExpressMail = 3,
  kProgramOutlook = 4,
  kProgramWindowsMail = 5,
  kProgramWindowsLiveMail = 6,
};
// Where the program keeps its data, relative to the home folder, on this
// platform: Firefox ".mozilla/firefox", Mozilla Thunderbird
// ".mozilla-thunderbird", Thunderbird ".thunderbird"; "" for the programs
// that do not run here (the Windows mail programs) and unknown numbers.
const char* ProgramDataFolderInHome(int program);

// Which of paths the account may read with its own rights: a folder when it
// may list and enter it, anything else when it may read it; every folder on
// the way must let it pass. A path that does not exist is not readable.
// The process's own account is asked directly; any other account is asked
// in a short-lived child process that takes on the account's user, group
// and supplementary groups (which needs root); a process that is not root
// cannot ask for another account and gets false for every path, so that
// nothing of another account is shown on a guess.
std::vector<bool> AccountCanRead(const UserAccount& account, const std::vector<std::string>& paths);

// Makes the calling thread, and only it, open files with the account's
// rights: its file-system user and group and its supplementary groups (the
// process and its other threads keep their own). Needs root, or the
// account being the process's own. False, with nothing changed, when the
// ids cannot be taken on. A thread that took them on must give them back
// with EndFileAccessAs before it does anything else.
bool BeginFileAccessAs(const UserAccount& account);
// Gives the calling thread back the process's own file rights; true when
// there was nothing to give back. False when they could not be restored.
bool EndFileAccessAs();
// Whether the calling thread acts with another account's file rights now
// (BeginFileAccessAs of an account other than the process's own); uid, when
// not null, receives that account's number.
bool IsFileAccessActive(uint32* uid = nullptr);
// For the process's own files (databases, logs, caches) in the middle of
// work for an account: SuspendFileAccessAs gives the calling thread its own
// file rights back and keeps the account's ids, so that ResumeFileAccessAs
// takes them on again without looking the account up. Suspend answers
// false, with nothing changed, when the thread acts for no account (then
// there is nothing to resume); it also answers false when the thread's own
// ids cannot be had back, and the thread still acts for the account.
// Resume answers false when the account's ids cannot be taken on again, or
// when the thread began acting for someone meanwhile and has not ended.
bool SuspendFileAccessAs();
bool ResumeFileAccessAs();

// The temporary folder: $TMPDIR when it is an absolute path, else "/tmp";
// always with a trailing '/'.
std::string TempDirectory();

}  // namespace port
