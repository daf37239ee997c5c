// The service's XML-RPC side in-process: the handle table's lifetimes (a
// displaced or self-deleted object lives while a request uses it, the
// manager's slot is never reused), the call reader's refusals, the entry
// methods with their faults, the event elements, and the process-wide
// transport slot.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"
#include "service/api/OVServiceProxy.h"
#include "service/api/TXRDispatcher.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/tests/support/ScriptedManager.h"

namespace {

using testenv::ErrorDetails;
using testenv::ExpectFailure;

// Exercises the service's call handling by calling it directly in this process. CallText builds a
// request, Call passes it to TXRDispatcher::HandleRequest and records the reply or the fault in an
// Answer, and the tests compare codes, texts and handles with literal values. The table tests use
// Probe objects that count their deaths. The ServiceEntryMethods tests share a fixture with a
// scripted manager behind an OVServiceProxy, where a caller's uid must have said Hello before
// methods such as GetEvents answer. The last test works on the process-wide transport slot, which
// it resets itself.
std::string Str(const CStr& text) { return std::string(static_cast<const char*>(text), static_cast<size_t>(text.Len())); }

// A callable that counts its deaths and may hold a request inside it.
class Probe : public TXRCallable {
 public:
  // The counter belongs to the test, which can thus learn of the object's death without touching
  // the object.
  explicit Probe(std::atomic<int>* deaths) : deaths_(deaths) {}
  ~Probe() override { deaths_->fetch_add(1); }

  // "probe.Delete" asks for its own deletion and then stays inside the request until Release,
  // which gives a test the moment in which the object is due to be deleted but still answering.
  // Any other method name gets the fixed answer "probe".
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) override {
    if (call->GetMethodName().Equals("probe.Delete")) {
      RequestTXRDeferredDelete(dispatcher, this);
      std::unique_lock<std::mutex> lock(mutex_);
      // Set after the deletion was requested, so a test that gets past WaitForDeleteRequest can
      // rely on the request having been made.
      deleteRequested_ = true;
      changed_.notify_all();
      // The wait gives the mutex up, so Release can take it; the predicate ends the wait at once
      // if Release came first.
      changed_.wait(lock, [&] { return released_; });
      response->AddParam("return", "deleted");
      return;
    }
    response->AddParam("return", "probe");
  }
  // Has to run on another thread than the one that sent "probe.Delete", and blocks until such a
  // call arrives.
  void WaitForDeleteRequest() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return deleteRequested_; });
  }
  // Without it the handler of "probe.Delete" never returns, and a join on its thread waits for
  // ever.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<int>* deaths_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool deleteRequested_ = false;
  bool released_ = false;
};

// fault is set by an OVException from HandleRequest as well as by one from reading the reply, and
// exception then holds it. In the first case text is empty and parsed is null, so a test checks
// fault before it uses parsed.
struct Answer {
  bool fault = false;
  OVException exception;
  std::string text;
  std::unique_ptr<TXRMethodResponse> parsed;
};

CStr CallText(const char* method, const std::function<void(TXRMethodCall&)>& params) {
  TXRMethodCall call(method);
  // An empty function, the default in Call, gives a call without parameters.
  if (params) params(call);
  // Closes the parameter list, so it follows the last AddParam and comes before GetOutput.
  call.EndParams();
  return call.GetOutput();
}

// target receives a call that carries no objectHandle; a test that passes null has to name its
// object by handle. uid is the account the service sees as the caller.
Answer Call(TXRDispatcher& dispatcher, TXRCallable* target, int64 uid, const char* method,
            const std::function<void(TXRMethodCall&)>& params = nullptr) {
  Answer answer;
  TXRCaller caller;
  caller.uid = uid;
  try {
    answer.text = Str(dispatcher.HandleRequest(CallText(method, params), target, caller));
    answer.parsed = std::make_unique<TXRMethodResponse>();
    answer.parsed->Deserialize(answer.text.c_str());
  } catch (OVException& e) {
    answer.fault = true;
    answer.exception = e;
  }
  return answer;
}

// ---- The handle table -------------------------------------------------------------

TEST(ServiceDispatcherTable, NoObjectHandlesResolveToNothing) {
  TXRDispatcher dispatcher;
  // A null object is refused with -1, and -1 looks up as null, so the result of a refused
  // registration can be looked up like any other handle.
  EXPECT_EQ(dispatcher.RegisterCallable(nullptr), -1);
  EXPECT_EQ(dispatcher.LookupCallable(-1), nullptr);
  std::atomic<int> deaths{0};
  const int handle = dispatcher.RegisterCallable(new Probe(&deaths));
  EXPECT_NE(dispatcher.LookupCallable(handle), nullptr);
  // The low byte of a handle is its slot. Or-ing in 0xFF keeps the upper bits but names slot 255,
  // which the lookup has to refuse instead of reading past the table.
  EXPECT_EQ(dispatcher.LookupCallable(handle | 0xFF), nullptr) << "slot 255 does not exist";
  dispatcher.UnregisterHandle(handle);
  EXPECT_EQ(dispatcher.LookupCallable(handle), nullptr);
  EXPECT_EQ(deaths.load(), 1);
  // The freed slot taken again at once: the old handle names nothing.
  const int again = dispatcher.RegisterCallable(new Probe(&deaths));
  // Equal low bytes show that the slot was reused. The upper bits must differ, or the old handle
  // would now reach the new object.
  EXPECT_EQ(again & 0xFF, handle & 0xFF);
  EXPECT_EQ(dispatcher.LookupCallable(handle), nullptr);
}

