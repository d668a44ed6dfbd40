"""AudioEvaluate's state and workflow: construction, ``eval``, the report and
the per-file rows, in both of its modes (the specified PESQ/STOI/SDR report
and chosen metrics), and the specified scorers.

The class is bound in ``vantor.Scorena``; its methods call the functions
here, and only these functions read or set an evaluator's attributes: the
specified public ones and one private record, ``_State``. A call builds its
new values first and assigns them together at the end, so a call that fails
leaves the evaluator as it was.

The native measures run in ``vantor.Scorena``; the measuring of chosen
metrics (the PESQ helpers, executors) is ``vantor.scoring``'s.
"""

import contextvars
import importlib
import math
import os
import platform
import subprocess
import sys
from collections import Counter
from collections.abc import Iterator
from pathlib import Path

from vantor.checks import ERROR, NO_REFERENCE, TRIM, check_length, check_metrics, flag, worker_count
from vantor.scoring import (
    BASE,
    COMPOSITES,
    ENH,
    MANIFEST_COLUMNS,
    PESQ_MODES,
    _Bar,
    _measure,
    _measure_on,
    _path_list,
    _reason_text,
    _scorena,
    _units,
    pesq_available,
)

# The specified metrics in report order: (name, status attribute, scorer, baseline attribute).
SPECIFIED = (
    ("PESQ", "pesq_status", "_AudioEvaluate__pesq_score", "base_pesq"),
    ("STOI", "stoi_status", "_AudioEvaluate__stoi_score", "base_stoi"),
    ("SDR", "sdr_status", "_AudioEvaluate__sdr_score", "base_sdr"),
)


class _State:
    """What an evaluator keeps beyond its specified attributes."""

    def __init__(self):
        self.rows = []  # per-file rows of every eval, for get_scores()
        self.notes = {}  # (method or "Baseline", metric): what its mean leaves out, or None
        self.pesq_program = None  # the ./pesq.exe found at construction
        self.cache = {}  # chosen metrics: baseline cells by (clean, noisy, their stat keys)
        self.length = ERROR
        self.executor = None
        self.chunk_size = None
        self.manifest = None  # built from a manifest: its snr and noise per pair
        self.personalized = False  # DNSMOS: the personalised P.835 model


def _state(ev):
    return ev._AudioEvaluate__state


# ---------------------------------------------------------------- construction


def init(
    ev, clean_list, noisy_list, metrics=None, executor=None, chunk_size=None, length=ERROR, dnsmos_personalized=False
):
    """Construction: the specified report (metrics None) or chosen metrics."""
    personalized = flag("dnsmos_personalized", dnsmos_personalized)
    if metrics is None:
        # The default report measures whole triples of one shape.
        if not (isinstance(length, str) and length == ERROR):
            check_length(length)
            raise ValueError("length: only used with metrics=[...]")
        if personalized:
            raise ValueError("dnsmos_personalized: only used with metrics=[...] naming a DNSMOS score")
        attrs, state = _specified_attributes(clean_list, noisy_list)
    else:
        attrs, state = _chosen_attributes(clean_list, noisy_list, metrics, length)
        state.personalized = personalized
    if executor is not None or chunk_size is not None:
        state.executor, state.chunk_size = _check_executor(attrs["metrics"] is not None, executor, chunk_size)
    for name, value in attrs.items():  # in the specified order
        setattr(ev, name, value)
    ev._AudioEvaluate__state = state


def _specified_attributes(clean_list, noisy_list):
    state = _State()
    # Both measures are part of this module: always available, nothing to install.
    sdr = stoi = True
    pesq = False
    if str(platform.system()) == "Linux":
        _scorena().warn("PESQ only run on Windows platform.")
    else:
        pesq = bool(os.path.isfile("./pesq.exe"))
        # The program that runs later is the one found now, wherever the
        # working directory moves in between.
        if pesq:
            state.pesq_program = os.path.abspath("./pesq.exe")
    scores = {"Enh_method": []}
    for name, on in (("PESQ", pesq), ("STOI", stoi), ("SDR", sdr)):
        if on:
            scores[name] = []
    attrs = {
        "enhanced_list": None,
        "clean_list": clean_list,
        "noisy_list": noisy_list,
        "sdr_status": sdr,
        "stoi_status": stoi,
        "pesq_status": pesq,
        "score_dict": scores,
        "metrics": None,
    }
    return attrs, state


