#include "foundation/port/ChangeNotification.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/port/InotifyTree.h"

namespace port {

namespace {

std::mutex g_refusalLock;
std::function<int(const std::string&)>* g_refusal = nullptr;

int RefusalFor(const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_refusalLock);
  return g_refusal != nullptr ? (*g_refusal)(folder) : 0;
}

bool IsUnder(const std::string& path, const std::string& prefix) {
  return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The kernel never sends such names; a record carrying one is not ours to
// join to a path.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// How long a move's first half waits for its second half to be readable.
// The kernel queues both halves back to back, so the second is at most one
// read behind; the wait only bounds a move out of the tree.
constexpr int kMovePartnerWaitMs = 100;
constexpr int kMovePartnerReads = 2;

class KernelCalls : public InotifyCalls {
 public:
  void SetDescriptor(int fd) { fd_ = fd; }

  int AddWatch(const std::string& path, bool followLink) override {
    int refused = RefusalFor(path);
    if (refused != 0) return -refused;
    uint32_t mask = InotifyFolderMask();
    if (followLink) mask &= ~static_cast<uint32_t>(IN_DONT_FOLLOW);
    int wd = inotify_add_watch(fd_, path.c_str(), mask);
    return wd >= 0 ? wd : -errno;
  }

  void RemoveWatch(int wd) override { inotify_rm_watch(fd_, wd); }

  bool ListFolder(const std::string& path, bool followLink,
                  std::vector<std::pair<std::string, bool>>* entries) override {
    entries->clear();
    // O_NOFOLLOW: a folder swapped for a link after its event must not lead
    // the walk out of the tree.
    int dirfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (dirfd < 0) return false;
    DIR* dir = fdopendir(dirfd);
    if (dir == nullptr) {
      close(dirfd);
      return false;
    }
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      bool isFolder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info;
        isFolder = fstatat(dirfd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      entries->emplace_back(entry->d_name, isFolder);
    }
    closedir(dir);
    return true;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// ---- Records -------------------------------------------------------------------

size_t ParseInotifyRecords(const uint8_t* data, size_t size, std::vector<InotifyRecord>* records) {
  records->clear();
  constexpr size_t kHeader = sizeof(inotify_event);
  size_t offset = 0;
  while (size - offset >= kHeader) {
    inotify_event header;
    std::memcpy(&header, data + offset, kHeader);
    if (header.len > size - offset - kHeader) break;
    InotifyRecord record;
    record.wd = header.wd;
    record.mask = header.mask;
    record.cookie = header.cookie;
    const char* name = reinterpret_cast<const char*>(data + offset + kHeader);
    record.name.assign(name, strnlen(name, header.len));
    records->push_back(std::move(record));
    offset += kHeader + header.len;
  }
  return offset;
}

uint32_t InotifyFolderMask() {
  return IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
         IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
}

// ---- The tree ------------------------------------------------------------------

int InotifyTree::AddTree(const std::string& root, int key) {
  // Dropped first: dropping after the new watch could remove that watch,
  // which the kernel hands out again for the same folder.
  DropTree(key);
  int wd = calls_->AddWatch(root, true);
  if (wd < 0) return -wd;
  roots_[key] = root;
  folders_[wd].push_back(Folder{key, root});
  WatchSubtree(key, root, false, nullptr);
  return 0;
}

bool InotifyTree::WatchFolder(int tree, const std::string& path) {
  int wd = calls_->AddWatch(path, false);
  if (wd < 0) {
    // A folder that is gone or became something else again has its own
    // event on the way; any other refusal leaves changes unseen. The same
    // folder refused again (its creation seen both by a walk and by its own
    // event) has cost its tree a rescan already.
    if (wd != -ENOENT && wd != -ENOTDIR && wd != -ELOOP && refused_.insert({tree, path}).second) rescan_.insert(tree);
    return false;
  }
  refused_.erase({tree, path});
  std::vector<Folder>& list = folders_[wd];
  for (const Folder& folder : list)
    if (folder.tree == tree && folder.path == path) return true;
  list.push_back(Folder{tree, path});
  return true;
}

void InotifyTree::WatchSubtree(int tree, const std::string& path, bool report, std::vector<TreeChange>* out) {
  // The folder at path itself is watched by the caller or here; a walk with
  // a stack, so that a deep tree cannot exhaust the thread's stack.
  std::vector<std::string> todo;
  auto root = roots_.find(tree);
  if (root == roots_.end()) return;
  if (path != root->second && !WatchFolder(tree, path)) {
    ReportRescan(tree, out);
    return;
  }
  todo.push_back(path);
  std::vector<std::pair<std::string, bool>> entries;
  while (!todo.empty()) {
    std::string folder = std::move(todo.back());
    todo.pop_back();
    if (!calls_->ListFolder(folder, folder == root->second, &entries)) continue;
    for (const auto& [name, isFolder] : entries) {
      if (!IsPlainName(name)) continue;
      std::string child = folder + "/" + name;
      if (report) {
        TreeChange change;
        change.kind = TreeChange::kAdded;
        change.tree = tree;
        change.path = child;
        change.isDirectory = isFolder;
        out->push_back(std::move(change));
      }
      if (isFolder && WatchFolder(tree, child)) todo.push_back(std::move(child));
    }
  }
  ReportRescan(tree, out);
}

void InotifyTree::ReportRescan(int tree, std::vector<TreeChange>* out) {
  if (out == nullptr || rescan_.count(tree) == 0) return;
  rescan_.erase(tree);
  auto root = roots_.find(tree);
  if (root == roots_.end() || !reported_.insert(tree).second) return;
  TreeChange change;
  change.kind = TreeChange::kRescan;
  change.tree = tree;
  change.path = root->second;
  change.isDirectory = true;
  out->push_back(std::move(change));
}

void InotifyTree::ForgetSubtree(int tree, const std::string& path) {
  std::erase_if(refused_, [&](const auto& entry) { return entry.first == tree && IsUnder(entry.second, path); });
  for (auto it = folders_.begin(); it != folders_.end();) {
    std::vector<Folder>& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Folder& f) { return f.tree == tree && IsUnder(f.path, path); }),
               list.end());
    if (list.empty()) {
      calls_->RemoveWatch(it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyTree::RenameSubtree(int tree, const std::string& from, const std::string& to) {
  std::set<std::pair<int, std::string>> refused;
  for (const auto& [key, path] : refused_)
    refused.insert({key, key == tree && IsUnder(path, from) ? to + path.substr(from.size()) : path});
  refused_.swap(refused);
  for (auto& [wd, list] : folders_) {
    for (Folder& folder : list) {
      if (folder.tree == tree && IsUnder(folder.path, from)) folder.path = to + folder.path.substr(from.size());
    }
  }
}

void InotifyTree::DropTree(int tree) {
  auto root = roots_.find(tree);
  if (root == roots_.end()) return;
  ForgetSubtree(tree, root->second);
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const PendingMove& m) { return m.tree == tree; }),
                 pending_.end());
  rescan_.erase(tree);
  roots_.erase(root);
}

void InotifyTree::Rewalk() {
  std::unordered_map<int, std::vector<Folder>> old;
  old.swap(folders_);
  refused_.clear();
  std::vector<int> lost;
  for (const auto& [key, root] : roots_) {
    int wd = calls_->AddWatch(root, true);
    if (wd < 0) {
      lost.push_back(key);
      continue;
    }
    folders_[wd].push_back(Folder{key, root});
    WatchSubtree(key, root, false, nullptr);
  }
  for (const auto& [wd, list] : old)
    if (folders_.find(wd) == folders_.end()) calls_->RemoveWatch(wd);
  // A root that cannot be watched any more has nothing left to rescan; its
  // owner learns that the folder is gone by looking for it.
  for (int key : lost) {
    roots_.erase(key);
    rescan_.erase(key);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const PendingMove& m) { return m.tree == key; }),
                   pending_.end());
  }
}