// A full table gives the least recently used slot away, but never the
// manager's, and the object that loses its slot lives on while a request is
// inside it.
TEST(ServiceDispatcherTable, DisplacementSparesTheManagerAndObjectsInUse) {
  TXRDispatcher dispatcher;
  std::atomic<int> managerDeaths{0};
  auto manager = std::make_shared<Probe>(&managerDeaths);
  // The second argument pins the slot, so a full table may not give it to a newcomer. As the first
  // registration, the manager gets slot 0.
  const int managerHandle = dispatcher.RegisterShared(manager, true);

  std::atomic<int> deaths{0};
  std::vector<int> handles;
  // Starts at 1 because the manager fills slot 0; handles[0] is therefore the object in slot 1.
  // The table owns these objects from here on.
  for (int i = 1; i < TXRDispatcher::kSlotCount; ++i) handles.push_back(dispatcher.RegisterCallable(new Probe(&deaths)));
  ASSERT_EQ(dispatcher.GetUsedSlotCount(), TXRDispatcher::kSlotCount);

  // A request is using the object of slot 1 (all were used in the same
  // second, so the lowest unpinned slot is the oldest).
  std::shared_ptr<TXRCallable> inUse = dispatcher.LookupCallable(handles[0]);
  ASSERT_NE(inUse, nullptr);

  std::atomic<int> newcomerDeaths{0};
  // No slot is free any more, so this registration has to push an object out.
  const int newcomer = dispatcher.RegisterCallable(new Probe(&newcomerDeaths));
  EXPECT_EQ(newcomer & 0xFF, 1) << "the manager's slot 0 is pinned";
  EXPECT_NE(newcomer, handles[0]) << "the same slot in the same second still gives a new handle";
  EXPECT_EQ(dispatcher.LookupCallable(managerHandle).get(), manager.get());
  EXPECT_EQ(dispatcher.LookupCallable(handles[0]), nullptr) << "the displaced handle stops resolving";
  // inUse stands for a running request: the table has let go of the object, and this one reference
  // keeps it alive until the reset below.
  EXPECT_EQ(deaths.load(), 0) << "the displaced object is still in use";
  inUse.reset();
  EXPECT_EQ(deaths.load(), 1) << "and dies once the request lets go";

  // Filling everything again displaces the others, never the manager.
  for (int i = 0; i < 2 * TXRDispatcher::kSlotCount; ++i) dispatcher.RegisterCallable(new Probe(&deaths));
  // The loop registers twice as many objects as there are slots, so without its pin slot 0 would
  // be up for displacement too.
  EXPECT_EQ(dispatcher.LookupCallable(managerHandle).get(), manager.get());
  EXPECT_EQ(managerDeaths.load(), 0);
}

TEST(ServiceDispatcherTable, AnObjectRegisteredTwiceIsOneObject) {
  // Lives outside the block, so the count can still be read after the dispatcher has gone.
  std::atomic<int> deaths{0};
  {
    TXRDispatcher dispatcher;
    // One raw pointer registered twice must come under one shared ownership; two independent
    // owners would each delete it.
    auto* probe = new Probe(&deaths);
    const int first = dispatcher.RegisterCallable(probe);
    const int second = dispatcher.RegisterCallable(probe);
    EXPECT_NE(first, second);
    dispatcher.UnregisterHandle(first);
    EXPECT_EQ(deaths.load(), 0) << "the second handle still holds it";
    EXPECT_EQ(dispatcher.LookupCallable(second).get(), probe);
  }
  EXPECT_EQ(deaths.load(), 1) << "deleted once, with the table";
}

// "Delete" of an object ends its life when its own request has been
// answered, not when some other request that happens to finish first ends.
TEST(ServiceDispatcherTable, ASelfDeleteWaitsForItsOwnRequest) {
  TXRDispatcher dispatcher;
  dispatcher.InstallDeferredDeleteHook();
  std::atomic<int> deaths{0};
  auto* probe = new Probe(&deaths);
  const int handle = dispatcher.RegisterCallable(probe);
  std::atomic<int> otherDeaths{0};
  // On the stack and not registered: it is reached as the target of a call without objectHandle,
  // so the table never owns it.
  Probe other(&otherDeaths);

  Answer deleted;
  std::thread deleting([&] {
    // With a null target the handle alone leads the call to the probe. The handler blocks until
    // Release, which is why this request needs a thread of its own.
    deleted = Call(dispatcher, nullptr, 0, "probe.Delete", [&](TXRMethodCall& c) { c.AddParamInt("objectHandle", handle); });
  });
  // From here to Release the probe is known to sit inside its handler, and the checks in between
  // depend on that.
  probe->WaitForDeleteRequest();
  EXPECT_EQ(dispatcher.LookupCallable(handle), nullptr) << "its handle stops resolving at once";
  // A whole second request starts and ends while the first is still open. If deferred deletions
  // ran at the end of whichever request finished first, the probe would die here.
  Answer meanwhile = Call(dispatcher, &other, 0, "probe.Ping");
  EXPECT_FALSE(meanwhile.fault);
  EXPECT_EQ(deaths.load(), 0) << "another request's end must not delete an object still answering";
  probe->Release();
  // The thread writes deleted, so its fields are read after the join. Release has to come before
  // the join, because the handler waits for it.
  deleting.join();
  ASSERT_FALSE(deleted.fault) << ErrorDetails(deleted.exception);
  EXPECT_EQ(Str(deleted.parsed->GetParamString("return")), "deleted");
  EXPECT_EQ(deaths.load(), 1);
}

