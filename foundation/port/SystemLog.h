// The system log: where the service writes what an administrator must see
// (a refused second instance, a port it cannot open, every error report).
// Entries go as one datagram each to the local log socket in the classic
// syslog form, which journald and rsyslog both take; the facility is
// "daemon".
//
// Safe for concurrent use from any thread; never throws. An entry no log
// daemon took is not written anywhere else here: the caller is told
// (false) and may write it elsewhere.
#pragma once

namespace port {

enum class SystemLogLevel { Error, Warning, Information };

// Writes text as one entry under ident ("OrvaneService"). Text longer than
// the log socket takes in one datagram is cut. True when the entry was sent.
bool WriteSystemLog(SystemLogLevel level, const char* ident, const char* text);

// The socket the entries go to: "/dev/log" unless a test has pointed it at a
// private stand-in. null or "" restores the default.
void SetSystemLogSocketPath(const char* path);

}  // namespace port
