/*
 * Cuts fuzzer input into a selector and NUL-separated parts, and keeps the files a harness writes
 * in folders removed at exit. LLVMFuzzerInitialize sets up the test root first, since RunPath and
 * the file writers build on it. A failed write or a broken check ends in Fail, which aborts,
 * whereas an OVException inside RunOperations is only noted and the next operation runs.
 */
#include "fuzz/support/FuzzSupport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "foundation/tests/support/TestEnv.h"

namespace testenv {
void InitTestRoot();
void RemoveTestRoot();
}  // namespace testenv

namespace fuzz {

Parts::Parts(const uint8_t* data, size_t size, bool escapes) {
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    // With escapes, the bytes 61 01 00 62 00 63 give two parts: a, NUL, b and then c. A 0x01 as
    // the very last byte has nothing to escape and is kept as itself.
    if (escapes && data[i] == 1 && i + 1 < size) {
      current += static_cast<char>(data[++i]);
    } else if (data[i] == 0) {
      parts_.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  // Added even when empty, so there is at least one part and callers may skip the first without
  // checking.
  parts_.push_back(current);
}

std::string Parts::Next() { return next_ < parts_.size() ? parts_[next_++] : std::string(); }

unsigned TakeSelector(const uint8_t*& data, size_t& size, unsigned choices) {
  if (size == 0) return 0;
  const unsigned value = data[0] % choices;
  ++data;
  --size;
  return value;
}

CStr BytesToCStr(const std::string& bytes) {
  CStr text;
  text.AppendBytes(bytes.data(), static_cast<int>(bytes.size()));
  return text;
}

std::string RunPath(const char* name) { return testenv::TestRoot() + "/" + name; }

std::string WriteRunFile(const char* name, const std::string& data) {
  const std::string path = RunPath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // Checked after close, so that a failed open, write or final flush is caught here.
  if (!out) Fail("cannot write the run file %s", path.c_str());
  return path;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) Fail("cannot write %s", path.c_str());
}

namespace {

std::vector<std::string>& MemoryFolders() {
  static std::vector<std::string> folders;
  return folders;
}

void RemoveMemoryFolders() {
  for (const std::string& folder : MemoryFolders()) {
    // The error_code overload keeps a failed removal from throwing inside the exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace

std::string ScratchFolder(const char* tag) {
  static std::map<std::string, std::string> folders;
  auto known = folders.find(tag);
  if (known != folders.end()) return known->second;
  std::string memory = std::string("/dev/shm/orvane-fuzz-") + tag + "-XXXXXX";
  std::string folder;
  if (mkdtemp(memory.data()) != nullptr) {
    // Registered once, before the first folder is stored. Calling MemoryFolders() first constructs
    // the list before the handler is registered, so it is destroyed only after the handler has
    // run.
    if (MemoryFolders().empty()) std::atexit(RemoveMemoryFolders);
    MemoryFolders().push_back(memory);
    folder = memory;
  } else {
    // Without a memory folder, every tag shares the run's folder; RunPath("") ends in a slash,
    // which is dropped.
    folder = RunPath("");
    folder.pop_back();
  }
  folders[tag] = folder;
  return folder;
}

namespace {

void Print(const char* format, va_list args) {
  std::fputs("fuzz: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
  std::abort();
}

bool Verbose() {
  static const bool verbose = [] {
    const char* value = std::getenv("ORVANE_FUZZ_VERBOSE");
    return value != nullptr && *value != 0 && *value != '0';
  }();
  return verbose;
}

void Note(const char* format, ...) {
  if (!Verbose()) return;
  va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
}

void RunOperations(const std::vector<std::function<void()>>& operations, unsigned selector) {
  // Needs a non-empty list. With three operations, selector 5 gives the order 2, 0, 1.
  const size_t first = selector % operations.size();
  for (size_t i = 0; i < operations.size(); ++i) {
    const size_t which = (first + i) % operations.size();
    try {
      operations[which]();
    } catch (OVException& e) {
      Note("operation %zu failed: %s", which, static_cast<const char*>(e.GetChainText()));
    }
  }
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testenv::InitTestRoot();
  std::atexit(testenv::RemoveTestRoot);
  return 0;
}
