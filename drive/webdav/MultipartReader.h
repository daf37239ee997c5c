// MultipartReader: reads a "multipart/form-data" request body as it
// arrives, piece by piece, and hands each part's head and bytes to a sink.
//
// The body is read to its closing delimiter ("--" boundary "--"): a part
// ends where the next delimiter begins, never where arithmetic on
// Content-Length guesses it ends, so a browser that sends another field
// after the file, or an epilogue, stores exactly the file's bytes, and a
// body cut short is known as such (IsComplete false).
//
// Thread rule: one thread per reader. Nothing here throws except
// std::bad_alloc; malformed input makes Feed answer false, after which the
// reader takes nothing more.
#pragma once

#include <cstddef>
#include <string>

// What a part's head says about it (Content-Disposition: form-data).
struct MultipartPartInfo {
  std::string name;
  std::string fileName;
  bool hasFileName = false;
};

class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A part begins. False stops the reading (Feed answers false).
  virtual bool OnPartBegin(const MultipartPartInfo& part) = 0;
  // Bytes of the current part, in order; length is at least 1.
  virtual bool OnPartData(const char* data, size_t length) = 0;
  // The current part ended at a delimiter.
  virtual bool OnPartEnd() = 0;
};

class MultipartReader {
 public:
  // The largest part head taken.
  static constexpr size_t kMaxHeadLength = 8192;

  // boundary: as ExtractMultipartBoundary gives it. sink is not owned.
  MultipartReader(const std::string& boundary, MultipartSink* sink);

  // Takes the next bytes of the body. False when the body is malformed or
  // the sink refused; the reader is then finished.
  bool Feed(const char* data, size_t length);
  // True once the closing delimiter has been read (bytes after it, the
  // epilogue, are ignored).
  bool IsComplete() const { return state == kDone; }
  bool HasFailed() const { return state == kFailed; }

 private:
  enum State { kPreamble, kAfterDelimiter, kHead, kData, kDone, kFailed };

  // Works through held; false on failure.
  bool Process();
  bool ParseHead(const std::string& head);
  bool Fail();

  std::string delimiter;  // CR LF "--" boundary
  MultipartSink* sink;
  State state;
  // Bytes not yet handed on: at most a delimiter's length less one while
  // data is read, a whole head while a head is read.
  std::string held;
};

// The boundary parameter of a Content-Type value "multipart/form-data; ...;
// boundary=..." (quoted or not). False when the type is another one or the
// boundary is missing, longer than 70 characters or holds characters that
// RFC 2046 does not allow.
bool ExtractMultipartBoundary(const char* contentType, std::string* boundary);

// The value of parameter name ("filename") of a header value such as
// Content-Disposition, quoted or not (a backslash escapes the next
// character inside quotes). False when absent.
bool GetHeaderParameter(const std::string& value, const char* name, std::string* out);
