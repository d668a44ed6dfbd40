"""Chunked work on any executor: Dask, submitit, process or thread pools.

A run of many small jobs (a synthesis row costs about 0.1 ms, a scored
pair a few ms) goes out as a few large chunks, never one task per job: a
Dask task alone costs several milliseconds and a submitit job a whole
process. The chunk function receives a slice of the rows and returns one
result per row; results come back in row order whatever order the chunks
finish in.

    run_chunks(fn, rows, executor, args=(...))   # -> list, one result per row
    worker_count(executor)                       # parallel slots it offers
    chunk_bounds(n_rows, workers)                # [(start, stop), ...]
    dask_executor(address)                       # context manager: connect or fail fast

The chunk function and its arguments travel by pickle, so the function must
live at module level in an importable module.
"""

import concurrent.futures as cf
import contextlib
import os
import pickle
import time
import warnings

from vantor.checks import ON_ERROR, RAISE

__all__ = ["run_chunks", "worker_count", "chunk_bounds", "dask_executor", "ChunkError"]

# Chunks per parallel slot: enough for the fast workers to take over the
# tail of slow ones, few enough that per-task overhead stays negligible.
CHUNKS_PER_WORKER = 4
# Chunks sent ahead per slot: keeps every worker busy while results travel
# back, and bounds what a failure leaves to wait for.
IN_FLIGHT_PER_WORKER = 2


class ChunkError(RuntimeError):
    """A chunk failed as a whole (its worker died, it could not be sent...)."""


def _is_dask(executor):
    return type(executor).__module__.startswith("distributed")


def _is_submitit(executor):
    return type(executor).__module__.startswith("submitit")


def worker_count(executor):
    """The number of chunks ``executor`` runs at once (at least 1).

    Thread and process pools report their size, a Dask executor the threads
    of its cluster's workers at the time of the call, a submitit executor its
    array parallelism; anything else counts as this machine's CPU count.
    """
    if _is_dask(executor):
        try:
            n = sum(executor._client.nthreads().values())
        except Exception:
            n = 0
        return max(1, n)
    if _is_submitit(executor):
        params = getattr(executor, "parameters", {}) or {}
        for key in ("array_parallelism", "slurm_array_parallelism"):
            if params.get(key):
                return max(1, int(params[key]))
        return os.cpu_count() or 1
    n = getattr(executor, "_max_workers", None)
    if isinstance(n, int) and n > 0:
        return n
    return os.cpu_count() or 1


