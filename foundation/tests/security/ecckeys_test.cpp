// ECDSA key texts and signatures, checked against the openssl command-line
// tool (keys it generates, signatures it makes and verifies with the raw data
// as the digest), and the key manager's choice of signing key, its errors
// and its use from several threads.
#include "foundation/security/ECCKeyManager.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::HaveTool;
using testenv::ReadWholeFile;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::ToStd;
using testenv::WriteWholeFile;

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Base64(const std::string& bytes) {
  return ToStd(Base64EncodeToCStr(bytes.data(), static_cast<int>(bytes.size()), '=', '+', '/'));
}

std::string Unbase64(const std::string& text) { return ToStd(Base64DecodeToCStr(text.c_str())); }

// 16 bytes of a pairing challenge, including 0 bytes and high bits.
const std::string kChallenge("\x00\x11\x92\xA3\xB4\xC5\xD6\xE7\xF8\x09\x1A\x2B\x3C\x4D\x5E\xFF", 16);

// RFC 6979's P-256 and P-192 test keys: known private scalars with their
// public points (Uy odd in both, hence the "03" prefix).
const char* const kP256Private = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const char* const kP256Public = "0360FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
const char* const kP192Private = "6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4";
const char* const kP192Public = "03AC2C77F529F91689FEA0EA5EFEC7F210D8EEA0B9E047ED56";

// A key made by `openssl ecparam -genkey`, with the texts our functions use.
struct OpenSSLKey {
  std::string keyFile;        // PEM private key
  std::string publicFile;     // PEM public key
  std::string privateHex;     // all leading zero digits included, upper case
  std::string compressed;     // openssl's compressed point, upper case
  std::string uncompressed;   // "04" form, upper case
};

// Runs through the shell with a clear failure message.
std::string Run(const std::string& command) {
  testenv::CommandResult result = testenv::RunCommand("{ " + command + "; }");
  EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
  return result.output;
}

