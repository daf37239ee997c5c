// Object names of the 1.0 format: escaping of paths and attribute strings,
// names of files, directory placeholders, attribute objects and listing
// prefixes, parsing of listed names (with its failures), and the strict
// escape check of the consistency check.
#include "disk/formats/LegacyObjectName.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"

using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ToStd;

namespace {

// Builds the attribute string by adding one pair after another. The pairs appear in object names
// in the order given here, so reordering a list in a test also changes the name it must expect.
CStr Attributes(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  CStr attributes;
  for (const auto& [key, value] : pairs) attributes.SetAttribute(key, value);
  return attributes;
}

// Checks the writing direction only; ParsesListedNames takes the same shapes back to paths.
TEST(LegacyObjectName, NamesOfFilesDirectoriesAndPrefixes) {
  struct Case {
    const char* path;
    int type;
    const char* name;
  };
  // The leading number is the depth of the path: "/a/b.txt" has two components, so it starts with
  // "2.", its inner '/' becomes '.', and the literal '.' becomes "_-" to stay distinct from a
  // separator. The root has depth 0 and no path part, which leaves "0.dir". The attribute types
  // give the plain name of the entry they belong to, and the unlisted type 7 ends in "unknown"
  // instead of failing.
  const Case kCases[] = {
      {"/a/b.txt", LegacyObjectName::kFile, "2.a.b_-txt.file"},
      {"/a", LegacyObjectName::kDirectory, "1.a.dir"},
      {"", LegacyObjectName::kDirectory, "0.dir"},
      {"/My Documents/a_b.txt", LegacyObjectName::kFile, "2.My Documents.a__b_-txt.file"},
      {"/what?.txt", LegacyObjectName::kFile, "1.what_3f_-txt.file"},
      {"/caf\xC3\xA9", LegacyObjectName::kDirectory, "1.caf_c3_a9.dir"},
      // Every byte class: kept (blank, '!', 35-41, 43-57, 65-126), escaped
      // ('"', '*', 58-64, DEL, controls), and the three special ones.
      {"/ !#$%&'()+,-0123456789", LegacyObjectName::kFile, "1. !#$%&'()+,-0123456789.file"},
      {"/\"*:;<=>?@", LegacyObjectName::kFile, "1._22_2a_3a_3b_3c_3d_3e_3f_40.file"},
      {"/AZ[\\]^`az{|}~", LegacyObjectName::kFile, "1.AZ[\\]^`az{|}~.file"},
      {"/\x01\x1f\x7f\xff", LegacyObjectName::kFile, "1._01_1f_7f_ff.file"},
      {"/x._", LegacyObjectName::kFile, "1.x_-__.file"},
      {"/d/x", LegacyObjectName::kDirectoryAttributes, "2.d.x.dir"},
      {"/d/x", LegacyObjectName::kFileAttributes, "2.d.x.file"},
      {"/d/x", 7, "2.d.x.unknown"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ToStd(LegacyObjectName::GetObjectName(c.path, c.type)), c.name) << c.path;

  // A listing prefix carries the depth of the children, one more than that of the folder: "/a" has
  // depth 1, so its entries start with "2.a.". The closing dot keeps entries of a sibling such as
  // "/ab" out of the match.
  EXPECT_EQ(ToStd(LegacyObjectName::GetListingPrefix("")), "1.");
  EXPECT_EQ(ToStd(LegacyObjectName::GetListingPrefix("/a")), "2.a.");
  EXPECT_EQ(ToStd(LegacyObjectName::GetListingPrefix("/a.b/c_d")), "3.a_-b.c__d.");
}

TEST(LegacyObjectName, AttributeObjectsCarryTheStringWithoutItsLastNul) {
  // In memory each key and each value ends in a NUL, four here. The three inner ones are written
  // as "_00" and the last is dropped, so "_005" is a NUL followed by the digit 5.
  const CStr attributes = Attributes({{"mtime", "5"}, {"wattr", "32"}});
  EXPECT_EQ(ToStd(LegacyObjectName::GetAttributesObjectName("/a/b.txt", false, attributes)),
            "2.a.b_-txt.file.mtime_005_00wattr_0032.attr");
  // '/' is escaped in attribute mode, '.' and '_' as in paths.
  const CStr slashy = Attributes({{"mattr", "a/b+c="}, {"k.x", "_"}});
  EXPECT_EQ(ToStd(LegacyObjectName::GetAttributesObjectName("/d", true, slashy)),
            "1.d.dir.mattr_00a_2fb+c_3d_00k_-x_00__.attr");
  // With an empty string nothing stands between the separator and the suffix, hence the two dots
  // in a row.
  EXPECT_EQ(ToStd(LegacyObjectName::GetAttributesObjectName("", true, CStr())), "0.dir..attr");
}

TEST(LegacyObjectName, ParsesListedNames) {
  struct Case {
    const char* name;
    const char* path;
    int type;
  };
  // The ending decides the type: names in ".attr" are attribute objects, and the ".file" or ".dir"
  // before the attribute part tells whose they are. An empty attribute part, as in
  // "1.a.dir..attr", is valid.
  const Case kCases[] = {
      {"2.a.b_-txt.file", "/a/b.txt", LegacyObjectName::kFile},
      {"1.a.dir", "/a", LegacyObjectName::kDirectory},
      {"0.dir", "", LegacyObjectName::kDirectory},
      {"2.My Documents.a__b_-txt.file", "/My Documents/a_b.txt", LegacyObjectName::kFile},
      {"1.what_3f_-txt.file", "/what?.txt", LegacyObjectName::kFile},
      {"1.caf_c3_a9.dir", "/caf\xC3\xA9", LegacyObjectName::kDirectory},
      // Decoding accepts upper-case digits, which the strict check refuses.
      {"1.caf_C3_A9.dir", "/caf\xC3\xA9", LegacyObjectName::kDirectory},
      {"2.a.b_-txt.file.mtime_005.attr", "/a/b.txt", LegacyObjectName::kFileAttributes},
      {"1.a.dir..attr", "/a", LegacyObjectName::kDirectoryAttributes},
      {"0.dir.x_00y.attr", "", LegacyObjectName::kDirectoryAttributes},
  };
  for (const Case& c : kCases) {
    int type = -1;
    CStr path = LegacyObjectName::GetPathFromObjectNameStatic(0, c.name, &type, nullptr);
    EXPECT_EQ(ToStd(path), c.path) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
}

// Writes a name and parses it back, which shows that the NUL dropped on writing is put back on
// reading. The values include '/', '+', '=', '.', '_' and non-ASCII bytes, which the escaping
// treats differently.
TEST(LegacyObjectName, AttributeStringsRoundTripWithTheirNulBytes) {
  const CStr cases[] = {
      Attributes({{"mtime", "5"}, {"wattr", "32"}}),
      Attributes({{"md5", "0123456789abcdef0123456789abcdef"}, {"mattr", "AAH/+w=="}, {"btime", "-7"}}),
      Attributes({{"k", "\xC3\xA9 ./_?*"}}),
      CStr(),
  };
  for (const CStr& attributes : cases) {
    for (bool isDirectory : {false, true}) {
      const CStr name = LegacyObjectName::GetAttributesObjectName("/p/q r", isDirectory, attributes);
      int type = -1;
      // Starts non-empty so that the empty attribute string passes only if the parser really
      // overwrites the output.
      CStr read("garbage");
      CStr path = LegacyObjectName::GetPathFromObjectNameStatic(0, name, &type, &read);
      EXPECT_EQ(ToStd(path), "/p/q r") << name;
      EXPECT_EQ(type, isDirectory ? LegacyObjectName::kDirectoryAttributes : LegacyObjectName::kFileAttributes);
      EXPECT_EQ(ToStd(read), ToStd(attributes)) << name;
      EXPECT_EQ(read.FindAttribute("wattr") != nullptr, attributes.FindAttribute("wattr") != nullptr);
    }
  }
}

// Decode takes no mode argument, yet must undo both. That works because a literal '.' is "_-" in
// either mode, so a bare '.' can only mean '/'; attribute mode writes '/' as "_2f" instead.
TEST(LegacyObjectName, EveryByteRoundTripsThroughBothModes) {
  std::string all;
  // Starts at 1, so NUL is not among these 255 bytes; the attribute round trip above covers it.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (bool attributeMode : {false, true}) {
    const CStr escaped = LegacyObjectName::Escape(all.data(), static_cast<int>(all.size()), attributeMode);
    for (int i = 0; i < escaped.Len(); ++i) {
      const unsigned char c = static_cast<unsigned char>(escaped[i]);
      EXPECT_TRUE(c >= 32 && c < 127 && c != '"' && c != '*' && !(c >= 58 && c <= 64)) << int(c);
      // Path mode is exempt because there '.' is the legitimate output for '/'.
      if (attributeMode) {
        EXPECT_NE(c, '/');
        EXPECT_NE(c, '.') << "the separator of the attribute part";
      }
    }
    // Passes by returning: the strict check throws on an upper-case digit or a cut escape, so
    // Escape must produce neither.
    LegacyObjectName::CheckInvalidHexChars(escaped);
    EXPECT_EQ(ToStd(LegacyObjectName::Decode(escaped, escaped.Len())), all);
  }
}

TEST(LegacyObjectName, DecodingStaysInsideTheText) {
  struct Case {
    const char* text;
    int length;
    // A std::string with an explicit length, since one expected result is a single NUL byte that a
    // C string would show as empty.
    std::string decoded;
  };
  // An escape that lacks a digit is copied as it stands. For "_41_42" with length 5 only "_41_4"
  // is visible: "_41" gives 'A' and "_4" stays literal. In "_4G" the value is 4 * 16 + 0 = 0x40.
  const Case kCases[] = {
      {"a_", 2, "a_"},
      {"a_4", 3, "a_4"},
      {"_4G", 3, std::string("\x40", 1)},   // a foreign digit counts as 0
      {"_zz", 3, std::string("\x00", 1)},
      {"_41_42", 5, "A_4"},                  // the length cuts the second escape
      {"x.y", 3, "x/y"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ToStd(LegacyObjectName::Decode(c.text, c.length)), c.decoded) << c.text;
}

TEST(LegacyObjectName, MalformedNamesFail) {
  struct Case {
    int kind;
    const char* name;
    const char* message;
  };
  // Only kind 0 is accepted, so the first row fails despite its well-formed name. The ".attr"
  // ending selects the second message. Attribute strings need an even number of NULs: "k_00v_00x"
  // has two plus the restored last one, three in all, and a lone "k" has one.
  const Case kCases[] = {
      {1, "1.a.dir", "Wrong object type (1): 1.a.dir"},
      {0, "1.a.txt", "Invalid PathFromName: 1.a.txt"},
      {0, "nodot", "Invalid PathFromName: nodot"},
      {0, ".dir", "Invalid PathFromName: .dir"},
      {0, "1.a.files", "Invalid PathFromName: 1.a.files"},
      {0, "1.a.DIR", "Invalid PathFromName: 1.a.DIR"},
      {0, "", "Invalid PathFromName: "},
      {0, "x.attr", "Invalid AttributePathFromName: x.attr"},
      {0, ".x.attr", "Invalid AttributePathFromName: .x.attr"},
      {0, "1.a.x.attr", "Invalid AttributePathFromName: 1.a.x.attr"},
      {0, "dir.x.attr", "Invalid AttributePathFromName: dir.x.attr"},
      {0, "1.a.file.k_00v_00x.attr", "Invalid attribute string: 1.a.file.k_00v_00x.attr"},
      {0, "1.a.dir.k.attr", "Invalid attribute string: 1.a.dir.k.attr"},
  };
  for (const Case& c : kCases) {
    CStr attributes;
    // The attributes output must be passed here, or the last two rows would not fail.
    OVException e = ExpectFailure([&] { LegacyObjectName::GetPathFromObjectNameStatic(c.kind, c.name, nullptr, &attributes); });
    EXPECT_EQ(e.GetCode(), xInvalidFilename) << c.name;
    EXPECT_EQ(ErrorDetails(e), c.message) << c.name;
    EXPECT_STREQ(e.GetFirstFrame().function, "OrvaneLegacy::GetPathFromObjectNameStatic") << c.name;
  }
  // Without the attributes asked for, their odd NUL count is not looked at.
  int type = -1;
  EXPECT_EQ(ToStd(LegacyObjectName::GetPathFromObjectNameStatic(0, "1.a.file.k_00v_00x.attr", &type, nullptr)), "/a");
}

TEST(LegacyObjectName, StrictEscapeCheck) {
  struct Case {
    const char* name;
    const char* message;  // null: passes
  };
  // Escapes are read left to right, so in "1.x___" the first two underscores form a complete
  // escape and the third has nothing after it. Upper-case "_4A" is refused here although Decode
  // accepts it.
  const Case kCases[] = {
      {"2.a.b_-txt.file", nullptr},
      {"1.a__b_3f.file", nullptr},
      {"1.x_4G.file", "Invalid hex digits"},
      {"1.x_4A.file", "Invalid hex digits"},
      {"1.x_g0.file", "Invalid hex digits"},
      {"1.x_4", "Invalid escape sequence"},
      {"1.x_", "Invalid escape sequence"},
      {"1.x___", "Invalid escape sequence"},
  };
  for (const Case& c : kCases) {
    if (c.message == nullptr) {
      // Nothing to compare: an exception leaving this call fails the test.
      LegacyObjectName::CheckInvalidHexChars(c.name);
      continue;
    }
    OVException e = ExpectFailure([&] { LegacyObjectName::CheckInvalidHexChars(c.name); });
    EXPECT_EQ(e.GetCode(), xInvalidFilename) << c.name;
    EXPECT_EQ(ErrorDetails(e), c.message) << c.name;
    EXPECT_STREQ(e.GetFirstFrame().function, "OrvaneLegacy::CheckInvalidHexChars") << c.name;
  }
}

}  // namespace
