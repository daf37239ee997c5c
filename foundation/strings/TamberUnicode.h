// TamberUnicode: UTF-8 / UTF-16 conversion and Unicode normalisation.
//
// All text of the system is UTF-8; UTF-16 (char16_t, the same unit as ICU's
// UChar) appears only where a library or file format wants it. Names are
// compared independently of their normalisation form because the same name
// reaches us precomposed (NFC, most Linux and Windows tools) and decomposed
// (NFD, macOS clients and some online-disk listings).
//
// Every function is re-entrant and keeps no state; each call uses its own
// buffers and ICU objects. Null arguments where a text or buffer is required
// throw OVException 89 "xAssertFailed"; every other failure is reported by the
// result. Invalid UTF-8 and unpaired surrogates are converted to U+FFFD.
#pragma once

#include "foundation/strings/CStr.h"

class TamberUnicode {
 public:
  // Units of the UTF-16 buffer that comparison and normalisation convert each
  // input into, and of the buffer that normalisation writes.
  static constexpr int kCompareUnits = 1024;
  static constexpr int kNormalizeUnits = 4096;

  // UTF-16 to UTF-8 into out. An empty text gives "" and true; false when the
  // conversion fails (out is then undefined). Throws 89 ("wstr") for null.
  static bool UTF16ToUTF8(const char16_t* text, CStr& out);
  // The same into the caller's buffer of bufferBytes bytes (NUL included);
  // false when it does not fit (the buffer then holds ""). Throws 89 ("wstr",
  // "result") for a null text or buffer.
  static bool UTF16ToUTF8(const char16_t* text, char* buffer, int bufferBytes);
  // The conversion, or "" when it fails.
  static CStr UTF16ToUTF8String(const char16_t* text);

  // A new array (the caller deletes it with delete[]) holding the UTF-16
  // form; *length (when given) receives the units without the NUL, 0 first.
  // An empty text gives a one-unit array holding NUL. Null when the
  // conversion fails. Throws 89 ("str") for a null text.
  static char16_t* UTF8ToUTF16(const char* text, int* length = nullptr);
  // The same into the caller's buffer of bufferUnits units, which is always
  // NUL-terminated afterwards; false when the text does not fit. An empty
  // text, or a buffer of 1 unit or less, gives an empty buffer and true.
  // *length gets the units without the NUL on success. Throws 89 ("str",
  // "result") for a null text or buffer.
  static bool UTF8ToUTF16(const char* text, char16_t* buffer, int bufferUnits, int* length = nullptr);

  // Negative, 0 or positive; canonically equivalent texts compare equal, and
  // without caseSensitive texts that differ only in case (full Unicode case
  // folding) too. Pure ASCII texts are compared byte-wise. A first text that
  // cannot be converted into kCompareUnits units gives -1, a second one 1.
  // Texts that are not valid UTF-8 are compared byte-wise, so that two
  // different undecodable file names never count as the same name.
  static int Compare(const char* a, const char* b, bool caseSensitive);

  // True when the text is already in NFD (decomposed) or NFC form by ICU's
  // quick check (a "maybe" answer counts as not normalised). Pure ASCII,
  // null, and text that is not valid UTF-8 (which NormalizePath leaves
  // unchanged) count as normalised.
  static bool IsNormalized(const char* text, bool decomposed);

  // The path in NFD (decomposed) or NFC form. Never fails on bad or long
  // input: text that is not valid UTF-8, needs more than kCompareUnits - 1
  // units, or cannot be normalised is returned unchanged. Throws 89 ("path")
  // for null.
  static CStr NormalizePath(const char* path, bool decomposed);

  // True when the text is not purely left-to-right (Hebrew, Arabic, mixed).
  static bool HasBidiText(const char* text);
};