// ---- The call reader ---------------------------------------------------------------

struct PieceReader {
  // The reader gives this text out from position at onwards, pieceSize bytes at most per call, as
  // a connection may split a body.
  std::string body;
  size_t at = 0;
  int pieceSize = 1;
  // The callback that HandleRequest reads through: self is the reader, length gets the number of
  // bytes copied, and false means that the body is used up. With 10 bytes and a pieceSize of 7,
  // the calls copy 7, then 3, then return false.
  static bool Read(char* buffer, int& length, int maxLength, void* self) {
    auto* r = static_cast<PieceReader*>(self);
    if (r->at >= r->body.size()) return false;
    // The smallest of the piece, the room in the buffer and the bytes left, so neither the buffer
    // nor the body is overrun.
    const size_t n = std::min<size_t>({static_cast<size_t>(r->pieceSize), static_cast<size_t>(maxLength), r->body.size() - r->at});
    memcpy(buffer, r->body.data() + r->at, n);
    r->at += n;
    length = static_cast<int>(n);
    return true;
  }
};

TEST(ServiceCallReader, BodiesThatAreNoCallFailBeforeAnyTarget) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* message;  // a part of the message; null: none expected
  };
  // The NUL is added as a string with an explicit length; written inside the literal, it would end
  // the text there and the rest would be lost.
  const std::string nul = std::string("<?xml version=\"1.0\"?><methodCall><methodName>probe.Ping</methodName>") +
                          std::string(1, '\0') + "<params></params></methodCall>";
  // A target is at hand in each case, yet the call must fail: the first six because the body is
  // not a well-formed call, the last because this dispatcher never gave out the handle 12345.
  const Case kCases[] = {
      {"not XML", "this is not XML", xXMLParseFailed, "Parse Error: "},
      {"cut short", "<?xml version=\"1.0\"?><methodCall><methodName>probe.Ping", xXMLParseFailed, "Parse Error: "},
      {"other root", "<methodResponse><params/></methodResponse>", xXMLParseFailed, nullptr},
      {"no method name", "<methodCall><params/></methodCall>", xXMLParseFailed, nullptr},
      {"no params", "<methodCall><methodName>probe.Ping</methodName></methodCall>", xXMLParseFailed, nullptr},
      {"NUL byte inside", nul, xXMLParseFailed, "NUL byte"},
      {"freed handle", Str(CallText("probe.Ping", [](TXRMethodCall& c) { c.AddParamInt("objectHandle", 12345); })),
       xBadObjectHandle, "Unable to find target object methodCall (probe.Ping)"},
  };
  TXRDispatcher dispatcher;
  std::atomic<int> deaths{0};
  Probe target(&deaths);
  for (const Case& c : kCases) {
    // Single bytes cut inside each tag and name. The error must not depend on where the cuts fall,
    // so each body runs with three sizes.
    for (int pieceSize : {1, 7, 4095}) {
      PieceReader reader{c.body, 0, pieceSize};
      const OVException e = ExpectFailure([&] { dispatcher.HandleRequest(&target, &PieceReader::Read, &reader, TXRCaller()); });
      EXPECT_EQ(e.GetCode(), c.code) << c.name << " in pieces of " << pieceSize;
      if (c.message != nullptr) {
        EXPECT_NE(ErrorDetails(e).find(c.message), std::string::npos) << c.name << ": " << ErrorDetails(e);
      }
    }
  }
  // The same call, whole or in pieces, is one answer.
  const std::string good = Str(CallText("probe.Ping", nullptr));
  for (int pieceSize : {1, 3, 4095}) {
    PieceReader reader{good, 0, pieceSize};
    const CStr answer = dispatcher.HandleRequest(&target, &PieceReader::Read, &reader, TXRCaller());
    // "probe" is Probe's own answer, so finding it shows that the pieces were joined into one call
    // and that the call reached the target.
    EXPECT_NE(Str(answer).find("probe"), std::string::npos) << pieceSize;
  }
}

// ---- Entry methods ---------------------------------------------------------------

