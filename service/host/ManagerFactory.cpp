/*
 * Keeps one process-wide factory pointer, through which the service makes its managers.
 */
#include "service/host/ManagerFactory.h"

#include <atomic>

namespace {

std::atomic<OrvaneManagerFactory> g_factory{nullptr};

}  // namespace

void RegisterManagerFactory(OrvaneManagerFactory factory) { g_factory.store(factory); }

OrvaneManagerFactory GetManagerFactory() { return g_factory.load(); }

std::shared_ptr<IOVManager> CreateManager(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate) {
  // Loaded once, so the null test and the call use the same pointer.
  OrvaneManagerFactory factory = g_factory.load();
  return factory ? factory(events, delegate) : nullptr;
}
