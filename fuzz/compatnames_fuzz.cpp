// Object names of a "Compatible" online disk as a listing or the consistency
// check delivers them, and the short "._" AppleDouble files the check
// completes.
//
// Input: an object name (up to the first NUL); the bytes after the NUL,
// when there are at least 70, are a stored "._" file. Checked beyond the
// sanitizers: reading a name fails only with "xInvalidFilename", else gives
// a directory or a file whose path has no empty name; only "0.dir" is the
// root; a name read as a path and named again is the same name; a folder's
// listing prefix is its placeholder name; the completed file keeps the
// header and the Finder information and has an empty resource fork behind
// it.
#include <cstring>
#include <string>

#include "disk/formats/OrvaneCompat.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

unsigned BigEndian32(const unsigned char* p) {
  return (static_cast<unsigned>(p[0]) << 24) | (static_cast<unsigned>(p[1]) << 16) |
         (static_cast<unsigned>(p[2]) << 8) | p[3];
}

void ReadName(const char* name) {
  int type = -1;
  CStr path;
  try {
    path = OrvaneCompat::PathOf(name, &type);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidFilename, "reading %s failed with %d", name, e.GetCode());
    return;
  }
  FUZZ_CHECK(type == OrvaneSimple::kDirectoryObject || type == OrvaneSimple::kFileObject, "type %d", type);
  if (path.IsEmpty()) {
    FUZZ_CHECK(std::strcmp(name, "0.dir") == 0 && type == OrvaneSimple::kDirectoryObject,
               "%s read as the root", name);
    return;
  }
  FUZZ_CHECK(path[0] == '/' && !path.EndsWithChar('/') && path.FindString("//") < 0, "path with an empty name: %s",
             static_cast<const char*>(path));
  const bool isFile = type == OrvaneSimple::kFileObject;
  CStr again;
  try {
    again = OrvaneCompat::ObjectNameOf(path, isFile);
  } catch (OVException& e) {
    FUZZ_CHECK(false, "naming %s failed with %d", static_cast<const char*>(path), e.GetCode());
  }
  FUZZ_CHECK(std::strcmp(again, name) == 0, "%s came back as %s", name, static_cast<const char*>(again));
  if (!isFile) {
    FUZZ_CHECK(OrvaneCompat::ListingPrefixOf(path).EqualsCStr(again), "listing prefix of %s",
               static_cast<const char*>(path));
  }
}

void CompleteFork(const unsigned char* in) {
  unsigned char out[OrvaneSimple::kFullAppleDoubleSize];
  std::memset(out, 0xee, sizeof(out));
  OrvaneSimple::CompleteAppleDouble(in, out);
  FUZZ_CHECK(std::memcmp(out, in, 24) == 0, "the header changed");
  FUZZ_CHECK(out[24] == 0 && out[25] == 2, "entry count");
  FUZZ_CHECK(std::memcmp(out + 26, in + 26, 4) == 0, "the first entry's id changed");
  FUZZ_CHECK(BigEndian32(out + 30) == 50, "the first entry's offset");
  FUZZ_CHECK(BigEndian32(out + 38) == 2 && BigEndian32(out + 42) == 82 && BigEndian32(out + 46) == 0,
             "the resource fork's entry");
  FUZZ_CHECK(std::memcmp(out + 50, in + 38, 32) == 0, "the Finder information changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ReadName(input.c_str());
  const size_t nul = input.find('\0');
  if (nul != std::string::npos && size - nul - 1 >= static_cast<size_t>(OrvaneSimple::kShortAppleDoubleSize)) {
    CompleteFork(data + nul + 1);
  }
  return 0;
}
