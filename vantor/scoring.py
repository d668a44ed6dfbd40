"""Measuring chosen metrics: the pairs behind ``AudioEvaluate(...,
metrics=[...])`` (the evaluator's state and eval are ``vantor.evaluator``'s).

The native measures (STOI, ESTOI, SDR, SI-SDR, and the quality pass: SSNR,
LSD and the parts of the composites) run in ``vantor.Scorena`` on C++ threads
without the GIL. The composites CSIG, CBAK and COVL are built from wideband
PESQ (P.862.2 at 16 kHz) with their parts (SSNR, LLR, WSS) measured at 16 kHz;
LSD is measured at the file's own rate; PESQ comes from the ``pesq`` package, which holds
the GIL and crashes the interpreter on long clips, so it runs only in helper
processes kept alive across calls: a helper that dies costs the pair it was
scoring (NaN, with the reason) and is replaced.
Everything here is plain Python: the PESQ helpers, the native and executor
passes over the pairs, evaluators built from manifests (read by
``vantor.records``), plots, and the files the command line asks for. The
metric names and checks are ``vantor.checks``'.

``score_chunk`` scores one chunk of (reference, degraded) pairs in whatever
process calls it and returns plain rows, so a chunk can be shipped to another
process or machine.
"""

import atexit
import math
import os
import signal
import subprocess
import sys
import threading

from vantor.checks import ERROR, METRICS, NO_REFERENCE, TRIM, check_metrics

__all__ = ["METRICS", "score_chunk"]

NATIVE = ("STOI", "ESTOI", "SDR", "SI-SDR")
# Measured by the native quality pass; the composites need its LLR, WSS and
# SSNR and the wideband PESQ.
QUALITY = ("SSNR", "LSD")
COMPOSITES = ("CSIG", "CBAK", "COVL")
COMPOSITE_PARTS = ("LLR", "WSS", "SSNR")
# (rate the pesq package measures at, its mode)
PESQ_MODES = {"PESQ": (16000, "wb"), "PESQ-NB": (8000, "nb")}
# The per-file columns the specified scorers use, metric name after the side.
BASE, ENH = "Baseline-", "Enhance-"
# Manifest columns carried into the per-file table.
MANIFEST_COLUMNS = ("snr", "noise")


def _scorena():
    from vantor import Scorena

    return Scorena


# ------------------------------------------------------------------ arguments


def _path_list(items, name):
    """Path texts of a list argument: str or path-like items only."""
    if items is None or isinstance(items, (str, bytes, os.PathLike)):
        raise TypeError(f"{name}: give a list of files, not {type(items).__name__}")
    try:
        items = list(items)
    except TypeError:
        raise TypeError(f"{name}: give a list of files, not {type(items).__name__}") from None
    out = []
    for i, p in enumerate(items):
        if not isinstance(p, (str, os.PathLike)):
            raise TypeError(f"{name}[{i}] is {type(p).__name__} {p!r}, not a path")
        text = os.fspath(p)
        if not isinstance(text, str):
            raise TypeError(f"{name}[{i}] is a bytes path; give text or pathlib.Path")
        out.append(text)
    return out


def pesq_available():
    try:
        import pesq  # noqa: F401
    except ImportError:
        return False
    return True


# ------------------------------------------------------------ measuring pairs


def _reason_text(metric, reason):
    return f"{metric}: {reason}"


def _error_text(e):
    """An exception as one readable reason; the pesq package raises with
    bytes messages (b'No utterances detected'), shown here as text."""
    arg = e.args[0] if len(e.args) == 1 else None
    text = arg.decode("utf-8", "replace") if isinstance(arg, bytes) else str(e)
    return " ".join(text.split()) or type(e).__name__


def _quoted(path):
    return f"'{path}'"


def _fit(ref, deg, length):
    """The two sample arrays as the length mode has them measured."""
    import numpy as np

    if length == ERROR or ref.size == deg.size:
        return ref, deg
    if length == TRIM:
        n = min(ref.size, deg.size)
        return ref[:n], deg[:n]
    n = max(ref.size, deg.size)
    return (np.pad(ref, (0, n - ref.size)), np.pad(deg, (0, n - deg.size)))


