"""Stand-in for the maker's helper server ("/tambertools/...").

The helper server performs storage requests that the client describes: a
URL and a complete header block made by the client's own storage request.
This stand-in carries out every description against the real local object
store through replay.perform, so a description that is not a valid, signed
request makes the store refuse it, and the client sees that refusal.

  POST /tambertools/startresume       body "resource\\nsize": "resumeinfo" of
                                      the head held for that resource, or an
                                      empty answer when none is held
  PUT  /tambertools/resumeupload2     body: 4-byte big-endian length L, the
                                      description (offset, size, resource,
                                      URL, header block) up to byte L, then
                                      the file from the offset on. A body cut
                                      short (the client aborted) is kept as
                                      the held head of the resource; a whole
                                      one is PUT to the URL and answered with
                                      the store's ETag
  POST /tambertools/clearresumeupload body "resource": drops the held head
  POST /tambertools/copy              source URL, headers, blank line,
                                      destination URL, headers, blank line:
                                      GET, then PUT, streaming '.' per step
                                      and 'X' when a step fails
  GET  /tambertools/gcstart           "&backupguid=": a new session
  POST /tambertools/gcdownload        "<download>": GETs the chunk and keeps
                                      its bytes in the session
  POST /tambertools/gcupload          "<upload>": PUTs the bytes downloaded
                                      in the session since the last upload
  GET  /tambertools/gccomplete        ends the session
  POST /tambertools/startupdate,
  PUT  /tambertools/updatefile        handed to helper_delta (delta upload)

Every call must carry --ticket as "loginticket" and --machine-key as
"machinekey" ("copy": an empty machine key); anything else is refused with
403 and a body (so that the client does not take it for a clock problem).

  --force PATH=TOKENS   (repeatable) the first requests to PATH get these
                        answers before the real ones, one per request;
                        TOKENS separated by commas: a status number (empty
                        body), "X" (a copy answer that streams a failure),
                        "skew" (403 "RequestTimeTooSkewed" naming a server
                        time --skew-seconds away), "farDate" (bodiless 403
                        whose Date is --skew-seconds away)
  --crypt-type, --crypt-salt   sent back in "resumeinfo"
"""

import email.utils
import hashlib
import threading
import time
import uuid
import xml.etree.ElementTree as ElementTree

import replay
import standin

_lock = threading.Lock()
# resource text -> (file size, held head bytes)
_held = {}
# session id -> {"guid": text, "pending": bytearray, "chunks": [ids]}
_sessions = {}
# path -> list of forced answer tokens still to give
_forced = None


def _add_arguments(parser):
    parser.add_argument("--s3-host", required=True)
    parser.add_argument("--ca-file")
    parser.add_argument("--ticket", required=True)
    parser.add_argument("--machine-key", required=True)
    parser.add_argument("--bucket-id")
    parser.add_argument("--force", action="append", default=[])
    parser.add_argument("--skew-seconds", type=int, default=3600)
    parser.add_argument("--crypt-type", default="")
    parser.add_argument("--crypt-salt", default="")


def _store(args):
    return replay.Store(args.s3_host, args.ca_file)


def _forced_answer(req):
    global _forced
    with _lock:
        if _forced is None:
            _forced = {}
            for item in req.args.force:
                path, _, tokens = item.partition("=")
                _forced.setdefault(path, []).extend(t for t in tokens.split(",") if t)
        tokens = _forced.get(req.path)
        if not tokens:
            return None
        token = tokens.pop(0)
    if token == "X":
        return standin.Response(200, iter([b".", b"X"]))
    if token == "skew":
        server_time = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() + req.args.skew_seconds))
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>RequestTimeTooSkewed</Code>"
                "<Message>The difference between the request time and the current time is too large."
                "</Message><ServerTime>%s</ServerTime></Error>" % server_time).encode()
        return standin.Response(403, body, {"Content-Type": "application/xml"})
    if token == "farDate":
        date = email.utils.formatdate(time.time() + req.args.skew_seconds, usegmt=True)
        return standin.Response(403, b"", {"Date": date})
    return standin.Response(int(token), b"")