def _chosen_attributes(clean_list, noisy_list, metrics, length):
    """Construction with chosen metrics: the lists are checked before anything is kept."""
    names = check_metrics(metrics)
    length = check_length(length)
    # An iterator (a glob, a generator) is read once here: every eval then
    # pairs the same files.
    if isinstance(clean_list, Iterator):
        clean_list = list(clean_list)
    if isinstance(noisy_list, Iterator):
        noisy_list = list(noisy_list)
    if clean_list is None:
        # Without references only the metrics that score a file alone.
        need = [m for m in names if m not in NO_REFERENCE]
        if need:
            raise TypeError(
                f"clean_list: give a list of files, not NoneType: {', '.join(need)} need clean references "
                f"(only {', '.join(NO_REFERENCE)} score without)"
            )
    clean = _path_list(clean_list, "clean_list") if clean_list is not None else None
    noisy = _path_list(noisy_list, "noisy_list")
    if not noisy:
        raise ValueError("noisy_list is empty")
    if clean is not None and len(clean) != len(noisy):
        raise ValueError(
            f"clean_list has {len(clean)} files, noisy_list {len(noisy)}: give one clean file per noisy file"
        )
    # The composites are built from wideband PESQ: without the package, none.
    needs_pesq = (*PESQ_MODES, *COMPOSITES)
    if any(m in needs_pesq for m in names) and not pesq_available():
        _scorena().warn("No PESQ: the 'pesq' package is missing; install the extra with pip install vantor[pesq]")
        names = tuple(m for m in names if m not in needs_pesq)
    if any(m in NO_REFERENCE for m in names):
        from vantor import dnsmos

        if not dnsmos.check_extra():
            names = tuple(m for m in names if m not in NO_REFERENCE)
    state = _State()
    state.length = length
    attrs = {
        "enhanced_list": None,
        "clean_list": clean_list,
        "noisy_list": noisy_list,
        "sdr_status": any(m in ("SDR", "SI-SDR") for m in names),
        "stoi_status": any(m in ("STOI", "ESTOI") for m in names),
        "pesq_status": any(m in PESQ_MODES for m in names),
        "score_dict": {"Enh_method": [], **{m: [] for m in names}},
        "metrics": names,
    }
    return attrs, state


def _check_executor(chosen, executor, chunk_size):
    """Where ``eval`` scores: None in this process, else chunks of files on
    ``executor`` (chosen metrics only: the default report is measured here)."""
    if executor is None:
        if chunk_size is not None:
            raise ValueError("chunk_size: only used with an executor")
        return None, None
    if not chosen:
        raise ValueError("executor: name the metrics too (metrics=[...]); the default report runs in this process")
    if not callable(getattr(executor, "submit", None)):
        raise TypeError(f"executor: expected a concurrent.futures-style executor, got {type(executor).__name__}")
    if chunk_size is not None and (isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < 1):
        raise ValueError(f"chunk_size must be a positive integer, got {chunk_size!r}")
    return executor, chunk_size


def attach_manifest(ev, rows):
    """Rows of the manifest an evaluator was built from, one dict (snr,
    noise) per pair, carried into get_scores()."""
    _state(ev).manifest = rows


# --------------------------------------------------------------------- pairing


def pair_by_stem(noisy, enhanced):
    """Positions in `enhanced` for each noisy file: the first file of the same stem."""
    first = {}
    for k, p in enumerate(enhanced):
        first.setdefault(Path(p).stem, k)
    positions = []
    for i, p in enumerate(noisy):
        stem = Path(p).stem
        if stem not in first:
            raise ValueError(f"enhanced_list has no file with the stem {stem!r} of noisy_list[{i}]")
        positions.append(first[stem])
    return positions


def pairing_warning(scored, noisy_count, enhanced_count, positions):
    """The one warning for files the specified pairing leaves out or uses twice, or None."""
    parts = []
    unscored = noisy_count - scored
    if unscored > 0:
        parts.append(f"{unscored} noisy file{'s' if unscored != 1 else ''} not scored: the clean list is shorter")
    twice = len(positions) - len(set(positions))
    if twice:
        left = enhanced_count - len(set(positions))
        parts.append(
            f"{twice} enhanced file{'s' if twice != 1 else ''} paired twice and {left} not scored: noisy stems repeat"
        )
    return "; ".join(parts) or None


_HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def _type_name(t):
    """A type's name as this message has always given it: module-qualified
    for classes defined in Python, bare for built-in types."""
    name = t.__name__
    if t.__flags__ & _HEAPTYPE:
        module = getattr(t, "__module__", None)
        if isinstance(module, str):
            name = f"{module}.{name}"
    return name


def _stem(p, arg, i):
    """The stem of item i of a list argument; anything without one is refused
    naming the argument (the specified pairing needs path objects)."""
    if not hasattr(p, "stem"):
        raise TypeError(
            f"{arg}[{i}] is a {_type_name(type(p))}, not a path object: pass pathlib.Path items (pairing uses their stem)"
        )
    return p.stem


# ----------------------------------------------------------------- evaluating


class _Pending:
    """An eval in progress: the enhanced files its scorers measure, and the
    per-file scores they hand back for the per-file table."""

    def __init__(self, ev, enhanced):
        self.ev = ev
        self.enhanced = enhanced
        self.files = {}  # metric: (clean paths, baselines, enhanced scores, reasons)


# The eval running in this thread or task, if any.
_PENDING = contextvars.ContextVar("vantor_evaluator_pending", default=None)


def _pending(ev):
    p = _PENDING.get()
    return p if p is not None and p.ev is ev else None


def triples(ev):
    """The (clean, noisy, enhanced) triples the specified scorers measure:
    inside eval, its newly paired enhanced files; otherwise ``enhanced_list``."""
    clean, noisy = ev.clean_list, ev.noisy_list
    p = _pending(ev)
    enhanced = p.enhanced if p is not None else ev.enhanced_list
    return zip(clean, noisy, enhanced)


def eval(ev, method, enhanced_list):
    if getattr(ev, "metrics", None) is not None:
        _eval_chosen(ev, method, enhanced_list)
    else:
        _eval_specified(ev, method, enhanced_list)


def _round4_even(v):
    """Four decimals, ties to even, as the specified report rounds: a NaN or
    inf stays itself, and a zero keeps its sign."""
    if not math.isfinite(v):
        return v
    scaled = v * 1e4
    return math.copysign(float(round(scaled)), scaled) / 1e4


def _eval_specified(ev, method, enhanced_list):
    given = list(enhanced_list)
    stems = [_stem(p, "enhanced_list", i) for i, p in enumerate(given)]
    noisy = ev.noisy_list
    same_count = len(noisy) == len(stems)  # counted under -O too
    assert same_count, "Check number of files"
    positions = [stems.index(_stem(p, "noisy_list", i)) for i, p in enumerate(noisy)]
    ordered = [given[k] for k in positions]
    # The specified pairing leaves files out silently: say how many.
    clean = ev.clean_list
    scored = min(len(noisy), len(clean) if hasattr(clean, "__len__") else len(noisy))
    message = pairing_warning(scored, len(noisy), len(given), positions)
    if message is not None:
        _scorena().warn(message)

    pending = _Pending(ev, ordered)
    token = _PENDING.set(pending)
    try:
        results = {}
        for name, status, scorer, _ in SPECIFIED:
            if getattr(ev, status):
                results[name] = getattr(ev, scorer)()
    finally:
        _PENDING.reset(token)

    table = ev.score_dict
    method_col = table["Enh_method"]
    columns, bases, means = {}, {}, {}
    for name in results:
        columns[name] = table[name]
        bases[name] = results[name][0]
        means[name] = _round4_even(float(results[name][1]))
    rows, notes, said = _specified_rows(ev, method, pending.files)

    ev.enhanced_list = ordered
    for name, _, _, attr in SPECIFIED:
        setattr(ev, attr, bases[name] if name in results else [])
    method_col.append(method)
    for name in results:
        columns[name].append(means[name])
    state = _state(ev)
    state.rows.extend(rows)
    state.notes.update(notes)
    if said:
        _scorena().cya("\n".join(said))


