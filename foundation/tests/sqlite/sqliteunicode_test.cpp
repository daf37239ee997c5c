#include "foundation/sqlite/sqlite3_unicode.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"

namespace {

int CompareSign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Valid UTF-8 to UTF-16 in native order (test inputs only).
std::u16string ToUtf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    uint32_t c;
    int extra;
    if (b < 0x80) {
      c = b, extra = 0;
    } else if (b < 0xE0) {
      c = b & 0x1F, extra = 1;
    } else if (b < 0xF0) {
      c = b & 0x0F, extra = 2;
    } else {
      c = b & 0x07, extra = 3;
    }
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += 1 + extra;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

struct Answer {
  bool ok = false;
  bool isNull = false;
  std::string text;   // first column of the first row
  std::string error;  // when !ok
};

// One connection opened while the extension is registered as automatic.
class Connection {
 public:
  explicit Connection(const std::string& path = ":memory:") {
    rc_ = sqlite3_open(path.c_str(), &db_);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int openResult() const { return rc_; }
  sqlite3* db() const { return db_; }

  // Runs `sql` with text parameters (nullopt binds NULL); the first column of
  // the first row.
  Answer Query(const std::string& sql,
               const std::vector<std::optional<std::string>>& params = {}) {
    Answer answer;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      answer.error = sqlite3_errmsg(db_);
      return answer;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i]) {
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i]->data(),
                          static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(stmt, static_cast<int>(i + 1));
      }
    }
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      answer.ok = true;
      answer.isNull = sqlite3_column_type(stmt, 0) == SQLITE_NULL;
      if (!answer.isNull) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        answer.text.assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
      }
    } else if (rc == SQLITE_DONE) {
      answer.ok = true;
      answer.isNull = true;
    } else {
      answer.error = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return answer;
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(SQLITE_OK, rc) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }

  // Every row's first column.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr)) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

class SqliteUnicode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(SQLITE_OK, sqlite3_unicode_load()); }
  static void TearDownTestSuite() { sqlite3_unicode_free(); }
};

// ---- the exported mappings of single code units ----

