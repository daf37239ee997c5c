// The 2.0 object layout without storage: markers, object names, attribute
// escaping, name encryption and the parsing of listed names.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <string>

#include "disk/formats/AdvObjectName.h"
#include "disk/tests/support/AttributePairs.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"

namespace {

using disktest::Pairs;
using testenv::ErrorDetails;
using testenv::FromStd;
using testenv::ToStd;
using testenv::ExpectFailure;

// The key of the name cipher as the key file's filename key gives it.
void DeriveNameKey(const char* filenameKey, unsigned char key[kAdvNameKeyLength]) {
  // Filled by the derivation but then dropped, because the names use their marker as the IV.
  unsigned char iv[EVP_MAX_IV_LENGTH];
  // One round and no salt, so the same filename key gives the same cipher key each time. The call
  // returns the key length, or 0 on failure. A failed ASSERT leaves only this helper, not the test
  // that called it.
  ASSERT_EQ(EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(filenameKey),
                           static_cast<int>(std::strlen(filenameKey)), 1, key, iv),
            kAdvNameKeyLength);
}

TEST(AdvLayoutTest, MarkerStartsWithTheTimeLowByteFirst) {
  char marker[STANDARD_MARKER_LENGTH + 1];
  // The clock is read on both sides of the call, so the check holds even if the second changes in
  // between.
  const uint32 before = static_cast<uint32>(std::time(nullptr));
  AdvObjectLayout::CreateMarker(marker);
  const uint32 after = static_cast<uint32>(std::time(nullptr));
  ASSERT_EQ(std::strlen(marker), static_cast<size_t>(STANDARD_MARKER_LENGTH));
  for (int i = 0; i < STANDARD_MARKER_LENGTH; ++i) {
    // strchr would also find the closing NUL of the digit list; the length check above rules that
    // out for these characters.
    EXPECT_TRUE(std::strchr("0123456789abcdef", marker[i]) != nullptr) << marker;
  }
  unsigned char bytes[4];
  HexToBytes(std::string(marker, 8).c_str(), bytes);
  // A marker starting with "5f3c2a65" stands for 0x652a3c5f. The last byte is cast before the
  // shift, because a value from 0x80 up would otherwise be moved into the sign bit of an int.
  const uint32 t = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32>(bytes[3]) << 24);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  char other[STANDARD_MARKER_LENGTH + 1];
  AdvObjectLayout::CreateMarker(other);
  // The first 8 digits may be equal, as both markers can fall in the same second; the rest has to
  // differ.
  EXPECT_STRNE(marker + 8, other + 8);
}

TEST(AdvLayoutTest, ObjectNames) {
  EXPECT_STREQ(AdvObjectLayout::GetObjectNameForFile("0123", 0), "FILES/0123/0");
  OVException e = ExpectFailure([] { AdvObjectLayout::GetObjectNameForFile(nullptr, 0); });
  EXPECT_EQ(e.GetCode(), xInvalidMarker);
  EXPECT_EQ(ErrorDetails(e), "Null marker in GetObjectNameForFile");

  const CStr attributes = FromStd(Pairs({"md5", "abc"}));
  struct Case {
    const char* name;
    bool isDirectory;
    int64 size;
    const CStr* attributes;
    const char* expected;
  };
  // Directories carry no size, while files have their size and block size after the name. An empty
  // name keeps its place, hence the double slash in "file//3/0", and attributes add one more part
  // only if they are given. The size of 5000000000 does not fit in 32 bits.
  const Case kCases[] = {
      {"Docs", true, 0, nullptr, "ROOT/M/dir/Docs"},
      {"a.txt", false, 12, nullptr, "P/M/file/a.txt/12/0"},
      {"a.txt", false, 5000000000LL, &attributes, "P/M/file/a.txt/5000000000/0/md5-abc"},
      {"x", true, 0, &attributes, "P/M/dir/x/md5-abc"},
      {"", true, 0, nullptr, "P/M/dir/"},
      {"", false, 3, nullptr, "P/M/file//3/0"},
  };
  for (const Case& c : kCases) {
    // The parent marker is taken from the expected name, which spares the table a column.
    const char* parent = std::strncmp(c.expected, "ROOT", 4) == 0 ? "ROOT" : "P";
    // The null at the end is the name key: without one the name goes in as it is.
    EXPECT_STREQ(AdvObjectLayout::BuildPointerObjectName(c.name, "M", parent, c.isDirectory, c.size, 0,
                                                         c.attributes, nullptr),
                 c.expected);
  }
}

