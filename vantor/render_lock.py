"""Keeps two renders from writing the same rows into one folder at once.

An unsharded render holds the folder's lock file ``.vantor-lock``
exclusively; a render of shard I of N holds it shared, plus
``.vantor-lock-I-of-N`` exclusively. So shards of one plan run side by side
(as SLURM array tasks do), while a second render of the same shard, or of the
whole plan, is refused at once. The locks are ``flock`` locks: the kernel
drops them when their process ends, however it ends, so a killed run leaves
nothing stuck (a child forked while the lock was held keeps it until the
holder releases it or the child ends). The last holder removes the lock
files; a killed run's empty lock files are reused by the next render.
"""

import contextlib
import errno
import fcntl
import os

__all__ = ["render_lock", "RenderBusyError"]

LOCK_NAME = ".vantor-lock"


class RenderBusyError(RuntimeError):
    """Another render is writing the same rows into the folder."""


def _take(path, mode):
    """An fd holding ``mode`` on ``path``, or None when another holder refuses it."""
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, mode | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(fd)
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                return None
            raise
        # The last holder may have removed the file between our open and our
        # lock: a lock on a removed file guards nothing, so start again.
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(path))
        except FileNotFoundError:
            same = False
        if same:
            return fd
        os.close(fd)


def _release(fd, path):
    # Removed only by a sole holder (the exclusive lock is granted to nobody
    # else); others that opened it meanwhile see it gone and open it again.
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
    except OSError:
        pass
    # Unlock before closing: a process forked meanwhile (a process pool's
    # worker) shares the lock and would hold it on.
    fcntl.flock(fd, fcntl.LOCK_UN)
    os.close(fd)


@contextlib.contextmanager
def render_lock(folder, shard=None):
    """Holds the render lock of ``folder`` (created if missing) for rows of
    ``shard`` ((i, n), or None for the whole plan); raises RenderBusyError
    naming the folder when another render holds it."""
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)

    def busy(which):
        # Says what the other render writes, as far as the lock tells.
        return RenderBusyError(
            f"another render is already writing {which} into {folder}; "
            "wait for it to end (a stopped run frees its lock by itself)"
        )

    held = []
    try:
        path = os.path.join(folder, LOCK_NAME)
        fd = _take(path, fcntl.LOCK_EX if shard is None else fcntl.LOCK_SH)
        if fd is None:
            raise busy("the whole plan or a shard of it" if shard is None else "the whole plan")
        held.append((fd, path))
        if shard is not None:
            path = os.path.join(folder, f"{LOCK_NAME}-{shard[0]}-of-{shard[1]}")
            fd = _take(path, fcntl.LOCK_EX)
            if fd is None:
                raise busy(f"shard {shard[0]}/{shard[1]}")
            held.append((fd, path))
        yield
    finally:
        for fd, path in reversed(held):
            _release(fd, path)
