/*
 * Builds and takes apart the object names that hold the file tree. ParseAdvObject copies a listed
 * name into the caller's AdvObjectFields and cuts it at the slashes, while AdvObjectLayout writes
 * the same token order, so writer and parser must change together. The name and attribute tokens
 * come out of parsing still encoded: DecryptName and DecodeAttributes turn them into plain text,
 * the first needing the marker from the same parse. No state is kept between calls.
 */
#include "disk/formats/AdvObjectName.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"

namespace {

// Writer and parser share this word: GetObjectNameForFile puts it first, and ParseAdvObject takes
// a first token equal to it as a data object instead of a parent marker.
constexpr char kDataObjectFolder[] = "FILES";
constexpr int kCipherBlock = 16;

[[noreturn]] void ThrowInvalidObjectName(const char* objectName) {
  throw OVException(xInvalidFilename, __FILE__, __LINE__, "ParseAdvObject", "xInvalidFilename",
                    static_cast<const OVException*>(nullptr),
                    static_cast<const char*>(OVFormatMessage("Invalid object name: %s", objectName)));
}

// One positional token: null for an empty one (which still takes its place),
// null as well once the text has ended.
char* TakeToken(char** cursor) {
  char* start = *cursor;
  if (start == nullptr) return nullptr;
  char* slash = std::strchr(start, '/');
  if (slash != nullptr) {
    *slash = 0;
    *cursor = slash + 1;
  } else {
    *cursor = nullptr;
  }
  return *start != 0 ? start : nullptr;
}

// Any other character counts as 0 instead of failing, so callers accept malformed digits: "6f"
// gives 6 * 16 + 15 = 111, "zz" gives 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Takes an unsigned char so that bytes of 0x80 and above compare as large values, not negative
// ones. '-', '_' and NUL have escapes of their own, which EncodeAttributes tests before it asks
// here.
bool NeedsHexEscape(unsigned char c) {
  return c < 0x20 || (c >= 0x3A && c <= 0x40) || c > 0x7E || c == '*' || c == '"' || c == '/' || c == '\\';
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// AES-256-CBC over whole blocks, in place, without padding.
void TransformNameBlocks(unsigned char* data, int length, const char* marker, const unsigned char* nameKey,
                         bool encrypt) {
  // An empty input needs no cipher call, so neither the marker nor the key is read for it.
  if (length <= 0) return;
  unsigned char iv[kCipherBlock];
  AdvObjectLayout::MarkerToIV(marker, iv);
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  int written = 0;
  int finalWritten = 0;
  const bool ok = context != nullptr &&
                  EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, nameKey, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                  EVP_CipherUpdate(context.get(), data, &written, data, length) == 1 &&
                  EVP_CipherFinal_ex(context.get(), data + written, &finalWritten) == 1;
  if (!ok) {
    throw OVException(xFailed, __FILE__, __LINE__, OV_FUNCTION, "xFailed", static_cast<const OVException*>(nullptr),
                      "The name cipher failed");
  }
}

}  // namespace

int ParseAdvObject(const char* objectName, AdvObjectFields* fields) {
  const size_t length = std::strlen(objectName);
  if (length >= static_cast<size_t>(kMaxAdvObjectNameLength)) {
    throw OVException(xInvalidFilename, __FILE__, __LINE__, "ParseAdvObject", "xInvalidFilename",
                      static_cast<const OVException*>(nullptr),
                      static_cast<const char*>(OVFormatMessage("Object name too long: %s", objectName)));
  }
  // The length check above leaves room for the terminator copied here. All text fields point into
  // this buffer, so a plain copy of the struct would still point into the buffer of the first one.
  std::memcpy(fields->buffer, objectName, length + 1);
  // Every field is reset so that a struct used for one object after another carries nothing over,
  // such as the size of a file into a directory parsed next.
  fields->parentMarker = nullptr;
  fields->marker = nullptr;
  fields->name = nullptr;
  fields->isDirectory = false;
  fields->size = 0;
  fields->blockSize = 0;
  fields->attributes = nullptr;

  // Has to come before the split: "0.dir" contains no slash, so it would be refused for its
  // missing marker.
  if (std::strcmp(objectName, kRootTokenObject) == 0) {
    // The root's name is the empty text at the end of the copied "0.dir".
    fields->parentMarker = kRootMarker;
    fields->marker = kRootMarker;
    fields->name = fields->buffer + length;
    fields->isDirectory = true;
    return kAdvPointerObject;
  }

  char* cursor = fields->buffer;
  fields->parentMarker = TakeToken(&cursor);
  fields->marker = TakeToken(&cursor);
  if (fields->parentMarker == nullptr || fields->marker == nullptr) ThrowInvalidObjectName(objectName);

  if (std::strcmp(fields->parentMarker, kDataObjectFolder) == 0) {
    const char* block = TakeToken(&cursor);
    if (block == nullptr) ThrowInvalidObjectName(objectName);
    // Only the block number is in the name of a data object, so size stays 0 here. The name points
    // at the buffer's terminator, which makes it empty but not null.
    fields->blockSize = static_cast<int32>(std::strtol(block, nullptr, 10));
    fields->name = fields->buffer + length;
    return kAdvDataObject;
  }

  const char* kind = TakeToken(&cursor);
  if (kind == nullptr) ThrowInvalidObjectName(objectName);
  char* name = TakeToken(&cursor);
  // An empty name is accepted, unlike an empty marker or kind: "P/M/file//5/4096" still gives size
  // 5 and block size 4096, because the empty token keeps its place.
  fields->name = name != nullptr ? name : fields->buffer + length;
  // Any kind other than "dir" is read as a file and must then have both numbers. A directory has
  // none, so the token after its name is already the attribute text.
  fields->isDirectory = std::strcmp(kind, "dir") == 0;
  if (!fields->isDirectory) {
    const char* size = TakeToken(&cursor);
    const char* blockSize = TakeToken(&cursor);
    if (size == nullptr || blockSize == nullptr) ThrowInvalidObjectName(objectName);
    fields->size = std::strtoll(size, nullptr, 10);
    fields->blockSize = static_cast<int32>(std::strtol(blockSize, nullptr, 10));
  }
  fields->attributes = TakeToken(&cursor);
  return kAdvPointerObject;
}

void AdvObjectLayout::CreateMarker(char* out) {
  // The random digits come first and fill the whole marker; the time then overwrites the front. In
  // the other order the time would be lost.
  RandomHexString(out, STANDARD_MARKER_LENGTH);
  // The creation time leads, so markers made later tend to sort later and a
  // marker tells roughly when its entry was made.
  const uint32 now = static_cast<uint32>(std::time(nullptr));
  CStr counter;
  // Each byte gives exactly two digits, low byte first, so the text is always 8 long: a time of
  // 0x12345678 becomes "78563412".
  for (int i = 0; i < 4; ++i) counter.AppendFormat("%02x", static_cast<unsigned>((now >> (8 * i)) & 0xFF));
  if (!(counter.Len() < STANDARD_MARKER_LENGTH)) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "counter.Len() < STANDARD_MARKER_LENGTH");
  }
  // Copies no terminator, so the random digits behind the time remain part of the marker.
  std::memcpy(out, static_cast<const char*>(counter), static_cast<size_t>(counter.Len()));
}

