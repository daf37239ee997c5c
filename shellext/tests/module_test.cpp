// The module as the file manager meets it: loaded from its file into a host
// that plays the file manager's part, with file objects of the host's own
// (FakeFileInfo) implementing the extension library's file interface, a
// private session bus, and the switches and monitor lock of a user's service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/port/PresenceLock.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "shellext/core/ServiceSwitches.h"
#include "shellext/tests/support/SyncBadgeHost.h"
#include "sync/SyncDB.h"
#include "sync/SyncUtil.h"

namespace {

using namespace syncbadgehost;

// Runs the built module inside a small host and checks its exports, emblems, cancellation, share
// item and change signal. The suite prepares a private environment and session bus, then loads the
// module once; each test gets a fresh sync folder with its own database. Questions go through Ask,
// which wires a Completion to the closure the module calls when it has an answer. Those answers
// arrive on the main context, so the tests wait in Spin until the expected effect shows.
struct Completion {
  bool called = false;
  NautilusOperationHandle* handle = nullptr;
  // Starts as failed, so a COMPLETE seen later must have come from the module.
  NautilusOperationResult result = NAUTILUS_OPERATION_FAILED;
};

// The closure passes its user data last, which is how the Completion given to Ask arrives here as
// the fourth argument.
void OnComplete(NautilusInfoProvider*, NautilusOperationHandle* handle, NautilusOperationResult result,
                Completion* completion) {
  completion->called = true;
  completion->handle = handle;
  completion->result = result;
}

// ---- The fixture ----------------------------------------------------------------

class SyncBadgeModuleTest : public ::testing::Test {
 protected:
  // The order matters: folders and environment first, then the service status file, the browser
  // entry and the bus, and the module last. The info provider asks for the session bus as soon as
  // it is created, so the bus address has to be in the environment by then.
  static void SetUpTestSuite() {
    // Before GLib reads any of them: it keeps the folders of its first look.
    home = new testenv::TempDir();
    for (const char* folder : {"runtime/orvane", "data/applications", "config"}) {
      testenv::RunCommand("mkdir -p " + testenv::ShellQuote(home->file(folder)));
    }
    // The runtime folder must be accessible to its owner alone, as the XDG rules demand.
    chmod(home->file("runtime").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", home->file("runtime").c_str(), 1);
    setenv("XDG_DATA_HOME", home->file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home->file("config").c_str(), 1);
    // The system-wide data folders are replaced too, so that applications installed on the machine
    // cannot take the place of the recorder.
    setenv("XDG_DATA_DIRS", home->file("data").c_str(), 1);
    // A user's service runs: its store is the user's data folder.
    testenv::WriteWholeFile(home->file("runtime/orvane/") + ServiceSwitches::kServiceStatusFileName, "running\n");
    // The "browser": records the address it is opened with.
    testenv::WriteWholeFile(home->file("data/applications/recorder.desktop"),
                            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'printf %s \"$1\" > " +
                                home->file("opened.tmp") + " && mv " + home->file("opened.tmp") + " " +
                                home->file("opened") + "' sh %u\nMimeType=x-scheme-handler/http;\n");
    testenv::WriteWholeFile(home->file("config/mimeapps.list"),
                            "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n");
    // A session bus of the test's own.
    const testenv::CommandResult bus =
        testenv::RunCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    // The daemon prints its address on the first line and its pid on the second:
    // "unix:path=/tmp/x" and "4242" give the text before the newline and the number after it.
    const size_t newline = bus.output.find('\n');
    busAddress = bus.output.substr(0, newline);
    busPid = atoi(bus.output.c_str() + newline + 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);

    LoadedModule loaded;
    std::string error;
    ASSERT_TRUE(LoadModule(ORVANE_SYNCBADGE_MODULE, loaded, error)) << error;
    info = loaded.info;
    menu = loaded.menu;
  }

  static void TearDownTestSuite() {
    if (info != nullptr) g_object_unref(info);
    if (menu != nullptr) g_object_unref(menu);
    // The forked daemon is no longer tied to the command that started it, so it is ended by its
    // printed pid. The providers are released first, which lets their clean-up run while the bus
    // is still there.
    if (busPid > 0) kill(busPid, SIGTERM);
  }

  void SetUp() override {
    ASSERT_TRUE(info != nullptr && menu != nullptr);
    ASSERT_TRUE(monitor.Hold(static_cast<const char*>(SyncUtil::MonitorLockPath(geteuid()))));
    root = files.file("S");
    mkdir(root.c_str(), 0755);
    for (const char* name : {"a.txt", "b.txt", "c - Conflict 1.txt"}) testenv::WriteWholeFile(root + "/" + name, "abc");
    testenv::WriteWholeFile(files.file("outside.txt"), "abc");
    SyncDB db(false);
    db.Open(SyncDB::PathInFolder(root.c_str()));
    // Only two files get records: a.txt a finished one and b.txt one in progress. The conflict
    // file has none, and outside.txt lies beside the root instead of in it. The emblem test relies
    // on these differences.
    db.AddOrUpdateFileOrDirectory((root + "/a.txt").c_str(), 1, 3);
    db.AddOrUpdateFileInProgress((root + "/b.txt").c_str());
  }

  // Writes the switch into the store under the suite's data folder, where the module is expected
  // to look for it. The store folder is redirected only around the write. A failed ASSERT leaves
  // this helper, not the test that called it.
  static void SetSharing(const char* value) {
    port::SetRegistryStoreFolder(home->file("data/orvane/registry"));
    TRegistryKey top(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS);
    ASSERT_TRUE(top.CreateSubKey("SOFTWARE\\Orvane\\PublicSharing"));
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing", KEY_ALL_ACCESS);
    ASSERT_TRUE(key.SetString("PublicSharingEnabled", value));
    port::SetRegistryStoreFolder("");
  }

  // Asks for the file's emblems; the result of the call and its completion.
  NautilusOperationResult Ask(NautilusFileInfo* file, Completion& completion, NautilusOperationHandle** handle) {
    // The closure keeps the bare address of completion, so the caller's object must stay in place
    // until the answer has come or can no longer come.
    GClosure* closure = g_cclosure_new(G_CALLBACK(OnComplete), &completion, nullptr);
    // A closure made this way has no marshaller, and invoking it would not reach OnComplete
    // without one.
    g_closure_set_marshal(closure, g_cclosure_marshal_generic);
    const NautilusOperationResult result = nautilus_info_provider_update_file_info(info, file, closure, handle);
    // Drops the floating reference the closure was created with. If the module took its own
    // reference, that one keeps the closure alive until the answer; if it answered at once, the
    // closure is freed here.
    g_closure_sink(closure);
    return result;
  }

  // The static members last for the suite because the module is loaded only once. The members
  // after them are built anew for each test, so no test sees another's files.
  static testenv::TempDir* home;
  static std::string busAddress;
  static int busPid;
  static NautilusInfoProvider* info;
  static NautilusMenuProvider* menu;
  testenv::TempDir files;
  std::string root;
  port::SharedPresenceLock monitor;
};

testenv::TempDir* SyncBadgeModuleTest::home = nullptr;
std::string SyncBadgeModuleTest::busAddress;
int SyncBadgeModuleTest::busPid = 0;
NautilusInfoProvider* SyncBadgeModuleTest::info = nullptr;
NautilusMenuProvider* SyncBadgeModuleTest::menu = nullptr;

// In each nm line the third column is the symbol name, and sorting makes the order fixed. One
// further visible symbol, such as a C++ helper, would add a line and fail the comparison.
TEST_F(SyncBadgeModuleTest, ExportsOnlyTheEntryPoints) {
  const testenv::CommandResult symbols =
      testenv::RunCommand(std::string("(nm -D --defined-only ") + ORVANE_SYNCBADGE_MODULE + " | awk '{print $3}' | sort)");
  EXPECT_EQ("nautilus_module_initialize\nnautilus_module_list_types\nnautilus_module_shutdown\n", symbols.output);
}

TEST_F(SyncBadgeModuleTest, EmblemsArriveFromTheWorker) {
  struct Case {
    std::string path;
    std::vector<std::string> emblems;
  };
  const Case kCases[] = {
      {root + "/a.txt", {"orvane-synced"}},
      {root + "/b.txt", {"orvane-syncing"}},
      {root + "/c - Conflict 1.txt", {"orvane-conflict"}},
      {root, {"orvane-syncing"}},
      {files.file("outside.txt"), {}},
  };
  std::vector<NautilusFileInfo*> asked;
  // Held by pointer because the vector moves its elements as it grows, while each closure
  // remembers the address of its Completion. The handles need no such care: the module writes them
  // during the call only.
  std::vector<std::unique_ptr<Completion>> completions;
  std::vector<NautilusOperationHandle*> handles;
  for (const Case& c : kCases) {
    asked.push_back(NewFakeFileInfo(c.path));
    completions.push_back(std::make_unique<Completion>());
    handles.push_back(nullptr);
    // The main thread is never held up by a lookup: every local file is
    // answered later.
    EXPECT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, Ask(asked.back(), *completions.back(), &handles.back())) << c.path;
  }
  // The main context does not turn while the questions are being asked, so all five are pending
  // when this wait begins.
  ASSERT_TRUE(Spin([&] {
    for (auto& c : completions)
      if (!c->called) return false;
    return true;
  }));
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(kCases[i].path);
    EXPECT_EQ(kCases[i].emblems, Emblems(asked[i]));
    // The handle is how the file manager matches an answer to its question, so the one in the
    // completion must equal the one given out by the call.
    EXPECT_EQ(handles[i], completions[i]->handle);
    EXPECT_EQ(NAUTILUS_OPERATION_COMPLETE, completions[i]->result);
    g_object_unref(asked[i]);
  }

