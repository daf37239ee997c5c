"""Stand-in of a network route to a host: every connection accepted on
127.0.0.1 is relayed byte for byte to --target ("host:port"), so TLS runs
end to end between the client and the target. The vendor's internal
network reaches the storage service on a host name of its own; the tests
name the local store through this relay.

Command line as the other stand-ins: --port-file PATH (the listening port,
written atomically once connections are accepted), --log PATH (one line
per accepted connection: "CONNECT", the target and two empty fields,
separated by tabs). --tls, --cert and --key are accepted and ignored: the
relay does not look at the bytes.
"""

import argparse
import os
import socket
import threading


def _pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def _relay(client, target, log_path, log_lock):
    if log_path:
        with log_lock:
            with open(log_path, "a") as log:
                log.write("CONNECT\t%s\t\t\n" % target)
    host, port = target.rsplit(":", 1)
    try:
        upstream = socket.create_connection((host, int(port)))
    except OSError:
        client.close()
        return
    back = threading.Thread(target=_pump, args=(upstream, client), daemon=True)
    back.start()
    _pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--target", required=True)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.replace(tmp, args.port_file)
    log_lock = threading.Lock()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=_relay, args=(client, args.target, args.log, log_lock), daemon=True).start()


if __name__ == "__main__":
    main()