TEST(AdvLayoutTest, AttributesSurviveEscaping) {
  struct Case {
    std::string pairs;
    const char* escaped;  // null: only the round trip is checked
  };
  // A '-' separates the texts, so one inside a text becomes "_-", and '_' itself becomes "__".
  // Other special bytes turn into '_' and two lower-case hex digits, such as "_2f" for a slash,
  // and UTF-8 is escaped byte by byte. Spaces stay. That makes "a-b" with the value "c_d" into
  // "a_-b-c__d".
  const Case kCases[] = {
      {Pairs({"md5", "abc"}), "md5-abc"},
      {Pairs({"k", "v"}), "k-v"},
      {Pairs({"mtime", "5", "wattr", "32"}), "mtime-5-wattr-32"},
      {Pairs({"a-b", "c_d"}), "a_-b-c__d"},
      {Pairs({"p", "/x:y\\z*\"q"}), "p-_2fx_3ay_5cz_2a_22q"},
      {Pairs({"t", "tab\there@home ok"}), "t-tab_09here_40home ok"},
      {Pairs({"u", "caf\xc3\xa9"}), "u-caf_c3_a9"},
      {Pairs({"empty", ""}), "empty-"},
      {Pairs({"a", "", "b", ""}), "a--b-"},
      {Pairs({"mattr", "AAEC+/=="}), nullptr},
  };
  for (const Case& c : kCases) {
    const CStr escaped = AdvObjectLayout::EncodeAttributes(FromStd(c.pairs));
    if (c.escaped != nullptr) {
      EXPECT_STREQ(escaped, c.escaped);
    }
    // A slash would split the attributes into further parts of the object name.
    EXPECT_EQ(std::strchr(escaped, '/'), nullptr) << escaped;
    EXPECT_EQ(ToStd(AdvObjectLayout::DecodeAttributes(escaped)), c.pairs) << escaped;
  }
}

TEST(AdvLayoutTest, DecodingOddOrCutAttributeTexts) {
  struct Case {
    const char* escaped;
    std::string pairs;  // empty: refused
  };
  // The texts have to pair up: "k" is one text and "a-b-c" are three, so both are refused, while
  // damaged escapes inside a proper pair are tolerated.
  const Case kCases[] = {
      {"k-v-", Pairs({"k", "v"})},        // a trailing separator is the final NUL
      {"k-v_", Pairs({"k", "v"})},        // a lone '_' at the end is dropped
      {"k-v_a", Pairs({"k", "va"})},      // so is a '_' with one character after it
      {"k-_4A", Pairs({"k", "J"})},       // upper-case hex
      {"k-_zz", Pairs({"k", ""})},        // foreign digits count as 0: a NUL that ends the value
      {"k", ""},
      {"a-b-c", ""},
  };
  for (const Case& c : kCases) {
    if (c.pairs.empty()) {
      OVException e = ExpectFailure([&] { AdvObjectLayout::DecodeAttributes(c.escaped); });
      EXPECT_EQ(e.GetCode(), xInvalidFilename) << c.escaped;
      EXPECT_EQ(ErrorDetails(e), std::string("Invalid attribute string: ") + c.escaped);
      continue;
    }
    EXPECT_EQ(ToStd(AdvObjectLayout::DecodeAttributes(c.escaped)), c.pairs) << c.escaped;
  }
}

TEST(AdvLayoutTest, MarkerToIV) {
  unsigned char iv[16];
  // Ten digits give five bytes: digits of both cases are read, "zZ" counts as 0, and the bytes
  // after the text are filled with zeros.
  AdvObjectLayout::MarkerToIV("00ff10AbzZ", iv);
  const unsigned char expected[16] = {0x00, 0xff, 0x10, 0xab, 0x00};
  EXPECT_EQ(std::memcmp(iv, expected, 16), 0);
  // These 36 digits would make 18 bytes; only the first 16 may be written, as the IV has no room
  // for more.
  AdvObjectLayout::MarkerToIV("0102030405060708090a0b0c0d0e0f101112", iv);
  EXPECT_EQ(iv[0], 1);
  EXPECT_EQ(iv[15], 0x10);
  AdvObjectLayout::MarkerToIV("abc", iv);  // the odd last digit is not used
  EXPECT_EQ(iv[0], 0xab);
  // The call before left 0x02 here, so the zero shows that the whole IV is written anew each time.
  EXPECT_EQ(iv[1], 0);
}

