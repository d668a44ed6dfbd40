"""Keeps two renders from writing the same rows into one folder at once.

A render registers the rows it writes, as a block of the whole plan, in the
folder: one file ``.vantor-lock.<host>.<pid>.<n>`` per render, which it holds
under an exclusive ``flock`` from before its first row until it ends, and
lists in ``.vantor-lock``. Taking the lock reads the listed blocks under an
``flock`` on ``.vantor-lock`` and refuses at once when one overlaps: shard 0/2 and shard 0/4 of one plan
refuse each other, shards 0/2 and 1/2 run side by side (as SLURM array tasks
do), and the whole plan (no shard: a render or a merge) overlaps every
shard. The kernel drops an ``flock`` when its process ends, however it ends,
so the registration of a killed render is seen as dead and removed (a child
forked while the lock was held keeps it until the holder releases it or the
child ends). The last holder removes ``.vantor-lock``.

The lock's files, like vantor's other files in an output folder, are opened
without following links and only used when they are regular files.
"""

import contextlib
import errno
import fcntl
import itertools
import json
import os
import re
import stat
import time

from vantor.temps import host

__all__ = ["render_lock", "RenderBusyError", "open_own"]

LOCK_NAME = ".vantor-lock"
_registrations = itertools.count()
# A registration's name: .vantor-lock.<host>.<pid>.<n>
_ENTRY = re.compile(r"^\.vantor-lock\.[A-Za-z0-9_-]+\.\d+\.\d+$")
# Registering takes microseconds; a holder of .vantor-lock for longer than
# this is stuck (or an older vantor holding it for its whole render).
_WAIT_S = 10.0


class RenderBusyError(RuntimeError):
    """Another render is writing the same rows into the folder."""


def open_own(path, flags, mode=0o644):
    """An fd of vantor's own file ``path`` (journal, lock, manifest), opened
    without following a link or blocking on a FIFO; None when it is missing
    and ``flags`` do not create it. Anything but a regular file at that name
    is refused by name: it was planted there, and writing through it would
    reach someone else's file."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, mode)
    except FileNotFoundError:
        if flags & os.O_CREAT:
            raise
        return None
    except OSError as exc:
        if exc.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO, errno.ENOTDIR):
            raise ValueError(
                f"{path}: not a regular file (vantor keeps this name for its own files); remove it"
            ) from None
        raise
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise ValueError(f"{path}: not a regular file (vantor keeps this name for its own files); remove it")
    os.set_blocking(fd, True)
    return fd


def _take_master(path, folder):
    """An fd of ``path`` under an exclusive flock."""
    deadline = time.monotonic() + _WAIT_S
    while True:
        fd = open_own(path, os.O_RDWR | os.O_CREAT)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(fd)
            if exc.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise
            if time.monotonic() > deadline:
                raise RenderBusyError(
                    f"another render is already writing into {folder}; "
                    "wait for it to end (a stopped run frees its lock by itself)"
                ) from None
            time.sleep(0.01)
            continue
        # The last holder may have removed the file between our open and our
        # lock: a lock on a removed file guards nothing, so start again.
        try:
            same = os.path.samestat(os.fstat(fd), os.lstat(path))
        except FileNotFoundError:
            same = False
        if same:
            return fd
        os.close(fd)


def _release_master(fd, path, folder, last):
    if last:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
    # Unlock before closing: a process forked meanwhile (a process pool's
    # worker) shares the lock and would hold it on.
    fcntl.flock(fd, fcntl.LOCK_UN)
    os.close(fd)


def _describe(entry):
    if entry.get("shard") is None:
        return "the whole plan"
    return f"shard {entry['shard'][0]}/{entry['shard'][1]}"


def _overlap(a, b):
    """True when the blocks of rows ``a`` and ``b`` may share a row."""
    if a.get("shard") is None or b.get("shard") is None:
        return True
    (i, n), (j, m) = a["shard"], b["shard"]
    if (i, n) == (j, m):
        return True  # also an empty block: both would write its manifest
    if a.get("total") is not None and a.get("total") == b.get("total"):
        return max(a["start"], b["start"]) < min(a["stop"], b["stop"])
    # Blocks of plans of unknown or different lengths: as parts of [0, 1).
    return i * m < (j + 1) * n and j * n < (i + 1) * m


def _live_entries(folder, master):
    """(name, entry) of the registrations whose render still runs, as listed
    in .vantor-lock (``master``, held under its flock): a list, so that no
    render lists a folder of a million files. Those of ended renders are
    removed."""
    listed = os.pread(master, 1 << 20, 0).decode("utf-8", "replace").split()
    live = []
    for name in dict.fromkeys(listed):
        if not _ENTRY.match(name):
            continue  # not a name a render gives: nothing of ours to open
        path = os.path.join(folder, name)
        fd = open_own(path, os.O_RDONLY)
        if fd is None:
            continue
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except OSError as exc:
                if exc.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                    raise
                try:
                    entry = json.loads(os.pread(fd, 4096, 0))
                    if not isinstance(entry, dict):
                        raise ValueError
                except ValueError:
                    entry = {"shard": None}  # unreadable: taken as the whole plan
                live.append((name, entry))
            else:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(path)  # its render ended without removing it
        finally:
            os.close(fd)
    return live


def _list(master, names):
    text = "".join(f"{n}\n" for n in names).encode()
    os.ftruncate(master, 0)
    os.pwrite(master, text, 0)


@contextlib.contextmanager
def render_lock(folder, shard=None, *, total=None):
    """Holds the render lock of ``folder`` (created if missing) for rows of
    ``shard`` ((i, n), or None for the whole plan) of a plan of ``total``
    rows (None: unknown; blocks are then compared as parts of the plan);
    raises RenderBusyError naming the folder when another render holds rows
    that overlap them."""
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    entry = {"shard": None if shard is None else [int(shard[0]), int(shard[1])], "total": total}
    if shard is not None and total is not None:
        i, n = entry["shard"]
        entry["start"], entry["stop"] = i * total // n, (i + 1) * total // n
    master_path = os.path.join(folder, LOCK_NAME)
    name = f"{LOCK_NAME}.{host()}.{os.getpid()}.{next(_registrations)}"
    mine = os.path.join(folder, name)
    fd = None
    master = _take_master(master_path, folder)
    try:
        live = _live_entries(folder, master)
        for _, other in live:
            if _overlap(entry, other):
                raise RenderBusyError(
                    f"another render is already writing {_describe(other)} into {folder}; "
                    "wait for it to end (a stopped run frees its lock by itself)"
                )
        fd = open_own(mine, os.O_RDWR | os.O_CREAT | os.O_EXCL)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, json.dumps(entry).encode())
        _list(master, [n for n, _ in live] + [name])
    except BaseException:
        if fd is not None:
            os.unlink(mine)
            os.close(fd)
        _release_master(master, master_path, folder, last=False)
        raise
    _release_master(master, master_path, folder, last=False)
    try:
        yield
    finally:
        os.unlink(mine)
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        # The last one out removes .vantor-lock, under its flock so that a
        # render registering meanwhile is not left with a removed file.
        with contextlib.suppress(RenderBusyError, ValueError, OSError):
            master = _take_master(master_path, folder)
            last = False
            try:
                live = _live_entries(folder, master)
                _list(master, [n for n, _ in live])
                last = not live
            finally:
                _release_master(master, master_path, folder, last)
