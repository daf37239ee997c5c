/*
 * Turns a methodCall, given as text or read in pieces, into a call on one object, and keeps the
 * handle table that finds the object. A body read in pieces goes into the XML parser as it comes;
 * the finished document then takes the same path as a text request: open a request scope, pick the
 * target by handle or default, let it fill the response. The table is shared by all threads under
 * lock_, while a scope belongs to one thread through t_request. An object that leaves the table is
 * first moved to a holder outside it, so that no destructor runs under the lock.
 */
#include "service/api/TXRDispatcher.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"

// What one request keeps alive: objects that asked, during the request, to
// be deleted. Lives on the handling thread's stack.
struct TXRDispatcher::RequestScope {
  TXRDispatcher* dispatcher = nullptr;
  TXRCaller caller;
  std::vector<std::shared_ptr<TXRCallable>> pendingDeletes;
  // The scope that was current before this one. A handler that itself runs a request on the same
  // thread finds its own scope in place again afterwards.
  RequestScope* outer = nullptr;
};

namespace {

thread_local TXRDispatcher::RequestScope* t_request = nullptr;
std::atomic<TXRDispatcher*> g_hookOwner{nullptr};

void DeferredDeleteHook(TXRDispatcher* dispatcher, TXRCallable* callable) {
  if (dispatcher != nullptr) dispatcher->DeferDelete(callable);
}

// Makes the scope current for the calling thread for its lifetime, then
// releases what it kept (after the target has returned and the answer is
// built).
class ScopeGuard {
 public:
  explicit ScopeGuard(TXRDispatcher::RequestScope& scope) : scope_(scope) {
    scope_.outer = t_request;
    t_request = &scope_;
  }
  ~ScopeGuard() { t_request = scope_.outer; }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  TXRDispatcher::RequestScope& scope_;
};

}  // namespace

TXRDispatcher::TXRDispatcher() = default;

TXRDispatcher::~TXRDispatcher() {
  TXRDispatcher* self = this;
  // Test and clear are one atomic step. On a mismatch compare_exchange_strong writes the current
  // owner into its first argument, which is why a copy of this is passed.
  if (g_hookOwner.compare_exchange_strong(self, nullptr)) SetTXRDeferredDeleteHook(nullptr);
}

void TXRDispatcher::InstallDeferredDeleteHook() {
  g_hookOwner.store(this);
  SetTXRDeferredDeleteHook(&DeferredDeleteHook);
}

int TXRDispatcher::RegisterCallableHook(TXRDispatcher* dispatcher, TXRCallable* callable) {
  OV_ASSERT(NULL != dispatcher);
  return dispatcher->RegisterCallable(callable);
}

// The caller holds lock_. A free slot comes before any reuse; otherwise the unpinned slot with the
// smallest lastUse is taken, and the lowest index on a tie. The result is -1 only when every slot
// is pinned.
int TXRDispatcher::FindSlotLocked() {
  int oldest = -1;
  for (int i = 0; i < kSlotCount; ++i) {
    if (!slots_[i].callable) return i;
    if (slots_[i].pinned) continue;
    if (oldest < 0 || slots_[i].lastUse < slots_[oldest].lastUse) oldest = i;
  }
  if (oldest >= 0 && g_debugLevel >= 3) {
    TDebugLogLock logLock;
    DebugPrint("All callable slots in-use, reusing oldest");
  }
  return oldest;
}

int TXRDispatcher::AssignSlotLocked(std::shared_ptr<TXRCallable> callable, int slot, bool pinned) {
  const int64 now = GetCurrentUnixTime();
  // The handle's upper part is the registration time, but never the same
  // twice: a slot given again within one second would otherwise hand out
  // the old handle number, and a holder of the old handle would reach the
  // new object.
  lastStamp_ = now > lastStamp_ ? now : lastStamp_ + 1;
  Slot& entry = slots_[slot];
  // The displaced object (if any) loses the table's reference here; a
  // request still inside it keeps its own until it returns.
  entry.callable = std::move(callable);
  // With stamp 1000 and slot 3 the handle is 1000 x 256 + 3 = 256003, and 256003 & 0xFF gives slot
  // 3 back. A second registration within that second gets stamp 1001. Only the low 32 bits are
  // kept, so a handle can be negative; the mask still yields its slot.
  entry.handle = static_cast<int32>(static_cast<uint32>(static_cast<uint64>(lastStamp_) * 256u + static_cast<uint64>(slot)));
  entry.lastUse = now;
  entry.pinned = pinned;
  return entry.handle;
}

