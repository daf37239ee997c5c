/*
 * Serves online disks under prefixes of the local WebDAV server and mounts them at local paths, on
 * a worker thread of its own. QueueMap and QueueUnmap stamp a job's kind; DoWork later passes it
 * to MapDrive or UnmapDrive. Both work on the records in mappings, keyed by bucketID, where an
 * empty prefix means not served and an empty mountedPath means not mounted. Since those fields
 * decide what the next job does, they are filled only once a step has worked.
 */
#include "manager/AsyncDriveMapper.h"

#include <sys/stat.h>
#include <unistd.h>

#include "drive/webdav/OVServer.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/DavMount.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/Users.h"
#include "foundation/strings/TamberText.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"

namespace {

// Reports a failure of a mapping job as the monitor shows errors (severity
// 2), with a located exception of code.
void ReportJobFailure(int code, const CStr& message, const char* title) {
  // Thrown and caught on the spot: the report gets a real exception to show, while the calling job
  // goes on to its own clean-up.
  try {
    OV_THROW(code, static_cast<const char*>(message));
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 2, &e, "%s", title);
  }
}

// A hit from FindMount is not enough; the mount it found must carry exactly this prefix.
bool IsPrefixTaken(OVServer& server, const CStr& prefix) {
  OVServerMount mount;
  return server.FindMount(prefix, &mount) && mount.prefix.Equals(prefix);
}

}  // namespace

AsyncDriveMapper::AsyncDriveMapper(OrvaneManager* manager)
    : TBackgroundWorker<MapDriveJob>("AsyncDriveMapper"), manager(manager) {}

// Stops the thread while mappings and the DoWork override still exist; in the base class's
// destructor both would be gone already.
AsyncDriveMapper::~AsyncDriveMapper() { StopAndWait(); }

void AsyncDriveMapper::QueueMap(MapDriveJob* job) {
  job->kind = MapDriveJob::kMap;
  AddJob(job);
}

void AsyncDriveMapper::QueueUnmap(MapDriveJob* job) {
  job->kind = MapDriveJob::kUnmap;
  AddJob(job);
}

bool AsyncDriveMapper::WaitUntilIdle() { return WaitForIdle(kIdleWaitSeconds); }

// Uses find because operator[] would add an empty record for an unknown bucketID.
CStr AsyncDriveMapper::GetMountPrefix(int bucketID) const {
  auto it = mappings.find(bucketID);
  return it != mappings.end() ? it->second.prefix : CStr();
}

// mountedPath is set for FUSE mounts as well, so a disk mounted through its own drive also gives
// its path here.
CStr AsyncDriveMapper::GetMountedPath(int bucketID) const {
  auto it = mappings.find(bucketID);
  return it != mappings.end() ? CStr(it->second.mountedPath.c_str()) : CStr();
}

CStr AsyncDriveMapper::SettingsRoot() {
  // Beside the service's other run-time files; only root mounts with
  // settings of its own (a user's mount comes from /etc/fstab).
  const uid_t self = geteuid();
  // Goes by the effective user: uid 1000 gives /run/user/1000/orvane/davfs.
  if (self == 0) return CStr("/run/orvane/davfs");
  return CStr::FromFormat("/run/user/%u/orvane/davfs", static_cast<unsigned>(self));
}

