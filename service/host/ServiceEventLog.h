// The service's entries in the system log, under the name "OrvaneService":
// what an administrator must see without the debug log (a refused second
// instance, a port that cannot be opened, a failed start-up, every error
// report of a process that runs a service object).
//
// Where the system log takes no entry (no /dev/log, no daemon behind it),
// the entry goes to standard error instead, one line each.
//
// Any thread; never throws.
#pragma once

// The name the entries carry.
inline constexpr const char* kServiceLogName = "OrvaneService";

// Event severities: 2 warning, 3 error, anything else information.
enum ServiceEventSeverity { kServiceEventInformation = 1, kServiceEventWarning = 2, kServiceEventError = 3 };

// Formats one entry (printf style) and writes it.
void LogServiceEvent(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