class ServiceHostStub : public OVServiceHost, public OrvaneManagerDelegate {
 public:
  ServiceHostStub(ManagerScript& script, OVServiceProxy& proxy) : script_(script), proxy_(proxy) {}
  // Replaces the proxy's manager: the new one is built first, the old one is shut down, and then
  // the proxy is switched over. The local reference keeps the old manager alive through its
  // Shutdown and the switch.
  void RecreateManager() override {
    std::shared_ptr<IOVManager> old = proxy_.GetManager();
    auto fresh = std::make_shared<ScriptedManager>(script_, &proxy_, this);
    if (old) old->Shutdown();
    proxy_.SetManager(fresh);
    ++recreated;
  }
  CStr GetDefaultServerName() override { return ""; }
  // Lets a test tell whether ClearConfig went as far as replacing the manager.
  int recreated = 0;

 private:
  ManagerScript& script_;
  OVServiceProxy& proxy_;
};

class ServiceEntryMethods : public ::testing::Test {
 protected:
  // The uid that Entry and Hello use unless a test names another. It differs from kServiceAccount,
  // so these calls do not carry the rights of the settings' owner.
  static constexpr int64 kOwner = 1000;
  // The account the service runs as (not the monitor's user above).
  static constexpr int64 kServiceAccount = 900;

  // The hook, the host, the account and the probe are set before the proxy gets its manager, so
  // the first request of a test finds them in place.
  ServiceEntryMethods() : proxy_(dispatcher_), host_(script_, proxy_) {
    dispatcher_.InstallDeferredDeleteHook();
    proxy_.SetService(&host_);
    proxy_.SetServiceAccount(kServiceAccount);
    // A fixed false, whatever state the machine's network is in.
    proxy_.SetOnlineProbe([] { return false; });
    manager_ = std::make_shared<ScriptedManager>(script_, &proxy_, &host_);
    proxy_.SetManager(manager_);
  }
  // Takes the manager from the proxy while proxy_ and host_, whose addresses it was built with,
  // still exist.
  ~ServiceEntryMethods() override { proxy_.SetManager(nullptr); }

  // With the proxy as target, a plain name such as "GetEvents" reaches an entry method; when
  // params adds an objectHandle, the call goes to that object instead.
  Answer Entry(const char* method, const std::function<void(TXRMethodCall&)>& params = nullptr, int64 uid = kOwner) {
    return Call(dispatcher_, &proxy_, uid, method, params);
  }
  // A null password leaves the parameter out, which is a different call from one with an empty
  // password. The password test sends both.
  Answer Hello(const char* name, int major, int minor, const char* password = nullptr, int64 uid = kOwner) {
    return Entry("Hello", [&](TXRMethodCall& c) {
      c.AddParam("name", name);
      c.AddParamInt("major", major);
      c.AddParamInt("minor", minor);
      if (password != nullptr) c.AddParam("password", password);
    }, uid);
  }
  // Makes the script configured with these flags and this password, then has manager_ load it.
  // manager_ is the manager the fixture began with: once ClearConfig has replaced it in the proxy,
  // this would load the old one.
  void Configure(int securityFlags, const char* password) {
    {
      std::lock_guard<std::mutex> guard(script_.lock);
      script_.configured = true;
      script_.config.securityFlags.SetValue(securityFlags);
      script_.config.loginAccount.password.SetValue(password);
    }
    manager_->LoadConfig("", false, nullptr);
  }

  // The order matters: proxy_ is built from dispatcher_, and host_ from script_ and proxy_.
  // Members are built in the order of declaration and destroyed in reverse, so each one outlives
  // those that refer to it.
  ManagerScript script_;
  TXRDispatcher dispatcher_;
  OVServiceProxy proxy_;
  ServiceHostStub host_;
  std::shared_ptr<ScriptedManager> manager_;
};

TEST_F(ServiceEntryMethods, HelloChecksProductAndProtocol) {
  struct Case {
    const char* name;
    int major;
    int minor;
    int code;  // 0: accepted
    const char* message;
  };
  // The product name must match exactly, case included, and so must the major number. A minor
  // number one below or above 86 is still accepted.
  const Case kCases[] = {
      {"Orvane", 3, 86, 0, nullptr},
      {"Orvane", 3, 85, 0, nullptr},
      {"Orvane", 3, 87, 0, nullptr},
      {"Other", 3, 86, xHelloMismatch, "Frontend/service product mismatch: Frontend: Other; Service: Orvane"},
      {"orvane", 3, 86, xHelloMismatch, "Frontend/service product mismatch: Frontend: orvane; Service: Orvane"},
      {"Orvane", 2, 86, xHelloMismatch, "Frontend/service protocol version mismatch: Frontend: 2; Service: 3"},
  };
  // Each case gets a fresh uid, 2001 to 2006, so HasGreeted speaks of this Hello and not of an
  // earlier one.
  int64 uid = 2000;
  for (const Case& c : kCases) {
    ++uid;
    const Answer a = Hello(c.name, c.major, c.minor, nullptr, uid);
    // An accepted call counts as code 0, so one comparison covers both outcomes.
    EXPECT_EQ(a.fault ? a.exception.GetCode() : 0, c.code) << c.name << " " << c.major << "." << c.minor;
    if (c.message != nullptr) {
      EXPECT_EQ(ErrorDetails(a.exception), c.message);
    }
    EXPECT_EQ(proxy_.HasGreeted(uid), c.code == 0) << "a failed Hello greets nobody";
  }
}