OpenSSLKey GenerateKey(const TempDir& dir, const std::string& curve, int digits, int index) {
  OpenSSLKey key;
  std::string stem = dir.file(curve + "-" + std::to_string(index));
  key.keyFile = stem + ".pem";
  key.publicFile = stem + ".pub.pem";
  Run("openssl ecparam -name " + curve + " -genkey -noout -out " + ShellQuote(key.keyFile));
  Run("openssl ec -in " + ShellQuote(key.keyFile) + " -pubout -out " + ShellQuote(key.publicFile) + " 2>/dev/null");
  // The private number and the point are read from the text dump; only hex
  // digit runs that follow the label up to the next label are kept.
  auto dump = [&](const char* form) {
    return Run("openssl ec -in " + ShellQuote(key.keyFile) + " -noout -text -conv_form " + form + " 2>/dev/null");
  };
  auto block = [](const std::string& text, const std::string& label, const std::string& next) {
    size_t start = text.find(label + ":");
    size_t end = text.find(next, start);
    std::string hex;
    for (size_t i = start + label.size() + 1; i < end && i < text.size(); ++i)
      if (std::isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
    return Upper(hex);
  };
  std::string compressedText = dump("compressed");
  std::string uncompressedText = dump("uncompressed");
  std::string priv = block(compressedText, "priv", "pub:");
  // openssl drops leading zero bytes and adds a 00 byte before a high bit.
  while (priv.size() > 1 && priv[0] == '0') priv.erase(0, 1);
  key.privateHex = std::string(digits - static_cast<int>(priv.size()), '0') + priv;
  key.compressed = block(compressedText, "pub", "ASN1");
  key.uncompressed = block(uncompressedText, "pub", "ASN1");
  return key;
}

// True when `openssl pkeyutl -verify` accepts the DER signature of data.
bool OpenSSLVerifies(const TempDir& dir, const OpenSSLKey& key, const std::string& data, const std::string& der) {
  WriteWholeFile(dir.file("verify.data"), data);
  WriteWholeFile(dir.file("verify.sig"), der);
  testenv::CommandResult result = testenv::RunCommand(
      "{ openssl pkeyutl -verify -pubin -inkey " + ShellQuote(key.publicFile) + " -in " +
      ShellQuote(dir.file("verify.data")) + " -sigfile " + ShellQuote(dir.file("verify.sig")) + "; } 2>&1");
  return result.exitCode == 0 && result.output.find("Signature Verified Successfully") != std::string::npos;
}

// The DER signature `openssl pkeyutl -sign` makes over data.
std::string OpenSSLSign(const TempDir& dir, const OpenSSLKey& key, const std::string& data) {
  WriteWholeFile(dir.file("sign.data"), data);
  Run("openssl pkeyutl -sign -inkey " + ShellQuote(key.keyFile) + " -in " + ShellQuote(dir.file("sign.data")) +
      " -out " + ShellQuote(dir.file("sign.sig")));
  return ReadWholeFile(dir.file("sign.sig"));
}

std::string Sign(const std::string& data, const std::string& privateKey) {
  return ToStd(ECCSign(data.data(), static_cast<int>(data.size()), privateKey.c_str()));
}

bool Verify(const std::string& data, const std::string& signature, const std::string& publicKey) {
  return ECCVerify(data.data(), static_cast<int>(data.size()), signature.c_str(), publicKey.c_str());
}

std::string Derive(const std::string& privateKey) { return ToStd(ECCDerivePublicKey(privateKey.c_str())); }

// ---- Against the openssl tool ----------------------------------------------

struct CurveCase {
  const char* curve;
  int digits;  // private key text length
  int bits;
  int nid;
};
const CurveCase kCurves[] = {
    {"prime192v1", 48, 192, 409},
    {"prime256v1", 64, 256, 415},
    {"secp128r1", 32, 128, 706},
};

TEST(ECCKeys, KeysOfTheOpenSSLToolDeriveSignAndVerifyBothWays) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl tool missing";
  TempDir dir;
  // Data shorter than the order and longer than it (libcrypto then uses the
  // leading order-length bytes on both sides).
  const std::string longData = kChallenge + kChallenge + std::string("\x7F\x80\x01\x02\x03\x04\x05\x06", 8);
  for (const CurveCase& c : kCurves) {
    for (int index = 0; index < 3; ++index) {
      SCOPED_TRACE(std::string(c.curve) + " key " + std::to_string(index));
      OpenSSLKey key = GenerateKey(dir, c.curve, c.digits, index);
      ASSERT_EQ(static_cast<int>(key.privateHex.size()), c.digits);
      ASSERT_FALSE(key.compressed.empty());

      EXPECT_EQ(ECCPrivateKeyBits(key.privateHex.c_str()), c.bits);
      EXPECT_EQ(ECCCurveForKeyBits(c.bits), c.nid);
      EXPECT_EQ(ECCPublicKeyBits(key.compressed.c_str()), c.bits);
      EXPECT_EQ(ECCPublicKeyBits(key.uncompressed.c_str()), c.bits);

      // The derived key is openssl's compressed point, in upper case, from
      // either letter case of the private key.
      std::string derived = Derive(key.privateHex);
      EXPECT_EQ(derived, key.compressed);
      EXPECT_EQ(Derive(Lower(key.privateHex)), key.compressed);

      for (const std::string& data : {kChallenge, longData}) {
        // Ours, checked by openssl and by ourselves.
        std::string ours = Sign(data, key.privateHex);
        ASSERT_FALSE(ours.empty());
        EXPECT_TRUE(OpenSSLVerifies(dir, key, data, Unbase64(ours)));
        EXPECT_TRUE(Verify(data, ours, derived));
        EXPECT_TRUE(Verify(data, ours, key.uncompressed));

        // openssl's, checked by us with both point forms.
        std::string theirs = Base64(OpenSSLSign(dir, key, data));
        EXPECT_TRUE(Verify(data, theirs, derived));
        EXPECT_TRUE(Verify(data, theirs, key.uncompressed));
        EXPECT_TRUE(Verify(data, theirs, Lower(derived)));  // parsing takes either case

        // One changed data byte, one changed signature byte.
        std::string changed = data;
        changed[5] ^= 0x01;
        EXPECT_FALSE(Verify(changed, ours, derived));
        EXPECT_FALSE(Verify(changed, theirs, derived));
        EXPECT_FALSE(OpenSSLVerifies(dir, key, changed, Unbase64(ours)));
        std::string der = Unbase64(theirs);
        der[der.size() - 3] ^= 0x40;
        EXPECT_FALSE(Verify(data, Base64(der), derived));
      }
    }
  }
}

// ---- Key texts ---------------------------------------------------------------

TEST(ECCKeys, KnownKeysDeriveTheirPublicPoints) {
  EXPECT_EQ(Derive(kP256Private), kP256Public);
  EXPECT_EQ(Derive(kP192Private), kP192Public);
  std::string signature = Sign(kChallenge, kP256Private);
  EXPECT_TRUE(Verify(kChallenge, signature, kP256Public));
  EXPECT_FALSE(Verify(kChallenge, signature, kP192Public));  // another curve's key
}

