#include "foundation/security/TamberSecurityUtil.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/TamberText.h"
#include "foundation/port/SecretFile.h"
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

// testenv::RunCommand feeds the command an empty standard input; braces keep that
// from replacing the input of a pipeline's last stage.
testenv::CommandResult RunShell(const std::string& command) { return testenv::RunCommand("{ " + command + "; }"); }

std::string Hex(const unsigned char* data, size_t n) {
  return ToStd(HexEncode(data, static_cast<int>(n)));
}

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// ---- HMAC-SHA1 -------------------------------------------------------------------

TEST(HMACSHA1, Rfc2202Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    const char* digest;
  };
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  const Case kCases[] = {
      {"1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"4", key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"5", std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"6", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"7", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : kCases) {
    unsigned char digest[20];
    ComputeHMACSHA1(c.message.c_str(), c.key.c_str(), digest);
    EXPECT_EQ(Hex(digest, 20), c.digest) << "RFC 2202 case " << c.name;
  }
}

// Keys of 64 bytes are used as they are, longer ones are hashed first: the
// two sides of that boundary against Python's hmac module.
TEST(HMACSHA1, BlockSizeKeysMatchPython) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  for (int keyLength : {63, 64, 65, 200}) {
    std::string key;
    for (int i = 0; i < keyLength; ++i) key += static_cast<char>('A' + i % 26);
    const std::string message = "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/bucket/photo.jpg";
    unsigned char digest[20];
    ComputeHMACSHA1(message.c_str(), key.c_str(), digest);
    auto expected = RunShell("python3 -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), "
                               "sys.argv[2].encode(), hashlib.sha1).hexdigest())' " +
                               ShellQuote(key) + " " + ShellQuote(message));
    ASSERT_EQ(expected.exitCode, 0);
    EXPECT_EQ(Hex(digest, 20), Trim(expected.output)) << "key length " << keyLength;
  }
}

// ---- MD5 -------------------------------------------------------------------------------

TEST(MD5Hex, Rfc1321Vectors) {
  struct Case {
    const char* message;
    const char* digest;
  };
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    CStr out;
    MD5Hex(c.message, static_cast<int>(std::strlen(c.message)), out);
    EXPECT_EQ(ToStd(out), c.digest) << "\"" << c.message << "\"";
    CStr viaString;
    MD5HexOfString(c.message, viaString);
    EXPECT_EQ(ToStd(viaString), c.digest) << "\"" << c.message << "\"";
  }
}

TEST(MD5Hex, AppendsAndCoversEmbeddedZeroBytesOfCStr) {
  CStr out("etag:");
  MD5Hex("abc", 3, out);
  EXPECT_EQ(ToStd(out), "etag:900150983cd24fb0d6963f7d28e17f72");

  CStr withZero;
  withZero.AppendBytes("ab\0c", 4);
  CStr whole;
  MD5HexOfCStr(withZero, whole);
  CStr expected;
  MD5Hex("ab\0c", 4, expected);
  EXPECT_EQ(ToStd(whole), ToStd(expected));
  // The text form stops at the first 0 byte.
  CStr text;
  MD5HexOfString(withZero, text);
  CStr ab;
  MD5Hex("ab", 2, ab);
  EXPECT_EQ(ToStd(text), ToStd(ab));
}

// ---- Random values ------------------------------------------------------------------

TEST(RandomHexString, LengthsAreClampedAndEven) {
  struct Case {
    int length;
    int written;
  };
  const Case kCases[] = {{16, 16}, {32, 32}, {100, 64}, {64, 64}, {7, 6}, {1, 0}, {0, 0}};
  for (const Case& c : kCases) {
    std::vector<char> buffer(c.length + 1, 'Z');
    char* end = RandomHexString(buffer.data(), c.length);
    EXPECT_EQ(end - buffer.data(), c.written) << "length " << c.length;
    EXPECT_EQ(*end, '\0');
    std::string text(buffer.data());
    EXPECT_EQ(static_cast<int>(text.size()), c.written);
    EXPECT_TRUE(IsLowerHex(text)) << text;
  }
  char a[33];
  char b[33];
  RandomHexString(a, 32);
  RandomHexString(b, 32);
  EXPECT_STRNE(a, b);
}

TEST(RandomUInt32, VariesBetweenCalls) {
  unsigned int first = RandomUInt32();
  bool differs = false;
  for (int i = 0; i < 8 && !differs; ++i) differs = RandomUInt32() != first;
  EXPECT_TRUE(differs);
}

// ---- The settings string cipher ---------------------------------------------------------