int TXRDispatcher::RegisterCallable(TXRCallable* callable) {
  if (callable == nullptr) return -1;
  std::shared_ptr<TXRCallable> displaced;
  std::lock_guard<std::mutex> guard(lock_);
  const int slot = FindSlotLocked();
  if (slot < 0) OV_THROW(xFailed, "All callable slots are pinned");
  // An object already in the table keeps its one owner: a second handle
  // shares it rather than starting a second count that would delete it twice.
  std::shared_ptr<TXRCallable> shared;
  for (const Slot& entry : slots_) {
    if (entry.callable.get() == callable) {
      shared = entry.callable;
      break;
    }
  }
  if (!shared) shared.reset(callable);
  // Emptied here so that the assignment in AssignSlotLocked destroys nothing. displaced is
  // declared before guard and so dies after the unlock; a destructor that called back into the
  // dispatcher under lock_ would block on it.
  displaced = std::move(slots_[slot].callable);
  return AssignSlotLocked(std::move(shared), slot, false);
}

// Does not search the table for the object as RegisterCallable does: the pointer passed in already
// carries the shared count, and a second handle just adds to it.
int TXRDispatcher::RegisterShared(std::shared_ptr<TXRCallable> callable, bool pinned) {
  if (!callable) return -1;
  std::shared_ptr<TXRCallable> displaced;
  std::lock_guard<std::mutex> guard(lock_);
  const int slot = FindSlotLocked();
  if (slot < 0) OV_THROW(xFailed, "All callable slots are pinned");
  displaced = std::move(slots_[slot].callable);
  return AssignSlotLocked(std::move(callable), slot, pinned);
}

std::shared_ptr<TXRCallable> TXRDispatcher::LookupCallable(int handle) {
  const int slot = handle & 0xFF;
  if (slot >= kSlotCount) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  Slot& entry = slots_[slot];
  // Comparing the whole handle turns away an old one whose slot has a new owner: once slot 3 holds
  // 256259 (stamp 1001), a lookup of 256003 finds nothing.
  if (!entry.callable || entry.handle != handle) return nullptr;
  entry.lastUse = GetCurrentUnixTime();
  return entry.callable;
}

bool TXRDispatcher::HoldsHandle(int handle) {
  const int slot = handle & 0xFF;
  if (slot >= kSlotCount) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const Slot& entry = slots_[slot];
  return entry.callable && entry.handle == handle;
}

void TXRDispatcher::UnregisterHandle(int handle) {
  std::shared_ptr<TXRCallable> released;  // dies after the lock is left
  const int slot = handle & 0xFF;
  if (slot >= kSlotCount) return;
  std::lock_guard<std::mutex> guard(lock_);
  Slot& entry = slots_[slot];
  if (!entry.callable || entry.handle != handle) return;
  released = std::move(entry.callable);
  entry = Slot();
}

void TXRDispatcher::UnregisterCallable(const TXRCallable* callable) {
  if (callable == nullptr) return;
  std::vector<std::shared_ptr<TXRCallable>> released;
  std::lock_guard<std::mutex> guard(lock_);
  for (Slot& entry : slots_) {
    if (entry.callable.get() == callable) {
      // One object may sit in several slots, so the loop goes on after a match. The vector
      // outlives the guard, and the last reference is dropped without the lock.
      released.push_back(std::move(entry.callable));
      entry = Slot();
    }
  }
}

void TXRDispatcher::DeferDelete(TXRCallable* callable) {
  if (callable == nullptr) return;
  std::shared_ptr<TXRCallable> kept;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (Slot& entry : slots_) {
      if (entry.callable.get() == callable) {
        if (!kept) kept = entry.callable;
        entry = Slot();
      }
    }
    if (!kept) return;  // not ours (or already gone): nothing to keep
    // Without a request of this dispatcher on the thread there is no answer to wait for, and the
    // caller may still be inside the object's own method. The object is parked until the
    // dispatcher goes.
    if (t_request == nullptr || t_request->dispatcher != this) {
      orphans_.push_back(std::move(kept));
      return;
    }
  }
  // The scope belongs to this thread alone, so the push needs no lock.
  t_request->pendingDeletes.push_back(std::move(kept));
}

