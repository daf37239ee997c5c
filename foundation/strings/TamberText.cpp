#include "foundation/strings/TamberText.h"

#include <langinfo.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Digit value for hexadecimal and percent-encoded input; anything that is not
// a digit counts as 0 rather than being rejected, which peers rely on never
// seeing an error for.
int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Value of a base64 character in either alphabet; foreign characters are 0.
unsigned Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '[') return 62;
  if (c == '/' || c == ']') return 63;
  return 0;
}

char Base64Char(unsigned v, char char62, char char63) {
  if (v < 26) return static_cast<char>('A' + v);
  if (v < 52) return static_cast<char>('a' + (v - 26));
  if (v < 62) return static_cast<char>('0' + (v - 52));
  return v == 62 ? char62 : char63;
}

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Windows-1252 in the range 0x80-0x9F; the five bytes the code page leaves
// undefined map to the C1 control of the same value, as the Windows
// conversion does, so no byte is ever dropped.
const unsigned short kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// True when the locale's character set cannot stand for a legacy code page:
// UTF-8 itself (text that failed IsValidUTF8 cannot be read in it) or plain
// ASCII (every byte above 0x7F fails).
bool LocaleHasNoLegacyCodePage() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == 0) return true;
  return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0 ||
         strcasecmp(codeset, "ANSI_X3.4-1968") == 0 || strcasecmp(codeset, "ASCII") == 0 ||
         strcasecmp(codeset, "US-ASCII") == 0;
}

// UTF-8 of one Unicode scalar value. wchar_t holds whole code points here, so
// characters beyond the BMP are written as one 4-byte sequence rather than as
// two encoded surrogates (which would not be valid UTF-8).
void AppendCodePoint(unsigned long cp, CStr& out) {
  if (cp <= 0xFFFF) {
    AppendUTF8Char(static_cast<unsigned short>(cp), out);
    return;
  }
  char buf[4];
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  out.AppendBytes(buf, 4);
}

// One byte into Bob Jenkins' one-at-a-time hash.
unsigned int MixOneAtATime(unsigned int h, unsigned char c) {
  h += c;
  h *= 1025;
  h ^= h >> 6;
  return h;
}

unsigned int FinishOneAtATime(unsigned int h, unsigned int n) {
  h *= 9;
  h ^= h >> 11;
  h *= 32769;
  return n != 0 ? h % n : h;
}

}  // namespace

// ---- Base64 ---------------------------------------------------------------

char* Base64Encode(const void* data, int length, char* out, char pad, char char62, char char63) {
  const unsigned char* in = static_cast<const unsigned char*>(data);
  char* p = out;
  for (int i = 0; i < length; i += 3) {
    const int left = length - i;
    const unsigned b0 = in[i];
    const unsigned b1 = left > 1 ? in[i + 1] : 0;
    const unsigned b2 = left > 2 ? in[i + 2] : 0;
    const unsigned group = (b0 << 16) | (b1 << 8) | b2;
    *p++ = Base64Char((group >> 18) & 0x3F, char62, char63);
    *p++ = Base64Char((group >> 12) & 0x3F, char62, char63);
    *p++ = left > 1 ? Base64Char((group >> 6) & 0x3F, char62, char63) : pad;
    *p++ = left > 2 ? Base64Char(group & 0x3F, char62, char63) : pad;
  }
  *p = 0;
  return out;
}

int Base64Decode(const char* text, void* out) {
  unsigned char* o = static_cast<unsigned char*>(out);
  const int n = text != nullptr ? static_cast<int>(strlen(text)) : 0;
  if (n < 4) {
    o[0] = 0;
    return 0;
  }
  int count = (n / 4) * 3;
  for (int i = n - 2; i < n; ++i) {
    if (text[i] == '=' || text[i] == '_') --count;
  }
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  for (int k = 0, g = 0; k < count; k += 3, g += 4) {
    const unsigned v0 = Base64Value(t[g]);
    const unsigned v1 = Base64Value(t[g + 1]);
    const unsigned v2 = Base64Value(t[g + 2]);
    const unsigned v3 = Base64Value(t[g + 3]);
    o[k] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    if (count - k > 1) o[k + 1] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
    if (count - k > 2) o[k + 2] = static_cast<unsigned char>((v2 << 6) | v3);
  }
  return count;
}

CStr Base64EncodeToCStr(const void* data, int length, char pad, char char62, char char63) {
  if (length <= 0) return CStr();
  const int size = Base64EncodedSize(length);
  CStr result(size);
  Base64Encode(data, length, result.GetBuffer(size), pad, char62, char63);
  result.ReleaseBuffer(size);
  return result;
}