TEST_F(SqliteUnicode, CaseMappingsOfSingleUnits) {
  struct Case {
    unsigned unit, fold, lower, upper, title;
    const char* what;
  };
  const Case kCases[] = {
      {0x0041, 0x0061, 0x0061, 0x0041, 0x0041, "A"},
      {0x007A, 0x007A, 0x007A, 0x005A, 0x005A, "z"},
      {0x0031, 0x0031, 0x0031, 0x0031, 0x0031, "digit"},
      {0x00C9, 0x00E9, 0x00E9, 0x00C9, 0x00C9, "E acute"},
      {0x00E9, 0x00E9, 0x00E9, 0x00C9, 0x00C9, "e acute"},
      {0x00FF, 0x00FF, 0x00FF, 0x0178, 0x0178, "y diaeresis"},
      {0x03A3, 0x03C3, 0x03C3, 0x03A3, 0x03A3, "capital sigma"},
      {0x03C2, 0x03C3, 0x03C2, 0x03A3, 0x03A3, "final sigma"},
      {0x03C3, 0x03C3, 0x03C3, 0x03A3, 0x03A3, "small sigma"},
      {0x0345, 0x03B9, 0x0345, 0x0399, 0x0399, "ypogegrammeni"},
      {0x00DF, 0x00DF, 0x00DF, 0x00DF, 0x00DF, "sharp s: no expansion"},
      {0x1E9E, 0x00DF, 0x00DF, 0x1E9E, 0x1E9E, "capital sharp s"},
      {0x0130, 0x0130, 0x0069, 0x0130, 0x0130, "I with dot above"},
      {0x0131, 0x0131, 0x0131, 0x0049, 0x0049, "dotless i"},
      {0x0049, 0x0069, 0x0069, 0x0049, 0x0049, "I"},
      {0x01C4, 0x01C6, 0x01C6, 0x01C4, 0x01C5, "DZ caron"},
      {0x01C5, 0x01C6, 0x01C6, 0x01C4, 0x01C5, "Dz caron"},
      {0x01C6, 0x01C6, 0x01C6, 0x01C4, 0x01C5, "dz caron"},
      {0x2126, 0x03C9, 0x03C9, 0x2126, 0x2126, "ohm sign"},
      {0x212A, 0x006B, 0x006B, 0x212A, 0x212A, "kelvin sign"},
      {0x0410, 0x0430, 0x0430, 0x0410, 0x0410, "Cyrillic A"},
      {0xFF21, 0xFF41, 0xFF41, 0xFF21, 0xFF21, "fullwidth A"},
      // Unicode 5.1 data, not that of a newer version:
      {0x2C6F, 0x0250, 0x0250, 0x2C6F, 0x2C6F, "turned A (new in 5.1)"},
      {0x10A0, 0x2D00, 0x2D00, 0x10A0, 0x10A0, "Georgian capital An"},
      {0x10D0, 0x10D0, 0x10D0, 0x10D0, 0x10D0, "Georgian an: Mtavruli came in 11.0"},
      {0x13A0, 0x13A0, 0x13A0, 0x13A0, 0x13A0, "Cherokee A: lower case came in 8.0"},
      {0x0265, 0x0265, 0x0265, 0x0265, 0x0265, "turned h: capital came in 6.0"},
      // Surrogate halves and noncharacters pass through.
      {0xD801, 0xD801, 0xD801, 0xD801, 0xD801, "high surrogate"},
      {0xDC28, 0xDC28, 0xDC28, 0xDC28, 0xDC28, "low surrogate"},
      {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, "U+FFFF"},
  };
  for (const Case& c : kCases) {
    const auto unit = static_cast<unsigned short>(c.unit);
    EXPECT_EQ(c.fold, sqlite3_unicode_fold(unit)) << c.what;
    EXPECT_EQ(c.lower, sqlite3_unicode_lower(unit)) << c.what;
    EXPECT_EQ(c.upper, sqlite3_unicode_upper(unit)) << c.what;
    EXPECT_EQ(c.title, sqlite3_unicode_title(unit)) << c.what;
  }
}

// The whole tables against the number of units that Unicode 5.1's simple
// mappings change.
TEST_F(SqliteUnicode, CaseTablesChangeTheUnicode51Counts) {
  struct Case {
    const char* name;
    unsigned short (*map)(unsigned short);
    int changed;
  };
  const Case kCases[] = {
      {"fold", sqlite3_unicode_fold, 995},
      {"lower", sqlite3_unicode_lower, 983},
      {"upper", sqlite3_unicode_upper, 991},
      {"title", sqlite3_unicode_title, 991},
  };
  for (const Case& c : kCases) {
    int changed = 0;
    for (unsigned u = 0; u < 0x10000; ++u) {
      if (c.map(static_cast<unsigned short>(u)) != u) ++changed;
    }
    EXPECT_EQ(c.changed, changed) << c.name;
  }
}

