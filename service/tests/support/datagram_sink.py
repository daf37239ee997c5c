#!/usr/bin/env python3
"""Plays a Unix datagram socket the program writes to: the service
manager's notification socket ($NOTIFY_SOCKET) or the system log's /dev/log.

  datagram_sink.py SOCKET_PATH OUTPUT_FILE

Binds SOCKET_PATH (removed first when present), then appends every datagram
it receives to OUTPUT_FILE as one JSON line {"data": "<text>"}, flushed at
once, until it is terminated. The socket exists once the bind is done; the
caller waits for it before starting the program.
"""
import json
import os
import signal
import socket
import sys


def main():
    path, output = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    # The bind creates the socket file; a program running as another user
    # (none of the tests needs it today) could not write to a 0600 one.
    sock.bind(path)
    os.chmod(path, 0o666)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(output, "a", encoding="utf-8") as out:
        while True:
            data = sock.recv(262144)
            out.write(json.dumps({"data": data.decode("utf-8", "replace")}) + "\n")
            out.flush()


if __name__ == "__main__":
    main()
