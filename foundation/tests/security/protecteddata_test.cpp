#include "foundation/security/CProtectedData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::HaveTool;
using testenv::ReadWholeFile;
using testenv::ScopedEnv;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::ToStd;
using testenv::WriteWholeFile;

// Every test gets an installation (data folder) of its own.
class ProtectedDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_ = dir_.path() + "/data";
    env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dataHome_);
  }
  std::string Folder() const { return dataHome_ + "/orvane"; }
  std::string KeyFile() const { return Folder() + "/protected-data.key"; }

  // The exception of a call that must fail.
  template <typename F>
  static OVException Failure(F call) {
    try {
      call();
    } catch (const OVException& e) {
      return e;
    }
    ADD_FAILURE() << "no exception";
    return OVException(0);
  }

  TempDir dir_;
  std::string dataHome_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(ProtectedDataTest, RoundTripKeepsEveryByte) {
  const char* kValues[] = {"x", "AKIAIOSFODNN7EXAMPLE", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac \xf0\x9f\x94\x91",
                           "line one\nline two\t\r\"quoted\" <xml/> &amp;"};
  for (const char* value : kValues) {
    CStr text = EncryptSettingsData("secretKey", value, 1);
    ASSERT_TRUE(text.NotEmpty()) << value;
    EXPECT_EQ(ToStd(DecryptSettingsData("ignored", text)), value);
  }
  std::string big(100000, 'z');
  EXPECT_EQ(ToStd(DecryptSettingsData(nullptr, EncryptSettingsData(nullptr, big.c_str(), 0))), big);
}

// The settings text is plain standard base64 of the blob: version 1, nonce,
// sealed description length, description and value, tag.
TEST_F(ProtectedDataTest, TextIsStandardBase64OfTheBlob) {
  if (!HaveTool("base64")) GTEST_SKIP() << "base64 missing";
  const std::string value = "hello world";
  const std::string description = "password";
  std::string text = ToStd(EncryptSettingsData(description.c_str(), value.c_str(), 0));
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  auto decoded = testenv::RunCommand("{ printf %s " + ShellQuote(text) + " | base64 -d | od -An -tx1 -v; }");
  ASSERT_EQ(decoded.exitCode, 0);
  std::string hex;
  for (char c : decoded.output) {
    if (c != ' ' && c != '\n') hex += c;
  }
  EXPECT_EQ(hex.size() / 2, 1 + 12 + 4 + description.size() + value.size() + 16);
  EXPECT_EQ(hex.substr(0, 2), "01");
  // Nothing of the value or the description shows in the clear.
  EXPECT_EQ(hex.find(ToStd(HexEncode(value.data(), static_cast<int>(value.size())))), std::string::npos);
  EXPECT_EQ(hex.find(ToStd(HexEncode(description.data(), static_cast<int>(description.size())))),
            std::string::npos);
}

TEST_F(ProtectedDataTest, SameValueGivesDifferentTexts) {
  CStr a = EncryptSettingsData("d", "same value", 0);
  CStr b = EncryptSettingsData("d", "same value", 0);
  EXPECT_NE(ToStd(a), ToStd(b));
  EXPECT_EQ(ToStd(DecryptSettingsData("d", a)), "same value");
  EXPECT_EQ(ToStd(DecryptSettingsData("d", b)), "same value");
}

TEST_F(ProtectedDataTest, EmptyValuesNeedNoKey) {
  EXPECT_TRUE(EncryptSettingsData("d", "", 0).IsEmpty());
  EXPECT_TRUE(EncryptSettingsData("d", nullptr, 0).IsEmpty());
  EXPECT_TRUE(DecryptSettingsData("d", "").IsEmpty());
  EXPECT_TRUE(DecryptSettingsData("d", nullptr).IsEmpty());
  struct stat st;
  EXPECT_NE(lstat(KeyFile().c_str(), &st), 0) << "no key file for empty values";
}

