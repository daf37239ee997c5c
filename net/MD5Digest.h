// MD5Digest: an incremental MD5 digest over OpenSSL's EVP interface.
//
// The HTTP client digests every body byte it sends and receives with it, so
// that the storage requests can compare an answer's ETag with what really
// travelled; the backup and sync engines and the updater digest files and
// blocks with it.
//
// Used as a value inside other objects. One digest is used by one thread at a
// time. Nothing here throws except an allocation failure inside OpenSSL,
// which is reported as OVException 1 "xFailed".
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

class MD5Digest {
 public:
  MD5Digest();
  // Calls Reset.
  ~MD5Digest();
  MD5Digest(const MD5Digest&) = delete;
  MD5Digest& operator=(const MD5Digest&) = delete;

  // Frees the digest context when one was started; clears the started flag
  // and the byte count.
  void Reset();
  // Starts a digest on first use (also the first use after Final), adds
  // length bytes and adds length to the byte count.
  void Update(const void* data, int64 length);
  // Ends the digest and, when out16 is given, writes its 16 bytes there. A
  // digest that never received data gives the MD5 of empty input. The byte
  // count is kept; the next Update starts a new digest.
  void Final(unsigned char* out16);
  // Final, with the digest as 32 lower-case hexadecimal characters in out.
  void FinalHex(CStr& out);
  // Adds the whole file in blocks of 65536 bytes; false when it cannot be
  // opened (nothing is added then). A read error ends the adding early.
  bool UpdateFromFile(const char* path);

  bool IsStarted() const { return started; }
  // Bytes added since the last Reset.
  int64 GetByteCount() const { return byteCount; }

 private:
  EVP_MD_CTX* context;
  bool started;
  int64 byteCount;
};