def _pesq_cells(reference, degraded, cells, length, send):
    """PESQ of the (metric, k) cells of one reference and its degraded files,
    each (value, reason) handed to send() as soon as it is measured: the caller
    knows which pair was being scored if this process dies."""
    import numpy as np
    import pesq

    Scorena = _scorena()
    refs, degs = {}, {}
    for metric, k in cells:
        rate, mode = PESQ_MODES[metric]
        try:
            if rate not in refs:
                refs[rate] = Scorena._pesq_input(reference, rate)[0]
            if (k, rate) not in degs:
                degs[k, rate] = Scorena._pesq_input(degraded[k], rate)[0]
        except Exception as e:  # checked before scoring: only a file changed since
            send((math.nan, _error_text(e)))
            continue
        ref, deg = refs[rate], degs[k, rate]
        if not np.isfinite(ref).all():
            value, reason = math.nan, f"reference holds NaN/inf samples: {_quoted(reference)}"
        elif not np.isfinite(deg).all():
            value, reason = math.nan, f"file holds NaN/inf samples: {_quoted(degraded[k])}"
        else:
            try:
                value, reason = float(pesq.pesq(rate, *_fit(ref, deg, length), mode)), ""
            except Exception as e:  # the package's own errors: no utterances, too short, ...
                value, reason = math.nan, _error_text(e)
        if math.isnan(value) and not reason:
            reason = "no score"
        send((value, reason))


def _pesq_serve(inbox_fd, outbox_fd):
    """A helper process: scores the tasks it is sent until its inbox closes."""
    from multiprocessing.connection import Connection

    # Ctrl-C is the caller's to handle: it ends the helpers it no longer needs.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    inbox, outbox = Connection(inbox_fd, writable=False), Connection(outbox_fd, readable=False)
    while True:
        try:
            reference, degraded, cells, length = inbox.recv()
        except EOFError:
            return
        _pesq_cells(reference, degraded, cells, length, outbox.send)


class _Helper:
    """One PESQ helper process and the tasks sent to it, oldest first."""

    def __init__(self):
        from multiprocessing.connection import Connection

        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()
        # The caller's import path: vantor is found where this process found it.
        code = (
            f"import sys; sys.path[:0] = {sys.path!r}; "
            f"from vantor.scoring import _pesq_serve; _pesq_serve({to_r}, {from_w})"
        )
        try:
            # A fresh interpreter, not a fork: safe whatever threads this
            # process runs, and allowed inside daemonic executor workers.
            self.proc = subprocess.Popen(
                [sys.executable, "-c", code],
                pass_fds=(to_r, from_w),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
            )
        finally:
            os.close(to_r)
            os.close(from_w)
        self.tasks = Connection(to_w, readable=False)
        self.results = Connection(from_r, writable=False)
        self.queue = []  # [task, cells answered]

    def send(self, task):
        self.tasks.send(task[1:])
        self.queue.append([task, 0])

    def death(self):
        """Why the process ended, once it has."""
        try:
            code = self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        if code < 0:
            try:
                return f"killed by {signal.Signals(-code).name}"
            except ValueError:
                return f"killed by signal {-code}"
        return f"exit code {code}"

    def close(self, kill=False):
        for conn in (self.tasks, self.results):
            conn.close()
        if kill:
            self.proc.kill()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class _PesqHelpers:
    """The helper processes of this process, started on first use and kept
    for later calls (starting one costs a fresh interpreter)."""

    DEPTH = 2  # tasks queued per helper: it never waits for the next one

    def __init__(self):
        self.idle = []
        self.lock = threading.Lock()
        self.pid = os.getpid()
        atexit.register(self.close)

    def close(self):
        with self.lock:
            for h in self.idle:
                h.close()
            self.idle = []

    def start(self, tasks, size):
        """Sends the first tasks out; returns the run to finish() later.
        tasks: [(key, reference, [degraded, ...], [(metric, k), ...], length)]."""
        with self.lock:
            alive = [h for h in self.idle if h.proc.poll() is None]
            for h in self.idle:
                if h.proc.poll() is not None:
                    h.close()
            helpers, self.idle = alive[:size], alive[size:]
        try:
            while len(helpers) < size:
                helpers.append(_Helper())
            run = {"helpers": helpers, "todo": list(reversed(tasks)), "cells": {}}
            for h in helpers:
                self._feed(run, h)
        except BaseException:
            for h in helpers:
                h.close(kill=True)
            raise
        return run

    def _feed(self, run, h):
        while run["todo"] and len(h.queue) < self.DEPTH:
            h.send(run["todo"].pop())

    def finish(self, run, done=None):
        """Collects every cell: {(key, metric, k): (value, reason)}; done(key)
        is called as each task completes."""
        from multiprocessing.connection import wait

        helpers, cells = run["helpers"], run["cells"]
        try:
            while any(h.queue for h in helpers):
                for conn in wait([h.results for h in helpers if h.queue]):
                    h = next(x for x in helpers if x.results is conn)
                    entry = h.queue[0]
                    task = entry[0]
                    key, todo = task[0], task[3]
                    try:
                        cells[(key, *todo[entry[1]])] = h.results.recv()
                    except (EOFError, OSError):
                        self._replace(run, h)
                        continue
                    entry[1] += 1
                    if entry[1] == len(todo):
                        h.queue.pop(0)
                        if done is not None:
                            done(key)
                    self._feed(run, h)
        except BaseException:
            for h in helpers:
                h.close(kill=True)
            raise
        with self.lock:
            self.idle.extend(helpers)
        return cells

    def _replace(self, run, h):
        """A helper died: the cell it was scoring is NaN with why, the rest of
        its tasks go back to the list and a new helper takes its place."""
        why = h.death()
        h.close()
        (key, ref, degs, todo, length), at = h.queue[0]
        metric, k = todo[at]
        run["cells"][(key, metric, k)] = (
            math.nan,
            f"the pesq package crashed ({why}): {_quoted(degs[k])} against {_quoted(ref)}",
        )
        requeue = [(key, ref, degs, todo[at + 1 :], length)] if todo[at + 1 :] else []
        requeue += [task for task, _ in h.queue[1:]]
        run["todo"].extend(reversed(requeue))
        helpers = run["helpers"]
        fresh = _Helper()
        helpers[helpers.index(h)] = fresh
        self._feed(run, fresh)


