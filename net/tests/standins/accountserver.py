"""Stand-in of the maker's account service (HTTPS with --tls).

  /sublogin.ashx?...&username=U&password=P&...
      403 with an Error body unless U and P are --user and --password;
      otherwise 200 with a "Success" answer: LoginTicket (--ticket), Username,
      AccountKey (--account-key, its "type" attribute --account-key-type),
      SubAccountKey (--sub-account-key, left out when empty), UserID (--user-id),
      AccountStatus and IsSubAccount ("TRUE").
  /bucketlist.ashx?loginticket=T&personalaws=N[&getsecretkey=X]
      the online disks created so far, as "Success" with "Bucket" children.
  /managebucket.ashx?request=createbucket&loginticket=T&bucketname=B&buckettype=s3managed|nimbox&location=us|eu
      creates a disk and answers its "Bucket" element: Amazon S3 disks are
      named "ov2-<md5 of the access key>-<location>/B", Nimbox disks
      "nxov2-<location>-B"; the credentials are --access-key / --secret-key.
  /managebucket.ashx?request=deletebucket&loginticket=T&bucketname=B
      removes the disk whose display part or full name is B (404 when none).
  /manageawsaccount.ashx?loginticket=T&request=get
  /manageawsaccount.ashx?request=put&loginticket=T&nickname=N&accesskey=A[&secretkey=S]
      the Amazon S3 accounts kept: put adds or updates (a put without secret
      key keeps the one held, an empty one takes it back), get answers
      "Success\\AwsAccounts". --aws-account
      NICKNAME ACCESSKEY SECRETKEY (repeatable) holds an account from the
      start, as one whose keys were given to the service before (what lets
      the account's own Amazon S3 disks share files).
  /backend/Shares.ashx?action=createfileshare&expirationdate=E
      403 unless Authorization is the base64 HMAC-SHA1 under --signing-key of
      "X-Login-Ticket\\nX-Network-File-Path\\nDate", the ticket is --ticket and
      the Date is within 15 minutes; otherwise a "shares" answer with one link.
Every call but the login answers 403 when loginticket is not --ticket.

A test makes the next answers of one service misbehave through files in
--answer-dir, named after the last part of the path (e.g.
"bucketlist.ashx"):
  NAME.status   the status to answer instead
  NAME.body     the body to answer instead (bytes as they are)
  NAME.drop     a count N: the next N requests get a cut-off answer (fewer
                body bytes than announced, connection closed), which the
                client sees as a transport failure; the count goes down
  NAME.hold     while it exists, requests wait before they are answered
The files stay in force until the test removes them.
"""

import argparse
import base64
import email.utils
import hashlib
import hmac
import os
import threading
import time
from xml.sax.saxutils import escape

import standin

_lock = threading.Lock()
_buckets = []        # dicts of the created disks, in creation order
_aws_accounts = {}   # nickname -> {"accesskey": .., "secretkey": ..}
_next_bucket_id = [100]


def _add_arguments(parser):
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", default="")
    parser.add_argument("--ticket", required=True)
    parser.add_argument("--signing-key", default="")
    parser.add_argument("--account-key", default="")
    parser.add_argument("--account-key-type", default="public")
    parser.add_argument("--sub-account-key", default="")
    parser.add_argument("--user-id", default="42")
    parser.add_argument("--access-key", default="AKSTANDIN")
    parser.add_argument("--secret-key", default="standin-secret")
    parser.add_argument("--answer-dir")
    parser.add_argument("--aws-account", action="append", default=[], nargs=3,
                        metavar=("NICKNAME", "ACCESSKEY", "SECRETKEY"))


def _xml(status, text):
    return standin.Response(status, text.encode("utf-8"), headers=[("Content-Type", "text/xml")])


def _error(status, code, message):
    return _xml(status, "<Error><Code>%s</Code><Message>%s</Message></Error>" % (code, escape(message)))


def _override(args, name):
    """The answer the test put in place for this service, or None."""
    if not args.answer_dir:
        return None
    base = os.path.join(args.answer_dir, name)
    while os.path.exists(base + ".hold"):
        time.sleep(0.02)
    with _lock:
        drop = base + ".drop"
        if os.path.exists(drop):
            with open(drop) as f:
                left = int(f.read().strip() or "0")
            if left > 0:
                with open(drop, "w") as f:
                    f.write("%d\n" % (left - 1))
                return standin.cut_off()
    status = None
    body = None
    if os.path.exists(base + ".status"):
        with open(base + ".status") as f:
            status = int(f.read().strip())
    if os.path.exists(base + ".body"):
        with open(base + ".body", "rb") as f:
            body = f.read()
    if status is None and body is None:
        return None
    return standin.Response(status or 200, body or b"", headers=[("Content-Type", "text/xml")])


def _bucket_xml(b):
    return ("<Bucket><BucketName>%s</BucketName><AccessKey>%s</AccessKey><SecretKey>%s</SecretKey>"
            "<AccountType>%s</AccountType><AccountName>%s</AccountName><BucketPassword>%s</BucketPassword>"
            "<BucketID>%d</BucketID></Bucket>") % (
                escape(b["name"]), escape(b["accesskey"]), escape(b["secretkey"]), b["type"],
                escape(b["account"]), escape(b["password"]), b["id"])