def _refused(req):
    """A 403 with a reason when the ticket or the machine key is wrong."""
    if req.query.get("loginticket") != req.args.ticket:
        return standin.Response(403, b"login ticket refused")
    expected_key = "" if req.path == "/tambertools/copy" else req.args.machine_key
    if req.query.get("machinekey") != expected_key:
        return standin.Response(403, b"machine key refused")
    if req.args.bucket_id is not None and req.query.get("bucketid") != req.args.bucket_id:
        return standin.Response(403, b"bucket id refused")
    return None


def _store_failure(what, status, body):
    """The answer when the store refused a described request."""
    text = ("%s: the store answered %d: " % (what, status)).encode() + body
    return standin.Response(502, text)


# ---- Resumed uploads ----------------------------------------------------------------


def _start_resume(req):
    resource, _, size = req.body.decode("utf-8").partition("\n")
    try:
        size = int(size)
    except ValueError:
        return standin.Response(400, b"bad startresume description")
    with _lock:
        held = _held.get(resource)
        if held is not None and held[0] != size:
            # Another file now: its old head is of no use.
            del _held[resource]
            held = None
    if held is None or not held[1]:
        return standin.Response(200, b"")
    data = held[1]
    xml = ("<resumeinfo><crypttype>%s</crypttype><cryptsalt>%s</cryptsalt><resumeoffset>%d</resumeoffset>"
           "<currenthash>%s</currenthash></resumeinfo>" %
           (req.args.crypt_type, req.args.crypt_salt, len(data), hashlib.md5(data).hexdigest()))
    return standin.Response(200, xml.encode(), {"Content-Type": "text/xml"})


def _resume_upload(req, store):
    raw = req.body
    if len(raw) < 4:
        return standin.Response(400, b"no description")
    length = int.from_bytes(raw[:4], "big")
    if length < 4 or length > len(raw):
        return standin.Response(400, b"description length beyond the body")
    parts = raw[4:length].decode("utf-8").split("\n", 4)
    if len(parts) != 5:
        return standin.Response(400, b"incomplete description")
    offset, size, resource, url, header_block = int(parts[0]), int(parts[1]), parts[2], parts[3], parts[4]
    rest = raw[length:]
    with _lock:
        held = _held.get(resource, (size, b""))[1]
    if offset > len(held):
        return standin.Response(409, b"offset beyond the held data")
    data = held[:offset] + rest
    declared = int(req.headers.get("Content-Length") or -1)
    if declared >= 0 and len(req.raw_body) < declared:
        # The client went away: keep what arrived, as the head to resume.
        with _lock:
            _held[resource] = (size, data)
        return standin.Response(400, b"body cut short")
    if len(data) != size:
        return standin.Response(400, b"file size differs from the description")
    status, headers, body = replay.perform(store, "PUT", url, header_block, data)
    if status // 100 != 2:
        return _store_failure("PUT " + url, status, body)
    with _lock:
        _held.pop(resource, None)
    etag = replay.header(headers, "ETag") or ""
    return standin.Response(200, b"", {"ETag": etag})


def _clear_resume(req):
    resource = req.body.decode("utf-8")
    with _lock:
        _held.pop(resource, None)
    return standin.Response(200, b"")


# ---- Copy ------------------------------------------------------------------------------


def _parse_copy(body):
    """(source URL, source headers, destination URL, destination headers)."""
    lines = body.decode("utf-8").split("\r\n")
    blocks = []
    current = []
    for line in lines:
        if line == "":
            if current:
                blocks.append(current)
            current = []
        else:
            current.append(line)
    if current:
        blocks.append(current)
    if len(blocks) != 2:
        return None
    return blocks[0][0], "\r\n".join(blocks[0][1:]), blocks[1][0], "\r\n".join(blocks[1][1:])