_HELPERS = None


def _helpers():
    global _HELPERS
    if _HELPERS is not None and _HELPERS.pid != os.getpid():
        # A forked child (a process-pool worker) must not talk to its parent's
        # helpers: it starts its own, and leaves the parent's alone.
        for h in _HELPERS.idle:
            for conn in (h.tasks, h.results):
                conn.close()
        _HELPERS.idle = []
        _HELPERS = None
    if _HELPERS is None:
        _HELPERS = _PesqHelpers()
    return _HELPERS


def _pesq_rows(sets, metrics, workers, done=None, started=None):
    """PESQ of every (reference, [degraded, ...]) set in helper processes, as
    [(values, reasons), ...] per degraded file in order. With `started` (the
    run start() gave) the tasks are already out."""
    run = started if started is not None else _pesq_start(sets, metrics, workers, ERROR)
    cells = _helpers().finish(run, done)
    out = []
    for key, (_, degs) in enumerate(sets):
        for k in range(len(degs)):
            got = [cells[(key, m, k)] for m in metrics]
            out.append(([v for v, _ in got], [r for _, r in got]))
    return out


def _pesq_start(sets, metrics, workers, length):
    tasks = [
        (key, ref, list(degs), [(m, k) for m in metrics for k in range(len(degs))], length)
        for key, (ref, degs) in enumerate(sets)
        if degs
    ]
    return _helpers().start(tasks, max(1, min(workers, len(tasks))))


def _groups(pairs):
    """Consecutive pairs with one reference as (reference, [degraded, ...])."""
    sets = []
    for ref, deg in pairs:
        if sets and sets[-1][0] == ref:
            sets[-1][1].append(deg)
        else:
            sets.append((ref, [deg]))
    return sets


def _plan(metrics):
    """The names each pass measures: native, PESQ (the wideband one too when
    a composite needs it) and the quality parts."""
    native = [m for m in metrics if m in NATIVE]
    pesq = [m for m in metrics if m in PESQ_MODES]
    quality = [m for m in metrics if m in QUALITY]
    if any(m in COMPOSITES for m in metrics):
        if "PESQ" not in pesq:
            pesq.append("PESQ")
        quality += [p for p in COMPOSITE_PARTS if p not in quality]
    return native, pesq, quality


