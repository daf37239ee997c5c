"""Carries out a storage request that a helper-server description names,
against the real local object store, as the maker's helper server would.

A description names the object by URL and carries a complete header block
made by the client's own storage request (signed for Amazon S3, with the
storage token for Nimbox). The helper server adds nothing of its own: when
the header block is not a valid request, the store refuses it, and so does
the test that sent it.

URL forms:
  "/bucket/key"                  S3 in path style: on the store's S3 host
  "http://bucket.host:port/key"  S3 in virtual-host style
  "https://host:port/v1/..."     Nimbox (Swift), over TLS
Names under ".localhost" are connected to 127.0.0.1 with their own Host
line, as the HTTP library of the client does.
"""

import http.client
import ssl
import urllib.parse


class Store:
    def __init__(self, s3_host, ca_file=None):
        # "127.0.0.1:port" of the plain S3 endpoint (path-style URLs).
        self.s3_host = s3_host
        # CA file that verifies the store's TLS certificate.
        self.ca_file = ca_file


def split_url(url, store):
    """(scheme, host, path) of a description URL."""
    if url.startswith("http://") or url.startswith("https://"):
        parts = urllib.parse.urlsplit(url)
        path = parts.path or "/"
        if parts.query:
            path += "?" + parts.query
        return parts.scheme, parts.netloc, path
    return "http", store.s3_host, url


def parse_header_block(block):
    """[(name, value)] of "Name: value" lines separated by CR LF or LF."""
    headers = []
    for line in block.replace("\r\n", "\n").split("\n"):
        if not line.strip():
            continue
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return headers


def perform(store, method, url, header_block, body=None, timeout=60):
    """Sends the described request; returns (status, [(name, value)], body)."""
    scheme, host, path = split_url(url, store)
    headers = parse_header_block(header_block) if isinstance(header_block, str) else list(header_block)
    name, _, port = host.rpartition(":") if ":" in host else (host, "", "")
    port = int(port) if port else (443 if scheme == "https" else 80)
    if scheme == "https":
        context = ssl.create_default_context(cafile=store.ca_file)
        conn = _LoopbackHTTPSConnection(name, port, timeout=timeout, context=context)
    else:
        conn = _LoopbackHTTPConnection(name, port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host)
        has_length = any(n.lower() == "content-length" for n, _ in headers)
        for n, v in headers:
            conn.putheader(n, v)
        if body is not None and not has_length:
            conn.putheader("Content-Length", str(len(body)))
        elif body is None and method in ("PUT", "POST") and not has_length:
            conn.putheader("Content-Length", "0")
        conn.endheaders(body if body else None)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.getheaders(), data
    finally:
        conn.close()


def _loopback_address(name):
    if name == "localhost" or name.endswith(".localhost"):
        return "127.0.0.1"
    return name


class _LoopbackHTTPConnection(http.client.HTTPConnection):
    def connect(self):
        import socket
        self.sock = socket.create_connection((_loopback_address(self.host), self.port), self.timeout)


class _LoopbackHTTPSConnection(http.client.HTTPSConnection):
    def connect(self):
        import socket
        sock = socket.create_connection((_loopback_address(self.host), self.port), self.timeout)
        # The certificate is checked against the URL's host name.
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


def header(headers, name):
    """The first value of a header in a [(name, value)] list, or None."""
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None
