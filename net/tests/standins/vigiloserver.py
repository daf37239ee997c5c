"""Stand-in of the maker's change-notification service: named channels,
each a list of messages numbered from 1 in the order they were posted.

  GET  /<channel>?lastKnownSequenceNumber=N
      200 "<Events>" with, for every message numbered above N in order,
      "<SequenceNumber>n</SequenceNumber><Message>text</Message>"
      ("<Events/>" when there is none)
  POST /<channel>     body "<Event><Message>text</Message></Event>"
      (the text usually in CDATA sections); 200 "OK", the message is
      appended to the channel; 400 for a body that is no such event

Every request must be signed: the header "Authorization: HMAC-SHA1 <sig>"
where sig is the base64 HMAC-SHA1 under --channel-key of
"<channel>\\n<Date header>\\n<User-Agent header>"; a missing or wrong
signature gets 403 and changes nothing.

Ways to make it misbehave, for the client's failure paths:
  --answer-file P   while file P exists, every poll is answered with its
                    bytes as they stand (status 200), signature still checked
"""

import base64
import hashlib
import hmac
import os
import threading
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import standin

_lock = threading.Lock()
_channels = {}


def _add_arguments(parser):
    parser.add_argument("--channel-key", required=True)
    parser.add_argument("--answer-file")


def _signed(req, channel):
    auth = req.headers.get("Authorization", "")
    prefix = "HMAC-SHA1 "
    if not auth.startswith(prefix):
        return False
    to_sign = "\n".join([channel, req.headers.get("Date", ""), req.headers.get("User-Agent", "")])
    expected = base64.b64encode(
        hmac.new(req.args.channel_key.encode("utf-8"), to_sign.encode("utf-8"), hashlib.sha1).digest()).decode("ascii")
    return hmac.compare_digest(expected, auth[len(prefix):].strip())


def _poll(req, channel):
    if req.args.answer_file and os.path.exists(req.args.answer_file):
        with open(req.args.answer_file, "rb") as f:
            return standin.Response(200, f.read())
    try:
        known = int(req.query.get("lastKnownSequenceNumber", "0"))
    except ValueError:
        return standin.Response(400, b"<Error>bad sequence number</Error>")
    with _lock:
        messages = list(_channels.get(channel, []))
    parts = []
    for number, text in enumerate(messages, start=1):
        if number > known:
            parts.append("<SequenceNumber>%d</SequenceNumber><Message>%s</Message>" % (number, escape(text)))
    body = "<Events>%s</Events>" % "".join(parts) if parts else "<Events/>"
    return standin.Response(200, body.encode("utf-8"), headers=[("Content-Type", "text/xml")])


def _post(req, channel):
    try:
        event = ET.fromstring(req.body)
    except ET.ParseError:
        return standin.Response(400, b"<Error>not XML</Error>")
    message = event.find("Message")
    if event.tag != "Event" or message is None:
        return standin.Response(400, b"<Error>no message</Error>")
    with _lock:
        _channels.setdefault(channel, []).append("".join(message.itertext()))
    return standin.Response(200, b"OK")


def handle(req):
    channel = urllib.parse.unquote(req.path[1:])
    if not channel:
        return standin.Response(404, b"<Error>no channel</Error>")
    if not _signed(req, channel):
        return standin.Response(403, b"<Error><Code>SignatureDoesNotMatch</Code></Error>")
    if req.method == "GET":
        return _poll(req, channel)
    if req.method == "POST":
        return _post(req, channel)
    return standin.Response(405, b"")


if __name__ == "__main__":
    standin.serve(handle, add_arguments=_add_arguments)
