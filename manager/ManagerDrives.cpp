// The manager's local WebDAV server and drive mapping: the server listens on
// 127.0.0.1:"listenPort" while drives are started, and the drive mapper
// thread puts each running disk into it and mounts it at its mount path.
#include <unistd.h>

#include "config/OVConfiguration.h"
#include "drive/webdav/OVServer.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "manager/AsyncDriveMapper.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"

// Holding the lock here and again in StopServer works because it is recursive. The new server is
// published only after Listen and Start have both succeeded, so a failed start leaves the pointer
// null and the exception goes to the caller.
void OrvaneManager::StartServer() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig != NULL");
  if (server.load() != nullptr) {
    OV_DEBUG_PRINT(3, "Server already started; shutting it down first.");
    StopServer();
  }
  auto created = std::make_unique<OVServer>(GetServiceOwner());
  try {
    created->Listen("127.0.0.1", static_cast<uint16_t>(globalConfig->listenPort.GetValue()), nullptr, 0, 0);
    created->Start();
  } catch (OVException& e) {
    created->Stop();
    OV_RETHROW(e);
  }
  server.store(created.release());
}

// Does nothing when no server runs, so repeated calls are harmless.
void OrvaneManager::StopServer() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  OVServer* running = server.load();
  if (running == nullptr) return;
  // No map job may be between reading the server and using it.
  driveMapper->WaitUntilIdle();
  // Cleared while the mapper's queue is still held: a job that runs after Unlock finds no server
  // instead of one about to be deleted.
  server.store(nullptr);
  driveMapper->Unlock();
  running->Stop();
  delete running;
}

void OrvaneManager::StartDrives() {
  OV_DEBUG_PRINT(5, "StartDrives()");
  std::lock_guard<std::recursive_mutex> guard(lock);
  try {
    StartServer();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  // Comes after the server's start because each map job records the port when it is queued.
  MapDrives();
}

void OrvaneManager::MapDrives() {
  OV_DEBUG_PRINT(5, "MapDrives()");
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (const std::shared_ptr<BucketManager>& bucket : buckets) {
    // Caught per disk, so that one disk that cannot be queued does not keep the others from being
    // mapped.
    try {
      QueueMapDrive(bucket);
    } catch (OVException& e) {
      OV_REPORT_ERROR(2, 2, &e, "Error");
    }
  }
}

// The drives come off while the server that answers for them still runs; only then is it stopped.
// The queue is released first because StopServer waits for it and holds it again itself.
void OrvaneManager::ShutdownDrives() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (const std::shared_ptr<BucketManager>& bucket : buckets) QueueUnmapDrive(bucket);
  driveMapper->WaitUntilIdle();
  driveMapper->Unlock();
  try {
    StopServer();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Only queues the two jobs and returns: the drive may still be mounted the old way when the caller
// goes on. WaitForDriveMapper waits for the result.
void OrvaneManager::RemapDrive(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  if (bucket == nullptr) return;
  QueueUnmapDrive(bucket);
  QueueMapDrive(bucket);
}

void OrvaneManager::UpdateNetworkDrives() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  // Returns before the wait, so no Unlock is owed on this path.
  if (globalConfig == nullptr || events == nullptr) return;
  // What the mapper has done is read with its queue held: no job runs.
  driveMapper->WaitUntilIdle();
  for (const std::shared_ptr<BucketManager>& bucket : buckets) {
    const BucketConfig* config = bucket->GetBucketConfig();
    const int id = config->bucketID.GetValue();
    const CStr mounted = driveMapper->GetMountedPath(id);
    // An empty path means the mapper has no mount for this disk, so there is nothing to announce.
    if (mounted.IsEmpty()) continue;
    events->mapDrive(driveMapper->GetMountPrefix(id), GetServerPort(), mounted,
                     config->localhostDriveMapping.GetValue() || globalConfig->proxyServer.enabled.GetValue());
  }
  driveMapper->Unlock();
}

// With "listenPort" 0 and a listener the system put on 50123, this returns 50123; before the
// server runs it returns the configured 0. Without a configuration the result is 0 as well.
int OrvaneManager::GetServerPort() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  OVServer* running = server.load();
  // "listenPort" 0 lets the system pick one; the server knows which.
  if (running != nullptr && running->GetListenerCount() > 0) return running->GetListenerPort(0);
  return globalConfig != nullptr ? globalConfig->listenPort.GetValue() : 0;
}

// Copies the disk's settings into the job under the lock, so the job keeps the values of this
// moment even if the configuration is replaced before it runs. The caller owns the returned job;
// the queueing methods pass it straight to the mapper.
MapDriveJob* OrvaneManager::NewMapDriveJob(const std::shared_ptr<BucketManager>& bucket) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  auto job = std::make_unique<MapDriveJob>();
  const BucketConfig* config = bucket->GetBucketConfig();
  job->bucketManager = bucket;
  job->bucketID = config->bucketID.GetValue();
  job->workingDisk = bucket->GetWorkingDisk();
  job->displayName = config->GetDisplayName();
  job->mountPath = config->networkDrive.GetMountPoint(GetPlatform());
  job->driveMappingAllowed = config->IsNetworkDriveAllowed();
  job->uploadDsstore = config->uploadDsstore.GetValue();
  job->allowOthers = config->linuxAllowOthers.GetValue();
  // An enabled proxy turns this on for every disk, whatever the disk's own setting says.
  job->localhostDriveMapping = config->localhostDriveMapping.GetValue() ||
                               (globalConfig != nullptr && globalConfig->proxyServer.enabled.GetValue());
  job->listenPort = GetServerPort();
  return job.release();
}

void OrvaneManager::QueueMapDrive(const std::shared_ptr<BucketManager>& bucket) {
  driveMapper->QueueMap(NewMapDriveJob(bucket));
}

// The unmap job is built from the disk's present state too, so it has to be queued before a
// changed setting replaces the working disk.
void OrvaneManager::QueueUnmapDrive(const std::shared_ptr<BucketManager>& bucket) {
  driveMapper->QueueUnmap(NewMapDriveJob(bucket));
}

// Idle holds only for the moment of the wait: the queue is released before returning, and new jobs
// may follow at once.
void OrvaneManager::WaitForDriveMapper() {
  if (!driveMapper->WaitUntilIdle()) OV_DEBUG_PRINT(3, "Timed out while waiting to remap a network drive");
  driveMapper->Unlock();
}

// Waits for the mapper first, so the answer reflects finished jobs, and takes the value before the
// queue is released. The manager's lock is not taken here.
CStr OrvaneManager::GetMountPrefix(int bucketID) {
  driveMapper->WaitUntilIdle();
  const CStr prefix = driveMapper->GetMountPrefix(bucketID);
  driveMapper->Unlock();
  return prefix;
}

CStr OrvaneManager::GetMountedPath(int bucketID) {
  driveMapper->WaitUntilIdle();
  const CStr path = driveMapper->GetMountedPath(bucketID);
  driveMapper->Unlock();
  return path;
}
