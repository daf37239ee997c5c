/*
 * Lists a folder through the port layer's directory search and walks trees by recursion. FindFirst
 * opens the search and FindNext continues it; both filter the raw entries and hand out the
 * finder's single record, which the next successful step overwrites. Search therefore gives
 * subfolders a separate finder, reports to the callbacks as it goes, and passes a stop request
 * back up as a false result. A null entry means either the end or a failure, and the stored error
 * tells which. The found-file record also converts itself to and from XML attributes.
 */
#include "foundation/files/TFileFinder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPath.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/strings/TamberUnicode.h"

namespace {

// UTF-16 units of a search text, the "\\?\" prefix and the NUL included.
constexpr int kSearchTextUnits = 1024;
// Taken off the buffer size in FindFirst, which leaves 1024 - 4 = 1020 units for the search text.
constexpr int kLongPathPrefixUnits = 4;
// Bytes of a child folder's path, NUL included.
constexpr int kChildPathBytes = 1024;
// Levels whose child finder and path buffer live on the walking thread's
// stack; deeper levels take them from the heap, which bounds the stack use
// of deep trees.
constexpr int kStackLevels = 32;

// The tests run left to right and stop at the NUL, so a one-character name is not read past its
// end. Names such as ".profile" or "..a" do not match.
bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// A link to a folder carries both attributes and so needs both flags to pass.
bool Accepts(const port::FindData& data, bool includeDirectories, bool includeReparsePoints) {
  const uint32 attributes = data.info.attributes;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (!includeDirectories || IsDotOrDotDot(data.name)) return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !includeReparsePoints) return false;
  return true;
}

// The target needs maxBytes + 1 bytes, as the NUL comes on top of the kept bytes: with a limit of
// 1024, a name of 1100 bytes keeps 1024 and gets its NUL at index 1024. The cut counts bytes, not
// characters.
void CopyName(char* target, const char* source, size_t maxBytes) {
  const size_t length = std::strlen(source);
  const size_t kept = length < maxBytes ? length : maxBytes;
  std::memcpy(target, source, kept);
  target[kept] = 0;
}

// A text that does not start with a number gives 0, and a value out of range is clamped to the
// nearest int64 limit by strtoll.
int64 ReadInt64(const TXMLElement& element, const char* name) {
  return std::strtoll(element.GetAttribute(name, "0"), nullptr, 10);
}

int32 ReadInt32(const TXMLElement& element, const char* name) {
  return static_cast<int32>(std::strtol(element.GetAttribute(name, "0"), nullptr, 10));
}

// Base 0 also takes "0x" hexadecimal and leading-zero octal texts. An unknown owner is saved as
// 4294967295, which reads back as the same -1.
uint32 ReadOwnerId(const TXMLElement& element, const char* name) {
  const char* text = element.GetAttribute(name, nullptr);
  if (text == nullptr) return static_cast<uint32>(-1);
  return static_cast<uint32>(std::strtoul(text, nullptr, 0));
}

// The stored form keeps only the low 32 bits of a time. Written and read as
// unsigned they cover 1970 to 2106; a signed reading would turn every time
// after January 2038 into one before 1970. Older writers put the same bits
// out signed ("%d"), and those negative texts still read as the same moment.
int64 ReadTime(const TXMLElement& element, const char* name) {
  return ParseUInt32Time(element.GetAttribute(name, "0"));
}

// The finder and path buffer with which one level enters its subfolders.
struct ChildLevel {
  TFileFinder finder;
  char path[kChildPathBytes];
};

// Builds the path of a subfolder; false when it does not fit, as a cut path
// would name a different folder.
bool MakeChildPath(const char* directory, const char* name, char* out) {
  const size_t directoryLength = std::strlen(directory);
  // A folder that already ends in a slash, such as the root, gets no second one: "/" and "etc"
  // give "/etc".
  const bool separator = directoryLength > 0 && directory[directoryLength - 1] != '/';
  const size_t total = directoryLength + (separator ? 1 : 0) + std::strlen(name);
  // The total leaves out the NUL, hence >=: a folder of 1000 bytes, a separator and a name of 22
  // bytes make 1023 and fit, while a name of 23 bytes makes 1024 and does not.
  if (total >= static_cast<size_t>(kChildPathBytes)) return false;
  std::memcpy(out, directory, directoryLength);
  size_t position = directoryLength;
  if (separator) out[position++] = '/';
  std::strcpy(out + position, name);
  return true;
}

