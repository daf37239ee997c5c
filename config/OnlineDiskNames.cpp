#include "config/OnlineDiskNames.h"

#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"

namespace {

// Only lower-case digits count: the names are built from lower-case MD5 hex,
// and a name with capitals was made by a user, so it is a Compatible disk.
bool IsLowerHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters and digits of ASCII; every byte of a multi-byte UTF-8 character
// counts as a letter so that a cut never splits one.
bool IsLetterOrDigit(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x80 || IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool Is10Name(const char* name) {
  int run = 0;
  while (IsLowerHexChar(name[run])) ++run;
  return run >= 17 && run <= 32 && name[run] == '-' && name[run + 1] != 0;
}

bool Is20Name(const char* name) {
  if (std::strncmp(name, "ov2-", 4) != 0) return false;
  for (int i = 4; i < 36; ++i) {
    if (!IsLowerHexChar(name[i])) return false;  // also stops at the end of the name
  }
  if (std::strncmp(name + 36, "-us", 3) != 0 && std::strncmp(name + 36, "-eu", 3) != 0) return false;
  return name[39] == 0 || name[39] == '/';
}

}  // namespace

int GetOnlineDiskTypeFromBucketName(const char* bucketName, const char* /*accessKey*/, int accountType) {
  if (accountType == 2) return kOnlineDisk20NX;
  const char* name = bucketName != nullptr ? bucketName : "";
  if (Is10Name(name)) return kOnlineDisk10;
  if (Is20Name(name)) return kOnlineDisk20;
  return kOnlineDiskCompatible;
}

CStr GetDisplayNameFromBucketName(const char* bucketName, const char* accessKey, int accountType) {
  const char* name = bucketName != nullptr ? bucketName : "";
  switch (GetOnlineDiskTypeFromBucketName(name, accessKey, accountType)) {
    case kOnlineDisk20NX:
      // "nxov2-" and the location with its '-'.
      return std::strlen(name) >= 9 ? CStr(name + 9) : CStr();
    case kOnlineDisk10: {
      const char* slash = std::strrchr(name, '/');
      if (slash != nullptr) return CStr(slash + 1);
      return CStr(std::strchr(name, '-') + 1);  // a 1.0 name always has its '-'
    }
    case kOnlineDisk20: {
      const char* slash = std::strrchr(name, '/');
      if (slash == nullptr) return CStr(name);
      const char* part = slash + 1;
      if (!IsDigit(*part)) return CStr(part);
      const char* after = part;
      while (IsDigit(*after)) ++after;
      // Digits are a sort prefix only when a separator follows them ("12-Photos"):
      // a name of digits only ("2010") or one that goes on with a letter
      // ("3DModels") is the user's whole name.
      if (*after == 0 || IsLetterOrDigit(*after)) return CStr(part);
      return CStr(after + 1);
    }
    default:
      return CStr(name);
  }
}

CStr GetBucketNameForType(const char* name, const char* accessKey, int type, bool european) {
  const char* diskName = name != nullptr ? name : "";
  CStr result;
  switch (type) {
    case kOnlineDiskCompatible:
      result = diskName;
      break;
    case kOnlineDisk10: {
      CStr hex;
      MD5HexOfString(accessKey, hex);
      unsigned char digest[16];
      HexToBytes(hex, digest);
      // Each byte without its leading zero: names made this way must stay
      // readable by every existing disk, so the short form is kept.
      for (unsigned char byte : digest) result.AppendFormat("%x", static_cast<unsigned>(byte));
      result += '-';
      result += diskName;
      break;
    }
    case kOnlineDisk20: {
      result = "ov2-";
      MD5HexOfString(accessKey, result);
      result += european ? "-eu/" : "-us/";
      result += diskName;
      break;
    }
    case kOnlineDisk20NX:
      result = european ? "nxov2-eu-" : "nxov2-us-";
      result += diskName;
      break;
    default:
      OV_ASSERT(0);
  }
  return result;
}
