// The crypt headers of a downloaded object and what the download makes of
// them: the header reader, the key lookup by hash and the cipher set-up of
// the read, then the decryption of the body as a request delivers it, in
// blocks of any size and across resumed reads, which report their headers
// again in the middle of the object.
//
// Input: selector byte (bit 0: Nimbox's metadata prefix, else Amazon S3's;
// bit 1: a refused answer), header text NUL body NUL cuts. Each byte of cuts
// is one block of the body: its low six bits plus one are the block's
// length, bit 7 resumes the read before it (the headers come again, as the
// answer to a range that starts there); what the cuts leave is one last
// block. The key manager knows the keys "account", "data" and "older".
// Checked beyond the sanitizers: the reader finds nothing without a crypt
// line; only the lookup's failures (38, 39) are thrown; a refused answer
// sets no cipher; the body read in one block reaches the consumer whole and
// once; read in blocks with resumes, it reaches the consumer block by block
// with the same plain bytes as in one block.
#include <algorithm>
#include <string>
#include <vector>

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
  std::string bytes;
  int calls = 0;
};

void Collect(const char* data, int length, const NetworkReadContext*, void* context) {
  Received* received = static_cast<Received*>(context);
  received->bytes.append(data, static_cast<size_t>(length));
  ++received->calls;
}

struct Block {
  size_t length;
  bool resume;
};

// The body's blocks as the cuts give them; together they cover the body.
std::vector<Block> CutBody(size_t bodyLength, const std::string& cuts) {
  std::vector<Block> blocks;
  size_t at = 0;
  for (size_t i = 0; i < cuts.size() && at < bodyLength; ++i) {
    const unsigned char cut = static_cast<unsigned char>(cuts[i]);
    const size_t length = std::min<size_t>((cut & 0x3F) + 1u, bodyLength - at);
    blocks.push_back(Block{length, (cut & 0x80) != 0 && at > 0});
    at += length;
  }
  if (at < bodyLength) blocks.push_back(Block{bodyLength - at, false});
  return blocks;
}

// One download of body through the callbacks, as blocks says. False when the
// headers were refused (38, 39), which ends the read before any data.
bool Download(const CStr& headers, const char* prefix, int status, const std::string& body,
              const std::vector<Block>& blocks, Received* received, int* cipherMode) {
  KeyManager keys;
  TamberStringArray older(50, 25);
  older.Add("older");
  keys.SetKeys("account", "data", &older, false, nullptr);
  ActiveOperation operation(nullptr, kOpRead, "fuzz/object");
  NetworkReadState state;
  state.consumer = Collect;
  state.user = received;
  state.operation = &operation;
  state.keyManager = &keys;
  state.metadataPrefix = prefix;
  const int64 total = static_cast<int64>(body.size());
  try {
    OnNetworkReadHeaders(status, total, headers, &state);
    *cipherMode = operation.cipherMode;
    size_t at = 0;
    for (const Block& block : blocks) {
      // A range answer from here to the end: its headers, then its bytes.
      if (block.resume) OnNetworkReadHeaders(206, total - static_cast<int64>(at), headers, &state);
      NetworkReadContext info;
      info.length = static_cast<int64>(block.length);
      info.totalSize = total;
      OnNetworkReadData(body.data() + at, static_cast<int>(block.length), &info, &state);
      at += block.length;
    }
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidEncryptionHeader || e.GetCode() == xUnknownEncryptionKey,
               "the headers failed with %d", e.GetCode());
    FUZZ_CHECK(received->calls == 0, "a read whose headers failed delivered data");
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 4);
  const char* prefix = (selector & 1) != 0 ? "X-Object-Meta-" : "x-amz-meta-";
  const int status = (selector & 2) != 0 ? 404 : 200;
  fuzz::Parts parts(data, size);
  const CStr headers = fuzz::BytesToCStr(parts.Next());
  const std::string body = parts.Next();
  const std::string cuts = parts.Next();

  CStr type, salt;
  const bool found = ReadCryptHeaders(headers, prefix, type, salt);
  FUZZ_CHECK(found || (type.IsEmpty() && salt.IsEmpty()), "values read without a crypt header");

  Received whole;
  int cipherMode = kCipherNone;
  const std::vector<Block> oneBlock = {Block{body.size(), false}};
  if (!Download(headers, prefix, status, body, oneBlock, &whole, &cipherMode)) return 0;
  if (status != 200) FUZZ_CHECK(cipherMode == kCipherNone, "a refused answer set a cipher");
  FUZZ_CHECK(whole.calls == 1 && whole.bytes.size() == body.size(), "the consumer got %zu bytes in %d calls",
             whole.bytes.size(), whole.calls);
  if (cipherMode == kCipherNone) FUZZ_CHECK(whole.bytes == body, "a read without a cipher changed the bytes");

  const std::vector<Block> blocks = body.empty() ? oneBlock : CutBody(body.size(), cuts);
  fuzz::Note("cipher %d, %zu bytes in %zu blocks", cipherMode, body.size(), blocks.size());
  Received pieces;
  int piecesMode = kCipherNone;
  FUZZ_CHECK(Download(headers, prefix, status, body, blocks, &pieces, &piecesMode),
             "the same headers failed the second time");
  FUZZ_CHECK(piecesMode == cipherMode, "the same headers set another cipher");
  FUZZ_CHECK(pieces.calls == static_cast<int>(blocks.size()), "%zu blocks reached the consumer in %d calls",
             blocks.size(), pieces.calls);
  FUZZ_CHECK(pieces.bytes == whole.bytes, "the body read in %zu blocks deciphers to other bytes than in one",
             blocks.size());
  return 0;
}
