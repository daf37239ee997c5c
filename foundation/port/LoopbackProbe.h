// Asking whether something answers on a loopback port: the service's test
// for another instance that already serves its port before it opens the
// port itself.
//
// Safe for concurrent use; never throws.
#pragma once

#include <string>

namespace port {

// Connects to 127.0.0.1:port, sends request and waits at most timeoutSeconds
// for the first byte of an answer. True when any byte came; false when
// nothing listens, the connection is closed unanswered, or the time runs
// out.
bool LoopbackPortAnswers(int port, const std::string& request, int timeoutSeconds);

}  // namespace port