  // A file that is not local has no sync state and is answered at once.
  NautilusFileInfo* remote = NewFakeFileInfo(g_file_new_for_uri("sftp://example.invalid/a.txt"));
  Completion none;
  NautilusOperationHandle* noHandle = nullptr;
  // On this path the module returns before it takes any reference or queues a lookup, so no later
  // completion has to be waited for.
  EXPECT_EQ(NAUTILUS_OPERATION_COMPLETE, Ask(remote, none, &noHandle));
  EXPECT_TRUE(Emblems(remote).empty());
  g_object_unref(remote);
}

TEST_F(SyncBadgeModuleTest, CancelledQuestionIsNeverAnswered) {
  NautilusFileInfo* first = NewFakeFileInfo(root + "/a.txt");
  NautilusFileInfo* second = NewFakeFileInfo(root + "/a.txt");
  Completion firstDone, secondDone;
  NautilusOperationHandle* firstHandle = nullptr;
  NautilusOperationHandle* secondHandle = nullptr;
  ASSERT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, Ask(first, firstDone, &firstHandle));
  // The main context has not turned since the question, so it is certainly still pending.
  // Cancelling only marks it: the lookup still goes through the worker, and the marked question is
  // then released without an emblem or a completion.
  nautilus_info_provider_cancel_update(info, firstHandle);
  ASSERT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, Ask(second, secondDone, &secondHandle));
  // Answers come in the order of the questions: once the second is in, the
  // first would have been too.
  ASSERT_TRUE(Spin([&] { return secondDone.called; }));
  EXPECT_FALSE(firstDone.called);
  EXPECT_TRUE(Emblems(first).empty());
  EXPECT_EQ(std::vector<std::string>{"orvane-synced"}, Emblems(second));
  // Cancelling an answered question is harmless.
  nautilus_info_provider_cancel_update(info, secondHandle);
  g_object_unref(first);
  g_object_unref(second);
}

