#!/usr/bin/python3
"""A TCP relay between the service and the local store, which a test stops
to take the store away from the service and starts again on the same port
to give it back.

Listens on 127.0.0.1:PORT (0: a free port; the port is written to PORTFILE
once it listens) and copies the bytes of each connection both ways to and
from TARGET ("host:port"). Ends on SIGTERM, closing every connection.

Usage: tcprelay.py PORTFILE PORT TARGET
"""
import os
import signal
import socket
import sys
import threading


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main(argv):
    port_file, port, target = argv[1], int(argv[2]), argv[3]
    host, target_port = target.rsplit(":", 1)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        client, _ = server.accept()
        try:
            upstream = socket.create_connection((host, int(target_port)))
        except OSError:
            client.close()
            continue
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=pipe, args=(a, b), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
