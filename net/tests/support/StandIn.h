// The C++ side of the stand-ins of the maker's servers (net/tests/standins):
// starts one stand-in script on a free port of 127.0.0.1, reads back the
// requests it logged, and stops it when the object goes.
//
// With TLS the stand-in serves the local object store's certificate, which
// names localhost, 127.0.0.1 and *.s3.localhost; InstallStoreCA makes the
// program's HTTP client trust it. The store must therefore be running (the
// CTest fixture "objectstore" starts it for every net test).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/TamberHTTP.h"
#include "net/tests/support/ObjectStoreEnv.h"

#ifndef ORVANE_STANDIN_DIR
#error "ORVANE_STANDIN_DIR names the folder of the stand-in scripts"
#endif

namespace standin {

// One request as the stand-in logged it.
struct LoggedRequest {
  std::string method;
  std::string target;   // path and query as sent
  std::string headers;  // the header block, lines ending in LF
  std::string body;     // decoded (chunked and deflated bodies)

  // The value of the first header of that name (without regard to case), or
  // "" when absent.
  std::string Header(const std::string& name) const {
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
    return std::string();
  }
};

inline std::string ScriptPath(const std::string& script) { return std::string(ORVANE_STANDIN_DIR) + "/" + script; }

class StandIn {
 public:
  // How long a stand-in may take to start listening.
  static constexpr int kStartSeconds = 90;

  // Starts python3 <standins>/<script> with the common options and args.
  // With tls the server speaks HTTPS with the store's certificate.
  StandIn(const std::string& script, const std::vector<std::string>& args, bool tls) : tls_(tls) {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    if (tls && !env.loaded) {
      error_ = "the object store's certificate is needed for TLS: " + env.error;
      return;
    }
    portFile_ = dir_.file("port");
    logFile_ = dir_.file("requests.log");
    std::vector<std::string> argv = {"python3", ScriptPath(script), "--port-file", portFile_, "--log", logFile_};
    if (tls) {
      argv.push_back("--tls");
      argv.push_back("--cert");
      argv.push_back(env.DataDir() + "/tls/cert.pem");
      argv.push_back("--key");
      argv.push_back(env.DataDir() + "/tls/key.pem");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      // A test process that crashes must not leave the stand-in behind: it
      // would keep CTest's output pipe open and the run would never end.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      // The system's Python first: a python3 on PATH may be a slow wrapper.
      execv("/usr/bin/python3", raw.data());
      execvp("python3", raw.data());
      _exit(127);
    }
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    // The script writes its port once it listens. A Python start with its
    // TLS set-up takes well over 15 s on a crowded two-core machine; the
    // bound only catches a stand-in that will never listen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(portFile_);
      if (in >> port_) break;
      port_ = 0;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "stand-in " + script + " exited before listening (status " + std::to_string(status) + ")";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) error_ = "stand-in " + script + " did not start listening within " + std::to_string(kStartSeconds) + " s";
  }

  ~StandIn() { Stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The host to address: "localhost:PORT" with TLS (the certificate's name),
  // else "127.0.0.1:PORT".
  std::string host() const { return (tls_ ? "localhost:" : "127.0.0.1:") + std::to_string(port_); }
  // A folder of the test's own, removed with the stand-in.
  const testenv::TempDir& dir() const { return dir_; }

  // Every request logged so far, in arrival order.
  std::vector<LoggedRequest> Requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(logFile_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      if (fields.size() != 4) continue;
      LoggedRequest r;
      r.method = fields[0];
      r.target = fields[1];
      const CStr headers = Base64DecodeToCStr(fields[2].c_str());
      const CStr body = Base64DecodeToCStr(fields[3].c_str());
      r.headers.assign(static_cast<const char*>(headers), headers.Len());
      r.body.assign(static_cast<const char*>(body), body.Len());
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  bool tls_;
  testenv::TempDir dir_;
  std::string portFile_;
  std::string logFile_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// Puts the store's certificate into the program's "cacert.pem", so that our
// HTTPS client trusts the stand-ins (and the store's TLS endpoint). False
// when the store or the bundle file is not there.
inline bool InstallStoreCA() {
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  if (!env.loaded) return false;
  const CStr caPath = GetCACertificatePath();
  if (caPath.IsEmpty()) return false;
  const std::string certificate = testenv::ReadWholeFile(env.CAFile());
  if (certificate.empty()) return false;
  testenv::WriteWholeFile(std::string(static_cast<const char*>(caPath), caPath.Len()), certificate);
  return true;
}

}  // namespace standin
