// The consistency check of the path-named disks (OrvaneSimple.h).
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "config/OVConfiguration.h"
#include "disk/OperationTypes.h"
#include "disk/formats/OrvaneSimple.h"
#include "foundation/containers/TamberBlockPool.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberText.h"
#include "net/BaseStorageRequest.h"

namespace {

// The directory set keeps its strings in one pool, freed at once at the end.
constexpr int kDirectorySetPoolBlock = 65500;
constexpr size_t kDirectorySetBuckets = 500;

// AppleDouble (RFC 1740) header fields of a "._" file.
constexpr int kEntryCountOffset = 24;
// In this layout the header takes 26 bytes and each entry 12: an ID, an offset and a length of 4
// bytes each. The first entry's offset field is therefore at 26 + 4 = 30, and with one entry the
// data begins at 26 + 12 = 38, giving 38 + 32 = 70 bytes. A second entry moves the data to 50 and
// the end to 82, so these offsets and the two size constants of OrvaneSimple change together.
constexpr int kFirstEntryOffsetField = 30;
constexpr int kFinderInfoOldOffset = 38;
constexpr int kFinderInfoNewOffset = 50;
constexpr int kFinderInfoLength = 32;
constexpr unsigned kResourceForkEntryID = 2;

// Writes byte by byte, so neither the host's byte order nor the alignment of out matters; offset
// 30 is not a multiple of 4. The value 82 becomes 00 00 00 52 in hexadecimal.
void PutBigEndian32(unsigned char* out, unsigned value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// The bytes of a read through the disk, kept up to a limit.
struct ForkReadBuffer {
  unsigned char data[OrvaneSimple::kShortAppleDoubleSize];
  int64 received = 0;
};

// May be called repeatedly for one read, as the position lives in the buffer. Bytes beyond the
// limit are dropped but still counted, which lets FixResourceFork tell a longer file from a short
// one: a file of 82 bytes ends with received at 82 and only its first 70 bytes kept.
void OnForkData(const char* data, int length, const NetworkReadContext* readContext, void* context) {
  (void)readContext;
  ForkReadBuffer* buffer = static_cast<ForkReadBuffer*>(context);
  for (int i = 0; i < length; ++i, ++buffer->received) {
    if (buffer->received < OrvaneSimple::kShortAppleDoubleSize) buffer->data[buffer->received] = data[i];
  }
}

struct ForkWriteSource {
  const unsigned char* data = nullptr;
  int size = 0;
  int given = 0;
};

// Hands out the next piece, at most capacity bytes, and returns false with *length untouched once
// nothing remains. With 82 bytes and a capacity of 50 the calls give 50, then 32, then false.
bool GiveForkData(char* buffer, int* length, int capacity, void* context) {
  ForkWriteSource* source = static_cast<ForkWriteSource*>(context);
  const int n = source->size - source->given < capacity ? source->size - source->given : capacity;
  if (n <= 0) return false;
  std::memcpy(buffer, source->data + source->given, static_cast<size_t>(n));
  source->given += n;
  *length = n;
  return true;
}

// What one check has found so far.
struct SimpleCheckState {
  OrvaneSimple* disk = nullptr;
  ActiveOperation* operation = nullptr;
  int issues = 0;
  int fixed = 0;
  int files = 0;
  int dirs = 0;
  int attributeObjects = 0;
  int64 totalSize = 0;
  // Objects met in the current pass.
  int foundInPass = 0;
  TamberBlockPool pool{kDirectorySetPoolBlock};
  // The views own no characters; they point into pool, which has to live as long as the set is
  // used.
  std::unordered_set<std::string_view> directories;

  bool Known(const char* path) const { return directories.count(std::string_view(path)) != 0; }
  // True only for a path not seen before, which callers use to count a directory once. The path is
  // copied into the pool first because the set must not refer to the caller's string.
  bool Remember(const char* path) { return directories.insert(std::string_view(pool.StrDup(path))).second; }
};

// Every ancestor of path that is not yet known gets its placeholder,
// highest first, until the parent is known (the root always is).
void CreateMissingParents(SimpleCheckState& state, const CStr& path) {
  const CStr parent = GetParentPath(path, '/');
  while (!state.Known(parent)) {
    CStr missing = parent;
    // Climbs until the next parent up is known, so missing ends as the highest gap. With only the
    // root known, an object at a/b/c/f makes the outer loop write a, then a/b, then a/b/c. The
    // climb ends because the root was remembered before the scan.
    for (CStr up = GetParentPath(missing, '/'); !state.Known(up); up = GetParentPath(missing, '/')) missing = up;
    try {
      state.disk->WritePlaceholderFile(state.disk->GetObjectName(missing, false));
    } catch (OVException& e) {
      ++state.issues;
      OV_REPORT_ERROR(3, 1, &e, "Failed to create missing directory: %s", static_cast<const char*>(missing));
      // Gives up on the lower levels too, since their parent is still missing. The directory is
      // not remembered, so the next object below it tries again and may count another issue.
      return;
    }
    ++state.dirs;
    ++state.fixed;
    state.Remember(missing);
    if (g_debugLevel >= 1) {
      OVException notice(xMissingDirCreated, __FILE__, __LINE__, OV_FUNCTION, "xMissingDirCreated",
                         static_cast<const OVException*>(nullptr),
                         static_cast<const char*>(OVFormatMessage("Orphaned file: %s", static_cast<const char*>(path))));
      TDebugLogLock lock;
      ReportError(0, &notice, "Created missing directory: %s", static_cast<const char*>(missing));
    }
  }
}

// Sorts one listed name by type and repairs what it implies. Failures are counted and reported
// here instead of being thrown, so one bad object does not end the scan.
void CheckOneObject(SimpleCheckState& state, const char* objectName, int64 size) {
  int type = OrvaneSimple::kFileObject;
  CStr path;
  try {
    path = state.disk->GetPathFromObjectName(OrvaneSimple::kListedObject, objectName, &type, nullptr);
  } catch (OVException& e) {
    ++state.issues;
    OV_REPORT_ERROR(3, 1, &e, "Invalid file name: %s", objectName);
    return;
  }
  try {
    state.disk->CheckInvalidHexChars(objectName);
    if (!IsValidUTF8(path)) OV_THROW(xInvalidFilename, "Invalid UTF8 sequence");
  } catch (OVException& e) {
    // Counted, and still looked at with the path it gave.
    ++state.issues;
    OV_REPORT_ERROR(3, 1, &e, "Invalid file name: %s", objectName);
  }
  // An empty path means the name is not part of the disk. The test comes after the name checks, so
  // such an object can still have been counted as an issue.
  if (path.IsEmpty()) return;

  // Attributes objects are left out: only a file or a directory placeholder causes parents to be
  // written.
  if (type == OrvaneSimple::kDirectoryObject || type == OrvaneSimple::kFileObject) CreateMissingParents(state, path);
  if (type == OrvaneSimple::kDirectoryObject) {
    // A placeholder that CreateMissingParents wrote may turn up later in the same scan; it is
    // already in the set then and is not counted twice.
    if (state.Remember(path)) ++state.dirs;
  } else if (type == OrvaneSimple::kFileObject) {
    ++state.files;
    state.totalSize += size;
    const char* name = GetFileNameFromPath(path);
    if (size == OrvaneSimple::kShortAppleDoubleSize && std::strncmp(name, "._", 2) == 0) {
      try {
        // False means the content read was no longer the short form; that counts neither as a
        // repair nor as an issue.
        if (state.disk->FixResourceFork(path)) {
          ++state.fixed;
          if (g_debugLevel >= 1) {
            OVException notice(xResourceForkFixed, __FILE__, __LINE__, OV_FUNCTION, "xResourceForkFixed",
                               static_cast<const OVException*>(nullptr), static_cast<const char*>(path));
            TDebugLogLock lock;
            ReportError(0, &notice, "Updated resource fork: %s", static_cast<const char*>(path));
          }
        }
      } catch (OVException& e) {
        ++state.issues;
        OV_REPORT_ERROR(3, 1, &e, "Resource fork update failed: %s", static_cast<const char*>(path));
      }
    }
  } else {
    ++state.attributeObjects;
  }
}

// Returns true throughout, so a page is always worked through; cancellation is looked at between
// pages by the caller. Prefixes do not raise foundInPass, so they do not keep a pass from counting
// as empty.
bool OnCheckObject(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                   void* userData) {
  (void)modifiedTime;
  (void)etag;
  SimpleCheckState* state = static_cast<SimpleCheckState*>(userData);
  if (isPrefix) return true;
  ++state->foundInPass;
  CheckOneObject(*state, name, size);
  state->operation->AddProgress(1, -1);
  return true;
}

}  // namespace

// Runs the listing passes over one shared state, which OnCheckObject fills object by object. The
// four results are set on both ways out, including before a listing failure is rethrown, so the
// caller can still report the repairs made.
void OrvaneSimple::RunConsistencyCheckInternal(int* issues, int* fixed, int* files, int* dirs, bool depthPrefixed) {
  CallScope call(this);
  CStr title("Online Disk: ");
  if (bucketConfig != nullptr) title += bucketConfig->GetDisplayName();
  ActiveOperation operation(&activeOperations, kOpChkDsk, title);
  SimpleCheckState state;
  state.disk = this;
  state.operation = &operation;
  state.directories.reserve(kDirectorySetBuckets);
  // The root is there from the start: listing it writes its placeholder
  // when missing, so the check leaves "0.dir" alone.
  state.Remember("");
  try {
    int emptyPasses = 0;
    for (int pass = 0; !operation.IsCancelled(); ++pass) {
      // Lower levels come first, so their directories are already in the set when deeper objects
      // look for their parents. Without depth prefixes the empty prefix covers the whole bucket in
      // a single pass.
      const CStr prefix = depthPrefixed ? CStr::FromFormat("%d.", pass) : CStr();
      state.foundInPass = 0;
      // Each pass starts with an empty marker; the listing moves it on, and an empty marker after
      // a page means that the pass is complete.
      CStr marker;
      do {
        storage->GetObjectListCB(prefix, OnCheckObject, &state, &marker, kCheckPageSize, nullptr);
      } while (marker.NotEmpty() && !operation.IsCancelled());
      if (!depthPrefixed) break;
      // Only consecutive empty passes count. If the last objects are at level 2, passes 3 to 7 are
      // empty and the scan ends after pass 7; a gap of four levels is still crossed.
      emptyPasses = state.foundInPass == 0 ? emptyPasses + 1 : 0;
      if (emptyPasses >= kEmptyPassesToStop) break;
    }
  } catch (OVException& e) {
    *issues = state.issues;
    *fixed = state.fixed;
    *files = state.files;
    *dirs = state.dirs;
    if (state.fixed > 0) ClearDirectoryCache();
    OV_RETHROW(e);
  }
  *issues = state.issues;
  *fixed = state.fixed;
  *files = state.files;
  *dirs = state.dirs;
  // Listings cached before the scan may lack the placeholders just written.
  if (state.fixed > 0) ClearDirectoryCache();
  if (g_debugLevel >= 1) {
    const CStr sizeText = CStr::FromFormat("%I64d bytes", state.totalSize);
    OVException summary(xConsistencyCheck, __FILE__, __LINE__, OV_FUNCTION, "xConsistencyCheck",
                        static_cast<const OVException*>(nullptr),
                        static_cast<const char*>(OVFormatMessage("%d dirs, %d files, %d attrs, %s total size",
                                                                 state.dirs, state.files, state.attributeObjects,
                                                                 static_cast<const char*>(sizeText))));
    TDebugLogLock lock;
    // state.issues holds only what is left, so the repairs are added for the number found: 2 left
    // and 3 repaired are logged as 5 found, 3 fixed.
    ReportError(0, &summary, "Consistency Check Complete (%d issues found, %d fixed)", state.issues + state.fixed,
                state.fixed);
  }
}

// The whole file is read and converted in memory before the write starts, so a failed read leaves
// the stored file as it was.
bool OrvaneSimple::FixResourceFork(const char* path) {
  try {
    ForkReadBuffer buffer;
    ReadFile(path, OnForkData, &buffer, true, true, 0);
    // Changed since it was listed: not the short form any more.
    if (buffer.received != kShortAppleDoubleSize) return false;
    unsigned char full[kFullAppleDoubleSize];
    CompleteAppleDouble(buffer.data, full);
    ForkWriteSource source;
    source.data = full;
    source.size = kFullAppleDoubleSize;
    WriteFile(path, kFullAppleDoubleSize, GiveForkData, &source, true, true, nullptr, nullptr, nullptr, 0, nullptr);
    return true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// in and out must be separate buffers: the new entry is written over bytes 38 to 49 of out, where
// in still holds Finder information that is copied last.
void OrvaneSimple::CompleteAppleDouble(const unsigned char* in, unsigned char* out) {
  // Carries over the header and the first entry, whose ID and length stay valid; only the entry
  // count and that entry's offset are then replaced.
  std::memcpy(out, in, kFinderInfoOldOffset);
  out[kEntryCountOffset] = 0;
  out[kEntryCountOffset + 1] = 2;
  PutBigEndian32(out + kFirstEntryOffsetField, kFinderInfoNewOffset);
  PutBigEndian32(out + kFinderInfoOldOffset, kResourceForkEntryID);
  PutBigEndian32(out + kFinderInfoOldOffset + 4, kFullAppleDoubleSize);
  PutBigEndian32(out + kFinderInfoOldOffset + 8, 0);
  std::memcpy(out + kFinderInfoNewOffset, in + kFinderInfoOldOffset, kFinderInfoLength);
}
