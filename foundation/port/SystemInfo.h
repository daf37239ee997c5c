// System information of the port layer: the system generation, the IPv4
// address of a host name, whether a program is running, and the machine's
// processor architecture.
#pragma once

#include <string>

// The generation number that picks snapshot libraries, folder layouts and
// icons: 0 not determinable, 1 older than Windows 2000, 2 Windows 2000,
// 3 XP, 4 Server 2003, 5 Vista, 6 anything later. Linux is a current system
// and answers 6, so callers take their newest paths. Any thread.
int GetWindowsVersion();

// The IPv4 address of a host name as dotted text in out, which holds at
// least 16 bytes. A name that already is a dotted IPv4 text gives true
// (false for 0.0.0.0) and its normalised text. Otherwise the name is looked
// up; false when its first address is 0.0.0.0. A failed lookup throws
// OVException 2 "xDNSLookupFailed" with "DNS Error Code: %d" and the
// resolver's error number. Any thread.
bool GetHostIPAddress(const char* name, char* out);

// True when a process of this user or another runs a program of that file
// name (the executable's or argv[0]'s last path part, or the process name),
// compared without regard to ASCII case. False when the process table
// cannot be read or the name is empty. Any thread.
bool IsProcessRunning(const char* exeName);

namespace port {
// The processor architecture of this machine as the kernel names it
// ("x86_64", "aarch64", ...); "" when it cannot be read. Any thread.
std::string MachineArchitecture();
}  // namespace port
