// Stores a local file on an online disk, as the benchmarks prepare their
// data: read through stdio in the pieces the disk asks for.
#pragma once

#include <cstdio>
#include <string>

#include "disk/OrvaneAPI.h"
#include "foundation/errors/OVException.h"

namespace benchsupport {

// Uploads the local file as path. Throws what the disk throws, and 15
// xFileOpenFailed when the local file cannot be opened.
inline void UploadLocalFile(OrvaneAPI& disk, const std::string& local, const std::string& path) {
  FILE* in = fopen(local.c_str(), "rb");
  if (in == nullptr) OV_THROW(xFileOpenFailed, "cannot open the benchmark's file");
  fseeko(in, 0, SEEK_END);
  const int64 size = ftello(in);
  fseeko(in, 0, SEEK_SET);
  const auto readLocal = [](char* buffer, int* length, int capacity, void* context) {
    const size_t n = fread(buffer, 1, static_cast<size_t>(capacity), static_cast<FILE*>(context));
    *length = static_cast<int>(n);
    return n > 0;
  };
  try {
    disk.WriteFile(path.c_str(), size, readLocal, in, true, false, nullptr, nullptr, nullptr, 0, nullptr);
  } catch (...) {
    fclose(in);
    throw;
  }
  fclose(in);
}

}  // namespace benchsupport
