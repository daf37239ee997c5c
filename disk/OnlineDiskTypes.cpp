/*
 * Answers questions about online disks from a type number or a name: the type's label, a bucket's
 * region, its server's host name and the parts of an archive file name. The functions are
 * independent of each other except for the domain suffix, a process-wide setting that
 * SetKestrumDomainSuffix changes and later host names pick up. Bucket names too short to have a
 * region, and disk types without one, are reported as an OVException.
 */
#include "disk/OnlineDiskTypes.h"

#include <cstring>

#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberText.h"
#include "net/ServiceSetting.h"
#include "net/TamberWebServices.h"

namespace {

struct TypeNames {
  const char* shortName;
  const char* displayName;
};

// The type number is the index into this table, so the order of the rows must follow the values of
// the type constants.
constexpr TypeNames kTypeNames[] = {
    {"Compatible", "Compatible"},
    {"1.0", "Orvane 1.0"},
    {"2.0", "Orvane 2.0"},
    {"2.0NX", "Orvane 2.0NX"},
};
constexpr TypeNames kUnknownType = {"Unknown", "Unknown Type"};

const TypeNames& NamesOf(int type) {
  // Both results have static storage, so the name pointers handed out stay valid and need no
  // freeing.
  if (type < 0 || type >= static_cast<int>(sizeof kTypeNames / sizeof kTypeNames[0])) return kUnknownType;
  return kTypeNames[type];
}

// "ov2-" + 32 hex digits + "-": the region follows.
constexpr int kS3LocationOffset = 37;
// "nxov2-": the region follows.
constexpr int kNXLocationOffset = 6;

int LocationAt(const char* bucketName, int offset) {
  // The name is long enough to hold at least one character of the region;
  // a second one may be its end.
  return std::strncmp(bucketName + offset, "eu", 2) == 0 ? kBucketLocationEU : kBucketLocationUS;
}

void ThrowNameTooShort(const char* bucketName) {
  throw OVException(xInvalidBucketName, __FILE__, __LINE__, OV_FUNCTION, "xInvalidBucketName",
                    static_cast<const OVException*>(nullptr), bucketName);
}

ServiceSetting& KestrumDomainSuffix() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static ServiceSetting setting(".kestrum.orvane.net");
  return setting;
}

constexpr char kArchiveWord[] = "ARCHIVE";
constexpr char kHiddenArchiveWord[] = "._ARCHIVE";

}  // namespace

const char* GetOnlineDiskTypeShortName(int type) { return NamesOf(type).shortName; }

const char* GetOnlineDiskTypeName(int type) { return NamesOf(type).displayName; }

int GetS3BucketLocationFromPath(const char* bucketName) {
  const char* name = bucketName != nullptr ? bucketName : "";
  // Names of 36 characters or fewer throw, which keeps the read at offset 37 from starting beyond
  // the closing NUL. A null name counts as empty and throws too.
  if (std::strlen(name) <= kS3LocationOffset - 1) ThrowNameTooShort(name);
  return LocationAt(name, kS3LocationOffset);
}

int GetNXBucketLocationFromPath(const char* bucketName) {
  const char* name = bucketName != nullptr ? bucketName : "";
  if (std::strlen(name) <= kNXLocationOffset - 1) ThrowNameTooShort(name);
  return LocationAt(name, kNXLocationOffset);
}

int GetBucketLocationFromBucket(int accountType, const char* bucketName, const char* accessKey) {
  // The type is worked out from the bucket name, access key and account type together; only the
  // two types handled here have a region in the name.
  switch (GetOnlineDiskTypeFromBucketName(bucketName, accessKey, accountType)) {
    case kOnlineDisk20:
      return GetS3BucketLocationFromPath(bucketName);
    case kOnlineDisk20NX:
      return GetNXBucketLocationFromPath(bucketName);
    default:
      throw OVException(xNotSupported, __FILE__, __LINE__, OV_FUNCTION, "xNotSupported",
                        static_cast<const OVException*>(nullptr),
                        "Unable to get a location for this online disk type");
  }
}