TEST_F(SyncBadgeModuleTest, ShareItemForPlainLocalFilesOpensThePublishAddress) {
  SetSharing("1");
  const std::string folder = root + "/sub";
  mkdir(folder.c_str(), 0755);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool item;
  };
  // The second selection differs by one folder, which is enough to lose the item for the file
  // beside it as well.
  const Case kCases[] = {
      {"two files", {root + "/a.txt", root + "/b.txt"}, true},
      {"a file and a folder", {root + "/a.txt", folder}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GList* selection = nullptr;
    for (const std::string& path : c.paths) selection = g_list_append(selection, NewFakeFileInfo(path));
    GList* items = nautilus_menu_provider_get_file_items(menu, selection);
    ASSERT_EQ(c.item ? 1u : 0u, g_list_length(items));
    if (c.item) {
      char* label = nullptr;
      g_object_get(items->data, "label", &label, nullptr);
      EXPECT_STREQ("Share with Orvane…", label);
      g_free(label);
      // Activation emits the item's signal, which runs OnShare within this call; the browser it
      // launches is a separate process and finishes later.
      nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(items->data));
      // The recorder writes to opened.tmp and then renames it, so once "opened" exists it holds
      // the complete address.
      ASSERT_TRUE(Spin([&] { return access(home->file("opened").c_str(), F_OK) == 0; }));
      const std::string address = testenv::ReadWholeFile(home->file("opened"));
      // Removed so that a later activation would have to produce a new record instead of finding
      // this one.
      unlink(home->file("opened").c_str());
      // Decodes outside the module's own code: takes the "paths" query value, undoes the URL
      // escaping and then the base64. For a.txt and b.txt the result is both full paths with one
      // newline between them and none at the end.
      const testenv::CommandResult decoded = testenv::RunCommand(
          "python3 -c 'import sys,urllib.parse,base64; q=urllib.parse.urlsplit(sys.argv[1]).query; "
          "sys.stdout.buffer.write(base64.b64decode(urllib.parse.parse_qs(q)[\"paths\"][0]))' " +
          testenv::ShellQuote(address));
      EXPECT_EQ(0u, address.find("http://127.0.0.1:2667/~publish?paths=")) << address;
      EXPECT_EQ(c.paths[0] + "\n" + c.paths[1], decoded.output);
    }
    g_list_free_full(items, g_object_unref);
    g_list_free_full(selection, g_object_unref);
  }
  // Sharing switched off by the service: no item.
  SetSharing("0");
  GList* selection = g_list_append(nullptr, NewFakeFileInfo(root + "/a.txt"));
  // The same provider object is asked again without reloading the module, so the change of the
  // switch has to reach a running file manager.
  GList* items = nautilus_menu_provider_get_file_items(menu, selection);
  EXPECT_EQ(0u, g_list_length(items));
  g_list_free_full(items, g_object_unref);
  g_list_free_full(selection, g_object_unref);
}

