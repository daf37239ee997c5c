/*
 * Moves object data between the storage request and a producer or consumer, one block per call,
 * with the transfer's state passed along as the context pointer. An upload block is taken from the
 * producer, copied and digested in plain, then encrypted; a download block is decrypted first and
 * then delivered. The answer's headers have to arrive before the first block, since they choose
 * the cipher. Cache files are neither opened nor closed here.
 */
#include "disk/crypto/NetworkDataCallbacks.h"

#include <cerrno>
#include <cstring>

#include "disk/ActiveOperation.h"
#include "disk/crypto/CryptHeaders.h"
#include "foundation/errors/OVException.h"
#include "net/BaseStorageRequest.h"
#include "net/TamberHTTP.h"

namespace {

// The storage request's data callback: turns its block information into
// the disk's and passes the block on.
void ForwardRequestBlock(const char* data, int length, const HTTPWriteInfo* info) {
  // writeData is the NetworkReadState given to ReadFile. OnNetworkReadData takes just totalSize
  // from this context and builds a second one that carries the consumer's own pointer.
  NetworkReadContext context;
  context.length = length;
  context.totalSize = info->responseTotalLength;
  context.context = info->writeData;
  OnNetworkReadData(data, length, &context, info->writeData);
}

}  // namespace

bool OnNetworkWriteFileGetData(char* buffer, int* length, int bufferSize, void* context) {
  NetworkWriteState* state = static_cast<NetworkWriteState*>(context);
  ActiveOperation* operation = state->operation;
  operation->ThrowIfCancelled();
  bool delivered = false;
  try {
    delivered = state->producer(buffer, length, bufferSize, state->user);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  // An empty block goes back as the producer reported it, with no digest, progress or cipher step.
  if (!delivered || *length <= 0) return delivered;
  if (state->cacheFile != nullptr) {
    const size_t written = fwrite(buffer, 1, static_cast<size_t>(*length), state->cacheFile);
    if (written != static_cast<size_t>(*length)) {
      const int error = errno;
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to write to cache file (%d, %d, %d, %d)", *length,
                      static_cast<int>(written), bufferSize, error);
    }
  }
  operation->Update(buffer, *length);
  operation->AddProgress(*length, -1);
  // Encryption overwrites the buffer, so it must follow the cache write and the digest, which both
  // need the plain bytes. The length stays the same.
  operation->EncryptData(buffer, *length);
  state->bytesSent += *length;
  return true;
}

void OnNetworkReadHeaders(int status, int64 totalLength, const CStr& headers, void* context) {
  // Refusals carry no object; their headers must not set a cipher up.
  if (status / 100 != 2) return;
  NetworkReadState* state = static_cast<NetworkReadState*>(context);
  state->totalLength = totalLength;
  ParseETagHeader(headers, state->etag);
  // A request that reads a large object in several ranges reports the
  // headers of every range; the stream of the object runs on across them,
  // so the cipher is set only before the first byte.
  if (state->bytesReceived > 0) return;
  CStr cryptType, cryptSalt;
  // Without a crypt header the operation's cipher is left untouched.
  if (!ReadCryptHeaders(headers, state->metadataPrefix, cryptType, cryptSalt)) return;
  SetupDecryption(state->operation, state->keyManager, cryptType, cryptSalt);
}

void OnNetworkReadData(const char* data, int length, const NetworkReadContext* info, void* context) {
  NetworkReadState* state = static_cast<NetworkReadState*>(context);
  ActiveOperation* operation = state->operation;
  const char* plain = data;
  if (operation->cipherMode != kCipherNone && length > 0) {
    // The buffer never shrinks: after a block of 16384 bytes, one of 4096 reuses it, and just the
    // first length bytes are valid. The next encrypted block overwrites them, so a consumer must
    // copy what it wants to keep.
    if (state->plainBlock.size() < static_cast<size_t>(length)) state->plainBlock.resize(static_cast<size_t>(length));
    memcpy(state->plainBlock.data(), data, static_cast<size_t>(length));
    operation->DecryptData(state->plainBlock.data(), length);
    plain = state->plainBlock.data();
  }
  operation->ThrowIfCancelled();
  NetworkReadContext block;
  block.length = length;
  block.totalSize = info != nullptr ? info->totalSize : state->totalLength;
  block.context = state->user;
  try {
    state->consumer(plain, length, &block, state->user);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  // Once this is above zero, OnNetworkReadHeaders leaves the cipher alone. A consumer that throws
  // skips this count, the progress and the cache copy.
  state->bytesReceived += length;
  state->totalLength = block.totalSize;
  operation->AddProgress(length, block.totalSize);
  if (state->cacheFile != nullptr && length > 0 &&
      fwrite(plain, 1, static_cast<size_t>(length), state->cacheFile) != static_cast<size_t>(length)) {
    // errno is saved first, as later calls may change it.
    const int error = errno;
    OV_THROW_FORMAT(xFileWriteFailed, "Failed to write to cache file (%d): %s", error, strerror(error));
  }
}

int64 ReadObjectThroughState(BaseStorageRequest* storage, const char* objectName, NetworkReadState* state) {
  try {
    return storage->ReadFile(objectName, ForwardRequestBlock, OnNetworkReadHeaders, state, 0);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
