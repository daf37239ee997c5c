#include "foundation/security/TamberSecurityUtil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "foundation/strings/TamberUnicode.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/SecretFile.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Users.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Random bytes from OpenSSL's generator; should it ever fail, from the
// kernel's. Salts and identifiers must never silently become predictable, so
// when both fail the process stops.
void RandomBytes(unsigned char* out, int count) {
  if (count <= 0 || RAND_bytes(out, count) == 1) return;
  size_t done = 0;
  while (done < static_cast<size_t>(count)) {
    ssize_t n = getrandom(out + done, static_cast<size_t>(count) - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

// ---- RC4 ----------------------------------------------------------------------
//
// OpenSSL 3 keeps RC4 in its legacy provider, which is not loaded by default.
// It is loaded into a library context of our own, so that the rest of the
// process keeps OpenSSL's default set of algorithms. Where the provider is
// not installed, the few lines of RC4 below stand in; both give the same
// key stream.

struct LegacyRC4 {
  OSSL_LIB_CTX* context = nullptr;
  EVP_CIPHER* cipher = nullptr;
};

// Process-wide; never freed, as other threads may still use it while
// static objects are destroyed.
const LegacyRC4& GetLegacyRC4() {
  static LegacyRC4 rc4;
  static std::once_flag once;
  std::call_once(once, [] {
    rc4.context = OSSL_LIB_CTX_new();
    if (!rc4.context) return;
    if (!OSSL_PROVIDER_load(rc4.context, "legacy")) return;
    rc4.cipher = EVP_CIPHER_fetch(rc4.context, "RC4", nullptr);
  });
  return rc4;
}

void OwnRC4(const unsigned char key[16], const unsigned char* in, int length, unsigned char* out) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % 16]) & 0xff;
    std::swap(s[i], s[j]);
  }
  for (int n = 0, i = 0, j = 0; n < length; ++n) {
    i = (i + 1) & 0xff;
    j = (j + s[i]) & 0xff;
    std::swap(s[i], s[j]);
    out[n] = in[n] ^ s[(s[i] + s[j]) & 0xff];
  }
  OPENSSL_cleanse(s, sizeof s);
}

// RC4 from the start of the key stream (encrypting and decrypting are the
// same operation). False only when OpenSSL fails.
bool RunRC4(const unsigned char key[16], const unsigned char* in, int length, unsigned char* out) {
  if (length <= 0) return true;
  const LegacyRC4& rc4 = GetLegacyRC4();
  if (!rc4.cipher) {
    OwnRC4(key, in, length, out);
    return true;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int written = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, rc4.cipher, key, nullptr, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out, &written, in, length) == 1 && written == length;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The password key: EVP_BytesToKey for RC4 with MD5, no salt, one round,
// which is the MD5 digest of the password bytes.
bool DerivePasswordKey(const char* password, unsigned char key[16]) {
  int length = EVP_BytesToKey(EVP_rc4(), EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(password),
                              static_cast<int>(std::strlen(password)), 1, key, nullptr);
  return length == 16;
}

// salt text followed by the password, as the check digest covers them.
CStr CheckDigest(const char* salt, int saltLength, const char* password) {
  CStr input;
  input.AppendBytes(salt, saltLength);
  input += password;
  CStr check;
  MD5HexOfCStr(input, check);
  return check;
}

constexpr int kSaltLength = 8;
constexpr int kHeaderLength = 40;

// ---- Machine key suffix -------------------------------------------------------

constexpr const char* kMachineKeyFile = "machinekey.id";
constexpr size_t kMachineKeySuffixBytes = 16;

// The suffix for the current data folder; read once per folder and process.
CStr MachineKeySuffix() {
  static std::mutex lock;
  static std::string cachedFolder;
  static CStr cachedSuffix;
  const std::string folder = port::CommonAppDataDirectory();
  int failure = 0;
  CStr suffix;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (cachedSuffix.NotEmpty() && cachedFolder == folder) return cachedSuffix;
    std::string secret;
    if (!port::LoadOrCreateSecretFile(folder, kMachineKeyFile, kMachineKeySuffixBytes, secret)) {
      failure = errno ? errno : EIO;
      // Keys made now must at least stay equal for the rest of this process.
      unsigned char bytes[kMachineKeySuffixBytes];
      RandomBytes(bytes, sizeof bytes);
      secret.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    suffix = HexEncode(secret.data(), static_cast<int>(secret.size()));
    OPENSSL_cleanse(secret.data(), secret.size());
    cachedFolder = folder;
    cachedSuffix = suffix;
  }
  if (failure) {
    OV_DEBUG_PRINT(1, "Machine key file %s/%s cannot be read or created: %s (%d); using a key for this process only",
                   folder.c_str(), kMachineKeyFile, static_cast<const char*>(GetSystemErrorText(failure)), failure);
  }
  return suffix;
}

}  // namespace

const EVP_CIPHER* GetLegacyRC4Cipher() { return GetLegacyRC4().cipher; }

void InitCryptoLibrary() {
  // With no option asked for, OpenSSL returns before it sets anything up
  // (its exit handler included); the error texts are what the first failure
  // would load anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void ComputeHMACSHA1(const char* message, const char* key, unsigned char digest[20]) {
  if (!message) message = "";
  if (!key) key = "";
  unsigned int length = 20;
  HMAC(EVP_sha1(), key, static_cast<int>(std::strlen(key)), reinterpret_cast<const unsigned char*>(message),
       std::strlen(message), digest, &length);
}

