/*
 * Keeps the process-wide host pointer in one atomic, so that worker threads can read it while
 * another thread replaces it.
 */
#include "drive/webdav/OVServerHost.h"

#include <atomic>

namespace {

std::atomic<OVServerHost*> registeredHost{nullptr};

}  // namespace

void SetOVServerHost(OVServerHost* host) { registeredHost.store(host); }

void ClearOVServerHost(OVServerHost* host) {
  OVServerHost* expected = host;
  registeredHost.compare_exchange_strong(expected, nullptr);
}

OVServerHost* GetOVServerHost() { return registeredHost.load(); }
