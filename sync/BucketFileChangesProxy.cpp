/*
 * Carries directory changes between disks and their channels, and reacts when the program goes
 * offline or comes back. OnEvent turns flushed paths into posts on the disk's channel;
 * OnChannelMessage turns a received message into change events for the host. Both find their
 * counterpart in the channels map, which disksLock guards and which is copied or searched briefly,
 * so that no host, cache or client call runs under the lock. The atomic offline flag links the
 * watch thread with failed and successful posts, and either side can move it.
 */
#include "sync/BucketFileChangesProxy.h"

#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "sync/VigiloPathsMessage.h"

namespace {

// The context pointer is the bucket number itself, not an address: 7 is stored as pointer value 7
// and read back as 7. Nothing is allocated, so nothing needs freeing when a cache drops the
// observer.
int BucketIDOf(void* context) { return static_cast<int>(reinterpret_cast<intptr_t>(context)); }
void* ContextOf(int bucketID) { return reinterpret_cast<void*>(static_cast<intptr_t>(bucketID)); }

}  // namespace

BucketFileChangesProxy::BucketFileChangesProxy(IVigiloBridgeHost* hostIn, VigiloClientSingleton* clientIn)
    : AsyncThread("BucketFileChangesProxy"),
      host(hostIn),
      client(clientIn != nullptr ? clientIn : &VigiloClientSingleton::Instance()) {
  if (host == nullptr) OV_THROW(xAssertFailed, "orvaneDiskManager");
}

BucketFileChangesProxy::~BucketFileChangesProxy() {
  // The watch thread ends first, so it cannot call the host while the subscriptions are being
  // taken down.
  StopAndWait();
  // Walks a copy, so disksLock is free during the client calls and the wait below.
  // OnChannelMessage needs that lock on the notifier's thread, and waiting for the notifier while
  // holding it could deadlock.
  for (const auto& entry : ObservedChannels()) client->RemoveObserver(this, entry.second.c_str());
  // A poll queues a notification for every subscriber before it ends, and
  // the notifier keeps a plain pointer: once no channel names the proxy, the
  // notifier must have handed on what it holds before the proxy goes.
  client->Notifier().WaitForIdle(0);
  client->Notifier().Unlock();
}

std::map<int, std::string> BucketFileChangesProxy::ObservedChannels() {
  std::lock_guard<std::mutex> hold(disksLock);
  return channels;
}

// The map entry is written before either subscription, because an event or message may arrive at
// once and would be dropped if its bucket or channel were not found.
int BucketFileChangesProxy::StartObserving(int bucketID, const char* channel, DirectoryCache* cache) {
  if (cache == nullptr || channel == nullptr) OV_THROW(xAssertFailed, "bucket");
  {
    std::lock_guard<std::mutex> hold(disksLock);
    channels[bucketID] = channel;
  }
  cache->AddObserver(this, ContextOf(bucketID));
  client->AddObserver(this, channel);
  if (IsRunning()) return 0;
  return StartAsyncThread(true);
}

void BucketFileChangesProxy::StopObserving(int bucketID, DirectoryCache* cache) {
  if (cache == nullptr) OV_THROW(xAssertFailed, "bucket");
  cache->RemoveObserver(this);
  std::string channel;
  {
    std::lock_guard<std::mutex> hold(disksLock);
    auto found = channels.find(bucketID);
    // A bucket that is not observed ends here, though the cache has already been left. Otherwise
    // the name is copied out before erase destroys it, and the client is called after the lock is
    // released.
    if (found == channels.end()) return;
    channel = found->second;
    channels.erase(found);
  }
  client->RemoveObserver(this, channel.c_str());
}

std::string BucketFileChangesProxy::ChannelOf(int bucketID) {
  std::lock_guard<std::mutex> hold(disksLock);
  auto found = channels.find(bucketID);
  return found == channels.end() ? std::string() : found->second;
}

// Returns a copy, so callers can make slow host calls per disk without holding disksLock. A disk
// removed meanwhile may still get one such call.
std::vector<int> BucketFileChangesProxy::ObservedDisks() {
  std::lock_guard<std::mutex> hold(disksLock);
  std::vector<int> out;
  for (const auto& entry : channels) out.push_back(entry.first);
  return out;
}

// Compares the text of the name, not the pointer. If two disks shared a channel, the lower
// bucketID would be found, since the map is ordered by it.
int BucketFileChangesProxy::DiskOfChannel(const char* channel) {
  if (channel == nullptr) return -1;
  std::lock_guard<std::mutex> hold(disksLock);
  for (const auto& entry : channels) {
    if (entry.second == channel) return entry.first;
  }
  return -1;
}

