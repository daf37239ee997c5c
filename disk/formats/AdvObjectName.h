// The object layout of a 2.0 online disk: a whole file tree in one flat
// bucket, no object ever named by its path.
//
// Every file and directory has a marker, 32 lower-case hex characters made
// when it is created (the first 8 are the creation time, its four bytes low
// byte first; the rest are random). Each entry is one small pointer object
//
//   <parentMarker>/<marker>/dir/<name>[/<attributes>]
//   <parentMarker>/<marker>/file/<name>/<size>/<blockSize>[/<attributes>]
//
// whose content (16 random bytes) carries nothing but a fresh ETag; a file's
// bytes live in the data object "FILES/<marker>/0". Entries of the root have
// the parent marker "ROOT"; the root itself has no pointer, its change token
// is the object "0.dir". A directory's children are the objects below
// "<marker>/", so a rename or move rewrites one pointer whatever lies below.
//
// With name encryption the name token is the AES-256-CBC encryption of the
// zero-padded UTF-8 name under the disk's name key, with the IV taken from
// the entry's own marker, written in base64 with '[' for 62, ']' for 63 and
// '_' as padding. Attribute pairs ("key" NUL "value" NUL ...) are escaped
// into one token without '/'.
//
// The pieces here are stateless: the disk (OrvaneAdv) reaches them as its
// own static operations and passes its name key where one is needed.
//
// Thread rule: every function is re-entrant. Failures are OVException with
// the codes named at each function; outside bytes (listed object names) are
// only ever read through ParseAdvObject and DecodeAttributes, which stay
// inside their input whatever it holds.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

// Characters of a marker, without its terminator.
inline constexpr int STANDARD_MARKER_LENGTH = 32;
// The parent marker of entries of the root directory.
inline constexpr char kRootMarker[] = "ROOT";
// The root directory's change token object.
inline constexpr char kRootTokenObject[] = "0.dir";
// Object names from this length on are refused when parsed.
inline constexpr int kMaxAdvObjectNameLength = 1024;
// Bytes of the name key (AES-256).
inline constexpr int kAdvNameKeyLength = 32;

// ParseAdvObject's results.
inline constexpr int kAdvPointerObject = 0;
inline constexpr int kAdvDataObject = 1;

// An object name split into its fields. The texts point into buffer.
struct AdvObjectFields {
  char buffer[kMaxAdvObjectNameLength];
  const char* parentMarker = nullptr;
  const char* marker = nullptr;
  // Writable: DecryptName works on it in place. Empty, never null, after a
  // successful parse.
  char* name = nullptr;
  bool isDirectory = false;
  int64 size = 0;
  // The block size of a pointer, the block number of a data object.
  int32 blockSize = 0;
  // The escaped attribute text, or null when the name has none.
  const char* attributes = nullptr;
};

// Splits objectName into fields; returns kAdvPointerObject (also for
// "0.dir", the root: markers "ROOT", empty name, a directory) or
// kAdvDataObject ("FILES/<marker>/<block>"). Throws OVException 13
// "xInvalidFilename" "Object name too long: %s" for 1024 bytes or more, and
// "Invalid object name: %s" when a marker, the kind, the size, the block
// size or the block number is missing (an empty token counts as missing).
int ParseAdvObject(const char* objectName, AdvObjectFields* fields);

// The stateless operations of the 2.0 layout; OrvaneAdv inherits them, so
// callers name them OrvaneAdv::CreateMarker and so on.
struct AdvObjectLayout {
  // Writes a new marker and its terminator into out (33 bytes). Throws 89
  // "xAssertFailed" "counter.Len() < STANDARD_MARKER_LENGTH" should the time
  // text not fit.
  static void CreateMarker(char* out);
  // "FILES/<marker>/<blockNumber>". Throws 121 "xInvalidMarker" "Null marker
  // in GetObjectNameForFile" for a null marker.
  static CStr GetObjectNameForFile(const char* marker, int blockNumber);
  // A pointer object name. nameKey null: the name goes in as it is; else the
  // encrypted token. size and blockSize are written for files only, the
  // attributes only when there are pairs.
  static CStr BuildPointerObjectName(const char* name, const char* marker, const char* parentMarker,
                                     bool isDirectory, int64 size, int32 blockSize, const CStr* attributes,
                                     const unsigned char* nameKey);
  // The escaped token of attribute pairs: NUL -> '-', '-' -> "_-", '_' ->
  // "__", control bytes, 0x3A-0x40, bytes above 0x7E, '*', '"', '/' and '\'
  // -> '_' and two lower-case hex digits; the final NUL is not written.
  static CStr EncodeAttributes(const CStr& pairs);
  // The pairs of an escaped token (a NUL is added when the text does not end
  // with one; a text ending in '-' ends in a pair whose value is empty).
  // Throws 13 "xInvalidFilename" "Invalid attribute string: %s" when the NULs
  // do not make whole pairs.
  static CStr DecodeAttributes(const char* escaped);
  // The IV of a name: each pair of marker characters as one byte (hex
  // digits of either case; any other character counts as 0), at most 16
  // bytes, the rest 0.
  static void MarkerToIV(const char* marker, unsigned char iv[16]);
  // The encrypted name token of name for an entry with that marker; "" for
  // an empty name. Throws 1 "xFailed" when the cipher library refuses.
  static CStr EncryptName(const char* name, const char* marker, const unsigned char* nameKey);
  // Decrypts an encrypted name token in place: after the call name holds
  // the plain name, ended by the first NUL. Whole cipher blocks only; a
  // token shorter than 4 characters becomes empty. Returns false when the
  // deciphered bytes hold a NUL inside the name (a byte other than NUL
  // after the first NUL): the names this layout writes are followed by zero
  // padding only, so such a token is damaged and its text up to the NUL is
  // not its name. Throws 1 "xFailed" when the cipher library refuses.
  static bool DecryptName(char* name, const char* marker, const unsigned char* nameKey);
  // Whether a listed name, plain or deciphered, can be the last component
  // of a path: not empty, not "." or "..", without '/'. Any other name
  // would make an entry path that names another place ("/d/..", "/d/") or
  // a deeper one ("/d/a/b").
  static bool IsEntryName(const char* name);
};
