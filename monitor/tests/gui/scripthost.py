#!/usr/bin/python3
"""Runs the commands of the desktop's helper scripts (atspi.py, widgets.py,
texts.py, windowdriver.py, sni.py) in one process that lasts as long as the
desktop.py session STATE, so that a test that asks the accessibility bus or
the tray many times does not start Python and load the bus's bindings for
each question: on a crowded machine that start took more processor time than
the question, and a test polling a window kept a core busy with it.

Each command runs in a child process that connects to the buses afresh, as
the script run on its own would; only loading Python and the bindings is
done once.

Usage: scripthost.py STATE SOCKET
Listens on the Unix socket SOCKET. A request is one connection: its bytes up
to the end of the client's writing, NUL-separated: "1" to have the command's
standard error in its output ("0" to leave it out), then the script's name
and its arguments as its command line has them ("-c" and Python statements,
for statements run with the scripts' modules at hand; "shell-words", the
script's name and its arguments as shell words). The answer is the exit
code on a line of its own, then the output. SIGTERM ends it.
"""
import contextlib
import io
import os
import shlex
import signal
import socket
import sys
import traceback

STATE, SOCKET = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# widgets.py joins the session named by sys.argv[1] as it is imported.
sys.argv = ["widgets.py", STATE]
import widgets  # noqa: E402
import pyatspi  # noqa: E402,F401
import atspi  # noqa: E402
import sni  # noqa: E402
import texts  # noqa: E402
import windowdriver  # noqa: E402


def exit_code(error):
    if error.code is None:
        return 0
    if isinstance(error.code, int):
        return error.code
    print(error.code, file=sys.stderr)
    return 1


def run(argv):
    """Runs one command line (argv[0] the script) here; its exit code."""
    if argv[0] == "shell-words" and len(argv) == 3:
        argv = [argv[1]] + shlex.split(argv[2])
    script = argv[0]
    sys.argv = list(argv)
    try:
        if script == "-c":
            exec(compile(argv[1], "<statements>", "exec"), {"__name__": "__statements__"})
            return 0
        if script == "atspi.py":
            return atspi.main(argv)
        if script == "windowdriver.py":
            return windowdriver.main(argv)
        if script == "widgets.py":
            widgets.main()
            return 0
        if script == "texts.py":
            texts.main()
            return 0
        if script == "sni.py":
            sni.main()
            return 0
        print("no such script: %s" % script, file=sys.stderr)
        return 2
    except SystemExit as error:
        return exit_code(error)
    except Exception:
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
    output = io.StringIO()
    errors = output if fields[0] == "1" else io.StringIO()
    with contextlib.redirect_stdout(output), contextlib.redirect_stderr(errors):
        code = run(fields[1:])
    connection.sendall(("%d\n" % code).encode() + output.getvalue().encode("utf-8", "surrogateescape"))


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCKET + ".tmp")
    os.rename(SOCKET + ".tmp", SOCKET)
    server.listen(8)
    while True:
        connection, _ = server.accept()
        # Each command runs in a child of its own, which connects to the
        # buses afresh: an accessibility client that lasted from one
        # command to the next found none of the monitor's widgets once the
        # monitor had shown a modal message box, where a script run on its
        # own finds them. Only the loaded modules are shared: nothing here
        # has connected to a bus.
        child = os.fork()
        if child == 0:
            try:
                serve(connection)
            finally:
                os._exit(0)
        connection.close()
        os.waitpid(child, 0)


if __name__ == "__main__":
    main()