// A greeting opens the methods for its own caller only; "Ping" needs none,
// "ClearConfig" needs one.
TEST_F(ServiceEntryMethods, EachCallerMustSayHelloItself) {
  struct Case {
    const char* method;
    bool beforeHello;
  };
  // ClearConfig is refused here because the calls come from kOwner; the service's own account and
  // root may call it without a greeting, as a later test shows.
  const Case kCases[] = {{"Ping", true},          {"ClearConfig", false},        {"GetEvents", false},
                         {"ManagerRetain", false}, {"GetLastConfigFileName", false}};
  for (const Case& c : kCases) {
    const Answer a = Entry(c.method);
    if (c.beforeHello) {
      EXPECT_FALSE(a.fault) << c.method;
    } else {
      ASSERT_TRUE(a.fault) << c.method;
      EXPECT_EQ(a.exception.GetCode(), xMethodCallBeforeHello) << c.method;
      EXPECT_EQ(ErrorDetails(a.exception), std::string("Method call received but hello must come first: ") + c.method);
    }
  }
  EXPECT_EQ(script_.deleteConfigCalls.load(), 0) << "ClearConfig before Hello deleted the settings";
  ASSERT_FALSE(Hello("Orvane", 3, 86).fault);
  EXPECT_FALSE(Entry("GetEvents").fault);
  // kOwner's greeting does not cover uid 0, and root has no special standing for this method.
  const Answer other = Entry("GetEvents", nullptr, 0);
  ASSERT_TRUE(other.fault) << "root has not said Hello";
  EXPECT_EQ(other.exception.GetCode(), xMethodCallBeforeHello);
  // Sent by the greeted kOwner, so the answer is about the unknown name and not about a missing
  // Hello.
  const Answer unknown = Entry("NoSuchMethod");
  EXPECT_EQ(unknown.exception.GetCode(), xMethodNotFound);
  EXPECT_EQ(ErrorDetails(unknown.exception), "Method NoSuchMethod not recognized.");
}

TEST_F(ServiceEntryMethods, AProtectedConfigurationAsksForItsPassword) {
  // Unconfigured: no password is asked even with the flag.
  {
    std::lock_guard<std::mutex> guard(script_.lock);
    // Sets the flag alone: script_.configured stays untouched and nothing is reloaded, so the
    // Hello that follows must pass without a password.
    script_.config.securityFlags.SetValue(0x10);
  }
  EXPECT_FALSE(Hello("Orvane", 3, 86, nullptr, 3001).fault);

  Configure(0x10, "s3cret");
  struct Case {
    const char* password;
    int code;
  };
  // No password, an empty one, one character short, one too many, the wrong case, and the right
  // one: an exact match is needed.
  const Case kCases[] = {{nullptr, xSettingsPasswordInvalid}, {"", xSettingsPasswordInvalid},
                         {"s3cre", xSettingsPasswordInvalid}, {"s3cret!", xSettingsPasswordInvalid},
                         {"S3CRET", xSettingsPasswordInvalid}, {"s3cret", 0}};
  int64 uid = 3100;
  for (const Case& c : kCases) {
    const Answer a = Hello("Orvane", 3, 86, c.password, ++uid);
    EXPECT_EQ(a.fault ? a.exception.GetCode() : 0, c.code) << (c.password ? c.password : "(none)");
    if (c.code != 0) {
      EXPECT_EQ(ErrorDetails(a.exception), "Password required to connect monitor");
    }
  }
}

TEST_F(ServiceEntryMethods, ASecondRetainRevokesTheFirstHandle) {
  ASSERT_FALSE(Hello("Orvane", 3, 86).fault);
  const Answer first = Entry("ManagerRetain");
  const Answer second = Entry("ManagerRetain");
  ASSERT_FALSE(first.fault);
  ASSERT_FALSE(second.fault);
  const int h1 = first.parsed->GetParamInt("objectHandle");
  const int h2 = second.parsed->GetParamInt("objectHandle");
  EXPECT_NE(h1, h2);
  // Calls a manager method through the given handle, which shows whether that handle still
  // resolves.
  const auto state = [&](int handle) {
    return Entry("mgr.GetManagerState", [&](TXRMethodCall& c) { c.AddParamInt("objectHandle", handle); });
  };
  const Answer stale = state(h1);
  ASSERT_TRUE(stale.fault);
  EXPECT_EQ(stale.exception.GetCode(), xBadObjectHandle);
  EXPECT_FALSE(state(h2).fault);
  EXPECT_FALSE(Entry("ManagerRelease").fault);
  EXPECT_FALSE(state(h2).fault) << "ManagerRelease leaves the handle usable";
}

