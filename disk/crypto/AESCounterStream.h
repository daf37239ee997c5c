// AESCounterStream: AES-256 in counter mode as one continuous key stream.
//
// The counter block is a 128-bit big-endian number: after each 16-byte block
// of key stream it grows by one, carrying from the last byte towards the
// first and wrapping from all ones to zero. The position inside the current
// key-stream block is kept between calls, so feeding data in pieces of any
// size gives the same bytes as one call over the whole. Encrypting and
// decrypting are the same transform.
//
// This is the stream of stored objects and of the backup engine's blocks;
// with the key and counter of ObjectKeyDerivation.h it reproduces what
// `openssl enc -aes-256-ctr -K <key> -iv <counter>` writes.
//
// Thread rule: one stream is used by one thread at a time. Failures: Start
// and Transform throw OVException 1 "xFailed" when OpenSSL refuses (out of
// memory); Transform before Start throws 89 "xAssertFailed".
#pragma once

#include "foundation/TamberTypes.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class AESCounterStream {
 public:
  static constexpr int kKeyLength = 32;
  static constexpr int kBlockLength = 16;

  // Not started: Transform refuses until Start.
  AESCounterStream();
  // Frees the cipher context and wipes the key schedule.
  ~AESCounterStream();
  AESCounterStream(const AESCounterStream&) = delete;
  AESCounterStream& operator=(const AESCounterStream&) = delete;

  // (Re)starts the stream at position 0 of the given counter block.
  void Start(const unsigned char key[kKeyLength], const unsigned char counter[kBlockLength]);
  // XORs length bytes of data with the next bytes of the key stream, in
  // place. length 0 does nothing.
  void Transform(void* data, int64 length);
  // The same from in to out (in and out may be the same buffer).
  void Transform(const void* in, void* out, int64 length);

  bool IsStarted() const { return context != nullptr; }

 private:
  EVP_CIPHER_CTX* context;
};