TEST_F(SqliteUnicode, UnaccentOfSingleUnits) {
  struct Case {
    unsigned unit;
    std::u16string expected;
    const char* what;
  };
  const Case kCases[] = {
      {0x00C9, u"E", "E acute"},
      {0x00E0, u"a", "a grave"},
      {0x01D5, u"U", "U diaeresis macron: decomposed all the way"},
      {0x00A0, u" ", "no-break space"},
      {0x00BD, u"1\u20442", "one half"},
      {0xFB01, u"fi", "fi ligature"},
      {0x00C6, u"AE", "AE"},
      {0x00E6, u"ae", "ae"},
      {0x01E2, u"AE", "AE with macron"},
      {0x00D8, u"O", "O with stroke"},
      {0x0141, u"L", "L with stroke"},
      {0x0152, u"OE", "OE ligature"},
      {0x0110, u"D", "D with stroke"},
      {0x0192, u"f", "f with hook"},
      {0x0130, u"I", "I with dot above"},
      {0x0419, u"\u0418", "Cyrillic short I"},
      {0x038A, u"\u0399", "Greek Iota with tonos"},
      {0x30AC, u"\u30AB", "katakana GA"},
      {0xFF21, u"A", "fullwidth A"},
      {0xFDFA, u"\u0635\u0644\u0649 \u0627\u0644\u0644\u0647 \u0639\u0644\u064A\u0647 "
               u"\u0648\u0633\u0644\u0645",
       "Arabic ligature of 18 units"},
      {0x00DF, u"\u00DF", "sharp s stays"},
      {0x2018, u"\u2018", "left single quotation mark stays"},
      {0x0131, u"\u0131", "dotless i stays"},
      {0x0041, u"A", "ASCII stays"},
      {0x0301, u"\u0301", "a lone combining mark stays"},
      {0xD83D, u"\xD83D", "surrogate stays"},
  };
  for (const Case& c : kCases) {
    const unsigned short* values = nullptr;
    int count = 0;
    unsigned short first = sqlite3_unicode_unacc(static_cast<unsigned short>(c.unit), &values, &count);
    ASSERT_NE(nullptr, values) << c.what;
    EXPECT_EQ(std::u16string(values, values + count), c.expected) << c.what;
    EXPECT_EQ(static_cast<unsigned short>(c.expected[0]), first) << c.what;
    EXPECT_EQ(first, sqlite3_unicode_unacc(static_cast<unsigned short>(c.unit), nullptr, nullptr))
        << c.what;
  }
}

TEST_F(SqliteUnicode, UnaccentTableAsAWhole) {
  int longest = 0;
  for (unsigned u = 0; u < 0x10000; ++u) {
    const unsigned short* values = nullptr;
    int count = 0;
    sqlite3_unicode_unacc(static_cast<unsigned short>(u), &values, &count);
    ASSERT_GE(count, 1) << u;
    longest = std::max(longest, count);
    if (u < 0x80) {
      EXPECT_EQ(1, count) << "ASCII " << u;
      EXPECT_EQ(u, values[0]) << "ASCII " << u;
    }
  }
  EXPECT_EQ(18, longest);
  // The one-unit answer for an unchanged unit is still there after other calls.
  const unsigned short* kept = nullptr;
  int count = 0;
  sqlite3_unicode_unacc(0x2018, &kept, &count);
  sqlite3_unicode_unacc(0x00C9, nullptr, nullptr);
  sqlite3_unicode_unacc(0x0041, nullptr, nullptr);
  EXPECT_EQ(0x2018, kept[0]);
}

// ---- SQL functions ----

TEST_F(SqliteUnicode, UnicodeVersion) {
  Connection db;
  ASSERT_EQ(SQLITE_OK, db.openResult());
  Answer a = db.Query("SELECT unicode_version()");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ("5.1.0.12", a.text);
}

struct SqlCase {
  const char* sql;
  std::optional<std::string> expected;  // nullopt: NULL
};

// Text-mapping queries; also run through the sqlite3 shell with the module.
const SqlCase kMappingCases[] = {
    {"SELECT fold('ÀÉÎ Abc ΣΑΣ')", "àéî abc σασ"},
    {"SELECT lower('ÀÉÎ ABC ΣΑΣ')", "àéî abc σασ"},
    {"SELECT upper('àéî abc σας')", "ÀÉÎ ABC ΣΑΣ"},
    {"SELECT upper('straße')", "STRAßE"},
    {"SELECT lower('STRAẞE')", "straße"},
    {"SELECT fold('STRAẞE')", "straße"},
    {"SELECT title('ab cd')", "AB CD"},
    {"SELECT title('ǆungla ǳ')", "ǅUNGLA ǲ"},
    {"SELECT lower('İSTANBUL')", "istanbul"},
    {"SELECT fold('İSTANBUL')", "İstanbul"},
    {"SELECT upper('ırmak')", "IRMAK"},
    {"SELECT fold('ﬁ')", "ﬁ"},
    {"SELECT unaccent('Ærøskøbing Łódź Œuvre École')", "AEroskobing Lodz OEuvre Ecole"},
    {"SELECT unaccent('ﬁ½ ß')", "fi1⁄2 ß"},
    {"SELECT unaccent('‘quoted’ ĳ')", "‘quoted’ ij"},
    {"SELECT unaccent('')", ""},
    // Beyond the BMP the UTF-16 halves pass through unchanged.
    {"SELECT upper('𐐨x')", "𐐨X"},
    {"SELECT lower('𐐀X')", "𐐀x"},
    {"SELECT unaccent('😀é')", "😀e"},
    {"SELECT upper(12)", "12"},
    {"SELECT fold(NULL)", std::nullopt},
    {"SELECT lower(NULL)", std::nullopt},
    {"SELECT upper(NULL)", std::nullopt},
    {"SELECT title(NULL)", std::nullopt},
    {"SELECT unaccent(NULL)", std::nullopt},
};

