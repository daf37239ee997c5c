// The found-file record and the local directory finder.
//
// TFoundFile describes one entry: of a local folder (filled by TFileFinder),
// of a remote bucket listing (the listing callbacks fill name, directory flag,
// size and time), or of a file opened for backup. Its XML form, the
// "foundFile" element, carries operation-log file lists to the monitor.
//
// TFileFinder enumerates one folder with UTF-8 names and, through Search,
// walks a tree and reports what it finds to a TFileFinderCallbacks object.
// Symbolic links carry the REPARSE_POINT attribute (plus DIRECTORY when they
// point at a folder) and are never entered, so link loops end the walk of
// that branch. A finder is used by one thread at a time.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberList.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/TamberPort.h"

class TXMLElement;

class TFoundFile : public TamberListLinks<TFoundFile> {
 public:
  // Room for a name of kMaxNameBytes bytes and its NUL.
  static constexpr int kMaxNameBytes = 1024;

  // Empty name; attributes, size, device ids, times and nLinks 0; uid and
  // gid -1 (unknown).
  TFoundFile();
  // As the default, then at most kMaxNameBytes bytes of name, size,
  // modifiedTime and the DIRECTORY attribute set or cleared.
  TFoundFile(const char* name, bool isDirectory, int64 size, int64 modifiedTime);

  int64 GetAttributes() const { return attributes; }
  void SetDirectory(bool isDirectory);
  bool IsDirectory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool IsReparsePoint() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  // True for a symbolic link found in a local folder.
  bool IsSymbolicLink() const;
  // The POSIX mode of a local entry (0 when unknown, as for listing entries).
  uint32 GetMode() const { return mode; }
  // NormalizeFileAttributes of the attribute word.
  int GetNormalizedAttributes(bool isDirectory) const;

  // Takes name (at most kMaxNameBytes bytes), attributes, size, the three
  // times, owner, group and mode from a directory search entry; the device
  // ids and nLinks keep their values. Always true.
  bool SetFromFindData(const port::FindData& data);

  // Appends "<foundFile fileName='...' fileAttributes='...' ... />"; the
  // times keep only their low 32 bits, written unsigned (1970 to 2106).
  void SaveToXML(CStr& out) const;
  // Reads the record from the attributes of a "foundFile" element (names
  // compared without regard to case; absent numbers read as 0, an absent uid
  // or gid as -1). Times read as unsigned 32-bit, so a negative text of an
  // older signed writer names the same moment after 2038. Never fails.
  void LoadFromXML(const TXMLElement& element);

  // Fields, read and filled directly by the listing code.
  char name[kMaxNameBytes + 1];
  int64 attributes;      // Windows attribute word
  int64 size;            // bytes
  int64 deviceID;        // volume id, set only from an open file
  int64 deviceFileID;    // file id within the volume, same source
  int64 modifiedTime;    // Unix seconds
  int64 createTime;
  int64 lastAccessTime;
  // Unix seconds of the last change of the entry's data or metadata (mode,
  // owner, links, extended attributes); 0 when unknown, as for listings.
  int64 changeTime;
  uint32 uid;            // POSIX owner, -1 when unknown
  uint32 gid;
  int32 nLinks;          // hard links, set only from an open file
  uint32 mode;           // POSIX mode of a local entry, 0 when unknown
};

// What TFileFinder::Search reports to. Any operation may set *stop to end
// the whole search. parentPath is the folder the entry was found in.
class TFileFinderCallbacks {
 public:
  virtual ~TFileFinderCallbacks() = default;
  virtual void OnFoundFile(const char* parentPath, TFoundFile* entry, bool* stop) = 0;
  virtual void OnFoundDirectory(const char* parentPath, TFoundFile* entry, bool* stop) = 0;
  // Whether to walk into this folder.
  virtual bool ShouldDescend(const char* parentPath, TFoundFile* entry, bool* stop) = 0;
  // A folder the walk had to list (the start folder, or one ShouldDescend
  // let in) whose entries it could not read in full: error is the errno of
  // the failure, ENAMETOOLONG when its path does not fit. Callers that
  // delete what they no longer see must not take such a folder for an empty
  // one. Does nothing unless overridden.
  virtual void OnUnlistedDirectory(const char* path, int error, bool* stop) {
    (void)path;
    (void)error;
    (void)stop;
  }
};

class TFileFinder {
 public:
  TFileFinder();
  // Closes an open search.
  ~TFileFinder();
  TFileFinder(const TFileFinder&) = delete;
  TFileFinder& operator=(const TFileFinder&) = delete;

  // Starts a search for pattern (shell wildcards; "*" for all) in directory
  // (made absolute against the current folder when relative) and returns the
  // first accepted entry: folders only with includeDirectories, "." and ".."
  // never, links only with includeReparsePoints. Null when there is none or
  // the search cannot start (missing or unreadable folder, a search text of
  // more than 1024 UTF-16 units). The result is the finder's own record,
  // overwritten by the next call. Throws 89 "xAssertFailed" when the folder
  // cannot be made absolute.
  TFoundFile* FindFirst(const char* directory, const char* pattern, bool includeDirectories,
                        bool includeReparsePoints);
  // The next accepted entry, or null at the end (the search is then closed).
  TFoundFile* FindNext();
  // Closes the search when one is open; for owners that stop early.
  void FindClose();
  // Why the last FindFirst or FindNext returned null: 0 at the end of a
  // folder read in full (also an empty one), else the errno of the failed
  // open or read (ENAMETOOLONG for a search text that does not fit).
  int GetLastError() const { return lastError_; }

  // Walks the tree below directory. In each folder every entry is reported
  // (OnFoundFile, or OnFoundDirectory for folders when includeDirectories);
  // a folder that is not a link is entered when ShouldDescend agrees. Below
  // the top level folders are always included. twoPass reports all entries
  // of a folder before entering any subfolder; otherwise the walk is depth
  // first in enumeration order. A subfolder whose path would exceed 1023
  // bytes is not entered. A folder that cannot be listed in full, and a
  // subfolder that is not entered for its length, go to OnUnlistedDirectory.
  // False when a callback set *stop. Exceptions of the callbacks pass
  // through. Callers pass depth 0.
  bool Search(TFileFinderCallbacks& callbacks, const char* directory, bool includeDirectories,
              bool includeReparsePoints, bool twoPass, int depth);

 private:
  bool includeDirectories_;
  bool includeReparsePoints_;
  TFoundFile current_;
  port::DirectorySearch* searchHandle_;
  int lastError_;
};
