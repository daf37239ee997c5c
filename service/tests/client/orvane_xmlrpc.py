#!/usr/bin/env python3
"""A client of the Orvane service's XML-RPC port, written on Python's
xmlrpc.client: it marshals the parameters, sends the POST (text/xml, Basic
credentials from the service's token file) and reads faults; the service's
own conventions are added on top: parameters travel by name
(<param name="...">), 64-bit integers as strings "_i8:<n>", and "GetEvents"
answers its events as raw XML inside the value.

As a program it performs a sequence of calls in one session (one
connection, so that a handle one call gives is still good for the next) and
prints each result as one JSON line {"call": METHOD, "result": {...}}:
  orvane_xmlrpc.py --port N [--token-file F | --token T] [--hello] CALL [CALL ...]
  CALL = METHOD [name=value ...]
A word with "=" is a parameter of the call before it; any other word starts
the next call. A value is taken as int when it is all digits (with a sign),
as bool for true/false, as a 64-bit integer for i8:<n>, and as a string
otherwise; s:<text> forces a string. --hello says "Hello" first.

The handles of the session go with the later calls of their kind: the one
"ManagerRetain" gives with every "mgr." call, the one "logger.Create" gives
with every "logger." call (and so for "backupsel." and "bjo."), unless the
call names its own objectHandle. For example
  orvane_xmlrpc.py --port 10891 --hello ManagerRetain mgr.GetManagerState

One step is the client's own, made of the calls the monitor's restore
dialog makes:
  restore-folder [bucketID=1] from=FOLDER to=NEW_FOLDER [backupID=N] [wait=true]
restores FOLDER as the disk's backup vault holds it in backup N (the newest
when not given) into NEW_FOLDER (both made absolute), and with wait (the
default) waits for the restore's line in the backup history and prints it.

A fault prints {"call": ..., "fault": code, "exception": {...}} with the
service's exception (code, codeString, message, frames, nested; the service
sends no frames) and exits 1,
as does a restore that did not complete; a refused request prints
{"call": ..., "http": status} and exits 2; a token that cannot be read
prints {"error": ...} and exits 3. A fault or refusal ends the sequence.
"""
import argparse
import base64
import json
import os
import sys
import time
import xml.etree.ElementTree as ET
import xmlrpc.client


def token_path(port, directory=None):
    if directory is None:
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        if runtime and runtime.startswith("/"):
            directory = os.path.join(runtime, "orvane")
        elif os.geteuid() == 0:
            directory = "/run/orvane"
        else:
            directory = "/run/user/%d/orvane" % os.geteuid()
    return os.path.join(directory, "service-%d.token" % port)


class TokenError(OSError):
    """The service's token could not be read; the text says where it was
    looked for and how to point the client at the right place."""


def read_token(port, token_file=None):
    """The token of the service on port: from token_file, else from the
    service's run-time folder ($XDG_RUNTIME_DIR/orvane), else from
    /run/orvane, where a root service started without XDG_RUNTIME_DIR keeps
    it (as the program's own proxies look)."""
    if token_file:
        candidates = [token_file]
    else:
        candidates = [token_path(port)]
        system = os.path.join("/run/orvane", "service-%d.token" % port)
        if system not in candidates:
            candidates.append(system)
    failures = []
    for path in candidates:
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError as e:
            failures.append("%s (%s)" % (path, e.strerror or e))
    if token_file:
        hint = "give --token-file the service's token file"
    else:
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        where = ("XDG_RUNTIME_DIR is %s" % runtime) if runtime else "XDG_RUNTIME_DIR is not set"
        hint = ("%s: set XDG_RUNTIME_DIR to the service's run-time folder (scripts/run.sh's service: "
                "XDG_RUNTIME_DIR=$PWD/build/run/xdg/runtime from the project's root), or give --token-file" % where)
        if runtime and not runtime.startswith("/"):
            hint = "XDG_RUNTIME_DIR (%s) must be an absolute path; %s" % (runtime, hint)
    raise TokenError("no readable token of the service on port %d: %s; %s"
                     % (port, ", ".join(failures), hint))


