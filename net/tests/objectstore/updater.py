#!/usr/bin/python3
# swift-object-updater or swift-container-updater whose forked sweep of each
# pass ends at once.
#
# Usage: updater.py object|container CONF_FILE [the daemon's options]
#
# Each daemon forks a child per pass and folder it sweeps (the object updater
# one per device, the container updater one per partition). That child
# monkey-patches eventlet (walking every object of the interpreter) and
# leaves through sys.exit, which tears the interpreter's whole module graph
# down: together a second or more of processor time a child, where the sweep
# itself takes a few hundredths of a second. At a pass every few seconds that
# was about half a core taken from the tests for each daemon, while the
# store had nothing to do. Patched once here, before the daemon forks, and
# left through os._exit once its output is flushed, a child costs a tenth of
# that; what a pass does is unchanged.
import os
import sys

from swift.common.daemon import run_daemon
from swift.common.utils import eventlet_monkey_patch, parse_options
from swift.container import updater as container_updater
from swift.obj import updater as object_updater


class _SysWithQuickExit:
    """An updater module's sys: the same, but exit skips the teardown."""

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


class ContainerUpdater(container_updater.ContainerUpdater):
    """The container updater (its name gives the daemon its section of the
    configuration); a sweep's child writes the accounts it could
    not reach to a file its parent reads once the child has ended, which
    the quick exit would leave unflushed."""

    def container_sweep(self, path):
        try:
            super().container_sweep(path)
        finally:
            suppressions = getattr(self, 'new_account_suppressions', None)
            if suppressions is not None:
                suppressions.flush()


DAEMONS = {
    'object': (object_updater, object_updater.ObjectUpdater),
    'container': (container_updater, ContainerUpdater),
}

if __name__ == '__main__':
    if len(sys.argv) < 2 or sys.argv[1] not in DAEMONS:
        sys.exit('usage: updater.py object|container CONF_FILE [options]')
    module, daemon = DAEMONS[sys.argv.pop(1)]
    conf_file, options = parse_options(once=True)
    eventlet_monkey_patch()
    module.sys = _SysWithQuickExit()
    run_daemon(daemon, conf_file, **options)
