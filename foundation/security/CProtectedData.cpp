/*
 * Seals and opens byte blobs with AES-256-GCM and wraps that for settings texts. Protect packs
 * description and data into one buffer, encrypts it under the installation's key and hands out
 * version, nonce, sealed bytes and tag; Unprotect walks the same layout backwards. SetData must
 * come before either, and FreeResult after the returned blob has been used, since that blob only
 * points into the object's result. The two settings functions run this whole sequence, add base64
 * and turn an empty blob into an exception carrying errno.
 */
#include "foundation/security/CProtectedData.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/SecretFile.h"

namespace {

constexpr const char* kKeyFile = "protected-data.key";
constexpr size_t kKeyBytes = 32;
constexpr unsigned char kBlobVersion = 1;
// Twelve bytes is the nonce length GCM uses by default in OpenSSL, so no call sets it. Another
// value here would need one on both the sealing and the opening side.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kLengthBytes = 4;
// What a blob holds besides the sealed bytes: 1 + 12 + 16 = 29.
constexpr size_t kOverhead = 1 + kNonceBytes + kTagBytes;

// The settings' entropy: ties settings texts to this use of the key, so that
// a blob protected for another purpose does not pass as a setting.
const unsigned char kSettingsEntropy[8] = {0x4f, 0x76, 0x53, 0x65, 0x74, 0x9c, 0x21, 0xe7};

// The installation's key; false with errno set when it can be neither read
// nor made.
bool LoadKey(std::string& key) {
  return port::LoadOrCreateSecretFile(port::CommonAppDataDirectory(), kKeyFile, kKeyBytes, key);
}

// The authenticated associated data: the version byte and the entropy.
bool AddAssociatedData(EVP_CIPHER_CTX* ctx, bool encrypt, const void* entropy, int entropyLength) {
  // A null output pointer makes the update functions take the bytes as associated data. This must
  // run after the key and nonce are set and before the first data, with the same bytes in the same
  // order on both sides, or the tag will not match.
  int ignored = 0;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (update(ctx, nullptr, &ignored, &kBlobVersion, 1) != 1) return false;
  if (entropyLength > 0 && entropy &&
      update(ctx, nullptr, &ignored, static_cast<const unsigned char*>(entropy), entropyLength) != 1)
    return false;
  return true;
}

class CipherContext {
 public:
  // The context may be null when allocation fails; both users test get() first in their chain of
  // calls.
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  // A copy would free the same context twice.
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Wipes a secret-holding buffer when it goes.
struct WipedBytes {
  std::vector<unsigned char> bytes;
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct WipedString {
  std::string text;
  ~WipedString() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

CProtectedData::CProtectedData(int uiForbidden, int localMachine, int audit)
    : result{0, nullptr},
      uiForbidden(uiForbidden),
      localMachine(localMachine),
      audit(audit),
      input(nullptr),
      inputLength(0) {}

CProtectedData::~CProtectedData() = default;

// Nothing is checked here; Protect and Unprotect validate pointer and length when they run.
void CProtectedData::SetData(const void* data, int length) {
  input = data;
  inputLength = length;
}

// Overwrites the pointer without releasing an earlier result, so FreeResult must have run before;
// both callers do that on entry.
void CProtectedData::SetResult(const unsigned char* data, size_t length) {
  // One byte at least, so that an empty success still has data behind it.
  result.pbData = new unsigned char[length ? length : 1];
  if (length) std::memcpy(result.pbData, data, length);
  result.cbData = static_cast<uint32>(length);
}

void CProtectedData::FreeResult() {
  if (!result.pbData) return;
  // Must come before delete, while the memory still belongs to the object.
  OPENSSL_cleanse(result.pbData, result.cbData);
  delete[] result.pbData;
  // Clearing both fields makes a second call harmless, but copies of the blob returned earlier
  // still hold the old pointer and must not be used any more.
  result.pbData = nullptr;
  result.cbData = 0;
}

DATA_BLOB CProtectedData::Protect(const char* description, const void* entropy, int entropyLength) {
  // Empties the result first, so each early return below hands back an empty blob. The input must
  // therefore not point into this object's previous result.
  FreeResult();
  if (inputLength < 0 || (inputLength > 0 && !input) || entropyLength < 0) {
    errno = EINVAL;
    return result;
  }
  WipedString key;
  if (!LoadKey(key.text)) return result;

  const size_t descriptionLength = description ? std::strlen(description) : 0;
  const size_t sealedLength = kLengthBytes + descriptionLength + static_cast<size_t>(inputLength);
  // Keeps the finished blob at 0x7fffff00 bytes or less, so the casts to int below and in
  // EncryptSettingsData cannot overflow.
  if (sealedLength > 0x7fffff00u - kOverhead) {
    errno = EOVERFLOW;
    return result;
  }
  WipedBytes sealed;
  // Sized once and never grown, so no reallocation leaves an unwiped copy of the secret behind.
  sealed.bytes.resize(sealedLength);
  // Big-endian length of the description: 300 is stored as 0, 0, 1, 44. It lets Unprotect find
  // where the data starts.
  sealed.bytes[0] = static_cast<unsigned char>(descriptionLength >> 24);
  sealed.bytes[1] = static_cast<unsigned char>(descriptionLength >> 16);
  sealed.bytes[2] = static_cast<unsigned char>(descriptionLength >> 8);
  sealed.bytes[3] = static_cast<unsigned char>(descriptionLength);
  if (descriptionLength) std::memcpy(&sealed.bytes[kLengthBytes], description, descriptionLength);
  if (inputLength) std::memcpy(&sealed.bytes[kLengthBytes + descriptionLength], input, static_cast<size_t>(inputLength));

  std::vector<unsigned char> blob(kOverhead + sealedLength);
  blob[0] = kBlobVersion;
  // With a 2-byte description and 5 bytes of data, sealedLength is 4 + 2 + 5 = 11 and the blob has
  // 40 bytes: nonce at 1, body at 13, tag at 24.
  unsigned char* nonce = &blob[1];
  unsigned char* body = nonce + kNonceBytes;
  unsigned char* tag = body + sealedLength;
  CipherContext ctx;
  int written = 0;
  int finalWritten = 0;
  // The nonce is drawn anew for each call because GCM breaks down when one repeats under the same
  // key. Sealing the same value twice thus gives different blobs. The tag can be fetched only
  // after the final step.
  bool ok = ctx.get() && RAND_bytes(nonce, static_cast<int>(kNonceBytes)) == 1 &&
            EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.text.data()),
                                nonce, nullptr) == 1 &&
            AddAssociatedData(ctx.get(), true, entropy, entropyLength) &&
            EVP_EncryptUpdate(ctx.get(), body, &written, sealed.bytes.data(), static_cast<int>(sealedLength)) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + written, &finalWritten) == 1 &&
            static_cast<size_t>(written + finalWritten) == sealedLength &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!ok) {
    errno = EIO;
    return result;
  }
  SetResult(blob.data(), blob.size());
  return result;
}

