// Unicode case mapping, accent removal, LIKE and the NOCASE collation for
// SQLite connections. See sqlite3_unicode.h.
//
// Built twice from this one file: into the foundation library, calling the
// linked SQLite directly, and (with ORVANE_SQLITE_LOADABLE_EXTENSION) as a
// loadable module that reaches SQLite only through the routine table the host
// hands to sqlite3_extension_init.
#ifndef ORVANE_SQLITE_LOADABLE_EXTENSION
#define SQLITE_CORE 1
#endif
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include "foundation/sqlite/sqlite3_unicode.h"

#include <cstdint>
#include <cstring>

namespace {

#include "foundation/sqlite/sqlite3_unicode_tables.inc"

constexpr const char kUnicodeVersion[] = "5.1.0.12";
constexpr unsigned short kUnchanged = 0xFFFF;

// SQLite's own limit on LIKE patterns; the recursive matcher stays cheap
// below it.
constexpr int kMaxLikePatternBytes = 50000;

struct UnicodeTable {
  const unsigned short* stage1;
  const unsigned char* offsets;  // (block size + 1) per distinct block
  const unsigned short* blockStart;
  const unsigned short* values;
  unsigned shift;
};

constexpr UnicodeTable kFoldTable{kFoldStage1, kFoldOffsets, kFoldBlockStart, kFoldValues,
                                  FOLD_TABLE_SHIFT};
constexpr UnicodeTable kLowerTable{kLowerStage1, kLowerOffsets, kLowerBlockStart, kLowerValues,
                                   LOWER_TABLE_SHIFT};
constexpr UnicodeTable kUpperTable{kUpperStage1, kUpperOffsets, kUpperBlockStart, kUpperValues,
                                   UPPER_TABLE_SHIFT};
constexpr UnicodeTable kTitleTable{kTitleStage1, kTitleOffsets, kTitleBlockStart, kTitleValues,
                                   TITLE_TABLE_SHIFT};
constexpr UnicodeTable kUnaccentTable{kUnaccentStage1, kUnaccentOffsets, kUnaccentBlockStart,
                                      kUnaccentValues, UNACCENT_TABLE_SHIFT};

// Every unit mapped to itself, so that sqlite3_unicode_unacc can hand out a
// one-unit mapping for unchanged units that outlives the call.
struct IdentityUnits {
  unsigned short unit[65536];
  constexpr IdentityUnits() : unit() {
    for (unsigned i = 0; i < 65536; ++i) unit[i] = static_cast<unsigned short>(i);
  }
};
constexpr IdentityUnits kIdentity;

// The values of `unit` in a two-stage table; a single kUnchanged means none.
inline const unsigned short* TableEntry(const UnicodeTable& table, unsigned short unit,
                                        int* count) {
  const unsigned size = 1u << table.shift;
  const unsigned block = table.stage1[unit >> table.shift];
  const unsigned char* offset = table.offsets + block * (size + 1) + (unit & (size - 1));
  *count = offset[1] - offset[0];
  return table.values + table.blockStart[block] + offset[0];
}

inline unsigned short MapUnit(const UnicodeTable& table, unsigned short unit) {
  int count;
  const unsigned short* values = TableEntry(table, unit, &count);
  return (count == 1 && values[0] == kUnchanged) ? unit : values[0];
}

// What LIKE and NOCASE compare a character by: its first unaccented unit,
// case-folded. Characters beyond the BMP count by their low 16 bits.
inline unsigned short CompareKey(uint32_t c) {
  return MapUnit(kFoldTable, MapUnit(kUnaccentTable, static_cast<unsigned short>(c)));
}

// Payload bits of a UTF-8 lead byte 0xC0..0xFF.
constexpr unsigned char kUtf8LeadPayload[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
    0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
    0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// Reads one character of [*p, end) and advances *p; 0 at the end. Lenient
// like SQLite's reader: stray continuation bytes stand for themselves, and
// overlong forms, surrogates and U+FFFE/U+FFFF read as U+FFFD. Continuation
// bytes are taken only up to `end`, never past the value.
inline uint32_t ReadUtf8(const unsigned char** p, const unsigned char* end) {
  if (*p >= end) return 0;
  uint32_t c = *(*p)++;
  if (c >= 0xC0) {
    c = kUtf8LeadPayload[c - 0xC0];
    while (*p < end && (**p & 0xC0) == 0x80) c = (c << 6) + (*(*p)++ & 0x3F);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

// ---- LIKE ----

// LIKE has no character sets and always ignores case and accents.
constexpr uint32_t kMatchAll = '%';
constexpr uint32_t kMatchOne = '_';

enum PatternResult {
  kPatternMatch,
  kPatternNoMatch,
  // Fails here and at every later start of the text: a '%' further out need
  // not try other lengths. Keeps "%a%a%a..." patterns from taking
  // exponential time.
  kPatternNoWildcardMatch,
};

inline bool SameCharacter(uint32_t a, uint32_t b) { return CompareKey(a) == CompareKey(b); }

PatternResult PatternCompare(const unsigned char* pattern, const unsigned char* patternEnd,
                             const unsigned char* text, const unsigned char* textEnd,
                             uint32_t escape) {
  bool prevEscape = false;
  uint32_t c;
  while ((c = ReadUtf8(&pattern, patternEnd)) != 0) {
    if (!prevEscape && c == kMatchAll) {
      // Merge the run of '%' and '_' that follows; each '_' still needs one
      // character of text.
      while ((c = ReadUtf8(&pattern, patternEnd)) == kMatchAll || c == kMatchOne) {
        if (c == kMatchOne && ReadUtf8(&text, textEnd) == 0) return kPatternNoWildcardMatch;
      }
      if (c == 0) return kPatternMatch;  // a trailing '%' takes the rest
      if (c == escape) {
        c = ReadUtf8(&pattern, patternEnd);
        if (c == 0) return kPatternNoWildcardMatch;
      }
      // Try the rest of the pattern at every place where its first character
      // occurs in the text.
      uint32_t c2;
      while ((c2 = ReadUtf8(&text, textEnd)) != 0) {
        if (!SameCharacter(c, c2)) continue;
        PatternResult result = PatternCompare(pattern, patternEnd, text, textEnd, escape);
        if (result != kPatternNoMatch) return result;
      }
      return kPatternNoWildcardMatch;
    }
    if (!prevEscape && c == kMatchOne) {
      if (ReadUtf8(&text, textEnd) == 0) return kPatternNoMatch;
      continue;
    }
    if (!prevEscape && c == escape) {
      prevEscape = true;
      continue;
    }
    uint32_t c2 = ReadUtf8(&text, textEnd);
    if (c2 == 0 || !SameCharacter(c, c2)) return kPatternNoMatch;
    prevEscape = false;
  }
  return (text >= textEnd || *text == 0) ? kPatternMatch : kPatternNoMatch;
}

// like(pattern, text[, escape])
void LikeFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const unsigned char* pattern = sqlite3_value_text(argv[0]);
  const int patternBytes = sqlite3_value_bytes(argv[0]);
  if (patternBytes > kMaxLikePatternBytes) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  const unsigned char* text = sqlite3_value_text(argv[1]);
  const int textBytes = sqlite3_value_bytes(argv[1]);

  uint32_t escape = 0;
  if (argc == 3) {
    const unsigned char* escapeText = sqlite3_value_text(argv[2]);
    if (escapeText == nullptr) {
      if (sqlite3_value_type(argv[2]) != SQLITE_NULL) sqlite3_result_error_nomem(context);
      return;
    }
    const unsigned char* escapeEnd = escapeText + sqlite3_value_bytes(argv[2]);
    const unsigned char* p = escapeText;
    escape = ReadUtf8(&p, escapeEnd);
    if (escape == 0 || p != escapeEnd) {
      sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
  }

  if (pattern == nullptr || text == nullptr) {
    if ((pattern == nullptr && sqlite3_value_type(argv[0]) != SQLITE_NULL) ||
        (text == nullptr && sqlite3_value_type(argv[1]) != SQLITE_NULL)) {
      sqlite3_result_error_nomem(context);
    }
    return;
  }
  PatternResult result =
      PatternCompare(pattern, pattern + patternBytes, text, text + textBytes, escape);
  sqlite3_result_int(context, result == kPatternMatch ? 1 : 0);
}

// ---- mapping functions ----

// fold(x), lower(x), upper(x), title(x): every UTF-16 unit through the table
// given as the function's user data.
void CaseMapFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const UnicodeTable& table = *static_cast<const UnicodeTable*>(sqlite3_user_data(context));
  const void* source = sqlite3_value_text16(argv[0]);
  if (source == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const int bytes = sqlite3_value_bytes16(argv[0]);
  const int units = bytes / 2;
  auto* out = static_cast<unsigned short*>(
      sqlite3_malloc64(static_cast<sqlite3_uint64>(bytes) + 2));
  if (out == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  std::memcpy(out, source, static_cast<size_t>(units) * 2);
  out[units] = 0;
  for (int i = 0; i < units; ++i) out[i] = MapUnit(table, out[i]);
  sqlite3_result_text16(context, out, units * 2, sqlite3_free);
}

// unaccent(x): every UTF-16 unit replaced by its accent-free units.
void UnaccentFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const void* source = sqlite3_value_text16(argv[0]);
  if (source == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const int units = sqlite3_value_bytes16(argv[0]) / 2;
  const unsigned char* in = static_cast<const unsigned char*>(source);
  auto unitAt = [in](int i) {
    unsigned short u;
    std::memcpy(&u, in + 2 * static_cast<size_t>(i), 2);
    return u;
  };

  // Measure first: the result may be many times the input (up to
  // UNACCENT_TABLE_LONGEST units per unit) and must stay within SQLite's
  // length limit and an int.
  sqlite3_uint64 outUnits = 0;
  for (int i = 0; i < units; ++i) {
    int count;
    TableEntry(kUnaccentTable, unitAt(i), &count);
    outUnits += static_cast<sqlite3_uint64>(count);
  }
  const sqlite3_uint64 outBytes = outUnits * 2;
  const int limit = sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1);
  if (outBytes > static_cast<sqlite3_uint64>(limit)) {
    sqlite3_result_error_toobig(context);
    return;
  }
  auto* out = static_cast<unsigned short*>(sqlite3_malloc64(outBytes + 2));
  if (out == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_uint64 n = 0;
  for (int i = 0; i < units; ++i) {
    const unsigned short* values;
    int count;
    sqlite3_unicode_unacc(unitAt(i), &values, &count);
    for (int k = 0; k < count; ++k) out[n++] = values[k];
  }
  out[n] = 0;
  sqlite3_result_text16(context, out, static_cast<int>(outBytes), sqlite3_free);
}

void VersionFunction(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_text(context, kUnicodeVersion, -1, SQLITE_STATIC);
}

// ---- NOCASE ----

// Both comparisons read each key to its own end only; keys need no
// terminator and a NUL is an ordinary character. Comparing to the end of both
// keys (rather than stopping after the shorter one's byte count) is what
// makes the order transitive, so a B-tree index built with it stays valid.
int CompareUtf8(int length1, const unsigned char* key1, int length2, const unsigned char* key2) {
  const unsigned char* end1 = key1 + length1;
  const unsigned char* end2 = key2 + length2;
  while (key1 < end1 && key2 < end2) {
    const unsigned short a = CompareKey(ReadUtf8(&key1, end1));
    const unsigned short b = CompareKey(ReadUtf8(&key2, end2));
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
  }
  if (key1 < end1) return 1;   // key2 ran out: it is a prefix of key1
  if (key2 < end2) return -1;
  return length1 - length2;
}

int CompareUtf16(int length1, const unsigned char* key1, int length2, const unsigned char* key2) {
  const int units1 = length1 / 2;
  const int units2 = length2 / 2;
  const int common = units1 < units2 ? units1 : units2;
  for (int i = 0; i < common; ++i) {
    unsigned short u1, u2;
    std::memcpy(&u1, key1 + 2 * static_cast<size_t>(i), 2);
    std::memcpy(&u2, key2 + 2 * static_cast<size_t>(i), 2);
    const unsigned short a = CompareKey(u1);
    const unsigned short b = CompareKey(u2);
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
  }
  if (units1 != units2) return units1 > units2 ? 1 : -1;
  return length1 - length2;
}

void* EncodingArg(int encoding) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(encoding));
}

}  // namespace

extern "C" {

unsigned short sqlite3_unicode_fold(unsigned short unit) { return MapUnit(kFoldTable, unit); }
unsigned short sqlite3_unicode_lower(unsigned short unit) { return MapUnit(kLowerTable, unit); }
unsigned short sqlite3_unicode_upper(unsigned short unit) { return MapUnit(kUpperTable, unit); }
unsigned short sqlite3_unicode_title(unsigned short unit) { return MapUnit(kTitleTable, unit); }

unsigned short sqlite3_unicode_unacc(unsigned short unit, const unsigned short** values,
                                     int* count) {
  int n;
  const unsigned short* mapped = TableEntry(kUnaccentTable, unit, &n);
  if (n == 1 && mapped[0] == kUnchanged) {
    mapped = &kIdentity.unit[unit];
  }
  if (values != nullptr) *values = mapped;
  if (count != nullptr) *count = n;
  return mapped[0];
}

int sqlite3_unicode_collate(void* encoding, int length1, const void* key1, int length2,
                            const void* key2) {
  if (length1 < 0) length1 = 0;
  if (length2 < 0) length2 = 0;
  const auto* k1 = static_cast<const unsigned char*>(key1);
  const auto* k2 = static_cast<const unsigned char*>(key2);
  if (static_cast<int>(reinterpret_cast<intptr_t>(encoding)) == SQLITE_UTF8) {
    return CompareUtf8(length1, k1, length2, k2);
  }
  return CompareUtf16(length1, k1, length2, k2);
}

int sqlite3_unicode_init(sqlite3* db) {
  struct Function {
    const char* name;
    int args;
    const void* userData;
    void (*call)(sqlite3_context*, int, sqlite3_value**);
  };
  const Function functions[] = {
      {"unicode_version", 0, nullptr, VersionFunction},
      {"like", 2, nullptr, LikeFunction},
      {"like", 3, nullptr, LikeFunction},
      {"fold", 1, &kFoldTable, CaseMapFunction},
      {"lower", 1, &kLowerTable, CaseMapFunction},
      {"upper", 1, &kUpperTable, CaseMapFunction},
      {"title", 1, &kTitleTable, CaseMapFunction},
      {"unaccent", 1, nullptr, UnaccentFunction},
  };
  // Stop at the first failure: a later success must not hide it.
  for (const Function& f : functions) {
    int rc = sqlite3_create_function(db, f.name, f.args, SQLITE_ANY, const_cast<void*>(f.userData),
                                     f.call, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  int rc = sqlite3_create_collation(db, "NOCASE", SQLITE_UTF8, EncodingArg(SQLITE_UTF8),
                                    sqlite3_unicode_collate);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_collation(db, "NOCASE", SQLITE_UTF16, EncodingArg(SQLITE_UTF16),
                                  sqlite3_unicode_collate);
}

int sqlite3_extension_init(sqlite3* db, char** errorMessage, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  (void)errorMessage;
  return sqlite3_unicode_init(db);
}

int sqlite3_unicode_load(void) {
#ifdef ORVANE_SQLITE_LOADABLE_EXTENSION
  // The module reaches SQLite only through the table its host gave it.
  if (sqlite3_api == nullptr) return SQLITE_MISUSE;
#endif
  return sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&sqlite3_extension_init));
}

int sqlite3_unicode_free(void) {
#ifdef ORVANE_SQLITE_LOADABLE_EXTENSION
  if (sqlite3_api == nullptr) return SQLITE_MISUSE;
#endif
  sqlite3_reset_auto_extension();
  return SQLITE_OK;
}

}  // extern "C"
