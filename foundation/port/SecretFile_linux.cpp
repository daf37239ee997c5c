#include "foundation/port/SecretFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/strings/TamberText.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/PosixFiles.h"
#include "foundation/port/TamberPort.h"

namespace port {

namespace {

constexpr size_t kMaxSecretBytes = 256;

// Closes a descriptor on every path out, keeping errno as the failing call
// left it.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

bool FillRandom(unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(out + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// count is at most kMaxSecretBytes, so it fits HexEncode's int.
std::string ToHex(const unsigned char* data, size_t count) {
  return std::string(static_cast<const char*>(HexEncode(data, static_cast<int>(count))));
}

// 0 with the secret read, otherwise an errno value (ENOENT: no file yet).
int ReadSecret(int dirfd, const char* name, size_t size, std::string& secret) {
  int fd = OpenOwnedFileAt(dirfd, name);
  if (fd < 0) return errno;
  FdCloser closer(fd);

  char text[2 * kMaxSecretBytes + 2];
  size_t length = 0;
  const size_t want = 2 * size + 1;
  while (length <= want) {
    ssize_t n = read(fd, text + length, sizeof text - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length == want && text[length - 1] == '\n') --length;
  if (length != 2 * size) return EINVAL;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return EINVAL;
    bytes[i] = static_cast<char>((high << 4) | low);
  }
  secret.swap(bytes);
  return 0;
}

// Writes a new secret under a temporary name and links it into place.
// 0 when this call's secret is now the file's; EEXIST when another process
// got there first; another errno value on failure.
int CreateSecret(int dirfd, const char* name, size_t size, std::string& secret) {
  unsigned char bytes[kMaxSecretBytes];
  unsigned char tag[8];
  if (!FillRandom(bytes, size) || !FillRandom(tag, sizeof tag)) return errno ? errno : EIO;
  const std::string text = ToHex(bytes, size) + "\n";
  const std::string temporary = std::string(".") + name + ".new-" + ToHex(tag, sizeof tag);

  int fd = openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  bool written = WriteAllBytes(fd, text.data(), text.size()) && fsync(fd) == 0;
  int err = written ? 0 : errno;
  close(fd);
  if (written && linkat(dirfd, temporary.c_str(), dirfd, name, 0) != 0) err = errno;
  unlinkat(dirfd, temporary.c_str(), 0);
  if (err != 0) return err;
  fsync(dirfd);
  secret.assign(reinterpret_cast<const char*>(bytes), size);
  return 0;
}

}  // namespace

bool LoadOrCreateSecretFile(const std::string& directory, const char* name, size_t size,
                            std::string& secret) {
  if (!name || !*name || std::strchr(name, '/') || size == 0 || size > kMaxSecretBytes) {
    errno = EINVAL;
    return false;
  }
  if (!EnsureDirectory(directory, 0700)) {
    if (errno == 0) errno = ENOTDIR;
    return false;
  }
  int dirfd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return false;
  FdCloser closer(dirfd);
  // A few rounds at most: each lost creation race means a winner's file is
  // there to be read in the next round.
  for (int round = 0; round < 4; ++round) {
    int err = ReadSecret(dirfd, name, size, secret);
    if (err == 0) return true;
    if (err != ENOENT) {
      errno = err;
      return false;
    }
    err = CreateSecret(dirfd, name, size, secret);
    if (err == 0) return true;
    if (err != EEXIST) {
      errno = err;
      return false;
    }
  }
  errno = EAGAIN;
  return false;
}

}  // namespace port