class Int64(int):
    """An int sent the service's 64-bit way."""


class RefusedError(Exception):
    def __init__(self, status, body):
        super().__init__("HTTP %d: %s" % (status, body))
        self.status = status
        self.body = body


class RawValue(str):
    """A parameter the service reads as an element of its own (a restore
    list, say): the text goes inside <value> as it is."""


def _marshal(name, value):
    if isinstance(value, RawValue):
        return '<param name="%s"><value>%s</value></param>' % (xmlrpc.client.escape(name), value)
    if isinstance(value, Int64):
        value = "_i8:%d" % int(value)
    text = xmlrpc.client.dumps((value,), allow_none=False)
    # dumps gives <params>\n<param>\n<value>...</value></param>\n</params>
    inner = text[text.index("<value>"):text.rindex("</param>")]
    return '<param name="%s">%s</param>' % (xmlrpc.client.escape(name), inner)


def build_call(method, params):
    body = ['<?xml version="1.0"?><methodCall><methodName>',
            xmlrpc.client.escape(method), "</methodName><params>"]
    body += [_marshal(k, v) for k, v in params.items()]
    body.append("</params></methodCall>")
    return "".join(body).encode("utf-8")


def _value(element):
    """A value element as Python data; "_i8:" strings become ints."""
    children = list(element)
    if not children:
        text = element.text or ""
        return text
    child = children[0]
    tag = child.tag
    if tag in ("int", "i4"):
        return int(child.text)
    if tag == "boolean":
        return child.text.strip() == "1"
    if tag == "string":
        text = child.text or ""
        if text.startswith("_i8:"):
            return int(text[4:])
        return text
    if tag == "double":
        return float(child.text)
    if tag == "struct":
        out = {}
        for member in child.findall("member"):
            out[member.findtext("name")] = _value(member.find("value"))
        return out
    if tag == "array":
        return [_value(v) for v in child.find("data").findall("value")]
    # Raw XML (the events of a poll): handed on as text.
    return "".join(ET.tostring(c, encoding="unicode") for c in children)


def parse_exception(element):
    """The service's exception element as a dict."""
    params = {}
    for p in element.find("params"):
        params[p.get("name")] = p.get("value")
    # The service keeps its source locations to its own log: a fault's
    # stackFrames is empty, and an older service's may be missing.
    stack = element.find("stackFrames")
    frames = [(f.get("file"), int(f.get("line", "0")), f.get("function"))
              for f in (stack if stack is not None else [])]
    nested = element.find("nestedException")
    inner = None
    if nested is not None and nested.find("exception") is not None:
        inner = parse_exception(nested.find("exception"))
    return {"code": int(params.get("code", "0")),
            "codeString": params.get("codeString", ""),
            "message": params.get("errorDetails", ""),
            "frames": frames, "nested": inner}


class ServiceFault(Exception):
    def __init__(self, fault):
        self.fault = fault
        try:
            self.exception = parse_exception(ET.fromstring(fault.faultString))
        except ET.ParseError:
            self.exception = {"code": 0, "message": fault.faultString, "frames": []}
        super().__init__("%d %s" % (self.exception["code"], self.exception.get("message", "")))

    @property
    def code(self):
        return self.exception["code"]


class _Transport(xmlrpc.client.Transport):
    """xmlrpc.client's HTTP/1.1 keep-alive transport, keeping the answer text."""

    def __init__(self, token):
        super().__init__()
        self._token = token

    def send_headers(self, connection, headers):
        credentials = base64.b64encode(("orvane:%s" % self._token).encode()).decode()
        connection.putheader("Authorization", "Basic " + credentials)
        super().send_headers(connection, headers)

    def parse_response(self, response):
        return (response.read(),)

    def single_request(self, host, handler, request_body, verbose=False):
        try:
            http_conn = self.send_request(host, handler, request_body, verbose)
            resp = http_conn.getresponse()
            if resp.status == 200:
                self.verbose = verbose
                return self.parse_response(resp)
        except xmlrpc.client.Fault:
            raise
        except Exception:
            self.close()
            raise
        body = resp.read()
        self.close()
        raise RefusedError(resp.status, body.decode("utf-8", "replace"))