CStr Base64DecodeToCStr(const char* text) {
  const int n = text != nullptr ? static_cast<int>(strlen(text)) : 0;
  if (n < 4) return CStr();
  const int capacity = (n / 4) * 3;
  CStr result(capacity);
  const int count = Base64Decode(text, result.GetBuffer(capacity));
  result.ReleaseBuffer(count);
  return result;
}

namespace {

int StandardBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool Base64DecodeStrict(std::string_view text, std::string& out) {
  const size_t n = text.size();
  if (n == 0 || n % 4 != 0) return false;
  out.clear();
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && i + 4 == n && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;
        v[k] = StandardBase64Value(c);
        if (v[k] < 0) return false;
      }
    }
    const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

// ---- Hexadecimal ----------------------------------------------------------

void HexEncodeInto(const void* data, int length, char* out) {
  const unsigned char* in = static_cast<const unsigned char*>(data);
  for (int i = 0; i < length; ++i) {
    *out++ = kHexDigits[in[i] >> 4];
    *out++ = kHexDigits[in[i] & 0x0F];
  }
  *out = 0;
}

CStr HexEncode(const void* data, int length) {
  if (length <= 0) return CStr();
  CStr result(length * 2);
  HexEncodeInto(data, length, result.GetBuffer(length * 2 + 1));
  result.ReleaseBuffer(length * 2);
  return result;
}

CStr HexEncodeBytes(const void* data, int length) { return HexEncode(data, length); }

int HexToBytes(const char* text, void* out) {
  if (text == nullptr) return 0;
  const int pairs = static_cast<int>(strlen(text) / 2);
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  unsigned char* o = static_cast<unsigned char*>(out);
  for (int i = 0; i < pairs; ++i) {
    o[i] = static_cast<unsigned char>((HexDigitValue(t[2 * i]) << 4) | HexDigitValue(t[2 * i + 1]));
  }
  return pairs;
}

// ---- URL encoding ---------------------------------------------------------

const char* const kURLSafeCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";

CStr URLEncode(const char* text, bool formSpaces, bool encodeSlash, const char* safe) {
  if (text == nullptr || *text == 0) return CStr();
  if (safe == nullptr) safe = "";
  const int length = static_cast<int>(strlen(text));
  CStr result(length);
  // Bytes copied unchanged go out in runs, one append per run.
  const unsigned char* run = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* p = run;
  for (; *p; ++p) {
    const unsigned char c = *p;
    if (strchr(safe, c) != nullptr || (c == '/' && !encodeSlash)) continue;
    if (p > run) result.AppendBytes(run, static_cast<int>(p - run));
    run = p + 1;
    if (c == ' ' && formSpaces) {
      result.AppendChar('+');
    } else {
      const char escaped[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
      result.AppendBytes(escaped, 3);
    }
  }
  if (p > run) result.AppendBytes(run, static_cast<int>(p - run));
  return result;
}

CStr URLDecode(const char* text, bool formSpaces) {
  if (text == nullptr) return CStr();
  CStr result(static_cast<int>(strlen(text)));
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '+' && formSpaces) {
      result.AppendChar(' ');
    } else if (*p == '%') {
      if (p[1] == 0 || p[2] == 0) break;
      result.AppendChar(static_cast<char>((HexDigitValue(p[1]) << 4) | HexDigitValue(p[2])));
      p += 2;
    } else {
      result.AppendChar(static_cast<char>(*p));
    }
  }
  return result;
}

// ---- UTF-8 ------------------------------------------------------------------

bool IsValidUTF8(const char* text) {
  if (text == nullptr) return true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    if (lead < 0xC2 || lead > 0xF4) return false;
    if (lead <= 0xDF) {
      if (!IsContinuation(p[1])) return false;
      p += 2;
      continue;
    }
    if (lead <= 0xEF) {
      const unsigned char b1 = p[1];
      if (lead == 0xE0) {
        if (b1 < 0xA0 || b1 > 0xBF) return false;
      } else if (lead == 0xED) {
        if (b1 < 0x80 || b1 > 0x9F) return false;
      } else if (!IsContinuation(b1)) {
        return false;
      }
      const unsigned char b2 = p[2];
      if (!IsContinuation(b2)) return false;
      if (lead == 0xEF && b1 == 0xBF && b2 >= 0xBE) return false;
      p += 3;
      continue;
    }
    const unsigned char b1 = p[1];
    if (lead == 0xF0) {
      if (b1 < 0x90 || b1 > 0xBF) return false;
    } else if (lead == 0xF4) {
      if (b1 < 0x80 || b1 > 0x8F) return false;
    } else if (!IsContinuation(b1)) {
      return false;
    }
    // A 0 byte is no continuation byte, so a cut-off sequence stops here
    // before anything past the terminator is read.
    if (!IsContinuation(p[2])) return false;
    if (!IsContinuation(p[3])) return false;
    p += 4;
  }
  return true;
}

