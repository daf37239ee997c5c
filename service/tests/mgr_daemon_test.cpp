// OrvaneMonitor --service with the real manager behind its port, driven by
// the Python client as a monitor drives it, over the program, stand-ins and
// 2.0 disk of DiskServiceTest. What these tests add to the manager's
// in-process tests is the way through the service: the entry methods, the
// handle, the "mgr." calls with their texts, and the events and status
// snapshot of "GetEvents" as the monitor reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/DirectoryEntry.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/DiskTransfer.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "service/tests/support/DiskServiceTest.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using servicetest::kDiskPassword;
using servicetest::kTicket;
using servicetest::kUser;

std::string LoginAnswer(const char* status) {
  return std::string("<Success><LoginTicket>") + kTicket + "</LoginTicket><Username>" + kUser +
         "</Username><UserID>7</UserID><AccountStatus>" + status +
         "</AccountStatus><IsSubAccount>FALSE</IsSubAccount></Success>";
}

// What every session script starts with: a greeted client, the manager's
// handle, and helpers for calls, event polls and waits.
constexpr char kPrelude[] = R"PY(
import os, socket, sys, threading, time
import xml.etree.ElementTree as ET
import orvane_xmlrpc as ox
socket.setdefaulttimeout(120)

def connect():
    client = ox.ServiceClient(PORT)
    client.hello()
    return client

c = connect()
h = c.call("ManagerRetain")["objectHandle"]

def mgr(method, client=None, **params):
    return (client or c).call("mgr." + method, objectHandle=h, **params)

def poll(with_data=False):
    if with_data:
        return c.call("GetEvents", optionalManagerHandle=h, lastLoggerModifiedTime=ox.Int64(0))
    return c.call("GetEvents")

collected = []
def drain():
    text = poll().get("events") or ""
    collected.extend(ET.fromstring("<events>" + text + "</events>").findall("event"))
    return collected

def of_type(kind):
    return [e for e in drain() if e.get("type") == kind]

def exception_param(event, name):
    for p in event.find("exception").find("params"):
        if p.get("name") == name:
            return p.get("value")
    return None

def wait_for(condition, what, seconds=240):
    end = time.time() + seconds
    while time.time() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)

CONFIG = open(CONFIG_PATH).read()

def first_backup():
    """Sets CONFIG, starts, makes the vault and runs every job once: the
    vault's GUID and the run's backup log entry."""
    mgr("SetConfig", configuration=CONFIG)
    mgr("Startup")
    mgr("CreateBackupVault", bucketID=BUCKET)
    guid = ET.fromstring(mgr("GetActiveConfiguration")["return"]).find(".//BucketConfig/blockBackupGUID").text
    mgr("RunBackup", bucketID=BUCKET, backupJobID=0)
    def last_result():
        entry = poll(with_data=True)["data"].get("lastBackupLogEntry")
        return entry and entry["result"] != "" and entry
    return guid, wait_for(last_result, "the backup log entry")
)PY";

