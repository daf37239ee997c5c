#!/usr/bin/env python3
"""An XML-RPC peer that records what it is sent and answers from a script.

Every POST is appended to DIR/requests.jsonl as one JSON line
{"method", "body", "authorization"} as soon as its body has arrived. The
answer is the file DIR/replies/<method>, else DIR/replies/default, sent as
it stands with HTTP 200, unless the file holds one of these words:
  CLOSE   the connection is closed without an answer;
  HOLD    the answer waits until DIR/release exists, then the file
          DIR/replies/<method>.held (or default.held) is sent.
The port is written to DIR/port once the socket listens. Loopback only.
"""
import http.server
import json
import os
import re
import socket
import sys
import threading
import time

DIR = sys.argv[1]
LOCK = threading.Lock()


def reply_file(method, suffix=""):
    for name in (method, "default"):
        path = os.path.join(DIR, "replies", name + suffix)
        if os.path.exists(path):
            return path
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        found = re.search(r"<methodName>([^<]*)</methodName>", body)
        method = found.group(1) if found else ""
        with LOCK:
            with open(os.path.join(DIR, "requests.jsonl"), "a") as log:
                log.write(json.dumps({"method": method, "body": body,
                                      "authorization": self.headers.get("Authorization", "")}) + "\n")
        path = reply_file(method)
        answer = open(path, "rb").read() if path else b""
        if answer.strip() == b"CLOSE":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if answer.strip() == b"HOLD":
            # Bounded: a test that never releases ends with a closed socket.
            for _ in range(6000):
                if os.path.exists(os.path.join(DIR, "release")):
                    break
                time.sleep(0.01)
            path = reply_file(method, ".held")
            answer = open(path, "rb").read() if path else b""
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