// A poll that is refused takes no events: they wait for the next one.
TEST_F(ServiceEntryMethods, ARefusedPollLosesNoEvents) {
  ASSERT_FALSE(Hello("Orvane", 3, 86).fault);
  // Three events of different types, so none can be merged with another and the count below is
  // exactly 3.
  proxy_.debugPrint("one");
  proxy_.configurationChanged();
  proxy_.clearException(7);
  // Gives a live handle of a selection object, so the poll below is refused for naming the wrong
  // kind of object and not for a handle that resolves to nothing.
  const Answer logger = Entry("backupsel.Create");
  ASSERT_FALSE(logger.fault) << ErrorDetails(logger.exception);
  const int notTheManager = logger.parsed->GetParamInt("objectHandle");

  const Answer refused = Entry("GetEvents", [&](TXRMethodCall& c) {
    c.AddParamInt("optionalManagerHandle", notTheManager);
    c.AddParamInt64("lastLoggerModifiedTime", 0);
  });
  ASSERT_TRUE(refused.fault);
  EXPECT_EQ(refused.exception.GetCode(), xBadObjectHandle);
  // The handle has to be checked before the queue is emptied; events taken out first would be lost
  // with the refused reply.
  EXPECT_EQ(proxy_.GetQueuedCount(), 3);

  // Sent without parameters: the waiting events come out in the order they were raised, and only
  // the status is left out.
  const Answer polled = Entry("GetEvents");
  ASSERT_FALSE(polled.fault);
  EXPECT_NE(polled.text.find("<event type=\"debugPrint\">one</event><event type=\"configurationChanged\"></event>"
                             "<event type=\"clearException\">7</event>"),
            std::string::npos)
      << polled.text;
  EXPECT_EQ(polled.text.find("\"data\""), std::string::npos) << "no handle, no data";
}

TEST_F(ServiceEntryMethods, TheSnapshotOfAnUnconfiguredServiceHasThreeMembers) {
  ASSERT_FALSE(Hello("Orvane", 3, 86).fault);
  const Answer polled = Entry("GetEvents", [&](TXRMethodCall& c) {
    // With the manager's current handle the reply carries the "data" struct, which the poll
    // without a handle in the test above does not get.
    c.AddParamInt("optionalManagerHandle", proxy_.GetManagerHandle());
    c.AddParamInt64("lastLoggerModifiedTime", 0);
  });
  ASSERT_FALSE(polled.fault) << ErrorDetails(polled.exception);
  std::unique_ptr<TXRValue> data(polled.parsed->GetParamValue("data"));
  TXRStruct* s = data->GetStruct();
  ASSERT_NE(s, nullptr);
  // The monitor's ReadStatus reads three members without looking for them first and treats the
  // others as optional; this is the short reply that those lookups allow for.
  EXPECT_EQ(s->GetCount(), 3);
  EXPECT_FALSE(s->GetBool("isConfigured"));
  EXPECT_FALSE(s->GetBool("isOnline"));

  Configure(0, "");
  const Answer configured = Entry("GetEvents", [&](TXRMethodCall& c) {
    c.AddParamInt("optionalManagerHandle", proxy_.GetManagerHandle());
    c.AddParamInt64("lastLoggerModifiedTime", 0);
  });
  ASSERT_FALSE(configured.fault) << ErrorDetails(configured.exception);
  // Found by text, since the presence of these members matters here and not their contents.
  EXPECT_NE(configured.text.find("<name>operationReports</name>"), std::string::npos);
  EXPECT_NE(configured.text.find("<name>serverTime</name>"), std::string::npos);
}

// The settings file goes only once a copy of it exists; the manager is then
// replaced and every earlier handle dies.
TEST_F(ServiceEntryMethods, ClearConfigBacksTheSettingsUpFirst) {
  ASSERT_FALSE(Hello("Orvane", 3, 86).fault);
  const int before = proxy_.GetManagerHandle();

  // The failing backup comes first: the refusal must leave the settings, the manager and its
  // handle as they were, as the checks after it confirm.
  script_.backupFails = true;
  const Answer refused = Entry("ClearConfig");
  ASSERT_TRUE(refused.fault);
  EXPECT_EQ(refused.exception.GetCode(), xConfigBackupFailed);
  EXPECT_EQ(script_.deleteConfigCalls.load(), 0);
  EXPECT_EQ(host_.recreated, 0);
  EXPECT_EQ(proxy_.GetManagerHandle(), before);

  script_.backupFails = false;
  const Answer cleared = Entry("ClearConfig");
  ASSERT_FALSE(cleared.fault) << ErrorDetails(cleared.exception);
  // Two, because the failed attempt above is counted as well.
  EXPECT_EQ(script_.backupConfigCalls.load(), 2);
  EXPECT_EQ(script_.deleteConfigCalls.load(), 1);
  EXPECT_EQ(host_.recreated, 1);
  EXPECT_NE(proxy_.GetManagerHandle(), before);
  // The old handle must lead neither to the new manager nor to the old one, although manager_
  // still keeps that one alive.
  EXPECT_EQ(dispatcher_.LookupCallable(before), nullptr);
  EXPECT_NE(proxy_.GetManager().get(), manager_.get());
}