// ---- Posting ------------------------------------------------------------------------

void BucketFileChangesProxy::OnEvent(void* context, TamberStringArray* pathsIn) {
  // Takes ownership before anything else, so the array is deleted on the early return too.
  std::unique_ptr<TamberStringArray> paths(pathsIn);
  const std::string channel = ChannelOf(BucketIDOf(context));
  if (channel.empty()) {
    OV_DEBUG_PRINT(5, "Sync: Broadcasting FAILED for file change notification. Bucket not found.");
    return;
  }
  const std::vector<CStr> messages =
      BuildPathsMessages(channel.c_str(), paths != nullptr ? *paths : TamberStringArray(1, 25));
  OV_DEBUG_PRINT(5, "Sync: Broadcasting %d directory change notification(s)", paths != nullptr ? paths->GetCount() : 0);
  try {
    // The try surrounds the whole loop: when one post throws, the messages after it are not sent.
    for (const CStr& message : messages) client->Post(message, channel.c_str());
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // A failed post alone does not mean offline. Only when the host confirms it are the disks'
    // passes cancelled; otherwise the error is just reported.
    if (!host->IsProgramOnline()) GoOffline();
    OV_REPORT_ERROR(4, 1, &e, "Sync: Could not send file change notification.");
  } catch (...) {
    // A directory cache's flush thread must survive whatever a post does.
    OV_DEBUG_PRINT(2, "Sync: Could not send file change notification.");
  }
  // Lets a post notice the return of the connection without waiting up to 2 seconds for the next
  // look of the watch.
  if (offline.load() && host->IsProgramOnline()) BackOnline();
}

// ---- Receiving ----------------------------------------------------------------------

void BucketFileChangesProxy::OnChannelMessage(const char* message, const char* channel) {
  // The disk comes from the channel the message arrived on, never from the message's own content.
  const int bucketID = DiskOfChannel(channel);
  if (bucketID < 0) {
    OV_DEBUG_PRINT(5, "Sync: Remote file change notification not posted to bucket. The Bucket or channel was not found.");
    return;
  }
  PathsMessage parsed;
  if (!ParsePathsMessage(message, &parsed)) return;
  for (int i = 0; i < parsed.paths.GetCount(); ++i) {
    FileChangeEvent event;
    event.path = *parsed.paths.GetAt(i);
    event.kind = FileChangeEvent::kDirectory;
    event.action = FileChangeEvent::kChanged;
    event.origin = FileChangeEvent::kRemoteNotification;
    // All paths of a message go to the same bucket, so once the host does not know it, the
    // remaining ones are skipped.
    if (!host->PostRemoteFileChange(bucketID, event)) {
      OV_DEBUG_PRINT(3, "Sync: Remote directory change notification not posted to bucket (bucket not found).");
      return;
    }
    OV_DEBUG_PRINT(5, "Sync: Remote directory change notification posted to bucket for \"%s\"",
                   static_cast<const char*>(event.path));
  }
}

// ---- Online state -------------------------------------------------------------------

int BucketFileChangesProxy::ExecuteAsyncThread() {
  for (;;) {
    SleepUnlessStopping(kOnlineCheckMilliseconds);
    // Tested between the pause and the look, so a stop requested during the pause ends the thread
    // without another call to the host. The first look comes one pause after the start.
    if (IsStopRequested()) return 0;
    CheckOnlineState();
  }
}

// Being online with the flag clear does nothing. Looks that find offline, offline, online, online
// cancel twice, then queue the folders once, then do nothing.
void BucketFileChangesProxy::CheckOnlineState() {
  if (!host->IsProgramOnline()) {
    GoOffline();
  } else if (offline.load()) {
    BackOnline();
  }
}

void BucketFileChangesProxy::GoOffline() {
  // The flag is set before the passes are cancelled, so that a later return to online finds it and
  // queues again what was cancelled here.
  offline.store(true);
  // Repeated on every look while offline: a pass started meanwhile (from a
  // local change) would only fail file after file.
  for (int bucketID : ObservedDisks()) {
    host->FlushDriveCache(bucketID);
    host->CancelSyncOperation(bucketID);
  }
}

void BucketFileChangesProxy::BackOnline() {
  // Only the thread that clears the flag queues the folders, so that the
  // watch and a post coming back at the same moment do not queue them twice.
  bool expected = true;
  // The exchange tests and clears the flag in one step; a separate load and store would let two
  // threads both see true.
  if (!offline.compare_exchange_strong(expected, false)) return;
  for (int bucketID : ObservedDisks()) {
    host->FlushDriveCache(bucketID);
    host->ResyncAllFolders(bucketID);
  }
}
