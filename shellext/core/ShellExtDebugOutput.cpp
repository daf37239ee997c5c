/*
 * Prints debug messages and exception reports to standard output through one static receiver,
 * which Install registers and Remove takes out again.
 */
#include "shellext/core/ShellExtDebugOutput.h"

#include <cstdio>
#include <ctime>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"

namespace {
ShellExtDebugOutput output;
}

void ShellExtDebugOutput::Install() {
  g_debugLevel = 3;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &output);
}

void ShellExtDebugOutput::Remove() { UnregisterDebugEventReceiver(DebugEventSlot::Application, &output); }

// The prefix is padded to four digits: a remainder of 45 prints as "0045|".
void ShellExtDebugOutput::OnDebugPrint(const char* text) {
  // The text already ends with its line break.
  std::printf("%04d|%s", static_cast<int>(std::time(nullptr) % 10000), text);
  // Output to a pipe or file is buffered, so without the flush a crash could lose the last
  // messages.
  std::fflush(stdout);
}

void ShellExtDebugOutput::OnException(int severity, const OVException* exception, const char* text) {
  std::printf("\n--------EXCEPTION----------\nMessage: %s\n", text);
  if (exception != nullptr) std::printf("%s", static_cast<const char*>(OVException::GetReportText(severity, exception, "Sync Shell Extension")));
  std::fflush(stdout);
}