def _copy(req, store):
    parsed = _parse_copy(req.body)
    if parsed is None:
        return standin.Response(400, b"bad copy description")
    source_url, source_headers, destination_url, destination_headers = parsed

    def steps():
        yield b"."
        status, _, data = replay.perform(store, "GET", source_url, source_headers)
        if status != 200:
            yield b"X"
            return
        time.sleep(0.1)
        yield b"."
        status, _, _ = replay.perform(store, "PUT", destination_url, destination_headers, data)
        if status // 100 != 2:
            yield b"X"
            return
        time.sleep(0.1)
        yield b".."

    return standin.Response(200, steps())


# ---- Garbage collection -----------------------------------------------------------------


def _gc_start(req):
    guid = req.query.get("backupguid")
    if not guid:
        return standin.Response(400, b"no backupguid")
    session = uuid.uuid4().hex
    with _lock:
        _sessions[session] = {"guid": guid, "pending": bytearray(), "chunks": []}
    return standin.Response(200, ("<gcstart><sessionid>%s</sessionid></gcstart>" % session).encode())


def _session(req):
    with _lock:
        return _sessions.get(req.query.get("sessionid", ""))


def _chunk_description(req, tag):
    """(session, root element, None) of a gcdownload/gcupload request, or
    (None, None, the refusal)."""
    session = _session(req)
    if session is None:
        return None, None, standin.Response(404, b"no such session")
    try:
        root = ElementTree.fromstring(req.body)
    except ElementTree.ParseError as e:
        return None, None, standin.Response(400, ("bad %s description: %s" % (tag, e)).encode())
    if root.tag != tag:
        return None, None, standin.Response(400, ("not a %s description" % tag).encode())
    return session, root, None


def _gc_download(req, store):
    session, root, refusal = _chunk_description(req, "download")
    if refusal is not None:
        return refusal
    url = root.findtext("path") or ""
    status, _, data = replay.perform(store, "GET", url, root.findtext("headers") or "")
    if status != 200:
        return _store_failure("GET " + url, status, data)
    with _lock:
        session["pending"] += data
    return standin.Response(200, b"")


def _gc_upload(req, store):
    session, root, refusal = _chunk_description(req, "upload")
    if refusal is not None:
        return refusal
    url = root.findtext("path") or ""
    with _lock:
        data = bytes(session["pending"])
    status, _, body = replay.perform(store, "PUT", url, root.findtext("headers") or "", data)
    if status // 100 != 2:
        return _store_failure("PUT " + url, status, body)
    with _lock:
        session["pending"] = bytearray()
        session["chunks"].append(root.findtext("chunkid"))
    return standin.Response(200, b"")


def _gc_complete(req):
    with _lock:
        session = _sessions.pop(req.query.get("sessionid", ""), None)
    if session is None:
        return standin.Response(404, b"no such session")
    return standin.Response(200, b"")


# ---- Dispatch ---------------------------------------------------------------------------


def handle(req):
    forced = _forced_answer(req)
    if forced is not None:
        return forced
    refused = _refused(req)
    if refused is not None:
        return refused
    store = _store(req.args)
    route = (req.method, req.path)
    if route == ("POST", "/tambertools/startresume"):
        return _start_resume(req)
    if route == ("PUT", "/tambertools/resumeupload2"):
        return _resume_upload(req, store)
    if route == ("POST", "/tambertools/clearresumeupload"):
        return _clear_resume(req)
    if route == ("POST", "/tambertools/copy"):
        return _copy(req, store)
    if route == ("GET", "/tambertools/gcstart"):
        return _gc_start(req)
    if route == ("POST", "/tambertools/gcdownload"):
        return _gc_download(req, store)
    if route == ("POST", "/tambertools/gcupload"):
        return _gc_upload(req, store)
    if route == ("GET", "/tambertools/gccomplete"):
        return _gc_complete(req)
    if route == ("POST", "/tambertools/startupdate"):
        import helper_delta  # the delta upload's half, loaded only when used
        return helper_delta.start_update(req, store)
    if route == ("PUT", "/tambertools/updatefile"):
        import helper_delta
        return helper_delta.update_file(req, store)
    return standin.Response(404, ("no such helper call: %s %s" % route).encode())


if __name__ == "__main__":
    standin.serve(handle, add_arguments=_add_arguments)
