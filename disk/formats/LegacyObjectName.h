// Object names of the "1.0" storage format: one object per file, one
// placeholder per directory, flat escaped names that begin with the depth of
// the path (so a directory's direct children are exactly the objects under
// one prefix), and the attributes of an entry in the name of an empty
// ".attr" object.
//
//   file                 depth + E(path) + ".file"        /a/b.txt -> 2.a.b_-txt.file
//   directory            depth + E(path) + ".dir"         /a -> 1.a.dir, root -> 0.dir
//   attributes           entry's name + "." + A(attributes) + ".attr"
//   listing prefix       (depth + 1) + E(path + "/")      root -> 1. , /a -> 2.a.
//
// depth is the number of '/' in the path. E escapes '/' as '.', '.' as "_-",
// '_' as "__", keeps blank, '!', 35-41, 43-57 and 65-126, and writes every
// other byte as '_' and two lower-case hex digits. A (attributes) is E with
// '/' escaped as "_2f"; the attribute string is escaped without its final
// NUL, so the NULs between the parts appear as "_00".
//
// The 1.0 disk names its objects with these functions, and the file cache's
// import of its older layout decodes them. Every function is reentrant and
// keeps no state. Failures: OVException 13 xInvalidFilename.
#pragma once

#include "foundation/strings/CStr.h"

class LegacyObjectName {
 public:
  // Object types of a name.
  static constexpr int kDirectory = 0;
  static constexpr int kFile = 1;
  static constexpr int kFileAttributes = 2;
  static constexpr int kDirectoryAttributes = 3;

  // E (attributeMode false) or A (true) of length bytes of text; NUL bytes
  // count like any other byte.
  static CStr Escape(const char* text, int length, bool attributeMode);
  // The reverse of both: "__" -> '_', "_-" -> '.', '_' + two hex digits (either
  // case; another character counts as 0) -> that byte, '.' -> '/', anything
  // else unchanged. A '_' with fewer than two bytes after it is kept as it
  // is. The result may hold NUL bytes (Len() counts them).
  static CStr Decode(const char* text, int length);

  // The object name of path: ".dir" for types 0 and 3, ".file" for 1 and 2,
  // ".unknown" for any other type.
  static CStr GetObjectName(const char* path, int type);
  // The ".attr" object that carries the attribute string of a file or
  // directory.
  static CStr GetAttributesObjectName(const char* path, bool isDirectory, const CStr& attributes);
  // The prefix under which the direct children of a directory are listed.
  static CStr GetListingPrefix(const char* path);

  // Parses a listed object name into its path (the return value), *type
  // and, for attribute objects when attributes is not null, the attribute
  // string (NUL-terminated pairs; empty for the other types). kind must be 0
  // (an object, not a common prefix). Throws 13 xInvalidFilename "Wrong
  // object type (%d): %s", "Invalid PathFromName: %s", "Invalid
  // AttributePathFromName: %s", "Invalid attribute string: %s".
  static CStr GetPathFromObjectNameStatic(int kind, const char* objectName, int* type, CStr* attributes);

  // The strict check of a name's escapes used by the consistency check: after
  // each '_' comes '_', '-' or two lower-case hex digits. Throws 13
  // xInvalidFilename "Invalid escape sequence" (a name that ends early) or
  // "Invalid hex digits".
  static void CheckInvalidHexChars(const char* objectName);
};
