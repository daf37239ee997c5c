/*
 * Turns paths and attribute strings into flat object names and back. The name builders and the
 * listing prefix start with the slash count and run their text through one escaping routine, so
 * every '.' left in a built name is a separator: an escaped slash or the start of a further part.
 * The parser relies on this: it finds the suffixes from the right end and the path from the first
 * dot, then decodes the pieces between them. Decoding is lenient, and the separate escape check is
 * the strict one.
 */
#include "disk/formats/LegacyObjectName.h"

#include <cstring>

#include "foundation/errors/OVException.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Bytes that stand for themselves in an object name.
bool IsPlainNameByte(unsigned char c) {
  // Left out between 32 and 126 are 34 ('"'), 42 ('*') and 58 to 64 (':' to '@'). The ranges do
  // take in '/', '.' and '_', so Escape has to deal with those three before it relies on this
  // test.
  return c == ' ' || c == '!' || (c >= 35 && c <= 41) || (c >= 43 && c <= 57) || (c >= 65 && c <= 126);
}

// A hex digit of the lenient decoder; any other character counts as 0.
int LenientHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int CountSlashes(const char* path) {
  int depth = 0;
  for (const char* p = path; *p != 0; ++p) depth += *p == '/';
  return depth;
}

// The parse failures carry the location the consistency check and the
// listing code report them under.
[[noreturn]] void ThrowInvalidName(const char* function, int line, const char* format, const char* name) {
  throw OVException(xInvalidFilename, __FILE__, line, function, "xInvalidFilename",
                    static_cast<const OVException*>(nullptr),
                    static_cast<const char*>(OVFormatMessage(format, name)));
}

const char kParseFunction[] = "OrvaneLegacy::GetPathFromObjectNameStatic";
const char kCheckFunction[] = "OrvaneLegacy::CheckInvalidHexChars";

}  // namespace

CStr LegacyObjectName::Escape(const char* text, int length, bool attributeMode) {
  CStr out(length + 16);
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '/' && !attributeMode) {
      out.AppendChar('.');
    } else if (c == '.') {
      // Neither '-' nor '_' is a hex digit, so the two-byte escapes can't be mistaken for the
      // start of a hex escape.
      out.AppendBytes("_-", 2);
    } else if (c == '_') {
      out.AppendBytes("__", 2);
    } else if (c != '/' && IsPlainNameByte(c)) {
      out.AppendChar(static_cast<char>(c));
    } else {
      // The high half of the byte comes first: '*' is 0x2a and gives "_2a". c is unsigned, so
      // bytes from 128 up still index within the 16 digits.
      const char escape[3] = {'_', kHexDigits[c >> 4], kHexDigits[c & 15]};
      out.AppendBytes(escape, 3);
    }
  }
  return out;
}

CStr LegacyObjectName::Decode(const char* text, int length) {
  CStr out(length);
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '.') {
      out.AppendChar('/');
    } else if (c != '_') {
      out.AppendChar(c);
    } else if (i + 1 < length && text[i + 1] == '_') {
      out.AppendChar('_');
      ++i;
    } else if (i + 1 < length && text[i + 1] == '-') {
      out.AppendChar('.');
      ++i;
    } else if (i + 2 < length) {
      // "_2f" gives 2 * 16 + 15 = 47, which is '/'.
      out.AppendChar(static_cast<char>(LenientHexValue(text[i + 1]) * 16 + LenientHexValue(text[i + 2])));
      i += 2;
    } else {
      // A cut-off escape at the end of the text: kept as it stands, never
      // read beyond the text.
      out.AppendChar(c);
    }
  }
  return out;
}

CStr LegacyObjectName::GetObjectName(const char* path, int type) {
  CStr name;
  name.AppendInt(CountSlashes(path));
  name.AppendCStr(Escape(path, static_cast<int>(std::strlen(path)), false));
  if (type == kDirectory || type == kDirectoryAttributes)
    name += ".dir";
  else if (type == kFile || type == kFileAttributes)
    name += ".file";
  else
    name += ".unknown";
  return name;
}

CStr LegacyObjectName::GetAttributesObjectName(const char* path, bool isDirectory, const CStr& attributes) {
  CStr name = GetObjectName(path, isDirectory ? kDirectoryAttributes : kFileAttributes);
  name.AppendChar('.');
  // The final NUL is implied by the format; the ones between parts are kept.
  const int length = attributes.Len() > 0 && attributes.LastChar() == 0 ? attributes.Len() - 1 : attributes.Len();
  // The bytes k, NUL, v, NUL lose the last NUL and become "k_00v". Attribute mode leaves no dot
  // inside this part, which lets the parser find its start by searching backwards.
  name.AppendCStr(Escape(attributes, length, true));
  name += ".attr";
  return name;
}

