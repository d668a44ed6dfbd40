"""The one timing rule of the benchmarks: the machine is shared, so each way
is run several times and the fastest (least disturbed) run is reported."""

import resource
import time


def timed(fn):
    """(seconds, result) of one call of fn, for work too long to repeat."""
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def cpu_seconds():
    """CPU time (user + system) of this process and its waited-for children."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed_with_cpu(fn):
    """(wall seconds, CPU seconds, result) of one call of fn; the CPU time
    counts worker processes too, once they have been waited for."""
    t, c = time.perf_counter(), cpu_seconds()
    result = fn()
    return time.perf_counter() - t, cpu_seconds() - c, result


def best_of(fn, repeat=1, prepare=None):
    """Seconds of the fastest of `repeat` calls of fn; prepare() runs untimed
    before each call."""
    best = float("inf")
    for _ in range(repeat):
        if prepare is not None:
            prepare()
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def side_by_side(ref_fn, our_fn, repeat=1, prepare=None):
    """(reference seconds, our seconds), each the best of `repeat` runs. The
    two ways alternate run by run so that both see the same machine load."""
    ref = ours = float("inf")
    for _ in range(repeat):
        ref = min(ref, best_of(ref_fn, 1, prepare))
        ours = min(ours, best_of(our_fn, 1, prepare))
    return ref, ours