TEST_F(SqliteUnicode, MappingFunctions) {
  for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
    Connection db;
    db.Exec(std::string("PRAGMA encoding='") + encoding + "'");
    for (const SqlCase& c : kMappingCases) {
      Answer a = db.Query(c.sql);
      ASSERT_TRUE(a.ok) << c.sql << ": " << a.error;
      if (c.expected) {
        EXPECT_FALSE(a.isNull) << c.sql;
        EXPECT_EQ(*c.expected, a.text) << c.sql << " (" << encoding << ")";
      } else {
        EXPECT_TRUE(a.isNull) << c.sql;
      }
    }
  }
}

TEST_F(SqliteUnicode, UnaccentResultOverTheLengthLimitIsAnError) {
  Connection db;
  // 100 ligatures of 18 units each: 3600 bytes of UTF-16 from 200.
  sqlite3_limit(db.db(), SQLITE_LIMIT_LENGTH, 1000);
  Answer a = db.Query("SELECT length(unaccent(?))", {std::string(100 * 3, ' ')});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ("300", a.text);
  std::string ligatures;
  for (int i = 0; i < 100; ++i) ligatures += "\xEF\xB7\xBA";  // U+FDFA
  a = db.Query("SELECT unaccent(?)", {ligatures});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ("string or blob too big", a.error);
}

// ---- LIKE ----

struct LikeCase {
  std::optional<std::string> text;
  std::optional<std::string> pattern;
  std::optional<std::string> escape;  // only with threeArgs
  bool threeArgs;
  const char* expected;  // "1", "0" or "NULL"
};

const LikeCase kLikeCases[] = {
    {"ÉCOLE", "ecole", {}, false, "1"},
    {"École", "e_ole", {}, false, "1"},
    {"ecole", "ÉCOLE", {}, false, "1"},
    {"a%", "a\\%", "\\", true, "1"},
    {"ab", "a\\%", "\\", true, "0"},
    {"a", "a\\%", "\\", true, "0"},
    {"a_b", "a#_b", "#", true, "1"},
    {"axb", "a#_b", "#", true, "0"},
    {"100%", "100é%", "é", true, "1"},
    {"abc", "a%", {}, false, "1"},
    {"abc", "%c", {}, false, "1"},
    {"abc", "%B%", {}, false, "1"},
    {"abc", "b%", {}, false, "0"},
    {"abc", "a_", {}, false, "0"},
    {"abc", "a__", {}, false, "1"},
    {"abc", "%_%_%_%", {}, false, "1"},
    {"ab", "%_%_%_%", {}, false, "0"},
    {"ab", "ab_", {}, false, "0"},
    {"", "", {}, false, "1"},
    {"", "%", {}, false, "1"},
    {"", "_", {}, false, "0"},
    {"ΣΊΣΥΦΟΣ", "σισυφος", {}, false, "1"},
    {"Ærø", "_ro", {}, false, "1"},
    {"STRAẞE", "straße", {}, false, "1"},
    {"straße", "STRASSE", {}, false, "0"},
    {"Łódź", "lodz", {}, false, "1"},
    {"😀", "_", {}, false, "1"},
    {std::nullopt, "a", {}, false, "NULL"},
    {"a", std::nullopt, {}, false, "NULL"},
    {"a", "a", std::nullopt, true, "NULL"},
};

