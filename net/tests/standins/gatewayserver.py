#!/usr/bin/env python3
"""A relay gateway for the gateway tests, on the common server of the stand-ins
(standin.py beside it: --port-file, --tls, --log).

  GET  /gateway/receive?ticket=T&token=K   the party K's long poll: frames
       meant for it as they come, a space every half second while idle;
       the answer ends after --poll-seconds and the party polls again. A
       party has one poll: a newer one for the same token takes over, and
       the older ends without taking another frame (its client has gone,
       though the server learns of it only at a later write).
       A poll without a ticket is refused with 403: nobody is logged in.
  POST /gateway/send?token=K               one frame of party K. To the
       all-zero address: "join\\nNAME" answers the channel's address and
       state; to a channel: every other member gets it; to a party: that
       party gets it. Forwarded frames carry the sender's address and the
       receiver's own packet numbers.

A party's address is the first 16 bytes of the MD5 of its token, a
channel's of "channel:" and its name.
"""
import hashlib
import struct
import threading
import time

import standin

LOCK = threading.Condition()
PARTIES = {}   # token -> {"address": bytes, "queue": [bytes], "packet": int, "poll": int}
CHANNELS = {}  # name -> {"address": bytes, "members": [token]}
MAGIC = 0xBEEF0000


def address_of(text):
    return hashlib.md5(text.encode()).digest()[:16]


def party(token):
    p = PARTIES.get(token)
    if p is None:
        p = PARTIES[token] = {"address": address_of(token), "queue": [], "packet": 255, "poll": 0}
    return p


def deliver(token, sender, protocol, mtype, mid, contents, composed=None, chunk=None):
    p = party(token)
    p["packet"] = (p["packet"] + 1) % 256
    data = contents if chunk is None else chunk
    header = struct.pack(">IHHI", MAGIC, 36, len(data), len(contents) if composed is None else composed)
    header += sender + bytes([p["packet"], protocol]) + struct.pack(">HI", mtype, mid)
    p["queue"].append(header + data)
    LOCK.notify_all()


def handle(req):
    token = req.query.get("token", "")
    if req.path == "/gateway/receive":
        if not req.query.get("ticket", ""):
            return standin.Response(403, b"no ticket")
        with LOCK:
            p = party(token)
            p["poll"] += 1
            mine = p["poll"]
            LOCK.notify_all()

        def stream():
            end = time.time() + req.args.poll_seconds
            while time.time() < end:
                with LOCK:
                    p = party(token)
                    if p["poll"] == mine and not p["queue"]:
                        LOCK.wait(0.5)
                    if p["poll"] != mine:
                        return
                    frames, p["queue"] = p["queue"], []
                yield b"".join(frames) if frames else b" "
        return standin.Response(200, stream(), headers={"Content-Type": "application/octet-stream"})
    if req.path == "/gateway/send":
        body = req.body
        if len(body) < 36:
            return standin.Response(400, b"short frame")
        _, _, chunk, composed = struct.unpack(">IHHI", body[:12])
        to = body[12:28]
        protocol = body[29]
        mtype, mid = struct.unpack(">HI", body[30:36])
        data = body[36:36 + chunk]
        with LOCK:
            sender = party(token)["address"]
            if to == bytes(16):
                name = data.decode().split("\n", 1)[1]
                ch = CHANNELS.setdefault(name, {"address": address_of("channel:" + name), "members": []})
                if token not in ch["members"]:
                    ch["members"].append(token)
                state = 1 if len(ch["members"]) == 1 else 2
                answer = (ch["address"].hex().upper() + "\n%d" % state).encode()
                deliver(token, bytes(16), 1, 3, mid, answer)
                for other in ch["members"]:
                    if other != token:
                        deliver(other, ch["address"], 1, 2, 0, b">someone")
            else:
                targets = [t for t, p in PARTIES.items() if p["address"] == to]
                for ch in CHANNELS.values():
                    if ch["address"] == to:
                        targets = [t for t in ch["members"] if t != token]
                for t in targets:
                    deliver(t, sender, protocol, mtype, mid, data, composed=composed, chunk=data)
        return standin.Response(200, b"OK")
    return standin.Response(404, b"")


standin.serve(handle, add_arguments=lambda p: p.add_argument("--poll-seconds", type=float, default=20.0))
