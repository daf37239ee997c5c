#!/usr/bin/python3
"""A GNTP listener for the notifier's tests.

Listens on 127.0.0.1 (a free port, written to PORTFILE), and for each
connection appends what it received to OUT (each request followed by a line
"=====") once the client has paused, then answers by MODE: "ok" sends
"GNTP/1.0 -OK" and an empty line, "error" sends "GNTP/1.0 -ERROR", "silent"
sends nothing and keeps the connection open.

Usage: gntp_listener.py PORTFILE OUT MODE
"""
import socket
import sys


def main(argv):
    port_file, out, mode = argv[1], argv[2], argv[3]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    import os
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
        else:
            held.append(conn)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
