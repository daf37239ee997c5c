// Where the program keeps its files on this platform. Plain std::string so the
// lowest layers (the string manager's fatal path, the debug log) can use it
// before anything else is set up. Safe for concurrent use; never throws.
#pragma once

#include <string>

namespace port {

// Folder of the running executable, from /proc/self/exe, with a trailing '/'.
std::string ProgramDirectory();

// Common application data: $XDG_DATA_HOME/orvane, else /var/lib/orvane for
// root and ~/.local/share/orvane for other users. No trailing '/'.
std::string CommonAppDataDirectory();

// Per-user settings: $XDG_CONFIG_HOME/orvane, else /etc/orvane for root and
// ~/.config/orvane for other users. No trailing '/'.
std::string UserSettingsDirectory();

// Folder of the debug log "orvane.log": $XDG_STATE_HOME/orvane, else
// /var/log/orvane for root and ~/.local/state/orvane for other users.
std::string DebugLogDirectory();

// Home folder of the effective user ($HOME, else the password database).
std::string HomeDirectory();

// Creates dir and any missing parents with the given mode, set exactly
// whatever the umask; an existing folder keeps its mode. True when the
// folder exists afterwards.
bool EnsureDirectory(const std::string& dir, unsigned mode);

}  // namespace port
