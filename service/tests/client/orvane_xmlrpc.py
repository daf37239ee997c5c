#!/usr/bin/env python3
"""A client of the Orvane service's XML-RPC port, written on Python's
xmlrpc.client: it marshals the parameters, sends the POST (text/xml, Basic
credentials from the service's token file) and reads faults; the service's
own conventions are added on top: parameters travel by name
(<param name="...">), 64-bit integers as strings "_i8:<n>", and "GetEvents"
answers its events as raw XML inside the value.

As a program it performs one call and prints the result as one JSON line:
  orvane_xmlrpc.py --port N [--token-file F | --token T] METHOD [name=value ...]
A value is taken as int when it is all digits (with a sign), as bool for
true/false, as a 64-bit integer for i8:<n>, and as a string otherwise;
s:<text> forces a string. A fault prints {"fault": code, "exception": {...}}
with the service's exception (code, codeString, message, frames, nested)
and exits 1; a refused request prints {"http": status} and exits 2.
"""
import argparse
import base64
import json
import os
import sys
import xml.etree.ElementTree as ET
import xmlrpc.client


def token_path(port, directory=None):
    if directory is None:
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        if runtime:
            directory = os.path.join(runtime, "orvane")
        elif os.geteuid() == 0:
            directory = "/run/orvane"
        else:
            directory = "/run/user/%d/orvane" % os.geteuid()
    return os.path.join(directory, "service-%d.token" % port)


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
    frames = [(f.get("file"), int(f.get("line", "0")), f.get("function"))
              for f in element.find("stackFrames")]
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
            with open(token_file or token_path(port)) as f:
                token = f.read().strip()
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


def main(argv):
    parser = argparse.ArgumentParser(description="One call to the Orvane service.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--token")
    parser.add_argument("--token-file")
    parser.add_argument("--hello", action="store_true", help='say "Hello" first on the same connection')
    parser.add_argument("method")
    parser.add_argument("params", nargs="*")
    args = parser.parse_args(argv)
    try:
        client = ServiceClient(args.port, token=args.token, token_file=args.token_file, host=args.host)
    except OSError as e:
        print(json.dumps({"error": str(e)}))
        return 3
    try:
        if args.hello:
            client.hello()
        result = client.call(args.method, **dict(_parse_arg(p) for p in args.params))
    except ServiceFault as f:
        print(json.dumps({"fault": f.fault.faultCode, "exception": f.exception}))
        return 1
    except RefusedError as r:
        print(json.dumps({"http": r.status, "body": r.body}))
        return 2
    print(json.dumps({"result": result}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
