// A file's metadata on POSIX calls: stat, the *xattr family (which also
// carries the POSIX ACLs), chown, chmod and utimensat.
#include "foundation/port/BackupStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PosixFiles.h"

namespace port {

namespace {

// Turns the metadata of a file, folder or link into a byte stream and back, and gives a restore
// the steps to put files in place whole. CaptureMetadata fills an EntryMetadata from stat and the
// extended attributes, and EncodeMetadata writes it as length-prefixed records. DecodeMetadata
// rebuilds the struct from those bytes, and ApplyMetadata sets it on an entry in an order that
// matters. The temporary-entry functions create a randomly named file or link in the target's own
// folder, so that ReplaceEntry can rename it over the target. The only state shared between calls
// is an atomic counter used for fallback names.
constexpr const char kAccessAclName[] = "system.posix_acl_access";
constexpr const char kDefaultAclName[] = "system.posix_acl_default";

void PutU16(std::string& out, uint32 value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32 value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutU64(std::string& out, uint64 value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The Get functions do not check bounds, so callers must know that the bytes are there. They read
// byte by byte, so p needs no alignment.
uint32 GetU16(const unsigned char* p) { return p[0] | (static_cast<uint32>(p[1]) << 8); }

uint32 GetU32(const unsigned char* p) {
  uint32 value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

uint64 GetU64(const unsigned char* p) {
  uint64 value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Type and length make a 6-byte prefix, which DecodeMetadata relies on when it steps from record
// to record. A mode record is 6 + 4 = 10 bytes in all.
void PutRecord(std::string& out, uint32 type, const std::string& value) {
  PutU16(out, type);
  PutU32(out, static_cast<uint32>(value.size()));
  out += value;
}

// One record into out; false when its size does not fit its type.
bool DecodeRecord(uint32 type, const unsigned char* value, size_t size, EntryMetadata& out) {
  const char* text = reinterpret_cast<const char*>(value);
  // The fixed-size kinds demand their exact size before reading, which keeps the Get calls inside
  // the record. When a type occurs twice, the later record overwrites the earlier one, except that
  // attributes add up.
  switch (type) {
    case kMetadataRecordMode:
      if (size != 4) return false;
      out.hasMode = true;
      out.mode = GetU32(value);
      return true;
    case kMetadataRecordOwner:
      if (size != 8) return false;
      out.hasOwner = true;
      out.uid = GetU32(value);
      out.gid = GetU32(value + 4);
      return true;
    case kMetadataRecordTimes:
      // 8 + 4 + 8 + 4 bytes, which gives the offsets 0, 8, 12 and 20 used below.
      if (size != 24) return false;
      out.hasTimes = true;
      out.accessSeconds = static_cast<int64>(GetU64(value));
      out.accessNanoseconds = GetU32(value + 8);
      out.writeSeconds = static_cast<int64>(GetU64(value + 12));
      out.writeNanoseconds = GetU32(value + 20);
      // utimensat takes special values above this range as "now" or "leave alone", so a larger
      // number must not get through as a time. The fields are already filled when this fails;
      // DecodeMetadata clears them.
      return out.accessNanoseconds <= 999999999u && out.writeNanoseconds <= 999999999u;
    case kMetadataRecordXattr: {
      if (size < 2) return false;
      const size_t nameLength = GetU16(value);
      // size - 2 cannot wrap, because sizes below 2 were refused above. With size 10 and a name of
      // 4 bytes, the value is the remaining 4 bytes.
      if (nameLength == 0 || nameLength > size - 2) return false;
      EntryMetadata::ExtendedAttribute attribute;
      attribute.name.assign(text + 2, nameLength);
      // The name is later passed on as a C string. A NUL inside would make the system calls see a
      // shorter name than the one compared as a std::string.
      if (attribute.name.find('\0') != std::string::npos) return false;
      attribute.value.assign(text + 2 + nameLength, size - 2 - nameLength);
      out.attributes.push_back(std::move(attribute));
      return true;
    }
    case kMetadataRecordLink:
      if (size == 0) return false;
      out.isLink = true;
      out.linkTarget.assign(text, size);
      // symlink() would stop at a NUL and create a link to a different, shorter target.
      return out.linkTarget.find('\0') == std::string::npos;
    default:
      return true;  // a later record type: not ours to apply
  }
}

bool IsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// The names of the entry's extended attributes ("" separated); false with
// errno when they cannot be listed. No support for them is an empty list.
bool ListAttributeNames(FileHandle h, const char* path, bool link, std::string& names) {
  names.clear();
  for (;;) {
    // A null buffer of size 0 asks only for the size needed. The list can change before the second
    // call, hence the loop.
    ssize_t size = link ? llistxattr(path, nullptr, 0) : flistxattr(h, nullptr, 0);
    if (size < 0) return IsUnsupported(errno);
    if (size == 0) return true;
    names.resize(static_cast<size_t>(size));
    ssize_t got = link ? llistxattr(path, names.data(), names.size())
                       : flistxattr(h, names.data(), names.size());
    if (got >= 0) {
      // The list may have shrunk since its size was asked, so the unused tail is cut off.
      names.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno == ERANGE) continue;  // an attribute was added meanwhile
    return IsUnsupported(errno);
  }
}

// One attribute's value. Result 1 read, 0 gone (removed since it was
// listed, or not readable here), -1 failure with errno.
int ReadAttribute(FileHandle h, const char* path, bool link, const char* name,
                  std::string& value) {
  for (;;) {
    ssize_t size = link ? lgetxattr(path, name, nullptr, 0) : fgetxattr(h, name, nullptr, 0);
    if (size < 0) return errno == ENODATA || IsUnsupported(errno) ? 0 : -1;
    value.resize(static_cast<size_t>(size));
    // An empty value is a real value and counts as read. Calling again with size 0 would only ask
    // for the size once more.
    if (size == 0) return 1;
    ssize_t got = link ? lgetxattr(path, name, value.data(), value.size())
                       : fgetxattr(h, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return 1;
    }
    if (errno == ERANGE) continue;  // the value grew meanwhile
    return errno == ENODATA || IsUnsupported(errno) ? 0 : -1;
  }
}

void LogFailure(const char* what, const char* name, const char* displayPath) {
  // Taken before anything else, since fetching the error text or logging may change errno.
  const int error = errno;
  OV_DEBUG_PRINT(3, "Restore: Could not set %s%s of \"%s\": %s (%d)", what, name, displayPath,
                 static_cast<const char*>(GetSystemErrorText(error)), error);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
CStr StreamFolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return CStr(".");
  if (slash == path) return CStr("/");
  CStr folder;
  folder.AppendBytes(path, static_cast<int>(slash - path));
  return folder;
}

// Both the making and the recognising of names use this prefix. After a change, temporaries left
// under the old prefix would no longer be found by RemoveStaleRestoreTemps.
constexpr char kTempPrefix[] = ".ovrestore-";
// Random bytes of a temporary name, written as two hex digits each.
constexpr size_t kTempRandomBytes = 6;

// A hidden name that no other restore picks at the same moment: random bits
// where the kernel gives them, else the process id, a counter and the clock.
// Short whatever the name it stands in for, so that a name at the file
// system's length limit can still be written and renamed into place.
CStr TempNameIn(const char* folder) {
  static std::atomic<uint32> counter{0};
  unsigned char bits[kTempRandomBytes] = {};
  // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's random source is not
  // ready. A short result also takes the fallback.
  if (getrandom(bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Only the low 48 bits are used: the low 16 bits of the process id fill the last two bytes,
    // the counter and clock the first four. Two names can still clash, which the callers handle by
    // trying again on EEXIST.
    const uint64 mix = (static_cast<uint64>(getpid()) << 32) ^ (counter++ * 0x9E3779B9u) ^
                       static_cast<uint64>(now.tv_nsec);
    for (size_t i = 0; i < sizeof bits; ++i) bits[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  CStr name(folder);
  // The root folder already ends in a slash, so none is added there.
  if (!name.EndsWithChar('/')) name += '/';
  name += kTempPrefix;
  // Two digits even for small bytes (0x0a becomes "0a"), so the name has exactly the twelve digits
  // that IsRestoreTempName demands.
  for (unsigned char b : bits) name.AppendFormat("%02x", b);
  return name;
}

}  // namespace

bool IsSecurityAttributeName(const char* name) {
  return std::strcmp(name, kAccessAclName) == 0 || std::strcmp(name, kDefaultAclName) == 0 ||
         std::strncmp(name, "security.", 9) == 0;
}

// Appends without clearing out, so bytes already there stay in front. The decoder accepts the
// records in any order.
void EncodeMetadata(const EntryMetadata& metadata, std::string& out) {
  out.append(kMetadataMagic, sizeof kMetadataMagic);
  PutU16(out, kMetadataVersion);
  PutU16(out, metadata.hasSecurity ? kMetadataFlagSecurity : 0);
  std::string value;
  if (metadata.hasMode) {
    value.clear();
    PutU32(value, metadata.mode);
    PutRecord(out, kMetadataRecordMode, value);
  }
  if (metadata.hasOwner) {
    value.clear();
    PutU32(value, metadata.uid);
    PutU32(value, metadata.gid);
    PutRecord(out, kMetadataRecordOwner, value);
  }
  if (metadata.hasTimes) {
    value.clear();
    // Times before 1970 are negative; the cast keeps their bit pattern and DecodeRecord casts it
    // back.
    PutU64(value, static_cast<uint64>(metadata.accessSeconds));
    PutU32(value, metadata.accessNanoseconds);
    PutU64(value, static_cast<uint64>(metadata.writeSeconds));
    PutU32(value, metadata.writeNanoseconds);
    PutRecord(out, kMetadataRecordTimes, value);
  }
  if (metadata.isLink) PutRecord(out, kMetadataRecordLink, metadata.linkTarget);
  for (const EntryMetadata::ExtendedAttribute& attribute : metadata.attributes) {
    value.clear();
    // The length field has 16 bits, so a name may have at most 65535 bytes; CaptureMetadata skips
    // longer ones. A name of 6 bytes with a value of 2 makes a record value of 2 + 6 + 2 = 10
    // bytes.
    PutU16(value, static_cast<uint32>(attribute.name.size()));
    value += attribute.name;
    value += attribute.value;
    PutRecord(out, kMetadataRecordXattr, value);
  }
}

bool DecodeMetadata(const char* data, size_t length, EntryMetadata& out) {
  out = EntryMetadata();
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  // The order matters: the null and length tests come first, so that the magic, version and flags
  // are read only when all 8 header bytes exist.
  bool good = data != nullptr && length >= static_cast<size_t>(kMetadataHeaderSize) &&
              std::memcmp(p, kMetadataMagic, sizeof kMetadataMagic) == 0 &&
              GetU16(p + 4) == kMetadataVersion;
  if (good) out.hasSecurity = (GetU16(p + 6) & kMetadataFlagSecurity) != 0;
  // A stream that is only a header is valid and gives an EntryMetadata with nothing to apply.
  size_t at = kMetadataHeaderSize;
  while (good && at < length) {
    if (length - at < 6) {
      good = false;
      break;
    }
    const uint32 type = GetU16(p + at);
    const size_t size = GetU32(p + at + 2);
    at += 6;
    // Compared with what is left rather than by adding to at, so a huge size cannot overflow the
    // sum. In an 18-byte stream the first value starts at 14: a size of 4 fits, 5 is refused.
    if (size > length - at) {
      good = false;
      break;
    }
    good = DecodeRecord(type, p + at, size, out);
    at += size;
  }
  if (!good) {
    // The records read before the bad one are dropped too, so a caller never sees half an entry.
    out = EntryMetadata();
    errno = EBADMSG;
  }
  return good;
}

FileHandle OpenEntryWithoutFollowing(const char* path) {
  if (!IsConvertiblePath(path, kPathUnitsLong)) {
    errno = ENAMETOOLONG;
    return INVALID_FILE_HANDLE;
  }
  // O_PATH together with O_NOFOLLOW yields a handle of the link itself; O_NOFOLLOW alone would
  // fail with ELOOP on a link.
  const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? INVALID_FILE_HANDLE : fd;
}

bool CaptureMetadata(FileHandle h, const char* path, bool withSecurity, EntryMetadata& out) {
  // out is filled as the reading goes on, so after a false result it may hold only part of the
  // entry and must not be stored.
  out = EntryMetadata();
  struct stat st;
  if (fstat(h, &st) != 0) return false;
  out.hasSecurity = withSecurity;
  out.hasMode = true;
  // The file type bits are kept as well: a regular file may give 0100644, of which ApplyMetadata
  // sets only 0644.
  out.mode = st.st_mode;
  if (withSecurity) {
    out.hasOwner = true;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
  }
  out.hasTimes = true;
  out.accessSeconds = st.st_atim.tv_sec;
  out.accessNanoseconds = static_cast<uint32>(st.st_atim.tv_nsec);
  out.writeSeconds = st.st_mtim.tv_sec;
  out.writeNanoseconds = static_cast<uint32>(st.st_mtim.tv_nsec);

  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    // The size stat gives is a hint: the link may be replaced meanwhile.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    // readlinkat does not tell when it cut the target, so a completely filled buffer counts as too
    // small. If stat gave size 0 for a target of 10 bytes, buffers of 1, 2, 4 and 8 come back full
    // and 16 holds it.
    for (;;) {
      // The empty path makes the call read the link that h itself refers to.
      ssize_t n = readlinkat(h, "", target.data(), target.size());
      if (n < 0) return false;
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    out.isLink = true;
    out.linkTarget = std::move(target);
  }

  std::string names;
  if (!ListAttributeNames(h, path, link, names)) return false;
  // Each name ends in a NUL: in "user.a", NUL, "user.b", NUL the names start at 0 and 7, and the
  // walk ends at 14.
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    const size_t nameLength = std::strlen(name);
    // Moved on before the skips below, so that continue cannot meet the same name again.
    at += nameLength + 1;
    if (nameLength == 0 || nameLength > 0xFFFF) continue;
    if (!withSecurity && IsSecurityAttributeName(name)) continue;
    EntryMetadata::ExtendedAttribute attribute;
    const int read = ReadAttribute(h, path, link, name, attribute.value);
    if (read < 0) return false;
    // An attribute that vanished since it was listed is left out; it does not fail the capture.
    if (read == 0) continue;
    attribute.name = name;
    out.attributes.push_back(std::move(attribute));
  }
  return true;
}

void ApplyMetadata(FileHandle h, const char* path, const EntryMetadata& metadata,
                   bool withSecurity, const char* displayPath) {
  SavedErrno keep;
  const bool link = h == INVALID_FILE_HANDLE;
  // Both the caller's wish and the stream's flag are needed. Without the flag, a missing ACL
  // record means "not captured", and the removal below would strip ACLs for no reason.
  const bool security = withSecurity && metadata.hasSecurity;
  struct stat st;
  // If this fails, the owner step and the removal of the default ACL are skipped, as both need st;
  // the other steps still run.
  const bool haveStat = (link ? lstat(path, &st) : fstat(h, &st)) == 0;

  // Owner first: chown clears the set-id bits and file capabilities, which
  // the mode and the attributes below then give back.
  if (security && metadata.hasOwner && haveStat &&
      (st.st_uid != metadata.uid || st.st_gid != metadata.gid)) {
    // Reached only when the owner or group differs, so an entry that already matches does not lose
    // its set-id bits to a needless chown.
    if (HaveBackupPrivileges()) {
      const int result = link ? lchown(path, metadata.uid, metadata.gid)
                              : fchown(h, metadata.uid, metadata.gid);
      if (result != 0) LogFailure("the owner", "", displayPath);
    } else {
      OV_DEBUG_PRINT(4,
                     "Restore: Keeping the restoring user's ownership of \"%s\" (stored owner %u, "
                     "group %u): only root may give files away",
                     displayPath, metadata.uid, metadata.gid);
    }
  }

  bool haveAccessAcl = false;
  bool haveDefaultAcl = false;
  for (const EntryMetadata::ExtendedAttribute& attribute : metadata.attributes) {
    const char* name = attribute.name.c_str();
    if (!security && IsSecurityAttributeName(name)) continue;
    // Noted before the result is known: if setting the stored ACL fails, the entry's present ACL
    // is not removed as well.
    if (attribute.name == kAccessAclName) haveAccessAcl = true;
    if (attribute.name == kDefaultAclName) haveDefaultAcl = true;
    // Flags 0 means create or replace, so an attribute the entry already has is overwritten.
    const int result =
        link ? lsetxattr(path, name, attribute.value.data(), attribute.value.size(), 0)
             : fsetxattr(h, name, attribute.value.data(), attribute.value.size(), 0);
    if (result != 0) LogFailure("the attribute ", name, displayPath);
  }
  // A new file inherits its folder's default ACL; the stored file's ACLs
  // are the whole truth, so what it did not have goes.
  if (security && !link) {
    // ENODATA or no support means that there is no ACL, which is the wanted state and not worth a
    // log line.
    if (!haveAccessAcl && fremovexattr(h, kAccessAclName) != 0 && errno != ENODATA &&
        !IsUnsupported(errno)) {
      LogFailure("the attribute ", kAccessAclName, displayPath);
    }
    // Only folders can carry a default ACL.
    if (!haveDefaultAcl && haveStat && S_ISDIR(st.st_mode) &&
        fremovexattr(h, kDefaultAclName) != 0 && errno != ENODATA && !IsUnsupported(errno)) {
      LogFailure("the attribute ", kDefaultAclName, displayPath);
    }
  }

  // chmod after the ACL keeps both in step: the stored mode's group bits are
  // the stored ACL's mask.
  if (metadata.hasMode && !link && fchmod(h, metadata.mode & 07777) != 0) {
    LogFailure("the mode", "", displayPath);
  }

  // A write to the file after this would replace the stored write time, so the caller must have
  // written the data before.
  if (metadata.hasTimes) {
    struct timespec times[2];
    times[0].tv_sec = metadata.accessSeconds;
    times[0].tv_nsec = metadata.accessNanoseconds;
    times[1].tv_sec = metadata.writeSeconds;
    times[1].tv_nsec = metadata.writeNanoseconds;
    // AT_SYMLINK_NOFOLLOW sets the times of the link, not those of its target.
    const int result = link ? utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW)
                            : futimens(h, times);
    if (result != 0) LogFailure("the times", "", displayPath);
  }
}

FileHandle CreateTempFileBeside(const char* path, uint32 permissions, CStr& tempPath) {
  if (!IsConvertiblePath(path, kPathUnitsLong)) {
    errno = ENAMETOOLONG;
    return INVALID_FILE_HANDLE;
  }
  const CStr folder = StreamFolderOf(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const CStr name = TempNameIn(folder);
    // O_EXCL makes open fail if the name exists, even as a link, so the handle is always to a file
    // created here.
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(permissions & 07777));
    if (fd >= 0) {
      // Set only on success, so after a failure tempPath names nothing that this call created.
      tempPath = name;
      return fd;
    }
    // Only a taken name is worth another try; other errors, such as a missing folder or a full
    // disk, would come back for a new name too.
    if (errno != EEXIST) return INVALID_FILE_HANDLE;
  }
  return INVALID_FILE_HANDLE;
}

bool CreateTempLinkBeside(const char* path, const char* target, CStr& tempPath) {
  if (!IsConvertiblePath(path, kPathUnitsLong)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const CStr folder = StreamFolderOf(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const CStr name = TempNameIn(folder);
    // symlink never replaces an existing entry, so it needs no extra flag for that. The target is
    // stored as given and need not exist.
    if (symlink(target, name) == 0) {
      tempPath = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// rename works only within one file system, which holds when from was created beside to. Processes
// that have the old file open keep reading the old data.
bool ReplaceEntry(const char* from, const char* to) {
  if (!IsConvertiblePath(to, kPathUnitsLong)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // rename() itself refuses to put a file or link in place of a folder.
  return rename(from, to) == 0;
}

void RemoveEntryQuietly(const char* path) {
  SavedErrno keep;
  // An empty path is skipped, so a caller may pass a tempPath that was never filled.
  if (path != nullptr && path[0] != 0) unlink(path);
}

bool IsRestoreTempName(const char* name) {
  if (name == nullptr || std::strncmp(name, kTempPrefix, sizeof kTempPrefix - 1) != 0) return false;
  // sizeof counts the closing NUL, hence the minus one: the prefix has 11 characters and a whole
  // name 23.
  const char* digits = name + sizeof kTempPrefix - 1;
  // A name that is too short fails at its own NUL, which is no digit, so nothing past its end is
  // read.
  for (size_t i = 0; i < 2 * kTempRandomBytes; ++i) {
    const char c = digits[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return digits[2 * kTempRandomBytes] == 0;
}

int RemoveStaleRestoreTemps(const char* folder, int64 changedBefore) {
  SavedErrno keep;
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    // fdopendir takes over fd only when it succeeds; after that closedir closes it, and fd must
    // not be closed separately.
    close(fd);
    return 0;
  }
  int removed = 0;
  while (struct dirent* entry = readdir(listing)) {
    if (!IsRestoreTempName(entry->d_name)) continue;
    struct stat info;
    // Looked up through fd, so the entry is found in the opened folder even if its path is renamed
    // meanwhile. An entry that has just gone is skipped.
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
    // The change time, not the write time: a restore gives its temporary
    // the stored times before the rename, and nobody can set this one back.
    const int64 changed = static_cast<int64>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    // An entry changed exactly at the limit stays: 5 s and 7 ns is 5000000007, which a limit of
    // 5000000007 keeps and 5000000008 removes.
    if (changed >= changedBefore) continue;
    // Without AT_REMOVEDIR this refuses a folder, even one that took the name after the check
    // above.
    if (unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  closedir(listing);
  return removed;
}

// Covers the file, not its name in the folder. Done before ReplaceEntry, it keeps the final name
// from pointing at data that has not reached the device.
bool FlushHandle(FileHandle h) { return fsync(h) == 0; }

// Goes by the effective user id alone, so another user's process counts as unprivileged even if it
// holds capabilities such as CAP_CHOWN.
bool HaveBackupPrivileges() { return geteuid() == 0; }

}  // namespace port