class ManagerDaemonTest : public servicetest::DiskServiceTest {
 protected:
  // Runs body after the prelude, with PORT, BUCKET and CONFIG (the text of
  // config) defined; the exit code and everything it printed.
  testenv::CommandResult Session(const std::string& config, const std::string& body) {
    testenv::WriteWholeFile(work_.file("config.xml"), config);
    const std::string script = work_.file("session.py");
    testenv::WriteWholeFile(script, "PORT = " + std::to_string(port_) + "\nBUCKET = " + std::to_string(bucketID_) +
                                        "\nCONFIG_PATH = " + PythonString(work_.file("config.xml")) + "\n" +
                                        kPrelude + body);
    const std::string client = servicetest::XmlRpcClientScript();
    return testenv::RunCommand("PYTHONPATH=" + testenv::ShellQuote(client.substr(0, client.rfind('/'))) +
                               " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + testenv::ShellQuote(script) + " 2>&1");
  }

  // The settings text of a configuration with one block backup job of one
  // folder on the test's disk.
  std::string BlockJobConfig(const char* name, const std::string& folderPath) {
    return ConfigText([&](GlobalConfig&, BucketConfig& bucket) { AddBlockJob(bucket, name, folderPath); });
  }

  static std::string PythonString(const std::string& text) { return "'''" + text + "'''"; }

  testenv::TempDir source_;
  testenv::TempDir rebuilt_;
  testenv::TempDir places_;
};

// A configuration sent through the port is held (state 1), started (state
// 2) with "configurationChanged" queued for the monitor, and a vault made
// through the port is the one the disk's vault list names.
TEST_F(ManagerDaemonTest, ConfigurationSetAndStartedThroughThePortMakesAListedVault) {
  StartDaemon();
  if (HasFatalFailure()) return;
  const testenv::CommandResult session = Session(ConfigText(), R"PY(
assert mgr("IsConfigured")["return"] is False
mgr("SetConfig", configuration=CONFIG)
assert mgr("GetManagerState")["return"] == 1
drain()
del collected[:]
mgr("Startup")
assert mgr("GetManagerState")["return"] == 2
assert mgr("IsConfigured")["return"] is True
assert of_type("configurationChanged"), [e.get("type") for e in collected]

mgr("CreateBackupVault", bucketID=BUCKET)
active = ET.fromstring(mgr("GetActiveConfiguration")["return"])
guid = active.find(".//BucketConfig/blockBackupGUID").text
assert guid and len(guid) == 32, guid
vaults = ET.fromstring(mgr("GetBackupVaultList", bucketID=BUCKET)["return"])
assert vaults.tag == "backupVaultList", vaults.tag
assert [v.get("backupGUID") for v in vaults.findall("backupVaultInfo")] == [guid], ET.tostring(vaults)
print("ok")
)PY");
  EXPECT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();
}

// The setup wizard's calls through the port: keys tested against the store,
// a disk created and added from the record the creation answers, the disks
// of the account listed, and a disk password tested.
TEST_F(ManagerDaemonTest, OnlineDisksAreCreatedListedAndTestedThroughThePort) {
  StartDaemon();
  if (HasFatalFailure()) return;
  const std::string name = "wizard-" + std::to_string(getpid());
  const std::string created = static_cast<const char*>(
      GetBucketNameForType(name.c_str(), site_->accessKey().c_str(), 2, false));
  const testenv::CommandResult session = Session(
      ConfigText(), "ACCESS = " + PythonString(site_->accessKey()) + "\nSECRET = " + PythonString(site_->secretKey()) +
                        "\nSITE = " + PythonString(site_->bucketName()) + "\nNAME = " + PythonString(name) +
                        "\nCREATED = " + PythonString(created) + "\nDISK_PASSWORD = " + PythonString(kDiskPassword) +
                        R"PY(
mgr("SetConfig", configuration=CONFIG)
mgr("Startup")
assert mgr("CheckAmazonS3Credentials", accessKey=ACCESS, secretKey=SECRET)["return"] is True
assert mgr("CheckAmazonS3Credentials", accessKey=ACCESS, secretKey=SECRET + "x")["return"] is False

record = mgr("CreateBucket", accessKey=ACCESS, name=NAME, location=0, accountType=0, bucketType=2)["return"]
assert record.startswith("<?xml"), record
assert ET.fromstring(record).find("BucketConfig/bucketName").text == CREATED, record
new_id = mgr("AddBucket", configuration=record)["return"]
active = ET.fromstring(mgr("GetActiveConfiguration")["return"])
assert CREATED in [b.findtext("bucketName") for b in active.iter("BucketConfig")]

found = ET.fromstring(mgr("GetBucketList")["return"])
assert found.tag == "bucketList", found.tag
names = [f.get("fileName") for f in found.findall("foundBucketInfo")]
assert SITE in names and SITE.split("/")[0] not in names, names

site = [b for b in active.iter("BucketConfig") if b.findtext("bucketName") == SITE][0]
site_record = "<BucketConfig>" + ET.tostring(site, encoding="unicode") + "</BucketConfig>"
assert mgr("CheckBucketPassword", configuration=site_record, password=DISK_PASSWORD)["return"] is True
assert mgr("CheckBucketPassword", configuration=site_record, password="wrong")["return"] is False
print("ok")
)PY");
  EXPECT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();
}

// A block job run through the port: the monitor's status poll reports it
// complete, the backup list parses, and an independent reader rebuilds the
// folder from the vault alone.
TEST_F(ManagerDaemonTest, BlockBackupRunThroughThePortIsReadBackAndRestored) {
  const std::string root = source_.path();
  ASSERT_EQ(mkdir((root + "/docs").c_str(), 0755), 0);
  testenv::WriteWholeFile(root + "/docs/letter.txt", "Dear reader,\nthe vault keeps this.\n");
  testenv::WriteWholeFile(root + "/empty.txt", "");
  std::string large;
  for (int64 i = 0; i < 300000; ++i) large += static_cast<char>('a' + (i * 7919 + i / 101) % 26);
  testenv::WriteWholeFile(root + "/docs/large.bin", large);

  const std::string config = BlockJobConfig("documents", root);
  StartDaemon();
  if (HasFatalFailure()) return;
  const testenv::CommandResult session = Session(config, R"PY(
guid, entry = first_backup()
assert entry["result"] == "COMPLETE", entry
assert entry["jobName"] == "documents", entry

backups = ET.fromstring(mgr("GetBackupList", bucketID=BUCKET, backupGUID=guid)["return"])
assert backups.tag == "backupList", backups.tag
listed = backups.findall("backupInfo")
assert len(listed) == 1 and int(listed[0].get("startTime")) > 0, ET.tostring(backups)
print("GUID=" + guid)
print("BACKUP=" + listed[0].get("backupID") + ";")
)PY");
  ASSERT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();
  const size_t at = session.output.find("GUID=");
  ASSERT_NE(at, std::string::npos) << session.output;
  const std::string guid = session.output.substr(at + 5, 32);

  const objectstore::ObjectStoreEnv& env = site_->env();
  const std::string reader =
      "/usr/bin/python3 " + testenv::ShellQuote(std::string(ORVANE_SOURCE_ROOT) + "/backup/tests/vault_reader.py") +
      " --auth " + testenv::ShellQuote(env.SwiftAuthURL()) + " --user " + testenv::ShellQuote(env.SwiftUser()) +
      " --key " + testenv::ShellQuote(env.SwiftKey()) + " --container " + testenv::ShellQuote(site_->container()) +
      " --prefix " + testenv::ShellQuote(site_->objectPrefix()) + " --password " + testenv::ShellQuote(kDiskPassword) +
      " --vault " + testenv::ShellQuote(guid) + " --out " + testenv::ShellQuote(rebuilt_.path()) + " --root " +
      testenv::ShellQuote(root);
  const testenv::CommandResult read = testenv::RunCommand(reader + " 2>&1");
  ASSERT_EQ(read.exitCode, 0) << read.output;
  const testenv::CommandResult same =
      testenv::RunCommand("diff -r " + testenv::ShellQuote(root) + " " + testenv::ShellQuote(rebuilt_.path()) + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output;

  // The service restores the backup as the monitor asks for it: the list
  // travels as "rfList" and the folder comes back byte for byte.
  const size_t backupAt = session.output.find("BACKUP=");
  ASSERT_NE(backupAt, std::string::npos) << session.output;
  const int backupID = std::atoi(session.output.c_str() + backupAt + 7);
  ASSERT_GT(backupID, 0) << session.output;
  testenv::TempDir restored;
  RestoreFileList list;
  list.AddFile(root.c_str(), restored.path().c_str(), true, false, backupID, true, 0);
  CStr listText;
  list.SerializeTo(listText);
  const testenv::CommandResult restore = Session(config, "GUID = " + PythonString(guid) + "\nLIST = " +
                                                             PythonString(static_cast<const char*>(listText)) + R"PY(
mgr("StartBlockRestore", bucketID=BUCKET, backupGUID=GUID, rfList=ox.RawValue(LIST))
)PY");
  ASSERT_EQ(restore.exitCode, 0) << restore.output << daemon_->Stderr();
  // Each file appears under its name only once it is whole.
  const std::string compare =
      "diff -r " + testenv::ShellQuote(root) + " " + testenv::ShellQuote(restored.path()) + " 2>&1";
  servicetest::WaitUntil([&] { return testenv::RunCommand(compare).exitCode == 0; }, 120);
  const testenv::CommandResult sameRestore = testenv::RunCommand(compare);
  EXPECT_EQ(sameRestore.exitCode, 0) << sameRestore.output << daemon_->Stderr();
}

// Files of the disk come back through the port one by one, as the monitor's
// restore dialog asks for them: byte for byte, with their times.
TEST_F(ManagerDaemonTest, FileByFileRestoreThroughThePortBringsTheFilesBack) {
  testenv::TempDir source;
  testenv::TempDir restored;
  std::string large;
  for (int64 i = 0; i < 300000; ++i) large += static_cast<char>((i * 7919 + i / 101) & 0xFF);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"letter.txt", "Dear reader,\nthe disk keeps this.\n"},
      {"deep/large.bin", large},
      {"empty.txt", ""},
      {"name with space \xC3\xA9 & 'quote'.txt", "a name of its own"},
  };
  ASSERT_EQ(mkdir((source.path() + "/deep").c_str(), 0755), 0);
  RestoreFileList list;
  advtest::ReportingFailures([&] {
    advtest::AdvClient writer(*site_, kDiskPassword);
    writer->CreateDirectoryRecursive("/src/deep", 0);
    for (size_t i = 0; i < files.size(); ++i) {
      const int64 time = 1400000000 + static_cast<int64>(i) * 1000;
      CStr attributes;
      attributes.SetAttributeInt64(kAttrModifiedTime, time);
      disktest::WriteText(writer.disk(), ("/src/" + files[i].first).c_str(), files[i].second, 0, nullptr, &attributes);
      const std::string local = source.path() + "/" + files[i].first;
      testenv::WriteWholeFile(local, files[i].second);
      SetFileModTimeUTF8(local.c_str(), time);
      list.AddFile(("/src/" + files[i].first).c_str(), (restored.path() + "/" + files[i].first).c_str(), false,
                   false, 0, true, 0);
    }
  });
  if (HasFailure()) return;
  CStr listText;
  list.SerializeTo(listText);
  testenv::WriteWholeFile(work_.file("list.xml"), static_cast<const char*>(listText));