TEST(ECCKeys, KeySizesAndCurves) {
  struct Case {
    const char* name;
    int (*function)(const char*);
    std::string text;
    int bits;
  };
  const Case kCases[] = {
      {"public 02 compressed 66", ECCPublicKeyBits, "02" + std::string(64, 'A'), 256},
      {"public 03 compressed 66", ECCPublicKeyBits, "03" + std::string(64, 'A'), 256},
      {"public 04 uncompressed 130", ECCPublicKeyBits, "04" + std::string(128, 'A'), 256},
      {"public compressed 50", ECCPublicKeyBits, "02" + std::string(48, 'A'), 192},
      {"public uncompressed 98", ECCPublicKeyBits, "04" + std::string(96, 'A'), 192},
      {"public compressed 34", ECCPublicKeyBits, "03" + std::string(32, 'A'), 128},
      {"public uncompressed 66 is 128", ECCPublicKeyBits, "04" + std::string(64, 'A'), 128},
      {"private 64", ECCPrivateKeyBits, std::string(64, '1'), 256},
      {"private 63", ECCPrivateKeyBits, std::string(63, '1'), 252},
      {"private 48", ECCPrivateKeyBits, std::string(48, '1'), 192},
      {"private 32", ECCPrivateKeyBits, std::string(32, '1'), 128},
      {"private empty", ECCPrivateKeyBits, "", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.function(c.text.c_str()), c.bits) << c.name;
  EXPECT_EQ(ECCPrivateKeyBits(nullptr), 0);

  const struct {
    int bits;
    int nid;
  } kCurveCases[] = {{192, NID_X9_62_prime192v1}, {256, NID_X9_62_prime256v1}, {128, NID_secp128r1},
                     {252, NID_secp128r1},        {0, NID_secp128r1},          {-8, NID_secp128r1}};
  for (const auto& c : kCurveCases) {
    EXPECT_EQ(ECCCurveForKeyBits(c.bits), c.nid) << c.bits;
    EC_GROUP* group = ECCCreateGroup(c.bits);
    ASSERT_NE(group, nullptr) << c.bits;
    EXPECT_EQ(EC_GROUP_get_curve_name(group), c.nid) << c.bits;
    EC_GROUP_free(group);
  }
}

TEST(ECCKeys, ALeadingZeroDroppedSelectsAnotherCurve) {
  // 64 digits with a leading zero: prime256v1. The same number in 63 digits:
  // secp128r1, a different (shorter) public key.
  std::string key64 = "0" + std::string(kP256Private).substr(1);
  std::string key63 = key64.substr(1);
  std::string public64 = Derive(key64);
  std::string public63 = Derive(key63);
  EXPECT_EQ(public64.size(), 66u);
  EXPECT_EQ(ECCPublicKeyBits(public64.c_str()), 256);
  EXPECT_EQ(public63.size(), 34u);
  EXPECT_EQ(ECCPublicKeyBits(public63.c_str()), 128);
  EXPECT_NE(public64.substr(0, 34), public63);

  // The 63-digit scalar is far wider than secp128r1's order; its signatures
  // must still match the public key derived from the same text.
  std::string signature = Sign(kChallenge, key63);
  ASSERT_FALSE(signature.empty());
  EXPECT_TRUE(Verify(kChallenge, signature, public63));
  EXPECT_FALSE(Verify(kChallenge, signature, public64));
  EXPECT_TRUE(Verify(kChallenge, Sign(kChallenge, key64), public64));
}

TEST(ECCKeys, BadTextsGiveEmptyOrFalse) {
  const std::string goodSignature = Sign(kChallenge, kP256Private);
  ASSERT_FALSE(goodSignature.empty());
  struct Case {
    const char* name;
    const char* privateKey;
  };
  const Case kBadPrivate[] = {
      {"null", nullptr},
      {"empty", ""},
      {"letters", "not a key"},
      {"hex then garbage", "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F67zz"},
      {"negative", "-9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"},
      {"blank inside", "C9AFA9D845BA75166B5C2157 7B1D6934E50C3DB36E89B127B8A622B120F6721"},
      {"zero", "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const Case& c : kBadPrivate) {
    EXPECT_TRUE(ECCDerivePublicKey(c.privateKey).IsEmpty()) << c.name;
    EXPECT_TRUE(ECCSign(kChallenge.data(), 16, c.privateKey).IsEmpty()) << c.name;
  }
  EXPECT_TRUE(ECCSign(kChallenge.data(), -1, kP256Private).IsEmpty());

  const struct {
    const char* name;
    const char* signature;
    const char* publicKey;
  } kBadVerify[] = {
      {"null key", goodSignature.c_str(), nullptr},
      {"empty key", goodSignature.c_str(), ""},
      {"non-hex key", goodSignature.c_str(), "03ZZFED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"},
      {"point not on curve", goodSignature.c_str(), "0460FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                                                    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462298"},
      {"odd digit count", goodSignature.c_str(), "0360FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB"},
      {"other parity", goodSignature.c_str(), "0260FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"},
      {"null signature", nullptr, kP256Public},
      {"empty signature", "", kP256Public},
      {"garbage signature", "AAAA", kP256Public},
  };
  for (const auto& c : kBadVerify)
    EXPECT_FALSE(ECCVerify(kChallenge.data(), 16, c.signature, c.publicKey)) << c.name;
  // The same good pair verifies, so the cases above fail for their own reason.
  EXPECT_TRUE(ECCVerify(kChallenge.data(), 16, goodSignature.c_str(), kP256Public));
}

// ---- ECCKeyManager -----------------------------------------------------------

// The code, name, message and place of the xSignError that Sign throws.
void ExpectSignError(ECCKeyManager& manager, const char* hint, const std::string& message) {
  try {
    manager.Sign(kChallenge.data(), 16, hint);
    ADD_FAILURE() << "no exception; expected " << message;
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), 137);
    EXPECT_EQ(ToStd(e.GetCodeString()), "xSignError");
    EXPECT_EQ(ToStd(e.GetErrorDetails()), message);
    EXPECT_EQ(ToStd(e.GetFirstFrame().function), "ECCKeyManager::Sign");
  }
}

