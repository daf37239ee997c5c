// The crypt headers of a downloaded object and what the download makes of
// them: the header reader, the key lookup by hash and the cipher set-up of
// the read, then the decryption of one block.
//
// Input: selector byte (bit 0: Nimbox's metadata prefix, else Amazon S3's;
// bit 1: a refused answer), header text NUL body. The key manager knows the
// keys "account", "data" and "older". Checked beyond the sanitizers: the
// reader finds nothing without a crypt line; only the lookup's failures (38,
// 39) are thrown; a refused answer sets no cipher; the consumer receives
// exactly the body's bytes, once.
#include <string>

#include "disk/ActiveOperation.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/CryptHeaders.h"
#include "disk/crypto/KeyManager.h"
#include "disk/crypto/NetworkDataCallbacks.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

struct Received {
  size_t bytes = 0;
  int calls = 0;
};

void Count(const char*, int length, const NetworkReadContext*, void* context) {
  Received* received = static_cast<Received*>(context);
  received->bytes += static_cast<size_t>(length);
  ++received->calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 4);
  const char* prefix = (selector & 1) != 0 ? "X-Object-Meta-" : "x-amz-meta-";
  const int status = (selector & 2) != 0 ? 404 : 200;
  fuzz::Parts parts(data, size);
  const CStr headers = fuzz::BytesToCStr(parts.Next());
  const std::string body = parts.Next();

  CStr type, salt;
  const bool found = ReadCryptHeaders(headers, prefix, type, salt);
  FUZZ_CHECK(found || (type.IsEmpty() && salt.IsEmpty()), "values read without a crypt header");

  KeyManager keys;
  TamberStringArray older(50, 25);
  older.Add("older");
  keys.SetKeys("account", "data", &older, false, nullptr);
  ActiveOperation operation(nullptr, kOpRead, "fuzz/object");
  Received received;
  NetworkReadState state;
  state.consumer = Count;
  state.user = &received;
  state.operation = &operation;
  state.keyManager = &keys;
  state.metadataPrefix = prefix;
  try {
    OnNetworkReadHeaders(status, static_cast<int64>(body.size()), headers, &state);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidEncryptionHeader || e.GetCode() == xUnknownEncryptionKey,
               "the headers failed with %d", e.GetCode());
    return 0;
  }
  if (status != 200) FUZZ_CHECK(operation.cipherMode == kCipherNone, "a refused answer set a cipher");
  NetworkReadContext info;
  info.length = static_cast<int64>(body.size());
  info.totalSize = static_cast<int64>(body.size());
  OnNetworkReadData(body.data(), static_cast<int>(body.size()), &info, &state);
  FUZZ_CHECK(received.calls == 1 && received.bytes == body.size(), "the consumer got %zu bytes in %d calls",
             received.bytes, received.calls);
  return 0;
}