  StartDaemon();
  if (HasFatalFailure()) return;
  const testenv::CommandResult session =
      Session(ConfigText(), "LIST_PATH = " + PythonString(work_.file("list.xml")) + "\n" + R"PY(
mgr("SetConfig", configuration=CONFIG)
mgr("Startup")
mgr("StartLegacyRestore", bucketID=BUCKET, rfList=ox.RawValue(open(LIST_PATH).read()))
)PY");
  ASSERT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();
  const std::string compare =
      "diff -r " + testenv::ShellQuote(source.path()) + " " + testenv::ShellQuote(restored.path()) + " 2>&1";
  servicetest::WaitUntil([&] { return testenv::RunCommand(compare).exitCode == 0; }, 120);
  const testenv::CommandResult same = testenv::RunCommand(compare);
  EXPECT_EQ(same.exitCode, 0) << same.output << daemon_->Stderr();
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat info {};
    ASSERT_EQ(stat((restored.path() + "/" + files[i].first).c_str(), &info), 0) << files[i].first;
    EXPECT_EQ(static_cast<int64>(info.st_mtime), 1400000000 + static_cast<int64>(i) * 1000) << files[i].first;
  }
}

// Two logins in a grace period reach the monitor as two warnings under one
// id; the first normal login withdraws that id once. The manager is one the
// monitor's "ClearConfig" put in place of the first: the one that went must
// not take the new one's reports with it.
TEST_F(ManagerDaemonTest, BillingWarningReachesTheMonitorUnderOneIdAndIsClearedOnce) {
  Answer("sublogin.ashx", 200, LoginAnswer("GRACE"));
  StartDaemon();
  if (HasFatalFailure()) return;
  const testenv::CommandResult session = Session(ConfigText(), "ANSWERS = " + PythonString(answers_.path()) + "\n" +
                                                                   R"PY(
c.call("ClearConfig")
h = c.call("ManagerRetain")["objectHandle"]
mgr("SetConfig", configuration=CONFIG)
mgr("Startup")
mgr("Login", firstLogin=False)
for name in ("sublogin.ashx.status", "sublogin.ashx.body"):
    os.unlink(os.path.join(ANSWERS, name))
mgr("Login", firstLogin=False)
mgr("Login", firstLogin=False)
drain()
warnings = [e for e in collected if e.get("type") == "exception" and exception_param(e, "code") == "154"]
assert len(warnings) == 2, [ET.tostring(e) for e in collected]
ids = [exception_param(e, "exceptionActivityID") for e in warnings]
assert ids[0] == ids[1] and ids[0] not in (None, "0"), ids
assert [e.find("type").text for e in warnings] == ["1", "1"]
assert warnings[0].find("description").text == "There is a billing issue with your account"
cleared = [e.text for e in collected if e.get("type") == "clearException"]
assert cleared == [ids[0]], (cleared, ids)
print("ok")
)PY");
  EXPECT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();
}