void InotifyTree::Consume(const uint8_t* data, size_t size, std::vector<TreeChange>* out) {
  std::vector<InotifyRecord> records;
  ParseInotifyRecords(data, size, &records);
  for (const InotifyRecord& record : records) Handle(record, out);
}

void InotifyTree::Handle(const InotifyRecord& record, std::vector<TreeChange>* out) {
  if (record.mask & IN_Q_OVERFLOW) {
    // Reported where it happened, so that whoever reads on knows that what
    // follows came after the loss.
    Rewalk();
    for (const auto& [key, root] : roots_) {
      rescan_.insert(key);
      ReportRescan(key, out);
    }
    return;
  }
  auto found = folders_.find(record.wd);
  if (found == folders_.end()) return;

  if (record.mask & IN_IGNORED) {
    // The watch is gone (its folder deleted, or its file system unmounted).
    std::vector<int> rootsLost;
    for (const Folder& folder : found->second)
      if (roots_.count(folder.tree) != 0 && roots_[folder.tree] == folder.path) rootsLost.push_back(folder.tree);
    folders_.erase(found);
    for (int tree : rootsLost) DropTree(tree);
    return;
  }
  if (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // Only a root's own disappearance matters: a folder below it is
    // reported by its parent. A moved root would report under paths that
    // are no longer true, so its tree stops here.
    std::vector<int> rootsLost;
    for (const Folder& folder : found->second)
      if (roots_.count(folder.tree) != 0 && roots_[folder.tree] == folder.path) rootsLost.push_back(folder.tree);
    for (int tree : rootsLost) DropTree(tree);
    return;
  }
  if (!IsPlainName(record.name)) return;

  const bool isDirectory = (record.mask & IN_ISDIR) != 0;
  // Copied: the walks below may add to folders_ and move its vectors.
  const std::vector<Folder> targets = found->second;
  for (const Folder& folder : targets) {
    TreeChange change;
    change.tree = folder.tree;
    change.path = folder.path + "/" + record.name;
    change.isDirectory = isDirectory;
    if (record.mask & IN_CREATE) {
      change.kind = TreeChange::kAdded;
      std::string path = change.path;
      out->push_back(std::move(change));
      if (isDirectory) WatchSubtree(folder.tree, path, true, out);
    } else if (record.mask & IN_DELETE) {
      change.kind = TreeChange::kRemoved;
      out->push_back(std::move(change));
    } else if (record.mask & (IN_MODIFY | IN_ATTRIB)) {
      change.kind = TreeChange::kModified;
      out->push_back(std::move(change));
    } else if (record.mask & IN_MOVED_FROM) {
      pending_.push_back(PendingMove{record.cookie, folder.tree, change.path, isDirectory, out->size()});
    } else if (record.mask & IN_MOVED_TO) {
      auto partner = std::find_if(pending_.begin(), pending_.end(), [&](const PendingMove& m) {
        return m.cookie == record.cookie && m.tree == folder.tree;
      });
      if (partner != pending_.end()) {
        change.kind = TreeChange::kRenamed;
        change.oldPath = partner->path;
        pending_.erase(partner);
        if (isDirectory) RenameSubtree(folder.tree, change.oldPath, change.path);
        out->push_back(std::move(change));
      } else {
        change.kind = TreeChange::kAdded;
        std::string path = change.path;
        out->push_back(std::move(change));
        if (isDirectory) WatchSubtree(folder.tree, path, false, out);
      }
    }
  }
  if (record.mask & IN_MOVED_TO) {
    // First halves of this move in other trees: it left them.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->cookie != record.cookie) {
        ++it;
        continue;
      }
      TreeChange change;
      change.kind = TreeChange::kRemoved;
      change.tree = it->tree;
      change.path = it->path;
      change.isDirectory = it->isDirectory;
      if (it->isDirectory) ForgetSubtree(it->tree, it->path);
      out->push_back(std::move(change));
      it = pending_.erase(it);
    }
  }
}

