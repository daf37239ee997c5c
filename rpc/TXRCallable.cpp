#include "rpc/TXRCallable.h"

#include <atomic>

namespace {
std::atomic<TXRDeferredDeleteHook> g_deferredDeleteHook{nullptr};
}  // namespace

void SetTXRDeferredDeleteHook(TXRDeferredDeleteHook hook) { g_deferredDeleteHook.store(hook); }

bool RequestTXRDeferredDelete(TXRDispatcher* dispatcher, TXRCallable* callable) {
  const TXRDeferredDeleteHook hook = g_deferredDeleteHook.load();
  if (hook == nullptr) return false;
  hook(dispatcher, callable);
  return true;
}