TEST(PasswordCipher, RoundTripAndRejections) {
  const char* password = "correct horse";
  const char* plain = "secret key \xc3\xa4\xc3\xb6 / 0123456789";
  CStr text = EncryptWithPassword(plain, password);
  ASSERT_TRUE(text.NotEmpty());

  CStr back("untouched");
  EXPECT_TRUE(DecryptWithPassword(text, password, back));
  EXPECT_EQ(ToStd(back), plain);

  CStr kept("untouched");
  EXPECT_FALSE(DecryptWithPassword(text, "wrong horse", kept));
  EXPECT_EQ(ToStd(kept), "untouched");
  EXPECT_FALSE(DecryptWithPassword(text, nullptr, kept));
  EXPECT_EQ(ToStd(kept), "untouched");

  struct Case {
    const char* name;
    const char* cipherText;
  };
  const Case kBroken[] = {
      {"not base64", "this is not base64 at all!"},
      {"short", "YWJj"},
      {"39 bytes", "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4"},
  };
  for (const Case& c : kBroken) {
    CStr out("untouched");
    EXPECT_FALSE(DecryptWithPassword(c.cipherText, password, out)) << c.name;
    EXPECT_EQ(ToStd(out), "untouched") << c.name;
  }
}

TEST(PasswordCipher, EmptyValues) {
  EXPECT_TRUE(EncryptWithPassword("", "pw").IsEmpty());
  EXPECT_TRUE(EncryptWithPassword(nullptr, "pw").IsEmpty());
  CStr out("x");
  EXPECT_TRUE(DecryptWithPassword("", "pw", out));
  EXPECT_TRUE(out.IsEmpty());
  out = "x";
  EXPECT_TRUE(DecryptWithPassword(nullptr, nullptr, out));
  EXPECT_TRUE(out.IsEmpty());
}

TEST(PasswordCipher, SaltOnlyChangesTheHeader) {
  const char* password = "pw";
  CStr a = Base64DecodeToCStr(EncryptWithPassword("same plaintext", password));
  CStr b = Base64DecodeToCStr(EncryptWithPassword("same plaintext", password));
  ASSERT_EQ(a.Len(), 40 + 14);
  ASSERT_EQ(b.Len(), 40 + 14);
  std::string sa = ToStd(a);
  std::string sb = ToStd(b);
  EXPECT_NE(sa.substr(0, 40), sb.substr(0, 40));
  EXPECT_EQ(sa.substr(40), sb.substr(40));
  for (const std::string& s : {sa, sb}) {
    EXPECT_TRUE(IsLowerHex(s.substr(0, 40))) << s.substr(0, 40);
    CStr check;
    MD5HexOfString((s.substr(0, 8) + password).c_str(), check);
    EXPECT_EQ(s.substr(8, 32), ToStd(check));
  }
}