bool HasNonASCII(const char* text) {
  if (text == nullptr) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= 0x80) return true;
  }
  return false;
}

bool IsASCII(const char* text) { return !HasNonASCII(text); }

int EncodeUTF8Char(unsigned short codeUnit, char* out) {
  int n;
  if (codeUnit < 0x80) {
    out[0] = static_cast<char>(codeUnit);
    n = 1;
  } else if (codeUnit < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codeUnit >> 6));
    out[1] = static_cast<char>(0x80 | (codeUnit & 0x3F));
    n = 2;
  } else {
    out[0] = static_cast<char>(0xE0 | (codeUnit >> 12));
    out[1] = static_cast<char>(0x80 | ((codeUnit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codeUnit & 0x3F));
    n = 3;
  }
  out[n] = 0;
  return n;
}

int AppendUTF8Char(unsigned short codeUnit, CStr& text) {
  char buf[4];
  const int n = EncodeUTF8Char(codeUnit, buf);
  text.AppendBytes(buf, n);
  return n;
}

CStr ANSIToUTF8(const char* text) {
  CStr result;
  if (text == nullptr) return result;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (LocaleHasNoLegacyCodePage()) {
    for (; *p; ++p) {
      const unsigned char c = *p;
      const unsigned short unit = (c >= 0x80 && c <= 0x9F) ? kCp1252High[c - 0x80] : c;
      AppendUTF8Char(unit, result);
    }
    return result;
  }
  // A legacy locale (Latin-1, a CJK multibyte set...): its own conversion.
  // mbrtowc with private state keeps this reentrant.
  std::mbstate_t state{};
  size_t left = strlen(text);
  const char* s = text;
  while (left > 0) {
    wchar_t wc = 0;
    const size_t used = std::mbrtowc(&wc, s, left < MB_CUR_MAX ? left : MB_CUR_MAX, &state);
    if (used == 0 || used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) break;
    AppendCodePoint(static_cast<unsigned long>(wc), result);
    s += used;
    left -= used;
  }
  return result;
}

// ---- XML text ---------------------------------------------------------------

namespace {

// U+FFFD in UTF-8.
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// What XMLEncode writes for the byte at p of the text that begins at start:
// null when the byte stays as it is. consumed receives the number of bytes
// the replacement stands for; numeric is room for a character reference.
// NeedsXMLEncoding asks the same question, so the two can never disagree.
const char* XMLEscapeAt(const unsigned char* start, const unsigned char* p, char (&numeric)[8], int& consumed) {
  const unsigned char c = *p;
  consumed = 1;
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    case '>':
      // '>' stays as it is, except where it would close "]]>", which XML
      // forbids in element content: a name holding it would otherwise make
      // the whole message unreadable.
      return (p - start >= 2 && p[-1] == ']' && p[-2] == ']') ? "&gt;" : nullptr;
    case '\n':
      return "&#xA;";
    case '\r':
      if (p[1] == '\n') {
        consumed = 2;
        return "&#xA;";
      }
      [[fallthrough]];
    case '\t':
      snprintf(numeric, sizeof numeric, "&#x%x;", c);
      return numeric;
    default:
      // XML 1.0 has no way to carry the other control characters, not even
      // as references: one "&#x1;" makes the parser reject the whole
      // document, and with it every other name of a listing or answer. They
      // become U+FFFD, the replacement character, which keeps the text valid
      // UTF-8 and is a legal file-name character everywhere.
      return c < 0x20 ? kReplacementCharacter : nullptr;
  }
}

}  // namespace

bool NeedsXMLEncoding(const char* text) {
  if (text == nullptr) return false;
  if (!IsValidUTF8(text)) return true;
  const unsigned char* start = reinterpret_cast<const unsigned char*>(text);
  char numeric[8];
  int consumed = 0;
  for (const unsigned char* p = start; *p; ++p) {
    if (XMLEscapeAt(start, p, numeric, consumed) != nullptr) return true;
  }
  return false;
}

