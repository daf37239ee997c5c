// The monitor's folder queries through the service as root: OrvaneMonitor
// --service serves an unprivileged account (the "ServiceOwner" switch), and
// the Python client asks as a monitor asks. What the account may not see or
// change, the service does not show or change for it; relative paths fail
// with their code on the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/port/PlatformPaths.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/TestAccount.h"
#include "net/tests/support/StandIn.h"
#include "service/api/OVServiceAccess.h"
#include "service/host/OVService.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

TEST(ManagerLocalQueriesDaemon, ARootServiceAnswersWithItsAccountsRights) {
  managertest::TestAccount account;
  if (!account.why().empty()) GTEST_SKIP() << account.why();
  testenv::TempDir work;
  // The test writes this file as root, so it must be handed over to give the account a file of its
  // own in its home.
  testenv::WriteWholeFile(account.home() + "/note.txt", "mine");
  ASSERT_EQ(chown((account.home() + "/note.txt").c_str(), account.uid(), account.gid()), 0);

  // Every peer the service may ask is the plain stand-in on this machine.
  testenv::WriteWholeFile(work.file("options.xml"), "<options></options>");
  standin::StandIn check("signserver.py",
                         std::vector<std::string>{"--ticket", "none", "--options-file", work.file("options.xml")}, false);
  ASSERT_TRUE(check.ok()) << check.error();
  servicetest::SetHostSwitches(check.host(), check.host(), check.port(), check.host());
  // A fatal failure inside a helper returns only from that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  {
    ASSERT_TRUE(port::RegistryCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
    TRegistryKey owner(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_SET_VALUE);
    ASSERT_TRUE(owner.SetString("ServiceOwner", account.name().c_str()));
  }

  const int port = servicetest::UnusedLoopbackPort();
  servicetest::ChildProcess daemon(
      std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port)},
      std::vector<std::string>{"-NOTIFY_SOCKET"}, work.path());
  const std::string status =
      std::string(static_cast<const char*>(ServiceRuntimeDirectory())) + "/" + OVService::kStatusFileName;
  // Any text other than "startup" ends the wait, an error text included; that the service really
  // answers is shown only by the session below.
  ASSERT_TRUE(servicetest::WaitUntil(
      [&] {
        const std::string text = servicetest::StatusField(status, "text");
        return !text.empty() && text != "startup";
      },
      // Each look runs xmllint: a few a second leave the processor to the
      // start-up it waits for.
      120, 250))
      << daemon.Stderr();

  const std::string script = work.file("session.py");
  // `fault` returns None when a call succeeds, so a listing of /root that went through would
  // compare None with 97 and fail. The home is listed before "made" is created in it, because the
  // names must be exactly note.txt.
  testenv::WriteWholeFile(script, "PORT = " + std::to_string(port) + "\nHOME = '''" + account.home() + "'''\n" + R"PY(
import orvane_xmlrpc as ox
c = ox.ServiceClient(PORT)
c.hello()
h = c.call("ManagerRetain")["objectHandle"]

def mgr(method, **params):
    return c.call("mgr." + method, objectHandle=h, **params)

def fault(method, **params):
    try:
        mgr(method, **params)
    except ox.ServiceFault as f:
        return f.code
    return None

assert fault("GetLocalDirectoryListing", path="/root", includeFiles=True) == 97
assert mgr("CreateLocalDirectory", path="/root/made-by-the-service")["return"] is False
assert mgr("IsDirectoryWriteableUTF8", path="/root")["return"] is False
names = [e["fileName"] for e in mgr("GetLocalDirectoryListing", path=HOME, includeFiles=True)["return"]]
assert names == ["note.txt"], names
assert mgr("IsDirectoryWriteableUTF8", path=HOME)["return"] is True
assert mgr("CreateLocalDirectory", path=HOME + "/made")["return"] is True
assert mgr("DirectoryExistsUTF8", path=HOME + "/made")["return"] is True
assert fault("GetLocalDirectoryListing", path="relative/path", includeFiles=True) == 86
assert mgr("DirectoryExistsUTF8", path=".")["return"] is False
drives = mgr("GetLocalDirectoryListing", path="", includeFiles=False)["return"]
assert drives and drives[0]["fileName"] == "/" and all(d["isDirectory"] for d in drives), drives
assert mgr("GetAvailableDrives")["return"] == 0
print("ok")
)PY");
  const std::string client = servicetest::XmlRpcClientScript();
  // The client's own folder becomes the module path, so the import of orvane_xmlrpc resolves; 2>&1
  // brings a failed assert's traceback into the output printed below.
  const testenv::CommandResult session =
      testenv::RunCommand("PYTHONPATH=" + testenv::ShellQuote(client.substr(0, client.rfind('/'))) +
                          " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + testenv::ShellQuote(script) + " 2>&1");
  EXPECT_EQ(session.exitCode, 0) << session.output << daemon.Stderr();
  struct stat st;
  // Fatal, because st holds nothing usable when stat fails.
  ASSERT_EQ(stat((account.home() + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account.uid()) << "the folder is the account's";
  EXPECT_NE(access("/root/made-by-the-service", F_OK), 0);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(120), 0) << daemon.Stderr();
  // Emptied once the daemon has ended, so the temporary account's name does not stay behind as the
  // service's owner.
  TRegistryKey owner(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_SET_VALUE);
  owner.SetString("ServiceOwner", "");
}

}  // namespace