CStr AdvObjectLayout::GetObjectNameForFile(const char* marker, int blockNumber) {
  if (marker == nullptr) {
    throw OVException(xInvalidMarker, __FILE__, __LINE__, OV_FUNCTION, "xInvalidMarker",
                      static_cast<const OVException*>(nullptr), "Null marker in GetObjectNameForFile");
  }
  return CStr::FromFormat("%s/%s/%d", kDataObjectFolder, marker, blockNumber);
}

CStr AdvObjectLayout::BuildPointerObjectName(const char* name, const char* marker, const char* parentMarker,
                                             bool isDirectory, int64 size, int32 blockSize,
                                             const CStr* attributes, const unsigned char* nameKey) {
  CStr objectName;
  // A plain name goes in unchanged and must not contain a slash: ParseAdvObject would take what
  // follows it for the size of a file or the attributes of a directory.
  objectName.Format("%s/%s/%s/", parentMarker, marker, isDirectory ? "dir" : "file");
  if (nameKey != nullptr) {
    // The token depends on the entry's own marker and not on the parent's, so moving an entry
    // keeps its token valid, while a new marker requires encrypting the name again.
    objectName.AppendCStr(EncryptName(name, marker, nameKey));
  } else {
    objectName += name;
  }
  if (!isDirectory) objectName.AppendFormat("/%I64d/%d", size, blockSize);
  if (attributes != nullptr && attributes->NotEmpty()) {
    objectName.AppendChar('/');
    objectName.AppendCStr(EncodeAttributes(*attributes));
  }
  return objectName;
}

CStr AdvObjectLayout::EncodeAttributes(const CStr& pairs) {
  CStr escaped;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(static_cast<const char*>(pairs));
  // The last byte is dropped unseen, so pairs must end in its NUL: "a" NUL "b" NUL has length 4,
  // three bytes are read and the result is "a-b". For empty pairs end is -1 and the loop does not
  // run.
  const int end = pairs.Len() - 1;
  escaped.Reserve(end + 16);
  for (int i = 0; i < end; ++i) {
    const unsigned char c = bytes[i];
    if (c == 0) {
      escaped.AppendChar('-');
    } else if (c == '-') {
      escaped += "_-";
    } else if (c == '_') {
      escaped += "__";
    } else if (NeedsHexEscape(c)) {
      escaped.AppendFormat("_%02x", static_cast<unsigned>(c));
    } else {
      escaped.AppendChar(static_cast<char>(c));
    }
  }
  return escaped;
}