std::vector<std::string> PublicKeys(ECCKeyManager& manager) {
  std::unique_ptr<TamberStringArray> keys(manager.GetPublicKeys());
  std::vector<std::string> out;
  for (int i = 0; i < keys->GetCount(); ++i) out.push_back(ToStd(*keys->GetAt(i)));
  return out;
}

TEST(ECCKeyManager, SignWithoutAHintNeedsExactlyOnePrivateKey) {
  ECCKeyManager manager;
  ExpectSignError(manager, nullptr, "Expected 1 private key, found 0.");
  manager.AddPublicKey(kP192Public);
  ExpectSignError(manager, nullptr, "Expected 1 private key, found 0.");

  manager.AddPrivateKey(kP256Private);
  std::string signature = ToStd(manager.Sign(kChallenge.data(), 16, nullptr));
  EXPECT_TRUE(Verify(kChallenge, signature, kP256Public));
  // An empty hint is no hint.
  EXPECT_TRUE(Verify(kChallenge, ToStd(manager.Sign(kChallenge.data(), 16, "")), kP256Public));

  manager.AddPrivateKey(kP192Private);
  ExpectSignError(manager, nullptr, "Expected 1 private key, found 2.");
}

TEST(ECCKeyManager, SignWithAHintUsesThatKey) {
  ECCKeyManager manager;
  manager.AddPrivateKey(kP256Private);
  manager.AddPrivateKey(kP192Private);

  std::string by256 = ToStd(manager.Sign(kChallenge.data(), 16, kP256Public));
  std::string by192 = ToStd(manager.Sign(kChallenge.data(), 16, kP192Public));
  EXPECT_TRUE(Verify(kChallenge, by256, kP256Public));
  EXPECT_FALSE(Verify(kChallenge, by256, kP192Public));
  EXPECT_TRUE(Verify(kChallenge, by192, kP192Public));

  // Keys compare byte for byte: the lower-case text is another key.
  ExpectSignError(manager, Lower(kP256Public).c_str(), "Hint key not found in key manager.");
  ExpectSignError(manager, "02ABCDEF", "Hint key not found in key manager.");

  // A hint known only by its public key has nothing to sign with.
  manager.AddPublicKey(kP192Public);
  ExpectSignError(manager, kP192Public, "Hint key has no private key in key manager.");
}

