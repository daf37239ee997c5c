/*
 * Turns operations on objects in S3 into texts for the helper server, and hands copies to the
 * disk's S3Request. The Describe methods encode the path; those that describe a transfer also have
 * the S3Request sign a header block for that path, and a Frame function joins the parts. Nothing
 * is kept here between calls: prefix, host, addressing style and signature are read from the
 * storage request each time, so an S3Request has to be in place before the first call.
 */
#include "net/S3TamberServerRequest.h"

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "net/S3Request.h"

namespace {

// What S3Request::CopyFileW's progress callback needs to reach the caller's.
struct CopyProgressContext {
  CopyProgressFn progressFn = nullptr;
  void* progressData = nullptr;
};

// S3 sends nothing while it copies, so there is no byte count to give.
void CopyProgressAdapter(void* data) {
  CopyProgressContext* context = static_cast<CopyProgressContext*>(data);
  if (context->progressFn != nullptr) context->progressFn(-1, context->progressData);
}

}  // namespace

S3TamberServerRequest::S3TamberServerRequest() = default;

S3TamberServerRequest::~S3TamberServerRequest() = default;

// The cast yields null for a null storageRequest as well as for a request of another type, so the
// one assertion covers both cases.
S3Request& S3TamberServerRequest::RequireS3Request() const {
  S3Request* request = dynamic_cast<S3Request*>(storageRequest);
  OV_ASSERT(request != nullptr);
  return *request;
}

CStr S3TamberServerRequest::ResourcePath(const char* path) const {
  CStr resource(RequireS3Request().GetResourcePrefix());
  resource.AppendCStr(URLEncode(path, false, false, kURLSafeCharacters));
  return resource;
}

CStr S3TamberServerRequest::FormPath(const char* path) const {
  CStr resource(RequireS3Request().GetResourcePrefix());
  resource.AppendCStr(URLEncode(path, true, true, kURLSafeCharacters));
  return resource;
}

CStr S3TamberServerRequest::ObjectURL(const char* path) const {
  const S3Request& request = RequireS3Request();
  if (request.IsPathStyle()) return ResourcePath(path);
  // Always "http://": the helper server reads the host from it and reaches
  // S3 its own way; the header block does not depend on the scheme.
  CStr url("http://");
  url.AppendCStr(request.GetHost());
  url.AppendCStr(ResourcePath(path));
  return url;
}

CStr S3TamberServerRequest::SignedHeaders(const char* verb, const char* path, const CStr* extraHeaders) const {
  S3Request& request = RequireS3Request();
  // In virtual-host style the bucket is in the host, so the signer puts it
  // before the resource itself.
  return request.GetHeaders(verb, ResourcePath(path), request.IsPathStyle(), extraHeaders, nullptr);
}

void S3TamberServerRequest::CopyFileW(const char* sourcePath, const char* destinationPath, const CStr* extraHeaders,
                                      CopyProgressFn progressFn, void* progressData,
                                      BaseStorageRequest* sourceRequest) {
  try {
    S3Request* source = nullptr;
    if (sourceRequest != nullptr) {
      source = dynamic_cast<S3Request*>(sourceRequest);
      // A null sourceRequest is allowed and goes on as null; one of another type stops here,
      // before any copying starts.
      OV_ASSERT(source != nullptr);
    }
    // The context lives on this stack frame, so the pointer to it is valid only until the copy
    // call below returns. The adapter is passed even when progressFn is null, because it tests for
    // that itself.
    CopyProgressContext context;
    context.progressFn = progressFn;
    context.progressData = progressData;
    RequireS3Request().CopyFileW(sourcePath, destinationPath, extraHeaders, CopyProgressAdapter, &context, source);
  } catch (OVException& e) {
    // Only OVException is caught, to add this location on its way up; exceptions of other types
    // pass through unchanged.
    OV_RETHROW(e);
  }
}

CStr S3TamberServerRequest::DescribeStartUpdate(const char* path) {
  try {
    return FrameStartUpdate(ObjectURL(path), SignedHeaders("GET", path, nullptr));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr S3TamberServerRequest::DescribeUpdateFile(const char* path, const UpdateInfo& updateInfo, int64 fileSize,
                                               const CStr* extraHeaders) {
  try {
    return FrameUpdateFile(updateInfo, fileSize, ObjectURL(path), SignedHeaders("PUT", path, extraHeaders));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr S3TamberServerRequest::DescribeClearResume(const char* path) {
  try {
    return FormPath(path);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr S3TamberServerRequest::DescribeStartResume(const char* path, int64 fileSize) {
  try {
    CStr text = FormPath(path);
    text.AppendFormat("\n%I64d", fileSize);
    return text;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr S3TamberServerRequest::DescribeResumeUpload(const char* resourcePath, const char* urlPath,
                                                 const ResumeInfo& resumeInfo, int64 fileSize,
                                                 const CStr* extraHeaders) {
  try {
    // The two paths have separate uses: resourcePath appears form-encoded in the text, while
    // urlPath makes both the URL and the signed resource. Those last two must stay the same path,
    // or the signature would belong to another object than the one being uploaded.
    return FrameResumeUpload(resumeInfo.resumeOffset, fileSize, FormPath(resourcePath), ObjectURL(urlPath),
                             SignedHeaders("PUT", urlPath, extraHeaders));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr S3TamberServerRequest::DescribeGCUpload(int64 chunkId, const char* chunkPath) {
  try {
    return FrameGCUpload(chunkId, ObjectURL(chunkPath), SignedHeaders("PUT", chunkPath, nullptr));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

CStr S3TamberServerRequest::DescribeGCDownload(const char* chunkPath, const char* instructions) {
  try {
    return FrameGCDownload(ObjectURL(chunkPath), SignedHeaders("GET", chunkPath, nullptr), instructions);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
