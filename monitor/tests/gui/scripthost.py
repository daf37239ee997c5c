#!/usr/bin/python3
"""Runs the desktop's helper scripts (atspi.py, widgets.py, texts.py,
windowdriver.py, sni.py) for the length of a desktop.py session, so that a
test that asks the accessibility bus or the tray many times does not start
Python and load the introspection bindings for each question: that start
cost more processor time than most questions.

Each command runs in a child forked for it, which runs the script as its own
process would (from its first line, as __main__) with its output on the
request's connection. Before the fork this process has only loaded the
libraries and their type data: it has made no GLib main context (importing
pyatspi makes the default one, with a wakeup descriptor that every child
would share), started no thread and opened no bus or display, and it runs
no script's own code: what a check leaves behind cannot reach the next one,
and each child meets the desktop as a fresh process would.

Usage: scripthost.py SOCKET
Listens on the Unix socket SOCKET. A request is one connection: its bytes up
to the end of the client's writing, NUL-separated: "1" to have the command's
standard error in its output ("0" to drop it), then the script's name and its
arguments ("-c" and Python statements for statements; "shell-words", the
script's name and its arguments as one line of shell words). The answer is
the exit code on a line of its own, then the output. SIGTERM ends it.
"""
import os
import signal
import socket
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = ("atspi.py", "widgets.py", "texts.py", "windowdriver.py", "sni.py")

# The costly part of a script's start: the interpreter, the bindings'
# libraries and their type data. None of it touches a bus or a main context.
import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402,F401
import runpy  # noqa: E402
import shlex  # noqa: E402
import subprocess  # noqa: E402,F401
import traceback  # noqa: E402


def exit_code(error):
    if error.code is None:
        return 0
    if isinstance(error.code, int):
        return error.code
    print(error.code, file=sys.stderr)
    return 1


def run(argv):
    """Runs one command line (argv[0] the script, or "-c") as __main__; its
    exit code."""
    sys.path.insert(0, HERE)
    if argv[0] == "shell-words" and len(argv) == 3:
        argv = [argv[1]] + shlex.split(argv[2])
    try:
        if argv[0] == "-c" and len(argv) >= 2:
            sys.argv = ["-c"] + argv[2:]
            exec(compile(argv[1], "<string>", "exec"), {"__name__": "__main__", "__builtins__": __builtins__})
            return 0
        if argv[0] in SCRIPTS:
            sys.argv = [os.path.join(HERE, argv[0])] + argv[1:]
            runpy.run_path(sys.argv[0], run_name="__main__")
            return 0
        print("no such script: %s" % argv[0], file=sys.stderr)
        return 2
    except SystemExit as error:
        return exit_code(error)
    except BaseException:
        traceback.print_exc()
        return 1


def serve(connection):
    data = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    fields = [f.decode("utf-8", "surrogateescape") for f in data.split(b"\0")]
    if len(fields) < 2:
        return
    # The script's output, Python's and the libraries' alike, goes to a file
    # as a shell's redirection would send it; the answer is sent once it ends.
    output = tempfile.TemporaryFile()
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(output.fileno(), 1)
    os.dup2(output.fileno() if fields[0] == "1" else null, 2)
    code = run(fields[1:])
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    output.seek(0)
    connection.sendall(("%d\n" % code).encode() + output.read())


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    path = sys.argv[1]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path + ".tmp")
    os.rename(path + ".tmp", path)
    server.listen(8)
    while True:
        connection, _ = server.accept()
        child = os.fork()
        if child == 0:
            try:
                server.close()
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                serve(connection)
            finally:
                os._exit(0)
        connection.close()
        os.waitpid(child, 0)


if __name__ == "__main__":
    main()