DATA_BLOB CProtectedData::Unprotect(char** description, const void* entropy, int entropyLength) {
  FreeResult();
  const unsigned char* blob = static_cast<const unsigned char*>(input);
  // The smallest blob is 29 + 4 = 33 bytes, one with neither description nor data. The cast keeps
  // the comparison signed, so a negative length is refused too.
  if (inputLength < static_cast<int>(kOverhead + kLengthBytes) || !blob || blob[0] != kBlobVersion ||
      entropyLength < 0) {
    errno = EBADMSG;
    return result;
  }
  WipedString key;
  if (!LoadKey(key.text)) return result;

  const unsigned char* nonce = blob + 1;
  const unsigned char* body = nonce + kNonceBytes;
  // The sealed length is not stored but follows from the total: a 40-byte blob leaves 40 - 29 =
  // 11.
  const size_t sealedLength = static_cast<size_t>(inputLength) - kOverhead;
  const unsigned char* tag = body + sealedLength;
  WipedBytes sealed;
  sealed.bytes.resize(sealedLength);
  CipherContext ctx;
  int written = 0;
  int finalWritten = 0;
  // DecryptUpdate already writes plain bytes before the tag has been compared, so they stay in the
  // wiped buffer until ok is true. The expected tag has to be set before the final step, which
  // does the comparison.
  bool ok = ctx.get() &&
            EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.text.data()),
                                nonce, nullptr) == 1 &&
            AddAssociatedData(ctx.get(), false, entropy, entropyLength) &&
            EVP_DecryptUpdate(ctx.get(), sealed.bytes.data(), &written, body, static_cast<int>(sealedLength)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                const_cast<unsigned char*>(tag)) == 1 &&
            // The tag is checked here: nothing of the data is used before.
            EVP_DecryptFinal_ex(ctx.get(), sealed.bytes.data() + written, &finalWritten) == 1 &&
            static_cast<size_t>(written + finalWritten) == sealedLength;
  if (!ok) {
    errno = EBADMSG;
    return result;
  }
  const unsigned char* s = sealed.bytes.data();
  const size_t descriptionLength = (static_cast<size_t>(s[0]) << 24) | (static_cast<size_t>(s[1]) << 16) |
                                   (static_cast<size_t>(s[2]) << 8) | static_cast<size_t>(s[3]);
  // The size check on entry guarantees at least 4 sealed bytes, so the subtraction cannot wrap.
  // With 11 sealed bytes a description length of up to 7 passes.
  if (descriptionLength > sealedLength - kLengthBytes) {
    errno = EBADMSG;
    return result;
  }
  if (description && descriptionLength) {
    // The stored description has no terminator, hence the extra byte. *description is written only
    // in this branch, so a caller should set it to null beforehand.
    char* text = new char[descriptionLength + 1];
    std::memcpy(text, s + kLengthBytes, descriptionLength);
    text[descriptionLength] = '\0';
    *description = text;
  }
  SetResult(s + kLengthBytes + descriptionLength, sealedLength - kLengthBytes - descriptionLength);
  return result;
}

