"""vantor's temporary files and folders: their names, and the sweep that
removes those a killed process left behind.

Every file vantor writes is made under a temporary name beside its final one
and renamed into place once whole, so a reader never sees half a file. A
process killed meanwhile leaves the temporary behind; the next render of the
folder removes it once its maker is gone.
"""

import itertools
import os
import re
import shutil
import socket
import time

__all__ = ["host", "temp_path", "temp_owner", "remove_stale_temps"]

TEMP_PREFIX = ".vantor-tmp."
_temp_files = itertools.count()
# Every name a vantor process gives a file or folder before it is complete.
# ".vantor-tmp.<host>.<pid>.<x>" (the host without dots): the wave writer's
# files (x = w<n>), the manifests' and plan files' (x = m<n>), the folders
# earlier renders made their files in (x = n). Names without a host are those
# of earlier writers and of earlier shard-manifest merges; only a process of
# this machine can have made them.
_TEMP_NAMES = (
    re.compile(r"^\.vantor-tmp\.(?P<host>[^.]+)\.(?P<pid>\d+)\.[^.]+$"),
    re.compile(r"^\.vantor-(?P<pid>\d+)-\d+\.part$"),
    re.compile(r"^.+\.part-(?P<pid>\d+)-\d+$"),
    re.compile(r"^\.vantor-tmp-merge-(?P<pid>\d+)\.csv$"),
)
# A temporary file of another machine is taken as abandoned after this long.
FOREIGN_TEMP_AGE_S = 3600


def host():
    """This machine's name as it goes into file names: no dots, no slashes."""
    return re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname()) or "host"


def temp_path(final):
    """A fresh temporary name beside the file ``final``: unique on the
    machine, and in the process too (shards may be written on threads side by
    side)."""
    return os.path.join(os.path.dirname(final), f"{TEMP_PREFIX}{host()}.{os.getpid()}.m{next(_temp_files)}")


def temp_owner(name):
    """(host, pid) of the process that named a temporary file or folder
    ``name`` (host None: this machine's), or None for any other name."""
    if ".vantor-" not in name and ".part-" not in name:
        return None
    for pattern in _TEMP_NAMES:
        m = pattern.match(name)
        if m:
            return m.groupdict().get("host"), int(m["pid"])
    return None


def remove_stale_temps(folders):
    """Removes what killed vantor processes left behind (temporary folders
    and files): those of this machine whose process is gone, and old ones of
    other machines. Those of live processes stay: they may still be writing."""
    here = host()
    now = time.time()
    for folder in folders:
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for e in entries:
            owner = temp_owner(e.name)
            if owner is None:
                continue
            if owner[0] is None or owner[0] == here:
                stale = not alive(owner[1])
            else:
                try:
                    stale = now - e.stat(follow_symlinks=False).st_mtime > FOREIGN_TEMP_AGE_S
                except OSError:
                    continue
            if not stale:
                continue
            if e.is_dir(follow_symlinks=False):
                shutil.rmtree(e.path, ignore_errors=True)
            else:
                try:
                    os.unlink(e.path)
                except OSError:
                    pass


def alive(pid):
    """True while process `pid` of this machine can still write: it exists
    and is not a zombie (killed, waiting for its parent to reap it)."""
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return True  # no /proc: exists is all we know
    # "pid (comm) S ...": the state follows the last ")", comm may hold any byte.
    return stat[stat.rfind(b")") + 2 : stat.rfind(b")") + 3] not in (b"Z", b"X", b"x")