def _merge(metrics, pairs, passes):
    """Rows {metric: value, ...} and reasons {metric: text} per pair, of the
    asked metrics only. passes: [(names, [(values, reasons), ...] or None)]."""
    composites = [m for m in metrics if m in COMPOSITES]
    Scorena = _scorena() if composites else None
    values, reasons = [], []
    for i in range(len(pairs)):
        v, r = {}, {}
        for names, rows in passes:
            if names:
                for name, value, why in zip(names, rows[i][0], rows[i][1]):
                    v[name], r[name] = value, why
        if composites:
            inputs = ("PESQ", "LLR", "WSS", "SSNR")
            built = dict(zip(COMPOSITES, Scorena._composite_scores(*(v[n] for n in inputs))))
            why = next((r[n] for n in inputs if r[n]), "")
            for m in composites:
                v[m], r[m] = built[m], why
        values.append({m: v[m] for m in metrics})
        reasons.append({m: r[m] for m in metrics})
    return values, reasons


def score_chunk(pairs, metrics, *, threads=1):
    """Scores (reference, degraded) file pairs in this process (PESQ in a
    helper process of it).

    ``metrics`` are names from METRICS; PESQ needs the ``pesq`` package, the
    DNSMOS scores (of the degraded file alone) the extra ``vantor[dnsmos]``.
    Returns one dict per pair, in order: ``reference``, ``degraded``, one
    score per metric (NaN where the pair cannot be measured) and ``error``
    (the reasons, empty when every score was measured). A missing or
    unreadable file, or a degraded file at another rate than its reference,
    raises an error naming it. Module-level and picklable: any process can
    run it on its share of the pairs.
    """
    metrics = check_metrics(metrics)
    pairs = [(os.fspath(r), os.fspath(d)) for r, d in pairs]
    Scorena = _scorena()
    Scorena._check_rates(pairs)
    alone = [m for m in metrics if m in NO_REFERENCE]
    if alone:  # DNSMOS scores the degraded files alone
        from vantor import dnsmos

        rest = [m for m in metrics if m not in alone]
        rows = score_chunk(pairs, rest, threads=threads) if rest else [{"error": ""} for _ in pairs]
        cells = dnsmos.measure([d for _, d in pairs], alone, workers=threads)
        out = []
        for (ref, deg), row, (v, r) in zip(pairs, rows, cells):
            why = [row["error"]] if row["error"] else []
            why += [_reason_text("DNSMOS", r[alone[0]])] if r[alone[0]] else []
            cells_of = {**row, **v}
            out.append(
                {"reference": ref, "degraded": deg, **{m: cells_of[m] for m in metrics}, "error": "; ".join(why)}
            )
        return out
    native_names, pesq_names, quality_names = _plan(metrics)
    native = Scorena._score_pairs(_groups(pairs), native_names, threads) if native_names else None
    quality = Scorena._quality_pairs(_groups(pairs), quality_names, threads) if quality_names else None
    pesq_rows = _pesq_rows(_groups(pairs), pesq_names, 1) if pesq_names else None
    passes = [(native_names, native), (quality_names, quality), (pesq_names, pesq_rows)]
    values, reasons = _merge(metrics, pairs, passes)
    rows = []
    for (ref, deg), v, r in zip(pairs, values, reasons):
        row = {"reference": ref, "degraded": deg, **v}
        row["error"] = "; ".join(_reason_text(m, r[m]) for m in metrics if r[m])
        rows.append(row)
    return rows


class _Bar:
    """One tqdm bar for a call, moved from the caller's thread only."""

    def __init__(self, total):
        from tqdm.auto import tqdm

        self.bar = tqdm(total=total, desc="Scoring")
        self.shown = 0

    def to(self, done):
        if done > self.shown:
            self.bar.update(done - self.shown)
            self.shown = done

    def close(self):
        self.bar.close()


def _units(metrics):
    """Progress units per set: one per pass the metrics need."""
    return sum(bool(names) for names in _plan(metrics))


