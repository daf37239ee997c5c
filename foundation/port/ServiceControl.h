// Starting the program's service on this platform. The service runs as a
// systemd unit: the system unit belongs to the administrator, the per-user
// unit ("systemctl --user") to its user, who may start it without any
// privilege.
//
// Thread rule: safe from any thread; blocks until systemctl ends (at most
// kServiceStartWaitSeconds). Never throws.
#pragma once

#include <string>

namespace port {

inline constexpr int kServiceStartWaitSeconds = 120;

// Runs `systemctl --user start <unit>`, systemctl as PATH finds it, with its
// output kept. The exit code, or -1 when it could not run or did not end in
// time (then it is killed); output holds what it wrote or why it failed.
int StartUserServiceUnit(const std::string& unit, std::string& output);

}  // namespace port
