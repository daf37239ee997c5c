/*
 * Builds the lists of folders offered for backup: the common and program folders of one account,
 * the public folders and the mounted volumes. The builders look up the paths, cut the list through
 * KeepReadable to what the reader may open and return a heap list the caller owns. The remaining
 * functions thin out or judge such lists; CanShowOtherUsers builds one for other accounts in turn
 * to decide whether they can be offered.
 */
#include "backup/selection/CommonFolderInfo.h"

#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Users.h"
#include "foundation/port/Volumes.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberUsers.h"

namespace {

// Local paths of this platform.
constexpr char kCommonFolderSeparator = '/';

struct SpecialFolderRow {
  int csidl;
  const char* displayName;
  int ftype;
};

const SpecialFolderRow kUserFolders[] = {
    {CSIDL_DESKTOPDIRECTORY, "Desktop", kFolderDesktop},
    {CSIDL_PERSONAL, "Documents", kFolderDocuments},
    {CSIDL_MYPICTURES, "Pictures", kFolderPictures},
    {CSIDL_MYMUSIC, "Music", kFolderMusic},
    {CSIDL_MYVIDEO, "Video", kFolderVideo},
    {CSIDL_FONTS, "Fonts", kFolderFonts},
    {CSIDL_FAVORITES, "Favorites", kFolderFavorites},
};

const SpecialFolderRow kPublicFolders[] = {
    {CSIDL_COMMON_DOCUMENTS, "Documents", kFolderDocuments},
    {CSIDL_COMMON_PICTURES, "Pictures", kFolderPictures},
    {CSIDL_COMMON_MUSIC, "Music", kFolderMusic},
    {CSIDL_COMMON_VIDEO, "Video", kFolderVideo},
};

struct ProgramRow {
  int program;
  const char* displayName;
  int ftype;
};

// Several programs share the type kFolderMail, so only the display name tells their rows apart.
const ProgramRow kPrograms[] = {
    {port::kProgramFirefox, "Firefox Settings", kFolderFirefox},
    {port::kProgramMozillaThunderbird, "Mozilla Thunderbird", kFolderMail},
    {port::kProgramThunderbird, "Thunderbird", kFolderMail},
    {port::kProgramOutlookExpressMail, "Outlook Express", kFolderMail},
    {port::kProgramOutlook, "Outlook", kFolderMail},
    {port::kProgramWindowsMail, "Windows Mail", kFolderMail},
    {port::kProgramWindowsLiveMail, "Windows Live Mail", kFolderMail},
};

// Keeps the entries that reader may read; all of them go when the reader
// names no account.
void KeepReadable(CommonFolderList& list, const char* readerSID) {
  std::vector<std::string> paths;
  for (int i = 0; i < list.GetCount(); ++i) paths.emplace_back(static_cast<const char*>(list.GetAt(i)->path));
  const std::vector<bool> readable = CanUserReadPaths(readerSID != nullptr ? readerSID : "", paths);
  // Runs from the end because a removal moves the later entries down: taking 2 out of 0 to 4
  // shifts only 3 and 4, which have been tested already, and readable[i] still fits entry i.
  for (int i = list.GetCount() - 1; i >= 0; --i)
    if (!readable[static_cast<size_t>(i)]) list.RemoveAt(i);
}

}  // namespace

CommonFolderInfo::CommonFolderInfo(const char* path, const char* displayName, int ftype)
    : ftype(ftype), path(path), displayName(displayName) {}

CommonFolderInfo::CommonFolderInfo(const char* basePath, const char* subPath,
                                   const char* displayName, int ftype)
    : ftype(ftype), path(JoinPathWithSeparator(basePath, subPath, false)), displayName(displayName) {}

