// What the name of an online disk's bucket tells about the disk: the names of
// the four storage formats, the region (US or Europe) a 2.0 bucket name
// carries, the helper-server host of a disk found in the user's own S3
// account, the names the version archive gives archived copies, and the
// parent of a local or remote path.
//
// The rules that tell the format of a bucket name, build the bucket name of
// a format and give the name shown to the user live with the configuration
// (config/OnlineDiskNames.h), which needs them before any disk exists; this
// header builds on them.
//
// Thread rule: every function is re-entrant; the helper domain suffix is a
// process-wide setting safe to change while others read it.
#pragma once

#include "config/OnlineDiskNames.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class BucketConfig;
class FoundBucketInfoList;

// Regions of a bucket; the value doubles as an is-Europe flag.
inline constexpr int kBucketLocationUS = 0;
inline constexpr int kBucketLocationEU = 1;

// "Compatible", "1.0", "2.0", "2.0NX"; "Unknown" for any other type.
const char* GetOnlineDiskTypeShortName(int type);
// "Compatible", "Orvane 1.0", "Orvane 2.0", "Orvane 2.0NX"; "Unknown Type"
// for any other type.
const char* GetOnlineDiskTypeName(int type);

// Region of a 2.0 S3 bucket name ("ov2-" + 32 hex + "-" + "us"/"eu" ...):
// kBucketLocationEU when the two characters after the first 37 are "eu".
// Throws OVException 128 "xInvalidBucketName" for a name of 36 characters or
// fewer (null counts as empty).
int GetS3BucketLocationFromPath(const char* bucketName);
// Region of a 2.0 Nimbox container name ("nxov2-" + "us"/"eu" + "-" ...):
// kBucketLocationEU when the two characters after the first 6 are "eu".
// Throws 128 "xInvalidBucketName" for a name of 5 characters or fewer.
int GetNXBucketLocationFromPath(const char* bucketName);
// Region of a disk from its bucket name alone, without asking the storage:
// the format (GetOnlineDiskTypeFromBucketName) picks the rule above. Throws
// 87 "xNotSupported" "Unable to get a location for this online disk type"
// for the formats that carry no region (Compatible, 1.0), and 128 as above.
int GetBucketLocationFromBucket(int accountType, const char* bucketName, const char* accessKey);

// The helper-server host of a disk found in the user's own S3 account:
// ("eu-" for a 2.0 bucket name in Europe) + "s" + the case-insensitive hash
// of the bucket name modulo serverCount (no modulo for 0) + the helper
// domain suffix. Never throws.
CStr GetKestrumServerHostName(const char* bucketName, unsigned serverCount);
// The helper domain suffix (default ".kestrum.orvane.net"); null or ""
// restores the default. The manager sets it from the installation's
// settings.
void SetKestrumDomainSuffix(const char* suffix);
CStr GetKestrumDomainSuffix();

// Removes and deletes every entry of *list, deletes the list and sets
// *list to null; nothing when list or *list is null.
void DeleteFoundBucketList(FoundBucketInfoList** list);
// Sort callback of the monitor's disk lists: the display names compared
// without regard to ASCII case; -1, 0 or 1. Throws what
// BucketConfig::GetDisplayName throws.
int CompareBucketConfigsByDisplayName(const BucketConfig* a, const BucketConfig* b);

// ---- Names of archived versions ----------------------------------------------
// An archived copy of a file N is "ARCHIVE" + digits + "-" + N, of a
// companion "._N" it is "._ARCHIVE" + digits + "-" + N; the digits are the
// archive time in Unix seconds.

// True for such a name (at least one digit, then '-'). hidden: the "._" form;
// time: the digits (the largest int64 when they overflow it); plainName (may
// be null): the text after the '-', with "._" in front for the hidden form.
bool ParseArchiveFileName(const char* name, bool* hidden, int64* time, CStr* plainName);
// The looser reading that only wants the display text: true when the name
// begins with "ARCHIVE" or "._ARCHIVE" and holds a '-'; text is what follows
// the first '-', with "._" in front for the "._ARCHIVE" form.
bool ParseArchiveDisplayName(const char* name, CStr* text);
// That text, or the name unchanged when it is not such a name.
CStr GetArchiveDisplayName(const char* name);
// True when the name begins with "._ARCHIVE" and holds a '-'.
bool IsHiddenArchiveName(const char* name);

// ---- Parents of paths --------------------------------------------------------
// The text before the last separator ('/' for a remote path, '\' for a
// local path of the Windows peers): the parent of "/a/b/c" is "/a/b". A path
// without separator gives "" or, with throwIfNone, throws 14
// "xInvalidDirectory" "Path separator not found in \"%s\"".
CStr GetLocalParentDirectory(const char* path, bool throwIfNone);
CStr GetRemoteParentDirectory(const char* path, bool throwIfNone);
