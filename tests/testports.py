"""Ports for the daemons a test starts, held for the life of the process.

The same protocol as util/test-port.cc: a port from below the ephemeral
range whose lock file under /tmp/orvex-test-ports this process holds with an
exclusive flock, so no two test processes of a run (C++ or Python) hold the
same port, and no outgoing connection or bind-to-0 pick can take it before
the daemon binds it.
"""

import atexit
import fcntl
import os
import random
import socket
import threading

# Clear of the daemons' default ports (21000-26000, 15000, 28000).
_RANGES = ((10000, 15000), (15001, 20000), (27000, 28000), (28001, 32768))
_LOCK_DIR = "/tmp/orvex-test-ports"
_held = []  # (descriptor, path)
_lock = threading.Lock()


@atexit.register
def _remove_held():
    # The file goes before its lock: a taker that wins the lock of an
    # unlinked file sees that and moves on.
    for fd, path in _held:
        try:
            os.unlink(path)
        except OSError:
            pass
        os.close(fd)
    del _held[:]


def _binds(port):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _still_linked(fd, path):
    try:
        a, b = os.fstat(fd), os.stat(path)
    except OSError:
        return False
    return (a.st_ino, a.st_dev) == (b.st_ino, b.st_dev)


def _take(port):
    """Locks and checks one port; (descriptor, path), or None."""
    path = os.path.join(_LOCK_DIR, "%d.lock" % port)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    if not _still_linked(fd, path) or not _binds(port):
        os.close(fd)
        return None
    return fd, path


def pick_ports(count=1):
    """The first of 'count' consecutive ports, all held by this process."""
    with _lock:
        os.makedirs(_LOCK_DIR, exist_ok=True)
        try:
            os.chmod(_LOCK_DIR, 0o1777)
        except OSError:
            pass
        firsts = [p for lo, hi in _RANGES for p in range(lo, hi - count + 1)]
        start = random.SystemRandom().randrange(len(firsts))
        for i in range(len(firsts)):
            first = firsts[(start + i) % len(firsts)]
            taken = []
            for port in range(first, first + count):
                entry = _take(port)
                if entry is None:
                    break
                taken.append(entry)
            if len(taken) == count:
                _held.extend(taken)
                return first
            for fd, _ in taken:
                os.close(fd)
    raise RuntimeError("no %d free consecutive ports left in the test ranges" % count)


def pick_port():
    return pick_ports(1)