CStr GetKestrumServerHostName(const char* bucketName, unsigned serverCount) {
  const char* name = bucketName != nullptr ? bucketName : "";
  // Only a 2.0 bucket name has its region at characters 38 and 39.
  const bool european = std::strlen(name) >= 38 && std::strncmp(name + kS3LocationOffset, "eu", 2) == 0;
  // The number is derived from the name and serverCount, so a bucket stays on its server only
  // while the count is unchanged.
  const unsigned server = HashStringNoCase(name, serverCount);
  CStr host;
  // Server 3 gives "s3" or, for a European bucket, "eu-s3", followed by the suffix. The cast is
  // needed because Format takes variable arguments, and the temporary suffix lives until the call
  // ends.
  host.Format("%ss%u%s", european ? "eu-" : "", server, static_cast<const char*>(GetKestrumDomainSuffix()));
  return host;
}

void SetKestrumDomainSuffix(const char* suffix) { KestrumDomainSuffix().Set(suffix); }

CStr GetKestrumDomainSuffix() { return KestrumDomainSuffix().Get(); }

void DeleteFoundBucketList(FoundBucketInfoList** list) {
  // The pointer is set to null at the end, so a second call on the same variable does nothing.
  if (list == nullptr || *list == nullptr) return;
  (*list)->RemoveAll(true);
  delete *list;
  *list = nullptr;
}

int CompareBucketConfigsByDisplayName(const BucketConfig* a, const BucketConfig* b) {
  const int order = CompareStringsNoCase(a->GetDisplayName(), b->GetDisplayName());
  // Reduces the comparison to exactly -1, 0 or 1.
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

bool ParseArchiveFileName(const char* name, bool* hidden, int64* time, CStr* plainName) {
  if (name == nullptr) return false;
  int64 archiveTime = 0;
  if (!DirectoryEntry::ParseArchiveName(name, &archiveTime, plainName)) return false;
  // hidden and time are written only after the name has parsed; on failure both keep the caller's
  // values.
  if (hidden != nullptr) *hidden = std::strncmp(name, kHiddenArchiveWord, sizeof kHiddenArchiveWord - 1) == 0;
  if (time != nullptr) *time = archiveTime;
  return true;
}

bool ParseArchiveDisplayName(const char* name, CStr* text) {
  if (name == nullptr) return false;
  bool hidden = false;
  if (std::strncmp(name, kHiddenArchiveWord, sizeof kHiddenArchiveWord - 1) == 0) {
    hidden = true;
  } else if (std::strncmp(name, kArchiveWord, sizeof kArchiveWord - 1) != 0) {
    return false;
  }
  // Only the first dash separates, so "ARCHIVE1700000000-my-file" gives "my-file". What stands
  // between the word and the dash is not checked, which makes this looser than
  // ParseArchiveFileName.
  const char* dash = std::strchr(name, '-');
  if (dash == nullptr) return false;
  if (text != nullptr) {
    *text = hidden ? "._" : "";
    *text += dash + 1;
  }
  return true;
}

CStr GetArchiveDisplayName(const char* name) {
  CStr text;
  // A name that is not in archive form is returned unchanged, and null becomes an empty text.
  if (ParseArchiveDisplayName(name, &text)) return text;
  return CStr(name != nullptr ? name : "");
}

bool IsHiddenArchiveName(const char* name) {
  // The same prefix and dash tests as in ParseArchiveDisplayName; the two must change together, or
  // a name could be hidden here yet have no display name there.
  return name != nullptr && std::strncmp(name, kHiddenArchiveWord, sizeof kHiddenArchiveWord - 1) == 0 &&
         std::strchr(name, '-') != nullptr;
}

CStr GetLocalParentDirectory(const char* path, bool throwIfNone) {
  // Local paths are split at '\\' and remote ones at '/'; the two functions differ in nothing
  // else.
  return GetParentDirectory(path, throwIfNone, '\\');
}

CStr GetRemoteParentDirectory(const char* path, bool throwIfNone) {
  return GetParentDirectory(path, throwIfNone, '/');
}