// While the account service holds a login open, the monitor's poll with its
// status snapshot and the state calls still answer.
TEST_F(ManagerDaemonTest, EventPollAnswersWhileTheAccountServiceHoldsALogin) {
  StartDaemon();
  if (HasFatalFailure()) return;
  const std::string hold = answers_.file("sublogin.ashx.hold");
  const testenv::CommandResult session = Session(ConfigText(), "HOLD = " + PythonString(hold) + "\n" + R"PY(
mgr("SetConfig", configuration=CONFIG)
mgr("Startup")
open(HOLD, "w").write("1")
outcome = []
def login():
    try:
        mgr("Login", client=connect(), firstLogin=False)
        outcome.append("done")
    except Exception as e:
        outcome.append(repr(e))
held = threading.Thread(target=login)
held.start()
try:
    time.sleep(1.0)
    assert held.is_alive(), outcome
    data = poll(with_data=True)["data"]
    assert data["isConfigured"] is True, data
    assert [r["bucketID"] for r in data["operationReports"]] == [0, BUCKET], data
    assert mgr("GetManagerState")["return"] == 2
    assert mgr("IsConfigured")["return"] is True
    assert held.is_alive(), "the login was not held while the poll answered"
finally:
    os.unlink(HOLD)
held.join(120)
assert outcome == ["done"], outcome
print("ok")
)PY");
  EXPECT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();
}

