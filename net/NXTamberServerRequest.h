// NXTamberServerRequest: the helper-server client of an online disk kept in
// Nimbox.
//
// Its descriptions name objects by their full HTTPS URL in the storage
// service and carry the header block of the disk's NXRequest (date and
// storage token). Nimbox has no copy of its own across containers, so
// copies go through the helper server as well: the server reads the source
// with one described request and writes the destination with another,
// streaming a progress byte now and then and the byte 'X' when it failed.
//
// Thread rule: as TamberServerRequest. The descriptions read the storage
// request when they are made.
//
// Failures: the descriptions do not fail (89 "xAssertFailed" while the
// storage request is not an NXRequest); CopyFileW as described there.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "net/TamberServerRequest.h"

class NXRequest;

class NXTamberServerRequest : public TamberServerRequest {
 public:
  NXTamberServerRequest();
  ~NXTamberServerRequest() override;

  // Copies sourcePath of sourceRequest's container (an NXRequest; null: this
  // disk's) to destinationPath of this disk through "/tambertools/copy".
  // progressFn (may be null; may throw to cancel) gets the count of answer
  // bytes after each piece of the answer and while the server works. Up to
  // 5 attempts; a failed copy ('X' in the answer) and transient transport
  // failures are tried again, as is a 500. Throws 60
  // "xRemoteFileCopyFailed" when the fifth attempt fails too, 9
  // "xHTTPBadResult" for an answer other than 200 or 201, and transport
  // codes.
  void CopyFileW(const char* sourcePath, const char* destinationPath, const CStr* extraHeaders,
                 CopyProgressFn progressFn, void* progressData, BaseStorageRequest* sourceRequest) override;

  // N(path) CR LF, then the header block.
  CStr DescribeStartUpdate(const char* path) override;
  // Update key, file size, N(path) and the header block with extraHeaders,
  // LF separated.
  CStr DescribeUpdateFile(const char* path, const UpdateInfo& updateInfo, int64 fileSize,
                          const CStr* extraHeaders) override;
  // N(path).
  CStr DescribeClearResume(const char* path) override;
  // N(path) LF file size.
  CStr DescribeStartResume(const char* path, int64 fileSize) override;
  // 4-byte big-endian total length, resume offset, file size,
  // N(resourcePath), N(urlPath) (LF after each) and the header block.
  CStr DescribeResumeUpload(const char* resourcePath, const char* urlPath, const ResumeInfo& resumeInfo,
                            int64 fileSize, const CStr* extraHeaders) override;
  // "<upload>" with chunk id, N(chunkPath) and the header block.
  CStr DescribeGCUpload(int64 chunkId, const char* chunkPath) override;
  // "<download>" with N(chunkPath), the header block and instructions.
  CStr DescribeGCDownload(const char* chunkPath, const char* instructions) override;

 private:
  NXRequest& RequireNXRequest() const;
};
