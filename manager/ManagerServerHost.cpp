/*
 * Checks whether local files may be shared, puts those that lie outside a mounted disk onto the
 * configured sharing disk, and asks the account service for a link to each. PublishFiles drives
 * the work: a path on a mounted disk is shared in place, while another path goes through
 * CopyToSharingDisk first. Refusals travel as text, and an empty string means that nothing stands
 * in the way. File access uses the rights of the service owner's account, and one open descriptor
 * serves the type check, the MD5 and the upload, so all three concern the same file.
 */
#include "manager/ManagerServerHost.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/OrvaneAPI.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Users.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberTime.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "net/TamberWebServices.h"

namespace {

// Why a path is not shared, by what is found there.
constexpr char kMissing[] = "This file does not exist and cannot be shared";
constexpr char kFolder[] = "This is a folder and cannot be shared: only files can be shared";
constexpr char kLink[] = "This file is a symbolic link and cannot be shared";
constexpr char kSpecial[] = "This file is a device, pipe or socket and cannot be shared";
constexpr char kUnopened[] = "Unable to open the file";

// The refusal of a path that did not open for reading (errno of the open).
const char* OpenRefusal(int error) {
  // The codes follow from the flags used in OpenAsAccount: O_NOFOLLOW makes a link at the last
  // name fail with ELOOP. A folder opens for reading without error, so it has no case here and is
  // recognised later by fstat.
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kMissing;
    case ELOOP:
      return kLink;
    case ENXIO:
    case ENODEV:
      return kSpecial;
    default:
      return kUnopened;
  }
}

// Resolves links and dot segments, so that two spellings of one file compare equal. The result is
// empty when the path cannot be resolved, for instance because nothing exists there; callers must
// not take two empty results for a match.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// An MD5 taken piece by piece, as lower-case hexadecimal.
class Md5Hex {
 public:
  // A failed set-up or update leaves ok false for good: later updates do nothing and Final returns
  // an empty string, so a caller can check once at the end.
  Md5Hex() : context(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok = context != nullptr && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
  }
  bool Ok() const { return ok; }
  void Update(const char* bytes, size_t length) {
    if (ok) ok = EVP_DigestUpdate(context.get(), bytes, length) == 1;
  }
  // Ends the digest, so it is called once, after the last Update. An MD5 has 16 bytes and gives 32
  // characters; empty means failure, since even a file without bytes has a digest.
  std::string Final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first: the byte 0x3c gives 3 and then 12, which are written as "3c".
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context;
  bool ok = false;
};

// An open file of the owner, closed with the object. When the copy carries
// the MD5 taken before it, the bytes read must still have it: a file changed
// meanwhile would leave a copy whose MD5 names other bytes.
struct OwnedFile {
  int fd = -1;
  std::string expectedMD5;
  Md5Hex readMD5;
  ~OwnedFile() {
    if (fd >= 0) close(fd);
  }
  // Read callback for WriteFile, with the OwnedFile passed as self. It returns true while bytes
  // arrive and false at the end, with length set to 0. The MD5 is compared only at the read that
  // yields nothing, because only then have all bytes been counted; a mismatch throws instead of
  // reporting a normal end.
  static bool Read(char* buffer, int* length, int capacity, void* self) {
    OwnedFile* file = static_cast<OwnedFile*>(self);
    const ssize_t n = read(file->fd, buffer, static_cast<size_t>(capacity));
    if (n < 0) OV_THROW_FORMAT(xFileReadFailed, "Unable to read the file (%d)", errno);
    *length = static_cast<int>(n);
    if (!file->expectedMD5.empty()) {
      if (n > 0) file->readMD5.Update(buffer, static_cast<size_t>(n));
      if (n == 0 && file->readMD5.Final() != file->expectedMD5)
        OV_THROW(xFileReadFailed, "The file changed while it was being shared");
    }
    return n > 0;
  }
};

// Opens path for reading with the rights of account: never through a link
// at the name itself, never a device or pipe. -1 with errno otherwise.
int OpenAsAccount(const port::UserAccount& account, const std::string& path) {
  // No switch is made when the process already runs with the account's rights, and then none has
  // to be undone below.
  const bool self = account.uid == geteuid();
  if (!self && !port::BeginFileAccessAs(account)) {
    errno = EPERM;
    return -1;
  }
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging; the caller removes the flag
  // once it knows the file is a regular one. O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Giving the rights back can change errno, and the caller turns the errno of the open into the
  // refusal text.
  const int saved = errno;
  if (!self && !port::EndFileAccessAs()) {
    // Going on with another account's rights is worse than stopping.
    std::abort();
  }
  errno = saved;
  return fd;
}