def _specified_rows(ev, method, file_scores):
    """Per-file rows and left-out notes of a specified-mode eval, and the note
    lines to print: file_scores maps a metric to (clean paths, baselines,
    enhanced scores, reasons)."""
    metrics = [m for m in ev.score_dict if m != "Enh_method"]
    count = max((len(v[0]) for v in file_scores.values()), default=0)
    rows = []
    for i in range(count):
        row = {"method": method, "wave": None, "index": i}
        errors = []
        for m in metrics:
            b = e = math.nan
            if m in file_scores and i < len(file_scores[m][0]):
                clean, bl, el, why = file_scores[m]
                row["wave"] = os.path.basename(os.fspath(clean[i]))
                b, e = bl[i], el[i]
                if why[i]:
                    errors.append(_reason_text(m, why[i]))
            row[BASE + m], row[ENH + m] = b, e
        row["error"] = "; ".join(errors)
        rows.append(row)
    # The printed means pair the rows: a NaN on either side leaves the row out of both.
    notes, said = {}, []
    for m, (_, bl, el, why) in file_scores.items():
        bl, el = [float(v) for v in bl], [float(v) for v in el]
        notes[("Baseline", m)] = left_out_note("Baseline", m, bl, why, partner=el, partner_why="enhanced not measured")
        notes[(str(method), m)] = left_out_note(str(method), m, el, why, partner=bl)
        said += [notes[(w, m)] for w in (str(method), "Baseline") if notes[(w, m)]]
    return rows, notes, said


# ------------------------------------------------------- the specified scorers


def _keep_files(ev, metric, clean, base, enh, reasons):
    """The per-file scores of a scorer run, for the eval that called it."""
    p = _pending(ev)
    if p is not None:
        p.files[metric] = (clean, base, enh, reasons)


def _summarise(base, enh, metric, head, printer):
    """The means over the rows with no missing cell, printed as a two-row
    pandas Series, as the report's users know it."""
    import pandas as pd

    sb = se = 0.0  # summed in row order, as the means have always been
    n = 0
    for b, e in zip(base, enh):
        if math.isnan(b) or math.isnan(e):
            continue
        sb += b
        se += e
        n += 1
    mb, me = (sb / n, se / n) if n else (math.nan, math.nan)
    series = pd.Series([mb, me], index=[f"Baseline-{metric}", f"Enhance-{metric}"], dtype="float64")
    getattr(_scorena(), printer)(head + str(series))
    return mb, me


def _caller_level():
    """The stack level of the first frame outside this module, seen from the
    function that calls this: where the caller called eval or a scorer."""
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_globals.get("__name__") == __name__:
        frame, level = frame.f_back, level + 1
    return level


def native_score(ev, metric):
    """``__stoi_score`` / ``__sdr_score``: classic STOI or BSS Eval SDR of the
    triples, natively on the thread pool."""
    Scorena = _scorena()
    Scorena.pur(f"==== Evaluate {metric} ====")
    items = list(triples(ev))
    # The measures' warnings point at the caller's line, as they always have.
    base, enh, reasons = Scorena._score_triples(metric, items, _caller_level())
    _keep_files(ev, metric, [t[0] for t in items], base, enh, reasons)
    return _summarise(base, enh, metric, f"{metric.lower()}_mean:\n", "cya")


def _run_program(program, reference, degraded):
    # An argument list, no shell: names with blanks or shell characters
    # reach the program intact and are never executed.
    return subprocess.run([program, "+16000", reference, degraded], stdout=subprocess.PIPE).stdout


def pesq_score(ev):
    """``__pesq_score``: the reference program once per (clean, degraded) pair."""
    from tqdm.auto import tqdm

    Scorena = _scorena()
    Scorena.pur("==== Evaluate PESQ ====")
    program = _state(ev).pesq_program
    if program is None:
        program = os.path.abspath("pesq.exe")
    base, enh, clean, reasons = [], [], [], []
    items = triples(ev)
    bar = tqdm()
    try:
        for t in items:
            clean.append(t[0])
            c, nz, en = os.fspath(t[0]), os.fspath(t[1]), os.fspath(t[2])
            out_base = _run_program(program, c, nz)
            out_enh = _run_program(program, c, en)
            b = Scorena._parse_pesq_output(out_base)
            e = Scorena._parse_pesq_output(out_enh)
            if b is None or e is None:
                deg = en if b is not None else nz
                raise RuntimeError(f"pesq.exe printed nothing for the clean file {c} and {deg}")
            unparsed = math.isnan(b) or math.isnan(e)
            reasons.append("pesq.exe printed no score" if unparsed else "")
            if unparsed:
                b = e = math.nan
            base.append(b)
            enh.append(e)
            bar.update(1)
    finally:
        bar.close()
    _keep_files(ev, "PESQ", clean, base, enh, reasons)
    return _summarise(base, enh, "PESQ", "pesq_mean:\n", "cya")


