// TXRDispatcher: the service's table of objects that a peer addresses by a
// small integer handle (the manager, loggers, backup-selection controllers,
// enumeration oracles), and the reader that turns a methodCall body into a
// call on the object it names ("objectHandle") or on the default target.
//
// Handles: the low 32 bits of (stamp x 256 + slot), where the stamp is the
// Unix time of registration, raised past the previous stamp when needed so
// that no two registrations get the same handle. The low byte is the slot,
// 0 to 254; 255 never occurs, so -1 means "no object". There are
// 255 slots; when all are taken, the least recently used one is reused,
// except a pinned slot (the manager's), which is never given away.
//
// Ownership: the table holds each object by shared pointer, and every
// request holds the object it is calling. An object that leaves the table
// (unregistered, displaced, or deleting itself through "Delete") is
// therefore deleted only once no request uses it any more. A self-deleting
// object's last reference is dropped when the request that asked for it has
// been answered, not by whichever request happens to finish next.
//
// Thread rule: any thread; the table has its own lock, which is never held
// while a target handles a call. Several requests run at once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "rpc/TXRCallable.h"

class TXMLElement;

// Who sent the request being handled, as the connection's kernel names it.
struct TXRCaller {
  // The peer's uid; -1 when unknown (a request not from a socket).
  int64 uid = -1;
};

class TXRDispatcher {
 public:
  static constexpr int kSlotCount = 255;

  // The reader of a request body: fills buffer with up to maxLength bytes,
  // sets length, and returns true; false once the body is complete. May
  // throw OVException (a broken connection), which passes on.
  using BodyReader = bool (*)(char* buffer, int& length, int maxLength, void* readerArgument);

  TXRDispatcher();
  // Drops the table's references; an object still in use by a request lives
  // until that request ends.
  ~TXRDispatcher();
  TXRDispatcher(const TXRDispatcher&) = delete;
  TXRDispatcher& operator=(const TXRDispatcher&) = delete;

  // Makes this dispatcher the process's deferred-delete hook for
  // "logger.Delete", "backupsel.Delete" and "bjo.Delete"
  // (SetTXRDeferredDeleteHook). The last dispatcher to install wins; the
  // destructor uninstalls it when it is still this one's.
  void InstallDeferredDeleteHook();
  // The register hook that "backupsel.Create" and "bjo.Create" take:
  // RegisterCallable on dispatcher.
  static int RegisterCallableHook(TXRDispatcher* dispatcher, TXRCallable* callable);

  // Takes ownership of callable and returns its new handle; null gives -1.
  // The same object registered twice gets two handles and stays one object.
  // Throws 1 xFailed only when every slot is pinned (callable is then not
  // taken: the caller still owns it).
  int RegisterCallable(TXRCallable* callable);
  // The same for an object that others hold too (the manager). pinned: the
  // slot is never reused for another object while this handle lives.
  int RegisterShared(std::shared_ptr<TXRCallable> callable, bool pinned);

  // The object of handle, or null (-1, slot 255, a freed or reused slot).
  // Refreshes the slot's last use. The result keeps the object alive.
  std::shared_ptr<TXRCallable> LookupCallable(int handle);
  // Whether handle still names an object; leaves the slot's last use alone.
  bool HoldsHandle(int handle);

  // Frees the slot of handle; nothing when no slot has it.
  void UnregisterHandle(int handle);
  // Frees every slot that holds callable.
  void UnregisterCallable(const TXRCallable* callable);
  // Frees the slots of callable and keeps it alive until the request of
  // the calling thread has been answered (the deferred-delete hook).
  void DeferDelete(TXRCallable* callable);

  // Handles one call whose document has been parsed into call's document:
  // the root "methodCall" with "methodName" and "params" (else 10), the
  // target from "objectHandle" (110 "Unable to find target object
  // methodCall (%s)" when it does not resolve; no fall-back to the default),
  // else defaultTarget. Returns the response text. The target's exceptions
  // pass on unchanged.
  CStr HandleRequest(TXRMethodCall& call, TXRCallable* defaultTarget, const TXRCaller& caller);
  // Parses text whole, then as above.
  CStr HandleRequest(const char* text, TXRCallable* defaultTarget, const TXRCaller& caller);
  // Reads the body piecewise through reader (4095 bytes at most per piece)
  // into the parser, then as above. A piece that does not parse, or one
  // that holds a NUL byte (no XML text does, and the parser would silently
  // stop at it), throws 10 "Parse Error: %s (%s)".
  CStr HandleRequest(TXRCallable* defaultTarget, BodyReader reader, void* readerArgument,
                     const TXRCaller& caller);

  // The caller of the request the calling thread is handling; the default
  // (uid -1) outside a request.
  static TXRCaller CurrentCaller();

  // For checks: slots in use.
  int GetUsedSlotCount();

  // The table's part of a request: what it keeps alive until the answer.
  struct RequestScope;

 private:
  struct Slot {
    std::shared_ptr<TXRCallable> callable;
    int32 handle = 0;
    int64 lastUse = 0;
    bool pinned = false;
  };
  int AssignSlotLocked(std::shared_ptr<TXRCallable> callable, int slot, bool pinned);
  int FindSlotLocked();

  std::mutex lock_;
  Slot slots_[kSlotCount];
  // The time part of the last handle given; strictly growing.
  int64 lastStamp_ = 0;
  // Objects that asked to be deleted while no request of theirs ran on the
  // calling thread; released with the dispatcher.
  std::vector<std::shared_ptr<TXRCallable>> orphans_;
};