def chunk_bounds(n_rows, workers, *, chunk_size=None, min_chunk=1):
    """Contiguous (start, stop) blocks covering ``range(n_rows)``.

    Without ``chunk_size``: ``CHUNKS_PER_WORKER`` blocks per worker, fewer when
    that would make blocks smaller than ``min_chunk`` rows; block sizes differ
    by at most one row.
    """
    if chunk_size is not None:
        if isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < 1:
            raise ValueError(f"chunk_size must be a positive integer, got {chunk_size!r}")
        return [(a, min(a + chunk_size, n_rows)) for a in range(0, n_rows, chunk_size)]
    if n_rows <= 0:
        return []
    n_chunks = min(max(1, workers) * CHUNKS_PER_WORKER, max(1, n_rows // max(1, min_chunk)))
    n_chunks = max(1, min(n_chunks, n_rows))
    base, extra = divmod(n_rows, n_chunks)
    bounds, start = [], 0
    for i in range(n_chunks):
        stop = start + base + (1 if i < extra else 0)
        bounds.append((start, stop))
        start = stop
    return bounds


def _take(rows, start, stop):
    iloc = getattr(rows, "iloc", None)
    return iloc[start:stop] if iloc is not None else rows[start:stop]


# Set in a worker process before a chunk runs: vantor.Setora's first import
# there then builds its configuration without printing the "[Config]" line,
# once per worker. The chunk functions live in modules (vantor.runs,
# vantor.scoring) that import the native modules only when called, so this
# comes first.
QUIET_ENV = "VANTOR_CONFIG_QUIET"


def _called(parent, fn, *args):
    if os.getpid() != parent:
        os.environ.setdefault(QUIET_ENV, "1")
    return fn(*args)


def _packed(parent, fn, rows, *args):
    """``fn``'s results as one pickle. Dask serialises a returned list item by
    item, which for a chunk of 10,000 manifest rows costs as much CPU as
    rendering them; a bytes object it sends in one piece."""
    return pickle.dumps(list(_called(parent, fn, rows, *args)), protocol=pickle.HIGHEST_PROTOCOL)


def _submit(executor, fn, *args):
    if _is_dask(executor):
        # pure=False: no hashing of the rows for a task key, and a chunk run
        # twice really runs twice.
        return executor.submit(_packed, os.getpid(), fn, *args, pure=False)
    if isinstance(executor, cf.ThreadPoolExecutor):
        return executor.submit(fn, *args)
    return executor.submit(_called, os.getpid(), fn, *args)


def _wait_any(pending):
    """Blocks until at least one of ``pending`` (a dict future -> index) is done."""
    futures = list(pending)
    if all(isinstance(f, cf.Future) for f in futures):
        cf.wait(futures, return_when=cf.FIRST_COMPLETED)
        return
    # submitit jobs and other future-likes offer done() only: poll gently.
    delay = 0.02
    while not any(f.done() for f in futures):
        time.sleep(delay)
        delay = min(delay * 1.5, 1.0)


def _outcome(future):
    """(result, None) or (None, exception) of a finished future."""
    try:
        return future.result(), None
    except BaseException as exc:  # noqa: BLE001 - a chunk's failure is data here
        if isinstance(exc, (KeyboardInterrupt, SystemExit)):
            raise
        return None, exc


def run_chunks(
    fn, rows, executor, *, args=(), chunk_size=None, min_chunk=1, on_error=RAISE, failed_rows=None, progress=None
):
    """Runs ``fn(rows[a:b], *args)`` for contiguous chunks of ``rows`` on ``executor``.

    ``fn`` returns one result per row of its chunk (a list or anything
    ``list()`` accepts); the results of all chunks are returned as one list in
    row order. ``rows`` is a list-like or a pandas DataFrame (sliced by
    position).

    At most ``IN_FLIGHT_PER_WORKER`` chunks per worker are submitted at a
    time. ``on_error`` says what a chunk that fails as a whole does: "raise"
    submits nothing more, waits for the chunks already sent (so nothing is
    still writing when the error reaches the caller) and raises the error of
    the first failed chunk in row order; "record" replaces the chunk's
    results by ``failed_rows(chunk, exc)`` (by default the exception itself
    for every row) and goes on. ``progress`` is called with the number of
    rows of each chunk as it finishes.
    """
    if on_error not in ON_ERROR:
        raise ValueError(f"on_error must be one of {ON_ERROR}, got {on_error!r}")
    workers = worker_count(executor)
    packed = _is_dask(executor)
    bounds = chunk_bounds(len(rows), workers, chunk_size=chunk_size, min_chunk=min_chunk)
    window = max(1, workers * IN_FLIGHT_PER_WORKER)
    results = [None] * len(bounds)
    failures = {}
    pending = {}  # future -> chunk index
    next_chunk = 0
    try:
        while next_chunk < len(bounds) or pending:
            while not failures and next_chunk < len(bounds) and len(pending) < window:
                a, b = bounds[next_chunk]
                pending[_submit(executor, fn, _take(rows, a, b), *args)] = next_chunk
                next_chunk += 1
            if not pending:
                break
            _wait_any(pending)
            for fut in [f for f in pending if f.done()]:
                i = pending.pop(fut)
                a, b = bounds[i]
                value, exc = _outcome(fut)
                if exc is None:
                    value = pickle.loads(value) if packed else list(value)
                    if len(value) != b - a:
                        exc = ChunkError(f"a chunk of {b - a} rows returned {len(value)} results")
                if exc is None:
                    results[i] = value
                elif on_error == RAISE:
                    failures[i] = exc
                else:
                    value = failed_rows(_take(rows, a, b), exc) if failed_rows else [exc] * (b - a)
                    results[i] = list(value)
                if progress is not None:
                    progress(b - a)
    except BaseException:
        # Ctrl-C or a failing submit: drop what has not started.
        for fut in pending:
            _cancel(fut)
        raise
    if failures:
        raise failures[min(failures)]
    out = []
    for part in results:
        out.extend(part)
    return out


def _cancel(future):
    try:
        if type(future).__module__.startswith("submitit"):
            future.cancel(check=False)
        else:
            future.cancel()
    except Exception:
        pass


def _probe_scheduler(address, timeout):
    """Asks ``address`` who it is, all within ``timeout`` seconds.

    distributed's own connect bounds the TCP connection but not the
    handshake after it: a listener that accepts and never answers (a frozen
    scheduler, another service on the port) would block Client() for ever,
    and one that answers something else can crash it with a bogus frame
    length. Raises ValueError for a malformed address and ConnectionError
    for anything else that is not a live scheduler.
    """
    import asyncio

    from distributed.comm import connect
    from distributed.security import Security

    async def ask():
        comm = await connect(address, timeout=timeout, **Security().get_connection_args("client"))
        try:
            await comm.write({"op": "identity", "reply": True})
            return await comm.read()
        finally:
            comm.abort()

    def run():
        return asyncio.run(asyncio.wait_for(ask(), timeout))

    # In a thread of its own: the caller may already run an event loop
    # (a notebook), and a stuck handshake must not keep this one waiting.
    pool = cf.ThreadPoolExecutor(1, thread_name_prefix="vantor-dask-probe")
    try:
        answer = pool.submit(run).result(timeout + 5)
    except ValueError as exc:
        raise ValueError(f"bad Dask scheduler address {address!r}: {exc}") from None
    except (cf.TimeoutError, asyncio.TimeoutError, TimeoutError):
        raise ConnectionError(
            f"cannot reach the Dask scheduler at {address!r} within {timeout:g} s (no answer)"
        ) from None
    except OSError as exc:
        raise ConnectionError(f"cannot reach the Dask scheduler at {address!r} within {timeout:g} s ({exc})") from None
    except Exception:
        # Its bytes made no sense as Dask messages.
        raise ConnectionError(f"{address!r} did not answer as a Dask scheduler; check the address and port") from None
    finally:
        pool.shutdown(wait=False)
    if not isinstance(answer, dict) or answer.get("type") != "Scheduler":
        raise ConnectionError(f"{address!r} did not answer as a Dask scheduler; check the address and port")


@contextlib.contextmanager
def dask_executor(address, *, timeout=20):
    """Connects to the Dask scheduler at ``address`` and yields an executor.

    Fails with ``ConnectionError`` naming the address within about
    ``timeout`` seconds when no scheduler answers there, instead of waiting
    for ever, and with ``ValueError`` when the address is malformed. The
    client is closed on exit.
    """
    try:
        from distributed import Client
    except ImportError as exc:  # the optional extra
        raise ImportError("Dask is not installed: pip install vantor[cluster]") from exc
    deadline = time.monotonic() + timeout
    _probe_scheduler(address, timeout)
    # The scheduler has answered: what is left of the time is plenty.
    left = max(1.0, deadline - time.monotonic())
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            client = Client(address, timeout=left)
    except (OSError, TimeoutError) as exc:
        raise ConnectionError(f"cannot reach the Dask scheduler at {address!r} within {timeout:g} s ({exc})") from None
    try:
        yield client.get_executor()
    finally:
        client.close()