// A user who lost the settings password clears the settings before any
// greeting: only the accounts that own the settings file (the service's own
// and root) may; anyone else is still told to say Hello first, and the
// clear opens no other method.
TEST_F(ServiceEntryMethods, OnlyTheSettingsOwnersClearAProtectedConfigurationWithoutHello) {
  Configure(0x10, "s3cret");
  struct Case {
    const char* who;
    int64 uid;
    bool cleared;
  };
  const Case kCases[] = {{"another user", 2000, false},
                         {"the monitor's user of a system service", kOwner, false},
                         {"an unknown caller", -1, false},
                         {"the service's own account", kServiceAccount, true},
                         {"root", 0, true}};
  // Counts the clears that should have happened so far. The refused callers come first, so it
  // stays 0 through three cases and then rises to 2.
  int clears = 0;
  for (const Case& c : kCases) {
    const Answer a = Entry("ClearConfig", nullptr, c.uid);
    if (c.cleared) {
      ++clears;
      EXPECT_FALSE(a.fault) << c.who << ": " << ErrorDetails(a.exception);
    } else {
      ASSERT_TRUE(a.fault) << c.who;
      EXPECT_EQ(a.exception.GetCode(), xMethodCallBeforeHello) << c.who;
    }
    // Checked after refusals too, where the number must not move.
    EXPECT_EQ(script_.deleteConfigCalls.load(), clears) << c.who;
    EXPECT_EQ(host_.recreated, clears) << c.who;
    EXPECT_FALSE(proxy_.HasGreeted(c.uid)) << c.who << ": clearing is no greeting";
  }
  // The settings are backed up before they go, also without a greeting.
  EXPECT_EQ(script_.backupConfigCalls.load(), clears);
  // The service's account has just cleared the settings, yet it is as ungreeted as before.
  for (const char* method : {"GetEvents", "ManagerRetain", "GetLastConfigFileName"}) {
    const Answer a = Entry(method, nullptr, kServiceAccount);
    ASSERT_TRUE(a.fault) << method;
    EXPECT_EQ(a.exception.GetCode(), xMethodCallBeforeHello) << method;
  }
}

TEST_F(ServiceEntryMethods, SelectionObjectsNeedAKnownCaller) {
  // Uid -1 is a caller whose account is not known. Its Hello is accepted, so the xAccessDenied
  // below comes from the Create methods and not from a missing greeting.
  ASSERT_FALSE(Hello("Orvane", 3, 86, nullptr, -1).fault);
  for (const char* method : {"backupsel.Create", "bjo.Create"}) {
    const Answer a = Entry(method, [](TXRMethodCall& c) { c.AddParam("configuration", "<BackupJobConfig/>"); }, -1);
    ASSERT_TRUE(a.fault) << method;
    EXPECT_EQ(a.exception.GetCode(), xAccessDenied) << method << " must not read with the service's own rights";
  }
}

TEST_F(ServiceEntryMethods, SetDebugLevelAndLoggerCreate) {
  ASSERT_FALSE(Hello("Orvane", 3, 86).fault);
  // The level belongs to the whole process, so it is kept here and put back below; otherwise later
  // tests would run at level 4.
  const int32 level = g_debugLevel.load();
  EXPECT_FALSE(Entry("SetDebugLevel", [](TXRMethodCall& c) { c.AddParamInt("level", 4); }).fault);
  EXPECT_EQ(g_debugLevel.load(), 4);
  g_debugLevel.store(level);

  // Leaves the proxy without a manager while the caller's greeting stands, so the fault below is
  // about the manager.
  proxy_.SetManager(nullptr);
  const Answer none = Entry("logger.Create");
  ASSERT_TRUE(none.fault) << "no manager, no logger";
  EXPECT_EQ(none.exception.GetCode(), xManagerNotAvailable);
}

// ---- Event elements ------------------------------------------------------------------

