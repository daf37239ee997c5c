// Asking what answers on a loopback port: the service's test for another
// instance that already serves its port, or another program that holds it,
// before it opens the port itself.
//
// Safe for concurrent use; never throws.
#pragma once

#include <cstddef>
#include <string>

namespace port {

enum class LoopbackProbeResult {
  kNothingListens,  // the connection was refused (or could not be made)
  kNoAnswer,        // a listener took the connection but sent nothing in time
  kAnswered,        // at least one byte came back
};

// Connects to 127.0.0.1:port, sends request and reads the answer: until the
// peer closes, maxBytes have come, the time (timeoutSeconds from the call)
// runs out, or, once something has come, nothing more comes for a couple of
// seconds. answer (may be null) receives what was read.
LoopbackProbeResult ProbeLoopbackPort(int port, const std::string& request, int timeoutSeconds,
                                      std::string* answer, size_t maxBytes = 4096);

// ProbeLoopbackPort without the answer's text: true when any byte came.
bool LoopbackPortAnswers(int port, const std::string& request, int timeoutSeconds);

}  // namespace port
