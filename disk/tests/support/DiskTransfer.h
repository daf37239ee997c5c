// Whole texts written to and read from an online disk in the tests: the
// producer and consumer callbacks of OrvaneAPI's WriteFile and ReadFile over
// a std::string, and one-call forms over any disk.
#pragma once

#include <cstring>
#include <string>

#include "disk/OrvaneAPI.h"

namespace disktest {

// The producer state of one write: the text and how much of it was given.
struct TextSource {
  const std::string* text;
  size_t given = 0;
};

// getData of WriteFile over a TextSource; false once the text is used up.
inline bool GiveText(char* buffer, int* length, int capacity, void* context) {
  TextSource* source = static_cast<TextSource*>(context);
  size_t n = source->text->size() - source->given;
  if (n > static_cast<size_t>(capacity)) n = static_cast<size_t>(capacity);
  std::memcpy(buffer, source->text->data() + source->given, n);
  source->given += n;
  *length = static_cast<int>(n);
  return n > 0;
}

// onData of ReadFile: appends each piece to the std::string of context.
inline void AppendText(const char* data, int length, const NetworkReadContext*, void* context) {
  static_cast<std::string*>(context)->append(data, static_cast<size_t>(length));
}

// Stores text as the file at path (attributes may be null).
inline void WriteText(OrvaneAPI& disk, const char* path, const std::string& text, int logID = 0,
                      BackupJobConfig* job = nullptr, const CStr* attributes = nullptr) {
  TextSource source{&text};
  disk.WriteFile(path, static_cast<int64>(text.size()), GiveText, &source, false, false, attributes, nullptr, nullptr,
                 logID, job);
}

// The whole content of the file at path.
inline std::string ReadText(OrvaneAPI& disk, const char* path, bool noCache = false, int logID = 0) {
  std::string out;
  disk.ReadFile(path, AppendText, &out, false, noCache, logID);
  return out;
}

}  // namespace disktest