TEST_F(SqliteUnicode, LikeMatching) {
  Connection db;
  for (const LikeCase& c : kLikeCases) {
    Answer a = c.threeArgs ? db.Query("SELECT ?1 LIKE ?2 ESCAPE ?3", {c.text, c.pattern, c.escape})
                           : db.Query("SELECT ?1 LIKE ?2", {c.text, c.pattern});
    const std::string what = c.text.value_or("NULL") + " LIKE " + c.pattern.value_or("NULL");
    ASSERT_TRUE(a.ok) << what << ": " << a.error;
    EXPECT_EQ(c.expected, a.isNull ? std::string("NULL") : a.text) << what;
    // The function form takes the pattern first.
    if (!c.threeArgs) {
      Answer f = db.Query("SELECT like(?2, ?1)", {c.text, c.pattern});
      EXPECT_EQ(c.expected, f.isNull ? std::string("NULL") : f.text) << what;
    }
  }
}

TEST_F(SqliteUnicode, LikeErrors) {
  Connection db;
  Answer a = db.Query("SELECT 'a' LIKE 'a' ESCAPE 'ab'");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ("ESCAPE expression must be a single character", a.error);
  a = db.Query("SELECT 'a' LIKE 'a' ESCAPE ''");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ("ESCAPE expression must be a single character", a.error);

  const std::string longest(50000, '%');
  a = db.Query("SELECT 'abc' LIKE ?", {longest});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ("1", a.text);
  a = db.Query("SELECT 'abc' LIKE ?", {longest + "%"});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ("LIKE or GLOB pattern too complex", a.error);
}

// Many '%' against a text that almost matches: a matcher that retries every
// split of every '%' would not come back.
TEST_F(SqliteUnicode, LikeWithManyWildcardsFinishes) {
  Connection db;
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "%a";
  pattern += "%b";
  const std::string text(400, 'a');
  Answer a = db.Query("SELECT ?1 LIKE ?2", {text, pattern});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ("0", a.text);
  a = db.Query("SELECT ?1 LIKE ?2", {text + "b", pattern});
  EXPECT_EQ("1", a.text);
}

// ---- NOCASE ----

struct CollateCase {
  std::string a, b;
  int sign;    // UTF-8 keys
  int sign16;  // UTF-16 keys: the length tie-break counts units of two bytes
  const char* what;
};

const CollateCase kCollateCases[] = {
    {"ABC", "abc", 0, 0, "case"},
    {"ÉCOLE", "école", 0, 0, "accented case"},
    {"École", "Ecole", 1, 0, "accent: same letters, longer text after"},
    {"é", "e", 1, 0, "accented one sorts after"},
    {"é", "ex", -1, -1, "compares past the shorter byte count"},
    {"éa", "eb", -1, -1, "second letter decides"},
    {"eb", "éa", 1, 1, "second letter decides, reversed"},
    {"b", "A", 1, 1, "b after A"},
    {"a", "ab", -1, -1, "prefix first"},
    {"éé", "eea", -1, -1, "prefix first though longer in bytes"},
    {"", "", 0, 0, "empty"},
    {"", "a", -1, -1, "empty first"},
    {"Æ", "a", 1, 0, "AE by its first unit, then by length"},
    {"straße", "STRASSE", 1, 1, "sharp s is no ss"},
    {"Σίσυφος", "ΣΊΣΥΦΟΣ", 0, 0, "Greek"},
    {std::string("a\0b", 3), std::string("a\0c", 3), -1, -1, "NUL is a character"},
    {std::string("a\0", 2), "ab", -1, -1, "NUL before letters"},
    {std::string("a\0", 2), "a", 1, 1, "NUL is not the end"},
};

