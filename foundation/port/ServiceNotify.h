// Telling the service manager (systemd, for a unit of Type=notify) how the
// service's start and stop go: "READY=1" once it serves, "STOPPING=1" when
// it begins to stop, "STATUS=..." for what `systemctl status` shows. The
// manager names its socket in $NOTIFY_SOCKET; without it (run by hand)
// nothing is sent.
//
// Safe for concurrent use from any thread; never throws.
#pragma once

namespace port {

// Sends state (one or more "NAME=value" lines) as one datagram to
// $NOTIFY_SOCKET (a path, or "@name" for the abstract namespace). True when
// it was sent; false without a socket or on failure.
bool NotifyServiceManager(const char* state);

}  // namespace port
