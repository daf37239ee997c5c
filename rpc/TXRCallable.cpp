/*
 * Connects callables to the dispatcher through two hooks: deletion uses one kept in a process-wide
 * atomic, registration one passed in by the caller.
 */
#include "rpc/TXRCallable.h"

#include <atomic>

#include "foundation/errors/OVException.h"
#include "rpc/TXRMethodResponse.h"

namespace {
std::atomic<TXRDeferredDeleteHook> g_deferredDeleteHook{nullptr};
}  // namespace

void SetTXRDeferredDeleteHook(TXRDeferredDeleteHook hook) { g_deferredDeleteHook.store(hook); }

bool RequestTXRDeferredDelete(TXRDispatcher* dispatcher, TXRCallable* callable) {
  // Loaded once, so the null test and the call use the same hook even if another thread replaces
  // it between them.
  const TXRDeferredDeleteHook hook = g_deferredDeleteHook.load();
  if (hook == nullptr) return false;
  hook(dispatcher, callable);
  return true;
}

int RegisterAndAnswerHandle(TXRDispatcher* dispatcher, std::unique_ptr<TXRCallable> callable,
                            TXRRegisterCallableHook registerCallable, TXRMethodResponse* response) {
  OV_ASSERT(NULL != registerCallable);
  // Only lent here: the unique_ptr keeps ownership until the hook has returned.
  const int handle = registerCallable(dispatcher, callable.get());
  callable.release();  // the dispatcher's now
  response->AddParamInt("objectHandle", handle);
  return handle;
}