// A root service serves one account (its "ServiceOwner"): a new cache folder
// sent through the port is taken only when it is an empty folder of root or
// that account that no one else may write; a refused one keeps the old path.
// Either way the disks start again with a new login.
TEST_F(ManagerDaemonTest, ReconfiguredCacheFolderIsTakenOnlyWhenEmptyAndTheOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "the cache folder rule of a root service needs root";
  ASSERT_TRUE(port::RegistryCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_SET_VALUE);
  ASSERT_TRUE(key.SetString("ServiceOwner", "S-1-22-1-65534"));

  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool withFile;
    bool taken;
  };
  const Case kCases[] = {
      {"a folder that holds a file", 65534, 0700, true, false},
      {"a folder others may write to", 65534, 0777, false, false},
      {"a folder of another account", 65533, 0700, false, false},
      {"an empty folder of the owner", 65534, 0700, false, true},
  };
  std::string cases = "CASES = [\n";
  for (const Case& c : kCases) {
    const std::string folder = places_.path() + "/" + std::to_string(&c - kCases);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    if (c.withFile) testenv::WriteWholeFile(folder + "/someone-elses.txt", "x");
    ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    cases += "    (" + PythonString(c.name) + ", " + PythonString(folder + "/") + ", " + (c.taken ? "True" : "False") +
             "),\n";
  }
  cases += "]\nLOG = " + PythonString(account_->dir().file("requests.log")) + "\nBUCKET_NAME = " +
           PythonString(site_->bucketName()) + "\n";
  StartDaemon();
  if (HasFatalFailure()) return;
  const testenv::CommandResult session = Session(ConfigText(), cases + R"PY(
mgr("SetConfig", configuration=CONFIG)
mgr("Startup")

def logins():
    with open(LOG) as f:
        return sum(1 for line in f if line.split("\t")[1:2] and line.split("\t")[1].startswith("/sublogin.ashx"))

def cache_folder():
    return ET.fromstring(mgr("GetActiveConfiguration")["return"]).find("GlobalConfig/cacheDirectory").text

for name, folder, taken in CASES:
    before = cache_folder()
    count = logins()
    changed = ET.fromstring(mgr("GetActiveConfiguration")["return"])
    item = changed.find("GlobalConfig/cacheDirectory")
    item.text = folder
    item.set("modified", "1")
    mgr("Reconfigure", configuration=ET.tostring(changed, encoding="unicode"))
    now = cache_folder()
    assert now == (folder if taken else before), (name, now, before)
    wait_for(lambda: logins() == count + 1, name + ": a new login")
    assert mgr("GetManagerState")["return"] == 2, name
    assert os.path.isdir(os.path.join(folder, BUCKET_NAME)) == taken, name + ": the disk's files"
print("ok")
)PY");
  EXPECT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();
}

