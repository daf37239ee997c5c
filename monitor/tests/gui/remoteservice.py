#!/usr/bin/python3
"""A remote service for the gateway login's tests: a party of the relay
gateway stand-in (net/tests/standins/gatewayserver.py) that sits on an
account channel, answers a monitor's matchmaking as a service does, and
relays the XML-RPC calls of a monitor it has verified to the real service
on this machine.

Usage: remoteservice.py --gateway HOST:PORT --cafile CA --channel NAME
                        --public-key HEX --service-port N --name NAME
                        --log FILE [--ready FILE]

  hello (protocol 3, type 8)      -> a challenge (type 9): name, hostname,
                                     ip and 16 random bytes in hexadecimal
  signature (type 10)             -> the verification result (type 11):
                                     verified only when the signature is an
                                     ECDSA signature of those 16 bytes under
                                     --public-key (a compressed P-256 point)
  XML-RPC call (protocol 2 or 5)  -> relayed to 127.0.0.1:N/xmlrpc with the
                                     service's token, the answer sent back
                                     (type 3, the call's messageID); refused
                                     from a party that is not verified
The log gets one line per event: "verified", "rejected", or the relayed
method's name. --ready is written once the channel is joined.
"""
import argparse
import base64
import hashlib
import http.client
import os
import re
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "service", "tests",
                                "client"))
import orvane_xmlrpc  # noqa: E402

MAGIC = 0xBEEF0000

# ---- ECDSA verification on P-256 (the account's 64-digit keys) --------------
P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff
A = P - 3
B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b
N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
G = (0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
     0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5)


def point_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        slope = (3 * p1[0] * p1[0] + A) * pow(2 * p1[1], P - 2, P) % P
    else:
        slope = (p2[1] - p1[1]) * pow(p2[0] - p1[0], P - 2, P) % P
    x = (slope * slope - p1[0] - p2[0]) % P
    return x, (slope * (p1[0] - x) - p1[1]) % P


def point_mul(k, point):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