TEST_F(SqliteUnicode, CollateUtf8AndUtf16) {
  for (const CollateCase& c : kCollateCases) {
    EXPECT_EQ(c.sign, CompareSign(sqlite3_unicode_collate(reinterpret_cast<void*>(SQLITE_UTF8),
                                                   static_cast<int>(c.a.size()), c.a.data(),
                                                   static_cast<int>(c.b.size()), c.b.data())))
        << c.what;
    EXPECT_EQ(-c.sign, CompareSign(sqlite3_unicode_collate(reinterpret_cast<void*>(SQLITE_UTF8),
                                                    static_cast<int>(c.b.size()), c.b.data(),
                                                    static_cast<int>(c.a.size()), c.a.data())))
        << c.what << " (reversed)";
    const std::u16string a16 = ToUtf16(c.a), b16 = ToUtf16(c.b);
    EXPECT_EQ(c.sign16, CompareSign(sqlite3_unicode_collate(reinterpret_cast<void*>(SQLITE_UTF16),
                                                   static_cast<int>(a16.size() * 2), a16.data(),
                                                   static_cast<int>(b16.size() * 2), b16.data())))
        << c.what << " (UTF-16)";
  }
}

// A lead byte at the very end of a key must not pull in bytes beyond it.
TEST_F(SqliteUnicode, CollateReadsNoFurtherThanTheKey) {
  const std::string buffer = "\xC3\xA9";  // the second byte lies past the key
  EXPECT_EQ(1, CompareSign(sqlite3_unicode_collate(reinterpret_cast<void*>(SQLITE_UTF8), 1,
                                            buffer.data(), 1, "e")));
  EXPECT_EQ(0, sqlite3_unicode_collate(reinterpret_cast<void*>(SQLITE_UTF8), 1, buffer.data(), 1,
                                       buffer.data()));
}

std::vector<std::string> CollationWords() {
  return {"a",    "A",    "á",     "Á",     "ab",    "aB",   "áb",   "äc",   "ae",     "Æ",
          "æb",   "b",    "e",     "é",     "É",     "ex",   "éx",   "eb",   "éa",     "ea",
          "ée",   "eé",   "é€",    "e😀",   "😀",    "ecole", "École", "ÉCOLE", "écolier", "ecoles",
          "Łódź", "lodz", "lodzk", "straße", "STRASSE", "σ",   "ς",    "Σ",    "ΣΑ",     "",
          "z",    "ß",    "ss",    std::string("a\0", 2),  std::string("é\0", 3)};
}

// Antisymmetric and transitive over every triple of a word list, in both
// encodings: what a B-tree needs of its comparison.
TEST_F(SqliteUnicode, CollateIsAConsistentOrder) {
  const std::vector<std::string> words = CollationWords();
  for (int encoding : {SQLITE_UTF8, SQLITE_UTF16}) {
    std::vector<std::string> keys;
    for (const std::string& w : words) {
      if (encoding == SQLITE_UTF8) {
        keys.push_back(w);
      } else {
        std::u16string u = ToUtf16(w);
        keys.emplace_back(reinterpret_cast<const char*>(u.data()), u.size() * 2);
      }
    }
    auto cmp = [&](size_t i, size_t j) {
      return CompareSign(sqlite3_unicode_collate(reinterpret_cast<void*>(static_cast<intptr_t>(encoding)),
                                          static_cast<int>(keys[i].size()), keys[i].data(),
                                          static_cast<int>(keys[j].size()), keys[j].data()));
    };
    const size_t n = keys.size();
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        const int ij = cmp(i, j);
        ASSERT_EQ(ij, -cmp(j, i)) << words[i] << " / " << words[j];
        for (size_t k = 0; k < n; ++k) {
          const int jk = cmp(j, k);
          if (ij <= 0 && jk <= 0) {
            ASSERT_LE(cmp(i, k), 0) << words[i] << " <= " << words[j] << " <= " << words[k];
          }
        }
      }
    }
  }
}

