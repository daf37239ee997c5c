// The folders the backup selection offers besides whole drives: a user's
// desktop, documents, pictures, music, video and fonts, the data folders of
// common browsers and mail programs, the public folders shared by all users
// (none on this platform), and the mounted file systems as drives; and
// whether the dialog offers other users' folders at all.
//
// Users are named by the string SID of their account (TamberUsers.h). On
// this platform the service runs as root and could read every user's
// folders, so every list is cut to what a reader may read with the reader's
// own rights: a user's selection never shows, or tells of the existence of,
// a folder that user cannot read.
//
// Every call builds a fresh list; the caller owns and deletes it. Any
// thread; nothing throws except an allocation failure.
#pragma once

#include <vector>

#include "foundation/containers/TamberArray.h"
#include "foundation/port/Volumes.h"
#include "foundation/strings/CStr.h"

// The ftype of an entry (and folderType of a tree node): the monitor picks
// the node's icon by it.
enum CommonFolderType {
  kFolderPlain = 0,  // a plain folder or share
  kFolderDrive = 1,
  kFolderFavorites = 2,
  kFolderVideo = 3,
  kFolderPictures = 4,
  kFolderMail = 5,
  kFolderDocuments = 6,
  kFolderFirefox = 7,
  kFolderDesktop = 8,
  kFolderMusic = 9,
  kFolderFonts = 10,
};

struct CommonFolderInfo {
  CommonFolderInfo(const char* path, const char* displayName, int ftype);
  // basePath and subPath joined with this platform's separator.
  CommonFolderInfo(const char* basePath, const char* subPath, const char* displayName, int ftype);

  int ftype;
  CStr path;
  CStr displayName;
};

// Owns its entries (capacity 50, growth 25 %).
class CommonFolderList : public TamberArray<CommonFolderInfo> {
 public:
  CommonFolderList() : TamberArray<CommonFolderInfo>(true, 50, 25) {}
};

// The user's common folders in the order Desktop, Documents, Pictures,
// Music, Video, Fonts, Favorites, then the browser and mail programs
// (Firefox Settings, Mozilla Thunderbird, Thunderbird, and the Windows mail
// programs where they run), each where the user's settings or the usual
// place put it. Only the entries that readerSID may read are kept (a null
// reader is the user itself; a text that names no account reads nothing),
// so each entry is an existing folder.
CommonFolderList* GetPlatformCommonFoldersList(const char* userSID, const char* readerSID = nullptr);

// The folders shared by all users ("Documents", "Pictures", "Music",
// "Video") that readerSID may read; this platform has none.
CommonFolderList* GetPlatformPublicFoldersList(const char* readerSID);

// The mounted file systems (port::ListMountedVolumes) that readerSID may
// read, as drives: path the mount point, displayName its label ("" when
// unknown), ftype kFolderDrive.
// Online disks of this program, whichever service mounted them (type
// "fuse.orvane"), are left out: a disk backed up into a vault would be read
// back from the storage it came from.
CommonFolderList* GetPlatformDrivesList(const char* readerSID);
// The same over given volumes.
CommonFolderList* GetPlatformDrivesListFrom(const std::vector<port::MountedVolume>& volumes, const char* readerSID);

// Removes (and deletes) every entry whose path is the same as, or lies
// below, another entry's path; of two equal paths the first goes.
void RemoveNestedFolders(CommonFolderList& list);

// Whether the dialog offers other users: only when this process may act
// for every user (root), there are at least two user profiles, and every
// other user has at least two existing common folders besides Fonts that
// the own user (ownSID) may read.
bool CanShowOtherUsers(const char* ownSID);

// True when list holds at least two existing folders whose path does not
// end with "Fonts" or "fonts" (each logged at debug level 5).
bool HasEnoughUserFolders(const CommonFolderList& list);
