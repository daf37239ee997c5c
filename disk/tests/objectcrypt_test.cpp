// Per-object encryption: the AES-256 counter-mode stream, the key and
// counter derivation, the key hash, the crypt headers and the data callbacks
// of uploads and downloads. The stored format is checked against outside
// readers: published test vectors, the openssl tool (which derives key and
// counter itself), Python, and objects written or read by the swift client
// in the local object store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/ActiveOperation.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/AESCounterStream.h"
#include "disk/crypto/CryptHeaders.h"
#include "disk/crypto/KeyManager.h"
#include "disk/crypto/NetworkDataCallbacks.h"
#include "disk/crypto/ObjectCipher.h"
#include "disk/crypto/ObjectKeyDerivation.h"
#include "disk/tests/support/CryptoTestSupport.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/TamberServerRequest.h"
#include "net/tests/support/TestData.h"

using crypttest::Hex;
using crypttest::CollectPlain;
using crypttest::Lower;
using crypttest::OpensslEnc;
using crypttest::OpensslObjectCipher;
using crypttest::PieceSource;
using crypttest::ProducePieces;
using crypttest::StorageKind;
using crypttest::TestDisk;
using crypttest::ToStd;
using crypttest::Unhex;
using testdata::PatternBytes;
using testenv::ErrorDetails;
using testenv::ExpectFailure;

