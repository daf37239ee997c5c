// BucketFileChangesProxy: the bridge between this computer's online disks
// and their change channels. After a disk's directory cache has written
// changed directories back, the proxy names them on the disk's channel; a
// message that arrives on a channel becomes one directory change per path
// for that disk, which expires its caches and reaches the remote change
// monitor, which queues the sync folders concerned. Its thread
// ("BucketFileChangesProxy") watches the program's online state: while
// offline every disk's running sync pass is cancelled; back online every
// sync folder is queued again, once.
//
// A received message does nothing but that: it is bounded in size and in
// paths, and only paths of the disk are acted on (VigiloPathsMessage.h).
//
// Ownership: the host and the client are not owned and outlive the proxy;
// the directory caches and the client keep plain pointers to the proxy, so
// the owner calls StopObserving for every disk before deleting it.
//
// Thread rule: StartObserving and StopObserving from the owner's thread
// (the manager, under its lock). OnEvent runs on a directory cache's
// thread and blocks it for the whole post (retries included);
// OnChannelMessage on the client's notifier thread; the online watch on
// the proxy's own thread. GoOffline and BackOnline may run on any of them
// at once: the offline flag is atomic and only the thread that clears it
// queues the folders.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disk/cache/DirectoryCache.h"
#include "foundation/threads/AsyncThread.h"
#include "sync/VigiloBridgeHost.h"
#include "sync/VigiloClientSingleton.h"

class BucketFileChangesProxy : public FlushedDirectoriesObserver, public IVigiloObserver, public AsyncThread {
 public:
  // Pause of the online watch between two looks.
  static constexpr int kOnlineCheckMilliseconds = 2000;

  // host must not be null (OVException 89 "orvaneDiskManager"). client null:
  // the process's client (VigiloClientSingleton::Instance). The thread
  // starts with the first StartObserving.
  explicit BucketFileChangesProxy(IVigiloBridgeHost* host, VigiloClientSingleton* client = nullptr);
  // Stops and joins the thread, unsubscribes what is still subscribed and
  // waits until the client's notifier has delivered what it holds (so never
  // on the notifier's thread).
  ~BucketFileChangesProxy() override;
  BucketFileChangesProxy(const BucketFileChangesProxy&) = delete;
  BucketFileChangesProxy& operator=(const BucketFileChangesProxy&) = delete;

  // Observes cache (the disk's directory cache, context bucketID) and
  // subscribes to channel (the disk's change channel); starts the thread at
  // below-normal priority when it does not run and answers what
  // StartAsyncThread answers (0 when it already ran). Throws OVException 89
  // "bucket" for a null cache or channel.
  int StartObserving(int bucketID, const char* channel, DirectoryCache* cache);
  // Leaves cache and the channel of bucketID; the thread keeps running.
  // Throws OVException 89 "bucket" for a null cache.
  void StopObserving(int bucketID, DirectoryCache* cache);

  // The directory cache of disk (int)context has written paths (owned
  // here and deleted): names them on the disk's channel. Never throws.
  void OnEvent(void* context, TamberStringArray* paths) override;
  // A message on a subscribed channel: each disk path in it becomes a
  // directory change of the disk of that channel. Never throws.
  void OnChannelMessage(const char* message, const char* channel) override;

  // One look of the online watch: offline, GoOffline; back online after
  // being offline, BackOnline. Any thread.
  void CheckOnlineState();
  bool IsOffline() const { return offline.load(); }
  // The channel of a disk being observed ("" when none). Any thread.
  std::string ChannelOf(int bucketID);

 protected:
  int ExecuteAsyncThread() override;

 private:
  void GoOffline();
  void BackOnline();
  // The disks observed now, in bucketID order.
  std::vector<int> ObservedDisks();
  // A copy of the channels of the disks observed now.
  std::map<int, std::string> ObservedChannels();
  // The disk observed on channel (exact bytes), or -1.
  int DiskOfChannel(const char* channel);

  IVigiloBridgeHost* host;
  VigiloClientSingleton* client;
  std::atomic<bool> offline{false};
  std::mutex disksLock;
  // bucketID -> channel, for the disks observed; guarded by disksLock.
  std::map<int, std::string> channels;
};