def _measure(sets, metrics, workers, bar, length=ERROR):
    """Scores every (reference, [degraded, ...]) set: PESQ in helper
    processes (their tasks sent out first, scored while the native measures
    use this process's threads), the rest natively. Returns (values, reasons)
    per degraded file."""
    Scorena = _scorena()
    native_names, pesq_names, quality_names = _plan(metrics)
    run = _pesq_start(sets, pesq_names, workers, length) if pesq_names else None
    native = quality = pesq_rows = None
    done_before = 0

    def moved(n):
        bar.to(done_before + n)

    try:
        if native_names:
            native = Scorena._score_pairs(sets, native_names, workers, moved, length=length)
            done_before += len(sets)
        if quality_names:
            quality = Scorena._quality_pairs(sets, quality_names, workers, moved, length=length)
            done_before += len(sets)
    except BaseException:
        if run is not None:
            for h in run["helpers"]:
                h.close(kill=True)
        raise
    if pesq_names:
        finished = [0]

        def done(key):
            finished[0] += 1
            bar.to(done_before + finished[0])

        pesq_rows = _pesq_rows(sets, pesq_names, workers, done, started=run)
    flat = [(ref, d) for ref, degs in sets for d in degs]
    passes = [(native_names, native), (quality_names, quality), (pesq_names, pesq_rows)]
    return _merge(metrics, flat, passes)


class _NoBar:
    def to(self, done):
        pass


def measure_sets(sets, metrics, length=ERROR):
    """Scores (reference, [degraded, ...]) sets in this process, one thread and
    one PESQ helper (an executor's worker is the unit of parallelism there).
    Returns, per set, the list of (values, reasons) of its degraded files.
    Module level and picklable: the chunk function of
    ``AudioEvaluate(..., executor=...)``."""
    values, reasons = _measure(sets, metrics, 1, _NoBar(), length)
    out, k = [], 0
    for _, degs in sets:
        out.append(list(zip(values[k : k + len(degs)], reasons[k : k + len(degs)])))
        k += len(degs)
    return out


# A set costs milliseconds (native) to a second (PESQ): small chunks balance well.
MIN_CHUNK_SETS = 8


def _measure_on(executor, sets, metrics, bar, chunk_size, length=ERROR):
    """_measure's result, the sets scored in chunks on ``executor``."""
    from vantor.executors import run_chunks

    # Workers elsewhere have other working folders.
    sets = [(os.path.abspath(ref), [os.path.abspath(d) for d in degs]) for ref, degs in sets]
    units = _units(metrics)
    done = [0]

    def progress(n):
        done[0] += n
        bar.to(done[0] * units)

    per_set = run_chunks(
        measure_sets,
        sets,
        executor,
        args=(list(metrics), length),
        chunk_size=chunk_size,
        min_chunk=MIN_CHUNK_SETS,
        progress=progress,
    )
    flat = [pair for pairs in per_set for pair in pairs]
    return [v for v, _ in flat], [r for _, r in flat]


# ------------------------------------------------------------------ manifests


def from_manifest(cls, path, **kw):
    """An evaluator of a rendered data set: the mixtures (``output``) against
    their clean targets (``clean_target``: the clean signal at the mixture's
    rate and gain). Rows that failed or have no clean target are left out
    with one warning; get_scores() then carries ``snr`` and ``noise``."""
    from vantor.records import scored_rows

    clean, mixed, extra, warning = scored_rows(path)
    if warning:
        _scorena().warn(warning)
    ev = cls(clean, mixed, **kw)
    from vantor.evaluator import attach_manifest

    attach_manifest(ev, extra)
    return ev


# ---------------------------------------------------------------------- plots

UNITS = {"SDR": "dB", "SI-SDR": "dB", "SSNR": "dB"}
# What the top row's axis measures, per metric.
SCALES = {
    "PESQ": "MOS-LQO",
    "PESQ-NB": "MOS-LQO",
    "STOI": "0 to 1",
    "ESTOI": "0 to 1",
    "SDR": "dB",
    "SI-SDR": "dB",
    "CSIG": "1 to 5",
    "CBAK": "1 to 5",
    "COVL": "1 to 5",
    "SSNR": "dB",
    "LSD": "lower is better",
    **dict.fromkeys(NO_REFERENCE, "MOS, 1 to 5"),
}


