// The WebDAV server over a 2.0 online disk (names and data encrypted) beside
// rclone's WebDAV server over a crypt remote on the same local object store
// (its VFS cache warm) and nginx with the DAV modules serving the same
// files from a local folder (an upper bound: no store, no decryption).
//
// One wrk run per line on loopback: GET of 4 KiB and of 1 MiB, PROPFIND of
// a file (depth 0) and of a folder of 100 files (depth 1, 101 entries),
// all from warm caches; PUT of 4 KiB files from 1 and from 16 connections
// beside rclone. "ours" is the server as the manager mounts a disk with its
// default "asyncOperations" on: over the offline queue, which answers a PUT
// once the body is queued on the local disk and uploads it behind, as
// rclone's VFS cache does; "direct" is the server over the concrete disk
// (the setting off), which answers once the store has the file. Every line
// is measured to the answers wrk receives: a PUT of "ours" and of rclone is
// answered once its body is on the local disk, not once the store has it;
// the "direct" column is the one measured to the stored data. Prints
// requests per second and the ratios ours / rclone and nginx / ours.
//
// Usage: orvane_webdav_bench [seconds per run, default 5]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchStore.h"
#include "bench/support/StoreDisk.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneAsync.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "drive/webdav/OVServer.h"
#include "foundation/errors/OVException.h"
#include "net/S3Request.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace {

using benchsupport::BenchStore;
using benchsupport::Child;
using benchsupport::Quote;
using benchsupport::RcloneCommand;
using benchsupport::Shell;
using benchsupport::WriteFile;
using benchsupport::WriteRcloneCryptConfig;

const char kPassword[] = "bench password";
constexpr int kListed = 100;

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return s;
}

int FreePort() {
  DAVServer probe;
  probe.Listen("127.0.0.1", 0, nullptr, 0, 0);
  return probe.GetListenerPort(0);
}

bool WaitForServer(const std::string& url) {
  for (int i = 0; i < 200; ++i) {
    if (Shell("curl -s -o /dev/null --max-time 2 " + Quote(url))) return true;
    usleep(100000);
  }
  return false;
}

// One wrk run; requests per second, 0 when it failed.
double Wrk(const std::string& url, int connections, int seconds, const std::string& script) {
  std::string log;
  const int threads = connections < 2 ? 1 : 2;
  Shell("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
            "s " + (script.empty() ? "" : "-s " + Quote(script) + " ") + Quote(url),
        &log);
  const size_t at = log.find("Requests/sec:");
  if (at == std::string::npos) {
    fprintf(stderr, "wrk failed on %s:\n%s\n", url.c_str(), log.c_str());
    return 0;
  }
  // Non-2xx answers mean the line measured errors, not work.
  if (log.find("Non-2xx") != std::string::npos) {
    fprintf(stderr, "wrk saw failed answers on %s:\n%s\n", url.c_str(), log.c_str());
    return 0;
  }
  return std::atof(log.c_str() + at + 13);
}