// Calls that cannot be done answer a fault that says why and change
// nothing: a manager's method without the manager's handle, a run of a job
// or disk that does not exist, and records that hold no record.
TEST_F(ManagerDaemonTest, CallsThatCannotBeDoneAnswerFaultsAndChangeNothing) {
  StartDaemon();
  if (HasFatalFailure()) return;
  const testenv::CommandResult session = Session(ConfigText(), R"PY(
def fault(call):
    try:
        call()
    except ox.ServiceFault as f:
        return f.exception
    raise AssertionError("answered as a success")

f = fault(lambda: c.call("mgr.GetManagerState"))
assert f["code"] == 110 and "needs a manager handle" in f["message"] and "ManagerRetain" in f["message"], f
f = fault(lambda: c.call("logger.GetLogEntries"))
assert f["code"] == 110 and "logger.Create" in f["message"], f
f = fault(lambda: c.call("NoSuchMethod"))
assert f["code"] == 113 and "not recognized" in f["message"], f

mgr("SetConfig", configuration=CONFIG)
mgr("Startup")
CASES = [
    ("a run of a job the disk does not have", lambda: mgr("RunBackup", bucketID=BUCKET, backupJobID=987654),
     29, "no backup job with backupJobID 987654"),
    ("a run on a disk that does not run", lambda: mgr("RunBackup", bucketID=BUCKET + 1000, backupJobID=0),
     90, "No running online disk"),
    ("a job record that holds none", lambda: mgr("AddBackupJob", bucketID=BUCKET,
                                                 configuration="<configuration><nothing/></configuration>"),
     29, "holds no BackupJobConfig record"),
    ("a disk record that holds none", lambda: mgr("AddBucket", configuration="<BackupJobConfig/>"),
     29, "holds no BucketConfig record"),
]
for name, call, code, text in CASES:
    f = fault(call)
    assert f["code"] == code and text in f["message"], (name, f)
active = ET.fromstring(mgr("GetActiveConfiguration")["return"])
assert len(active.findall(".//BucketConfig")) == 1, ET.tostring(active)
assert active.findall(".//BackupJobConfig") == [], ET.tostring(active)
assert mgr("GetManagerState")["return"] == 2
# A run of every job of a disk without jobs starts nothing and is no failure.
mgr("RunBackup", bucketID=BUCKET, backupJobID=0)
print("ok")
)PY");
  EXPECT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();
}

