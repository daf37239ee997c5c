// The scripted network of the harnesses of the HTTP clients.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

// Every HTTP request of the process is answered from a script instead of a
// connection. Each answer of the script is one part of the input:
//
//   status line (e.g. "200 OK")
//   header lines
//   blank line
//   body
//
// The harnesses cut their input with escapes (fuzz::Parts), so "\x01\x00"
// is a NUL byte of a binary answer. "HTTP/1.1 " goes before the status line
// ("200 OK" when it is empty), line ends become CR LF, NUL bytes leave the
// header lines (the HTTP library refuses them), and every answer but a HEAD
// answer gets the length of its body as its only Content-Length, unless it
// names a Transfer-Encoding: its body then stands for the decoded chunks
// and has no length. A real server's length disagreeing with its body is
// the transport's business, not the parsers'. An answer the client takes
// as interim (1xx, a redirect, a proxy challenge, no readable status) has
// no body. The answers are given in order; when they run out the last one
// is given again, as a server asked the same thing again answers the same.
// A client that goes on asking far beyond the script is caught in a loop
// that would never end against a real server either: that is a finding.
//
// The first call installs the script as the HTTP client's answer source
// for the rest of the process.
void ScriptAnswers(const std::vector<std::string>& answers);
// Requests the script has answered since it was set.
int AnsweredRequests();

}  // namespace fuzz
