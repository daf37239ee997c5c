// ShellExtDebugOutput: where this module's copy of the foundation code
// reports, since the file manager has no debug log of the program: the
// process's standard output, messages as "%04d|" (Unix time modulo 10000)
// and the text, exception reports after a "--------EXCEPTION----------"
// banner. Installed at module load with the debug level 3, removed at
// unload.
//
// Thread rule: called by the foundation under the debug-log lock. Never
// throws.
#pragma once

#include "foundation/errors/DebugHooks.h"

class ShellExtDebugOutput : public IDebugEventReceiver {
 public:
  static void Install();
  static void Remove();

  void OnDebugPrint(const char* text) override;
  void OnException(int severity, const OVException* exception, const char* text) override;
  void OnClearException(unsigned int) override {}
};
