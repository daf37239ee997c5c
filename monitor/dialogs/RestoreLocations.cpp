/*
 * Maps a path on the online disk back to the folder it came from, and converts between the time
 * boxes and a moment in Unix seconds. GetAutoRestoreLocation first strips the archive folder, then
 * answers with a remote path or looks through the folders of the backup jobs, and falls back to
 * LegacyLocation when none of them holds the path. MakeAsOfTimeBoxes and AsOfHour are inverses for
 * the hour, and the hour from AsOfHour is in the form LocalMomentToUnix takes. The remaining
 * functions check a typed folder and build message texts.
 */
#include "monitor/dialogs/RestoreLocations.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPortable.h"

namespace {

std::string Replaced(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// The local folder of a legacy backup path "/backups/<computer>/<rest>",
// "" when path is not one or names nothing on the platform.
std::string LegacyLocation(const std::string& path, int platform) {
  static const std::string kPrefix = "/backups/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  const size_t slash = path.find('/', kPrefix.size());
  if (slash == std::string::npos) return {};
  const std::string rest = path.substr(slash + 1);
  // Outside Windows the rest is the path itself, given a leading '/' if it lacks one:
  // "/backups/pc/srv/data" becomes "/srv/data".
  if (platform != 0) return rest.compare(0, 1, "/") == 0 ? rest : "/" + rest;
  if (rest.empty()) return {};
  // On Windows the first part must be a single drive letter: "/backups/pc/C/Docs/a.txt" leaves
  // "C/Docs/a.txt" and gives "c:\Docs\a.txt". A longer first part such as "Docs/a.txt" gives "".
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
  if (letter < 'a' || letter > 'z') return {};
  if (rest.size() == 1) return std::string(1, letter) + ":\\";
  if (rest[1] != '/') return {};
  return std::string(1, letter) + ":\\" + Replaced(rest.substr(2), '/', '\\');
}

}  // namespace

CStr GetAutoRestoreLocation(BucketConfig& bucket, int platform, int type, const char* remotePath, bool remote) {
  std::string path = remotePath != nullptr ? remotePath : "";
  const std::string archive = static_cast<const char*>(bucket.archivePath.GetValue());
  if (type == 2) {
    if (path.size() < archive.size()) {
      OV_THROW(xAssertFailed, "remotePath.GetLength() >= archivePath.GetLength()");
    }
    path.erase(0, archive.size());
  } else if (type == 1 && !archive.empty() && path.compare(0, archive.size(), archive) == 0) {
    path.erase(0, archive.size());
  }
  // Type 0 ignores remote and goes on to the local lookup.
  if (type != 0 && remote) return CStr((path + "/").c_str());

  const char separator = PathSeparatorForPlatform(platform);
  std::string base;
  std::string directory;
  bool found = false;
  for (BackupJobConfig* job = bucket.backupJobs.GetFirst(); job != nullptr; job = bucket.backupJobs.GetNext(job)) {
    for (BackupDirectoryConfig* folder = job->backupDirectories.GetFirst(); folder != nullptr;
         folder = job->backupDirectories.GetNext(folder)) {
      const std::string candidate = static_cast<const char*>(folder->basePath.GetValue());
      if (candidate.empty()) continue;
      // The folder itself (its basePath without the trailing '/') or a path
      // below it; a sibling that only begins with the same letters
      // ("/Docs2" beside "/Docs/") is not inside it.
      const std::string bare = candidate.back() == '/' ? candidate.substr(0, candidate.size() - 1) : candidate;
      if (path != bare && path.compare(0, bare.size() + 1, bare + "/") != 0) continue;
      // The longest basePath wins whatever the order of the jobs, so a nested "/Docs/Work/" beats
      // "/Docs/". Between equal lengths the first one met stays.
      if (!found || candidate.size() > base.size()) {
        base = candidate;
        directory = static_cast<const char*>(folder->directoryName.GetValue());
        found = true;
      }
    }
  }
  std::string location;
  if (found) {
    // With basePath "/Docs/" and directoryName "C:\Data", "/Docs/a/b.txt" leaves "a/b.txt" and
    // gives "C:\Data\a\b.txt". For "/Docs" itself the rest is empty and the answer is "C:\Data\".
    const std::string rest = path.size() > base.size() ? path.substr(base.size()) : std::string();
    location = directory;
    // A basePath without a trailing '/' leaves the slash at the front of rest, so that slash
    // serves as the separator and one ending directoryName is dropped.
    if (!rest.empty() && rest[0] == '/') {
      if (!location.empty() && location.back() == separator) location.pop_back();
    } else {
      location += separator;
    }
    location += rest;
    location = Replaced(location, '/', separator);
  } else {
    location = LegacyLocation(path, platform);
  }
  return CStr(location.c_str());
}

AsOfTimeBoxes MakeAsOfTimeBoxes(int hour, int minute, bool twentyFourHour) {
  AsOfTimeBoxes boxes;
  char text[8];
  if (twentyFourHour) {
    for (int h = 0; h < 24; ++h) {
      std::snprintf(text, sizeof text, "%02d", h);
      boxes.hours.push_back(text);
    }
    std::snprintf(text, sizeof text, "%02d", hour);
    boxes.hour = text;
  } else {
    for (int h = 1; h <= 12; ++h) boxes.hours.push_back(std::to_string(h));
    // Midnight and noon both show as 12 and differ only in the half: 0 is 12 AM, 12 is 12 PM, 13
    // is 1 PM.
    const int shown = hour >= 13 ? hour - 12 : (hour == 0 ? 12 : hour);
    boxes.hour = std::to_string(shown);
    boxes.halves = {"AM", "PM"};
    boxes.half = hour > 11 ? "PM" : "AM";
  }
  for (int m = 0; m < 60; m += 5) {
    std::snprintf(text, sizeof text, "%02d", m);
    boxes.minutes.push_back(text);
  }
  // Rounded down to a step of five so that the value is one of the entries above: 47 gives "45".
  std::snprintf(text, sizeof text, "%02d", minute - minute % 5);
  boxes.minute = text;
  return boxes;
}

int AsOfHour(const char* hourText, const char* half) {
  int hour = hourText != nullptr ? std::atoi(hourText) : 0;
  if (half == nullptr || *half == '\0') return hour;
  if (std::strcmp(half, "AM") == 0) return hour == 12 ? 0 : hour;
  // 12 PM stays 12, while 1 PM becomes 13.
  return hour == 12 ? hour : hour + 12;
}

int64 LocalMomentToUnix(int year, int month0, int day, int hour, int minute) {
  std::tm moment{};
  moment.tm_year = year - 1900;
  moment.tm_mon = month0;
  moment.tm_mday = day;
  moment.tm_hour = hour;
  moment.tm_min = minute;
  moment.tm_sec = 0;
  // A negative value makes mktime work out itself whether summer time applies at that date.
  moment.tm_isdst = -1;
  return static_cast<int64>(std::mktime(&moment));
}

CStr DescribeFoldersWithoutOrigin(const std::vector<std::string>& folders) {
  if (folders.empty()) return CStr();
  std::string names;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) names += "\n";
    names += folders[i];
  }
  CStr text;
  text.Format("These folders have no original location and were not added:\n%s", names.c_str());
  return text;
}

bool IsAbsoluteLocalFolder(const char* folder, int platform) {
  const std::string path = folder != nullptr ? folder : "";
  if (platform != 0) return !path.empty() && path[0] == '/';
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  // At least three characters are needed, so "C:" and the drive-relative "C:docs" are refused.
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2])) {
    return true;
  }
  // The third character must not be a separator: "\\server" passes, "\\\server" does not.
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

std::string RelativeFolderRefusal(const char* folder, int platform) {
  return std::string(folder != nullptr ? folder : "") +
         (platform != 0 ? ": Path must be absolute and begin with /" : ": Path must be absolute");
}