// Seconds until the queue holds nothing and the disk carries nothing out.
// Seconds until the queue and the disk had nothing left to upload; false
// in emptied when the minute's cap passed first.
double WaitForQueue(OrvaneAsync& queue, OrvaneAdvS3& disk, bool* emptied) {
  const auto start = std::chrono::steady_clock::now();
  // At most a minute: on a busy machine the uploads of a PUT line may take
  // far longer, and then run on beside the next runs (the line says so).
  *emptied = false;
  for (int i = 0; i < 1200 && !*emptied; ++i) {
    OperationReport pending;
    queue.GetActiveOperationReport(&pending);
    *emptied = pending.GetCount() == 0 && disk.GetActiveOperationList().GetCount() == 0;
    if (!*emptied) usleep(50000);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  signal(SIGPIPE, SIG_IGN);
  BenchStore& store = BenchStore::Get();
  if (!store.ready()) {
    fprintf(stderr, "no object store: %s\n", store.error().c_str());
    return 1;
  }
  const std::string scratch = store.scratch() + "/webdav";
  Shell("mkdir -p " + Quote(scratch + "/files/list") + " " + Quote(scratch + "/check/onlinecheck") + " " +
        Quote(scratch + "/nginx") + " " + Quote(scratch + "/cache"));

  // The files, the same on all three sides.
  WriteFile(scratch + "/files/4k.bin", Pattern(4096, 1));
  WriteFile(scratch + "/files/1m.bin", Pattern(1 << 20, 2));
  for (int i = 0; i < kListed; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/files/list/f%03d.bin", i);
    WriteFile(scratch + name, Pattern(1000 + i, 3 + i));
  }
  // Every request names a new file: wrk's threads start math.random from
  // the same seed, so random names repeated across threads and runs and
  // made part of the line overwrites (archiving the old version) instead.
  // A thread number and the run's start second keep the names apart.
  WriteFile(scratch + "/put4k.lua",
            "local threads = 0\nfunction setup(thread)\n  threads = threads + 1\n  thread:set('id', threads)\nend\n"
            "local counter = 0\nlocal prefix = ''\nlocal body = string.rep('p', 4096)\n"
            "function init(args)\n  prefix = id .. '-' .. os.time() .. '-'\nend\n"
            "request = function()\n  counter = counter + 1\n"
            "  return wrk.format('PUT', wrk.path .. prefix .. counter .. '.bin', nil, body)\nend\n");
  WriteFile(scratch + "/propfind0.lua", "wrk.method = 'PROPFIND'\nwrk.headers['Depth'] = '0'\n");
  WriteFile(scratch + "/propfind1.lua", "wrk.method = 'PROPFIND'\nwrk.headers['Depth'] = '1'\n");

  // The online check asks a local server, never the outside.
  FolderHTTPServer check(scratch + "/check");
  if (!ServeOnlineCheck(check)) {
    fprintf(stderr, "the online check failed on %s\n", check.host().c_str());
    return 1;
  }

  // Ours: a 2.0 disk with names and data encrypted, as rclone's crypt.
  const std::string accessKey = store.Value("OBJSTORE_S3_ACCESS_KEY");
  const std::string bucketName = static_cast<const char*>(
      GetBucketNameForType(store.NewBucket("webdav").c_str(), accessKey.c_str(), 2, false));
  GlobalConfig global;
  BucketConfig config;
  OrvaneAdvS3 disk;
  OrvaneAsync queue;
  std::unique_ptr<OVServer> server;
  try {
    S3Request admin;
    admin.SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
    admin.SetKeys(accessKey.c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str());
    admin.CreateAndSetBucket(bucketName.substr(0, bucketName.find('/')).c_str(), nullptr);
    benchsupport::ConfigureStoreDisk(store, bucketName, scratch + "/cache/", kPassword, global, config, disk);
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
    disk.SetBucketPassword("", kPassword, true, nullptr);
    disk.CreateDirectoryW("/list", 0);
    queue.Start(&disk);
    server = std::make_unique<OVServer>(geteuid());
    server->AddMount(&queue, "/Bench", false);
    server->AddMount(&disk, "/Direct", false);
    server->Listen("127.0.0.1", 0, nullptr, 0, 0);
    server->Start();
  } catch (OVException& e) {
    fprintf(stderr, "our disk: %s\n", static_cast<const char*>(e.GetChainText()));
    return 1;
  }
  const std::string ours = "http://127.0.0.1:" + std::to_string(server->GetListenerPort(0)) + "/Bench";
  const std::string direct = "http://127.0.0.1:" + std::to_string(server->GetListenerPort(0)) + "/Direct";
  std::string log;
  std::vector<std::string> names = {"/4k.bin", "/1m.bin"};
  for (int i = 0; i < kListed; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/list/f%03d.bin", i);
    names.push_back(name);
  }
  // Stored directly, so that both mounts find them at once.
  for (const std::string& name : names) {
    if (!Shell("curl -sf -T " + Quote(scratch + "/files" + name) + " " + Quote(direct + name), &log)) {
      fprintf(stderr, "PUT %s to our server failed: %s\n", name.c_str(), log.c_str());
      return 1;
    }
  }

  // rclone: a crypt remote over its own bucket of the same store.
  const std::string rcloneConfig = scratch + "/rclone.conf";
  std::string rcloneBucket;
  if (!WriteRcloneCryptConfig(store, accessKey, kPassword, "rclone-webdav", rcloneConfig, &rcloneBucket, &log)) {
    fprintf(stderr, "rclone is missing: %s\n", log.c_str());
    return 1;
  }
  const std::string rclone = RcloneCommand(rcloneConfig);
  if (!Shell(rclone + "mkdir store:" + rcloneBucket, &log) ||
      !Shell(rclone + "copy " + Quote(scratch + "/files") + " secret:", &log)) {
    fprintf(stderr, "rclone: %s\n", log.c_str());
    return 1;
  }
  const int rclonePort = FreePort();
  // As rclone's documentation serves S3: the full VFS cache, listings kept
  // an hour, and the store's modification times (else each PROPFIND entry
  // costs a HEAD request for the time kept in the object's metadata).
  const std::string rcloneOptions = "--vfs-cache-mode full --dir-cache-time 1h --use-server-modtime";
  printf("rclone serve webdav options: %s\n", rcloneOptions.c_str());
  Child rcloneServer(rclone + "serve webdav secret: --addr 127.0.0.1:" + std::to_string(rclonePort) + " " +
                     rcloneOptions + " --cache-dir " + Quote(scratch + "/rclone-cache") + " > " +
                     Quote(scratch + "/rclone.log") + " 2>&1");
  const std::string theirs = "http://127.0.0.1:" + std::to_string(rclonePort);

  // nginx with the DAV modules over the plain files.
  const int nginxPort = FreePort();
  Shell("cp -r " + Quote(scratch + "/files") + "/. " + Quote(scratch + "/nginx") + " && mkdir -p " +
        Quote(scratch + "/nginx/put"));
  WriteFile(scratch + "/nginx.conf",
            std::string("load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n") +
                (geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nworker_processes 2;\npid " + scratch + "/nginx.pid;\nerror_log " + scratch +
                "/nginx-error.log;\nevents { worker_connections 1024; }\n"
                "http {\n  access_log off;\n  client_body_temp_path " + scratch + "/nginx-body;\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n    root " + scratch +
                "/nginx;\n    dav_methods PUT DELETE MKCOL COPY MOVE;\n    dav_ext_methods PROPFIND OPTIONS;\n"
                "  }\n}\n");
  const bool haveNginx = Shell("test -x /usr/sbin/nginx && test -f /usr/lib/nginx/modules/ngx_http_dav_ext_module.so");
  std::unique_ptr<Child> nginx;
  if (haveNginx) nginx = std::make_unique<Child>("/usr/sbin/nginx -c " + Quote(scratch + "/nginx.conf"));
  const std::string upper = "http://127.0.0.1:" + std::to_string(nginxPort);

  if (!WaitForServer(theirs + "/4k.bin")) {
    fprintf(stderr, "rclone serve webdav did not answer (%s)\n", (scratch + "/rclone.log").c_str());
    return 1;
  }
  if (haveNginx && !WaitForServer(upper + "/4k.bin")) fprintf(stderr, "nginx did not answer\n");

  // Warm every cache: each side reads each file and lists each folder once.
  for (const std::string& base : {ours, direct, theirs, upper}) {
    Shell("curl -s -o /dev/null " + Quote(base + "/4k.bin") + " -o /dev/null " + Quote(base + "/1m.bin"));
    Shell("curl -s -o /dev/null -X PROPFIND -H 'Depth: 1' " + Quote(base + "/list/"));
  }

  struct Line {
    const char* name;
    const char* path;
    int connections;
    const char* script;
    bool nginxToo;
  };
  const Line kLines[] = {
      {"GET 4 KiB", "/4k.bin", 8, "", true},
      {"GET 1 MiB", "/1m.bin", 8, "", true},
      {"PROPFIND depth 0", "/4k.bin", 8, "propfind0.lua", true},
      {"PROPFIND depth 1 (101)", "/list/", 8, "propfind1.lua", true},
      // New files beside the others: rclone's remote keeps no empty folder.
      {"PUT 4 KiB, 1 connection", "/put-", 1, "put4k.lua", false},
      {"PUT 4 KiB, 16 connections", "/put-", 16, "put4k.lua", false},
  };
  printf("every line is measured to the answers: a PUT of ours (the offline queue) and of rclone is answered with "
         "its body on the local disk, one of direct with the body in the store\n");
  printf("%-28s %10s %10s %10s %10s %9s %9s %9s\n", "line (requests/s)", "ours", "direct", "rclone", "nginx",
         "ours/rcl", "dir/rcl", "ngx/ours");
  for (const Line& line : kLines) {
    const std::string script = *line.script != 0 ? scratch + "/" + line.script : "";
    const double a = Wrk(ours + line.path, line.connections, seconds, script);
    // The queue's uploads must not run into the other sides' time.
    bool emptied = false;
    const double drained = WaitForQueue(queue, disk, &emptied);
    if (!emptied) {
      fprintf(stderr, "%s: the offline queue was not empty 60 s after the run (its uploads run on beside the next "
              "sides)\n", line.name);
    } else if (drained > 0.05) {
      fprintf(stderr, "%s: the offline queue ran empty %.2f s after the run\n", line.name, drained);
    }
    const double d = Wrk(direct + line.path, line.connections, seconds, script);
    const double b = Wrk(theirs + line.path, line.connections, seconds, script);
    const double c = line.nginxToo && haveNginx ? Wrk(upper + line.path, line.connections, seconds, script) : 0;
    printf("%-28s %10.0f %10.0f %10.0f %10s %9.2f %9.2f %9s\n", line.name, a, d, b,
           c > 0 ? std::to_string(static_cast<long>(c)).c_str() : "-", b > 0 ? a / b : 0.0, b > 0 ? d / b : 0.0,
           c > 0 && a > 0 ? std::to_string(c / a).substr(0, 5).c_str() : "-");
    fflush(stdout);
  }
  server->Stop();
  queue.Stop();
  disk.Shutdown();
  return 0;
}
