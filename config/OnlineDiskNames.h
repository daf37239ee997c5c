// The names of online disks in storage: which storage format a bucket name
// stands for, the bucket name that a format gives a disk, and the name the
// user sees.
//
// Storage formats (the "type" of an online disk):
//   0 "Compatible": the bucket is named by the user;
//   1 "1.0": hex of MD5(access key), '-', name;
//   2 "2.0" on Amazon S3: "ov2-", MD5 hex of the access key, "-us" or "-eu",
//     then '/' and the disk's folder inside the bucket;
//   3 "2.0" on Nimbox: "nxov2-us-" or "nxov2-eu-" and the name.
//
// Every function is re-entrant and may be called from any thread.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

// Storage formats.
enum OnlineDiskType : int32 {
  kOnlineDiskCompatible = 0,
  kOnlineDisk10 = 1,
  kOnlineDisk20 = 2,
  kOnlineDisk20NX = 3,
};

// The storage format of a bucket name: 3 for every name when accountType is
// 2 (Nimbox); 1 for 17 to 32 characters of "abcdef0123456789", '-' and at
// least one more character; 2 for "ov2-", 32 characters of
// "abcdef0123456789", "-us" or "-eu", then the end or '/'; 0 otherwise.
// accessKey is not used. Null names count as empty. Never fails.
int GetOnlineDiskTypeFromBucketName(const char* bucketName, const char* accessKey, int accountType);

// The name the user sees for a bucket name, by its format: 0 the name
// unchanged; 3 the name without its first 9 characters ("nxov2-us-"), empty
// when it is shorter; 1 the part after the last '/', or without '/' after the
// first '-'; 2 the part after the last '/', where a leading run of digits
// is dropped together with the one character after it only when that
// character is neither a letter nor a digit ("12-Photos" shows "Photos";
// "12Photos" and "2010" stay whole). A 2.0 name without '/' stays
// unchanged. Bytes of multi-byte characters count as letters, so a
// character is never cut in half. Never fails.
CStr GetDisplayNameFromBucketName(const char* bucketName, const char* accessKey, int accountType);

// The bucket name of a disk called name in a format:
//   0 name;
//   1 each byte of MD5(accessKey) as "%x" (no leading zero), '-', name;
//   2 "ov2-", the lower-case MD5 hex of accessKey, '-', "eu" or "us", '/', name;
//   3 "nxov2-", "eu-" or "us-", name.
// Any other type throws OVException 89 "xAssertFailed".
CStr GetBucketNameForType(const char* name, const char* accessKey, int type, bool european);