class ServiceClient:
    def __init__(self, port, token=None, token_file=None, host="127.0.0.1"):
        if token is None:
            token = read_token(port, token_file)
        self.host = "%s:%d" % (host, port)
        self.transport = _Transport(token)

    def call(self, method, **params):
        """The named results as a dict; a fault raises ServiceFault."""
        answer = self.transport.request(self.host, "/xmlrpc", build_call(method, params))[0]
        root = ET.fromstring(answer)
        fault = root.find("fault")
        if fault is not None:
            value = _value(fault.find("value"))
            raise ServiceFault(xmlrpc.client.Fault(value["faultCode"], value["faultString"]))
        out = {}
        params_element = root.find("params")
        if params_element is not None:
            for p in params_element.findall("param"):
                out[p.get("name")] = _value(p.find("value"))
        return out

    def hello(self, name="Orvane", major=3, minor=86, password=None):
        params = {"name": name, "major": major, "minor": minor}
        if password is not None:
            params["password"] = password
        return self.call("Hello", **params)

    def close(self):
        self.transport.close()


def _parse_arg(text):
    name, _, value = text.partition("=")
    if value.startswith("s:"):
        return name, value[2:]
    if value.startswith("i8:"):
        return name, Int64(int(value[3:]))
    if value in ("true", "false"):
        return name, value == "true"
    try:
        return name, int(value)
    except ValueError:
        return name, value


def split_calls(words):
    """[(method, {name: value}), ...] from METHOD [name=value ...] ..."""
    calls = []
    for word in words:
        if "=" in word and calls:
            name, value = _parse_arg(word)
            calls[-1][1][name] = value
        elif "=" in word:
            raise ValueError("a parameter before any method: %s" % word)
        else:
            calls.append((word, {}))
    return calls


# The calls that make an object of the session, and the prefix of the calls
# that use its handle.
_HANDLE_MAKERS = {"ManagerRetain": "mgr.", "logger.Create": "logger.", "backupsel.Create": "backupsel.",
                  "bjo.Create": "bjo."}


class SessionError(Exception):
    """A step of the session that cannot be made as asked."""


class Session:
    """Calls on one client that remember the handles the service gave."""

    def __init__(self, client):
        self.client = client
        self.handles = {}

    def call(self, method, **params):
        prefix = method.split(".", 1)[0] + "." if "." in method else None
        if prefix is not None and method not in _HANDLE_MAKERS and "objectHandle" not in params:
            if prefix in self.handles:
                params["objectHandle"] = self.handles[prefix]
            elif prefix == "mgr.":
                raise SessionError('%s needs the manager\'s handle: put ManagerRetain before it in the same run '
                                   '(a handle lives as long as its connection)' % method)
        result = self.client.call(method, **params)
        if method in _HANDLE_MAKERS and "objectHandle" in result:
            self.handles[_HANDLE_MAKERS[method]] = result["objectHandle"]
        return result

    # ---- restore-folder ----------------------------------------------------------
    def restore_folder(self, bucketID=1, source=None, target=None, backupID=None, wait=True, timeout=3600):
        if "mgr." not in self.handles:
            raise SessionError("restore-folder needs the manager's handle: put ManagerRetain before it")
        if not source or not target:
            raise SessionError("restore-folder needs from=FOLDER and to=NEW_FOLDER")
        source = os.path.abspath(str(source))
        target = os.path.abspath(str(target))
        config = ET.fromstring(self.call("mgr.GetActiveConfiguration")["return"])
        guid = None
        for bucket in config.iter("BucketConfig"):
            if (bucket.findtext("bucketID") or "").strip() == str(bucketID):
                guid = (bucket.findtext("blockBackupGUID") or "").strip()
        if not guid:
            raise SessionError("online disk %s has no backup vault" % bucketID)
        backups = ET.fromstring(self.call("mgr.GetBackupList", bucketID=bucketID, backupGUID=guid)["return"])
        ids = [int(b.get("backupID")) for b in backups.iter("backupInfo") if b.get("backupID")]
        if backupID is None:
            if not ids:
                raise SessionError("the vault of online disk %s holds no complete backup yet" % bucketID)
            backupID = max(ids)
        seen = set()
        if wait:
            self.call("logger.Create")
            seen = set(self._history())
        self.call("mgr.StartBlockRestore", bucketID=bucketID, backupGUID=guid,
                  rfList=RawValue(restore_list_xml(source, target, backupID)))
        result = {"backupGUID": guid, "backupID": backupID, "from": source, "to": target}
        if not wait:
            return result
        deadline = time.monotonic() + timeout
        while True:
            for entry in self._history():
                if entry not in seen and dict(entry).get("result", "").startswith("RESTORE"):
                    result["history"] = dict(entry)
                    return result
            if time.monotonic() > deadline:
                raise SessionError("no restore line in the backup history after %d s" % timeout)
            time.sleep(0.5)

    def _history(self):
        log = ET.fromstring(self.call("logger.LoadBackupLog")["return"])
        return [tuple(sorted(e.attrib.items())) for e in log.iter("entry")]