void InotifyTree::Finish(std::vector<TreeChange>* out) {
  std::vector<PendingMove> left;
  left.swap(pending_);
  // Each removal goes where its move happened, so that it comes before the
  // changes made after it; from the last, so earlier places stay valid.
  for (auto move = left.rbegin(); move != left.rend(); ++move) {
    TreeChange change;
    change.kind = TreeChange::kRemoved;
    change.tree = move->tree;
    change.path = std::move(move->path);
    change.isDirectory = move->isDirectory;
    // The folder lives on outside the tree; its watches would report under
    // paths that are no longer true.
    if (change.isDirectory) ForgetSubtree(change.tree, change.path);
    const size_t position = std::min(move->position, out->size());
    out->insert(out->begin() + static_cast<std::ptrdiff_t>(position), std::move(change));
  }
  const std::set<int> trees = rescan_;
  for (int tree : trees) ReportRescan(tree, out);
  rescan_.clear();
  reported_.clear();
}

std::vector<std::pair<int, std::string>> InotifyTree::WatchedFolders() const {
  std::vector<std::pair<int, std::string>> result;
  for (const auto& [wd, list] : folders_)
    for (const Folder& folder : list) result.emplace_back(folder.tree, folder.path);
  std::sort(result.begin(), result.end());
  return result;
}

