"""A small HTTP(S) server on 127.0.0.1 for the stand-ins of the maker's
servers (helper server, sign servers, account service, update feed,
backup reports).

Those services do not exist on a test machine; each stand-in answers what
the client's calls must carry and rely on, and nothing more. A stand-in
script does

    import standin

    def handle(req):
        return standin.Response(200, b"OK")

    standin.serve(handle, add_arguments=lambda p: p.add_argument("--x"))

Command line of every stand-in:
  --port-file PATH   the listening port is written there (atomically) once
                     the server accepts connections
  --tls              serve HTTPS with --cert/--key (the object store's
                     certificate, valid for localhost, 127.0.0.1 and
                     *.s3.localhost)
  --log PATH         one line per request: method, target, base64 of the
                     header block, base64 of the body, separated by tabs
plus the script's own options (req.args). An argument "@PATH" stands for
the arguments in the file PATH, one a line: secrets (passwords, keys,
tickets) go there, in a file only their owner reads, rather than on a
command line that every account sees.

The handler runs on one thread per connection and may run on several at
once; it gets a Request and returns a Response. A Response body may be an
iterator of byte chunks, sent chunked as it is produced (a streamed answer).
Request bodies sent chunked or deflated ("Content-Encoding: deflate") are
decoded before the handler sees them.
"""

import argparse
import base64
import http.server
import os
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
import zlib


class Request:
    def __init__(self, method, target, headers, body, raw_body, args):
        self.method = method
        self.target = target
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path
        # First value of each query name; the raw text stays in target.
        self.query = {}
        for name, value in urllib.parse.parse_qsl(parsed.query, keep_blank_values=True):
            self.query.setdefault(name, value)
        self.headers = headers  # email.message.Message: case-insensitive get()
        self.body = body
        self.raw_body = raw_body
        self.args = args


class Response:
    def __init__(self, status, body=b"", headers=None, delay=0.0, close=False):
        self.status = status
        self.body = body
        # A list of (name, value) or a dict.
        self.headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        # Seconds to wait before answering.
        self.delay = delay
        # Close the connection after the answer.
        self.close = close


def cut_off():
    """An answer that announces more bytes than it sends and then closes the
    connection: the client's transfer fails after its request went out."""
    return Response(200, b"x", headers=[("Content-Length", "100")], close=True)


class FirstRequests:
    """Per kind of request, how many of the first ones are still to be
    answered otherwise (a failure a test asked for); shared by the
    handler's threads."""

    def __init__(self):
        self._lock = threading.Lock()
        self._left = {}

    def take(self, kind, count):
        """True for the first count calls with kind."""
        with self._lock:
            left = self._left.setdefault(kind, count)
            if left <= 0:
                return False
            self._left[kind] = left - 1
            return True


_log_lock = threading.Lock()


def _write_log(path, method, target, header_text, body):
    if not path:
        return
    line = "\t".join([
        method,
        target,
        base64.b64encode(header_text.encode("latin-1")).decode("ascii"),
        base64.b64encode(body).decode("ascii"),
    ])
    with _log_lock:
        # Request bodies carry logins: the log is its owner's alone.
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "a", encoding="ascii") as f:
            f.write(line + "\n")


def _make_handler_class(handler, args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # quiet: tests read the request log
            pass

        def _read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                out = bytearray()
                while True:
                    size_line = self.rfile.readline()
                    if not size_line:
                        break
                    size = int(size_line.split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        # Trailer lines up to the blank line.
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        break
                    out += self.rfile.read(size)
                    self.rfile.readline()
                return bytes(out)
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def _serve(self):
            raw = self._read_body()
            body = raw
            if self.headers.get("Content-Encoding", "").lower() == "deflate" and raw:
                try:
                    body = zlib.decompress(raw)
                except zlib.error:
                    body = zlib.decompress(raw, -15)
            _write_log(args.log, self.command, self.path, str(self.headers), body)
            req = Request(self.command, self.path, self.headers, body, raw, args)
            try:
                resp = handler(req)
            except Exception:
                traceback.print_exc(file=sys.stderr)
                resp = Response(500, traceback.format_exc().encode())
            if resp.delay:
                time.sleep(resp.delay)
            self.log_request(resp.status)
            self.send_response_only(resp.status)
            names = {n.lower() for n, _ in resp.headers}
            # A handler may send its own Date (a server whose clock is off).
            if "date" not in names:
                self.send_header("Date", self.date_time_string())
            for name, value in resp.headers:
                self.send_header(name, value)
            streamed = not isinstance(resp.body, (bytes, bytearray))
            if streamed:
                self.send_header("Transfer-Encoding", "chunked")
            elif "content-length" not in names:
                self.send_header("Content-Length", str(len(resp.body)))
            if resp.close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if self.command == "HEAD":
                return
            if streamed:
                for chunk in resp.body:
                    if chunk:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.write(resp.body)
            self.wfile.flush()

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

    return Handler


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls_context = None

    def get_request(self):
        sock, address = super().get_request()
        if self.tls_context is not None:
            # The handshake runs on the connection's own thread (first read),
            # so a client that stalls cannot hold up accepting others.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address


def serve(handler, add_arguments=None, argv=None):
    parser = argparse.ArgumentParser(fromfile_prefix_chars="@")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    if add_arguments is not None:
        add_arguments(parser)
    args = parser.parse_args(argv)
    server = _Server(("127.0.0.1", 0), _make_handler_class(handler, args))
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls_context = context
    port = server.server_address[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
