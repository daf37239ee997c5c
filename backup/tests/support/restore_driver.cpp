// restore_driver: one file-by-file restore from a 2.0 disk in the local
// object store, as a process of its own, for the tests that kill a restore
// in the middle. The test starts it as a child process (OBJSTORE_ENV
// inherited).
//
//   restore_driver --disk NAME --list FILE [--crash-before-replace N]
//
// --disk names the test's disk in the store (no password); --list is a
// file holding the restore list's XML text (the value of "rfList").
// --crash-before-replace kills the process with SIGKILL when the N-th
// finished file is about to take its target's name.
//
// Prints "restored <files>" at the end. Exit status 0 when the run ended,
// 1 when the list or the disk could not be read, 2 for a wrong command line.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "backup/block/RestoreFileList.h"
#include "backup/jobs/RestoreTask.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace {

std::atomic<int> g_crashAt{0};
std::atomic<int> g_replaces{0};

void CrashBeforeReplace(const char*) {
  if (g_replaces.fetch_add(1) + 1 == g_crashAt.load()) kill(getpid(), SIGKILL);
}

int Usage() {
  std::fprintf(stderr, "usage: restore_driver --disk NAME --list FILE [--crash-before-replace N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string disk;
  std::string listFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--disk") {
      disk = argv[++i];
    } else if (arg == "--list") {
      listFile = argv[++i];
    } else if (arg == "--crash-before-replace") {
      g_crashAt.store(std::atoi(argv[++i]));
    } else {
      return Usage();
    }
  }
  if (disk.empty() || listFile.empty()) return Usage();

  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  if (!env.loaded) {
    std::fprintf(stderr, "%s\n", env.error.c_str());
    return 1;
  }
  // The online check asks the store, never the outside.
  TamberOnlineCheck::SetCheckHost(env.S3Host().c_str());
  RestoreTask::SetReplaceHook(CrashBeforeReplace);
  // The store answers no online check.
  RestoreTask::SetOnlineTest([] { return true; });
  try {
    const std::string text = "<value>" + testenv::ReadWholeFile(listFile) + "</value>";
    TXMLDocument document;
    if (document.Parse(text.c_str(), false) != 1) {
      std::fprintf(stderr, "the list does not parse\n");
      return 1;
    }
    auto list = std::make_unique<RestoreFileList>();
    list->DeserializeFrom(document.GetRoot());

    advtest::AdvSite site(env, disk);
    advtest::AdvClient client(site, "");
    RestoreTask task(&client.disk());
    RestoreProgressObserver observer;
    task.RestoreFiles(list.release(), &observer);
    std::printf("restored %d\n", task.GetFileCount());
  } catch (OVException& e) {
    std::fprintf(stderr, "%s\n", static_cast<const char*>(e.GetChainText()));
    return 1;
  }
  return 0;
}
