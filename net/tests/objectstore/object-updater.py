#!/usr/bin/python3
# swift-object-updater whose forked sweep of each pass ends at once.
#
# The daemon forks a child per device and pass. That child monkey-patches
# eventlet (walking every object of the interpreter) and leaves through
# sys.exit, which tears the interpreter's whole module graph down: together
# about 2-3 s of processor time a pass, where the sweep itself takes a few
# hundredths of a second. At a pass every few seconds that was about half a
# core taken from the tests while the store had nothing to do. Patched once
# here, before the daemon forks, and left through os._exit once its output is
# flushed, a child costs a tenth of that; what a pass does is unchanged.
import os
import sys

from swift.common.daemon import run_daemon
from swift.common.utils import eventlet_monkey_patch, parse_options
from swift.obj import updater


class _SysWithQuickExit:
    """The updater module's sys: the same, but exit skips the teardown."""

    def __getattr__(self, name):
        return getattr(sys, name)

    @staticmethod
    def exit(status=None):
        for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
            try:
                stream.flush()
            except Exception:
                pass
        os._exit(status if isinstance(status, int) else (0 if status is None else 1))


if __name__ == '__main__':
    conf_file, options = parse_options(once=True)
    eventlet_monkey_patch()
    updater.sys = _SysWithQuickExit()
    run_daemon(updater.ObjectUpdater, conf_file, **options)
