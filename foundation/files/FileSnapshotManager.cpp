// Backup and restore of single files through the callback interfaces.
#include "foundation/files/FileSnapshotManager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/BackupStream.h"

namespace {

constexpr uint32 kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A stored metadata stream longer than this is not one of ours: the longest
// real one (every extended attribute at its size limit) stays far below, and
// a damaged length must not make the restore allocate without bound.
constexpr uint64 kMaxMetadataLength = 64ull << 20;

CStr SystemErrorMessage(const char* prefix, int error) {
  return CStr::FromFormat("%s%s (%d)", prefix, static_cast<const char*>(GetSystemErrorText(error)),
                          error);
}

// Closes a handle, removes a temporary entry and a folder that this call
// created, unless the work reached its end.
struct RestoreCleanup {
  FileHandle handle = INVALID_FILE_HANDLE;
  CStr tempPath;
  CStr createdFolder;

  ~RestoreCleanup() {
    if (handle != INVALID_FILE_HANDLE) FileSnapshotManager::CloseFileHandle(handle);
    if (tempPath.NotEmpty()) port::RemoveEntryQuietly(tempPath);
    if (createdFolder.NotEmpty()) RemoveDirUTF8(createdFolder);
  }
};

struct HandleCloser {
  FileHandle handle = INVALID_FILE_HANDLE;
  ~HandleCloser() {
    if (handle != INVALID_FILE_HANDLE) FileSnapshotManager::CloseFileHandle(handle);
  }
};

// The entry itself for reading: files and folders readable, a symbolic link
// as a describable handle (its data is its target, carried as metadata).
FileHandle OpenForBackup(const char* path) {
  FileHandle h = CreateFileUTF8(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_FILE_HANDLE && errno == ELOOP) h = port::OpenEntryWithoutFollowing(path);
  return h;
}

// Writes all of count bytes of restored data.
void BackupWriteHelper(FileHandle h, const char* data, int count) {
  const int written = FileSnapshotManager::WriteHandle(data, count, h);
  if (written < 0) {
    const int error = errno;
    OV_THROW(xFileWriteFailed, static_cast<const char*>(
                                   SystemErrorMessage("RestoreFile:BackupWrite failed: ", error)));
  }
  if (written != count) {
    OV_THROW_FORMAT(xFileWriteFailed,
                    "BackupFile:BackupWrite failed to write requested length (%d/%d)", written,
                    count);
  }
}

// Reads what the source still has after the announced data; a source that
// gives more is out of step with its own length.
void CheckForExcessData(IRestoreCallback& source, char* buffer) {
  int64 excess = 0;
  for (;;) {
    const int n = source.ReadFileData(buffer, kBackupBlockSize);
    if (n <= 0) break;
    excess += n;
  }
  if (excess > 0) OV_THROW_FORMAT(xExcessRestoreData, "%I64d", excess);
}

// The description of an open entry, which both the attribute pairs and the
// data step of a backup read; "BackupFileAttributes failed: " on failure.
port::FileInfo DescribeForBackup(FileHandle h) {
  port::FileInfo info;
  if (!port::GetHandleFileInfo(h, nullptr, info)) {
    const int error = errno;
    OV_THROW(xFileReadFailed, static_cast<const char*>(
                                  SystemErrorMessage("BackupFileAttributes failed: ", error)));
  }
  return info;
}

void SendAttributePairs(const port::FileInfo& info, IBackupCallback& sink) {
  // "%u": the stored pairs hold the low 32 bits, as every reader expects.
  sink.SetAttribute("wattr", CStr::FromFormat("%u", info.attributes));
  sink.SetAttribute("mtime", CStr::FromFormat("%u", static_cast<uint32>(info.modifiedTime)));
  sink.SetAttribute("ctime", CStr::FromFormat("%u", static_cast<uint32>(info.createTime)));
  sink.SetAttribute("atime", CStr::FromFormat("%u", static_cast<uint32>(info.lastAccessTime)));
}

// Moves count bytes through read or write (transfer), going on after an
// interruption or a partial transfer. The bytes moved (fewer only when
// transfer reports 0: the end of the file), or -1 with errno.
template <typename Byte, typename Transfer>
int TransferAll(Byte* p, int count, Transfer transfer) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  int done = 0;
  while (done < count) {
    const ssize_t n = transfer(p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

}  // namespace

FileSnapshotManager::FileSnapshotManager(bool useSnapshots)
    : library(nullptr),
      createSnapshot(nullptr),
      deleteSnapshot(nullptr),
      snapshotContext(0),
      snapshotDrive{},
      snapshotVolumePath{},
      snapshotsAvailable(false) {
  if (useSnapshots) {
    OV_DEBUG_PRINT(5,
                   "Backup: No volume snapshot library on this platform; files are read from the "
                   "live file system");
  }
}

// No snapshot library is ever loaded here, so there is no snapshot to
// release.
FileSnapshotManager::~FileSnapshotManager() = default;

CStr FileSnapshotManager::AttemptSnapshot(const char* path) {
  // snapshotsAvailable stays false on this platform: every path is read
  // from the live file system.
  OV_DEBUG_PRINT(5, "Backup: Volume snapshots not enabled for \"%s\"", path);
  return CStr(path);
}

FileHandle FileSnapshotManager::OpenSnapshotOrOriginal(const char* path, bool forRead) {
  constexpr uint32 kFlags =
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL;
  if (!forRead) return CreateFileUTF8(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS, kFlags);
  const CStr openPath = AttemptSnapshot(path);
  FileHandle h = CreateFileUTF8(openPath, GENERIC_READ, kShareAll, OPEN_EXISTING, kFlags);
  if (h == INVALID_FILE_HANDLE && !openPath.Equals(path)) {
    h = CreateFileUTF8(path, GENERIC_READ, kShareAll, OPEN_EXISTING, kFlags);
  }
  return h;
}

FileHandle FileSnapshotManager::OpenUTF8(const char* path, bool forRead) {
  FileHandle h = OpenSnapshotOrOriginal(path, forRead);
  if (h != INVALID_FILE_HANDLE) return h;
  const int error = errno;
  // The file systems that refuse characters in names (FAT, NTFS through
  // FUSE, and those that enforce UTF-8) answer with these.
  if (error == EILSEQ || error == EINVAL) {
    OV_THROW(xInvalidFilename, "The filename contains characters that are not valid on Windows.");
  }
  OV_THROW(xFileOpenFailed, static_cast<const char*>(SystemErrorMessage("", error)));
}

void FileSnapshotManager::TestFileReadable(FileHandle h) {
  char probe[1024];
  if (ReadHandle(probe, sizeof probe, h) < 0) {
    const int error = errno;
    OV_THROW(xFileReadFailed, static_cast<const char*>(SystemErrorMessage("", error)));
  }
  lseek(h, 0, SEEK_SET);
}

bool FileSnapshotManager::GetFoundFileInfo(const char* path, TFoundFile& out) {
  HandleCloser closer;
  closer.handle = OpenSnapshotOrOriginal(path, true);
  if (closer.handle == INVALID_FILE_HANDLE && errno == ELOOP) {
    closer.handle = port::OpenEntryWithoutFollowing(path);
  }
  if (closer.handle == INVALID_FILE_HANDLE) {
    const int error = errno;
    OV_DEBUG_PRINT(3, "FileSnapshotManager: Could not open file to get file information. %s (%d)",
                   static_cast<const char*>(GetSystemErrorText(error)), error);
    return false;
  }
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  port::FileInfo info;
  if (!port::GetHandleFileInfo(closer.handle, name, info)) {
    const int error = errno;
    OV_DEBUG_PRINT(3, "FileSnapshotManager: Could not read file information. %s (%d)",
                   static_cast<const char*>(GetSystemErrorText(error)), error);
    return false;
  }
  const size_t nameLength = std::min<size_t>(std::strlen(name), 1023);
  std::memcpy(out.name, name, nameLength);
  out.name[nameLength] = 0;
  out.attributes = info.attributes;
  out.modifiedTime = info.modifiedTime;
  out.createTime = info.createTime;
  out.lastAccessTime = info.lastAccessTime;
  out.changeTime = info.changeTime;
  out.deviceID = static_cast<int64>(info.device);
  out.deviceFileID = static_cast<int64>(info.inode);
  out.size = info.size;
  out.nLinks = static_cast<int32>(info.links);
  // The mode tells a link from what it points at.
  out.mode = info.mode;
  return true;
}

void FileSnapshotManager::BackupFileAttributes(FileHandle h, IBackupCallback& sink) {
  SendAttributePairs(DescribeForBackup(h), sink);
}

void FileSnapshotManager::BackupFile(int fileType, const char* path, IBackupCallback& sink,
                                     int options) {
  HandleCloser closer;
  try {
    const CStr openPath = AttemptSnapshot(path);
    CStr usedPath = openPath;
    closer.handle = OpenForBackup(openPath);
    if (closer.handle == INVALID_FILE_HANDLE && !openPath.Equals(path)) {
      usedPath = path;
      closer.handle = OpenForBackup(path);
    }
    if (closer.handle == INVALID_FILE_HANDLE) {
      const int error = errno;
      OV_THROW(xFileOpenFailed, static_cast<const char*>(SystemErrorMessage("", error)));
    }
    const FileHandle h = closer.handle;

    // One description serves the attribute pairs, the kind of entry and the
    // size of its data.
    const port::FileInfo info = DescribeForBackup(h);
    SendAttributePairs(info, sink);

    if ((options & kStreamOptionNoMetadata) != kStreamOptionNoMetadata) {
      port::EntryMetadata metadata;
      if (!port::CaptureMetadata(h, usedPath, (options & kStreamOptionNoSecurity) == 0,
                                 metadata)) {
        const int error = errno;
        OV_THROW(xFileReadFailed,
                 static_cast<const char*>(SystemErrorMessage("BackupRead failed: ", error)));
      }
      std::string stream;
      port::EncodeMetadata(metadata, stream);
      sink.BeginMetadata(0);
      for (size_t at = 0; at < stream.size(); at += kBackupBlockSize) {
        const size_t chunk = std::min<size_t>(stream.size() - at, kBackupBlockSize);
        sink.WriteMetadata(stream.data() + at, static_cast<int>(chunk));
      }
    }

    // A folder or a link has no data of its own, whatever type the caller
    // took it for.
    const bool hasData = (options & kStreamOptionNoData) == 0 && (fileType & kFileTypeDirectory) == 0 &&
                         (info.attributes & (FILE_ATTRIBUTE_DIRECTORY |
                                             FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (hasData) {
      const int64 size = info.size;
      if (size > 0) {
        sink.BeginFileData();
        if (lseek(h, 0, SEEK_SET) != 0) {
          const int error = errno;
          OV_THROW(xFileReadFailed, static_cast<const char*>(SystemErrorMessage(
                                        "BackupFile:SetFilePointer failed: ", error)));
        }
        // Not cleared first: a backup of many small files would spend more
        // on zeroing the buffer than on reading them.
        const std::unique_ptr<char[]> buffer(new char[kBackupBlockSize]);
        int64 done = 0;
        for (;;) {
          const int n = ReadHandle(buffer.get(), kBackupBlockSize, h);
          if (n < 0) {
            const int error = errno;
            OV_THROW(xFileReadFailed,
                     static_cast<const char*>(SystemErrorMessage("ReadFile failed: ", error)));
          }
          if (n == 0) break;
          done += n;
          sink.WriteFileData(buffer.get(), n, size - done);
        }
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void FileSnapshotManager::RestoreFile(int fileType, const char* path, IRestoreCallback& source,
                                      int options) {
  RestoreCleanup cleanup;
  try {
    // Not zeroed: a restore of many small files spent more time zeroing
    // this buffer than writing them.
    const std::unique_ptr<char[]> buffer(new char[kBackupBlockSize]);
    const bool withSecurity = (options & kStreamOptionNoSecurity) == 0;

    // The metadata comes first in the stored form. It is read whole before
    // anything is written: it decides what kind of entry to make, and it is
    // applied last, after the data, which would otherwise change the times.
    port::EntryMetadata metadata;
    bool haveMetadata = false;
    int platform = 0;
    uint64 metadataLength = 0;
    source.GetMetadataInfo(platform, metadataLength);
    if (platform == GetPlatformId() && metadataLength > 0 &&
        (options & kStreamOptionNoMetadata) != kStreamOptionNoMetadata) {
      if (metadataLength > kMaxMetadataLength) {
        OV_THROW(xInvalidFileData, static_cast<const char*>(SystemErrorMessage(
                                       "RestoreFile:BackupWrite invalid file data: ", EFBIG)));
      }
      std::string stream;
      stream.reserve(static_cast<size_t>(metadataLength));
      while (metadataLength > 0) {
        const int bufLen = source.ReadMetadata(buffer.get(), kBackupBlockSize);
        if (bufLen <= 0 || static_cast<uint64>(bufLen) > metadataLength) {
          OV_THROW(xAssertFailed, "0 < bufLen && bufLen <= metadataLength");
        }
        metadataLength -= static_cast<uint64>(bufLen);
        stream.append(buffer.get(), static_cast<size_t>(bufLen));
      }
      if (!port::DecodeMetadata(stream.data(), stream.size(), metadata)) {
        const int error = errno;
        OV_THROW(xInvalidFileData, static_cast<const char*>(SystemErrorMessage(
                                       "RestoreFile:BackupWrite invalid file data: ", error)));
      }
      haveMetadata = true;
    }
    // Metadata of another platform is left unread: ReadFileData skips it.

    uint64 dataLength = 0;
    source.GetFileDataLength(dataLength);

    if ((fileType & kFileTypeDirectory) != 0) {
      if (CreateDirUTF8(path)) {
        cleanup.createdFolder = path;
      } else if (errno != EEXIST) {
        const int error = errno;
        OV_THROW(xCreateDirectoryFailed, static_cast<const char*>(SystemErrorMessage(
                                             "Failed create directory during restore: ", error)));
      }
      cleanup.handle = CreateFileUTF8(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
      const bool linkInPlace = cleanup.handle == INVALID_FILE_HANDLE && errno == ELOOP;
      if (cleanup.handle == INVALID_FILE_HANDLE && !linkInPlace) {
        const int error = errno;
        OV_THROW(xFileOpenFailed, static_cast<const char*>(SystemErrorMessage("", error)));
      }
      port::FileInfo info;
      if (!linkInPlace && (!port::GetHandleFileInfo(cleanup.handle, nullptr, info) ||
                           (info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
        OV_THROW(xCreateDirectoryFailed, static_cast<const char*>(SystemErrorMessage(
                                             "Failed create directory during restore: ", ENOTDIR)));
      }
      if (dataLength > 0) {
        OV_THROW(xFileWriteFailed, static_cast<const char*>(SystemErrorMessage(
                                       "RestoreFile:BackupWrite failed: ", EISDIR)));
      }
      CheckForExcessData(source, buffer.get());
      if (linkInPlace) {
        // Changing what a link points at could reach any folder of the
        // system; the link stays and its target is left alone.
        OV_DEBUG_PRINT(3,
                       "Restore: \"%s\" is a symbolic link; the folder's attributes are not "
                       "applied through it",
                       path);
      } else {
        RestoreFileMetadata(path, cleanup.handle, source);
        if (haveMetadata) {
          port::ApplyMetadata(cleanup.handle, path, metadata, withSecurity, path);
        }
      }
      cleanup.createdFolder.Empty();
      return;
    }

    if (haveMetadata && metadata.isLink) {
      if (dataLength > 0) {
        OV_THROW(xFileWriteFailed, static_cast<const char*>(SystemErrorMessage(
                                       "RestoreFile:BackupWrite failed: ", EINVAL)));
      }
      CheckForExcessData(source, buffer.get());
      if (!port::CreateTempLinkBeside(path, metadata.linkTarget.c_str(), cleanup.tempPath)) {
        const int error = errno;
        OV_THROW(xFileOpenFailed, static_cast<const char*>(SystemErrorMessage("", error)));
      }
      // A link has no mode and no handle to write through: its times come
      // from the metadata, set on the link itself.
      port::ApplyMetadata(INVALID_FILE_HANDLE, cleanup.tempPath, metadata, withSecurity, path);
      if (!port::ReplaceEntry(cleanup.tempPath, path)) {
        const int error = errno;
        OV_THROW(xFileRenameFailed, static_cast<const char*>(SystemErrorMessage("", error)));
      }
      cleanup.tempPath.Empty();
      return;
    }

    // A file goes in place of a file or a link, never of a folder.
    port::FileInfo existing;
    const bool replaces = port::GetFileInfo(path, false, existing);
    if (replaces && (existing.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (existing.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      OV_THROW(xFileOpenFailed, static_cast<const char*>(SystemErrorMessage("", EISDIR)));
    }
    // Nobody else may open the data before its stored permissions are set;
    // without stored permissions the file gets those of any new file.
    const uint32 permissions = haveMetadata && metadata.hasMode ? 0600 : 0666;
    cleanup.handle = port::CreateTempFileBeside(path, permissions, cleanup.tempPath);
    if (cleanup.handle == INVALID_FILE_HANDLE) {
      const int error = errno;
      OV_THROW(xFileOpenFailed, static_cast<const char*>(SystemErrorMessage("", error)));
    }
    uint64 delivered = 0;
    if (source.WriteFileDataInto(cleanup.handle, dataLength, delivered)) {
      // The same outcomes as the loop below: a stream that ends early, or
      // one that runs on past the length.
      if (delivered < dataLength) OV_THROW(xAssertFailed, "0 < bufLen && bufLen <= dataLength");
      if (delivered > dataLength) {
        OV_THROW_FORMAT(xExcessRestoreData, "%I64d", static_cast<int64>(delivered - dataLength));
      }
    } else {
      while (dataLength > 0) {
        const int request = static_cast<int>(std::min<uint64>(dataLength, kBackupBlockSize));
        const int bufLen = source.ReadFileData(buffer.get(), request);
        if (bufLen <= 0 || static_cast<uint64>(bufLen) > dataLength) {
          OV_THROW(xAssertFailed, "0 < bufLen && bufLen <= dataLength");
        }
        dataLength -= static_cast<uint64>(bufLen);
        BackupWriteHelper(cleanup.handle, buffer.get(), bufLen);
      }
      CheckForExcessData(source, buffer.get());
    }
    // The rename below must never put an empty or short file in place of
    // one that was whole: what replaces a file reaches the disk first.
    const bool flush = replaces || (options & kStreamOptionNoFlush) == 0;
    if (flush && !port::FlushHandle(cleanup.handle)) {
      const int error = errno;
      OV_THROW(xFileWriteFailed, static_cast<const char*>(
                                     SystemErrorMessage("RestoreFile:BackupWrite failed: ", error)));
    }
    RestoreFileMetadata(cleanup.tempPath, cleanup.handle, source);
    if (haveMetadata) {
      port::ApplyMetadata(cleanup.handle, cleanup.tempPath, metadata, withSecurity, path);
    }
    const FileHandle h = cleanup.handle;
    cleanup.handle = INVALID_FILE_HANDLE;
    if (!CloseFileHandle(h)) {
      const int error = errno;
      OV_THROW(xFileWriteFailed, static_cast<const char*>(
                                     SystemErrorMessage("RestoreFile:BackupWrite failed: ", error)));
    }
    if (!port::ReplaceEntry(cleanup.tempPath, path)) {
      const int error = errno;
      OV_THROW(xFileRenameFailed, static_cast<const char*>(SystemErrorMessage("", error)));
    }
    cleanup.tempPath.Empty();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 FileSnapshotManager::GetHandleFileSize(FileHandle h) {
  const int64 size = GetHandleFileSizeOrFail(h);
  return size < 0 ? 0 : size;
}

int FileSnapshotManager::ReadHandle(void* buffer, int count, FileHandle h) {
  return TransferAll(static_cast<char*>(buffer), count,
                     [h](char* p, size_t n) { return read(h, p, n); });
}

int FileSnapshotManager::WriteHandle(const void* buffer, int count, FileHandle h) {
  return TransferAll(static_cast<const char*>(buffer), count,
                     [h](const char* p, size_t n) { return write(h, p, n); });
}

bool FileSnapshotManager::CloseFileHandle(FileHandle h) {
  // close() releases the descriptor even when it reports an error, so it is
  // never retried.
  return h != INVALID_FILE_HANDLE && close(h) == 0;
}

bool FileSnapshotManager::GetHandleFileTimes(FileHandle h, int64& mtime, int64& ctime,
                                             int& attributes, int& flags) {
  port::FileInfo info;
  if (!port::GetHandleFileInfo(h, nullptr, info)) return false;
  mtime = info.modifiedTime;
  ctime = info.createTime;
  attributes = static_cast<int>(info.attributes);
  flags = 0;
  return true;
}

bool EnablePrivilege(const char* name) {
  if (name == nullptr) return false;
  if (std::strcmp(name, "SeBackupPrivilege") != 0 && std::strcmp(name, "SeRestorePrivilege") != 0) {
    return false;
  }
  return port::HaveBackupPrivileges();
}

bool EnableBackupPrivileges() {
  EnablePrivilege("SeRestorePrivilege");
  return EnablePrivilege("SeBackupPrivilege");
}
