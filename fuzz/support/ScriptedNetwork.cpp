#include "fuzz/support/ScriptedNetwork.h"

#include <cctype>
#include <cstdlib>

#include "foundation/strings/CStr.h"
#include "fuzz/support/FuzzSupport.h"
#include "net/TamberHTTP.h"

namespace fuzz {

namespace {

// A client may make each of its operations up to six times (attempt loops,
// alternating hosts) and a harness runs a handful of operations; a client
// far past that is looping.
constexpr int kRequestsPerAnswer = 8;
constexpr int kRequestsBeyondScript = 64;

struct Script {
  std::vector<std::string> answers;
  int answered = 0;
  int budget = kRequestsBeyondScript;
};

Script& CurrentScript() {
  static Script script;
  return script;
}

bool StartsWithNoCase(const std::string& line, const char* prefix) {
  for (size_t i = 0; prefix[i] != 0; ++i) {
    if (i >= line.size() || std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

std::string BuildAnswer(const std::string& part, bool head) {
  // Lines up to the first blank one after the status line; the rest is the
  // body.
  std::vector<std::string> lines;
  size_t at = 0;
  bool bodyFollows = false;
  while (at < part.size()) {
    const size_t end = part.find('\n', at);
    const std::string line = part.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? part.size() : end + 1;
    // The library refuses header lines holding a NUL byte.
    std::string clean;
    for (char c : line)
      if (c != '\r' && c != 0) clean += c;
    if (clean.empty() && !lines.empty()) {
      bodyFollows = true;
      break;
    }
    lines.push_back(clean);
  }
  const std::string statusLine = lines.empty() || lines[0].empty() ? std::string("200 OK") : lines[0];
  // An answer the client takes as interim (1xx, a redirect, a proxy
  // challenge, no readable status) is followed by the next answer on the
  // wire; a body there would be read as that answer's header and fail the
  // transfer, which the attempt loops retry only after pauses. So it ends
  // the answer.
  const int status = std::atoi(statusLine.c_str());
  const bool interim = status / 100 == 1 || status == 301 || status == 302 || status == 303 || status == 307 ||
                       status == 308 || status == 407 || status == 0;
  const std::string body = bodyFollows && !interim ? part.substr(at) : std::string();
  std::string answer = "HTTP/1.1 ";
  answer += statusLine;
  answer += "\r\n";
  bool chunked = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (!head && StartsWithNoCase(lines[i], "transfer-encoding:")) chunked = true;
    if (!head && StartsWithNoCase(lines[i], "content-length:")) continue;
    answer += lines[i];
    answer += "\r\n";
  }
  if (!head && !chunked) answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "\r\n";
  if (!head) answer += body;
  return answer;
}

bool AnswerFromScript(int method, const char* url, CStr& answer) {
  Script& script = CurrentScript();
  ++script.answered;
  FUZZ_CHECK(script.answered <= script.budget, "request loop: %d requests for a script of %zu answers, the last to %s",
             script.answered, script.answers.size(), url);
  std::string part;
  if (!script.answers.empty()) {
    const size_t index = static_cast<size_t>(script.answered - 1);
    part = script.answers[index < script.answers.size() ? index : script.answers.size() - 1];
  }
  answer = BytesToCStr(BuildAnswer(part, method == TamberHTTP::kHead));
  Note("request %d: method %d %s -> %.40s", script.answered, method, url, static_cast<const char*>(answer));
  return true;
}

}  // namespace

void ScriptAnswers(const std::vector<std::string>& answers) {
  // Installed before the first request of a harness and never removed: no
  // request of a harness may reach a server.
  static const bool installed = (SetHTTPAnswerSource(AnswerFromScript), true);
  (void)installed;
  Script& script = CurrentScript();
  script.answers = answers;
  script.answered = 0;
  script.budget = static_cast<int>(answers.size()) * kRequestsPerAnswer + kRequestsBeyondScript;
}

int AnsweredRequests() { return CurrentScript().answered; }

}  // namespace fuzz