// Our text read by independent tools: base64 -d, md5sum for the check, and
// openssl's RC4 with the key derived from the password (MD5, no salt).
TEST(PasswordCipher, ReadableByBase64AndOpenSSL) {
  for (const char* tool : {"base64", "openssl", "md5sum"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }
  struct Case {
    const char* password;
    std::string plaintext;
  };
  const Case kCases[] = {
      {"pw", "a"},
      {"p@ss w\xc3\xb6rd", "Gr\xc3\xbc\xc3\x9f" "e aus dem Settings-File"},
      {"x", std::string(1000, 'q') + "end"},
  };
  for (const Case& c : kCases) {
    std::string text = ToStd(EncryptWithPassword(c.plaintext.c_str(), c.password));
    auto plain = RunShell("printf %s " + ShellQuote(text) + " | base64 -d | tail -c +41 | " +
                            "openssl enc -d -rc4 -provider legacy -provider default -md md5 -nosalt -pass pass:" +
                            ShellQuote(c.password) + " 2>/dev/null");
    ASSERT_EQ(plain.exitCode, 0) << c.password;
    EXPECT_EQ(plain.output, c.plaintext) << c.password;

    auto salt = RunShell("printf %s " + ShellQuote(text) + " | base64 -d | head -c 8");
    auto check = RunShell("printf %s " + ShellQuote(text) + " | base64 -d | head -c 40 | tail -c 32");
    auto expected = RunShell("printf %s " + ShellQuote(salt.output + c.password) + " | md5sum | cut -c1-32");
    EXPECT_EQ(check.output, Trim(expected.output)) << c.password;
  }
}

// The reverse: a text made by the tools alone is read by us.
TEST(PasswordCipher, ReadsTextMadeByOpenSSL) {
  for (const char* tool : {"base64", "openssl", "md5sum"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }
  TempDir dir;
  struct Case {
    const char* password;
    const char* salt;
    std::string plaintext;
  };
  const Case kCases[] = {
      {"pw", "0badcafe", "hello"},
      {"s\xc3\xa9same ouvre-toi", "7fffffff", "AKIAIOSFODNN7EXAMPLE/wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
  };
  for (const Case& c : kCases) {
    const std::string file = dir.file("text");
    auto made = RunShell(
        "{ printf %s " + ShellQuote(c.salt) + "; printf %s " + ShellQuote(std::string(c.salt) + c.password) +
        " | md5sum | cut -c1-32 | tr -d '\\n'; printf %s " + ShellQuote(c.plaintext) +
        " | openssl enc -e -rc4 -provider legacy -provider default -md md5 -nosalt -pass pass:" +
        ShellQuote(c.password) + " 2>/dev/null; } | base64 -w0 > " + ShellQuote(file));
    ASSERT_EQ(made.exitCode, 0);
    std::string text = ReadWholeFile(file);
    ASSERT_GE(text.size(), 56u) << text;
    CStr plain;
    EXPECT_TRUE(DecryptWithPassword(text.c_str(), c.password, plain)) << text;
    EXPECT_EQ(ToStd(plain), c.plaintext);
    CStr rejected("untouched");
    EXPECT_FALSE(DecryptWithPassword(text.c_str(), "other", rejected));
  }
}

// RC4 of "Orvane RC4 check" under the key of password "pw", as openssl enc
// -rc4 -md md5 -nosalt gives it.
constexpr const char* kKnownRC4 = "5d4a541ca5baa166cacee275fe14b466";

std::string CipherBytesHex(const char* plaintext, const char* password) {
  std::string bytes = ToStd(Base64DecodeToCStr(EncryptWithPassword(plaintext, password)));
  return bytes.size() < 40 ? std::string() : ToStd(HexEncode(bytes.data() + 40, static_cast<int>(bytes.size() - 40)));
}

// Where OpenSSL's legacy provider is not installed our own RC4 runs; both
// must give the same bytes. The death test runs in a fresh process of this
// binary, whose OpenSSL cannot find any provider module.
TEST(PasswordCipher, SameBytesWithAndWithoutLegacyProvider) {
  EXPECT_EQ(CipherBytesHex("Orvane RC4 check", "pw"), kKnownRC4);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir noModules;
  ScopedEnv modules("OPENSSL_MODULES", noModules.path());
  EXPECT_EXIT(
      {
        OSSL_LIB_CTX* probe = OSSL_LIB_CTX_new();
        bool legacyMissing = OSSL_PROVIDER_load(probe, "legacy") == nullptr;
        bool same = CipherBytesHex("Orvane RC4 check", "pw") == kKnownRC4;
        std::_Exit(legacyMissing && same ? 0 : (legacyMissing ? 2 : 3));
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Machine key ------------------------------------------------------------------------------

class MachineKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_ = dir_.path() + "/data/home";
    env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dataHome_);
  }
  std::string Folder() const { return dataHome_ + "/orvane"; }
  std::string KeyFile() const { return Folder() + "/machinekey.id"; }

  // The identity text by independent tools: the SID text of an account named
  // like the computer, else the computer name.
  static std::string Identity() {
    std::string host = Trim(RunShell("hostname").output);
    auto uid = RunShell("id -u " + ShellQuote(host) + " 2>/dev/null");
    if (uid.exitCode == 0) return "S-1-22-1-" + Trim(uid.output);
    return host;
  }

  TempDir dir_;
  std::string dataHome_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(MachineKeyTest, SuffixFileIsMadeOnceWithOwnerOnlyModes) {
  if (!HaveTool("md5sum") || !HaveTool("hostname")) GTEST_SKIP() << "md5sum or hostname missing";
  CStr key = GetMachineKey();
  ASSERT_EQ(key.Len(), 32);
  EXPECT_TRUE(IsLowerHex(ToStd(key)));

  struct stat st;
  ASSERT_EQ(lstat(KeyFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const ino_t inode = st.st_ino;
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string content = ReadWholeFile(KeyFile());
  ASSERT_EQ(content.size(), 33u);
  const std::string suffix = content.substr(0, 32);
  EXPECT_TRUE(IsLowerHex(suffix));

  auto expected = RunShell("printf %s " + ShellQuote(Identity() + suffix) + " | md5sum | cut -c1-32");
  EXPECT_EQ(ToStd(key), Trim(expected.output));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(ToStd(GetMachineKey()), ToStd(key));
  ASSERT_EQ(lstat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(ReadWholeFile(KeyFile()), content);
}

TEST_F(MachineKeyTest, EachInstallationDrawsItsOwnSuffix) {
  CStr first = GetMachineKey();
  TempDir other;
  ScopedEnv otherData("XDG_DATA_HOME", other.path());
  CStr second = GetMachineKey();
  EXPECT_EQ(second.Len(), 32);
  EXPECT_NE(ToStd(first), ToStd(second));
  EXPECT_NE(ReadWholeFile(KeyFile()), ReadWholeFile(other.path() + "/orvane/machinekey.id"));
}

TEST_F(MachineKeyTest, PlantedLinkIsNotFollowed) {
  std::filesystem::create_directories(Folder());
  const std::string target = dir_.file("victim");
  ASSERT_EQ(symlink(target.c_str(), KeyFile().c_str()), 0);
  CStr key = GetMachineKey();
  // Still a key (for this process), but nothing was written through the link.
  EXPECT_EQ(key.Len(), 32);
  EXPECT_EQ(ToStd(GetMachineKey()), ToStd(key));
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0);
  ASSERT_EQ(lstat(KeyFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Two processes starting at once must agree on one secret: every racer
// reads the file that won.
TEST(SecretFile, ConcurrentCreatorsAgree) {
  TempDir dir;
  const std::string folder = dir.path() + "/race";
  std::vector<std::string> secrets(8);
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ok[i] = port::LoadOrCreateSecretFile(folder, "s.key", 32, secrets[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(ok[i]);
    EXPECT_EQ(secrets[i].size(), 32u);
    EXPECT_EQ(secrets[i], secrets[0]);
  }
  // No temporary file is left behind.
  auto listing = RunShell("ls -A " + ShellQuote(folder));
  EXPECT_EQ(listing.output, "s.key\n");
}

TEST(SecretFile, DamagedOrForeignFilesAreRefusedAndKept) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  const Case kCases[] = {
      {"valid with line feed", std::string(64, 'a') + "\n", true},
      {"valid without line feed", std::string(64, 'b'), true},
      {"upper-case digits", std::string(64, 'C'), true},
      {"short", std::string(62, 'a'), false},
      {"long", std::string(66, 'a'), false},
      {"not hex", std::string(63, 'a') + "g", false},
      {"empty", "", false},
  };
  for (const Case& c : kCases) {
    const std::string file = dir.file("k");
    testenv::WriteWholeFile(file, c.content);
    std::string secret = "before";
    EXPECT_EQ(port::LoadOrCreateSecretFile(dir.path(), "k", 32, secret), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(secret.size(), 32u) << c.name;
    } else {
      EXPECT_EQ(secret, "before") << c.name;
      EXPECT_EQ(errno, EINVAL) << c.name;
    }
    EXPECT_EQ(ReadWholeFile(file), c.content) << c.name;
    unlink(file.c_str());
  }
  // A folder or a FIFO at the name is not a secret either.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::string secret;
  EXPECT_FALSE(port::LoadOrCreateSecretFile(dir.path(), "fifo", 32, secret));
  EXPECT_EQ(errno, EPERM);
}

TEST(ToUTF8CStr, ConvertsUTF16) {
  EXPECT_EQ(ToStd(ToUTF8CStr(u"S-1-5-18")), "S-1-5-18");
  EXPECT_EQ(ToStd(ToUTF8CStr(u"Gr\u00fc\u00dfe \U0001F600")), "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80");
  EXPECT_TRUE(ToUTF8CStr(nullptr).IsEmpty());
}

}  // namespace

// The Basic credentials both local servers take: the password is the
// token, the user name is anything.
TEST(BasicAuthorization, CarriesOnlyTheExactPassword) {
  const std::string token = "0123456789abcdef";
  const std::string longValue = "Basic " + std::string(4100, 'A');
  struct Case {
    const char* name;
    const char* header;
    bool carries;
  };
  const Case kCases[] = {
      {"user:token", "Basic dXNlcjowMTIzNDU2Nzg5YWJjZGVm", true},             // "user:0123456789abcdef"
      {"no user", "basic  OjAxMjM0NTY3ODlhYmNkZWY=", true},                    // ":0123456789abcdef"
      {"a prefix of the token", "Basic dXNlcjowMTIzNDU2Nzg5YWJjZGU=", false},  // "user:0123456789abcde"
      {"the token and more", "Basic dXNlcjowMTIzNDU2Nzg5YWJjZGVmMA==", false}, // "user:0123456789abcdef0"
      {"no colon", "Basic MDEyMzQ1Njc4OWFiY2RlZg==", false},
      {"another scheme", "Bearer 0123456789abcdef", false},
      {"loose base64", "Basic dXNlcjowMTIzNDU2Nzg5YWJjZGVm\n", false},
      {"too long", longValue.c_str(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BasicAuthorizationCarries(c.header, token.c_str(), token.size()), c.carries);
  }
  EXPECT_FALSE(BasicAuthorizationCarries("Basic OjA=", "", 0)) << "an empty password carries nothing";
  EXPECT_FALSE(BasicAuthorizationCarries(nullptr, token.c_str(), token.size()));
}