CommonFolderList* GetPlatformCommonFoldersList(const char* userSID, const char* readerSID) {
  auto list = std::make_unique<CommonFolderList>();
  if (userSID == nullptr) return list.release();
  for (const SpecialFolderRow& row : kUserFolders) {
    const CStr path = GetSpecialFolderByUserUTF8(row.csidl, userSID);
    if (!path.IsEmpty()) list->Add(new CommonFolderInfo(path, row.displayName, row.ftype));
  }
  for (const ProgramRow& row : kPrograms) {
    const CStr path = GetProgramDataFolderByUser(row.program, userSID);
    if (!path.IsEmpty()) list->Add(new CommonFolderInfo(path, row.displayName, row.ftype));
  }
  // Without a separate reader the list is cut by the user's own rights. The public and drive lists
  // have no such user to fall back on, so a null reader empties them.
  KeepReadable(*list, readerSID != nullptr ? readerSID : userSID);
  return list.release();
}

CommonFolderList* GetPlatformPublicFoldersList(const char* readerSID) {
  auto list = std::make_unique<CommonFolderList>();
  for (const SpecialFolderRow& row : kPublicFolders) {
    const CStr path = GetSpecialFolderPath(row.csidl);
    if (!path.IsEmpty()) list->Add(new CommonFolderInfo(path, row.displayName, row.ftype));
  }
  KeepReadable(*list, readerSID);
  return list.release();
}

CommonFolderList* GetPlatformDrivesList(const char* readerSID) {
  return GetPlatformDrivesListFrom(port::ListMountedVolumes(), readerSID);
}

CommonFolderList* GetPlatformDrivesListFrom(const std::vector<port::MountedVolume>& volumes, const char* readerSID) {
  // The file system type the online disks' FUSE driver mounts with.
  static constexpr char kOnlineDiskType[] = "fuse.orvane";
  auto list = std::make_unique<CommonFolderList>();
  for (const port::MountedVolume& volume : volumes) {
    // The type must match exactly, so other FUSE and network mounts stay in the list as drives.
    if (volume.fsType == kOnlineDiskType) continue;
    list->Add(new CommonFolderInfo(volume.mountPoint.c_str(), volume.label.c_str(), kFolderDrive));
  }
  KeepReadable(*list, readerSID);
  return list.release();
}

void RemoveNestedFolders(CommonFolderList& list) {
  // The index moves on only when the entry stays, as a removal puts the next entry in the same
  // place. /a/b goes when /a is listed, wherever either stands. Of two equal paths the first goes
  // and the second stays, since it then has no equal left.
  for (int i = 0; i < list.GetCount();) {
    const CStr& path = list.GetAt(i)->path;
    bool nested = false;
    // Without j != i each entry would match itself and be removed.
    for (int j = 0; j < list.GetCount() && !nested; ++j)
      nested = j != i && IsSameOrSubPath(list.GetAt(j)->path, path, kCommonFolderSeparator);
    if (nested) {
      list.RemoveAt(i);  // the list owns it: deleted
    } else {
      ++i;
    }
  }
}

bool HasEnoughUserFolders(const CommonFolderList& list) {
  int found = 0;
  for (int i = 0; i < list.GetCount(); ++i) {
    const CStr& path = list.GetAt(i)->path;
    // The font test looks at the end of the path only, so a folder named MyFonts is passed over
    // too.
    if (path.EndsWith("Fonts") || path.EndsWith("fonts") || !IsDirectoryUTF8(path)) continue;
    OV_DEBUG_PRINT(5, "Found user folder: %s", static_cast<const char*>(path));
    ++found;
  }
  return found >= 2;
}

bool CanShowOtherUsers(const char* ownSID) {
  if (!IsUserAdmin()) return false;
  TamberStringArray profiles(50, 25);
  ListUserProfiles(profiles);
  if (profiles.GetCount() < 2) return false;
  const CStr own(ownSID != nullptr ? ownSID : "");
  for (int i = 0; i < profiles.GetCount(); ++i) {
    const CStr& sid = *profiles.GetAt(i);
    if (sid.EqualsCStr(own)) continue;
    std::unique_ptr<CommonFolderList> folders(GetPlatformCommonFoldersList(sid, own));
    // One other account with fewer than two usable folders is enough to refuse them all. The list
    // is already cut to what the own user may read, so folders closed to that user count as
    // missing.
    if (!HasEnoughUserFolders(*folders)) return false;
  }
  return true;
}