// A root service that serves nobody (its "ServiceOwner") backs up and
// restores with nobody's rights only, driven by "mgr." calls alone: a file
// and a folder of root's in nobody's tree are not backed up, a restore into
// a folder of root's writes nothing, and nobody's own tree comes back byte
// for byte with its modes and times, as nobody's files.
TEST_F(ManagerDaemonTest, ARootServiceBacksUpAndRestoresWithItsOwnersRightsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a root service acting for its owner needs root";
  ASSERT_TRUE(port::RegistryCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  {
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_SET_VALUE);
    ASSERT_TRUE(key.SetString("ServiceOwner", "S-1-22-1-65534"));
  }
  // The way down to the test's folders is open to nobody, as the folders
  // above a home are; the service's own folders stay root's.
  struct PassableRoot {
    PassableRoot() { chmod(testenv::TestRoot().c_str(), 0711); }
    ~PassableRoot() { chmod(testenv::TestRoot().c_str(), 0700); }
  } passable;
  const std::string base = places_.path();
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  const std::string src = base + "/src", back = base + "/back", rootOnly = base + "/rootonly";
  auto sh = [&](const std::string& command) {
    const testenv::CommandResult r = testenv::RunCommand("cd " + testenv::ShellQuote(base) + " && " + command + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << command << ": " << r.output;
  };
  sh("mkdir -p src/own/sub src/locked back rootonly");
  testenv::WriteWholeFile(src + "/own/letter.txt", "Dear owner,\nthis is yours.\n");
  std::string data;
  for (int64 i = 0; i < 300000; ++i) data += static_cast<char>('a' + (i * 7919 + i / 97) % 26);
  testenv::WriteWholeFile(src + "/own/sub/data.bin", data);
  testenv::WriteWholeFile(src + "/secret.txt", "root's secret\n");
  testenv::WriteWholeFile(src + "/locked/hidden.txt", "root's hidden file\n");
  sh("chown -R 65534:65534 src/own back && chown 65534:65534 src");
  sh("chmod 0640 src/own/letter.txt && chmod 0600 src/own/sub/data.bin && chmod 0750 src/own/sub");
  sh("chmod 0600 src/secret.txt && chmod 0700 src/locked rootonly back");
  sh("touch -d '2005-06-07 08:09:10.25' src/own/letter.txt src/own/sub/data.bin src/own/sub src/own");

  const std::string config = BlockJobConfig("owner's tree", src);
  StartDaemon();
  if (HasFatalFailure()) return;
  const testenv::CommandResult backup = Session(config, R"PY(
guid, entry = first_backup()
# The file and the folder of root's are reported, not stored.
assert entry["result"] == "COMPLETE WITH ERRORS", entry
backups = ET.fromstring(mgr("GetBackupList", bucketID=BUCKET, backupGUID=guid)["return"]).findall("backupInfo")
assert len(backups) == 1, backups
print("GUID=" + guid)
print("BACKUP=" + backups[0].get("backupID") + ";")
)PY");
  ASSERT_EQ(backup.exitCode, 0) << backup.output << daemon_->Stderr();
  const size_t guidAt = backup.output.find("GUID=");
  const size_t backupAt = backup.output.find("BACKUP=");
  ASSERT_NE(guidAt, std::string::npos) << backup.output;
  ASSERT_NE(backupAt, std::string::npos) << backup.output;
  const std::string guid = backup.output.substr(guidAt + 5, 32);
  const int backupID = std::atoi(backup.output.c_str() + backupAt + 7);

  auto listText = [&](const std::string& target) {
    RestoreFileList list;
    list.AddFile(src.c_str(), target.c_str(), true, false, backupID, true, 0);
    CStr text;
    list.SerializeTo(text);
    return std::string(static_cast<const char*>(text));
  };
  const testenv::CommandResult restore =
      Session(config, "GUID = " + PythonString(guid) + "\nREFUSED = " + PythonString(listText(rootOnly + "/src")) +
                          "\nALLOWED = " + PythonString(listText(back + "/src")) + R"PY(
# Into root's folder, where nothing may be written for nobody, then into
# nobody's own folder; the vault runs them one after the other.
mgr("StartBlockRestore", bucketID=BUCKET, backupGUID=GUID, rfList=ox.RawValue(REFUSED))
mgr("StartBlockRestore", bucketID=BUCKET, backupGUID=GUID, rfList=ox.RawValue(ALLOWED))
)PY");
  ASSERT_EQ(restore.exitCode, 0) << restore.output << daemon_->Stderr();

  // Each entry lands whole under its name, its folders' times last.
  const std::string view = "find . -printf '%P %y %m %s %T@ %u:%g\\n' | LC_ALL=C sort";
  const std::string expected = testenv::RunCommand("cd " + testenv::ShellQuote(src + "/own") + " && " + view).output;
  const std::string restoredView = "cd " + testenv::ShellQuote(back + "/src/own") + " 2>/dev/null && " + view;
  servicetest::WaitUntil([&] { return testenv::RunCommand(restoredView).output == expected; }, 120);
  EXPECT_EQ(testenv::RunCommand(restoredView).output, expected) << daemon_->Stderr();
  EXPECT_EQ(testenv::RunCommand("ls -A " + testenv::ShellQuote(rootOnly)).output, "");
  const testenv::CommandResult same =
      testenv::RunCommand("diff -r " + testenv::ShellQuote(src + "/own") + " " + testenv::ShellQuote(back + "/src/own") +
                          " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output;
  EXPECT_EQ(testenv::RunCommand("cd " + testenv::ShellQuote(back) + " && find . ! -uid 65534").output, "");
  EXPECT_EQ(testenv::RunCommand("ls -A " + testenv::ShellQuote(back + "/src")).output, "own\n");
}

// The service under the limits the system unit puts on it, as far as they
// can be given without systemd (which is not what runs this machine in a
// test run): root's capabilities cut to the unit's bounding set, and no new
// privileges. It still backs up files of another account that only that
// account may read, and mounts its disk where this process (another
// program of the system) sees it.
TEST_F(ManagerDaemonTest, UnderTheSystemUnitsLimitsItBacksUpAnotherAccountsFilesAndMountsTheDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "the system unit runs the service as root";
  if (!testenv::HaveTool("setpriv")) GTEST_SKIP() << "setpriv gives the unit's limits";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the disk's drive needs /dev/fuse";
  const std::string unit = testenv::ReadWholeFile(servicetest::ServiceSourceDir() + "/orvane.service");
  launcher_ = servicetest::UnitLimitsLauncher(unit);
  ASSERT_GE(launcher_.size(), 3u) << unit;

  // Files of nobody's that only nobody may read, in a folder only nobody
  // may enter.
  const std::string theirs = places_.file("theirs");
  const std::string drive = places_.file("drive");
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  testenv::WriteWholeFile(theirs + "/private.txt", "only the owner reads this\n");
  testenv::WriteWholeFile(theirs + "/notes.txt", std::string(50000, 'n'));
  {
    const testenv::CommandResult r = testenv::RunCommand(
        "chmod 0600 " + testenv::ShellQuote(theirs) + "/*.txt && chown -R 65534:65534 " + testenv::ShellQuote(theirs) +
        " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  const std::string config = ConfigText([&](GlobalConfig& global, BucketConfig& bucket) {
    AddBlockJob(bucket, "theirs", theirs);
    bucket.networkDrive.SetMountPoint(OrvaneManager::GetPlatform(), drive.c_str());
    global.useFileSystemDriver.SetValue(true);
  });
  StartDaemon();
  if (HasFatalFailure()) return;
  const testenv::CommandResult session = Session(config, R"PY(
guid, entry = first_backup()
assert entry["result"] == "COMPLETE", entry
assert entry["totalFileCount"] == 2 and entry["backupFileCount"] == 2 and entry["errorCount"] == 0, entry
)PY");
  EXPECT_EQ(session.exitCode, 0) << session.output << daemon_->Stderr();

  const auto mounted = [&] {
    return testenv::ReadWholeFile("/proc/self/mounts").find(" " + drive + " ") != std::string::npos;
  };
  ASSERT_TRUE(servicetest::WaitUntil(mounted, 120)) << "the disk was not mounted: " << daemon_->Stderr();
  testenv::WriteWholeFile(drive + "/through-the-drive.txt", "written through the drive\n");
  EXPECT_EQ(testenv::ReadWholeFile(drive + "/through-the-drive.txt"), "written through the drive\n");
  const testenv::CommandResult listed = testenv::RunCommand("ls -A " + testenv::ShellQuote(drive) + " 2>&1");
  EXPECT_NE(listed.output.find("through-the-drive.txt"), std::string::npos) << listed.output;

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(120), 0) << daemon_->Stderr();
  EXPECT_FALSE(mounted()) << "the drive outlived the service";
}

}  // namespace