TEST_F(ProtectedDataTest, KeyFileIsMadeOnceForOwnerOnly) {
  CStr text = EncryptSettingsData("d", "v", 0);
  struct stat st;
  ASSERT_EQ(lstat(KeyFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  const ino_t inode = st.st_ino;
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string key = ReadWholeFile(KeyFile());
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 64u);

  EncryptSettingsData("d", "again", 0);
  EXPECT_EQ(ToStd(DecryptSettingsData("d", text)), "v");
  ASSERT_EQ(lstat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(ReadWholeFile(KeyFile()), key);
}

TEST_F(ProtectedDataTest, AnyChangedByteIsDetected) {
  std::string blob = ToStd(Base64DecodeToCStr(EncryptSettingsData("desc", "tamper-proof value", 0)));
  ASSERT_EQ(blob.size(), 1 + 12 + 4 + 4 + 18 + 16u);
  struct Case {
    const char* name;
    size_t offset;
  };
  const Case kCases[] = {
      {"version", 0},           {"nonce", 5},
      {"description length", 14}, {"description", 18},
      {"value first byte", 21},   {"value last byte", blob.size() - 17},
      {"tag", blob.size() - 1},
  };
  for (const Case& c : kCases) {
    std::string changed = blob;
    changed[c.offset] ^= 0x01;
    CStr text = Base64EncodeToCStr(changed.data(), static_cast<int>(changed.size()), '=', '+', '/');
    OVException e = Failure([&] { DecryptSettingsData("d", text); });
    EXPECT_EQ(e.GetCode(), 40) << c.name;
    EXPECT_EQ(ToStd(e.GetCodeString()), "xSettingsDecryptionFailed") << c.name;
  }
  // Cut short or grown.
  for (size_t length : {blob.size() - 1, size_t{20}, size_t{0}}) {
    CStr text = Base64EncodeToCStr(blob.data(), static_cast<int>(length), '=', '+', '/');
    if (text.IsEmpty()) continue;
    EXPECT_EQ(Failure([&] { DecryptSettingsData("d", text); }).GetCode(), 40) << length;
  }
  std::string longer = blob + "x";
  CStr grown = Base64EncodeToCStr(longer.data(), static_cast<int>(longer.size()), '=', '+', '/');
  EXPECT_EQ(Failure([&] { DecryptSettingsData("d", grown); }).GetCode(), 40);
}

TEST_F(ProtectedDataTest, NotBase64FailsWithTheUnprotectMessage) {
  OVException e = Failure([] { DecryptSettingsData("d", "*** not base64 ***"); });
  EXPECT_EQ(e.GetCode(), 40);
  EXPECT_EQ(ToStd(e.GetErrorDetails()), "DP Unprotect Failed: " + std::to_string(EBADMSG));
  EXPECT_EQ(ToStd(e.GetFirstFrame().function), "DecryptSettingsData");
}

// A text of another installation (another key) does not open here.
TEST_F(ProtectedDataTest, OtherInstallationCannotRead) {
  CStr text = EncryptSettingsData("d", "mine", 0);
  TempDir other;
  ScopedEnv otherData("XDG_DATA_HOME", other.path());
  EXPECT_EQ(Failure([&] { DecryptSettingsData("d", text); }).GetCode(), 40);
}

TEST_F(ProtectedDataTest, PlantedLinkIsNeverFollowed) {
  std::filesystem::create_directories(Folder());
  struct Case {
    const char* name;
    bool targetExists;
  };
  const Case kCases[] = {{"dangling link", false}, {"link to a key chosen by someone else", true}};
  for (const Case& c : kCases) {
    const std::string target = dir_.file("planted");
    const std::string planted = std::string(64, 'a') + "\n";
    if (c.targetExists) WriteWholeFile(target, planted);
    ASSERT_EQ(symlink(target.c_str(), KeyFile().c_str()), 0);

    OVException e = Failure([] { EncryptSettingsData("d", "value", 0); });
    EXPECT_EQ(e.GetCode(), 41) << c.name;
    EXPECT_EQ(ToStd(e.GetCodeString()), "xSettingsEncryptionFailed") << c.name;
    EXPECT_EQ(ToStd(e.GetErrorDetails()), "DP Protect Failed: " + std::to_string(ELOOP)) << c.name;

    struct stat st;
    ASSERT_EQ(lstat(KeyFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    if (c.targetExists) {
      EXPECT_EQ(ReadWholeFile(target), planted) << c.name;
    } else {
      EXPECT_NE(lstat(target.c_str(), &st), 0) << c.name << ": nothing created through the link";
    }
    unlink(KeyFile().c_str());
    unlink(target.c_str());
  }
}

TEST_F(ProtectedDataTest, DamagedKeyFileIsRefusedAndKept) {
  std::filesystem::create_directories(Folder());
  WriteWholeFile(KeyFile(), "not a key\n");
  EXPECT_EQ(Failure([] { EncryptSettingsData("d", "value", 0); }).GetCode(), 41);
  EXPECT_EQ(ReadWholeFile(KeyFile()), "not a key\n");
}

// The object itself: entropy must match, the description travels inside the
// blob, and data with 0 bytes comes back whole.
TEST_F(ProtectedDataTest, EntropyAndDescription) {
  const unsigned char entropyA[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const unsigned char entropyB[] = {1, 2, 3, 4, 5, 6, 7, 9};
  const char data[] = {'a', '\0', 'b', '\0'};

  CProtectedData protector(1, 0, 0);
  protector.SetData(data, sizeof data);
  DATA_BLOB sealed = protector.Protect("Beschreibung \xc3\xa4", entropyA, sizeof entropyA);
  ASSERT_NE(sealed.pbData, nullptr);
  std::string blob(reinterpret_cast<const char*>(sealed.pbData), sealed.cbData);
  protector.FreeResult();

  struct Case {
    const char* name;
    const unsigned char* entropy;
    int entropyLength;
    bool opens;
  };
  const Case kCases[] = {
      {"same entropy", entropyA, sizeof entropyA, true},
      {"other entropy", entropyB, sizeof entropyB, false},
      {"shorter entropy", entropyA, 7, false},
      {"no entropy", nullptr, 0, false},
  };
  for (const Case& c : kCases) {
    CProtectedData opener(1, 0, 0);
    opener.SetData(blob.data(), static_cast<int>(blob.size()));
    char* description = nullptr;
    DATA_BLOB plain = opener.Unprotect(&description, c.entropy, c.entropyLength);
    if (c.opens) {
      ASSERT_NE(plain.pbData, nullptr) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.pbData), plain.cbData),
                std::string(data, sizeof data));
      ASSERT_NE(description, nullptr);
      EXPECT_STREQ(description, "Beschreibung \xc3\xa4");
      delete[] description;
    } else {
      EXPECT_EQ(plain.pbData, nullptr) << c.name;
      EXPECT_EQ(plain.cbData, 0u) << c.name;
      EXPECT_EQ(errno, EBADMSG) << c.name;
      EXPECT_EQ(description, nullptr) << c.name;
    }
    opener.FreeResult();
  }

  // Without a description nothing is handed out.
  CProtectedData plainProtector(0, 1, 1);
  plainProtector.SetData("v", 1);
  DATA_BLOB noDescription = plainProtector.Protect(nullptr, nullptr, 0);
  std::string other(reinterpret_cast<const char*>(noDescription.pbData), noDescription.cbData);
  plainProtector.FreeResult();
  CProtectedData opener(1, 0, 0);
  opener.SetData(other.data(), static_cast<int>(other.size()));
  char* untouched = const_cast<char*>("unchanged");
  DATA_BLOB opened = opener.Unprotect(&untouched, nullptr, 0);
  EXPECT_EQ(opened.cbData, 1u);
  EXPECT_STREQ(untouched, "unchanged");
  opener.FreeResult();
  EXPECT_EQ(opener.Unprotect(nullptr, nullptr, 0).cbData, 1u) << "a second run replaces the result";
  opener.FreeResult();
  opener.FreeResult();
}

}  // namespace
