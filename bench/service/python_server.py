#!/usr/bin/env python3
"""Python's threading SimpleXMLRPCServer answering the two benchmarked
methods, on 127.0.0.1 and the port given: HTTP/1.1 keep-alive, as the
other servers of the benchmark keep their connections."""
import sys
from socketserver import ThreadingMixIn
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer


class Handler(SimpleXMLRPCRequestHandler):
    protocol_version = "HTTP/1.1"
    rpc_paths = ("/xmlrpc",)


class Server(ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True
    request_queue_size = 128


server = Server(("127.0.0.1", int(sys.argv[1])), requestHandler=Handler, logRequests=False)
server.register_function(lambda *a: "pong", "Ping")
server.register_function(lambda *a: "", "GetEvents")
server.serve_forever()
