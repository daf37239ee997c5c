// Power services of the port layer: keeping the computer awake while work
// runs, and one wake timer that resumes it for a scheduled backup.
//
// Keep-awake: an idle-sleep inhibitor of the login manager, taken through
// "systemd-inhibit" as a child process that holds it until we let go (or
// until this process ends, whichever comes first). Where no such service
// exists the calls do nothing.
//
// Wake timer: one process-wide timerfd, made on first use and kept until the
// process ends, on CLOCK_REALTIME_ALARM (which resumes a suspended system)
// when the process may use that clock, else on CLOCK_REALTIME (which only
// fires while the system runs). A small thread "WakeTimer" waits for it and
// runs WakeTimerRoutine when it fires.
//
// Any thread; nothing here throws.
#pragma once

#include "foundation/TamberTypes.h"

// true: the system must not go to sleep on idle while the state lasts.
// false: the requirement is withdrawn. Calling with the state already in
// force does nothing.
void SetKeepSystemAwake(bool systemRequired);

// Arms the wake timer for unixTime (UTC seconds; a time already past fires
// at once). Arming again replaces the previous time: there is never more
// than one pending wake-up. False when no timer could be made or armed.
bool ScheduleWakeUp(int64 unixTime);

// What runs when the timer fires: keeps the woken system awake for the
// backup (SetKeepSystemAwake(true)) until the manager withdraws it.
void WakeTimerRoutine();

namespace port {

// The clock of the wake timer (CLOCK_REALTIME_ALARM or CLOCK_REALTIME), or
// -1 while none has been made or none could be.
int WakeTimerClock();

// How often the wake timer has fired in this process.
uint64 WakeTimerFiredCount();

}  // namespace port
