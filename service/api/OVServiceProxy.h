// OVServiceProxy: the service's default XML-RPC target and the manager's
// events sink. It answers the entry methods with which a monitor greets the
// service ("Hello"), takes a handle on the manager ("ManagerRetain"), polls
// the queued events with a status snapshot ("GetEvents") and creates the
// remotely used objects (loggers, backup-selection controllers, enumeration
// oracles); it turns every manager event into an event element of its
// queue (SimpleEventQueue, at most 100 MiB).
//
// Callers: each caller (the peer's uid as the connection's kernel names it)
// must say "Hello" before anything but "Hello" and "Ping"; one caller's
// greeting opens nothing for another. "ClearConfig" is also taken without a
// greeting from root and from the service's own account, who own the
// settings file anyway: a user who lost the settings password can start
// over, while no one else can touch a protected configuration.
//
// Ownership: the proxy holds the current manager by shared pointer and
// registers it in the dispatcher's table under a pinned slot; the service
// object (OVServiceHost) makes and replaces managers. Objects made by the
// "Create" methods belong to the dispatcher's table.
//
// Thread rule: HTTP workers call HandleMethodCall at once, manager threads
// raise events at any time; managerHandle and the greeted callers have the
// proxy's lock, the queue its own.
//
// Faults (OVException, with this proxy's location): 75 password required,
// 110 bad handle (also for an object's method called without one), 112 method before "Hello", 113 unknown method, 120
// product or protocol mismatch, 129 no manager, 174 settings file not
// backed up, and those of the manager and the created objects.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "rpc/SimpleEventQueue.h"
#include "rpc/TXRCallable.h"
#include "service/api/IOVManager.h"

class TXRDispatcher;
class TXRStruct;

// What the proxy asks of the service object that owns it.
class OVServiceHost {
 public:
  virtual ~OVServiceHost() = default;
  // "ClearConfig": a new manager from the registered factory with this
  // proxy as events sink, the old one shut down, the new one installed with
  // OVServiceProxy::SetManager. Throws what making the manager throws.
  virtual void RecreateManager() = 0;
};

class OVServiceProxy : public OrvaneManagerEvents, public SimpleEventQueue, public TXRCallable {
 public:
  static constexpr int kQueueLimitBytes = 104857600;
  // A poll answers less than this unless its first event alone is larger.
  static constexpr int kPollBytes = 131072;
  // The protocol version a monitor must speak; its minor version is the
  // program's build (ProductIdentity::kBuildNumber).
  static constexpr int kProtocolMajor = 3;
  // "securityFlags" bit: the monitor must give the settings password.
  static constexpr int kSecurityFlagMonitorPassword = 0x10;

  // dispatcher must outlive the proxy.
  explicit OVServiceProxy(TXRDispatcher& dispatcher);
  ~OVServiceProxy() override;
  OVServiceProxy(const OVServiceProxy&) = delete;
  OVServiceProxy& operator=(const OVServiceProxy&) = delete;

  // Set before requests are served; null: "ClearConfig" answers 129.
  void SetService(OVServiceHost* host);
  // The account the service runs as (by default this process's); the one
  // besides root that may clear the settings without a greeting.
  void SetServiceAccount(int64 uid) { serviceAccount_.store(uid); }

  // Installs manager (null: none) under a new pinned handle and revokes the
  // previous handle. A request still using the previous manager keeps it
  // alive until it returns. Any thread.
  void SetManager(std::shared_ptr<IOVManager> manager);
  // The installed manager, or null.
  std::shared_ptr<IOVManager> GetManager();
  // A new handle on the manager; the previous one stops resolving, and so
  // do the handles of the backup-selection controllers made before: their
  // dialogs belong to the client that has just been replaced, whose next
  // call on them must fail as its manager calls do. -1 without a manager.
  int RetainManager();
  int GetManagerHandle();

  // Whether the program is online, for the "data" snapshot; the default asks
  // the process-wide online check from its cached state. Set before
  // requests are served.
  using OnlineProbe = bool (*)();
  void SetOnlineProbe(OnlineProbe probe);

  // The entry methods. Method names compare exactly.
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) override;

  // ---- OrvaneManagerEvents: each queues one event element ----
  // The proxy owns found and deleted from the call on; both must be given
  // (an event without either is dropped with a log line).
  void backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucketID, int backupJobID,
                      int32 notifyParameter) override;
  void configurationChanged() override;
  void debugPrint(const char* text) override;
  void exception(int type, const OVException* exception, const char* description) override;
  void clearException(int id) override;
  void mapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) override;
  void unmapDrive(const char* path) override;
  void fileSync(const char* path, int fse, int fso) override;
  void refreshSyncFolderIcon(const char* path) override;
  void moveToTrashOrDelete(const char* path) override;
  void showConfiguration(int sc) override;

  // For checks: whether caller uid has said "Hello".
  bool HasGreeted(int64 uid);

 private:
  void Hello(TXRMethodCall* call, int64 caller);
  void ClearConfig();
  void GetEvents(TXRMethodCall* call, TXRMethodResponse* response);
  void CreateLogger(TXRMethodResponse* response);
  // The "data" struct of "GetEvents"; lastLoggerModifiedTime in and out.
  std::unique_ptr<TXRStruct> BuildMonitorData(IOVManager& manager, int64& lastLoggerModifiedTime);
  // The caller's account as "S-1-22-1-<uid>"; 97 when the caller is unknown.
  static CStr CallerSID();
  // "backupsel.Create": a controller reading as the caller, its handle
  // answered and kept for the next "ManagerRetain" to revoke.
  void CreateSelectionController(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response);

  TXRDispatcher& dispatcher_;
  OVServiceHost* host_ = nullptr;
  std::atomic<int64> serviceAccount_{-1};
  std::atomic<OnlineProbe> onlineProbe_;

  std::mutex lock_;  // guards everything below
  std::shared_ptr<IOVManager> manager_;
  int managerHandle_ = -1;
  std::set<int64> greeted_;
  // Handles of the backup-selection controllers made since the last
  // "ManagerRetain"; those of deleted controllers are dropped as new ones
  // come.
  std::vector<int> selectionHandles_;

  std::atomic<int> retainCount_{0};
};