// Walks one folder and recurses through Search. getChild decides where the child level is stored
// and creates it on first use, so a folder without subfolders to enter never builds one and
// siblings share it one after the other.
template <class GetChild>
bool SearchLevel(TFileFinder& finder, TFileFinderCallbacks& callbacks, const char* directory,
                 bool includeDirectories, bool includeReparsePoints, bool twoPass, int depth,
                 GetChild getChild) {
  const int passes = twoPass ? 2 : 1;
  // With two passes the folder is listed twice: pass 0 only reports, pass 1 only enters
  // subfolders. With one pass both happen in pass 0.
  const int recursingPass = twoPass ? 1 : 0;
  bool stop = false;
  bool firstPassComplete = false;
  for (int pass = 0; pass < passes && !stop; ++pass) {
    TFoundFile* entry = finder.FindFirst(directory, "*", includeDirectories, includeReparsePoints);
    while (entry != nullptr && !stop) {
      if (entry->IsDirectory()) {
        if (!IsDotOrDotDot(entry->name)) {
          if (pass == 0) callbacks.OnFoundDirectory(directory, entry, &stop);
          // Links are ruled out before ShouldDescend is asked. Both OnFoundDirectory and
          // ShouldDescend may set stop, so it is tested before and after the question.
          if (pass == recursingPass && !stop && !entry->IsReparsePoint() &&
              callbacks.ShouldDescend(directory, entry, &stop) && !stop) {
            ChildLevel* child = getChild();
            if (MakeChildPath(directory, entry->name, child->path)) {
              // The child has its own finder because entry points into this level's record and
              // this level's search is still open. child->path stays unchanged during the call, as
              // deeper levels write to their own buffers.
              stop = !child->finder.Search(callbacks, child->path, true, includeReparsePoints,
                                           twoPass, depth + 1);
            } else {
              callbacks.OnUnlistedDirectory(JoinPathWithSeparator(directory, entry->name, false),
                                            ENAMETOOLONG, &stop);
            }
          }
        }
      } else if (pass == 0) {
        callbacks.OnFoundFile(directory, entry, &stop);
      }
      // After a stop the entry stays non-null, so a null entry below means that the listing itself
      // ended.
      if (!stop) entry = finder.FindNext();
    }
    // A listing cut short by an error looks like the end of the folder; the
    // callbacks are told, once per folder, so that nothing is taken as gone.
    if (!stop && entry == nullptr && finder.GetLastError() != 0 &&
        (pass == 0 || firstPassComplete)) {
      callbacks.OnUnlistedDirectory(directory, finder.GetLastError(), &stop);
    }
    // Keeps the report to one per folder: if pass 0 failed and was reported, a failure in pass 1
    // is silent; if pass 0 was complete, a failure in pass 1 is new and is reported.
    firstPassComplete = pass == 0 && finder.GetLastError() == 0;
    // Needed after a stop, when the search is still open; after a normal end it does nothing.
    finder.FindClose();
  }
  return !stop;
}

}  // namespace

// ---- TFoundFile ------------------------------------------------------------

TFoundFile::TFoundFile()
    : attributes(0),
      size(0),
      deviceID(0),
      deviceFileID(0),
      modifiedTime(0),
      createTime(0),
      lastAccessTime(0),
      changeTime(0),
      uid(static_cast<uint32>(-1)),
      gid(static_cast<uint32>(-1)),
      nLinks(0),
      mode(0) {
  name[0] = 0;
}