TEST(AdvLayoutTest, NameEncryptionLengthsAndRoundTrip) {
  unsigned char key[kAdvNameKeyLength];
  DeriveNameKey("name key of the disk", key);
  const char* marker = "5f3c2a65d41d8cd98f00b204e9800998";
  struct Case {
    std::string name;
    size_t tokenLength;
    int padding;
  };
  // A name is filled up with zeros to whole blocks of 16 bytes and then written as base64. Up to
  // 16 bytes make one block and 24 characters with two pads, 17 to 32 bytes make 44 with one, and
  // 48 bytes make 64 with none. A name that fills its block gets no extra one. The accented name
  // counts by its bytes, which are 20.
  const Case kCases[] = {
      {"a", 24, 2},
      {std::string(16, 'x'), 24, 2},
      {std::string(17, 'x'), 44, 1},
      {std::string(32, 'y'), 44, 1},
      {std::string(48, 'z'), 64, 0},
      {"caf\xc3\xa9 & r\xc3\xa9sum\xc3\xa9.txt", 44, 1},
  };
  for (const Case& c : kCases) {
    const CStr token = AdvObjectLayout::EncryptName(c.name.c_str(), marker, key);
    EXPECT_EQ(static_cast<size_t>(token.Len()), c.tokenLength) << c.name;
    int pads = 0;
    // The '_' takes the place of the '=' of base64 and stands for nothing else, so those at the
    // end are exactly the padding.
    for (int i = token.Len() - 1; i >= 0 && token[i] == '_'; --i) ++pads;
    EXPECT_EQ(pads, c.padding) << token;
    for (int i = 0; i < token.Len(); ++i) {
      // A slash in a token would break the object name apart when it is parsed.
      EXPECT_TRUE(std::strchr("/+=", token[i]) == nullptr) << token;
    }
    char buffer[200];
    // DecryptName replaces the text in place, so it needs a writable copy.
    std::strcpy(buffer, token);
    AdvObjectLayout::DecryptName(buffer, marker, key);
    EXPECT_EQ(std::string(buffer), c.name);
  }
  // An empty name has no block to encrypt and stays empty.
  EXPECT_STREQ(AdvObjectLayout::EncryptName("", marker, key), "");
  // The marker is the IV: the same name under two markers gives two tokens.
  EXPECT_STRNE(AdvObjectLayout::EncryptName("a", marker, key),
               AdvObjectLayout::EncryptName("a", "00000000000000000000000000000000", key));
  // Three characters decode to less than one cipher block; the result is an empty name, not an
  // exception.
  char shortToken[] = "ab_";
  AdvObjectLayout::DecryptName(shortToken, marker, key);
  EXPECT_STREQ(shortToken, "");
}

// The openssl tool encrypts the zero-padded name with the same key and the
// marker as IV; its base64, with the name-safe alphabet, is the token. The
// key is EVP_BytesToKey(MD5, one round) of "k".
TEST(AdvLayoutTest, NameTokenMatchesTheOpensslTool) {
  unsigned char key[kAdvNameKeyLength];
  DeriveNameKey("k", key);
  const char* marker = "5f3c2a65d41d8cd98f00b204e9800998";
  const std::string keyHex = static_cast<const char*>(HexEncode(key, kAdvNameKeyLength));
  // "hello" and 11 zero bytes make up one block of 16, and -nopad keeps openssl from adding
  // another. The tr step turns '+' into '[', '/' into ']' and '=' into '_'. With -w0 base64 writes
  // no line break, so the output can be compared as it is.
  const std::string command = "printf 'hello\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0' | openssl enc -aes-256-cbc -nopad -K " +
                              keyHex + " -iv " + marker + " | base64 -w0 | tr '+/=' '[]_'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char out[200] = {};
  const size_t n = fread(out, 1, sizeof out - 1, pipe);
  // The shell reports the status of the last command in the pipe only; if openssl fails, the
  // comparison below shows it.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(std::string(out, n), std::string(AdvObjectLayout::EncryptName("hello", marker, key)));
}

TEST(AdvLayoutTest, EncryptedPointerNamesCarryNoPlainName) {
  unsigned char key[kAdvNameKeyLength];
  DeriveNameKey("secret", key);
  const CStr pointer = AdvObjectLayout::BuildPointerObjectName("Quarterly report.pdf", "0011223344556677889900aabbccddee",
                                                               "ROOT", false, 7, 0, nullptr, key);
  EXPECT_EQ(std::strstr(pointer, "Quarterly"), nullptr);
  AdvObjectFields fields;
  ASSERT_EQ(ParseAdvObject(pointer, &fields), kAdvPointerObject);
  // The parsed name is still the token. Its IV is the marker in the same object name, so nothing
  // but the key is needed to read it.
  AdvObjectLayout::DecryptName(fields.name, fields.marker, key);
  EXPECT_STREQ(fields.name, "Quarterly report.pdf");
  // The size is not encrypted and can be read without the key.
  EXPECT_EQ(fields.size, 7);
}

