/*
 * Has the helper server copy objects between Nimbox containers and builds the texts that describe
 * storage requests to that server. URLs and header blocks both come from an NXRequest, so a
 * description carries the token and date of the moment it was made. A copy posts two such
 * descriptions, source first, and watches the streamed answer through callbacks sharing one
 * CopyProgress per attempt. An exception thrown in those callbacks decides, like a transport
 * failure, whether another attempt follows.
 */
#include "net/NXTamberServerRequest.h"

#include <cstring>

#include "foundation/errors/OVException.h"
#include "net/NXRequest.h"

namespace {

constexpr int kMaxCopyAttempts = 5;
// The server copies the whole object before it can say more than a
// progress byte; big objects take a while.
constexpr unsigned kCopyStallTimeout = 400;

// The progress of one copy attempt: the answer so far and its length.
struct CopyProgress {
  CopyProgressFn progressFn = nullptr;
  void* progressData = nullptr;
  // Counts bytes of the server's answer, not of the object, so it can't be set against the
  // object's size.
  int64 byteCount = 0;
  CStr answer;
};

void ReportCopyProgress(CopyProgress& progress) {
  if (progress.progressFn == nullptr) return;
  try {
    progress.progressFn(progress.byteCount, progress.progressData);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// The server streams its answer while it copies; any 'X' in it means the
// copy failed, whatever the status says.
void OnCopyData(const char* data, int length, const HTTPWriteInfo* info) {
  // The answer may arrive in pieces of any size; since the failure mark is a single byte, it can't
  // be split between two of them.
  CopyProgress& progress = *static_cast<CopyProgress*>(info->writeData);
  progress.answer.AppendBytes(data, length);
  progress.byteCount += length;
  // Runs before the failure check, so an exception from progressFn wins over an 'X' in the same
  // piece.
  ReportCopyProgress(progress);
  if (length > 0 && memchr(data, 'X', static_cast<size_t>(length)) != nullptr) {
    OV_THROW(xRemoteFileCopyFailed, "The helper server could not copy the object");
  }
}

// Repeats the last count while no data arrives, which gives progressFn a chance to cancel; the
// count may still be 0.
void OnCopyIdle(void* data) { ReportCopyProgress(*static_cast<CopyProgress*>(data)); }

}  // namespace

NXTamberServerRequest::NXTamberServerRequest() = default;

NXTamberServerRequest::~NXTamberServerRequest() = default;

NXRequest& NXTamberServerRequest::RequireNXRequest() const {
  // The cast gives null both for a missing storage request and for one of another type, so the
  // assertion covers both.
  NXRequest* request = dynamic_cast<NXRequest*>(storageRequest);
  OV_ASSERT(request != nullptr);
  return *request;
}

void NXTamberServerRequest::CopyFileW(const char* sourcePath, const char* destinationPath, const CStr* extraHeaders,
                                      CopyProgressFn progressFn, void* progressData,
                                      BaseStorageRequest* sourceRequest) {
  try {
    NXRequest& own = RequireNXRequest();
    NXRequest* source = &own;
    if (sourceRequest != nullptr) {
      source = dynamic_cast<NXRequest*>(sourceRequest);
      OV_ASSERT(source != nullptr);
    }
    // Built by the source's own request, because its container and storage path may differ from
    // this disk's.
    const CStr sourceURL = source->BuildObjectURL(sourcePath, true);
    const CStr destinationURL = own.BuildObjectURL(destinationPath, true);
    // The copy names no computer: the server needs no machine key for it.
    const CStr path = BuildServerPath("/tambertools/copy", "");
    const bool useSSL = UseSSLForHelper();

    HTTPResult result;
    for (int attempt = 0; attempt < kMaxCopyAttempts; ++attempt) {
      const bool lastAttempt = attempt == kMaxCopyAttempts - 1;
      // Fresh header blocks per attempt: their dates must be current.
      const CStr sourceHeaders = source->GetHeaders(nullptr);
      // Only the destination gets extraHeaders: they describe the object being written, not the
      // read.
      const CStr destinationHeaders = own.GetHeaders(extraHeaders);
      CStr body;
      body.Format("%s\r\n%s\r\n%s\r\n%s\r\n", static_cast<const char*>(sourceURL),
                  static_cast<const char*>(sourceHeaders), static_cast<const char*>(destinationURL),
                  static_cast<const char*>(destinationHeaders));
      // A new one per attempt: after 12 answer bytes in a failed attempt, the next one's first
      // single byte reports 1, not 13.
      CopyProgress progress;
      progress.progressFn = progressFn;
      progress.progressData = progressData;
      try {
        httpClient.MakePostRequestFromString(result, useSSL, HelperHost(), path, nullptr, body, OnCopyData, nullptr,
                                             &progress, kCopyStallTimeout, OnCopyIdle, &progress);
      } catch (OVException& e) {
        // An exception from progressFn passes through here too: it ends the copy at once only if
        // it is not retryable and its code is not xRemoteFileCopyFailed.
        if ((e.IsRetryable() || e.GetCode() == xRemoteFileCopyFailed) && !lastAttempt) continue;
        OV_RETHROW(e);
      }
      // Attempts run from 0 to 4. A 500 on attempt 4 falls through to the status check below and
      // is thrown there, while a 503 leaves the loop on any attempt.
      if (result.status == 500 && !lastAttempt) continue;
      break;
    }
    if (result.status != 200 && result.status != 201) {
      OV_THROW_HTTP(xHTTPBadResult, "", result.status, result.headers, result.body);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr NXTamberServerRequest::DescribeStartUpdate(const char* path) {
  NXRequest& request = RequireNXRequest();
  return FrameStartUpdate(request.BuildObjectURL(path, true), request.GetHeaders(nullptr));
}

CStr NXTamberServerRequest::DescribeUpdateFile(const char* path, const UpdateInfo& updateInfo, int64 fileSize,
                                               const CStr* extraHeaders) {
  NXRequest& request = RequireNXRequest();
  return FrameUpdateFile(updateInfo, fileSize, request.BuildObjectURL(path, true), request.GetHeaders(extraHeaders));
}

CStr NXTamberServerRequest::DescribeClearResume(const char* path) {
  // The URL alone, without a header block, so no token is included.
  return RequireNXRequest().BuildObjectURL(path, true);
}

CStr NXTamberServerRequest::DescribeStartResume(const char* path, int64 fileSize) {
  CStr text = RequireNXRequest().BuildObjectURL(path, true);
  text.AppendFormat("\n%I64d", fileSize);
  return text;
}

CStr NXTamberServerRequest::DescribeResumeUpload(const char* resourcePath, const char* urlPath,
                                                 const ResumeInfo& resumeInfo, int64 fileSize,
                                                 const CStr* extraHeaders) {
  NXRequest& request = RequireNXRequest();
  // Both URLs lie in this disk's container, and the single header block follows them.
  return FrameResumeUpload(resumeInfo.resumeOffset, fileSize, request.BuildObjectURL(resourcePath, true),
                           request.BuildObjectURL(urlPath, true), request.GetHeaders(extraHeaders));
}

CStr NXTamberServerRequest::DescribeGCUpload(int64 chunkId, const char* chunkPath) {
  NXRequest& request = RequireNXRequest();
  return FrameGCUpload(chunkId, request.BuildObjectURL(chunkPath, true), request.GetHeaders(nullptr));
}

CStr NXTamberServerRequest::DescribeGCDownload(const char* chunkPath, const char* instructions) {
  NXRequest& request = RequireNXRequest();
  return FrameGCDownload(request.BuildObjectURL(chunkPath, true), request.GetHeaders(nullptr), instructions);
}