def _login(req):
    args = req.args
    q = req.query
    if q.get("username") != args.user or q.get("password") != args.password:
        return _error(403, "InvalidLogin", "The user name or password is incorrect.")
    parts = ["<Success>", "<LoginTicket>%s</LoginTicket>" % escape(args.ticket),
             "<Username>%s</Username>" % escape(args.user)]
    if args.account_key:
        parts.append('<AccountKey type="%s">%s</AccountKey>' % (escape(args.account_key_type),
                                                               escape(args.account_key)))
    if args.sub_account_key:
        parts.append("<SubAccountKey>%s</SubAccountKey>" % escape(args.sub_account_key))
    parts.append("<UserID>%s</UserID><AccountStatus>active</AccountStatus>"
                 "<IsSubAccount>TRUE</IsSubAccount></Success>" % escape(args.user_id))
    return _xml(200, "".join(parts))


def _bucketlist(req):
    with _lock:
        body = "<Success>" + "".join(_bucket_xml(b) for b in _buckets) + "</Success>"
    return _xml(200, body)


def _managebucket(req):
    args = req.args
    q = req.query
    name = q.get("bucketname", "")
    if q.get("request") == "createbucket":
        location = q.get("location")
        kind = q.get("buckettype")
        if not name or location not in ("us", "eu") or kind not in ("s3managed", "nimbox"):
            return _error(400, "InvalidRequest", "bad create request")
        if kind == "nimbox":
            full = "nxov2-%s-%s" % (location, name)
        else:
            full = "ov2-%s-%s/%s" % (hashlib.md5(args.access_key.encode()).hexdigest(), location, name)
        with _lock:
            b = {"name": full, "short": name, "accesskey": args.access_key, "secretkey": args.secret_key,
                 "type": "nimbox" if kind == "nimbox" else "s3shared", "account": args.user,
                 "password": "", "id": _next_bucket_id[0]}
            _next_bucket_id[0] += 1
            _buckets.append(b)
        return _xml(200, _bucket_xml(b))
    if q.get("request") == "deletebucket":
        with _lock:
            for b in _buckets:
                if name in (b["short"], b["name"]):
                    _buckets.remove(b)
                    return _xml(200, "<Success/>")
        return _error(404, "NoSuchBucket", "no such online disk")
    return _error(400, "InvalidRequest", "unknown request")


def _manageaws(req):
    q = req.query
    if q.get("request") == "get":
        with _lock:
            items = "".join(
                "<AwsAccount><Nickname>%s</Nickname><AccessKey>%s</AccessKey><HasSecretKey>%d</HasSecretKey>"
                "</AwsAccount>" % (escape(n), escape(a["accesskey"]), 1 if a["secretkey"] else 0)
                for n, a in _aws_accounts.items())
        return _xml(200, "<Success><AwsAccounts>%s</AwsAccounts></Success>" % items)
    if q.get("request") == "put":
        nickname = q.get("nickname", "")
        if not nickname or not q.get("accesskey"):
            return _error(400, "InvalidRequest", "nickname and access key are needed")
        with _lock:
            held = _aws_accounts.get(nickname, {}).get("secretkey", "")
            _aws_accounts[nickname] = {"accesskey": q["accesskey"], "secretkey": q.get("secretkey", held)}
        return _xml(200, "<Success/>")
    return _error(400, "InvalidRequest", "unknown request")


def _shares(req):
    args = req.args
    ticket = req.headers.get("X-Login-Ticket", "")
    network_path = req.headers.get("X-Network-File-Path", "")
    date = req.headers.get("Date", "")
    string_to_sign = "%s\n%s\n%s" % (ticket, network_path, date)
    expected = base64.b64encode(hmac.new(args.signing_key.encode("utf-8"), string_to_sign.encode("utf-8"),
                                         hashlib.sha1).digest()).decode("ascii")
    try:
        skew = abs(time.time() - email.utils.parsedate_to_datetime(date).timestamp())
    except (TypeError, ValueError):
        skew = None
    if (not args.signing_key or ticket != args.ticket or skew is None or skew > 900
            or not hmac.compare_digest(req.headers.get("Authorization", ""), expected)):
        return _error(403, "SignatureDoesNotMatch", "The request signature is not valid.")
    if req.query.get("action") != "createfileshare":
        return _error(400, "InvalidRequest", "unknown action")
    name = network_path.rsplit("/", 1)[-1]
    link = "https://share.invalid/s/%s" % hashlib.md5(network_path.encode("utf-8")).hexdigest()[:12]
    body = ("<shares><filename>%s</filename><fullpath>%s</fullpath><linksCount>1</linksCount>"
            "<links><link>%s</link><expirationdate>%s</expirationdate><memo></memo><status>active</status>"
            "</links></shares>") % (escape(name), escape(network_path), link,
                                    escape(req.query.get("expirationdate", "")))
    return _xml(200, body)


_ROUTES = {
    "/sublogin.ashx": _login,
    "/bucketlist.ashx": _bucketlist,
    "/managebucket.ashx": _managebucket,
    "/manageawsaccount.ashx": _manageaws,
    "/backend/Shares.ashx": _shares,
}


def handle(req):
    route = _ROUTES.get(req.path)
    if route is None:
        return _error(404, "NotFound", "no such service")
    override = _override(req.args, req.path.rsplit("/", 1)[-1])
    if override is not None:
        return override
    if route not in (_login, _shares) and req.query.get("loginticket") != req.args.ticket:
        return _error(403, "InvalidTicket", "The login ticket is not valid.")
    return route(req)


if __name__ == "__main__":
    seed = argparse.ArgumentParser(add_help=False, fromfile_prefix_chars="@")
    seed.add_argument("--aws-account", action="append", default=[], nargs=3)
    for nickname, access_key, secret_key in seed.parse_known_args()[0].aws_account:
        _aws_accounts[nickname] = {"accesskey": access_key, "secretkey": secret_key}
    standin.serve(handle, add_arguments=_add_arguments)
