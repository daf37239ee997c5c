// S3TamberServerRequest: the helper-server client of an online disk kept in
// Amazon S3.
//
// It makes the descriptions that the helper server carries out against S3:
// the object's URL (the resource path alone in path style, "http://" and the
// bucket's host before it in virtual-host style, whatever scheme the disk
// itself uses: the helper server picks its own way to S3) and a header
// block signed by the disk's S3Request for the verb and resource. Copies do
// not involve the helper server: S3 copies objects itself.
//
// Thread rule: as TamberServerRequest. The descriptions read the storage
// request when they are made.
//
// Failures: the descriptions fail only when the S3Request's signer fails
// (with this location added); 89 "xAssertFailed" while the storage request
// is not an S3Request.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "net/TamberServerRequest.h"

class S3Request;

class S3TamberServerRequest : public TamberServerRequest {
 public:
  S3TamberServerRequest();
  ~S3TamberServerRequest() override;

  // Copies through the S3Request's own server-side copy (sourceRequest, when
  // given, must be an S3Request). progressFn gets -1 while the copy runs: S3
  // reports no byte count. Throws what S3Request::CopyFileW throws.
  void CopyFileW(const char* sourcePath, const char* destinationPath, const CStr* extraHeaders,
                 CopyProgressFn progressFn, void* progressData, BaseStorageRequest* sourceRequest) override;

  // U(path) CR LF, then the GET header block.
  CStr DescribeStartUpdate(const char* path) override;
  // Update key, file size, U(path) and the PUT header block, LF separated.
  CStr DescribeUpdateFile(const char* path, const UpdateInfo& updateInfo, int64 fileSize,
                          const CStr* extraHeaders) override;
  // F(path).
  CStr DescribeClearResume(const char* path) override;
  // F(path) LF file size.
  CStr DescribeStartResume(const char* path, int64 fileSize) override;
  // 4-byte big-endian total length, resume offset, file size,
  // F(resourcePath), U(urlPath) (LF after each) and the PUT header block.
  CStr DescribeResumeUpload(const char* resourcePath, const char* urlPath, const ResumeInfo& resumeInfo,
                            int64 fileSize, const CStr* extraHeaders) override;
  // "<upload>" with chunk id, U(chunkPath) and the PUT header block.
  CStr DescribeGCUpload(int64 chunkId, const char* chunkPath) override;
  // "<download>" with U(chunkPath), the GET header block and instructions.
  CStr DescribeGCDownload(const char* chunkPath, const char* instructions) override;

 private:
  S3Request& RequireS3Request() const;
  // R(p): resource prefix and p with '/' kept and a space as %20.
  CStr ResourcePath(const char* path) const;
  // F(p): resource prefix and p with '/' as %2f and a space as '+'.
  CStr FormPath(const char* path) const;
  // U(p).
  CStr ObjectURL(const char* path) const;
  // H(verb, R(path), extra).
  CStr SignedHeaders(const char* verb, const char* path, const CStr* extraHeaders) const;
};
