#!/usr/bin/python3
"""An XML-RPC relay between a monitor and the real service on this machine
that answers one method with a fault of the test's choice: the way a
service reports a failure that the test cannot make happen inside it.

Listens on 127.0.0.1 (a free port, written to PORTFILE once it listens)
and hands every call, with its headers (the monitor's credentials
included), to 127.0.0.1:SERVICE_PORT, answering with the service's answer;
a call of METHOD is not handed on but answered with the service's fault
form of an exception with CODE, CODESTRING and MESSAGE. Ends on SIGTERM.

Usage: faultrelay.py PORTFILE SERVICE_PORT METHOD CODE CODESTRING MESSAGE
"""
import http.client
import http.server
import os
import re
import signal
import sys
from xml.sax.saxutils import quoteattr

PORTFILE, SERVICE_PORT, METHOD, CODE, CODESTRING, MESSAGE = sys.argv[1:7]


def fault_body():
    exception = ('<exception><params>'
                 '<param type="int" name="code" value=%s />'
                 '<param type="string" name="codeString" value=%s />'
                 '<param type="string" name="errorDetails" value=%s />'
                 '</params><stackFrames></stackFrames></exception>') % (
                     quoteattr(CODE), quoteattr(CODESTRING), quoteattr(MESSAGE))
    text = ('<?xml version="1.0"?><methodResponse><fault><value><struct>'
            '<member><name>faultCode</name><value><int>1</int></value></member>'
            '<member><name>faultString</name><value><string>%s</string></value></member>'
            '</struct></value></fault></methodResponse>') % (
                exception.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"))
    return text.encode("utf-8")


class Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        name = re.search(rb"<methodName>([^<]*)</methodName>", body)
        if name is not None and name.group(1).decode("utf-8", "replace") == METHOD:
            answer = fault_body()
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
            return
        service = http.client.HTTPConnection("127.0.0.1", int(SERVICE_PORT), timeout=120)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        service.request("POST", self.path, body, headers)
        response = service.getresponse()
        answer = response.read()
        self.send_response(response.status)
        for key, value in response.getheaders():
            if key.lower() not in ("content-length", "connection", "transfer-encoding"):
                self.send_header(key, value)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        service.close()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    with open(PORTFILE + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(PORTFILE + ".tmp", PORTFILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