// The lower-case hexadecimal MD5 of the file's bytes from its start; empty
// when it cannot be read.
std::string FileMD5(int fd) {
  Md5Hex md5;
  if (!md5.Ok()) return std::string();
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    // pread leaves the descriptor's own position at the start, so the upload that later uses read
    // on the same descriptor still gets the file from its first byte.
    const ssize_t n = pread(fd, buffer, sizeof(buffer), at);
    if (n < 0) return std::string();
    if (n == 0) break;
    md5.Update(buffer, static_cast<size_t>(n));
    at += n;
  }
  return md5.Final();
}

// Cuts at the last backslash first and then at the last slash, so both kinds of separator end a
// folder part: "/home/a\b.txt" gives "b.txt". A path that ends in a separator gives an empty name.
std::string FileNameOf(const std::string& path) {
  std::string name = path;
  const size_t backslash = name.rfind('\\');
  if (backslash != std::string::npos) name.erase(0, backslash + 1);
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace

ManagerServerHost::ManagerServerHost(OrvaneManager* manager) : manager(manager) {}

// Compares resolved paths, so a link to a disk's database is recognised too. A path that does not
// resolve is answered with false at once; otherwise it would equal the empty result of a database
// that does not exist yet.
bool ManagerServerHost::IsOwnDatabaseFile(const char* path) {
  const std::string wanted = RealPath(path);
  if (wanted.empty()) return false;
  std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  for (BucketConfig* bucket = config->buckets.GetFirst(); bucket != nullptr; bucket = config->buckets.GetNext(bucket)) {
    const std::string folder = static_cast<const char*>(bucket->GetCachePath());
    for (const char* name : {"cache.db", "consistency.db"}) {
      // Folder and name are joined without a separator, so the cache path has to end with one.
      if (RealPath(folder + name) == wanted) {
        config->buckets.EndIteration();
        return true;
      }
    }
  }
  return false;
}

// Returns an empty string when publishing is switched on. Otherwise it also has the configuration
// shown, if an events receiver is set, and picks the text by whether any disk is running, since
// sharing needs one.
std::string ManagerServerHost::CheckPublishingEnabled() {
  std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  if (config->publishConfig.publishActive.GetValue()) return std::string();
  if (OrvaneManagerEvents* events = manager->GetEvents()) events->showConfiguration(0);
  if (manager->GetRunningBucketCount() > 0) {
    return "File sharing with Orvane is not enabled by default. To turn it on, please see the \"Application "
           "Settings\" section in the configuration dialog.";
  }
  return "File sharing with Orvane requires at least one connected online disk. Please connect an online disk and "
         "then enable file sharing under the \"Application Settings\" section in the configuration dialog.";
}

// Empty means the disk may be used for sharing. The checks on the configuration come first, so the
// account service is asked only for a disk that passed them and has account type 0.
std::string ManagerServerHost::CheckBucketPermissions(GlobalConfig& config, const BucketConfig& bucket) {
  if (bucket.GetDiskFormat() < 2) return "Sharing files on Legacy or Compatible Online Disks is not supported";
  if (!bucket.IsSharingAllowed()) return "File Sharing is disabled for this online disk";
  if (bucket.accountType.GetValue() != 0) return std::string();
  // The account's own Amazon S3 account: only when the account service
  // holds its secret key.
  try {
    const CStr proxy = config.proxyServer.GetProxyURL();
    std::unique_ptr<FoundAwsAccountInfoList> accounts(
        OVWebServices::GetAwsAccounts(config.loginTicket.GetValue(), proxy.IsEmpty() ? nullptr : proxy));
    if (accounts != nullptr) {
      for (FoundAwsAccountInfo* a = accounts->GetHead(); a != nullptr; a = accounts->GetNext(a)) {
        if (a->hasSecretKey != 0 && a->accessKey.Equals(bucket.accessKey.GetValue())) return std::string();
      }
    }
  } catch (OVException& e) {
    // A failed query is only reported; control then reaches the refusal below, so an unanswered
    // question counts as no.
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
  return "File Sharing for a Personal S3 Account is not enabled unless Secure Web Access is also enabled.";
}

// Returns the object's path on the sharing disk, or an empty string with the reason in refusal.
// The local file is closed on every way out by OwnedFile. highSecurity is set only once the
// sharing disk is found, and exceptions from the disk or the read callback pass on to the caller.
std::string ManagerServerHost::CopyToSharingDisk(GlobalConfig& config, const std::string& localPath,
                                                 const std::string& name, std::string* refusal, bool* highSecurity) {
  port::UserAccount owner;
  if (!port::FindUserById(OrvaneManager::GetServiceOwner(), owner)) {
    *refusal = kUnopened;
    return std::string();
  }
  OwnedFile file;
  file.fd = OpenAsAccount(owner, localPath);
  if (file.fd < 0) {
    *refusal = OpenRefusal(errno);
    return std::string();
  }
  struct stat st {};
  // The open descriptor is examined rather than the path, so the name cannot come to mean another
  // file between check and read.
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *refusal = S_ISDIR(st.st_mode) ? kFolder : kSpecial;
    return std::string();
  }
  // Reads block from here on: the file is a plain one.
  fcntl(file.fd, F_SETFL, fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  if (st.st_size > kMaxShareSize) {
    *refusal = "Files over 5 GB cannot be shared due to cloud storage provider limits";
    return std::string();
  }
  const int sharingID = config.publishConfig.bucketID.GetValue();
  std::shared_ptr<BucketManager> sharing = manager->GetBucketManager(sharingID);
  BucketConfig* sharingConfig = config.FindBucketByID(sharingID);
  // The disk needs both a running manager and an entry in this configuration; PublishFiles later
  // relies on that entry being there.
  if (sharing == nullptr || sharingConfig == nullptr) {
    *refusal = "File Sharing Bucket Not Found. Check your file sharing configuration";
    return std::string();
  }
  *highSecurity = !sharingConfig->encryptionKey.GetValue().IsEmpty();
  *refusal = CheckBucketPermissions(config, *sharingConfig);
  if (!refusal->empty()) return std::string();
  OrvaneAPI* disk = sharing->GetWorkingDisk();
  std::unique_ptr<DirectoryEntry> folder(disk->GetDirectoryEntry(kShareFolder));
  if (folder == nullptr) disk->CreateDirectoryW(kShareFolder, 0);
  CStr pathHash;
  MD5HexOfString(localPath.c_str(), pathHash);
  // The hash of the whole path keeps files of the same name apart: /a/x.txt and /b/x.txt get
  // different prefixes. The same path always gives the same object, which is what lets an earlier
  // copy be found.
  const std::string object = std::string(kShareFolder) + "/" + static_cast<const char*>(pathHash) + "-" + name;
  const std::string md5 = FileMD5(file.fd);
  if (md5.empty()) {
    *refusal = "Unable to read the file";
    return std::string();
  }
  std::unique_ptr<DirectoryEntry> existing(disk->GetDirectoryEntry(object.c_str()));
  // Size is compared before the MD5, and a copy that matches in both is used again without an
  // upload. The MD5 is compared without regard to case, as the stored one may be in upper case.
  if (existing != nullptr && !existing->isDirectory && existing->fileSize == st.st_size) {
    const char* stored = existing->GetMD5();
    if (stored != nullptr && strcasecmp(stored, md5.c_str()) == 0) return object;
  }
  const int64 now = GetCurrentUnixTime();
  DirectoryEntry attributes("", false, 0, now, 0);
  attributes.SetAttributeInt64("ctime", now);
  attributes.SetModifiedTimeAttr(static_cast<int64>(st.st_mtime));
  // A copy still waiting in the upload queue shows only the attributes it
  // was given: with its MD5 among them, sharing the file again before the
  // upload ends finds it instead of copying it a second time.
  attributes.SetAttribute(kAttrMD5, md5.c_str());
  // Must be set before WriteFile, because the callback checks the bytes only when an expected MD5
  // is present.
  file.expectedMD5 = md5;
  disk->WriteFile(object.c_str(), st.st_size, &OwnedFile::Read, &file, false, false, &attributes.attributes, nullptr,
                  nullptr, 0, nullptr);
  return object;
}

// Adds one row per path, in the given order, holding either a link or an error. A refused path
// does not stop the ones after it.
void ManagerServerHost::PublishFiles(const std::vector<std::string>& paths, PublishOutcome* outcome) {
  std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  // The lifetime is counted in days: 7 adds 604800 seconds to the present time.
  const time_t expiry = static_cast<time_t>(GetCurrentUnixTime()) +
                        static_cast<time_t>(config->publishConfig.timeToLive.GetValue()) * 86400;
  struct tm local {};
  localtime_r(&expiry, &local);
  // tm_mon counts from 0 and tm_year from 1900, so 5 March 2024 is held as 2, 5 and 124 and
  // becomes "3/5/2024", in local time and without padding.
  outcome->expiryDate = std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday) + "/" +
                        std::to_string(local.tm_year + 1900);
  outcome->shareManagementLink = std::string("https://") + static_cast<const char*>(OrvaneManager::GetAccountSiteHost()) +
                                 (config->subAccountFlag.GetValue() ? "/subaccount/shares" : "/shares");
  const int platform = OrvaneManager::GetPlatform();
  for (const std::string& path : paths) {
    PublishRow row;
    row.localPath = path;
    const std::string name = FileNameOf(path);
    std::string refusal;
    std::string object;
    // Stays null for a file outside the mounted disks, which further down also tells a copied file
    // from one shared in place.
    BucketConfig* mapped = nullptr;
    bool high = false;
    if (config->FindBucketByMountPath(path.c_str(), &mapped) && mapped != nullptr) {
      // A file on a mounted disk is shared where it lies.
      refusal = CheckBucketPermissions(*config, *mapped);
      high = !mapped->encryptionKey.GetValue().IsEmpty();
      const std::string mount = static_cast<const char*>(mapped->networkDrive.GetMountPoint(platform));
      if (refusal.empty() && manager->GetBucketManager(mapped->bucketID.GetValue()) == nullptr) {
        refusal = "File Sharing Bucket Not Found. Check your file sharing configuration.";
      }
      if (refusal.empty()) {
        // The prefix alone is not enough: with the mount point /mnt/d, the path /mnt/data/x begins
        // the same way but has 'a' where a slash must follow, and is refused. /mnt/d/a.txt passes
        // and leaves "/a.txt" as the object.
        if (path.compare(0, mount.size(), mount) != 0 || (path.size() > mount.size() && path[mount.size()] != '/')) {
          refusal = "Could not find the file on the network drive";
        } else {
          object = path.substr(mount.size());
        }
      }
    } else {
      object = CopyToSharingDisk(*config, path, name, &refusal, &high);
    }
    if (!refusal.empty()) {
      row.error = refusal;
      outcome->rows.push_back(row);
      continue;
    }
    // One flag covers the whole call: a single shared file from a disk with an encryption key sets
    // it, and later files do not clear it.
    if (high) outcome->highSecurity = true;
    // For a copied file the lookup finds the entry that CopyToSharingDisk has already required in
    // this same configuration.
    BucketConfig* disk = mapped != nullptr ? mapped : config->FindBucketByID(config->publishConfig.bucketID.GetValue());
    const std::string servicePath = static_cast<const char*>(disk->bucketName.GetValue()) + object;
    std::unique_ptr<PublishedFileInfo> info(OVWebServices::PublishFile(config->loginTicket.GetValue(),
                                                                       outcome->expiryDate.c_str(),
                                                                       servicePath.c_str(), path.c_str(), name.c_str(),
                                                                       &config->proxyServer));
    // Only the first link is taken. No answer, an empty list and an empty link all leave url empty
    // and so become the error below.
    if (info != nullptr && info->links.GetCount() > 0) row.url = static_cast<const char*>(info->links.GetAt(0)->link);
    if (row.url.empty()) row.error = "The account service gave no link for the file";
    OV_DEBUG_PRINT(1, "[Publish] Public: %s, Copy: %s, Local: %s, Network: %s, New URL: %s", "yes",
                   mapped != nullptr ? "no" : "yes", path.c_str(), servicePath.c_str(), row.url.c_str());
    outcome->rows.push_back(row);
  }
}
