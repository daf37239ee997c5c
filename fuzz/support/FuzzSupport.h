// What the fuzz harnesses share: the two entry points, the input cut into
// parts, a private folder for the run, and the check that turns a broken
// invariant into a crash the fuzzer keeps.
//
// Every harness defines LLVMFuzzerTestOneInput and nothing else; the
// initialisation below is common to all. Under libFuzzer the engine calls
// both; in the normal build ReplayMain.cpp feeds every file of the seeds and
// findings through the same two functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Gives the run private XDG folders (removed at exit).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

// The input as parts separated by NUL bytes: no text format of ours holds
// a NUL, so a seed stays readable and each part reaches its parser whole.
// With escapes (for binary parts, such as server answers), a 0x01 byte
// takes the next byte literally: "\x01\x00" is a NUL inside a part and
// "\x01\x01" a 0x01.
class Parts {
 public:
  Parts(const uint8_t* data, size_t size, bool escapes = false);
  // The next part (empty when none is left).
  std::string Next();
  bool AtEnd() const { return next_ >= parts_.size(); }
  size_t Count() const { return parts_.size(); }
  const std::vector<std::string>& All() const { return parts_; }

 private:
  std::vector<std::string> parts_;
  size_t next_ = 0;
};

// The first byte of data as a small selector in [0, choices), and the data
// without it. An empty input selects 0.
unsigned TakeSelector(const uint8_t*& data, size_t& size, unsigned choices);

// A CStr holding exactly the bytes (a NUL among them included).
CStr BytesToCStr(const std::string& bytes);

// The path of name in the run's private folder (removed at exit).
std::string RunPath(const char* name);

// Writes data to a file of the run's private folder (the same path for the
// same name, so a run does not fill the disk) and returns its path.
std::string WriteRunFile(const char* name, const std::string& data);

// A folder of this process's own for files a harness rewrites at every input
// (databases): on tmpfs when there is one, so that the fuzzer's speed does
// not hang on the disk, removed at exit; else the run's private folder. The
// same folder for the same tag.
std::string ScratchFolder(const char* tag);

// Replaces path with bytes, or fails the run.
void WriteBytes(const std::string& path, const std::string& bytes);

// A broken invariant: prints the text and aborts, which the fuzzer keeps as
// a crash with its input and the replay test reports as a failure.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ORVANE_FUZZ_VERBOSE=1 in the environment: harnesses say what they do
// (requests, failures) on standard error, for writing seeds and reading a
// finding. Off under the engine unless asked for.
bool Verbose();
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(condition, ...)  \
  do {                              \
    if (!(condition)) ::fuzz::Fail(__VA_ARGS__); \
  } while (0)

// Runs every operation once, starting with the one the selector names (so
// that the fuzzer can steer the first answers of a script to any of them),
// each on its own: an OVException, the failure the operations are
// documented to throw, ends that operation only. Any other exception
// escapes and is a finding.
void RunOperations(const std::vector<std::function<void()>>& operations, unsigned selector);

// The round trip every record that we write and read must pass: read(input)
// gives a new record, or null (or an OVException) when it refuses the input;
// write(record) gives its text. What was read is written, and that text must
// read again and, written and read once more, give the same text: the first
// writing may bring the input into the writer's form, later ones change
// nothing. what names the record in a finding.
template <class Read, class Write>
void CheckRoundTrip(const char* what, const CStr& input, Read read, Write write) {
  decltype(read(input)) record;
  try {
    record = read(input);
  } catch (OVException&) {
    return;
  }
  if (!record) return;
  CStr text = write(*record);
  for (int generation = 0; generation < 2; ++generation) {
    try {
      record = read(text);
    } catch (OVException& e) {
      Fail("a written %s does not read: %s\n%s", what, static_cast<const char*>(e.GetChainText()),
           static_cast<const char*>(text));
    }
    FUZZ_CHECK(record != nullptr, "a written %s is refused:\n%s", what, static_cast<const char*>(text));
    const CStr again = write(*record);
    FUZZ_CHECK(generation == 0 || again.EqualsCStr(text), "a written %s reads differently:\n%s\n%s", what,
               static_cast<const char*>(text), static_cast<const char*>(again));
    text = again;
  }
}

}  // namespace fuzz
