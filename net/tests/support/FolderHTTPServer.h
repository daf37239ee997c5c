// A small HTTP server on 127.0.0.1 for the tests of the online check and of
// what rides on plain HTTP answers: Python's http.server on a free port,
// serving the files of a folder. (The scripted in-process server of the HTTP
// client's tests is localhttp::Server in LocalHTTPServer.h.)
//
// Each answer carries Content-Length, Date and an ETag that is the quoted MD5
// of the body, as an object store sends it. Beside a file "name":
//   name.status  a status code to answer with instead of 200;
//   name.etag    the ETag header's value as written ("-": no ETag header).
// A request for a missing file is answered 404. A PUT stores its body as the
// file and answers 200 with the body's ETag. A GET in proxy form
// ("GET http://host/path") is served from the same folder, so the server
// also acts as an HTTP proxy for any host name. Every request line is
// appended to "requests.log" in the folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "net/TamberOnlineCheck.h"
#include "foundation/tests/support/TestEnv.h"

class FolderHTTPServer {
 public:
  explicit FolderHTTPServer(const std::string& root) : root_(root) {
    const std::string script = root_ + "/.server.py";
    testenv::WriteWholeFile(script, kScript);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      // The system's Python first: a python3 on PATH may be a slow wrapper.
      execl("/usr/bin/python3", "python3", script.c_str(), root_.c_str(), static_cast<char*>(nullptr));
      execlp("python3", "python3", script.c_str(), root_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The server prints its port once it listens.
    FILE* in = fdopen(out[0], "r");
    if (in != nullptr) {
      if (fscanf(in, "%d", &port_) != 1) port_ = 0;
      fclose(in);
    } else {
      close(out[0]);
    }
  }

  ~FolderHTTPServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  FolderHTTPServer(const FolderHTTPServer&) = delete;
  FolderHTTPServer& operator=(const FolderHTTPServer&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Writes a file to serve, creating its folders.
  void Serve(const std::string& path, const std::string& body) {
    testenv::RunCommand("mkdir -p " + testenv::ShellQuote(Folder(root_ + "/" + path)));
    testenv::WriteWholeFile(root_ + "/" + path, body);
  }
  void Remove(const std::string& path) { unlink((root_ + "/" + path).c_str()); }

  // Number of requests answered so far.
  int RequestCount() const {
    std::ifstream in(root_ + "/requests.log");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  std::string RequestLog() const { return testenv::ReadWholeFile(root_ + "/requests.log"); }

 private:
  static std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

  static constexpr const char* kScript = R"PY(
import hashlib, http.server, os, socketserver, sys, threading
root = sys.argv[1]
log_lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock:
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.requestline + "\n")
        path = self.path
        if path.startswith("http://"):
            path = "/" + path[7:].split("/", 1)[1] if "/" in path[7:] else "/"
        rel = path.split("?", 1)[0].lstrip("/")
        full = os.path.join(root, rel)
        status = 200
        if rel and os.path.isfile(full):
            with open(full, "rb") as f:
                body = f.read()
            if os.path.isfile(full + ".status"):
                status = int(open(full + ".status").read().strip())
        else:
            body = b"not found"
            status = 404
        etag = '"%s"' % hashlib.md5(body).hexdigest()
        if os.path.isfile(full + ".etag"):
            etag = open(full + ".etag").read().strip()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if etag != "-":
            self.send_header("ETag", etag)
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        with log_lock:
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.requestline + "\n")
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        rel = self.path.split("?", 1)[0].lstrip("/")
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.send_header("ETag", '"%s"' % hashlib.md5(body).hexdigest())
        self.end_headers()

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # No reverse lookup of the address: the tests stay on the loopback.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Serves "OK" as the online check from server and points this process's
// online check at it (no proxy); whether a check then finds it online.
inline bool ServeOnlineCheck(FolderHTTPServer& server) {
  server.Serve("onlinecheck/check.txt", "OK");
  TamberOnlineCheck::SetCheckHost(server.host().c_str());
  TamberOnlineCheck::Instance().SetProxyServer(nullptr);
  return TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
}
