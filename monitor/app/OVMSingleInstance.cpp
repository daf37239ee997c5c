/*
 * Finds out through the instance checker whether this is the user's first monitor and, if so,
 * opens a non-blocking Unix socket. A later monitor connects to it, and the first learns of that
 * when it polls IsSignalled. The folder must exist before the checker and the socket are placed in
 * it.
 */
#include "monitor/app/OVMSingleInstance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <wx/app.h>
#include <wx/snglinst.h>

#include "foundation/port/PlatformPaths.h"
#include "sync/SyncUtil.h"

namespace {

// The path must fit with its closing zero: where sun_path has 108 bytes, 107 characters pass and
// 108 are refused.
bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

OVMSingleInstance::OVMSingleInstance(const char* name)
    : directory_(port::RuntimeDirectoryOf(static_cast<uint32>(geteuid()))),
      socketPath_(directory_ + "/" + name + ".sock") {
  port::EnsureDirectory(directory_, 0700);
  checker_ = std::make_unique<wxSingleInstanceChecker>(wxString::FromUTF8(name), wxString::FromUTF8(directory_));
  // Held before the return below, so a second monitor holds it too while it lives.
  presence_.Hold(static_cast<const char*>(SyncUtil::MonitorLockPath(static_cast<uint32>(geteuid()))));
  if (checker_->IsAnotherRunning()) return;

  // The first monitor owns the socket: one left by a crashed monitor is
  // replaced (the checker proves nobody listens on it any more).
  sockaddr_un address;
  if (!FillAddress(socketPath_, address)) return;
  ::unlink(socketPath_.c_str());
  // Non-blocking, so that polling in IsSignalled never stalls the GUI thread.
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  // bind creates the socket file, so the mask that strips group and other access must be set by
  // then. It is process-wide, hence restored at once.
  const mode_t old = ::umask(077);
  const bool bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(listener_, 4) != 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

OVMSingleInstance::~OVMSingleInstance() {
  // Only a listening monitor removes the file; a second one leaves the first one's socket in
  // place.
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(socketPath_.c_str());
  }
}

bool OVMSingleInstance::IsAnotherRunning() const { return checker_->IsAnotherRunning(); }

void OVMSingleInstance::SignalFirstInstance(int milliseconds) {
  sockaddr_un address;
  if (FillAddress(socketPath_, address)) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // The connection itself is the signal. If it fails, nothing is reported and the wait below
      // still takes place.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const char show = 'S';
        (void)::write(fd, &show, 1);
      }
      ::close(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool OVMSingleInstance::IsSignalled() {
  if (listener_ < 0) return false;
  bool signalled = false;
  // Empties the queue: three waiting connections give one true, and the next call returns false.
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    // Only a process of this user can reach the socket (folder 0700,
    // socket 0600); the byte itself carries nothing.
    signalled = true;
    ::close(fd);
  }
  return signalled;
}
