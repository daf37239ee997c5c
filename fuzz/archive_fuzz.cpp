// The unpack paths of the three archivers (a downloaded copy of a vault's
// database) and the inflate helper (the relay gateway's frames).
//
// Input: selector byte (zip, gzip or bzip2 reader), archive bytes. The bytes
// are also inflated as a zlib stream. Checked beyond the sanitizers: a read
// ends or fails with the archive error, never another exception; what
// deflating writes, inflating reads back.
#include <memory>
#include <string>

#include "foundation/archive/TBz2Archiver.h"
#include "foundation/archive/TGzArchiver.h"
#include "foundation/archive/TZipArchiver.h"
#include "foundation/archive/TamberZipUtil.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// Highly compressible input may expand a long way; past this much a read is
// stopped (a large database is no fault) to keep each input quick.
constexpr int64 kMaxExpandedBytes = 16 * 1024 * 1024;
constexpr int kInflateLimit = 1024 * 1024;

std::unique_ptr<TArchiverBase> MakeArchiver(unsigned kind) {
  switch (kind) {
    case 0:
      return std::make_unique<TZipArchiver>();
    case 1:
      return std::make_unique<TGzArchiver>();
    default:
      return std::make_unique<TBz2Archiver>();
  }
}

void Unpack(unsigned kind, const std::string& bytes) {
  const CStr path = fuzz::WriteRunFile("archive", bytes).c_str();
  std::unique_ptr<TArchiverBase> archiver = MakeArchiver(kind);
  static char buffer[65536];
  try {
    archiver->OpenArchive(path, ArchiveMode::Read);
    int64 total = 0;
    for (;;) {
      const int64 n = archiver->Read(buffer, sizeof buffer);
      FUZZ_CHECK(n >= 0 && n <= static_cast<int64>(sizeof buffer), "read of %lld bytes", static_cast<long long>(n));
      if (n == 0) break;
      total += n;
      if (total > kMaxExpandedBytes) break;
    }
    FUZZ_CHECK(archiver->GetBytesRead() == total, "bytes read counted as %lld, returned %lld",
               static_cast<long long>(archiver->GetBytesRead()), static_cast<long long>(total));
    archiver->CloseArchive();
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xFileDecompressFailed || e.GetCode() == xFileOpenFailed,
               "unpacking failed with %d (%s)", e.GetCode(), static_cast<const char*>(e.GetChainText()));
    try {
      archiver->CloseArchive();
    } catch (OVException&) {
    }
  }
}

void Inflate(const std::string& bytes) {
  const CStr data = fuzz::BytesToCStr(bytes);
  try {
    const CStr expanded = InflateCStr(data, kInflateLimit);
    FUZZ_CHECK(expanded.Len() <= kInflateLimit, "inflated past the limit");
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xDeflateError, "inflating failed with %d", e.GetCode());
  }
  const CStr packed = DeflateCStr(data);
  const CStr unpacked = InflateCStr(packed, static_cast<int>(bytes.size()) + 1);
  FUZZ_CHECK(unpacked.EqualsCStr(data), "deflated bytes do not inflate back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned kind = fuzz::TakeSelector(data, size, 3);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Unpack(kind, bytes);
  Inflate(bytes);
  return 0;
}
