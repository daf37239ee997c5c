// The debug level set for the life of one object, so that a test that needs
// the log or the reports of another level leaves the next test the level it
// found.
#pragma once

#include "foundation/errors/TamberDebug.h"

namespace testenv {

class ScopedDebugLevel {
 public:
  explicit ScopedDebugLevel(int level) : old_(g_debugLevel.load()) { g_debugLevel = level; }
  ~ScopedDebugLevel() { g_debugLevel = old_; }
  ScopedDebugLevel(const ScopedDebugLevel&) = delete;
  ScopedDebugLevel& operator=(const ScopedDebugLevel&) = delete;

 private:
  int old_;
};

}  // namespace testenv