# The box plots' whiskers reach the furthest file within this many
# interquartile ranges of the box (matplotlib's rule, stated on the figure).
WHISKER = 1.5
# The widest default figure, in inches: a page's text width.
MAX_WIDTH = 7.5
PANELS_A_ROW = 3


def _check_width(width):
    if width is None:
        return None
    import numbers

    if isinstance(width, bool) or not isinstance(width, numbers.Real) or not (0 < width < math.inf):
        raise ValueError(f"width: a positive number of inches, got {width!r}")
    return float(width)


def plot(ev, metrics=None, *, width=None):
    """A matplotlib Figure: per metric, the per-file distribution of the
    baseline and of every method, at most three panels a row; built from a
    manifest, as many panels below of the mean improvement against input SNR
    with its 95% bootstrap interval shaded (for more than MANY_SNRS distinct
    SNRs, per band of equal width at the band's centre, as
    ``vantor.reports.snr_band_width`` chooses it). ``width``: the figure's width in
    inches (default: from the panels and methods, at most 7.5). Needs
    matplotlib (vantor[plot]); without it, one warning and None."""
    width = _check_width(width)
    try:
        from matplotlib.figure import Figure
    except ImportError:
        _scorena().warn("No plot: matplotlib is missing; install the extra with pip install vantor[plot]")
        return None
    from vantor.evaluator import get_scores

    scores = get_scores(ev)
    have = list(ev.metrics) if getattr(ev, "metrics", None) else [m for m in ev.score_dict if m != "Enh_method"]
    if metrics is None:
        metrics = have
    else:
        metrics = check_metrics(metrics)
        absent = [m for m in metrics if m not in have]
        if absent:
            raise ValueError(f"metrics: {', '.join(absent)} not scored by this evaluator (it has {', '.join(have)})")
    if not metrics:
        raise ValueError("plot: this evaluator has no metric to draw")
    if scores.empty:
        raise ValueError("plot: nothing scored yet; call eval first")
    methods = list(dict.fromkeys(scores["method"]))
    by_snr = "snr" in scores.columns and scores["snr"].notna().any()
    labels = ["Baseline"] + [str(m) for m in methods]
    # Slanted names when level ones would run into each other.
    crowded = len(labels) > 3 or max(len(t) for t in labels) > 12
    columns = min(PANELS_A_ROW, len(metrics))
    box_rows = -(-len(metrics) // columns)
    if width is None:
        # Panels widen with the number of boxes they hold, up to a page's width.
        width = min(MAX_WIDTH, max(3.2, columns * (1.0 + 0.38 * len(labels)) + 0.4))
    panel = width / columns
    row_height = min(2.8, max(2.0, 0.85 * panel)) + (0.35 if crowded else 0.0)
    import textwrap

    caption = (
        "Per file: box from first to third quartile, line at the median, △ the mean; "
        f"whiskers: the furthest file within {WHISKER:g} × IQR of the box, ○ files beyond."
    )
    band = None
    if by_snr:
        from vantor.reports import snr_band_width

        # Many input SNRs (one drawn a row): bands of them, or each point
        # would be a file or two.
        band = snr_band_width(scores["snr"])
    if band is not None:
        caption += (
            f" Below: the mean improvement over the Baseline per input SNR band of {band:g} dB, at the band's centre;"
            " shaded: its 95% bootstrap interval."
        )
    elif by_snr:
        caption += " Below: the mean improvement over the Baseline per input SNR, shaded: its 95% bootstrap interval."
    caption = textwrap.fill(caption, max(30, int(14 * width)))
    rows = box_rows * (2 if by_snr else 1)
    height = row_height * rows + 0.18 * (caption.count("\n") + 1) + (0.35 if by_snr else 0.0)
    fig = Figure(figsize=(width, height), layout="constrained")
    fig.suptitle(caption, fontsize="small")
    grid = fig.add_gridspec(rows, columns)
    box_axes = [fig.add_subplot(grid[j // columns, j % columns]) for j in range(len(metrics))]
    gain_axes = (
        [fig.add_subplot(grid[box_rows + j // columns, j % columns]) for j in range(len(metrics))] if by_snr else []
    )
    latest = scores[scores["method"] == methods[-1]]
    # One colour per method in both rows; the baseline grey.
    colours = ["0.6"] + [f"C{k % 10}" for k in range(len(methods))]
    for j, m in enumerate(metrics):
        ax = box_axes[j]
        data = [latest[BASE + m].dropna().to_numpy()]
        data += [scores.loc[scores["method"] == me, ENH + m].dropna().to_numpy() for me in methods]
        boxes = ax.boxplot(
            data,
            whis=WHISKER,
            showmeans=True,
            patch_artist=True,
            widths=0.6,
            medianprops={"color": "black"},
            meanprops={"marker": "^", "markerfacecolor": "white", "markeredgecolor": "black"},
            flierprops={"marker": "o", "markersize": 3, "markeredgewidth": 0.6},
        )
        for patch, colour in zip(boxes["boxes"], colours):
            patch.set_facecolor(colour)
            patch.set_alpha(0.5)
        for x, cells in enumerate(data, start=1):
            if not len(cells):  # every cell NaN: say so rather than leave a gap
                ax.text(x, 0.5, "nothing\nmeasured", transform=ax.get_xaxis_transform(), ha="center", color="0.4")
        ax.set_xticks(range(1, len(labels) + 1), labels)
        if crowded:
            ax.tick_params(axis="x", labelrotation=40)
            for t in ax.get_xticklabels():
                t.set_horizontalalignment("right")
        ax.set_title(m)
        ax.set_ylabel(f"{m} ({SCALES[m]})")
        ax.grid(axis="y", alpha=0.3)
    if by_snr:
        from vantor.reports import bands, report_table

        gains = report_table(ev, by=["snr"], bins=None if band is None else {"snr": band}, _subject=True)
        gains = gains[(gains["_subject"] > 0) & gains["snr"].notna()]
        levels = sorted(scores["snr"].dropna().unique())
        if band is not None:
            found = bands(levels, band)[1].values()
            centre = {label: (low + high) / 2 for label, low, high in found}
            levels = sorted({e for _, low, high in found for e in (low, high)})
            # A tick at every edge (the grid marks the bands), numbers at
            # every other one when they would crowd: those on 2 × the width.
            crowd = len(levels) > 5
            names = ["" if crowd and round(e / band) % 2 else f"{e:g}" for e in levels]
        for j, m in enumerate(metrics):
            ax2 = gain_axes[j]
            for k in range(len(methods)):
                g = gains[(gains["metric"] == m) & (gains["_subject"] == k + 1)]
                x = (g["snr"] if band is None else g["snr"].map(centre)).to_numpy(dtype=float)
                colour = colours[k + 1]
                ax2.plot(x, g["improvement"].to_numpy(), marker="o", markersize=4, color=colour, label=labels[k + 1])
                ax2.fill_between(
                    x, g["improvement_low"].to_numpy(), g["improvement_high"].to_numpy(), color=colour, alpha=0.2
                )
            ax2.axhline(0.0, color="grey", linewidth=0.8)
            if band is not None:
                ax2.set_xticks(levels, names)
            elif 0 < len(levels) <= 12:
                ax2.set_xticks(levels)
            ax2.set_xlabel("input SNR (dB)" if band is None else "input SNR band (dB)")
            ax2.set_ylabel(f"{m} improvement" + (f" ({UNITS[m]})" if m in UNITS else ""))
            ax2.grid(alpha=0.3)
        # Below the panels, where no line can hide behind it.
        handles, names = gain_axes[0].get_legend_handles_labels()
        per_entry = 0.6 + 0.065 * max(len(n) for n in names)  # inches, at the small font
        ncols = max(1, min(len(names), 4, int(width / per_entry)))
        fig.legend(handles, names, loc="outside lower center", ncols=ncols, fontsize="small")
    return fig


def save_report(ev, scores=None, plot=None):
    """Writes the per-file scores of ``ev`` as CSV to ``scores`` and its plot
    to the image file ``plot`` (either may be None); returns the per-file
    table."""
    table = ev.get_scores()
    if scores:
        table.to_csv(scores, index=False)
    if plot:
        ev.plot().savefig(plot, dpi=120, bbox_inches="tight")
    return table