TFoundFile::TFoundFile(const char* entryName, bool isDirectory, int64 entrySize,
                       int64 entryModifiedTime)
    : TFoundFile() {
  CopyName(name, entryName != nullptr ? entryName : "", kMaxNameBytes);
  size = entrySize;
  modifiedTime = entryModifiedTime;
  SetDirectory(isDirectory);
}

// Changes only the directory bit. The constant is widened to 64 bits before it is inverted, so the
// upper half of the attribute word survives the mask.
void TFoundFile::SetDirectory(bool isDirectory) {
  if (isDirectory) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attributes &= ~static_cast<int64>(FILE_ATTRIBUTE_DIRECTORY);
  }
}

// Relies on mode, which the XML form does not carry, so a fresh record loaded from XML answers
// false even for a link.
bool TFoundFile::IsSymbolicLink() const { return S_ISLNK(mode); }

int TFoundFile::GetNormalizedAttributes(bool isDirectory) const {
  return NormalizeFileAttributes(static_cast<int>(attributes), isDirectory);
}

bool TFoundFile::SetFromFindData(const port::FindData& data) {
  CopyName(name, data.name, kMaxNameBytes);
  attributes = data.info.attributes;
  size = data.info.size;
  modifiedTime = data.info.modifiedTime;
  createTime = data.info.createTime;
  lastAccessTime = data.info.lastAccessTime;
  changeTime = data.info.changeTime;
  uid = data.info.uid;
  gid = data.info.gid;
  mode = data.info.mode;
  return true;
}

// changeTime and mode are not written. The name is encoded first because file names may hold
// characters such as & or < that would break the markup.
void TFoundFile::SaveToXML(CStr& out) const {
  out += "<foundFile ";
  const CStr encodedName = XMLEncode(name);
  out.AppendFormat("fileName='%s' ", static_cast<const char*>(encodedName));
  out.AppendFormat("fileAttributes='%I64d' ", static_cast<long long>(attributes));
  out.AppendFormat("fileSize='%I64d' ", static_cast<long long>(size));
  out.AppendFormat("deviceID='%I64d' ", static_cast<long long>(deviceID));
  out.AppendFormat("deviceFileID='%I64d' ", static_cast<long long>(deviceFileID));
  out.AppendFormat("modifiedTime='%u' ", static_cast<unsigned>(UnixTimeToUInt32(modifiedTime)));
  out.AppendFormat("createTime='%u' ", static_cast<unsigned>(UnixTimeToUInt32(createTime)));
  out.AppendFormat("lastAccessTime='%u' ", static_cast<unsigned>(UnixTimeToUInt32(lastAccessTime)));
  out.AppendFormat("uid='%u' ", static_cast<unsigned>(uid));
  out.AppendFormat("gid='%u' ", static_cast<unsigned>(gid));
  out.AppendFormat("nLinks='%d' ", static_cast<int>(nLinks));
  out += "/>";
}

// Overwrites the fields that SaveToXML writes; changeTime and mode keep whatever the record held
// before.
void TFoundFile::LoadFromXML(const TXMLElement& element) {
  CopyName(name, element.GetAttribute("fileName", ""), kMaxNameBytes - 1);
  attributes = ReadInt64(element, "fileAttributes");
  size = ReadInt64(element, "fileSize");
  deviceID = ReadInt64(element, "deviceID");
  deviceFileID = ReadInt64(element, "deviceFileID");
  modifiedTime = ReadTime(element, "modifiedTime");
  createTime = ReadTime(element, "createTime");
  lastAccessTime = ReadTime(element, "lastAccessTime");
  nLinks = ReadInt32(element, "nLinks");
  uid = ReadOwnerId(element, "uid");
  gid = ReadOwnerId(element, "gid");
}

// ---- TFileFinder ------------------------------------------------------------

TFileFinder::TFileFinder()
    : includeDirectories_(false), includeReparsePoints_(false), searchHandle_(nullptr), lastError_(0) {}

// Also releases the search when an exception from a callback unwinds the walk.
TFileFinder::~TFileFinder() { FindClose(); }

