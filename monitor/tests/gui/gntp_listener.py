#!/usr/bin/python3
"""A GNTP listener for the notifier's tests.

Listens on 127.0.0.1 (a free port, written to PORTFILE), and for each
connection appends what it received to OUT (each request followed by a line
"=====") once the client has paused, then answers by MODE: "ok" sends
"GNTP/1.0 -OK" and an empty line, "error" sends "GNTP/1.0 -ERROR", "silent"
sends nothing and keeps the connection open, "dribble" sends the OK line and
then a header line every half second, never the empty line that ends the
answer.

With UID (as root), the listening socket is that account's: it is made
while the process's effective uid is UID.

Usage: gntp_listener.py PORTFILE OUT MODE [UID]
"""
import os
import socket
import sys
import threading
import time


def dribble(conn):
    try:
        conn.sendall(b"GNTP/1.0 -OK NONE\r\n")
        n = 0
        while True:
            time.sleep(0.5)
            n += 1
            conn.sendall(b"X-Line: %d\r\n" % n)
    except OSError:
        pass


def main(argv):
    port_file, out, mode = argv[1], argv[2], argv[3]
    if len(argv) > 4:
        os.seteuid(int(argv[4]))
    server = socket.socket()
    if len(argv) > 4:
        os.seteuid(0)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    held = []
    while True:
        conn, _ = server.accept()
        conn.settimeout(0.5)
        data = b""
        while True:
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        with open(out, "ab") as f:
            f.write(data + b"=====\n")
        if mode == "ok":
            conn.sendall(b"GNTP/1.0 -OK NONE\r\nResponse-Action: REGISTER\r\n\r\n")
            conn.close()
        elif mode == "error":
            conn.sendall(b"GNTP/1.0 -ERROR NONE\r\nError-Code: 400\r\n\r\n")
            conn.close()
        elif mode == "dribble":
            threading.Thread(target=dribble, args=(conn,), daemon=True).start()
            held.append(conn)
        else:
            held.append(conn)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
