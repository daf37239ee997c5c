/*
 * Chooses how a file is cut into blocks from its extension. The constructor sorts the table of
 * compressed kinds once, and each lookup then searches it by halves. Sorting and searching must
 * share one comparison, or listed extensions would be missed.
 */
#include "backup/block/BlockBackupConstants.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// In the order of registration.
const char* const kCompressedExtensions[] = {
    "jpg", "jpeg", "gif", "png", "dng", "crw", "cr2", "tif", "tiff", "mos", "raf",
    "k25", "kdc",  "dcr", "pxn", "mef", "mrw", "nef", "orf", "raw",  "pef", "srf",
    "sr2", "arw",  "mp3", "m4a", "wma", "flac", "ogg", "wav", "mpg", "mpeg", "mp4",
    "m4v", "wmv",  "avi", "mov", "zip", "7z",  "gz",  "bz2", "dmg", "rar"};

// ASCII only: the comparison must not depend on the process locale, or two
// installations could choose different block sizes for one file.
int CompareASCIINoCase(const char* a, const char* b) {
  // A shorter text sorts before its extension, "tif" before "tiff", because its ending 0 is the
  // smaller byte.
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y || x == 0) return x < y ? -1 : (x > y ? 1 : 0);
  }
}

}  // namespace

const char* BlockBackupConstants::GetFileExtension(const char* name) {
  if (name == nullptr) return "";
  // Dropping the folders first keeps "/a.b/file" from yielding "b/file".
  const char* slash = std::strrchr(name, '/');
  const char* base = slash != nullptr ? slash + 1 : name;
  const char* dot = std::strrchr(base, '.');
  // "a.tar.gz" gives "gz"; without a dot the result is the name's own terminating 0, still inside
  // name.
  return dot != nullptr ? dot + 1 : base + std::strlen(base);
}

BlockBackupConstantsV1::BlockBackupConstantsV1() : extensions(nullptr, 50, 25) {
  const char* sorted[std::size(kCompressedExtensions)];
  std::copy(std::begin(kCompressedExtensions), std::end(kCompressedExtensions), sorted);
  std::sort(std::begin(sorted), std::end(sorted),
            [](const char* a, const char* b) { return CompareASCIINoCase(a, b) < 0; });
  for (const char* extension : sorted) extensions.Add(extension);
}

bool BlockBackupConstantsV1::IsListedExtension(const char* extension) const {
  if (extension == nullptr) return false;
  int lo = 0;
  int hi = extensions.GetCount() - 1;
  while (lo <= hi) {
    // With 43 entries the first probe is index 21, "mp3"; "ZIP" sorts after it, so lo becomes 22.
    const int mid = (lo + hi) / 2;
    const int order = CompareASCIINoCase(extension, extensions.GetAt(mid));
    if (order == 0) return true;
    if (order < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return false;
}

void BlockBackupConstantsV1::GetBoundaryParameters(const char* extension, int32& minimum,
                                                   int32& mainDivisor, int32& maximum) const {
  // "JPG" gets a minimum of 231,936 and "txt" one of 14,843; null and "" match no entry and take
  // the defaults.
  if (IsListedExtension(extension)) {
    minimum = kListedMinimum;
    mainDivisor = kListedMainDivisor;
    maximum = kListedMaximum;
  } else {
    minimum = kDefaultMinimum;
    mainDivisor = kDefaultMainDivisor;
    maximum = kDefaultMaximum;
  }
}