def restore_list_xml(source, target, backupID):
    """The "rfList" value that restores folder source of backup backupID
    into target, as the restore dialog sends it."""
    attr = xmlrpc.client.escape
    return ("<restoreFileList defaultOwner='' restoreOptions='0'><restoreFiles>"
            "<file remotePath='0' remoteFileName='' localPath='1' localFileName='' lastModified='%d' "
            "hasResourceFork='0' isLocalRestore='1' isDir='1' fileSize='0' /></restoreFiles>"
            "<strings><s>%s</s><s>%s</s></strings></restoreFileList>" % (backupID, attr(source), attr(target)))


def main(argv):
    parser = argparse.ArgumentParser(
        description="Calls to the Orvane service in one session: METHOD [name=value ...] ...",
        epilog="restore-folder [bucketID=1] from=FOLDER to=NEW_FOLDER [backupID=N] [wait=true] restores "
               "a backed-up folder; see the module's text.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--token")
    parser.add_argument("--token-file")
    parser.add_argument("--hello", action="store_true", help='say "Hello" first on the same connection')
    parser.add_argument("words", nargs="+", metavar="METHOD [name=value ...]")
    args = parser.parse_args(argv)
    try:
        calls = split_calls(args.words)
    except ValueError as e:
        parser.error(str(e))
    try:
        client = ServiceClient(args.port, token=args.token, token_file=args.token_file, host=args.host)
    except OSError as e:
        print(json.dumps({"error": str(e)}))
        return 3
    session = Session(client)
    method = "Hello"
    try:
        if args.hello:
            client.hello()
        for method, params in calls:
            if method == "restore-folder":
                wait = params.pop("wait", True)
                result = session.restore_folder(bucketID=params.pop("bucketID", 1), source=params.pop("from", None),
                                                target=params.pop("to", None), backupID=params.pop("backupID", None),
                                                wait=wait)
                if params:
                    raise SessionError("restore-folder takes no %s" % ", ".join(sorted(params)))
                print(json.dumps({"call": method, "result": result}), flush=True)
                if wait and result["history"].get("result") != "RESTORE COMPLETE":
                    return 1
                continue
            result = session.call(method, **params)
            print(json.dumps({"call": method, "result": result}), flush=True)
    except ServiceFault as f:
        print(json.dumps({"call": method, "fault": f.fault.faultCode, "exception": f.exception}))
        return 1
    except RefusedError as r:
        print(json.dumps({"call": method, "http": r.status, "body": r.body}))
        return 2
    except SessionError as e:
        print(json.dumps({"call": method, "error": str(e)}))
        return 1
    except OSError as e:
        print(json.dumps({"call": method, "error": "the service could not be reached: %s" % e}))
        return 2
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