TEST_F(ServiceEntryMethods, EveryEventBecomesItsElement) {
  struct Case {
    const char* name;
    std::function<void(OVServiceProxy&)> raise;
    std::string expected;
  };
  // Each text is the exact wire form. Markup characters and the line break come out as entities,
  // and the byte E9 of the local code page as the two UTF-8 bytes C3 A9.
  const Case kCases[] = {
      {"configurationChanged", [](OVServiceProxy& p) { p.configurationChanged(); },
       "<event type=\"configurationChanged\"></event>"},
      {"debugPrint", [](OVServiceProxy& p) { p.debugPrint("a < b & \"c\"\n"); },
       "<event type=\"debugPrint\">a &lt; b &amp; &quot;c&quot;&#xA;</event>"},
      {"debugPrint in the local code page", [](OVServiceProxy& p) { p.debugPrint("caf\xE9"); },
       "<event type=\"debugPrint\">caf\xC3\xA9</event>"},
      {"clearException", [](OVServiceProxy& p) { p.clearException(42); }, "<event type=\"clearException\">42</event>"},
      {"mapDrive", [](OVServiceProxy& p) { p.mapDrive("/d&1", 8081, "/mnt/\"x\"", true); },
       "<event type=\"mapDrive\"><mapping skipPrefix=\"/d&amp;1\" port=\"8081\" localPath=\"/mnt/&quot;x&quot;\" "
       "localhostDriveMapping=\"1\" /></event>"},
      {"unmapDrive", [](OVServiceProxy& p) { p.unmapDrive("/mnt/a&b"); }, "<event type=\"unmapDrive\">/mnt/a&amp;b</event>"},
      {"fileSync", [](OVServiceProxy& p) { p.fileSync("/s/\"q\"", 2, 3); },
       "<event type=\"fileSync\"><sync path=\"/s/&quot;q&quot;\" fse=\"2\" fso=\"3\" /></event>"},
      {"refreshSyncFolderIcon", [](OVServiceProxy& p) { p.refreshSyncFolderIcon("/s&"); },
       "<event type=\"refreshSyncFolderIcon\"><sync path=\"/s&amp;\" /></event>"},
      {"moveToTrashOrDelete", [](OVServiceProxy& p) { p.moveToTrashOrDelete("/t"); },
       "<event type=\"moveToTrashOrDelete\"><data path=\"/t\" /></event>"},
      {"showConfiguration", [](OVServiceProxy& p) { p.showConfiguration(5); },
       "<event type=\"showConfiguration\"><configuration sc=\"5\" /></event>"},
  };
  for (const Case& c : kCases) {
    // Raised and taken out one at a time, so the dequeued text holds this event alone.
    c.raise(proxy_);
    EXPECT_EQ(Str(proxy_.DequeueEvents(OVServiceProxy::kPollBytes)), c.expected) << c.name;
  }

  // Exception: type, the exception's XML, the description.
  OVException failure(xFailed, "file.cpp", 12, "Some::Where", "xFailed", nullptr, "went <wrong>");
  proxy_.exception(2, &failure, "a & b");
  const std::string e = Str(proxy_.DequeueEvents(OVServiceProxy::kPollBytes));
  // rfind with position 0 can match only at the start, which makes this a test of the prefix.
  EXPECT_EQ(e.rfind("<event type=\"exception\"><type>2</type><exception>", 0), 0u) << e;
  EXPECT_NE(e.find("value=\"went &lt;wrong"), std::string::npos) << e;
  EXPECT_NE(e.find("</exception><description>a &amp; b</description></event>"), std::string::npos) << e;

  // Equal mapDrive events are one; equal fileSync events stay two.
  proxy_.mapDrive("/p", 1, "/l", false);
  proxy_.mapDrive("/p", 1, "/l", false);
  proxy_.fileSync("/f", 1, 1);
  proxy_.fileSync("/f", 1, 1);
  // Four events were raised and three are queued: a second equal mapping adds nothing, while a
  // repeated file change still counts.
  EXPECT_EQ(proxy_.GetQueuedCount(), 3);
  // Empties the queue, or these events would stand in front of the search result in the next text.
  proxy_.DequeueEvents(OVServiceProxy::kPollBytes);

  // A search result carries both lists; one without either is dropped.
  proxy_.backupFileList(new BackupThreadSearchData(nullptr), new DeletedFileList(4, 5), 4, 5, 9);
  const std::string list = Str(proxy_.DequeueEvents(OVServiceProxy::kPollBytes));
  EXPECT_EQ(list.rfind("<event type=\"backupFileList\"><backupFileList bucketId=\"4\" backupJobId=\"5\" notifyParam=\"9\">"
                       "<backupThreadSearchData",
                       0),
            0u)
      << list;
  // The inner element spells its attributes bucketID and backupJobID, the outer one bucketId and
  // backupJobId. XML names are case-sensitive and ReadEvent asks for the outer spelling, so
  // neither may be changed to match the other.
  EXPECT_NE(list.find("<deletedFileList bucketID=\"4\" backupJobID=\"5\">"), std::string::npos) << list;
  proxy_.backupFileList(new BackupThreadSearchData(nullptr), nullptr, 4, 5, 9);
  EXPECT_EQ(proxy_.GetQueuedCount(), 0);
}

// ---- The process-wide transport ----------------------------------------------------------

TEST(ServiceTransportSlot, ACallInFlightKeepsItsTransportThroughAReset) {
  // The slot is shared by the whole process, so an earlier test may have left an address or a
  // transport in it.
  ResetTransport();
  const OVException empty = ExpectFailure([] { GetTransport(); });
  EXPECT_EQ(empty.GetCode(), xServiceTransport);
  EXPECT_EQ(ErrorDetails(empty), "Internal error: service address is empty.");

  // Port 1 on loopback: nothing listens, and no token file exists for it.
  SetTransportAddress("127.0.0.1", 1);
  // held plays the part of a call in flight: its reference keeps the transport alive when the slot
  // lets go of it.
  std::shared_ptr<TXRTransport> held = GetTransport();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(GetTransport(), held) << "one transport, cached";
  SetTransportAddress("127.0.0.1", 2);
  EXPECT_EQ(GetTransport(), held) << "a new address waits for a reset";
  ResetTransport();
  // The holder's transport is still whole: its call fails as a call, not as
  // freed memory.
  TXRMethodCall call("Ping");
  call.EndParams();
  TXRMethodResponse response;
  // The failure has to be the ordinary one for a missing token, which shows that the transport
  // still runs its own code after the reset.
  const OVException e = ExpectFailure([&] { held->Perform(&call, &response, 5); });
  EXPECT_EQ(e.GetCode(), xServiceTransport);
  EXPECT_NE(ErrorDetails(e).find("Service token unavailable"), std::string::npos) << ErrorDetails(e);
  // Port 2 was set before the reset, yet GetTransport fails as it did at the start, because the
  // address went together with the transport.
  EXPECT_EQ(ExpectFailure([] { GetTransport(); }).GetCode(), xServiceTransport) << "the reset forgot the address";
}

}  // namespace
