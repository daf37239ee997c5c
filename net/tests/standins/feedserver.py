"""Stand-in for the update feed of the maker's account service and for the
server that holds the installers the feed names.

  GET /updatecheck.aspx?...  the feed file given by --feed, read anew on
                             every request (tests rewrite it between checks)
  GET /<name>                the file <name> of the --files folder; 404 when
                             there is none

The client sends productid, versionid, platformid, beta and archid; the
stand-in answers with the same feed whatever they hold, and the tests read
the request log to see what was sent.

  --slow   installers are sent in chunks of 1024 bytes with a pause of
           0.2 s after each, so that a test can stop a download half-way
  --feed-fail-count N / --file-fail-count N
           the first N feed (installer) requests are answered with
           --fail-status (default 503) and a short error body, so that a
           test can see which answers the client asks again for
  --feed-endless STATUS
           the feed request is answered with STATUS and a body that never
           ends (chunks of 64 KiB as fast as the client takes them)
  --feed-trickle
           the feed is sent one byte every 0.2 s and never ends
"""

import os
import time

import standin


def _add_arguments(parser):
    parser.add_argument("--feed", required=True)
    parser.add_argument("--files")
    parser.add_argument("--slow", action="store_true")
    parser.add_argument("--feed-fail-count", type=int, default=0)
    parser.add_argument("--file-fail-count", type=int, default=0)
    parser.add_argument("--fail-status", type=int, default=503)
    parser.add_argument("--feed-endless", type=int, default=0)
    parser.add_argument("--feed-trickle", action="store_true")


_failures = standin.FirstRequests()


def _failure(req, kind, count):
    """The error answer for the first count requests of kind, else None."""
    if not _failures.take(kind, count):
        return None
    return standin.Response(req.args.fail_status, b"<Error>try again</Error>")


def _trickle(data):
    for start in range(0, len(data), 1024):
        yield data[start:start + 1024]
        time.sleep(0.2)


def _endless(start, chunk, pause):
    yield start
    while True:
        yield chunk
        if pause:
            time.sleep(pause)


def handle(req):
    if req.method != "GET":
        return standin.Response(405)
    if req.path == "/updatecheck.aspx":
        failed = _failure(req, "feed", req.args.feed_fail_count)
        if failed is not None:
            return failed
        start = b'<?xml version="1.0"?><rss><channel><item><title>'
        if req.args.feed_endless:
            return standin.Response(req.args.feed_endless, _endless(start, b"x" * 65536, 0))
        if req.args.feed_trickle:
            return standin.Response(200, _endless(start, b"x", 0.2))
        try:
            with open(req.args.feed, "rb") as f:
                feed = f.read()
        except OSError:
            return standin.Response(404, b"no feed")
        return standin.Response(200, feed, {"Content-Type": "application/rss+xml"})
    name = req.path.lstrip("/")
    if not req.args.files or not name or ".." in name.split("/"):
        return standin.Response(404, b"not found")
    path = os.path.join(req.args.files, name)
    if not os.path.isfile(path):
        return standin.Response(404, b"not found")
    failed = _failure(req, "file", req.args.file_fail_count)
    if failed is not None:
        return failed
    with open(path, "rb") as f:
        data = f.read()
    headers = {"Content-Type": "application/octet-stream"}
    if req.args.slow:
        return standin.Response(200, _trickle(data), headers)
    return standin.Response(200, data, headers)


if __name__ == "__main__":
    standin.serve(handle, add_arguments=_add_arguments)