TEST_F(SqliteUnicode, OrderByNocase) {
  Connection db;
  db.Exec("CREATE TABLE t(x TEXT)");
  const char* const kWords[] = {"ab", "b", "ÉCOLE", "A", "ecole", "a", "Ecole", "éa", "eb", "é",
                                "e", "ex", "Ærø", "Z"};
  for (const char* w : kWords) db.Query("INSERT INTO t VALUES(?)", {std::string(w)});
  // Equal keys keep insertion order (rowid) as the second key.
  const std::vector<std::string> expected = {"A", "a", "ab", "Ærø", "b", "e", "é", "éa", "eb",
                                             "Ecole", "ecole", "ÉCOLE", "ex", "Z"};
  EXPECT_EQ(expected, db.Column("SELECT x FROM t ORDER BY x COLLATE NOCASE, length(CAST(x AS BLOB)), x"));
}

// An index ordered by NOCASE over accented words and words that share
// prefixes, in random order and in both encodings, must pass the integrity
// check and find every row.
TEST_F(SqliteUnicode, NocaseIndexPassesIntegrityCheck) {
  const std::vector<std::string> pieces = {"a", "A", "á", "e", "é", "É", "x", "b", "ß", "Æ", "ø"};
  std::vector<std::string> words;
  for (size_t a = 0; a < pieces.size(); ++a) {
    words.push_back(pieces[a]);
    for (size_t b = 0; b < pieces.size(); ++b) {
      words.push_back(pieces[a] + pieces[b]);
      for (size_t c = 0; c < pieces.size(); ++c) words.push_back(pieces[a] + pieces[b] + pieces[c]);
    }
  }
  std::mt19937 random(20240611);
  std::shuffle(words.begin(), words.end(), random);

  for (const char* encoding : {"UTF-8", "UTF-16le"}) {
    testenv::TempDir dir;
    Connection db(dir.file("nocase.db"));
    ASSERT_EQ(SQLITE_OK, db.openResult());
    db.Exec(std::string("PRAGMA encoding='") + encoding + "'");
    db.Exec("PRAGMA page_size=1024");
    db.Exec("CREATE TABLE t(x TEXT)");
    db.Exec("CREATE INDEX t_x ON t(x COLLATE NOCASE)");
    db.Exec("BEGIN");
    for (const std::string& w : words) db.Query("INSERT INTO t VALUES(?)", {w});
    db.Exec("COMMIT");
    db.Exec("DELETE FROM t WHERE rowid % 7 = 0 AND length(x) = 3");

    EXPECT_EQ(std::vector<std::string>{"ok"}, db.Column("PRAGMA integrity_check")) << encoding;

    // Lookups through the index find what a full scan finds.
    for (const char* probe : {"e", "É", "éx", "ab", "Æø", "ßß"}) {
      Answer indexed = db.Query("SELECT count(*) FROM t INDEXED BY t_x WHERE x = ?1 COLLATE NOCASE",
                                {std::string(probe)});
      Answer scanned = db.Query("SELECT count(*) FROM t NOT INDEXED WHERE x = ?1 COLLATE NOCASE",
                                {std::string(probe)});
      ASSERT_TRUE(indexed.ok) << indexed.error;
      EXPECT_EQ(scanned.text, indexed.text) << probe << " (" << encoding << ")";
      EXPECT_NE("0", indexed.text) << probe;
    }
  }
}

// ---- registration ----

TEST_F(SqliteUnicode, LoadAndFreeTheAutomaticExtension) {
  EXPECT_EQ(SQLITE_OK, sqlite3_unicode_load());  // a second registration is harmless
  {
    Connection db;
    EXPECT_TRUE(db.Query("SELECT unicode_version()").ok);
  }
  EXPECT_EQ(SQLITE_OK, sqlite3_unicode_free());
  {
    Connection db;
    Answer a = db.Query("SELECT unicode_version()");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ("no such function: unicode_version", a.error);
    // SQLite's own NOCASE is ASCII-only.
    EXPECT_EQ("0", db.Query("SELECT 'É' = 'é' COLLATE NOCASE").text);
    // Registered by hand on one connection.
    ASSERT_EQ(SQLITE_OK, sqlite3_unicode_init(db.db()));
    EXPECT_EQ("1", db.Query("SELECT 'É' = 'é' COLLATE NOCASE").text);
  }
  ASSERT_EQ(SQLITE_OK, sqlite3_unicode_load());
  Connection db;
  EXPECT_EQ("1", db.Query("SELECT 'É' = 'é' COLLATE NOCASE").text);
}