TFoundFile* TFileFinder::FindFirst(const char* directory, const char* pattern,
                                   bool includeDirectories, bool includeReparsePoints) {
  if (directory == nullptr) directory = "";
  if (pattern == nullptr) pattern = "*";
  CStr searchPath(directory);
  if (!IsAbsolutePath(searchPath)) {
    searchPath = port::MakeAbsolutePath(directory);
    if (!IsAbsolutePath(searchPath)) {
      throw OVException(xAssertFailed, "TFileFinder", __LINE__, "TFileFinder::FindFirst",
                        "xAssertFailed", static_cast<const OVException*>(nullptr),
                        "IsAbsolutePath(searchPath)");
    }
  }

  // The search text (folder, separator, pattern) must fit the same buffer
  // as on every other platform, so that the same trees are searchable.
  CStr searchText(searchPath);
  if (!searchText.EndsWithChar('/')) searchText += '/';
  searchText += pattern;
  char16_t units[kSearchTextUnits];
  // The converted text serves only as a length check; the search below uses the UTF-8 folder and
  // pattern.
  if (!TamberUnicode::UTF8ToUTF16(searchText, units, kSearchTextUnits - kLongPathPrefixUnits)) {
    lastError_ = ENAMETOOLONG;
    return nullptr;
  }

  // A finder may be reused without closing it first; overwriting the handle would leak the earlier
  // search.
  FindClose();
  port::FindData data;
  // Library calls do not reset errno on success, so an older value could otherwise be taken for
  // the reason of a null handle.
  errno = 0;
  searchHandle_ = port::FindFirstEntry(searchPath, pattern, data);
  lastError_ = searchHandle_ == nullptr ? errno : 0;
  if (searchHandle_ == nullptr) return nullptr;
  // Kept for FindNext, which takes no flags of its own.
  includeDirectories_ = includeDirectories;
  includeReparsePoints_ = includeReparsePoints;
  current_.SetFromFindData(data);
  if (Accepts(data, includeDirectories_, includeReparsePoints_)) return &current_;
  // The first raw entry was filtered out, as "." would be, so the search goes on to the first
  // acceptable one.
  return FindNext();
}

TFoundFile* TFileFinder::FindNext() {
  // Leaves lastError_ alone, so the reason for the end is still there after repeated calls.
  if (searchHandle_ == nullptr) return nullptr;
  port::FindData data;
  while (port::FindNextEntry(searchHandle_, data)) {
    if (Accepts(data, includeDirectories_, includeReparsePoints_)) {
      current_.SetFromFindData(data);
      return &current_;
    }
  }
  // Read before FindClose, since closing may change errno.
  lastError_ = errno;
  FindClose();
  return nullptr;
}

// Can be called repeatedly, as the handle is cleared. The last error and the current record stay
// readable.
void TFileFinder::FindClose() {
  if (searchHandle_ != nullptr) {
    port::FindCloseEntry(searchHandle_);
    searchHandle_ = nullptr;
  }
}

// includeDirectories matters beyond reporting: without it the start folder's subfolders are
// filtered out before the walk sees them, so nothing below that folder is visited.
bool TFileFinder::Search(TFileFinderCallbacks& callbacks, const char* directory,
                         bool includeDirectories, bool includeReparsePoints, bool twoPass,
                         int depth) {
  // Depths 0 to 31 take this branch; from 32 on the child level comes from the heap.
  if (depth < kStackLevels) {
    std::optional<ChildLevel> child;
    return SearchLevel(*this, callbacks, directory, includeDirectories, includeReparsePoints,
                       twoPass, depth, [&child]() -> ChildLevel* {
                         // Built for the first subfolder entered and reused for the later ones.
                         if (!child) child.emplace();
                         return &*child;
                       });
  }
  // Frees the child level on return and also when a callback throws.
  std::unique_ptr<ChildLevel> child;
  return SearchLevel(*this, callbacks, directory, includeDirectories, includeReparsePoints,
                     twoPass, depth, [&child]() -> ChildLevel* {
                       if (!child) child = std::make_unique<ChildLevel>();
                       return child.get();
                     });
}