TEST(AdvLayoutTest, ParsingObjectNames) {
  struct Case {
    const char* objectName;
    int kind;  // -1: refused
    // The defaults let a refused row give just its name and kind.
    const char* parentMarker = nullptr;
    const char* marker = nullptr;
    const char* name = nullptr;
    bool isDirectory = false;
    int64 size = 0;
    int32 blockSize = 0;
    const char* attributes = nullptr;
  };
  // Both markers must be there and not empty, but a directory may lack its name. Any third part
  // other than "dir" is read as a file, which needs both size and block size: "a/b/file/n/12" is
  // refused, and so is an empty size. Below FILES the number after the marker goes into blockSize,
  // so "FILES/m/3" gives 3 there and a size of 0.
  const Case kCases[] = {
      {"0.dir", kAdvPointerObject, "ROOT", "ROOT", "", true, 0, 0, nullptr},
      {"a/b/file//12/0", kAdvPointerObject, "a", "b", "", false, 12, 0, nullptr},
      {"a/b/dir/x/k-v", kAdvPointerObject, "a", "b", "x", true, 0, 0, "k-v"},
      {"a/b/dir/x", kAdvPointerObject, "a", "b", "x", true, 0, 0, nullptr},
      {"a/b/dir/", kAdvPointerObject, "a", "b", "", true, 0, 0, nullptr},
      {"a/b/dir", kAdvPointerObject, "a", "b", "", true, 0, 0, nullptr},
      {"a/b/file/n/-3/7/md5-x", kAdvPointerObject, "a", "b", "n", false, -3, 7, "md5-x"},
      {"a/b/file/n/9223372036854775807/0", kAdvPointerObject, "a", "b", "n", false, 9223372036854775807LL, 0,
       nullptr},
      {"a/b/other/n/1/2", kAdvPointerObject, "a", "b", "n", false, 1, 2, nullptr},
      {"FILES/m/0", kAdvDataObject, "FILES", "m", "", false, 0, 0, nullptr},
      {"FILES/m/3", kAdvDataObject, "FILES", "m", "", false, 0, 3, nullptr},
      {"FILES/m", -1},
      {"FILES/m/", -1},
      {"a/b/file/n/12", -1},
      {"a/b/file/n//0", -1},
      {"a/b", -1},
      {"a//dir/x", -1},
      {"/b/dir/x", -1},
      {"a", -1},
      {"", -1},
      {"0.key", -1},
  };
  for (const Case& c : kCases) {
    // Fresh for each row, so that no value of an earlier name can pass for a result of this one.
    AdvObjectFields fields;
    if (c.kind < 0) {
      OVException e = ExpectFailure([&] { ParseAdvObject(c.objectName, &fields); });
      EXPECT_EQ(e.GetCode(), xInvalidFilename) << c.objectName;
      EXPECT_EQ(ErrorDetails(e), std::string("Invalid object name: ") + c.objectName);
      continue;
    }
    ASSERT_EQ(ParseAdvObject(c.objectName, &fields), c.kind) << c.objectName;
    EXPECT_STREQ(fields.parentMarker, c.parentMarker) << c.objectName;
    EXPECT_STREQ(fields.marker, c.marker) << c.objectName;
    EXPECT_STREQ(fields.name, c.name) << c.objectName;
    EXPECT_EQ(fields.isDirectory, c.isDirectory) << c.objectName;
    EXPECT_EQ(fields.size, c.size) << c.objectName;
    EXPECT_EQ(fields.blockSize, c.blockSize) << c.objectName;
    if (c.attributes == nullptr) {
      // A name without attributes gives a null pointer, not an empty text, so users of the field
      // have to test for it.
      EXPECT_EQ(fields.attributes, nullptr) << c.objectName;
    } else {
      EXPECT_STREQ(fields.attributes, c.attributes) << c.objectName;
    }
  }
}

TEST(AdvLayoutTest, ObjectNamesOfTheLimitLength) {
  AdvObjectFields fields;
  // The part before the name, "a/b/dir/", has 8 bytes, so the whole comes to one less than the
  // constant: the longest name that is accepted.
  const std::string fits = "a/b/dir/" + std::string(kMaxAdvObjectNameLength - 9, 'n');
  ASSERT_EQ(fits.size(), static_cast<size_t>(kMaxAdvObjectNameLength - 1));
  ASSERT_EQ(ParseAdvObject(fits.c_str(), &fields), kAdvPointerObject);
  EXPECT_EQ(std::strlen(fields.name), fits.size() - 8);
  // One byte more reaches the constant itself and is refused, with a message different from that
  // for a malformed name.
  const std::string tooLong = fits + "n";
  OVException e = ExpectFailure([&] { ParseAdvObject(tooLong.c_str(), &fields); });
  EXPECT_EQ(e.GetCode(), xInvalidFilename);
  EXPECT_EQ(ErrorDetails(e), "Object name too long: " + tooLong);
}

}  // namespace