// ---- the loadable module in the real sqlite3 shell ----

TEST_F(SqliteUnicode, ModuleInTheSqliteShellAnswersTheSame) {
  if (!testenv::HaveTool("sqlite3")) GTEST_SKIP() << "sqlite3 shell not installed";
  const std::string module = ORVANE_SQLITEUNICODE_MODULE;

  std::vector<std::string> queries = {"SELECT unicode_version()",
                                      "SELECT 'ÉCOLE' LIKE 'ecole'",
                                      "SELECT 'École' LIKE 'e_ole'",
                                      "SELECT 'ab' LIKE 'a\\%' ESCAPE '\\'",
                                      "SELECT 'é' < 'ex' COLLATE NOCASE",
                                      "SELECT 'ABC' = 'abc' COLLATE NOCASE"};
  for (const SqlCase& c : kMappingCases) queries.push_back(c.sql);

  Connection db;
  for (const std::string& sql : queries) {
    Answer expected = db.Query(sql);
    ASSERT_TRUE(expected.ok) << sql;
    testenv::CommandResult shell = testenv::RunCommand(
        "sqlite3 -batch -nullvalue NULL -cmd " + testenv::ShellQuote(".load " + module) +
        " :memory: " + testenv::ShellQuote(sql) + " 2>&1");
    EXPECT_EQ(0, shell.exitCode) << sql << ": " << shell.output;
    EXPECT_EQ((expected.isNull ? std::string("NULL") : expected.text) + "\n", shell.output) << sql;
  }

  // The shell's errors are the module's own.
  testenv::CommandResult shell = testenv::RunCommand(
      "sqlite3 -batch -cmd " + testenv::ShellQuote(".load " + module) +
      " :memory: \"SELECT 'a' LIKE 'a' ESCAPE 'xy'\" 2>&1");
  EXPECT_NE(std::string::npos,
            shell.output.find("ESCAPE expression must be a single character"))
      << shell.output;
}

// A NOCASE index written through the module is valid for the program's copy
// and the other way round: both sides order keys the same way.
TEST_F(SqliteUnicode, ModuleAndLibraryShareTheIndexOrder) {
  if (!testenv::HaveTool("sqlite3")) GTEST_SKIP() << "sqlite3 shell not installed";
  const std::string module = ORVANE_SQLITEUNICODE_MODULE;
  testenv::TempDir dir;
  const std::string path = dir.file("shared.db");
  {
    Connection db(path);
    db.Exec("CREATE TABLE t(x TEXT)");
    db.Exec("CREATE INDEX t_x ON t(x COLLATE NOCASE)");
    for (const std::string& w : CollationWords()) db.Query("INSERT INTO t VALUES(?)", {w});
  }
  testenv::CommandResult shell = testenv::RunCommand(
      "sqlite3 -batch -cmd " + testenv::ShellQuote(".load " + module) + " " +
      testenv::ShellQuote(path) +
      " \"INSERT INTO t VALUES('ÉCOLES'),('éé'),('Ab')\" \"PRAGMA integrity_check\" 2>&1");
  EXPECT_EQ(0, shell.exitCode) << shell.output;
  EXPECT_EQ("ok\n", shell.output);
  Connection db(path);
  EXPECT_EQ(std::vector<std::string>{"ok"}, db.Column("PRAGMA integrity_check"));
  EXPECT_EQ("ÉCOLES", db.Query("SELECT x FROM t WHERE x = 'écoles' COLLATE NOCASE").text);
  EXPECT_EQ("3", db.Query("SELECT count(*) FROM t WHERE x = 'AB' COLLATE NOCASE").text);
}

}  // namespace