TEST(ECCKeyManager, AddingKeysReplacesByPublicKey) {
  ECCKeyManager manager;
  manager.AddPublicKey(nullptr);
  manager.AddPublicKey("");
  manager.AddPrivateKey(nullptr);
  manager.AddPrivateKey("");
  EXPECT_TRUE(PublicKeys(manager).empty());

  // The same key twice, in both letter cases of the private text: one entry.
  manager.AddPrivateKey(kP256Private);
  manager.AddPrivateKey(Lower(kP256Private).c_str());
  EXPECT_EQ(PublicKeys(manager), std::vector<std::string>{kP256Public});
  EXPECT_FALSE(manager.Sign(kChallenge.data(), 16, kP256Public).IsEmpty());

  // A public key over a stored pair drops the private part.
  manager.AddPublicKey(kP256Public);
  EXPECT_EQ(PublicKeys(manager), std::vector<std::string>{kP256Public});
  ExpectSignError(manager, nullptr, "Expected 1 private key, found 0.");
  ExpectSignError(manager, kP256Public, "Hint key has no private key in key manager.");

  // And a private key brings it back.
  manager.AddPrivateKey(kP256Private);
  EXPECT_TRUE(Verify(kChallenge, ToStd(manager.Sign(kChallenge.data(), 16, nullptr)), kP256Public));

  // A lower-case public key is a key of its own.
  manager.AddPublicKey(Lower(kP256Public).c_str());
  EXPECT_EQ(PublicKeys(manager).size(), 2u);
}

TEST(ECCKeyManager, APrivateKeyThatIsNotHexIsStoredUnderTheEmptyKey) {
  ECCKeyManager manager;
  manager.AddPrivateKey("not hex");
  EXPECT_EQ(PublicKeys(manager), std::vector<std::string>{""});
  // It counts as the one private key, but cannot sign.
  EXPECT_TRUE(manager.Sign(kChallenge.data(), 16, nullptr).IsEmpty());
  manager.AddPrivateKey(kP256Private);
  ExpectSignError(manager, nullptr, "Expected 1 private key, found 2.");
  EXPECT_TRUE(Verify(kChallenge, ToStd(manager.Sign(kChallenge.data(), 16, kP256Public)), kP256Public));
}

TEST(ECCKeyManager, VerifyWithAnyKeyTriesEveryStoredKey) {
  ECCKeyManager manager;
  std::string signature = Sign(kChallenge, kP256Private);
  EXPECT_FALSE(manager.VerifyWithAnyKey(kChallenge.data(), 16, signature.c_str()));
  manager.AddPublicKey(kP192Public);
  manager.AddPublicKey("not a point");
  EXPECT_FALSE(manager.VerifyWithAnyKey(kChallenge.data(), 16, signature.c_str()));
  manager.AddPublicKey(kP256Public);
  EXPECT_TRUE(manager.VerifyWithAnyKey(kChallenge.data(), 16, signature.c_str()));
  std::string changed = kChallenge;
  changed[0] = 1;
  EXPECT_FALSE(manager.VerifyWithAnyKey(changed.data(), 16, signature.c_str()));
  EXPECT_FALSE(manager.VerifyWithAnyKey(kChallenge.data(), 16, nullptr));
}

TEST(ECCKeyManager, ThreadsAddSignAndVerifyTogether) {
  // Private keys of our own making: random 64-digit scalars.
  std::vector<std::string> privateKeys;
  std::vector<std::string> publicKeys;
  for (int i = 0; i < 8; ++i) {
    char text[65];
    RandomHexString(text, 64);
    privateKeys.push_back(text);
    publicKeys.push_back(Derive(text));
    ASSERT_EQ(publicKeys.back().size(), 66u);
  }

  ECCKeyManager manager;
  std::atomic<int> goodSignatures{0};
  std::atomic<int> wrongResults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        int k = (t * 3 + round) % 8;
        // Replacing pairs by bare public keys and back, while others sign.
        if (round % 5 == 4) manager.AddPublicKey(publicKeys[k].c_str());
        else manager.AddPrivateKey(privateKeys[k].c_str());
        try {
          std::string signature = ToStd(manager.Sign(kChallenge.data(), 16, publicKeys[k].c_str()));
          if (Verify(kChallenge, signature, publicKeys[k]) &&
              manager.VerifyWithAnyKey(kChallenge.data(), 16, signature.c_str()))
            ++goodSignatures;
          else
            ++wrongResults;
        } catch (const OVException& e) {
          // Another thread just made the key public-only.
          if (e.GetCode() != 137) ++wrongResults;
        }
        std::unique_ptr<TamberStringArray> keys(manager.GetPublicKeys());
        if (keys->GetCount() == 0) ++wrongResults;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongResults.load(), 0);
  EXPECT_GT(goodSignatures.load(), 0);
  EXPECT_EQ(PublicKeys(manager).size(), 8u);
}

}  // namespace