// ---- The watcher ---------------------------------------------------------------

struct TreeChangeWatcher::Impl {
  Impl() : tree(&calls) {}
  int inotifyFd = -1;
  int wakeFd = -1;
  int openError = 0;
  KernelCalls calls;
  InotifyTree tree;
  // Room for many records per read; whole records only, so aligned as one.
  alignas(inotify_event) uint8_t buffer[64 * 1024];
};

TreeChangeWatcher::TreeChangeWatcher() : impl_(std::make_unique<Impl>()) {
  impl_->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->inotifyFd < 0) {
    impl_->openError = errno;
    return;
  }
  impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wakeFd < 0) {
    impl_->openError = errno;
    close(impl_->inotifyFd);
    impl_->inotifyFd = -1;
    return;
  }
  impl_->calls.SetDescriptor(impl_->inotifyFd);
}

TreeChangeWatcher::~TreeChangeWatcher() {
  // Closing the instance drops all of its watches at once.
  if (impl_->inotifyFd >= 0) close(impl_->inotifyFd);
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
}

bool TreeChangeWatcher::IsOpen() const { return impl_->inotifyFd >= 0; }

int TreeChangeWatcher::OpenError() const { return impl_->openError; }

int TreeChangeWatcher::AddTree(const std::string& root, int key) {
  if (!IsOpen()) return impl_->openError;
  return impl_->tree.AddTree(root, key);
}

void TreeChangeWatcher::Wake() {
  if (impl_->wakeFd < 0) return;
  uint64_t one = 1;
  // Only a full counter fails, and a full counter is signalled anyway.
  ssize_t written = write(impl_->wakeFd, &one, sizeof one);
  (void)written;
}

TreeChangeWatcher::WaitResult TreeChangeWatcher::WaitForChanges(std::vector<TreeChange>* changes, int* error) {
  changes->clear();
  *error = 0;
  if (!IsOpen()) {
    *error = impl_->openError;
    return kFailed;
  }
  // Rescans asked for while the trees were added.
  impl_->tree.Finish(changes);
  if (!changes->empty()) return kChanges;

  pollfd fds[2];
  fds[0] = pollfd{impl_->inotifyFd, POLLIN, 0};
  fds[1] = pollfd{impl_->wakeFd, POLLIN, 0};
  // One read into the buffer; false with *error set when it failed.
  auto readOnce = [&]() -> bool {
    ssize_t got = read(impl_->inotifyFd, impl_->buffer, sizeof impl_->buffer);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      *error = errno;
      return false;
    }
    impl_->tree.Consume(impl_->buffer, static_cast<size_t>(got), changes);
    return true;
  };

  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return kFailed;
    }
    if (fds[1].revents != 0) return kWoken;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      *error = EIO;
      return kFailed;
    }
    if (!readOnce()) return kFailed;
    for (int round = 0; round < kMovePartnerReads && impl_->tree.HasPendingMoves(); ++round) {
      ready = poll(fds, 2, kMovePartnerWaitMs);
      if (ready <= 0 || fds[1].revents != 0 || fds[0].revents == 0) break;
      if (!readOnce()) return kFailed;
    }
    impl_->tree.Finish(changes);
    if (!changes->empty()) return kChanges;
  }
}

void SetWatchRefusalForTesting(std::function<int(const std::string& folder)> refusal) {
  std::lock_guard<std::mutex> hold(g_refusalLock);
  delete g_refusal;
  g_refusal = refusal ? new std::function<int(const std::string&)>(std::move(refusal)) : nullptr;
}

}  // namespace port