CStr XMLEncode(const char* text) {
  CStr result;
  if (text == nullptr) return result;
  CStr converted;
  const char* source = text;
  if (!IsValidUTF8(text)) {
    converted = ANSIToUTF8(text);
    source = converted;
    if (g_debugLevel >= 3) {
      TDebugLogLock lock;
      // The location is part of the report text that support reads; it
      // names the module and line this report has always carried.
      const OVException report(xInvalidUTF8, "TamberUtil", 197, "XMLEncode", "xInvalidUTF8",
                               static_cast<const OVException*>(nullptr),
                               CStr::FromFormat("Invalid UTF8 string: %s", source));
      ReportError(1, &report, "String encoding corrected in XMLEncode");
    }
  }
  const int length = static_cast<int>(strlen(source));
  result.Reserve(length + length / 8 + 8);
  const unsigned char* start = reinterpret_cast<const unsigned char*>(source);
  // Bytes that stay as they are are copied in runs, one append per run.
  const unsigned char* run = start;
  const unsigned char* p = start;
  for (; *p; ++p) {
    char numeric[8];
    int consumed = 1;
    const char* escape = XMLEscapeAt(start, p, numeric, consumed);
    if (escape == nullptr) continue;
    if (p > run) result.AppendBytes(run, static_cast<int>(p - run));
    result += escape;
    p += consumed - 1;
    run = p + 1;
  }
  if (p > run) result.AppendBytes(run, static_cast<int>(p - run));
  return result;
}

// ---- Tokenizers -------------------------------------------------------------

TStringTokenizer::TStringTokenizer(const char* text, char delimiter, int maxLength, bool skipEmpty)
    : text(text), delimiter(delimiter), position(0), skipEmpty(skipEmpty), maxLength(maxLength) {}

TStringTokenizer::~TStringTokenizer() = default;

bool TStringTokenizer::AtEnd() const {
  if (text == nullptr) return true;
  if (maxLength >= 0 && position >= maxLength) return true;
  return text[position] == 0;
}

const char* TStringTokenizer::NextToken() {
  if (skipEmpty) {
    while (!AtEnd() && text[position] == delimiter) ++position;
  }
  if (AtEnd()) return nullptr;
  const int start = position;
  while (!AtEnd() && text[position] != delimiter) ++position;
  token.Empty();
  token.AppendBytes(text + start, position - start);
  // A byte at the length limit is never read; past it the walk is over
  // anyway, so stepping over a delimiter there changes no result.
  if (!AtEnd() && text[position] == delimiter) ++position;
  return token;
}

char* NextToken(char* text, char delimiter, char** cursor) {
  if (text != nullptr) *cursor = text;
  char* start = *cursor;
  if (start == nullptr) return nullptr;
  char* p = start;
  while (*p != 0 && *p != delimiter) ++p;
  if (*p == delimiter && *p != 0) {
    *p = 0;
    *cursor = p + 1;
  } else {
    *cursor = p;
  }
  return p == start ? nullptr : start;
}

// ---- Hash and compare callbacks ---------------------------------------------

unsigned int HashString(const char* key, unsigned int n) {
  unsigned int h = 0;
  if (key != nullptr) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) h = MixOneAtATime(h, *p);
  }
  return FinishOneAtATime(h, n);
}

unsigned int HashStringNoCase(const char* key, unsigned int n) {
  unsigned int h = 0;
  if (key != nullptr) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
      h = MixOneAtATime(h, static_cast<unsigned char>(tolower(*p)));
    }
  }
  return FinishOneAtATime(h, n);
}

unsigned int HashBytes(const void* data, int length, unsigned int n) {
  unsigned int h = 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < length; ++i) h = MixOneAtATime(h, p[i]);
  return FinishOneAtATime(h, n);
}

// A bucket count of 0 would divide by zero; it gives the key itself, the
// same rule as the string hashes.
unsigned int HashUInt(int64 key, unsigned int n) {
  const unsigned int low = static_cast<unsigned int>(static_cast<uint64>(key) & 0xFFFFFFFFu);
  return n != 0 ? low % n : low;
}

unsigned int HashUInt32(uint32 key, unsigned int n) { return n != 0 ? key % n : key; }

unsigned int HashUInt32Alt(uint32 key, unsigned int n) { return HashUInt32(key, n); }

int CompareStrings(const char* a, const char* b) {
  const int r = strcmp(a, b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CompareStringsNoCase(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    const int c = tolower(*p);
    const int d = tolower(*q);
    if (c != d || c == 0) return c - d;
  }
}

int CompareInt64Descending(int64 a, int64 b) {
  if (a < b) return 1;
  if (a > b) return -1;
  return 0;
}

int CompareUInt32(uint32 a, uint32 b) { return static_cast<int>(static_cast<int32>(b - a)); }

int CompareUInt32Alt(uint32 a, uint32 b) { return CompareUInt32(a, b); }
