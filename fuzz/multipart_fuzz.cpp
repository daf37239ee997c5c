// The reader of multipart/form-data upload bodies and the Content-Type
// boundary parameter.
//
// Input: parts separated by NUL: a Content-Type value, then the body. The
// body is fed whole and again in pieces of every size from 1 to 7 bytes.
// Checked beyond the sanitizers: the outcome (complete, failed, the parts'
// heads and bytes) does not depend on how the body was cut; a complete
// body's part bytes never hold the delimiter; a body that a strict
// independent splitter reads whole gives the same part bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drive/webdav/MultipartReader.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

struct Recorder : public MultipartSink {
  std::string log;
  std::vector<std::string> data;
  bool OnPartBegin(const MultipartPartInfo& part) override {
    log += "begin " + part.name + "|" + (part.hasFileName ? part.fileName : std::string("-")) + "\n";
    data.emplace_back();
    return true;
  }
  bool OnPartData(const char* bytes, size_t length) override {
    FUZZ_CHECK(length > 0, "an empty piece of part data");
    data.back().append(bytes, length);
    return true;
  }
  bool OnPartEnd() override {
    log += "end\n";
    return true;
  }
};

std::string Run(const std::string& boundary, const std::string& body, size_t piece, Recorder& recorder) {
  MultipartReader reader(boundary, &recorder);
  bool ok = true;
  for (size_t at = 0; at < body.size() && ok; at += piece) {
    ok = reader.Feed(body.data() + at, std::min(piece, body.size() - at));
  }
  return std::string(reader.IsComplete() ? "complete" : (reader.HasFailed() || !ok ? "failed" : "open")) + "\n" +
         recorder.log;
}

// The parts of a body with no preamble, no transport padding, heads ending
// in a blank line: the bytes between each head and the next delimiter.
bool SplitStrictly(const std::string& boundary, const std::string& body, std::vector<std::string>& parts) {
  const std::string first = "--" + boundary + "\r\n";
  const std::string delimiter = "\r\n--" + boundary;
  if (body.compare(0, first.size(), first) != 0) return false;
  size_t at = first.size();
  for (;;) {
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return false;
    const size_t end = body.find(delimiter, headEnd + 4);
    if (end == std::string::npos) return false;
    parts.push_back(body.substr(headEnd + 4, end - headEnd - 4));
    at = end + delimiter.size();
    if (body.compare(at, 2, "--") == 0) return true;
    if (body.compare(at, 2, "\r\n") != 0) return false;
    at += 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  const std::string type = parts.Next();
  const std::string body = parts.Next();
  std::string boundary;
  if (!ExtractMultipartBoundary(type.c_str(), &boundary)) return 0;
  FUZZ_CHECK(!boundary.empty() && boundary.size() <= 70, "a boundary of %zu bytes", boundary.size());

  Recorder whole;
  const std::string outcome = Run(boundary, body, body.size() + 1, whole);
  for (size_t piece = 1; piece <= 7; ++piece) {
    Recorder cut;
    FUZZ_CHECK(Run(boundary, body, piece, cut) == outcome && cut.data == whole.data,
               "pieces of %zu bytes read differently", piece);
  }
  if (outcome.compare(0, 8, "complete") == 0) {
    for (const std::string& part : whole.data) {
      FUZZ_CHECK(part.find("\r\n--" + boundary) == std::string::npos, "a part holds the delimiter");
    }
    std::vector<std::string> strict;
    if (SplitStrictly(boundary, body, strict)) {
      FUZZ_CHECK(strict == whole.data, "the reader and the strict splitter disagree");
    }
  }
  return 0;
}
