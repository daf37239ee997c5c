// S3RequestSigner: makes the signature of an Amazon S3 request. An S3Request
// that holds the account's secret key signs for itself; online disks of the
// service's own account are signed remotely by the sign servers.
#pragma once

class S3RequestSigner {
 public:
  // Room for the signature text and its terminating NUL.
  static constexpr int kSignatureSize = 64;

  virtual ~S3RequestSigner() = default;
  // Writes the signature of stringToSign into outSignature (kSignatureSize
  // bytes, NUL-terminated). context is extra text for a remote signer (the
  // request path with its query, for listings), otherwise null. Called from
  // any requesting thread. Throws OVException when no signature can be had
  // (a remote signer's refusal is 102 "xRequestSignDenied").
  virtual void SignRequest(unsigned bucketID, const char* accessKeyID, const char* stringToSign,
                           const char* context, char* outSignature) = 0;
};