void MD5Hex(const void* data, int length, CStr& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (length < 0) length = 0;
  if (!data) length = 0;
  static const unsigned char kNothing = 0;
  if (EVP_Digest(length ? data : &kNothing, static_cast<size_t>(length), digest, &size, EVP_md5(), nullptr) != 1)
    return;
  out += HexEncode(digest, static_cast<int>(size));
}

void MD5HexOfCStr(const CStr& data, CStr& out) { MD5Hex(static_cast<const char*>(data), data.Len(), out); }

void MD5HexOfString(const char* text, CStr& out) {
  MD5Hex(text, text ? static_cast<int>(std::strlen(text)) : 0, out);
}

unsigned int RandomUInt32() {
  unsigned char bytes[4];
  RandomBytes(bytes, 4);
  unsigned int value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

char* RandomHexString(char* out, int length) {
  int count = (length < 64 ? length : 64) / 2;
  if (count < 0) count = 0;
  unsigned char bytes[32];
  RandomBytes(bytes, count);
  for (int i = 0; i < count; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  out[2 * count] = '\0';
  return out + 2 * count;
}

CStr GetMachineKey() {
  char name[OV_COMPUTER_NAME_MAX];
  CStr identity;
  if (GetComputerNameUTF8(name, sizeof name)) identity = name;
  // An account named like the computer stands for the computer: its
  // identifier text replaces the name.
  port::UserAccount account;
  if (identity.NotEmpty() && port::FindUserByName(identity, account)) {
    char16_t text[56 + 24 * SID_MAX_SUB_AUTHORITIES];
    uint32 size = sizeof text / sizeof text[0];
    SID sid = MakeUserSID(account.uid);
    if (SIDToString(&sid, text, size)) identity = ToUTF8CStr(text);
  }
  identity.AppendCStr(MachineKeySuffix());
  CStr key;
  MD5HexOfCStr(identity, key);
  return key;
}

CStr EncryptWithPassword(const char* plaintext, const char* password) {
  if (!plaintext || !*plaintext) return CStr();
  if (!password) password = "";
  unsigned char key[16];
  if (!DerivePasswordKey(password, key)) return CStr();

  char salt[kSaltLength + 1];
  std::snprintf(salt, sizeof salt, "%08x", RandomUInt32());
  CStr check = CheckDigest(salt, kSaltLength, password);

  const int length = static_cast<int>(std::strlen(plaintext));
  CStr buffer(kHeaderLength + length);
  buffer.AppendBytes(salt, kSaltLength);
  buffer.AppendCStr(check);
  char* data = buffer.GetBuffer(kHeaderLength + length);
  bool ok = RunRC4(key, reinterpret_cast<const unsigned char*>(plaintext), length,
                   reinterpret_cast<unsigned char*>(data + kHeaderLength));
  buffer.ReleaseBuffer(kHeaderLength + length);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return CStr();
  return Base64EncodeToCStr(static_cast<const char*>(buffer), buffer.Len(), '=', '+', '/');
}

bool DecryptWithPassword(const char* cipherText, const char* password, CStr& plaintext) {
  if (!cipherText || !*cipherText) {
    plaintext = "";
    return true;
  }
  if (!password) return false;
  unsigned char key[16];
  if (!DerivePasswordKey(password, key)) return false;
  CStr decoded = Base64DecodeToCStr(cipherText);
  bool ok = false;
  if (decoded.Len() >= kHeaderLength) {
    const char* bytes = decoded;
    CStr check = CheckDigest(bytes, kSaltLength, password);
    if (std::memcmp(static_cast<const char*>(check), bytes + kSaltLength, kHeaderLength - kSaltLength) == 0) {
      const int length = decoded.Len() - kHeaderLength;
      CStr result(length);
      char* out = result.GetBuffer(length);
      ok = RunRC4(key, reinterpret_cast<const unsigned char*>(bytes + kHeaderLength), length,
                  reinterpret_cast<unsigned char*>(out));
      result.ReleaseBuffer(length);
      if (ok) plaintext = result;
    }
  }
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

CStr ToUTF8CStr(const char16_t* text) {
  if (!text) return CStr();
  return TamberUnicode::UTF16ToUTF8String(text);
}

bool BasicAuthorizationCarries(const char* authorization, const char* password, size_t passwordLength) {
  if (authorization == nullptr || password == nullptr || passwordLength == 0) return false;
  if (strncasecmp(authorization, "Basic ", 6) != 0) return false;
  const char* encoded = authorization + 6;
  while (*encoded == ' ') ++encoded;
  const size_t encodedLength = strnlen(encoded, 4097);
  if (encodedLength > 4096) return false;
  std::string decoded;
  if (!Base64DecodeStrict(std::string_view(encoded, encodedLength), decoded)) return false;
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  // CRYPTO_memcmp over the longer length, so that neither where the texts
  // differ nor how long the password is shows in the time taken.
  const size_t givenLength = decoded.size() - colon - 1;
  const size_t n = givenLength > passwordLength ? givenLength : passwordLength;
  std::string given(decoded, colon + 1);
  std::string expected(password, passwordLength);
  given.resize(n, '\0');
  expected.resize(n, '\0');
  const bool sameBytes = CRYPTO_memcmp(given.data(), expected.data(), n) == 0;
  return sameBytes && givenLength == passwordLength;
}
