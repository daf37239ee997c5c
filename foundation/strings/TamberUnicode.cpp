/*
 * Converts between UTF-8 and UTF-16 through ICU, and builds name comparison, path normalization
 * and a right-to-left test on those conversions. The conversions are lossy for malformed input,
 * which becomes U+FFFD, so comparison and normalization first check that the bytes are well formed
 * and otherwise work on them unchanged. Pure ASCII is answered before any conversion. Failures of
 * ICU or of a fixed buffer come back as a result value, while a null argument to a conversion with
 * an output buffer raises an assertion exception. No state is kept between calls.
 */
#include "foundation/strings/TamberUnicode.h"

#include <strings.h>
#include <unicode/ubidi.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstring>
#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"

namespace {

// What the conversions put in place of bytes that are not UTF-8 and of
// unpaired surrogates, as the system converters of other platforms do.
constexpr UChar32 kReplacement = 0xFFFD;

// The caller passes its own __LINE__, since the macro expanded here would report this line for
// every failed check.
[[noreturn]] void ThrowAssert(int line, const char* function, const char* expression) {
  throw OVException(xAssertFailed, "TamberUnicode", line, function, "xAssertFailed",
                    static_cast<const OVException*>(nullptr), expression);
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsWellFormedUTF8(const char* text) {
  const int32_t length = static_cast<int32_t>(std::strlen(text));
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c negative when it is malformed or cut off.
    // Noncharacters such as U+FFFE pass, so this accepts more than IsValidUTF8 is documented to.
    U8_NEXT(text, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The instances are shared singletons owned by ICU and must not be closed. Null means the
// normalization data could not be loaded.
const UNormalizer2* Normalizer(bool decomposed) {
  UErrorCode error = U_ZERO_ERROR;
  const UNormalizer2* normalizer =
      decomposed ? unorm2_getNFDInstance(&error) : unorm2_getNFCInstance(&error);
  return U_SUCCESS(error) ? normalizer : nullptr;
}

}  // namespace

bool TamberUnicode::UTF16ToUTF8(const char16_t* text, CStr& out) {
  if (text == nullptr) ThrowAssert(__LINE__, "TamberUnicode::UTF16ToUTF8", "wstr");
  // Handled apart because a measured length of 0 counts as a failure below.
  if (text[0] == 0) {
    out.Empty();
    return true;
  }
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  // First pass with no buffer, just to measure: ICU reports an overflow error and still sets
  // length, so that error is expected. For U+00E9 length becomes 2.
  u_strToUTF8WithSub(nullptr, 0, &length, text, -1, kReplacement, nullptr, &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return false;
  if (length <= 0) return false;
  char* buffer = out.GetBuffer(length);
  // ICU functions return at once when handed a failure code, so the overflow of the measuring pass
  // must be cleared first.
  error = U_ZERO_ERROR;
  u_strToUTF8WithSub(buffer, length + 1, &length, text, -1, kReplacement, nullptr, &error);
  if (U_FAILURE(error)) {
    out.ReleaseBuffer(0);
    return false;
  }
  out.ReleaseBuffer(length);
  return true;
}

bool TamberUnicode::UTF16ToUTF8(const char16_t* text, char* buffer, int bufferBytes) {
  if (text == nullptr) ThrowAssert(__LINE__, "TamberUnicode::UTF16ToUTF8", "wstr");
  if (buffer == nullptr) ThrowAssert(__LINE__, "TamberUnicode::UTF16ToUTF8", "result");
  if (bufferBytes <= 0) return false;
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(buffer, bufferBytes, &length, text, -1, kReplacement, nullptr, &error);
  // Text that fills the buffer exactly yields a warning, not an error, and has no room for its
  // terminator. With 4 bytes, "abc" fits and "abcd" is refused; a refused text leaves an empty
  // string, never a truncated one.
  if (error != U_ZERO_ERROR || length >= bufferBytes) {
    buffer[0] = 0;
    return false;
  }
  buffer[length] = 0;
  return true;
}

// Unlike the overloads it calls, this accepts null; null, empty text and a failed conversion all
// give the empty string.
CStr TamberUnicode::UTF16ToUTF8String(const char16_t* text) {
  CStr out;
  if (text == nullptr || !UTF16ToUTF8(text, out)) return CStr();
  return out;
}

// The caller owns the returned array and must free it with delete[]. Empty text gives an array
// holding just the terminator, so null signals a failed conversion.
char16_t* TamberUnicode::UTF8ToUTF16(const char* text, int* length) {
  if (text == nullptr) ThrowAssert(__LINE__, "TamberUnicode::UTF8ToUTF16", "str");
  if (length != nullptr) *length = 0;
  UErrorCode error = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, text, -1, kReplacement, nullptr, &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return nullptr;
  auto result = std::make_unique<char16_t[]>(units + 1);
  if (units > 0) {
    error = U_ZERO_ERROR;
    u_strFromUTF8WithSub(result.get(), units + 1, &units, text, -1, kReplacement, nullptr, &error);
    if (U_FAILURE(error)) return nullptr;
  }
  result[units] = 0;
  if (length != nullptr) *length = units;
  return result.release();
}

bool TamberUnicode::UTF8ToUTF16(const char* text, char16_t* buffer, int bufferUnits, int* length) {
  if (text == nullptr) ThrowAssert(__LINE__, "TamberUnicode::UTF8ToUTF16", "str");
  if (buffer == nullptr) ThrowAssert(__LINE__, "TamberUnicode::UTF8ToUTF16", "result");
  if (text[0] == 0 || bufferUnits <= 1) {
    if (bufferUnits >= 1) buffer[0] = 0;
    if (length != nullptr) *length = 0;
    return true;
  }
  UErrorCode error = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(buffer, bufferUnits, &units, text, -1, kReplacement, nullptr, &error);
  // Units are counted, not characters: one above U+FFFF takes two. On failure the buffer is
  // emptied and length is not written.
  if (error != U_ZERO_ERROR || units >= bufferUnits) {
    buffer[0] = 0;
    buffer[bufferUnits - 1] = 0;
    return false;
  }
  buffer[units] = 0;
  buffer[bufferUnits - 1] = 0;
  if (length != nullptr) *length = units;
  return true;
}

int TamberUnicode::Compare(const char* a, const char* b, bool caseSensitive) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  // Pure ASCII, the common case, is kept away from ICU.
  if (IsASCII(a) && IsASCII(b)) {
    return caseSensitive ? std::strcmp(a, b) : strcasecmp(a, b);
  }
  // Converting an undecodable name would turn its bad bytes into U+FFFD, and
  // two different names could then compare equal and be taken for one file.
  if (!IsWellFormedUTF8(a) || !IsWellFormedUTF8(b)) {
    return caseSensitive ? std::strcmp(a, b) : strcasecmp(a, b);
  }
  char16_t first[kCompareUnits];
  char16_t second[kCompareUnits];
  // A name too long for the buffer never compares equal, rather than being matched on a truncated
  // prefix.
  if (!UTF8ToUTF16(a, first, kCompareUnits)) return -1;
  if (!UTF8ToUTF16(b, second, kCompareUnits)) return 1;
  UErrorCode error = U_ZERO_ERROR;
  const uint32_t options = caseSensitive ? 0 : U_COMPARE_IGNORE_CASE;
  // Compares under canonical equivalence, so U+00E9 equals "e" followed by U+0301 without
  // normalizing either name beforehand.
  int result = unorm_compare(first, -1, second, -1, options, &error);
  if (U_FAILURE(error)) return u_strcmpCodePointOrder(first, second);
  return result;
}

bool TamberUnicode::IsNormalized(const char* text, bool decomposed) {
  if (text == nullptr || IsASCII(text)) return true;
  // Malformed text counts as normalized because NormalizePath would return it unchanged.
  if (!IsWellFormedUTF8(text)) return true;
  int length = 0;
  std::unique_ptr<char16_t[]> units(UTF8ToUTF16(text, &length));
  if (!units) return false;
  const UNormalizer2* normalizer = Normalizer(decomposed);
  if (normalizer == nullptr) return false;
  UErrorCode error = U_ZERO_ERROR;
  UNormalizationCheckResult answer = unorm2_quickCheck(normalizer, units.get(), length, &error);
  // The quick check may also answer "maybe", for instance for NFC text with a combining mark; that
  // counts as not normalized.
  return U_SUCCESS(error) && answer == UNORM_YES;
}

CStr TamberUnicode::NormalizePath(const char* path, bool decomposed) {
  if (path == nullptr) ThrowAssert(__LINE__, "TamberUnicode::NormalizePath", "path");
  if (path[0] == 0) return CStr();
  if (IsASCII(path)) return CStr(path);
  // The bytes of an undecodable name would be lost in the round trip; such a
  // name can only be kept as it is.
  if (!IsWellFormedUTF8(path)) return CStr(path);

  char16_t source[kCompareUnits];
  int length = 0;
  if (!UTF8ToUTF16(path, source, kCompareUnits, &length)) return CStr(path);
  const UNormalizer2* normalizer = Normalizer(decomposed);
  if (normalizer == nullptr) return CStr(path);
  UErrorCode error = U_ZERO_ERROR;
  UNormalizationCheckResult answer = unorm2_quickCheck(normalizer, source, length, &error);
  // A "maybe" goes on to full normalization, which settles it. In NFC the bytes 65 CC 81 become C3
  // A9.
  if (U_FAILURE(error) || answer == UNORM_YES) return CStr(path);

  char16_t normalized[kNormalizeUnits] = {};
  error = U_ZERO_ERROR;
  int32_t units = unorm2_normalize(normalizer, source, length, normalized, kNormalizeUnits, &error);
  // A result that fills the whole buffer has no room left for its NUL.
  if (error != U_ZERO_ERROR || units >= kNormalizeUnits) return CStr(path);
  normalized[units] = 0;
  CStr result;
  if (!UTF16ToUTF8(normalized, result)) return CStr(path);
  return result;
}

bool TamberUnicode::HasBidiText(const char* text) {
  if (text == nullptr || IsASCII(text)) return false;
  int length = 0;
  std::unique_ptr<char16_t[]> units(UTF8ToUTF16(text, &length));
  if (!units) return false;
  UErrorCode error = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_open();
  if (bidi == nullptr) return false;
  // The base direction comes from the first strongly directional character, left-to-right if there
  // is none. ICU keeps a pointer to the text instead of copying it, so units must live until
  // ubidi_close.
  ubidi_setPara(bidi, units.get(), length, UBIDI_DEFAULT_LTR, nullptr, &error);
  // Mixed text counts too: one Hebrew word in an English name makes the direction differ from
  // UBIDI_LTR.
  const bool result = U_SUCCESS(error) && ubidi_getDirection(bidi) != UBIDI_LTR;
  ubidi_close(bidi);
  return result;
}