TEST_F(SyncBadgeModuleTest, ChangedSignalInvalidatesThePath) {
  NautilusFileInfo* file = NewFakeFileInfo(root + "/a.txt");
  // Makes the host return this object when the module looks up the file's address; without it the
  // signal would have nothing to invalidate.
  Show(root + "/a.txt", file);
  GError* error = nullptr;
  // A connection separate from the shared one the module uses, so the signal really travels
  // through the daemon. The message-bus flag makes GLib introduce itself to the daemon, which a
  // client must do before it may send.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(nullptr, bus) << error->message;
  auto emit = [&](const std::string& path, bool asText) {
    // The value is built anew for each emission because sending consumes its floating reference.
    // The byte array holds the path without a closing zero; the text form has the wrong type and
    // must be ignored.
    GVariant* value = asText ? g_variant_new("(s)", path.c_str())
                             : g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, path.data(),
                                                                               path.size(), 1));
    g_dbus_connection_emit_signal(bus, nullptr, "/org/orvane/SyncBadge", "org.orvane.SyncBadge1", "Changed", value,
                                  nullptr);
    // Emitting only queues the message, so the flush makes sure it has left before the loop below
    // looks for its effect.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  };
  // A path the host does not show, and a signal of another shape, are
  // passed over; then the shown file is invalidated. The module subscribes
  // once its bus connection is up, so the signal is sent until it lands.
  ASSERT_TRUE(Spin([&] {
    emit(files.file("not-shown.txt"), false);
    emit(root + "/a.txt", true);
    emit(root + "/a.txt", false);
    // These turns never block. If the module has not subscribed yet, the round ends and the
    // signals are sent again.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    // Several rounds may land before this is checked, so the count can exceed one.
    return Invalidations(file) > 0;
  }));
  // Emptied before the file's reference is dropped, so a signal still on its way finds no file to
  // invalidate.
  ClearShown();
  g_object_unref(file);
  g_object_unref(bus);
}

}  // namespace
