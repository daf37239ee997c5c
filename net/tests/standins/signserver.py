"""Stand-in of the maker's sign servers.

  /tambertools/signserver?loginticket=T&bucketid=N   POST "context\\nstring to sign"
      200 with the base64 HMAC-SHA1 of the string to sign under --secret
      (the object store's S3 secret key, so the store accepts the signature);
      403 when the ticket is not --ticket.
  /tambertools/reloadbuckets?loginticket=T            GET, 200 "OK" (403 for a
      wrong ticket)
  /tambertools/bwreport2?loginticket=T                POST "id,category,bytes|...",
      200 "OK" (403 for a wrong ticket); the bodies are in the request log
  /onlinecheck/options.txt                            the options document of
      --options-file (404 without one)
  /onlinecheck/check.txt                              "OK": the online check's
      text, for a service whose online check asks this stand-in

Every host name that reaches the server is served alike, so one stand-in
plays the primary and the backup sign server; the Host header in the request
log tells which one a request was meant for.

Ways to make it misbehave, for the client's failure paths:
  --sign-status N        answer every signing request with status N
  --sign-answer TEXT     answer TEXT instead of the signature
  --sign-fail-count N    the first N signing requests get a cut-off answer
                         (fewer body bytes than announced, connection closed):
                         a transport failure in the client
  --bwreport-hold-file P a report is answered only once file P exists (at
                         most 20 s), so a test can see it in flight
  --bwreport-status N    answer reports with status N
  --bwreport-fail-count N  the first N reports get a cut-off answer
  --reload-fail-count N  the first N reload requests get a cut-off answer
  --check-fail-file P    while file P exists the online check's text is
                         answered with status 503, so the client finds
                         itself offline until the file is gone
"""

import base64
import hashlib
import hmac
import os
import time

import standin

_failures = standin.FirstRequests()


def _add_arguments(parser):
    parser.add_argument("--ticket", required=True)
    parser.add_argument("--secret", default="")
    parser.add_argument("--sign-status", type=int, default=200)
    parser.add_argument("--sign-answer")
    parser.add_argument("--sign-fail-count", type=int, default=0)
    parser.add_argument("--bwreport-hold-file")
    parser.add_argument("--bwreport-status", type=int, default=200)
    parser.add_argument("--bwreport-fail-count", type=int, default=0)
    parser.add_argument("--options-file")
    parser.add_argument("--reload-fail-count", type=int, default=0)
    parser.add_argument("--check-fail-file")


def _sign(req):
    args = req.args
    if req.query.get("loginticket") != args.ticket:
        return standin.Response(403, b"<Error><Code>AccessDenied</Code></Error>")
    if _failures.take("sign", args.sign_fail_count):
        return standin.cut_off()
    if args.sign_status != 200:
        return standin.Response(args.sign_status, b"<Error><Code>Denied</Code></Error>")
    if args.sign_answer is not None:
        return standin.Response(200, args.sign_answer.encode("utf-8"))
    newline = req.body.find(b"\n")
    string_to_sign = req.body[newline + 1:] if newline >= 0 else req.body
    digest = hmac.new(args.secret.encode("utf-8"), string_to_sign, hashlib.sha1).digest()
    return standin.Response(200, base64.b64encode(digest))


def _bwreport(req):
    args = req.args
    if req.query.get("loginticket") != args.ticket:
        return standin.Response(403, b"")
    if _failures.take("bwreport", args.bwreport_fail_count):
        return standin.cut_off()
    if args.bwreport_hold_file:
        deadline = time.time() + 20
        while not os.path.exists(args.bwreport_hold_file) and time.time() < deadline:
            time.sleep(0.05)
    return standin.Response(args.bwreport_status, b"OK")


def _options(req):
    if not req.args.options_file:
        return standin.Response(404, b"")
    with open(req.args.options_file, "rb") as f:
        return standin.Response(200, f.read(), headers=[("Content-Type", "text/plain")])


def handle(req):
    if req.path == "/tambertools/signserver" and req.method == "POST":
        return _sign(req)
    if req.path == "/tambertools/reloadbuckets":
        if req.query.get("loginticket") != req.args.ticket:
            return standin.Response(403, b"")
        if _failures.take("reload", req.args.reload_fail_count):
            return standin.cut_off()
        return standin.Response(200, b"OK")
    if req.path == "/tambertools/bwreport2" and req.method == "POST":
        return _bwreport(req)
    if req.path == "/onlinecheck/options.txt" and req.method == "GET":
        return _options(req)
    if req.path == "/onlinecheck/check.txt" and req.method == "GET":
        if req.args.check_fail_file and os.path.exists(req.args.check_fail_file):
            return standin.Response(503, b"Service Unavailable", {"Content-Type": "text/plain"})
        return standin.Response(200, b"OK", {"Content-Type": "text/plain"})
    return standin.Response(404, b"")


if __name__ == "__main__":
    standin.serve(handle, add_arguments=_add_arguments)