// An OVException ends with the job that raised it, so the thread lives on for the next one.
void AsyncDriveMapper::DoWork(MapDriveJob* job) {
  try {
    if (job->kind == MapDriveJob::kMap) {
      MapDrive(*job);
    } else {
      UnmapDrive(*job);
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

// Serves the disk first, then mounts it. A repeated job for a mounted disk changes nothing: the
// prefix is kept, and the check of mountedPath returns before a second mount or event.
void AsyncDriveMapper::MapDrive(MapDriveJob& job) {
  OV_DEBUG_PRINT(5, "MapDrive(%p)", static_cast<void*>(job.bucketManager.get()));
  if (!job.driveMappingAllowed) {
    if (job.mountPath.NotEmpty()) {
      OV_DEBUG_PRINT(3, "Drive mapping failed: Drive mapping not allowed for online disk \"%s\"",
                     static_cast<const char*>(job.displayName));
    }
    return;
  }
  OVServer* server = manager->GetServer();
  // Creates the record on first use. It stays when the mount fails, so a later job reuses the
  // prefix instead of adding the disk to the server twice.
  Mapping& mapping = mappings[job.bucketID];
  if (server != nullptr && mapping.prefix.IsEmpty()) {
    // Two disks may show the same name: the later one gets a number.
    CStr prefix = CStr::FromFormat("/%s", static_cast<const char*>(job.displayName));
    // With "/Photos" taken, the next disk named Photos becomes "/Photos1", and the one after it
    // "/Photos2".
    for (int n = 1; IsPrefixTaken(*server, prefix); ++n) {
      prefix = CStr::FromFormat("/%s%d", static_cast<const char*>(job.displayName), n);
    }
    mapping.prefix = prefix;
    server->AddMount(job.workingDisk, prefix, job.uploadDsstore);
  }
  if (job.mountPath.IsEmpty()) {
    OV_DEBUG_PRINT(5, "MapDrive(%p): network drive is disabled", static_cast<void*>(job.bucketManager.get()));
    return;
  }
  // A job with a different mountPath stops here too; the disk has to be unmapped before it can
  // move.
  if (!mapping.mountedPath.empty()) return;
  if (job.bucketManager != nullptr && job.bucketManager->UsesFileSystemDriver()) {
    if (!job.bucketManager->MapDrive()) return;
    mapping.mountedPath = static_cast<const char*>(job.mountPath);
    mapping.throughFuse = true;
  } else if (!MountThroughDavfs(job, mapping)) {
    return;
  }
  OrvaneManagerEvents* events = manager->GetEvents();
  if (events != nullptr) events->mapDrive(mapping.prefix, job.listenPort, job.mountPath, job.localhostDriveMapping);
  OV_DEBUG_PRINT(5, "MapDrive(%p): completed attempt to map drive", static_cast<void*>(job.bucketManager.get()));
}

// Each failing branch leaves its reason in why and mounted at false, so the single report at the
// end covers them all.
bool AsyncDriveMapper::MountThroughDavfs(MapDriveJob& job, Mapping& mapping) {
  OVServer* server = manager->GetServer();
  std::string why;
  bool mounted = false;
  if (server == nullptr) {
    why = "the local WebDAV server does not run";
  } else if (port::MayMountDav(static_cast<const char*>(job.mountPath), &why)) {
    port::UserAccount owner;
    const uint32 ownerUid = OrvaneManager::GetServiceOwner();
    if (!port::FindUserById(ownerUid, owner)) {
      why = "the service's account is unknown";
    } else {
      port::DavMountRequest request;
      // The display name in the prefix may hold characters that a URL cannot, hence the encoding.
      // The loopback host keeps the traffic on this machine.
      request.url = static_cast<const char*>(CStr::FromFormat(
          "http://127.0.0.1:%d%s/", job.listenPort,
          static_cast<const char*>(URLEncode(mapping.prefix, false, false, kURLSafeCharacters))));
      request.mountPath = static_cast<const char*>(job.mountPath);
      request.ownerUid = owner.uid;
      request.ownerGid = owner.gid;
      request.allowOthers = job.allowOthers;
      request.userName = "orvane";
      request.password = static_cast<const char*>(server->GetAccessToken());
      // bucketIDs count per process: the process id keeps two services'
      // settings apart.
      const std::string root = static_cast<const char*>(SettingsRoot());
      // Cutting at the last slash turns /run/orvane/davfs into /run/orvane, the directory made
      // here.
      port::EnsureDirectory(root.substr(0, root.rfind('/')), 0755);
      // Process 4242 and bucketID 3 give a folder ending in disk-4242-3.
      request.settingsDirectory = static_cast<const char*>(CStr::FromFormat(
          "%s/disk-%d-%d", root.c_str(), static_cast<int>(getpid()), job.bucketID));
      mounted = port::MountDav(request, &why);
      if (mounted) {
        // UnmapDrive needs both values to undo the mount, and the job may name another path by
        // then.
        mapping.mountedPath = request.mountPath;
        mapping.settingsDirectory = request.settingsDirectory;
      }
    }
  }
  if (!mounted) {
    ReportJobFailure(xDriveMapFailed,
                     CStr::FromFormat("Drive mapping failed for online disk \"%s\" at %s: %s",
                                      static_cast<const char*>(job.displayName),
                                      static_cast<const char*>(job.mountPath), why.c_str()),
                     "Drive mapping failed");
  }
  return mounted;
}

void AsyncDriveMapper::UnmapDrive(MapDriveJob& job) {
  OV_DEBUG_PRINT(5, "UnmapDrive(%p)", static_cast<void*>(job.bucketManager.get()));
  // The path is copied before the branches below clear mountedPath. Without a mounted record the
  // job's own mountPath is used, and if that is empty too, no event is raised.
  auto it = mappings.find(job.bucketID);
  // The path it was mounted at, which a changed setting may no longer name.
  const CStr unmappedPath = it != mappings.end() && !it->second.mountedPath.empty()
                                ? CStr(it->second.mountedPath.c_str())
                                : job.mountPath;
  if (it != mappings.end() && it->second.throughFuse) {
    if (job.bucketManager != nullptr) job.bucketManager->UnmapDrive();
    it->second.mountedPath.clear();
    it->second.throughFuse = false;
  } else if (it != mappings.end() && !it->second.mountedPath.empty()) {
    std::string why;
    if (!port::UnmountDav(it->second.mountedPath, it->second.settingsDirectory, &why)) {
      ReportJobFailure(xDriveUnmapFailed,
                       CStr::FromFormat("Unmounting %s failed: %s", it->second.mountedPath.c_str(), why.c_str()),
                       "Error");
    } else {
      it->second.mountedPath.clear();
      it->second.settingsDirectory.clear();
    }
  }
  OrvaneManagerEvents* events = manager->GetEvents();
  if (events != nullptr && unmappedPath.NotEmpty()) events->unmapDrive(unmappedPath);
  OVServer* server = manager->GetServer();
  // Comes after the unmount, because a davfs2 mount reads through the prefix that is taken away
  // here.
  if (server != nullptr && job.workingDisk != nullptr) server->RemoveMount(job.workingDisk);
  // A disk still mounted keeps its record, so a later unmap can try again.
  if (it != mappings.end() && it->second.mountedPath.empty()) mappings.erase(it);
}