CStr EncryptSettingsData(const char* description, const char* value, int allowUserInteraction) {
  (void)allowUserInteraction;
  // An empty value is stored as an empty text and not sealed; DecryptSettingsData maps it back the
  // same way.
  if (!value || !*value) return CStr();
  CProtectedData data(1, 0, 0);
  data.SetData(value, static_cast<int>(std::strlen(value)));
  DATA_BLOB blob = data.Protect(description, kSettingsEntropy, sizeof kSettingsEntropy);
  if (blob.cbData == 0 || !blob.pbData) {
    // Saved before the cleanup, which might change errno. FreeResult is called by hand on each way
    // out because the destructor releases nothing.
    int error = errno;
    data.FreeResult();
    OV_THROW_FORMAT(xSettingsEncryptionFailed, "DP Protect Failed: %d", error);
  }
  CStr text = Base64EncodeToCStr(blob.pbData, static_cast<int>(blob.cbData), '=', '+', '/');
  data.FreeResult();
  return text;
}

CStr DecryptSettingsData(const char* name, const char* text) {
  (void)name;
  if (!text || !*text) return CStr();
  // Kept in a named variable because SetData stores only the pointer; the bytes must live until
  // Unprotect has returned.
  CStr decoded = Base64DecodeToCStr(text);
  CProtectedData data(1, 0, 0);
  data.SetData(static_cast<const char*>(decoded), decoded.Len());
  DATA_BLOB blob = data.Unprotect(nullptr, kSettingsEntropy, sizeof kSettingsEntropy);
  if (blob.cbData == 0 || !blob.pbData) {
    int error = errno;
    data.FreeResult();
    OV_THROW_FORMAT(xSettingsDecryptionFailed, "DP Unprotect Failed: %d", error);
  }
  CStr value;
  // Copied by count, before FreeResult wipes the source.
  value.AppendBytes(blob.pbData, static_cast<int>(blob.cbData));
  data.FreeResult();
  return value;
}