CStr AdvObjectLayout::DecodeAttributes(const char* escaped) {
  CStr pairs;
  int separators = 0;
  for (const char* p = escaped; *p != 0;) {
    if (*p == '-') {
      pairs.AppendChar(0);
      ++separators;
      ++p;
    } else if (*p != '_') {
      pairs.AppendChar(*p++);
    } else if (p[1] == '-' || p[1] == '_') {
      pairs.AppendChar(p[1]);
      // p[1] is tested before p[2] is read, so an escape cut off by the end of the text never
      // leads past the terminator.
      p += 2;
    } else if (p[1] != 0 && p[2] != 0) {
      const char byte = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      pairs.AppendChar(byte);
      // A NUL written as "_00" separates texts just like '-', so it has to count too, or the
      // parity test below would judge the pairs wrongly.
      if (byte == 0) ++separators;
      p += 3;
    } else {
      // A cut-off escape: the '_' goes, what follows it stays.
      ++p;
    }
  }
  // Puts back the NUL that EncodeAttributes leaves out: "a-b" has one separator and gets its
  // second here.
  if (pairs.IsEmpty() || pairs.LastChar() != 0) {
    pairs.AppendChar(0);
    ++separators;
  } else if (separators % 2 != 0 && escaped[std::strlen(escaped) - 1] == '-') {
    // The escaped text leaves out only the final NUL, so a last value that is
    // empty ends the text in its separator ("key-"). That is a whole pair, not
    // a cut one: without this the entry would drop out of every listing.
    pairs.AppendChar(0);
    ++separators;
  }
  // An odd count means a key without a value. "key_-value" ends here, because "_-" is an escaped
  // dash and leaves one text, "key-value", with a single NUL.
  if (separators % 2 != 0) {
    throw OVException(xInvalidFilename, __FILE__, __LINE__, OV_FUNCTION, "xInvalidFilename",
                      static_cast<const OVException*>(nullptr),
                      static_cast<const char*>(OVFormatMessage("Invalid attribute string: %s", escaped)));
  }
  return pairs;
}

void AdvObjectLayout::MarkerToIV(const char* marker, unsigned char iv[16]) {
  std::memset(iv, 0, kCipherBlock);
  const int length = static_cast<int>(std::strlen(marker));
  // Stops before a lone last character, so an odd-length marker loses it, and an empty marker
  // leaves the IV all zero. 32 characters fill the 16 bytes exactly.
  for (int i = 0; i < length - 1 && i / 2 < kCipherBlock; i += 2) {
    iv[i / 2] = static_cast<unsigned char>(16 * HexValue(marker[i]) + HexValue(marker[i + 1]));
  }
}

CStr AdvObjectLayout::EncryptName(const char* name, const char* marker, const unsigned char* nameKey) {
  const int length = static_cast<int>(std::strlen(name));
  if (length == 0) return CStr();
  // Rounds up to whole blocks: 5 bytes take 16, 17 take 32. A name of exactly 16 stays at 16 and
  // has no zero byte behind it, so DecryptName must add the end itself.
  const int padded = (length + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
  std::unique_ptr<unsigned char[]> block(new unsigned char[padded]());
  std::memcpy(block.get(), name, static_cast<size_t>(length));
  TransformNameBlocks(block.get(), padded, marker, nameKey, true);
  // The usual base64 alphabet contains '/', which would split the object name; ']' stands in its
  // place.
  return Base64EncodeToCStr(block.get(), padded, '_', '[', ']');
}

bool AdvObjectLayout::DecryptName(char* name, const char* marker, const unsigned char* nameKey) {
  if (*name == 0) return true;
  // Decoding in place is safe: each group of four characters becomes at most
  // three bytes written before the next group is read.
  const int decoded = Base64Decode(name, name);
  // Bytes beyond the last whole block are dropped, since the cipher takes whole blocks only. The
  // terminator written at whole below fits because base64 text is longer than the bytes it decodes
  // to: 16 bytes take 24 characters.
  const int whole = decoded / kCipherBlock * kCipherBlock;
  TransformNameBlocks(reinterpret_cast<unsigned char*>(name), whole, marker, nameKey, false);
  name[whole] = 0;
  const int length = static_cast<int>(std::strlen(name));
  // Only zero padding may follow the first NUL. With "ab", NUL, "c" the length is 2 and the byte
  // at index 3 gives false, though name then already reads "ab".
  for (int i = length; i < whole; ++i) {
    if (name[i] != 0) return false;
  }
  return true;
}

// On a disk with encrypted names this must be given the text after DecryptName: the characters of
// a token do not show whether the name inside is ".." or holds a slash.
bool AdvObjectLayout::IsEntryName(const char* name) {
  if (name[0] == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}