def pesq_score_v2(ev):
    """``__pesq_score_v2``: the pypesq package on the samples as stored."""
    from tqdm.auto import tqdm

    pesq = importlib.import_module("pypesq").pesq
    Scorena = _scorena()
    base, enh = [], []
    items = triples(ev)
    bar = tqdm()
    try:
        for t in items:
            c = Scorena._read_stored(t[0])
            nz = Scorena._read_stored(t[1])[1]
            en = Scorena._read_stored(t[2])[1]
            base.append(float(pesq(c[1], nz, c[0], "wb")))
            enh.append(float(pesq(c[1], en, c[0], "wb")))
            bar.update(1)
    finally:
        bar.close()
    return _summarise(base, enh, "PESQ", "pesq_mean:\n", "blu")


# ------------------------------------------------------------- chosen metrics


def _stat_key(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _mean_pair(base, enh):
    """Means of both columns over the rows where neither is missing."""
    kept = [(b, e) for b, e in zip(base, enh) if not (math.isnan(b) or math.isnan(e))]
    if not kept:
        return math.nan, math.nan
    return sum(b for b, _ in kept) / len(kept), sum(e for _, e in kept) / len(kept)


def _mean(values):
    kept = [v for v in values if not math.isnan(v)]
    return sum(kept) / len(kept) if kept else math.nan


def _round4(v):
    # inf stays inf: a score of a file against itself
    return float(round(v * 1e4) / 1e4) if math.isfinite(v) else v


def _kind(reason):
    """A reason without the file or figures it names, to count alike ones."""
    return reason.split(": ", 1)[0] if reason else "no score"


def left_out_note(label, metric, values, reasons, partner=None, partner_why="baseline not measured"):
    """What a mean leaves out, as one line, or None when it takes every file:
    ``m STOI: 2 of 10 left out: file holds NaN/inf samples (2)``, and whether
    infinite scores made the mean infinite. ``partner``: the other column of
    a paired mean, its NaN rows left out with ``partner_why``."""
    n = len(values)
    kinds = Counter()
    for i, v in enumerate(values):
        if math.isnan(v):
            kinds[_kind(reasons[i])] += 1
        elif partner is not None and math.isnan(partner[i]):
            kinds[partner_why] += 1
    parts = []
    k = sum(kinds.values())
    if k:
        parts.append(f"{k} of {n} left out: " + ", ".join(f"{why} ({c})" for why, c in kinds.most_common()))
    infinite = sum(1 for v in values if math.isinf(v))
    if infinite:
        parts.append(f"{infinite} of {n} scored inf, so the mean is")
        kept = [
            v for i, v in enumerate(values) if not math.isnan(v) and (partner is None or not math.isnan(partner[i]))
        ]
        parts[-1] += f" {sum(kept) / len(kept) if kept else math.nan}"
    return f"{label} {metric}: " + "; ".join(parts) if parts else None


def _eval_chosen(ev, method, enhanced_list):
    metrics = ev.metrics
    state = _state(ev)
    clean = _path_list(ev.clean_list, "clean_list") if ev.clean_list is not None else None
    noisy = _path_list(ev.noisy_list, "noisy_list")
    given = list(enhanced_list) if enhanced_list is not None else None
    enhanced = _path_list(given, "enhanced_list")
    if clean is not None and len(clean) != len(noisy):
        raise ValueError(
            f"clean_list has {len(clean)} files, noisy_list {len(noisy)}: give one clean file per noisy file"
        )
    if len(enhanced) != len(noisy):
        raise ValueError(f"enhanced_list has {len(enhanced)} files, noisy_list {len(noisy)}")
    positions = pair_by_stem(noisy, enhanced)
    message = pairing_warning(len(noisy), len(noisy), len(enhanced), positions)
    ordered = [enhanced[k] for k in positions]
    # Metrics against a reference, and those that score each file alone.
    paired = tuple(m for m in metrics if m not in NO_REFERENCE)
    alone = tuple(m for m in metrics if m in NO_REFERENCE)
    Scorena = _scorena()
    if paired:
        shapes = Scorena._check_rates(list(zip(clean, noisy, ordered)))
    else:
        # Each file on its own: there, readable audio, any rate.
        Scorena._check_rates([[p] for p in noisy + ordered])
        shapes = None
    length = state.length

    cache = state.cache
    refs = clean if paired else [None] * len(noisy)
    keys = [(c, n, _stat_key(c) if c is not None else None, _stat_key(n)) for c, n in zip(refs, noisy)]
    fresh = [i for i, k in enumerate(keys) if k not in cache]
    fresh_set = set(fresh)
    sets = [(refs[i], ([noisy[i]] if i in fresh_set else []) + [ordered[i]]) for i in range(len(noisy))]
    files = [d for _, degs in sets for d in degs]

    if message:
        Scorena.warn(message)
    Scorena.pur(f"==== Evaluate {', '.join(metrics)} ====")
    paired_units = len(sets) * _units(paired)
    bar = _Bar(paired_units + (len(files) if alone else 0))
    try:
        values = [{} for _ in files]
        reasons = [{} for _ in files]
        if paired:
            if state.executor is None:
                values, reasons = _measure(sets, paired, worker_count(), bar, length)
            else:
                values, reasons = _measure_on(state.executor, sets, paired, bar, state.chunk_size, length)
        if alone:
            cells = _measure_alone(state, files, alone, lambda n: bar.to(paired_units + n))
            for v, r, (cv, cr) in zip(values, reasons, cells):
                v.update(cv)
                r.update(cr)
    finally:
        bar.close()

    base, enh, k = [], [], 0
    new_cache = {}
    for i in range(len(noisy)):
        if i in fresh_set:
            new_cache[keys[i]] = (values[k], reasons[k])
            k += 1
        base.append(new_cache.get(keys[i]) or cache[keys[i]])
        enh.append((values[k], reasons[k]))
        k += 1

    # The method's mean pairs its files with measured baselines, as it always
    # has; the Baseline is every pair's own, whatever a method's files hold.
    means = {m: _mean_pair([b[0][m] for b in base], [e[0][m] for e in enh]) for m in metrics}
    notes = {}
    label = str(method)
    for m in metrics:
        bv, br = [b[0][m] for b in base], [b[1][m] for b in base]
        ev_, er = [e[0][m] for e in enh], [e[1][m] for e in enh]
        means[m] = (_mean(bv), means[m][1])
        notes[("Baseline", m)] = left_out_note("Baseline", m, bv, br)
        notes[(label, m)] = left_out_note(label, m, ev_, er, partner=bv)
    differ = _length_note(label, shapes, length) if shapes is not None else None
    notes[(label, "length")] = differ
    names = clean if clean is not None else noisy
    rows = []
    for i in range(len(noisy)):
        row = {"method": method, "wave": os.path.basename(names[i]), "index": i}
        for m in metrics:
            row[BASE + m], row[ENH + m] = base[i][0][m], enh[i][0][m]
        row["error"] = "; ".join(_row_errors(metrics, base[i][1], enh[i][1]))
        rows.append(row)

    ev.enhanced_list = [given[k] for k in positions]
    ev.base_scores = {m: means[m][0] for m in metrics}
    ev.base_pesq = ev.base_scores.get("PESQ", [])
    ev.base_stoi = ev.base_scores.get("STOI", [])
    ev.base_sdr = ev.base_scores.get("SDR", [])
    ev.score_dict["Enh_method"].append(method)
    for m in metrics:
        ev.score_dict[m].append(_round4(means[m][1]))
    cache.update(new_cache)
    state.notes.update(notes)
    state.rows.extend(rows)

    import pandas as pd

    table = pd.DataFrame({m: list(means[m]) for m in metrics}, index=["Baseline", "Enhance"])
    said = [state.notes[(w, m)] for w in (label, "Baseline") for m in metrics if state.notes[(w, m)]]
    said += [differ] if differ else []
    Scorena.cya(f"scores_mean:\n{table}" + "".join("\n" + line for line in said))


def _measure_alone(state, files, metrics, done):
    """The reference-free cells of ``files`` (DNSMOS): per file (values,
    reasons), in this process on cpu_cores threads or in chunks on the
    evaluator's executor."""
    from vantor import dnsmos

    if state.executor is None:
        return dnsmos.measure(files, metrics, personalized=state.personalized, workers=worker_count(), done=done)
    from vantor.executors import run_chunks

    count = [0]

    def progress(n):
        count[0] += n
        done(count[0])

    return run_chunks(
        dnsmos.measure_chunk,
        [os.path.abspath(f) for f in files],  # workers elsewhere have other working folders
        state.executor,
        args=(list(metrics), state.personalized),
        chunk_size=state.chunk_size,
        min_chunk=4,
        progress=progress,
    )


def _row_errors(metrics, base, enh):
    """The error cell of one row: each reason with its column; the DNSMOS
    scores of a file share theirs, said once per side."""
    out, said = [], set()
    for m in metrics:
        for side, why in ((BASE, base[m]), (ENH, enh[m])):
            if not why:
                continue
            if m in NO_REFERENCE:
                if (side, why) in said:
                    continue
                said.add((side, why))
                out.append(_reason_text(side + "DNSMOS", why))
            else:
                out.append(_reason_text(side + m, why))
    return out


def _length_note(label, shapes, length):
    """How many files of a method differ in length from their reference and
    what was done about it, or None."""
    if length == ERROR:
        return None  # those pairs are NaN, counted with the left-out ones
    n = len(shapes)
    differ = sum(1 for c, _, e in shapes if c[0] != e[0] and c[1] == e[1])
    if not differ:
        return None
    done = "cut to the shorter" if length == TRIM else "the shorter extended with zeros"
    return f"{label}: {differ} of {n} enhanced files differ in length from their reference: {done}"


# --------------------------------------------------------------------- reports


def notes(ev):
    """The lines that say what the report's means leave out, methods in eval
    order, the Baseline last."""
    kept = _state(ev).notes
    lines = [v for (who, _), v in kept.items() if v and who != "Baseline"]
    lines += [v for (who, _), v in kept.items() if v and who == "Baseline"]
    return lines


def annotate(ev, report):
    """The report with ``attrs["left_out"]``: the lines of notes(ev)."""
    report.attrs["left_out"] = notes(ev)
    return report


def get_df(ev):
    """The report: one row per method and a "Baseline" row (added again by
    every call), or an empty list when no baseline is stored."""
    if getattr(ev, "metrics", None) is not None:
        return _get_df_chosen(ev)
    bases = {name: getattr(ev, attr) for name, _, _, attr in SPECIFIED}
    # Only the empty list means "did not run": a mean of zero is a score.
    kept = {name: b for name, b in bases.items() if not (isinstance(b, list) and len(b) == 0)}
    if not kept:
        return []
    table = ev.score_dict
    columns, values = {}, {}
    for name, b in kept.items():
        columns[name] = table[name]
        values[name] = _round4_even(float(b))
    method_col = table["Enh_method"]
    import pandas as pd

    method_col.append("Baseline")
    for name in kept:
        columns[name].append(values[name])
    return annotate(ev, pd.DataFrame(table))


def _get_df_chosen(ev):
    """The report of the chosen-metrics mode: method rows and a "Baseline" row."""
    import pandas as pd

    bases = getattr(ev, "base_scores", None)
    if not bases:
        return []
    ev.score_dict["Enh_method"].append("Baseline")
    for m in ev.metrics:
        ev.score_dict[m].append(_round4(bases[m]))
    return annotate(ev, pd.DataFrame(ev.score_dict))


def get_scores(ev):
    """One row per (method, clean wave): method, wave, Baseline-M and
    Enhance-M per metric, error, and the manifest's snr and noise when built
    from one."""
    import pandas as pd

    state = _state(ev)
    metrics = list(ev.metrics) if getattr(ev, "metrics", None) else [m for m in ev.score_dict if m != "Enh_method"]
    columns = ["method", "wave"] + [s + m for m in metrics for s in (BASE, ENH)] + ["error"]
    manifest = state.manifest
    if manifest is not None:
        columns += list(MANIFEST_COLUMNS)
    table = pd.DataFrame(
        [
            {
                **{c: r.get(c, math.nan) for c in columns if c not in MANIFEST_COLUMNS},
                **({c: manifest[r["index"]].get(c) for c in MANIFEST_COLUMNS} if manifest is not None else {}),
            }
            for r in state.rows
        ],
        columns=columns,
    )
    for m in metrics:
        for s in (BASE, ENH):
            table[s + m] = table[s + m].astype("float64")
    table["error"] = table["error"].fillna("").astype(str)
    return table


def file_positions(ev):
    """Each get_scores() row's position in the evaluator's file lists (an
    eval's rows run 0, 1, ...): what pairs the rows of two methods."""
    return [r["index"] for r in _state(ev).rows]
