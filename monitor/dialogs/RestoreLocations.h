// What the network-drive restore dialog decides apart from its window: the
// local (or remote) folder a file of the online disk came from, the "Backup
// as of:" time boxes in the user's clock style and the moment they name.
//
// Thread rule: none of these keeps state; any thread (the configuration
// passed in must not change meanwhile).
#pragma once

#include <string>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class BucketConfig;

// Where remotePath of the online disk goes back to. type is the restore
// view (0 current files, 1 as of a moment, 2 deleted files and previous
// versions); in view 2 the path must lie in the archive folder (89
// xAssertFailed otherwise) and in 1 it may. With remote (views 1 and 2) the
// answer is the path on the online disk with a trailing '/'; otherwise the
// local folder of the backed-up folder that holds it (the longest basePath
// wins), else the folder a legacy "/backups/<computer>/..." path names, in
// the separator of the service's platform; "" when there is none.
CStr GetAutoRestoreLocation(BucketConfig& bucket, int platform, int type, const char* remotePath, bool remote);

// Whether a folder typed for "This local folder:" names one place whatever
// the service's working folder is: on a Windows service (platform 0) a
// drive letter with ":\" or ":/", or a network share ("\\server\share");
// elsewhere a path that begins with '/'. Never fails.
bool IsAbsoluteLocalFolder(const char* folder, int platform);

// The refusal of a folder that is not absolute, "%s" replaced by the
// folder: "%s: Path must be absolute and begin with /", or on a Windows
// service "%s: Path must be absolute".
std::string RelativeFolderRefusal(const char* folder, int platform);

// The entries and values of the "Backup as of:" time boxes at hour:minute.
struct AsOfTimeBoxes {
  std::vector<std::string> hours;
  std::vector<std::string> minutes;
  std::vector<std::string> halves;  // "AM", "PM"; empty with a 24-hour clock
  std::string hour;
  std::string minute;
  std::string half;
};
AsOfTimeBoxes MakeAsOfTimeBoxes(int hour, int minute, bool twentyFourHour);

// The hour of the day the boxes name: half null or empty for a 24-hour
// clock; "AM" turns 12 into 0, any other half adds 12 to hours but 12.
int AsOfHour(const char* hourText, const char* half);

// Unix seconds of a local date and time (second 0); the zone's rules at
// that date decide summer time.
int64 LocalMomentToUnix(int year, int month0, int day, int hour, int minute);

// With several folders restored to their original places, a folder that
// has none is left out; the box text naming them ("" for none).
CStr DescribeFoldersWithoutOrigin(const std::vector<std::string>& folders);