namespace {

// Feeds data through the stream in pieces of the given sizes (the last
// piece takes the rest).
std::string TransformInPieces(AESCounterStream& stream, std::string data, const std::vector<int>& pieces) {
  // The string came in by value, so the in-place transform changes only this copy, and a test can
  // still compare or re-encrypt its original data afterwards.
  size_t at = 0;
  for (int piece : pieces) {
    // Each piece is clamped to what is left, so a list that asks for more than the data holds
    // cannot run past the end. A size of 0 still leads to a call, which is how the "empty calls
    // between" case works.
    const size_t n = std::min(static_cast<size_t>(piece), data.size() - at);
    stream.Transform(data.data() + at, static_cast<int64>(n));
    at += n;
  }
  // This takes what the list leaves over: 100000 bytes cut as 1, 15, 16, 17, 4093 and 65536 use up
  // 69678, so one last call handles 30322. When the list covers the data exactly, no extra call is
  // made.
  if (at < data.size()) stream.Transform(data.data() + at, static_cast<int64>(data.size() - at));
  return data;
}

// Decodes 64 hex digits into the 32 key bytes and 32 digits into the 16 counter bytes. Both
// strings die when this function returns, so the tests depend on Start taking what it needs before
// it returns. The same stream comes back by reference, and the caller keeps ownership.
AESCounterStream& Started(AESCounterStream& stream, const std::string& keyHex, const std::string& counterHex) {
  const std::string key = Unhex(keyHex);
  const std::string counter = Unhex(counterHex);
  stream.Start(reinterpret_cast<const unsigned char*>(key.data()), reinterpret_cast<const unsigned char*>(counter.data()));
  return stream;
}

// ---- The counter-mode stream --------------------------------------------------------

// NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt). Its first counter block ends
// in FF, so the second block's counter carries from byte 15 into byte 14.
const char kNistKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kNistCounter[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// Four blocks of 16 bytes. Every piece list in the test below adds up to these 64 bytes, so a new
// case should do so too if its cuts are meant to be the only ones.
const char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kNistCipher[] =
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";

// Position in the key stream has to survive from one Transform call to the next. If a call that
// ends inside a block dropped the unused key bytes, or an empty call advanced the counter, the
// output would differ from the vector from that point on.
TEST(AESCounterStream, KnownAnswerHoldsForEveryWayOfCuttingTheData) {
  struct Case {
    const char* name;
    std::vector<int> pieces;
  };
  // In {5, 11, 1, 30, 17} the calls end at offsets 5, 16, 17, 47 and 64, so both block ends and
  // block middles occur. In {15, 2, 47} the two-byte call uses the last key byte of block 0 and
  // the first of block 1, just where the counter goes from ...feff to ...ff00.
  const Case kCases[] = {
      {"one call", {64}},
      {"whole blocks", {16, 16, 16, 16}},
      {"calls end inside blocks", {5, 11, 1, 30, 17}},
      {"a call crosses the carrying boundary", {15, 2, 47}},
      {"byte by byte", std::vector<int>(64, 1)},
      {"empty calls between", {0, 7, 0, 9, 0, 48}},
  };
  for (const Case& c : kCases) {
    // A new stream for each case, because a used one stands at offset 64 and would go on with the
    // fifth counter block.
    AESCounterStream stream;
    Started(stream, kNistKey, kNistCounter);
    EXPECT_EQ(kNistCipher, Hex(TransformInPieces(stream, Unhex(kNistPlain), c.pieces))) << c.name;
    // The same transform decrypts.
    AESCounterStream back;
    Started(back, kNistKey, kNistCounter);
    EXPECT_EQ(kNistPlain, Hex(TransformInPieces(back, Unhex(kNistCipher), c.pieces))) << c.name;
  }
}

TEST(AESCounterStream, CounterIsOneBigEndianNumberOf128Bits) {
  // The key stream must be AES of exactly these counter blocks, as openssl's
  // ECB mode computes it from the blocks written out by hand.
  struct Case {
    const char* name;
    std::vector<const char*> counters;
  };
  // Each list holds the start counter and its two successors, written out by hand. The first is
  // what Start gets; the other two are what the stream must reach by itself. The half-crossing
  // case fails if the counter is kept as two 64-bit numbers without a carry between them.
  const Case kCases[] = {
      {"carry from byte 15 into 14",
       {"000102030405060708090a0b0c0d0eff", "000102030405060708090a0b0c0d0f00", "000102030405060708090a0b0c0d0f01"}},
      {"carry through four bytes",
       {"00000000000000000000000000ffffff", "00000000000000000000000001000000", "00000000000000000000000001000001"}},
      {"carry across the 64-bit halves",
       {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000", "00000000000000010000000000000001"}},
      {"wrap from all ones to zero",
       {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000", "00000000000000000000000000000001"}},
  };
  const std::string keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  for (const Case& c : kCases) {
    std::string blocks;
    for (const char* counter : c.counters) blocks += Unhex(counter);
    // Three counter blocks are 48 bytes, and with -nopad openssl returns exactly 48. Default
    // padding would add a fourth block and fail the size check that follows.
    const std::string keyStream = OpensslEnc("-aes-256-ecb -nopad -K " + keyHex, blocks);
    ASSERT_EQ(48u, keyStream.size()) << c.name << ": " << keyStream;
    // 40 bytes use all of the first two key blocks and 8 bytes of the third, so the step after the
    // carry is checked as well as the carry itself.
    const std::string data = PatternBytes(40, 7);
    std::string expected = data;
    // Counter mode is a plain XOR of data and key stream, so the expected text can be built
    // without any counter-mode code.
    for (size_t i = 0; i < data.size(); ++i) expected[i] = static_cast<char>(data[i] ^ keyStream[i]);
    AESCounterStream stream;
    Started(stream, keyHex, c.counters[0]);
    // The calls end at 7, 27 and 40: the second one crosses the block end at 16 and the third the
    // one at 32, so both counter steps happen in the middle of a call.
    EXPECT_EQ(Hex(expected), Hex(TransformInPieces(stream, data, {7, 20, 13}))) << c.name;
  }
}

// 100000 bytes are 6250 blocks. The low counter byte starts at 0x10 and overflows 24 times on the
// way, so ordinary carries are covered along with small, block-sized and large calls.
TEST(AESCounterStream, LongStreamMatchesOpensslCounterMode) {
  const std::string keyHex = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
  const std::string counterHex = "0123456789abcdeffedcba9876543210";
  const std::string data = PatternBytes(100000, 3);
  AESCounterStream stream;
  Started(stream, keyHex, counterHex);
  const std::string ours = TransformInPieces(stream, data, {1, 15, 16, 17, 4093, 65536});
  EXPECT_EQ(OpensslEnc("-aes-256-ctr -K " + keyHex + " -iv " + counterHex, data), ours);
}

// Without Start there is no key, so Transform has to throw the assertion error. Returning normally
// would hand back data that was never encrypted under a known key.
TEST(AESCounterStream, RefusesToRunBeforeStart) {
  AESCounterStream stream;
  char byte = 0;
  EXPECT_EQ(xAssertFailed, ExpectFailure([&] { stream.Transform(&byte, 1); }).GetCode());
}

// ---- Key and counter derivation -------------------------------------------------------

TEST(ObjectKeyDerivation, MaterialIsTheKeyThenTheLowerCasedSalt) {
  struct Case {
    const char* name;
    std::string key;
    std::string salt;
    std::string expected;
  };
  // Long enough to hit the key's own limit. 1023 key bytes leave room for one more under the total
  // limit of 1024, so just the "s" of the lower-cased "SALT" gets in. With a key of 1000 bytes, 24
  // of the 40 salt bytes fit.
  const std::string longKey(1500, 'k');
  // Lower-casing must work on ASCII bytes alone. In the second case the bytes C3 84 stay as they
  // are while Z becomes z; a locale-aware or Unicode-aware conversion would change them and yield
  // another key than the one the object was stored under.
  const Case kCases[] = {
      {"salt lower-cased, key kept", "KeY+/=", "AbCdEF09", "KeY+/=abcdef09"},
      {"only ASCII letters change", "k", "\xc3\x84Z-\xc3\xa4", "k\xc3\x84z-\xc3\xa4"},
      {"no salt", "key", "", "key"},
      {"key cut at 1023 bytes", longKey, "SALT", longKey.substr(0, 1023) + "s"},
      {"material cut at 1024 bytes", std::string(1000, 'k'), std::string(40, 'S'),
       std::string(1000, 'k') + std::string(24, 's')},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, ToStd(BuildObjectKeyMaterial(c.key.c_str(), c.salt.c_str()))) << c.name;
  }
  // Null counts as empty for key and salt alike, and the result is empty material, not a failure.
  EXPECT_EQ("", ToStd(BuildObjectKeyMaterial(nullptr, nullptr)));
}

TEST(ObjectKeyDerivation, KeysAreEVPBytesToKeyAsOpensslDerivesThem) {
  // The materials are a single byte, a text of 72 bytes, which is longer than the 64-byte block of
  // common digests, and a text with non-ASCII bytes and blanks that must reach the tool unchanged.
  const char* const kMaterials[] = {"a", "mzJ1d0ZKc3Q0V2x6dFhPUk1xQlNvZz09c2FsdA==0123456789abcdef0123456789abcdef",
                                    "p\xc3\xa4ssword with blanks"};
  for (const char* material : kMaterials) {
    unsigned char aes[32];
    unsigned char rc4[16];
    DeriveAES256Key(material, static_cast<int>(strlen(material)), aes);
    DeriveRC4Key(material, static_cast<int>(strlen(material)), rc4);
    EXPECT_EQ(crypttest::OpensslDerivedKey("aes-256-ctr", material), crypttest::UpperHex(aes, 32)) << material;
    EXPECT_EQ(crypttest::OpensslDerivedKey("rc4", material), crypttest::UpperHex(rc4, 16)) << material;
  }
  unsigned char counter[16];
  // The counter block is the MD5 of the salt with its case kept, unlike the key material, where
  // the salt is lower-cased. The mixed case of "AbC" makes the test fail if the counter side
  // lower-cases too.
  DeriveCounterBlock("AbC", counter);
  EXPECT_EQ(crypttest::ToolMd5Hex("AbC"), Hex(std::string(reinterpret_cast<char*>(counter), 16)));
}

TEST(ObjectCipher, BothModesGiveWhatOpensslGivesFromKeyAndSalt) {
  const std::string key = "mzJ1d0ZKc3Q0V2x6dFhPUk1xQlNvZz09xxxxxxxxxxxx";
  const std::string salt = "9F86D081884C7D659A2FEAA0C55AD015";  // upper case: lowered in the key only
  const std::string data = PatternBytes(5000, 11);
  struct Case {
    int mode;
    const char* tool;
  };
  const Case kCases[] = {{ObjectCipher::kModeAES256CTR, "aes-256-ctr"}, {ObjectCipher::kModeRC4, "rc4"}};
  for (const Case& c : kCases) {
    ObjectCipher cipher;
    cipher.SetEncryption(key.c_str(), salt.c_str(), c.mode, false);
    EXPECT_EQ(c.mode, cipher.GetMode());
    std::string ours = data;
    size_t at = 0;
    // These calls end at 3, 19, 48 and 1048, and the remaining 3952 bytes follow in one. Both
    // modes must carry their key stream on from call to call, so the pieces have to equal
    // openssl's single pass.
    for (int piece : {3, 16, 29, 1000}) {
      cipher.Transform(ours.data() + at, piece);
      at += static_cast<size_t>(piece);
    }
    cipher.Transform(ours.data() + at, static_cast<int>(ours.size() - at));
    // The tool side gets the raw key and the upper-case salt, not derived values, so a mistake in
    // the material, the key or the counter shows here as well as one in the cipher.
    EXPECT_EQ(Hex(OpensslObjectCipher(c.tool, key, salt, data)), Hex(ours)) << c.tool;
  }
}

// A missing key turns the cipher off even when a mode is asked for, and mode zero does so even
// with a key. Transform then returns without touching the data; it does not throw as a bare
// AESCounterStream does before Start.
TEST(ObjectCipher, NoKeyOrModeZeroLeavesDataAlone) {
  ObjectCipher cipher;
  cipher.SetEncryption(nullptr, "salt", ObjectCipher::kModeAES256CTR, false);
  cipher.SetEncryption("key", "salt", ObjectCipher::kModeNone, false);
  std::string data = "plain";
  cipher.Transform(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ("plain", data);
  EXPECT_EQ(ObjectCipher::kModeNone, cipher.GetMode());
}

// ---- Key hash and key lookup ----------------------------------------------------------

TEST(KeyManager, KeyHashIsWhatPythonComputesInEitherByteOrder) {
  KeyManager keys;
  keys.SetKeys("account", "data-key", nullptr, false, nullptr);
  struct Case {
    uint32 r;
    const char* key;  // null: the data key
    bool littleEndian;
  };
  // The first two cases share number and key and differ in byte order alone. Both must print the
  // number as the same eight digits, so the order can show up only in the 32 digits behind them.
  const Case kCases[] = {{0x1234abcd, nullptr, false}, {0x1234abcd, nullptr, true},
                         {0x0000001a, "other", false},  {0x89abcdef, "p\xc3\xa4ss", true}};
  for (const Case& c : kCases) {
    const std::string hash = ToStd(keys.GetKeyHash(c.r, c.key, c.littleEndian));
    SCOPED_TRACE(hash);
    // Eight digits of the number and 32 digits of hash make 40. The check comes first because
    // substr and the Python helper below rely on that layout.
    ASSERT_EQ(40u, hash.size());
    char prefix[9];
    snprintf(prefix, sizeof prefix, "%08x", c.r);
    // The number is padded with zeros: 0x1a has to appear as 0000001a, or the hash part would
    // start at the wrong offset.
    EXPECT_EQ(prefix, hash.substr(0, 8));
    EXPECT_EQ(c.littleEndian ? "le" : "be", crypttest::PythonKeyHashOrder(hash, c.key ? c.key : "data-key"));
  }
}

TEST(KeyManager, LookupFindsTheKeyOfAHashInKeyOrder) {
  KeyManager keys;
  TamberStringArray older(50, 25);
  older.Add("old-1");
  older.Add("old-2");
  keys.SetKeys("account", "data", &older, false, nullptr);
  ASSERT_EQ(4, keys.GetKeyCount());
  const char* const kExpectedOrder[] = {"account", "data", "old-1", "old-2"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kExpectedOrder[i], ToStd(keys.GetKeyAt(i)));
  for (const char* key : kExpectedOrder) {
    // A stored hash does not say in which byte order it was made, so a lookup has to recognise
    // both. Each of the four keys is found from either form.
    for (bool littleEndian : {false, true}) {
      EXPECT_EQ(key, ToStd(keys.GetKeyFromKeyHash(keys.GetKeyHash(0x5a5a0102, key, littleEndian)))) << key;
    }
  }
  // Failures: the length is checked first, then every key.
  const std::string good = ToStd(keys.GetKeyHash(7, "data", false));
  // One digit short of a valid hash. This reports a damaged header, which callers can tell apart
  // from a well-formed hash of a key that is not in the set.
  OVException shortHash = ExpectFailure([&] { keys.GetKeyFromKeyHash(good.substr(0, 39).c_str()); });
  EXPECT_EQ(xInvalidEncryptionHeader, shortHash.GetCode());
  OVException unknown = ExpectFailure([&] { keys.GetKeyFromKeyHash(keys.GetKeyHash(7, "nobody's", false)); });
  EXPECT_EQ(xUnknownEncryptionKey, unknown.GetCode());
  EXPECT_EQ("The decryption key required for this file was not found", ErrorDetails(unknown));
  EXPECT_TRUE(unknown.IsFatal());
  // The hash compares exactly: upper-case digits name no key.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(xUnknownEncryptionKey, ExpectFailure([&] { keys.GetKeyFromKeyHash(upper.c_str()); }).GetCode());
}

TEST(KeyManager, LookupsWhileTheKeysAreReplacedSeeWholeKeySets) {
  // A password change refills the keys while downloads on other threads
  // look keys up: each lookup must see the old set or the new one whole.
  KeyManager keys;
  TamberStringArray first(50, 25), second(50, 25);
  first.Add("older-1");
  second.Add("older-2");
  keys.SetKeys("account", "data", &first, false, nullptr);
  // The hash depends on the number and the key text, not on the rest of the set, so it is made
  // once and stays valid through all the replacements.
  const CStr hash = keys.GetKeyHash(0x01020304, "data", false);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The key "data" is in every set the writer installs, so a failed lookup can only mean a
    // half-filled list was seen. The name encryption flag is switched as well; the name key "n" is
    // passed each time because turning the flag on without one is refused.
    for (int i = 0; i < 2000; ++i) keys.SetKeys("account", "data", (i % 2) != 0 ? &first : &second, i % 3 == 0, "n");
    done = true;
  });
  int lookups = 0;
  // The writer may finish before this thread gets going, so at least 100 lookups are made in any
  // case. As long as the writer runs, the loop goes on beyond that.
  while (!done || lookups < 100) {
    EXPECT_EQ("data", ToStd(keys.GetKeyFromKeyHash(hash)));
    EXPECT_EQ("data", ToStd(keys.GetDataKey()));
    ++lookups;
  }
  writer.join();
}

// Slots 0 and 1 belong to the account key and the data key by position. Dropping an empty one
// would move the data key into the account slot and shift the older keys behind it.
TEST(KeyManager, KeyListStartsWithAccountAndDataKeyEvenWhenEmpty) {
  KeyManager keys;
  EXPECT_EQ(0, keys.GetKeyCount());
  keys.SetKeys("", "", nullptr, false, nullptr);
  ASSERT_EQ(2, keys.GetKeyCount());
  EXPECT_EQ("", ToStd(keys.GetKeyAt(0)));
  EXPECT_EQ("", ToStd(keys.GetKeyAt(1)));
}

TEST(KeyManager, NameEncryptionNeedsANameKeyAndKeepsTheOldKeysWhenRefused) {
  KeyManager keys;
  keys.SetKeys("account", "data", nullptr, true, "name key");
  unsigned char nameKey[KeyManager::kFilenameKeyLength];
  ASSERT_TRUE(keys.GetFilenameKey(nameKey));
  // The name key is derived from its text in the same way as an AES-256 object key, but with no
  // salt in the material.
  EXPECT_EQ(crypttest::OpensslDerivedKey("aes-256-ctr", "name key"), crypttest::UpperHex(nameKey, sizeof nameKey));

  for (const char* missing : {static_cast<const char*>(nullptr), ""}) {
    // The refused call brings new account and data keys. That "data" is still returned afterwards
    // shows the name key is checked before anything is stored.
    OVException e = ExpectFailure([&] { keys.SetKeys("a2", "d2", nullptr, true, missing); });
    EXPECT_EQ(xAssertFailed, e.GetCode());
    // The detail is the text of the asserted condition itself, so renaming the parameter or
    // rewording the condition changes this string.
    EXPECT_EQ("filenameEncryptionKey != NULL && strlen(filenameEncryptionKey) > 0", ErrorDetails(e));
    EXPECT_EQ("data", ToStd(keys.GetDataKey()));
    EXPECT_TRUE(keys.GetEncryptFilenames());
  }
  keys.SetKeys("account", "data", nullptr, false, nullptr);
  // With name encryption off the call returns false, so callers must test the result before they
  // use the buffer.
  EXPECT_FALSE(keys.GetFilenameKey(nameKey));
}

// ---- Crypt headers ----------------------------------------------------------------------

TEST(CryptHeaders, HeadersAreFoundWhateverTheirCase) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* headers;
    bool found;
    const char* type;
    const char* salt;
  };
  // A header counts only if its full name starts a line and is followed by the colon, which rules
  // out "crypto" and a name quoted inside a note. In the salt, a%2Bb+c%41 becomes a+b+cA: percent
  // escapes are decoded, but a plus stays a plus and does not turn into a blank as in form data.
  const Case kCases[] = {
      {"S3 as written", "x-amz-meta-",
       "HTTP/1.1 200 OK\r\nx-amz-meta-crypt: aes_salted_h\r\nx-amz-meta-crypt-salt: 0a1b\r\n", true, "aes_salted_h",
       "0a1b"},
      {"Swift capitalises", "X-Object-Meta-",
       "HTTP/1.1 200 OK\r\nX-Object-Meta-Crypt-Salt: 77ff\r\nX-Object-Meta-Crypt: rc4_awskey\r\n", true,
       "rc4_awskey", "77ff"},
      {"prefix written in another case", "X-Object-Meta-",
       "HTTP/1.1 200 OK\r\nx-object-meta-CRYPT: aes_salted_x\r\nX-OBJECT-META-crypt-SALT: 9\r\n", true,
       "aes_salted_x", "9"},
      {"salt percent-decoded, plus kept", "x-amz-meta-",
       "x-amz-meta-crypt: aes_salted_y\r\nx-amz-meta-crypt-salt: a%2Bb+c%41\r\n", true, "aes_salted_y", "a+b+cA"},
      {"no blank after the colon", "x-amz-meta-", "x-amz-meta-crypt:rc4_salted_z\r\n", true, "rc4_salted_z", ""},
      {"no crypt header: plain", "x-amz-meta-", "HTTP/1.1 200 OK\r\nx-amz-meta-crypt-salt: 00\r\n", false, "", ""},
      {"a name inside another header is not the header", "x-amz-meta-",
       "HTTP/1.1 200 OK\r\nx-amz-meta-note: x-amz-meta-crypt: aes_salted_fake\r\n", false, "", ""},
      {"a longer name is another header", "x-amz-meta-", "x-amz-meta-crypto: aes_salted_q\r\n", false, "", ""},
      {"other service's prefix does not count", "X-Object-Meta-", "x-amz-meta-crypt: aes_salted_w\r\n", false, "",
       ""},
      {"last line without line end", "x-amz-meta-", "x-amz-meta-crypt: aes_salted_e", true, "aes_salted_e", ""},
  };
  for (const Case& c : kCases) {
    // The outputs start with old text to show they are always overwritten. When there is no crypt
    // header both come back empty, even if the answer does carry a salt header.
    CStr type("stale"), salt("stale");
    EXPECT_EQ(c.found, ReadCryptHeaders(c.headers, c.prefix, type, salt)) << c.name;
    EXPECT_EQ(c.type, ToStd(type)) << c.name;
    EXPECT_EQ(c.salt, ToStd(salt)) << c.name;
  }
}

// An operation and key manager for the callbacks, without storage.
struct CipherBench {
  KeyManager keys;
  // Operations are registered with a pointer to this list, so each test declares the bench before
  // its operations; they are then destroyed first, while the list still exists.
  ActiveOperationList operations;
  std::string path = "Docs/Report.TXT";
};

// Runs plain through OnNetworkWriteFileGetData with a producer that hands
// out the given piece sizes; returns the bytes the request would send.
std::string Upload(NetworkWriteState& state, const std::string& plain, const std::vector<int>& pieces,
                   int bufferSize = 4096) {
  PieceSource source{&plain, &pieces};
  state.producer = ProducePieces;
  // The source is a local, so the state holds a dangling pointer once this function returns. A
  // test that uses the state again has to set a new producer and user first.
  state.user = &source;
  std::string sent;
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  for (;;) {
    int length = 0;
    // The callback reports the end of the data with a length of 0 and still returns true; false is
    // not the end marker. The buffer holds the bytes to send, already encrypted if the operation
    // has a cipher.
    EXPECT_TRUE(OnNetworkWriteFileGetData(buffer.data(), &length, bufferSize, &state));
    if (length == 0) break;
    sent.append(buffer.data(), static_cast<size_t>(length));
  }
  return sent;
}

// Delivers stored bytes to the read callbacks in the given block sizes,
// with the headers before the first block and again before block
// `repeatHeadersAt` (as a read in several ranges does).
std::string Download(NetworkReadState& state, const std::string& headers, const std::string& stored,
                     const std::vector<int>& blocks, size_t repeatHeadersAt = 0) {
  std::string plain;
  state.consumer = CollectPlain;
  // Points at a local for the length of this call only, so the state needs a new user before any
  // further delivery.
  state.user = &plain;
  // The headers must come before the first block because they choose the cipher. Without them the
  // stored bytes would reach the consumer undecrypted.
  OnNetworkReadHeaders(200, static_cast<int64>(stored.size()), CStr(headers.c_str()), &state);
  size_t at = 0;
  for (size_t i = 0; at < stored.size(); ++i) {
    // Zero means the headers are not repeated, since they have already been sent ahead of block 0.
    if (i == repeatHeadersAt && i > 0) {
      OnNetworkReadHeaders(206, static_cast<int64>(stored.size()), CStr(headers.c_str()), &state);
    }
    // Blocks beyond the list are 1000 bytes. With {17, 4000} and 10000 stored bytes, the remaining
    // 5983 arrive as five blocks of 1000 and one of 983.
    const size_t n = std::min(stored.size() - at, static_cast<size_t>(i < blocks.size() ? blocks[i] : 1000));
    NetworkReadContext info;
    info.length = static_cast<int64>(n);
    info.totalSize = static_cast<int64>(stored.size());
    OnNetworkReadData(stored.data() + at, static_cast<int>(n), &info, &state);
    at += n;
  }
  return plain;
}

TEST(NetworkDataCallbacks, UploadAndDownloadInDifferentBlockSizesGiveThePlainBytesBack) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<int> uploadPieces;
    std::vector<int> downloadBlocks;
    size_t repeatHeadersAt;
  };
  // In the ranged case the headers come again after 2000 bytes. The cipher has to go on from
  // there; setting it up afresh would decrypt byte 2000 with the key stream of byte 0 and garble
  // the rest.
  const Case kCases[] = {
      {"one byte", 1, {1}, {1}, 0},
      {"15 bytes", 15, {15}, {1, 14}, 0},
      {"16 bytes", 16, {16}, {15, 1}, 0},
      {"17 bytes", 17, {16, 1}, {1, 16}, 0},
      {"several thousand", 7000, {1, 15, 16, 17, 4096, 999}, {4096, 3, 13, 2888}, 0},
      {"headers again mid-object (ranged read)", 9000, {4096, 4096}, {1000, 1000, 1000, 6000}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CipherBench bench;
    bench.keys.SetKeys("account", "the data key", nullptr, false, nullptr);
    const std::string plain = PatternBytes(c.size, static_cast<unsigned>(c.size));

    ActiveOperation writer(&bench.operations, kOpWrite, bench.path.c_str());
    CStr headers;
    // This has to run before Upload: it gives the writer its cipher and salt, and the same header
    // text later tells the reader how to undo them. The three nulls mean a fresh object, with no
    // update, no existing encryption and no resume.
    BuildCryptHeaders(true, nullptr, headers, &writer, nullptr, nullptr, &bench.keys, "x-amz-meta-");
    NetworkWriteState writeState;
    writeState.operation = &writer;
    const std::string stored = Upload(writeState, plain, c.uploadPieces);
    EXPECT_NE(plain, stored);
    EXPECT_EQ(static_cast<int64>(c.size), writeState.bytesSent);
    EXPECT_EQ(static_cast<int64>(c.size), writer.totalProgress);
    CStr digest;
    writer.FinalHex(digest);
    EXPECT_EQ(crypttest::ToolMd5Hex(plain), ToStd(digest)) << "the operation digests the plain data";

    ActiveOperation reader(&bench.operations, kOpRead, bench.path.c_str());
    NetworkReadState readState;
    readState.operation = &reader;
    readState.keyManager = &bench.keys;
    // Must be the prefix the headers were built with. Under another one the crypt header is not
    // found and the object is taken as plain.
    readState.metadataPrefix = "x-amz-meta-";
    EXPECT_EQ(plain, Download(readState, ToStd(headers), stored, c.downloadBlocks, c.repeatHeadersAt));
    EXPECT_EQ(static_cast<int64>(c.size), readState.bytesReceived);
    EXPECT_EQ(static_cast<int64>(c.size), reader.totalProgress);
    // The maximum comes from the length announced with the headers, and the progress from the
    // blocks delivered; both must end at the object size, also when the headers came twice.
    EXPECT_EQ(static_cast<int64>(c.size), reader.maxProgress);
  }
}

TEST(NetworkDataCallbacks, CacheCopiesArePlainOnBothSides) {
  CipherBench bench;
  bench.keys.SetKeys("account", "k", nullptr, false, nullptr);
  testenv::TempDir dir;
  const std::string plain = PatternBytes(10000, 5);

  ActiveOperation writer(&bench.operations, kOpWrite, bench.path.c_str());
  CStr headers;
  BuildCryptHeaders(true, nullptr, headers, &writer, nullptr, nullptr, &bench.keys, "x-amz-meta-");
  NetworkWriteState writeState;
  writeState.operation = &writer;
  writeState.cacheFile = fopen(dir.file("up").c_str(), "wb");
  ASSERT_NE(nullptr, writeState.cacheFile);
  // The cache must get each piece before it is encrypted, while the returned string holds the
  // encrypted bytes. On the way down the order is reversed: decrypt first, then write the cache.
  const std::string stored = Upload(writeState, plain, {333, 4096});
  // Closing flushes the stdio buffer; reading the file back before this could miss its last bytes.
  fclose(writeState.cacheFile);
  EXPECT_EQ(plain, testenv::ReadWholeFile(dir.file("up")));

  ActiveOperation reader(&bench.operations, kOpRead, bench.path.c_str());
  NetworkReadState readState;
  readState.operation = &reader;
  readState.keyManager = &bench.keys;
  readState.metadataPrefix = "x-amz-meta-";
  readState.cacheFile = fopen(dir.file("down").c_str(), "wb");
  ASSERT_NE(nullptr, readState.cacheFile);
  EXPECT_EQ(plain, Download(readState, ToStd(headers), stored, {17, 4000}));
  fclose(readState.cacheFile);
  EXPECT_EQ(plain, testenv::ReadWholeFile(dir.file("down")));
}

TEST(NetworkDataCallbacks, CancelStopsADownloadAfterDecryptingBeforeTheConsumer) {
  CipherBench bench;
  bench.keys.SetKeys("account", "k", nullptr, false, nullptr);
  testenv::TempDir dir;
  ActiveOperation reader(&bench.operations, kOpRead, bench.path.c_str());
  struct Seen {
    ActiveOperation* operation;
    int calls = 0;
  } seen{&reader};
  NetworkReadState state;
  state.operation = &reader;
  state.keyManager = &bench.keys;
  state.metadataPrefix = "x-amz-meta-";
  // The consumer is a plain function pointer and cannot capture, so the operation and the call
  // counter travel through the context pointer.
  state.consumer = [](const char*, int, const NetworkReadContext*, void* context) {
    Seen* s = static_cast<Seen*>(context);
    ++s->calls;
    s->operation->Cancel();  // the user presses cancel while the first block is handled
  };
  state.user = &seen;
  state.cacheFile = fopen(dir.file("cache").c_str(), "wb");
  ASSERT_NE(nullptr, state.cacheFile);
  // This crypt type names no key hash and needs no salt header: the account key and the object
  // path take their place.
  OnNetworkReadHeaders(200, 200, CStr("x-amz-meta-crypt: rc4_awskey\r\n"), &state);
  EXPECT_EQ(kCipherRC4, reader.cipherMode);
  const std::string stored(200, 'x');
  NetworkReadContext info;
  info.totalSize = 200;
  // The cancel comes from inside this call, which still ends normally; the request is noticed at
  // the next block.
  OnNetworkReadData(stored.data(), 100, &info, &state);
  // The second block is dropped as a whole. The exception comes before the cache write, the
  // consumer and the byte count, which is why all three below still show the first block alone.
  OVException e = ExpectFailure([&] { OnNetworkReadData(stored.data() + 100, 100, &info, &state); });
  fclose(state.cacheFile);
  EXPECT_EQ(xOperationAborted, e.GetCode());
  EXPECT_EQ(1, seen.calls);
  EXPECT_EQ(100u, testenv::ReadWholeFile(dir.file("cache")).size()) << "the second block never reaches the cache";
  EXPECT_EQ(100, state.bytesReceived);
}

TEST(NetworkDataCallbacks, CancelledUploadStopsBeforeAskingForData) {
  CipherBench bench;
  ActiveOperation writer(&bench.operations, kOpWrite, bench.path.c_str());
  // Cancelled before the first call, so the callback has to check for it on entry and not just
  // between pieces.
  writer.Cancel();
  NetworkWriteState state;
  state.operation = &writer;
  state.producer = [](char*, int*, int, void*) -> bool {
    ADD_FAILURE() << "the producer was asked for data of a cancelled upload";
    return false;
  };
  char buffer[16];
  int length = 0;
  EXPECT_EQ(xOperationAborted,
            ExpectFailure([&] { OnNetworkWriteFileGetData(buffer, &length, 16, &state); }).GetCode());
}

TEST(NetworkDataCallbacks, FailuresOfTheCacheFileAndOfTheCallersEndTheTransfer) {
  CipherBench bench;
  // /dev/full refuses every write; unbuffered, so the refusal shows at once.
  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(nullptr, full);
  setvbuf(full, nullptr, _IONBF, 0);

  ActiveOperation writer(&bench.operations, kOpWrite, bench.path.c_str());
  NetworkWriteState writeState;
  writeState.operation = &writer;
  writeState.cacheFile = full;
  const std::string plain = "0123456789";
  const std::vector<int> all = {10};
  PieceSource source{&plain, &all};
  writeState.producer = ProducePieces;
  writeState.user = &source;
  char buffer[64];
  int length = 0;
  OVException up = ExpectFailure([&] { OnNetworkWriteFileGetData(buffer, &length, 64, &writeState); });
  EXPECT_EQ(xFileWriteFailed, up.GetCode());
  // Of the numbers in the detail, 10 is the length of the piece and 64 the buffer size handed to
  // the callback.
  EXPECT_EQ("Failed to write to cache file (10, 0, 64, 28)", ErrorDetails(up));  // 28: ENOSPC

  ActiveOperation reader(&bench.operations, kOpRead, bench.path.c_str());
  NetworkReadState readState;
  readState.operation = &reader;
  readState.keyManager = &bench.keys;
  readState.cacheFile = full;
  std::string sink;
  readState.consumer = CollectPlain;
  readState.user = &sink;
  NetworkReadContext info;
  // No headers were delivered, so no cipher is set and the three bytes go straight to the cache
  // file, where the write fails.
  OVException down = ExpectFailure([&] { OnNetworkReadData("abc", 3, &info, &readState); });
  EXPECT_EQ(xFileWriteFailed, down.GetCode());
  EXPECT_EQ("Failed to write to cache file (28): " + std::string(strerror(28)), ErrorDetails(down));
  fclose(full);

  // What the producer and the consumer throw passes on with the callback's
  // location added.
  writeState.cacheFile = nullptr;
  writeState.producer = [](char*, int*, int, void*) -> bool { OV_THROW(xFileReadFailed, "source gone"); };
  OVException producer = ExpectFailure([&] { OnNetworkWriteFileGetData(buffer, &length, 64, &writeState); });
  EXPECT_EQ(xFileReadFailed, producer.GetCode());
  // A second frame means the callback caught the exception, added its own place and threw it on.
  // The code stays the producer's, so callers can still tell a source failure from a cache
  // failure.
  EXPECT_NE(nullptr, producer.GetFirstFrame().next);
  // The file was closed above. The pointer has to go before the next callback, which would
  // otherwise write through a closed handle.
  readState.cacheFile = nullptr;
  readState.consumer = [](const char*, int, const NetworkReadContext*, void*) { OV_THROW(xFileWriteFailed, "disk"); };
  OVException consumer = ExpectFailure([&] { OnNetworkReadData("abc", 3, &info, &readState); });
  EXPECT_EQ(xFileWriteFailed, consumer.GetCode());
  EXPECT_NE(nullptr, consumer.GetFirstFrame().next);
}

TEST(NetworkDataCallbacks, RefusedAnswersSetNoCipher) {
  CipherBench bench;
  bench.keys.SetKeys("account", "k", nullptr, false, nullptr);
  ActiveOperation reader(&bench.operations, kOpRead, bench.path.c_str());
  NetworkReadState state;
  state.operation = &reader;
  state.keyManager = &bench.keys;
  // The body of a 404 is an error text and not the object, so its 120 bytes must not become the
  // total length and its headers must not pick a cipher.
  OnNetworkReadHeaders(404, 120, CStr("x-amz-meta-crypt: aes_salted_0123\r\n"), &state);
  EXPECT_EQ(kCipherNone, reader.cipherMode);
  EXPECT_EQ(0, state.totalLength);
}

TEST(NetworkDataCallbacks, BadCryptHeadersEndTheRead) {
  CipherBench bench;
  bench.keys.SetKeys("account", "k", nullptr, false, nullptr);
  struct Case {
    const char* headers;
    int code;
  };
  // The hashes are 41, 39 and 40 characters long. The first two fail on length alone; the third
  // has the right length and fails because no key matches it.
  const Case kCases[] = {
      {"x-amz-meta-crypt: aes_salted_0123456789012345678901234567890123456789x\r\n", xInvalidEncryptionHeader},
      {"x-amz-meta-crypt: aes_salted_012345678901234567890123456789012345678\r\n", xInvalidEncryptionHeader},
      {"x-amz-meta-crypt: rc4_salted_0123456789012345678901234567890123456789\r\n", xUnknownEncryptionKey},
  };
  for (const Case& c : kCases) {
    ActiveOperation reader(&bench.operations, kOpRead, bench.path.c_str());
    NetworkReadState state;
    state.operation = &reader;
    state.keyManager = &bench.keys;
    state.metadataPrefix = "x-amz-meta-";
    // The failure comes from the headers callback, so the read ends before any block could be
    // passed on wrongly decrypted.
    EXPECT_EQ(c.code, ExpectFailure([&] { OnNetworkReadHeaders(200, 1, CStr(c.headers), &state); }).GetCode())
        << c.headers;
  }
  // Any other crypt value: the object is plain.
  ActiveOperation reader(&bench.operations, kOpRead, bench.path.c_str());
  NetworkReadState state;
  state.operation = &reader;
  state.keyManager = &bench.keys;
  state.metadataPrefix = "x-amz-meta-";
  OnNetworkReadHeaders(200, 1, CStr("x-amz-meta-crypt: blowfish\r\n"), &state);
  EXPECT_EQ(kCipherNone, reader.cipherMode);
}

// ---- Headers of uploads -------------------------------------------------------------------

TEST(BuildCryptHeaders, FreshUploadsCarryAKeyHashAndASalt) {
  KeyManager keys;
  keys.SetKeys("account", "data key", nullptr, false, nullptr);
  ActiveOperationList operations;
  ActiveOperation op(&operations, kOpWrite, "/a");
  CStr headers;
  BuildCryptHeaders(true, nullptr, headers, &op, nullptr, nullptr, &keys, "X-Object-Meta-");
  CStr type, salt;
  ASSERT_TRUE(ReadCryptHeaders(headers, "X-Object-Meta-", type, salt)) << headers;
  EXPECT_TRUE(std::string(headers).rfind("X-Object-Meta-crypt: aes_salted_", 0) == 0) << headers;
  // The prefix "aes_salted_" has 11 characters, so this leaves the 40-digit hash. New uploads
  // write it in big-endian order, although lookups accept both.
  EXPECT_EQ("be", crypttest::PythonKeyHashOrder(ToStd(type).substr(11), "data key"));
  // 32 lower-case hex digits. None of them needs percent-encoding, so the salt reads back exactly
  // as written.
  ASSERT_EQ(32, salt.Len());
  EXPECT_EQ(std::string::npos, ToStd(salt).find_first_not_of("0123456789abcdef"));
  EXPECT_EQ(kCipherAES256CTR, op.cipherMode);
  // Two uploads never share a salt.
  ActiveOperation other(&operations, kOpWrite, "/a");
  CStr otherHeaders;
  BuildCryptHeaders(true, nullptr, otherHeaders, &other, nullptr, nullptr, &keys, "X-Object-Meta-");
  // Key and path are the same for both uploads, so the salt is what keeps their key streams apart.
  // With one shared stream, the XOR of two stored objects would equal the XOR of their plain
  // texts.
  EXPECT_NE(ToStd(headers), ToStd(otherHeaders));

  // Without encryption nothing is added and no cipher is set.
  ActiveOperation plain(&operations, kOpWrite, "/a");
  // Starts with old text to show that the output is cleared, not just left alone, when encryption
  // is off.
  CStr none("stale");
  BuildCryptHeaders(false, nullptr, none, &plain, nullptr, nullptr, &keys, "X-Object-Meta-");
  EXPECT_EQ("", ToStd(none));
  EXPECT_EQ(kCipherNone, plain.cipherMode);
}

TEST(BuildCryptHeaders, AnUpdateOrResumeContinuesOnlyTheCurrentKeysAESStream) {
  KeyManager keys;
  TamberStringArray older(50, 25);
  older.Add("retired key");
  keys.SetKeys("account", "data key", &older, false, nullptr);
  // Made in little-endian order although fresh uploads use the other one: an object counts as
  // being under the current key whichever order its hash has.
  const std::string current = "aes_salted_" + ToStd(keys.GetKeyHash(0x0badcafe, "data key", true));
  const std::string retired = "aes_salted_" + ToStd(keys.GetKeyHash(0x0badcafe, "retired key", false));
  const std::string rc4 = "rc4_salted_" + ToStd(keys.GetKeyHash(0x0badcafe, "data key", false));
  struct Case {
    const char* name;
    bool encrypt;
    std::string type;
    bool continued;
  };
  // A stream goes on only if the stored object is AES under the present data key, or if both sides
  // are plain. An unknown key or a damaged hash is no error here, unlike on a read; the upload
  // just starts again from the beginning.
  const Case kCases[] = {
      {"same key, AES", true, current, true},
      {"an older key", true, retired, false},
      {"RC4 under the same key", true, rc4, false},
      {"unknown key", true, "aes_salted_" + std::string(40, '0'), false},
      {"damaged hash", true, "aes_salted_abc", false},
      {"stored plain, upload encrypted", true, "", false},
      {"stored plain, upload plain", false, "", true},
      {"stored encrypted, upload plain", false, current, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ActiveOperationList operations;
    const std::string salt = "0123456789abcdef0123456789abcdef";
    ExistingEncryption existing;
    existing.cryptType = c.type.c_str();
    existing.cryptSalt = salt.c_str();

    // As an update: the flag is cleared when the stream cannot go on.
    ActiveOperation update(&operations, kOpWriteUpdate, "/f");
    // Goes in as the request and comes back as the answer: false tells the caller to write the
    // whole object instead of changing part of it.
    bool isUpdate = true;
    CStr headers;
    BuildCryptHeaders(c.encrypt, &isUpdate, headers, &update, &existing, nullptr, &keys, "x-amz-meta-");
    EXPECT_EQ(c.continued, isUpdate);
    CStr type, readSalt;
    const bool hasHeaders = ReadCryptHeaders(headers, "x-amz-meta-", type, readSalt);
    // Whether headers are written depends on the new upload being encrypted, not on whether it
    // continues the old stream.
    EXPECT_EQ(c.encrypt, hasHeaders);
    if (c.continued && c.encrypt) {
      EXPECT_EQ(c.type, ToStd(type));
      EXPECT_EQ(salt, ToStd(readSalt));
      // The stream is the stored object's: openssl with the same key and
      // salt gives the same bytes.
      std::string data = PatternBytes(100, 1);
      // Computed before the next call, which encrypts the same buffer in place.
      const std::string expected = OpensslObjectCipher("aes-256-ctr", "data key", salt, data);
      update.EncryptData(data.data(), static_cast<int>(data.size()));
      EXPECT_EQ(Hex(expected), Hex(data));
    } else if (c.encrypt) {
      EXPECT_NE(salt, ToStd(readSalt)) << "a fresh salt";
    }

    // As a resume: the offset goes back to 0 instead.
    ActiveOperation resumed(&operations, kOpWrite, "/f");
    ResumeInfo resume;
    // New bytes under a fresh salt cannot follow 5000 bytes made with the old one, because one set
    // of headers describes the whole object. Hence the offset must drop to 0 whenever the stream
    // is not continued.
    resume.resumeOffset = 5000;
    CStr resumeHeaders;
    BuildCryptHeaders(c.encrypt, nullptr, resumeHeaders, &resumed, &existing, &resume, &keys, "x-amz-meta-");
    EXPECT_EQ(c.continued ? 5000 : 0, resume.resumeOffset);
  }
}

// ---- Through the object store -----------------------------------------------------------

class ObjectCryptStoreTest : public ::testing::TestWithParam<StorageKind> {
 protected:
  void SetUp() override {
    // The macro provides the env variable used on the next line, so it has to stay first.
    REQUIRE_OBJECT_STORE(env);
    disk_ = std::make_unique<TestDisk>(env, GetParam());
    ASSERT_TRUE(disk_->ok()) << disk_->error();
  }

  void UploadThroughStream(const std::string& name, const std::string& plain, KeyManager& keys) {
    crypttest::UploadThroughStream(*disk_, name, plain, keys, operations_);
  }
  std::string ReadThroughStream(const std::string& name, KeyManager& keys) {
    return crypttest::ReadThroughStream(*disk_, name, keys, operations_);
  }

  ActiveOperationList operations_;
  // Built in SetUp and not in the constructor, because it needs the environment and the test
  // parameter. It is declared after the operations list and is therefore destroyed before it.
  std::unique_ptr<TestDisk> disk_;
};

TEST_P(ObjectCryptStoreTest, WrittenObjectsAreDecryptedByOpensslFromTheirHeaders) {
  KeyManager keys;
  const std::string dataKey = "q5Jw0ZK3tT4Wl6zTXORMqBSogZmFrZS1rZXktMDAwMDA=";
  keys.SetKeys("account secret", dataKey.c_str(), nullptr, false, nullptr);
  const std::string plain = PatternBytes(70000, 21);
  UploadThroughStream("dir/object.bin", plain, keys);

  const std::string stored = disk_->RawBytes("dir/object.bin");
  // Counter mode adds no padding and nothing is put in front of the data, so the stored size is
  // the plain size.
  ASSERT_EQ(plain.size(), stored.size());
  EXPECT_NE(plain, stored);
  const CStr headers = disk_->Headers("dir/object.bin");
  const std::string type = crypttest::MetadataHeader(headers, disk_->prefix(), "crypt");
  const std::string salt = crypttest::MetadataHeader(headers, disk_->prefix(), "crypt-salt");
  ASSERT_EQ(0u, type.rfind("aes_salted_", 0)) << headers;
  EXPECT_EQ("be", crypttest::PythonKeyHashOrder(type.substr(11), dataKey));
  ASSERT_EQ(32u, salt.size()) << headers;
  // Openssl gets the data key, the salt from the header and the stored bytes, and nothing else.
  // That proves an object can be recovered without this code, from its own metadata and the key.
  EXPECT_EQ(plain, OpensslObjectCipher("aes-256-ctr", dataKey, salt, stored));
  EXPECT_EQ(plain, ReadThroughStream("dir/object.bin", keys));
}

TEST_P(ObjectCryptStoreTest, ObjectsEncryptedByOpensslAndStoredBySwiftReadBack) {
  ASSERT_TRUE(testenv::HaveTool("swift")) << "the swift client (python3-swiftclient) stores the objects";
  KeyManager keys;
  TamberStringArray older(50, 25);
  older.Add("an older key");
  keys.SetKeys("account secret", "the data key", &older, false, nullptr);
  struct Case {
    const char* name;
    const char* object;
    const char* cipher;   // openssl's cipher name
    std::string type;     // the crypt header
    std::string salt;     // the crypt-salt header as stored ("" for none)
    std::string key;      // the key openssl encrypts with
    std::string keySalt;  // the salt as the key derivation sees it
  };
  // The stored salt and the one used for derivation differ in the second case: the header holds
  // Ab%2Bc+D and the key is made with Ab+c+D. In the last case there is no salt header, and the
  // object name is used as the salt.
  const Case kCases[] = {
      {"AES, data key, big-endian hash", "aes.bin", "aes-256-ctr",
       "aes_salted_" + ToStd(keys.GetKeyHash(0x01020304, "the data key", false)),
       "d41d8cd98f00b204e9800998ecf8427e", "the data key", "d41d8cd98f00b204e9800998ecf8427e"},
      {"AES, older key, little-endian hash, escaped salt", "old.bin", "aes-256-ctr",
       "aes_salted_" + ToStd(keys.GetKeyHash(0xa0b0c0d0, "an older key", true)), "Ab%2Bc+D", "an older key",
       "Ab+c+D"},
      {"RC4 with a salted key", "rc4.bin", "rc4", "rc4_salted_" + ToStd(keys.GetKeyHash(77, "the data key", false)),
       "00ff00ff00ff00ff00ff00ff00ff00ff", "the data key", "00ff00ff00ff00ff00ff00ff00ff00ff"},
      {"RC4 with the account key, the path as salt", "Docs/Read Me.TXT", "rc4", "rc4_awskey", "", "account secret",
       "Docs/Read Me.TXT"},
  };
  testenv::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string plain = PatternBytes(30000, static_cast<unsigned>(strlen(c.name)));
    const std::string encrypted = OpensslObjectCipher(c.cipher, c.key, c.keySalt, plain);
    ASSERT_EQ(plain.size(), encrypted.size()) << encrypted;
    testenv::WriteWholeFile(dir.file("upload"), encrypted);
    std::string arguments = "upload " + testenv::ShellQuote(disk_->bucket()) + " " +
                            testenv::ShellQuote(dir.file("upload")) + " --object-name " +
                            testenv::ShellQuote(c.object) + " -H " +
                            testenv::ShellQuote("X-Object-Meta-Crypt:" + c.type);
    // For an empty salt the header is left out altogether, so the reader meets a missing header
    // and not an empty one.
    if (!c.salt.empty()) arguments += " -H " + testenv::ShellQuote("X-Object-Meta-Crypt-Salt:" + c.salt);
    const testenv::CommandResult upload = disk_->Swift(arguments);
    ASSERT_EQ(0, upload.exitCode) << upload.output;
    EXPECT_EQ(plain, ReadThroughStream(c.object, keys));
  }
}

TEST_P(ObjectCryptStoreTest, WithoutADataKeyObjectsAreStoredPlainForAnyTool) {
  KeyManager keys;
  // An empty data key turns encryption off for new uploads, even though an account key is set;
  // that key is not used as a substitute.
  keys.SetKeys("account secret", "", nullptr, false, nullptr);
  const std::string plain = PatternBytes(5000, 9);
  UploadThroughStream("plain.bin", plain, keys);
  EXPECT_EQ("(absent)", crypttest::MetadataHeader(disk_->Headers("plain.bin"), disk_->prefix(), "crypt"));
  EXPECT_EQ(plain, disk_->RawBytes("plain.bin"));
  EXPECT_EQ(plain, ReadThroughStream("plain.bin", keys));
}

TEST_P(ObjectCryptStoreTest, AKeyManagerWithoutTheKeyCannotReadTheObject) {
  KeyManager writerKeys;
  writerKeys.SetKeys("account secret", "writer's key", nullptr, false, nullptr);
  UploadThroughStream("secret.bin", "attack at dawn", writerKeys);
  KeyManager strangerKeys;
  // The account key is the same as the writer's. It must not be enough, since the hash in the
  // header names the data key.
  strangerKeys.SetKeys("account secret", "another key", nullptr, false, nullptr);
  OVException e = ExpectFailure([&] { ReadThroughStream("secret.bin", strangerKeys); });
  // The code is looked for along the whole chain, because the layers between the callback and the
  // stream may put an error of their own on top.
  EXPECT_NE(nullptr, e.FindCode(xUnknownEncryptionKey)) << e.GetChainText();
}

INSTANTIATE_TEST_SUITE_P(BothServices, ObjectCryptStoreTest,
                         ::testing::Values(StorageKind::kS3, StorageKind::kNimbox),
                         [](const ::testing::TestParamInfo<StorageKind>& info) {
                           // Names each instance after its service. Googletest accepts only
                           // letters, digits and underscores here, and the names must differ from
                           // each other.
                           return std::string(crypttest::StorageKindName(info.param));
                         });

}  // namespace
