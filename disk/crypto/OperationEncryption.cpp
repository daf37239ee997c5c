// The cipher half of ActiveOperation: the per-object encryption of the
// transfer the operation stands for. The operation keeps its cipher behind
// ActiveOperationCipher so that its own file needs nothing of OpenSSL.
#include <memory>

#include "disk/ActiveOperation.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/ObjectCipher.h"
#include "foundation/errors/OVException.h"

namespace {

struct OperationCipher : ActiveOperationCipher {
  ObjectCipher cipher;
};

}  // namespace

void ActiveOperation::SetEncryption(const char* key, const char* salt, int mode) {
  if (key == nullptr || mode == kCipherNone) return;
  if (salt == nullptr) salt = path != nullptr ? path : "";
  auto state = std::make_unique<OperationCipher>();
  // "Read" is the one type whose RC4 context is set up for decrypting (both
  // directions are the same transform).
  state->cipher.SetEncryption(key, salt, mode, opType == kOpRead);
  cipher = std::move(state);
  cipherMode = mode;
}

void ActiveOperation::EncryptData(void* data, int length) {
  if (cipherMode == kCipherNone || !cipher) return;
  static_cast<OperationCipher*>(cipher.get())->cipher.Transform(data, length);
}

void ActiveOperation::DecryptData(void* data, int length) { EncryptData(data, length); }