TXRCaller TXRDispatcher::CurrentCaller() { return t_request != nullptr ? t_request->caller : TXRCaller(); }

int TXRDispatcher::GetUsedSlotCount() {
  std::lock_guard<std::mutex> guard(lock_);
  int used = 0;
  for (const Slot& entry : slots_) used += entry.callable ? 1 : 0;
  return used;
}

CStr TXRDispatcher::HandleRequest(TXRMethodCall& call, TXRCallable* defaultTarget, const TXRCaller& caller) {
  // The order of these locals matters, as they die in reverse: target, response, the guard that
  // puts the outer scope back, and last the scope with its deferred objects. This holds when the
  // target throws, too.
  RequestScope scope;
  scope.dispatcher = this;
  scope.caller = caller;
  ScopeGuard current(scope);

  TXRMethodResponse response;
  response.BeginParams();

  TXMLElement* root = call.GetXMLDocument().GetRoot();
  if (root == nullptr || strcasecmp(root->name.text, "methodCall") != 0) throw OVException(xXMLParseFailed, __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(xXMLParseFailed));
  TXMLElement* methodName = root->FindChild("methodName");
  TXMLElement* params = root->FindChild("params");
  if (methodName == nullptr || params == nullptr) throw OVException(xXMLParseFailed, __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(xXMLParseFailed));

  call.SetMethodName(methodName->GetText());
  // Must come before the lookup below: the handle that picks the target is itself one of the
  // params.
  call.SetXmlParamSource(params);

  std::shared_ptr<TXRCallable> target;  // keeps a looked-up object alive for the call
  TXRCallable* callee = defaultTarget;
  if (call.ContainsParam("objectHandle")) {
    target = LookupCallable(call.GetParamInt("objectHandle"));
    callee = target.get();
  }
  if (callee == nullptr) {
    OV_THROW_FORMAT(xBadObjectHandle, "Unable to find target object methodCall (%s)",
                    static_cast<const char*>(call.GetMethodName()));
  }
  callee->HandleMethodCall(this, &call, &response);
  response.EndParams();
  CStr text = response.GetOutput();
  // The scope's pending deletes go when it ends, after target's own reference.
  target.reset();
  return text;
}

CStr TXRDispatcher::HandleRequest(const char* text, TXRCallable* defaultTarget, const TXRCaller& caller) {
  TXRMethodCall call;
  call.GetXMLDocument().Parse(text, false);
  return HandleRequest(call, defaultTarget, caller);
}

CStr TXRDispatcher::HandleRequest(TXRCallable* defaultTarget, BodyReader reader, void* readerArgument,
                                  const TXRCaller& caller) {
  TXRMethodCall call;
  TXMLDocument& document = call.GetXMLDocument();
  document.Reset(true);
  char buffer[4096];
  buffer[0] = 0;
  bool failed = false;
  CStr failure;
  for (;;) {
    int length = 0;
    bool more = false;
    try {
      // One byte of the 4096 is held back for the terminator, since ParseChunk gets no length.
      more = reader(buffer, length, sizeof(buffer) - 1, readerArgument);
    } catch (...) {
      document.FinishParse();  // frees the parser
      throw;
    }
    if (!more) break;
    // A length outside 0 to 4095 would put the terminator outside the buffer; such a piece counts
    // as empty.
    if (length < 0 || length > static_cast<int>(sizeof(buffer)) - 1) length = 0;
    buffer[length] = 0;
    if (memchr(buffer, 0, static_cast<size_t>(length)) != nullptr) {
      failure = "NUL byte in request";
      failed = true;
      break;
    }
    if (document.ParseChunk(buffer) != 1) {
      failure = document.GetErrorString();
      failed = true;
      break;
    }
  }
  // Runs after a failed piece as well, because it frees the parser. Its result decides only when
  // every piece parsed: a body cut off before its closing tag fails here and not in the loop.
  const int finished = document.FinishParse();
  if (failed || finished != 1) {
    if (!failed) failure = document.GetErrorString();
    OV_THROW_FORMAT(xXMLParseFailed, "Parse Error: %s (%s)", static_cast<const char*>(failure),
                    static_cast<const char*>(buffer));
  }
  return HandleRequest(call, defaultTarget, caller);
}