def public_point(text):
    raw = bytes.fromhex(text)
    x = int.from_bytes(raw[1:33], "big")
    if raw[0] == 4:
        return x, int.from_bytes(raw[33:65], "big")
    y = pow((x * x * x + A * x + B) % P, (P + 1) // 4, P)
    if y % 2 != raw[0] % 2:
        y = P - y
    return x, y


def der_integers(der):
    if len(der) < 8 or der[0] != 0x30:
        raise ValueError("not a sequence")
    at = 2
    values = []
    for _ in range(2):
        if der[at] != 0x02:
            raise ValueError("not an integer")
        length = der[at + 1]
        values.append(int.from_bytes(der[at + 2:at + 2 + length], "big"))
        at += 2 + length
    return values


def verify(data, signature_b64, public_key):
    try:
        r, s = der_integers(base64.b64decode(signature_b64, validate=True))
    except Exception:
        return False
    if not (0 < r < N and 0 < s < N):
        return False
    e = int.from_bytes(data, "big")
    w = pow(s, N - 2, N)
    point = point_add(point_mul(e * w % N, G), point_mul(r * w % N, public_point(public_key)))
    return point is not None and point[0] % N == r


# ---- Frames -----------------------------------------------------------------
def frames(to, protocol, mtype, mid, contents):
    out = []
    for offset in range(0, len(contents), 65535):
        chunk = contents[offset:offset + 65535]
        header = struct.pack(">IHHI", MAGIC, 36, len(chunk), len(contents)) + to
        out.append(header + bytes([0, protocol]) + struct.pack(">HI", mtype, mid) + chunk)
    return out


def member(name, kind, value):
    return "<member><name>%s</name><value><%s>%s</%s></value></member>" % (name, kind, value, kind)


def struct_members(text):
    return dict(re.findall(r"<member><name>([^<]*)</name><value>(?:<string>)?([^<]*)", text))


class RemoteService:
    def __init__(self, args):
        self.args = args
        self.host, port = args.gateway.rsplit(":", 1)
        self.port = int(port)
        self.context = ssl.create_default_context(cafile=args.cafile)
        self.token = secrets.token_hex(16)
        self.ticket = "remote service ticket"
        self.send_lock = threading.Lock()
        self.challenges = {}
        self.verified = set()
        self.partial = {}
        self.log_lock = threading.Lock()
        self.token_text = orvane_xmlrpc.read_token(args.service_port)

    def log(self, line):
        with self.log_lock, open(self.args.log, "a") as f:
            f.write(line + "\n")

    def connection(self):
        return http.client.HTTPSConnection(self.host, self.port, context=self.context, timeout=60)

    def send(self, to, protocol, mtype, mid, contents):
        with self.send_lock:
            for frame in frames(to, protocol, mtype, mid, contents):
                conn = self.connection()
                conn.request("POST", "/gateway/send?token=" + self.token, body=frame)
                conn.getresponse().read()
                conn.close()

    def poll_forever(self, started):
        query = urllib.parse.urlencode({"ticket": self.ticket, "token": self.token})
        buffer = b""
        while True:
            conn = self.connection()
            conn.request("GET", "/gateway/receive?" + query)
            response = conn.getresponse()
            started.set()
            while True:
                data = response.read1(65536)
                if not data:
                    break
                buffer += data
                while True:
                    buffer = buffer.lstrip(b" ")
                    if len(buffer) < 36:
                        break
                    chunk = struct.unpack(">H", buffer[6:8])[0]
                    if len(buffer) < 36 + chunk:
                        break
                    frame, buffer = buffer[:36 + chunk], buffer[36 + chunk:]
                    threading.Thread(target=self.handle, args=(frame,), daemon=True).start() \
                        if frame[29] in (2, 5) else self.handle(frame)
            conn.close()

    def handle(self, frame):
        _, _, chunk, composed = struct.unpack(">IHHI", frame[:12])
        sender = frame[12:28]
        protocol = frame[29]
        mtype, mid = struct.unpack(">HI", frame[30:36])
        contents = frame[36:36 + chunk]
        if len(contents) != composed:
            key = (sender, mid)
            self.partial[key] = self.partial.get(key, b"") + contents
            if len(self.partial[key]) < composed:
                return
            contents = self.partial.pop(key)
        if protocol == 3 and mtype == 8:
            challenge = secrets.token_bytes(16)
            self.challenges[sender] = challenge
            text = "<struct>%s%s%s%s</struct>" % (member("name", "string", self.args.name),
                                                 member("hostname", "string", socket.gethostname()),
                                                 member("ip", "string", "127.0.0.1"),
                                                 member("signThis", "string", challenge.hex().upper()))
            self.send(sender, 3, 9, 0, text.encode())
        elif protocol == 3 and mtype == 10:
            signature = struct_members(contents.decode("utf-8", "replace")).get("signature", "")
            challenge = self.challenges.pop(sender, None)
            ok = challenge is not None and verify(challenge, signature, self.args.public_key)
            if ok:
                self.verified.add(sender)
            self.log("verified" if ok else "rejected")
            text = "<struct>%s%s%s%s</struct>" % (member("name", "string", self.args.name),
                                                 member("hostname", "string", socket.gethostname()),
                                                 member("ip", "string", "127.0.0.1"),
                                                 member("verified", "boolean", "1" if ok else "0"))
            self.send(sender, 3, 11, 0, text.encode())
        elif protocol in (2, 5) and mtype == 2:
            if sender not in self.verified:
                self.log("refused")
                return
            call = zlib.decompress(contents) if protocol == 5 else contents
            method = re.search(rb"<methodName>([^<]*)</methodName>", call)
            self.log(method.group(1).decode() if method else "(unreadable)")
            # A client per call: the monitor's poll and its window call at once.
            client = orvane_xmlrpc.ServiceClient(self.args.service_port, token=self.token_text)
            try:
                answer = client.transport.request(client.host, "/xmlrpc", call)[0]
            finally:
                client.transport.close()
            self.send(sender, 2, 3, mid, answer)

    def join(self):
        name = ("join\n" + self.args.channel).encode()
        self.send(bytes(16), 1, 2, 1, name)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--gateway", "--cafile", "--channel", "--public-key", "--name", "--log", "--ready"):
        parser.add_argument(option)
    parser.add_argument("--service-port", type=int)
    args = parser.parse_args()
    service = RemoteService(args)
    started = threading.Event()
    threading.Thread(target=service.poll_forever, args=(started,), daemon=True).start()
    started.wait(30)
    service.join()
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write("ready\n")
        os.rename(args.ready + ".tmp", args.ready)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