CStr LegacyObjectName::GetListingPrefix(const char* path) {
  CStr withSlash(path);
  withSlash.AppendChar('/');
  CStr prefix;
  prefix.AppendInt(CountSlashes(withSlash));
  prefix.AppendCStr(Escape(withSlash, withSlash.Len(), false));
  return prefix;
}

CStr LegacyObjectName::GetPathFromObjectNameStatic(int kind, const char* objectName, int* type, CStr* attributes) {
  if (kind != 0) {
    throw OVException(xInvalidFilename, __FILE__, __LINE__, kParseFunction, "xInvalidFilename",
                      static_cast<const OVException*>(nullptr),
                      static_cast<const char*>(OVFormatMessage("Wrong object type (%d): %s", kind, objectName)));
  }
  const CStr name(objectName);
  const int lastDot = name.ReverseFind('.');
  // A dot at index 0 is refused like a missing one, because the depth has to stand before it.
  if (lastDot <= 0) ThrowInvalidName(kParseFunction, __LINE__, "Invalid PathFromName: %s", objectName);
  const char* suffix = objectName + lastDot;

  int pathEnd;  // where the type suffix of the path begins
  int foundType;
  int attributesStart = -1;
  if (std::strcmp(suffix, ".file") == 0) {
    foundType = kFile;
    pathEnd = lastDot;
  } else if (std::strcmp(suffix, ".dir") == 0) {
    foundType = kDirectory;
    pathEnd = lastDot;
  } else if (std::strcmp(suffix, ".attr") == 0) {
    // Steps back two dots from ".attr": in "1.a.file.k_00v.attr" the first search stops before
    // "k_00v" and the second before "file".
    const int attributesDot = name.ReverseFind('.', lastDot - 1);
    const int typeDot = attributesDot > 0 ? name.ReverseFind('.', attributesDot - 1) : -1;
    if (typeDot <= 0)
      ThrowInvalidName(kParseFunction, __LINE__, "Invalid AttributePathFromName: %s", objectName);
    if (std::strncmp(objectName + typeDot, ".file", 5) == 0)
      foundType = kFileAttributes;
    else if (std::strncmp(objectName + typeDot, ".dir", 4) == 0)
      foundType = kDirectoryAttributes;
    else
      ThrowInvalidName(kParseFunction, __LINE__, "Invalid AttributePathFromName: %s", objectName);
    pathEnd = typeDot;
    attributesStart = attributesDot + 1;
  } else {
    ThrowInvalidName(kParseFunction, __LINE__, "Invalid PathFromName: %s", objectName);
  }

  // The depth digits before the first '.' are not part of the path.
  const int pathStart = name.Find('.');
  // The slice keeps its leading dot, which decodes to the leading '/': "1.a.dir" gives ".a" and so
  // "/a". In "0.dir" the first and last dot are the same, so the slice is empty and the result is
  // the root.
  CStr path = Decode(objectName + pathStart, pathEnd - pathStart);

  // With a null attributes pointer the attribute text is neither decoded nor checked.
  if (attributes != nullptr) {
    attributes->Empty();
    if (attributesStart >= 0) {
      CStr decoded = Decode(objectName + attributesStart, lastDot - attributesStart);
      // Puts back the NUL that the name leaves out: "k_00v" decodes to k, NUL, v and gains a
      // second NUL here.
      if (decoded.NotEmpty() && decoded.LastChar() != 0) decoded.AppendChar(0);
      int nulCount = 0;
      for (int i = 0; i < decoded.Len(); ++i) nulCount += decoded[i] == 0;
      // Keys and values each end in a NUL, so whole pairs give an even count.
      if (nulCount % 2 != 0)
        ThrowInvalidName(kParseFunction, __LINE__, "Invalid attribute string: %s", objectName);
      *attributes = decoded;
    }
  }
  // Written only after the checks have passed, so a throw leaves *type as it was, while
  // *attributes may already be empty.
  if (type != nullptr) *type = foundType;
  return path;
}

void LegacyObjectName::CheckInvalidHexChars(const char* objectName) {
  for (const char* p = objectName; *p != 0; ++p) {
    if (*p != '_') continue;
    if (p[1] == '_' || p[1] == '-') {
      // Steps over the second byte, so that the last '_' of "__" is not taken for the start of
      // another escape.
      ++p;
    } else if (p[1] == 0 || p[2] == 0) {
      // p[1] is tested before p[2], so nothing beyond the terminating NUL is read.
      throw OVException(xInvalidFilename, __FILE__, __LINE__, kCheckFunction, "xInvalidFilename",
                        static_cast<const OVException*>(nullptr), "Invalid escape sequence");
    } else if (IsLowerHexDigit(p[1]) && IsLowerHexDigit(p[2])) {
      p += 2;
    } else {
      throw OVException(xInvalidFilename, __FILE__, __LINE__, kCheckFunction, "xInvalidFilename",
                        static_cast<const OVException*>(nullptr), "Invalid hex digits");
    }
  }
}
