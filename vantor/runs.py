"""Data-set runs as data: the plan of a Synthesizer run as a DataFrame, and its
rendering into wave files with a manifest of what was written.

``Synthesizer.plan`` and ``Synthesizer.render`` call ``plan`` and ``render``
here. A plan is pure data (absolute paths, SNRs, noise offsets, seeds), so the
same plan renders the same bytes on any machine, with any worker count and
in any shards. ``render_rows`` renders one chunk of rows in any process and
returns its manifest rows; it writes no manifest itself. The records a
render keeps (manifest, journal) are vantor.records'; the temporary files a
killed render leaves are swept by vantor.temps.
"""

import itertools
import json
import operator
import os
import re
import types
import typing

import numpy as np
import pandas as pd

from vantor import draws, plan_features, records, segments
from vantor import splits as held_out
from vantor.checks import (
    ACTIVE,
    CLIPPING,
    DRAW,
    DRY,
    FAILED,
    LEVEL_UNITS,
    LOOP,
    MIXTURE,
    MODES,
    NOISE_OFFSETS,
    ON_ERROR,
    POWER,
    RAISE,
    RANDOM,
    RECORD,
    REGULAR,
    RMS,
    SATURATE,
    SNR_LEVELS,
    START,
    WRITTEN,
    choice,
    flag,
    resample_rate,
    snr_value,
    snr_values,
)
from vantor.checks import cpu_cores as check_cores
from vantor.checks import seed as check_seed
from vantor.records import MEASURED_COLUMNS, PLAN_COLUMNS, RECORDED, REQUIRED_COLUMNS, TARGET_COLUMNS
from vantor.render_lock import open_own, render_lock
from vantor.temps import remove_stale_temps, temp_owner

__all__ = ["plan", "render", "render_rows"]

# Rows handed to the native side at a time: bounds its memory, not its speed.
BLOCK_ROWS = 8192
# The levels a plan may ask for, in dBFS or LUFS.
MIN_LEVEL, MAX_LEVEL = -100.0, 0.0


def _mixara():
    from vantor import Mixara

    return Mixara


# ------------------------------------------------------------------ plan


def _probability(p, name="p_silence"):
    try:
        return float(p)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, got {p!r}") from None


def _run_rate(rate=None, name="rate"):
    """The run rate: ``rate`` when given, else CoreConfig's resample rate."""
    if rate is None:
        from vantor.Setora import CoreConfig

        return resample_rate(CoreConfig.waveform["resample_rate"])
    return resample_rate(rate, name)


class PlanInputs(typing.NamedTuple):
    """One set of inputs a plan's rows are made from: lists of file paths
    (str, as given)."""

    cleans: list
    noises: list
    rirs: list = []


class _Streams:
    """The random streams of one plan. ``clean``, ``silence`` and ``row`` are
    the integer draws plans have always used (numpy's global generator when
    the seed is None); ``gen(name)`` is the Generator of one further use,
    spawned after those three in a fixed order, so that one keyword's draws
    do not move when another keyword is added."""

    EXTRA = (
        "draw_clean",
        "noises",
        "snr",
        "level",
        "rir",
        "noise_offset",
        "noise_parts",
        "rate",
        "clip",
        "bandwidth",
        "codec",
        "loss",
        "segments",
        "splits",
    )

    def __init__(self, seed):
        if seed is None:
            self.clean = self.silence = self.row = np.random.randint  # numpy's global generator, as syn draws
        else:
            streams = [np.random.default_rng(s) for s in np.random.SeedSequence(seed).spawn(3)]
            self.clean, self.silence, self.row = (r.integers for r in streams)
        self._entropy = seed
        self._gens = {}

    def gen(self, name):
        """The Generator of use ``name`` (one of EXTRA): the same object on
        every call, so that later draws go on where earlier ones stopped."""
        if name not in self._gens:
            if self._entropy is None:  # without a seed: drawn once from numpy's global generator
                self._entropy = int(np.random.randint(0, np.iinfo(np.int64).max, dtype=np.int64))
            key = (3 + self.EXTRA.index(name),)
            self._gens[name] = np.random.default_rng(np.random.SeedSequence(self._entropy, spawn_key=key))
        return self._gens[name]


def plan(
    syn,
    mode=REGULAR,
    *,
    add_clean=False,
    rdn_choice=None,
    is_silence=False,
    p_silence=0.02,
    seed=None,
    noise_offset=START,
    snr_level=POWER,
    n_rows=None,
    snr=None,
    level=None,
    level_unit=RMS,
    rir=None,
    p_reverb=1.0,
    rir_channel=0,
    target=DRY,
    early_ms=50.0,
    snr_ref=MIXTURE,
    reverb_noise=False,
    n_noises=1,
    noise_fill=LOOP,
    clip=None,
    bandwidth=None,
    codec=None,
    packet_loss=None,
    rate=None,
    run_rate=None,
    segment_s=None,
    gap_s=0,
    splits=None,
    split_by=held_out.SPEAKER,
    speaker_pattern=None,
):
    """The jobs ``syn(mode, ...)`` would run, as a DataFrame (see Synthesizer.plan
    for the keywords and columns).

    ``run_rate``: the run rate in Hz the noise offsets and lengths are taken
    at (None: CoreConfig's resample rate), for callers that set it per run.

    ``segment_s``: seconds of every output (None: each clean file whole),
    its clean file joined with further ones drawn from the same list (see
    vantor.segments); ``gap_s``: seconds of zeros between joined files.
    ``splits``: ``{name: fraction}`` of held-out splits (None: one set);
    ``split_by``: "speaker", "file", "noise" or a list of them, the groups
    no two splits share; ``speaker_pattern``: a regular expression whose
    first group, searched in the clean path, is the speaker (None: the
    clean file's folder name). See vantor.splits."""
    opts = _plan_options(
        syn,
        mode,
        add_clean=add_clean,
        rdn_choice=rdn_choice,
        is_silence=is_silence,
        p_silence=p_silence,
        seed=seed,
        noise_offset=noise_offset,
        snr_level=snr_level,
        n_rows=n_rows,
        snr=snr,
        level=level,
        level_unit=level_unit,
        rir=rir,
        p_reverb=p_reverb,
        rir_channel=rir_channel,
        target=target,
        early_ms=early_ms,
        snr_ref=snr_ref,
        reverb_noise=reverb_noise,
        n_noises=n_noises,
        noise_fill=noise_fill,
        clip=clip,
        bandwidth=bandwidth,
        codec=codec,
        packet_loss=packet_loss,
        rate=rate,
        run_rate=run_rate,
        segment_s=segment_s,
        gap_s=gap_s,
        splits=splits,
        split_by=split_by,
        speaker_pattern=speaker_pattern,
    )
    inputs = PlanInputs(
        cleans=[os.fspath(c) for c in syn.cleanWaves],
        noises=[os.fspath(n) for n in syn.noiseWaves],
        rirs=opts.rir_files or [],
    )
    folder = os.path.join(os.path.abspath(os.fspath(syn.noisyPath)), "")
    if opts.splits is None:
        df = _plan_rows(inputs, folder, opts, _Streams(opts.seed))
    else:
        df = _split_rows(inputs, folder, opts, _Streams(opts.seed))
    # The folder the plan was made for: render refuses rows outside it.
    df.attrs["output_folder"] = folder.rstrip("/") or "/"
    return df


def _plan_options(syn, mode, **kw):
    """The plan's keywords checked, before anything is read or drawn: a
    namespace of the values the rows are made with."""
    o = types.SimpleNamespace(**kw)
    o.mode = DRAW if mode == DRAW else MODES[choice("mode", mode, (*MODES, DRAW))]
    choice("noise_offset", o.noise_offset, NOISE_OFFSETS)
    choice("snr_level", o.snr_level, SNR_LEVELS)
    o.seed = check_seed(o.seed)
    o.drawn = o.mode == DRAW
    if o.drawn:
        if o.n_rows is None:
            raise ValueError('mode="draw" needs n_rows=<number of rows>')
        for k in ("add_clean", "is_silence"):
            if getattr(o, k):
                raise ValueError(f'{k} does not go with mode="draw"')
        if o.rdn_choice:
            raise ValueError('rdn_choice does not go with mode="draw" (its rows draw their clean files)')
    elif o.n_rows is not None:
        raise ValueError('n_rows goes with mode="draw" only')
    if o.n_rows is not None:
        if isinstance(o.n_rows, (bool, np.bool_)) or not hasattr(type(o.n_rows), "__index__"):
            raise TypeError(f"n_rows must be an integer, got {o.n_rows!r}")
        o.n_rows = operator.index(o.n_rows)
        if o.n_rows < 0:
            raise ValueError(f"n_rows must not be negative, got {o.n_rows}")
    if o.is_silence:
        o.p_silence = _probability(o.p_silence)
    if o.rdn_choice:
        try:
            o.rdn_choice = operator.index(o.rdn_choice)
        except TypeError:
            raise TypeError(f"rdn_choice must be an integer or None, got {o.rdn_choice!r}") from None
    # The SNRs: a list is every value in the mode's order (the planner's
    # rule), anything else is drawn per row.
    o.snr_list = o.snr_dist = None
    if o.snr is None:
        o.snr_list = list(syn.snrRatio)
        if not o.snr_list:
            raise ValueError("snrRatio is empty: a plan needs at least one SNR")
    elif isinstance(o.snr, (list, tuple, np.ndarray)) and not o.drawn:
        if not len(o.snr):
            raise ValueError("snr is an empty list: a plan needs at least one SNR")
        o.snr_list = snr_values(o.snr, "snr")
    else:
        o.snr_dist = draws.parse("snr", o.snr)
        if o.snr_dist.form == "fixed" and not o.drawn:
            o.snr_list, o.snr_dist = snr_values([o.snr], "snr"), None
    if o.snr_list is not None and o.drawn:
        o.snr_dist = draws.parse("snr", snr_values(o.snr_list, "snr"))
    choice("level_unit", o.level_unit, LEVEL_UNITS)
    if o.level is not None:
        o.level = draws.parse("level", o.level)
        if o.level.support() != (None, None):
            o.level.check(MIN_LEVEL, MAX_LEVEL, why=f" ({o.level_unit})")
    o.run_rate = _run_rate(o.run_rate, "run_rate")
    if o.segment_s is not None:
        o.segment_s, o.gap_s = segments.check(o.segment_s, o.gap_s)
    elif o.gap_s != 0:
        raise ValueError("gap_s goes with segment_s (the gap between joined clean files)")
    if o.splits is not None:
        o.split_pairs = held_out.check_splits(o.splits)
        held_out.check_split_by(o.split_by)
    elif o.split_by != held_out.SPEAKER or o.speaker_pattern is not None:
        raise ValueError("split_by and speaker_pattern go with splits={name: fraction, ...}")
    plan_features.check(o)
    return o


def _plan_rows(inputs, folder, opts, streams):
    """The plan rows for one set of inputs (``PlanInputs``), their outputs in
    ``folder`` (ending in "/"), as a DataFrame: today's columns first, then
    those the keywords add. Draws from ``streams`` (``_Streams``)."""
    cleans = _choose_cleans(inputs.cleans, opts, streams)
    noises = list(inputs.noises)
    if not noises:
        raise ValueError("noiseWaves is empty: a plan needs at least one noise file")
    noise_abs = [os.path.abspath(n) for n in noises]
    if opts.drawn:
        if not cleans and opts.n_rows:
            raise ValueError("cleanWaves is empty: a plan needs at least one clean file")
        n = opts.n_rows
        ci = None
        ni = draws.distinct(streams.gen("noises"), len(noises), n, 1)[:, 0]
        silent = np.zeros(n, dtype=bool)
        snr_col = opts.snr_dist.draw(streams.gen("snr"), n)
        outputs = None  # named below, from the row's files
    else:
        # The planner syn() runs: names, picks and silence jobs; the copies
        # first, as syn makes them before mixing. A drawn SNR plans with one
        # SNR and names its rows without it.
        snr_ratio = opts.snr_list if opts.snr_dist is None else [0]
        outputs, ci, ni, si, silent, snrs = _mixara()._plan(
            opts.mode,
            cleans,
            noises,
            snr_ratio,
            folder,
            bool(opts.add_clean),
            opts.p_silence if opts.is_silence else None,
            streams.silence,
        )
        ci, ni = np.array(ci, dtype=np.int64), np.array(ni, dtype=np.int64)
        silent = np.array(silent, dtype=bool)
        n = len(outputs)
        snr_col = [float("nan") if s < 0 else 0 if q else snrs[s] for s, q in zip(si, silent)]
        if opts.snr_dist is not None:
            snr_col = np.array(snr_col, dtype=float)
            mixed = (ni >= 0) & ~silent
            snr_col[mixed] = opts.snr_dist.draw(streams.gen("snr"), int(mixed.sum()), cycle=True)
            outputs = _without_snr_text(outputs, ni, silent, snrs[0])
    columns = _clean_rows(cleans, ci, n, opts, streams)
    noise_col = np.array(noise_abs + [""], dtype=object)[ni]  # -1: a copy, no noise
    if outputs is None:
        outputs = _drawn_names(
            folder, columns["clean"], noise_col, getattr(opts, "first_row", 0), getattr(opts, "total_rows", n)
        )
    seeds = streams.row(0, np.iinfo(np.int64).max, size=n, dtype=np.int64)
    # Rows that write one file (a clean file drawn twice, silence jobs drawn
    # twice or from two SNRs of one pair) share the first one's seed, so they
    # write the same bytes and the file does not depend on which of them
    # finishes last.
    if len(set(outputs)) != n:
        seeds = pd.Series(seeds).groupby(pd.Series(outputs), sort=False).transform("first").to_numpy()
    rates = plan_features.row_rates(opts, streams, n)
    offsets = np.zeros(n, dtype=np.int64)
    noise_files = None
    if opts.noise_offset == RANDOM and n:
        mixed = ni >= 0
        if rates is None:
            lengths = _noise_lengths(noise_abs, opts.run_rate)[ni[mixed]]
        else:  # at each row's own rate
            noise_files = plan_features.Files(noise_abs, "noise")
            lengths = noise_files.lengths(ni[mixed], rates[mixed])
        # The row's own seed picks its offset, so a row can be redone alone.
        offsets[mixed] = seeds[mixed] % lengths
    # A name holds stems, SNR texts, row numbers and a clean suffix only: the
    # names are searched in full when an input's name may make one of
    # vantor's own (render searches every plan).
    names = [os.path.basename(c) for c in cleans]
    if (not opts.drawn and any(n[:1] == "." or n.startswith("manifest") for n in names)) or any(
        ".part-" in os.path.basename(n) for n in names + noises
    ):
        _refuse_own_names(outputs)
    df = pd.DataFrame(
        {
            "output": outputs,
            "clean": columns.pop("clean"),
            "noise": noise_col,
            "snr": snr_col,
            "silent": silent,
            "noise_offset": offsets,
            "seed": seeds,
            "snr_level": opts.snr_level,
        }
    )
    for k, v in columns.items():
        df[k] = v
    if opts.level is not None:
        level = opts.level.draw(streams.gen("level"), n, cycle=not opts.drawn)
        df["level"] = np.where(ni >= 0, level, np.nan)
        df["level_unit"] = opts.level_unit
    plan_features.add_columns(df, inputs, opts, streams, ni, rates, noise_files)
    return df


def _choose_cleans(cleans, opts, streams):
    """The clean files the rows are planned from: all of them, or the
    ``rdn_choice`` drawn (with repeats) from them."""
    if not opts.rdn_choice:
        return list(cleans)
    if opts.rdn_choice <= 0:
        return []
    return [cleans[i] for i in streams.clean(0, len(cleans), size=opts.rdn_choice).tolist()]


def _clean_rows(cleans, ci, n, opts, streams):
    """The clean speech of each of the n rows, as plan columns ({"clean":
    absolute paths}): the planner's picks ``ci`` (-1: none), or with
    mode="draw" (``ci`` None) one file drawn per row."""
    if ci is None:
        ci = streams.gen("draw_clean").integers(0, len(cleans), size=n) if n else np.zeros(0, dtype=np.int64)
    clean_abs = np.array([os.path.abspath(c) for c in cleans] + [""], dtype=object)
    columns = {"clean": clean_abs[ci]}
    if opts.segment_s is not None:
        # Planned rows of one clean file share its segment (its clean copy
        # holds the speech of its mixtures); drawn rows draw their own.
        gen = streams.gen("segments")
        columns.update(
            segments.segment_columns(
                cleans, ci, opts.segment_s, opts.gap_s, opts.run_rate, gen.integers, per_file=not opts.drawn
            )
        )
    return columns


def _split_rows(inputs, folder, opts, streams):
    """The plan of held-out splits (vantor.splits): each split's rows made
    from its own inputs into ``<folder><split>/``, from streams of its own,
    one split after the other, with a ``split`` column; the rows per split
    printed. In mode="draw" the splits share n_rows by their fractions."""
    # rdn_choice draws from the whole list; its files are then split.
    cleans = _choose_cleans(inputs.cleans, opts, streams)
    gen = streams.gen("splits")
    parts = held_out.split_inputs(
        cleans, inputs.noises, opts.splits, opts.split_by, opts.speaker_pattern, gen.permutation
    )
    names = [name for name, _, _ in parts]
    counts = held_out.row_counts(opts.n_rows, [f for _, f in opts.split_pairs]) if opts.drawn else [None] * len(parts)
    frames = []
    first = 0  # drawn rows are numbered across the splits: no two share a name
    for (name, c, n), rows, seed in zip(
        parts, counts, gen.integers(0, np.iinfo(np.int64).max, size=len(parts)).tolist()
    ):
        own = types.SimpleNamespace(
            **dict(vars(opts), n_rows=rows, rdn_choice=None, seed=seed, first_row=first, total_rows=opts.n_rows)
        )
        first += rows or 0
        frames.append(_plan_rows(inputs._replace(cleans=c, noises=n), f"{folder}{name}/", own, _Streams(seed)))
    for name, f in zip(names, frames):
        print(f"{name}: {len(f)}")
    return held_out.concat(frames, names)


def _stems(paths):
    """File names without their last suffix."""
    return [os.path.splitext(os.path.basename(p))[0] for p in paths]


def _drawn_names(folder, clean_col, noise_col, first=0, total=None):
    """The outputs of mode="draw": "<row>_<clean stem>_<noise stem>.wav",
    the row (from 0; a split's rows from ``first``, their place among the
    ``total`` rows of the plan) with at least six digits, so that names sort
    in row order and never repeat, not even across splits."""
    n = len(clean_col)
    if not n:
        return []
    width = max(6, len(str(max(n, total or 0) - 1)))
    # The row numbers' digits written as bytes, a column per digit.
    digits = (np.arange(first, first + n, dtype=np.int64)[:, None] // 10 ** np.arange(width - 1, -1, -1)) % 10 + ord(
        "0"
    )
    rows = digits.astype(np.uint8).view(f"S{width}").ravel().astype("U").astype(object)
    # Each (clean, noise) pair's tail made once.
    ci, cleans = pd.factorize(clean_col)
    ni, noises = pd.factorize(noise_col)
    pair, pairs = pd.factorize(ci.astype(np.int64) * len(noises) + ni)
    tails = np.array(
        [f"_{_stems([cleans[p // len(noises)]])[0]}_{_stems([noises[p % len(noises)]])[0]}.wav" for p in pairs],
        dtype=object,
    )
    return (folder + rows + tails[pair]).tolist()


def _without_snr_text(outputs, ni, silent, placeholder):
    """The planner's names of a plan with a drawn SNR, whose rows were
    planned at the one SNR ``placeholder``: "<clean>_<noise>.wav"."""
    mixed = np.flatnonzero((ni >= 0) & ~silent)
    if not len(mixed):
        return outputs
    first = outputs[mixed[0]]
    tail = first[first.rfind("_") :]  # "_<SNR text>.wav"
    out = list(outputs)
    for i in mixed.tolist():
        out[i] = outputs[i][: -len(tail)] + ".wav"
    return out


def _noise_lengths(noise_abs, rate):
    lengths = np.array(_mixara()._lengths(noise_abs, rate), dtype=np.int64)
    if (lengths == 0).any():
        empty = noise_abs[int(np.flatnonzero(lengths == 0)[0])]
        raise ValueError(f"noise file holds no samples: {empty}")
    return lengths


# ---------------------------------------------------------------- render


def render_rows(rows, options):
    """Renders a chunk of plan rows in this process; returns one manifest dict
    per row, in order (measured columns, status and error; no plan columns).

    ``rows``: a DataFrame (or dict of columns) with the plan columns, plus
    ``row`` (the index in the whole plan) and, for targets, ``clean_target``
    and ``noise_target``. ``options``: ``rate``, ``clipping``, ``on_error``,
    ``cpu_cores``, ``pool_max``, and optionally ``format`` (None: wav16),
    ``journal`` (a file appended
    with one line per written row) and ``progress`` (called with the number
    of newly finished rows). Module level and picklable, for executors.
    """
    cols = _render_columns(rows, options)
    keys = list(cols)
    return [dict(zip(keys, values)) for values in zip(*(c.tolist() for c in cols.values()))]


def _render_columns(rows, options):
    """The measured columns of `rows` as arrays, rendered block by block so
    that the native side holds one block of rows at a time."""
    rows = pd.DataFrame(rows) if not isinstance(rows, pd.DataFrame) else rows
    _refuse_unnamable(rows)
    n = len(rows)
    Mixara = _mixara()
    clipping = options.get("clipping", SATURATE)
    rate = int(options.get("rate", 0))
    pool_max = operator.index(options.get("pool_max", 200))
    noise = [x if isinstance(x, str) else "" for x in rows["noise"].tolist()]
    clean = rows["clean"].tolist()
    extras = _extras_for(rows)
    # Every read of the whole run counted first: a file stays decoded from
    # its first reader to its last, across blocks, and no longer.
    more, at = _extra_inputs(rows, rate, extras) if extras else ([], np.full(n, -1))
    # A segmented row reads its parts (counted with the extras), not its clean file.
    joined = extras.get("clean_parts") or itertools.repeat(())
    first = [(c, int(r), -1) for c, x, r, p in zip(clean, noise, at, joined) if x and not p]
    first += [(x, int(r), -1) for x, r in zip(noise, at) if x]
    reads = pd.Series(first + more, dtype=object).value_counts()
    keys = reads.index.tolist()
    cache = Mixara._RenderCache(
        rate,
        [k[0] for k in keys],
        reads.to_numpy().tolist(),
        rates=[k[1] for k in keys],
        channels=[k[2] for k in keys],
    )

    def column(name, default):
        return rows[name].tolist() if name in rows else [default] * n

    level = column("snr_level", POWER)
    columns = dict(
        out=rows["output"].tolist(),
        clean=clean,
        noise=noise,
        clean_target=column("clean_target", ""),
        noise_target=column("noise_target", ""),
        snr=np.asarray(rows["snr"], dtype=float).tolist(),
        silent=np.asarray(rows["silent"], dtype=bool).tolist(),
        active=[v == ACTIVE for v in level],
        offset=np.asarray(rows["noise_offset"], dtype=np.int64).tolist(),
        index=column("row", 0) if "row" in rows else list(range(n)),
        speech_target=column("speech_target", "") if "speech_target" in rows else None,
        extras=extras,
    )
    fixed = dict(
        rate=rate,
        clipping=clipping,
        record=options.get("on_error", RAISE) == RECORD,
        workers=max(1, operator.index(options.get("cpu_cores", 1))),
        use_pool=pool_max < 0 or n > pool_max,  # decided for the whole run, as syn decides
        journal=options.get("journal") or "",
        progress=options.get("progress"),
        format=options.get("format") or "wav16",
    )
    names = ("ok", "rate", "samples", "snr_measured", "noise_gain", "gain", "peak_dbfs", "clipped", "error")
    wanted = _extra_measured(rows.columns)
    got = {k: [] for k in names + wanted}
    for a in range(0, n, BLOCK_ROWS):
        block = {k: v[a : a + BLOCK_ROWS] if v is not None else None for k, v in columns.items() if k != "extras"}
        block["extras"] = {k: v[a : a + BLOCK_ROWS] for k, v in extras.items()}
        *measured, more = Mixara._render(cache, **block, **fixed)
        for k, v in zip(names, measured):
            got[k].append(np.asarray(v, dtype=object if k == "error" else None))
        for k in wanted:
            got[k].append(np.asarray(more[k]))

    def joined(k, dtype):
        return np.concatenate(got[k]).astype(dtype) if got[k] else np.zeros(0, dtype=dtype)

    ok = joined("ok", bool)
    extra_out = {k: joined(k, np.int64 if k in records.EXTRA_COUNTS else float) for k in wanted}
    return {
        **extra_out,
        "rate": joined("rate", np.int64),
        "samples": joined("samples", np.int64),
        "snr_measured": joined("snr_measured", float),
        "noise_gain": joined("noise_gain", float),
        "gain": joined("gain", float),
        "peak_dbfs": joined("peak_dbfs", float),
        "clipped": joined("clipped", np.int64),
        "clipping": np.full(n, clipping, dtype=object),
        "status": np.where(ok, WRITTEN, FAILED).astype(object),
        "error": joined("error", object),
    }


def _extras_for(rows):
    """The extra columns of normalised ``rows`` as the native render takes
    them: JSON parts parsed, the seed beside packet loss."""
    out = {}
    for c in records.extra_columns(rows.columns):
        if c == "split":
            continue
        v = rows[c]
        if c == "clean_parts" or c.startswith("noise_parts"):
            out[c] = _json_lists(v.tolist(), c, c == "clean_parts")
        elif v.dtype.kind == "f":
            out[c] = np.asarray(v, dtype=float).tolist()
        elif v.dtype.kind in "iu":
            out[c] = np.asarray(v, dtype=np.int64).tolist()
        else:
            out[c] = v.tolist()
    if "loss_rate" in out:
        out["seed"] = np.asarray(rows["seed"], dtype=np.int64).tolist()
    return out


def _extra_measured(columns):
    """The manifest columns measured for the extra plan columns among ``columns``."""
    columns = set(columns)
    out = []
    if "rir" in columns:
        out.append("direct_delay")
    if "level" in columns:
        out.append("level_measured")
    out += [f"snr_measured_{c[6:]}" for c in records.extra_columns(columns) if re.fullmatch(r"noise_\d+", c)]
    if "codec" in columns:
        out.append("codec_delay")
    return tuple(out)


def _shard_bounds(shard, total):
    if shard is None:
        return 0, total, ""
    try:
        i, n = shard
        i, n = operator.index(i), operator.index(n)
    except (TypeError, ValueError):
        raise ValueError(f"shard must be a pair (i, n) of integers with 0 <= i < n, got {shard!r}") from None
    if not 0 <= i < n:
        raise ValueError(f"shard must be a pair (i, n) of integers with 0 <= i < n, got {shard!r}")
    return i * total // n, (i + 1) * total // n, f"-{i}-of-{n}"


def _normalise(plan_df, rate=None):
    """The plan's columns checked cell by cell and in the types render uses.
    A bad cell is refused naming its column, its row (from 0) and its value.
    ``rate``: the run rate, for the checks of a row's degradations."""
    if not isinstance(plan_df, pd.DataFrame):
        raise TypeError(f"plan must be a pandas DataFrame from Synthesizer.plan, got {type(plan_df).__name__}")
    missing = [c for c in REQUIRED_COLUMNS if c not in plan_df.columns]
    if missing:
        raise ValueError(f"plan is missing the column(s) {', '.join(map(repr, missing))}")
    src = plan_df.reset_index(drop=True)
    rows = pd.DataFrame({c: src[c] for c in PLAN_COLUMNS if c in src})
    if "snr_level" not in rows:
        rows["snr_level"] = POWER
    level = rows["snr_level"]
    bad = ~level.isin(SNR_LEVELS).to_numpy()
    if bad.any():
        raise _bad_cell("snr_level", bad, level.to_numpy(), f"use {POWER!r} or {ACTIVE!r}")
    # Paths are absolute in plans; a hand-made plan's relative ones are taken
    # from here, once, so the manifest holds the files that were written.
    for c in ("output", "clean", "noise"):
        values = rows[c].tolist()
        if c == "noise":
            values = _noise_paths(values)
        elif not _all_texts(values):
            bad = [not isinstance(x, str) or not x for x in values]
            raise _bad_cell(c, bad, values, "a file path (text) is needed")
        if not all(map(str.startswith, filter(None, values), itertools.repeat("/"))):
            values = [x if not x or os.path.isabs(x) else os.path.abspath(x) for x in values]
        rows[c] = np.array(values, dtype=object)
    mixed = rows["noise"].to_numpy() != ""
    rows["snr"] = _snrs(rows["snr"], mixed)
    for c in ("noise_offset", "seed"):
        rows[c] = _whole_numbers(rows[c], c)
    offsets = rows["noise_offset"].to_numpy()
    if (offsets < 0).any():
        raise _bad_cell("noise_offset", offsets < 0, offsets, "an offset must not be negative")
    rows["silent"] = _booleans(rows["silent"], "silent")
    _normalise_extras(src, rows, rate)
    return rows


# ---------------------------------------------------------- extra columns

# The choices of the text columns with a fixed set of values; the first is
# what an empty cell stands for.
_EXTRA_CHOICES = {
    "target": ("dry", "early", "reverberant"),
    "snr_ref": ("mixture", "target"),
    "level_unit": ("rms", "lufs"),
    "noise_fill": ("loop", "concat"),
    "codec": ("", "mp3", "opus", "vorbis", "gsm"),
    "loss_fill": ("zeros", "repeat"),
}
FORMATS = ("wav16", "wav24", "float", "flac", "flac24")


def _texts(column, name):
    """A text column, empty cells as ""; anything else is refused."""
    values = [x if isinstance(x, str) else "" if _missing(x) else None for x in column.tolist()]
    if None in values:
        raise _bad_cell(name, [x is None for x in values], column.tolist(), "a text (or an empty cell) is needed")
    return values


def _floats(column, name):
    """A number column as float64, empty cells (NaN, None, "") as NaN."""
    v = column.to_numpy()
    if v.dtype.kind in "iuf":
        return v.astype(float)
    cells = v.tolist()
    out = []
    for i, x in enumerate(cells):
        if _missing(x) or (isinstance(x, str) and not x.strip()):
            out.append(float("nan"))
        elif type(x) in _PLAIN_NUMBERS and not isinstance(x, (bool, np.bool_)):
            out.append(float(x))
        else:
            raise _bad_cell(name, [k == i for k in range(len(cells))], cells, "a number (or an empty cell) is needed")
    return np.array(out, dtype=float)


def _counts(column, name):
    """A whole-number column as int64, empty cells as 0."""
    v = column.to_numpy()
    if v.dtype.kind == "f":
        v = np.where(np.isnan(v), 0, v)
    elif v.dtype.kind == "O":
        v = np.array([0 if _missing(x) or x == "" else x for x in v.tolist()], dtype=object)
    return _whole_numbers(pd.Series(v), name)


def _json_lists(values, name, parts):
    """JSON lists of paths (``parts`` False) or of [path, start, end]."""
    out = []
    for i, text in enumerate(values):
        try:
            got = json.loads(text) if text else []
            ok = isinstance(got, list) and all(
                isinstance(p, str) and p
                if not parts
                else isinstance(p, list)
                and len(p) == 3
                and isinstance(p[0], str)
                and p[0]
                and all(type(k) is int for k in p[1:])
                for p in got
            )
        except ValueError:
            ok = False
        if not ok:
            why = "a JSON list of [path, start, end] is needed" if parts else "a JSON list of file paths is needed"
            raise _bad_cell(name, [k == i for k in range(len(values))], values, why)
        out.append(
            [(os.path.abspath(p), int(a), int(b)) for p, a, b in got] if parts else [os.path.abspath(p) for p in got]
        )
    return out


def _normalise_extras(src, rows, rate):
    """The extra columns of ``src`` checked into ``rows``; each bad cell (an
    unknown codec, a bitrate the codec refuses, a band above the row's rate,
    a loss rate outside [0, 1), ...) names its column and row."""
    names = records.extra_columns(src.columns)
    for c in names:
        m = records.NOISE_K_RE.fullmatch(c)
        base = m.group(1) if m else c
        if base in ("snr",) or c in records.EXTRA_FLOATS:
            rows[c] = _floats(src[c], c)
        elif base == "noise_offset" or c in records.EXTRA_INTS:
            rows[c] = _counts(src[c], c)
        else:
            values = _texts(src[c], c)
            if c in _EXTRA_CHOICES:
                allowed = _EXTRA_CHOICES[c]
                values = [x or allowed[0] for x in values]
                bad = [x not in allowed for x in values]
                if any(bad):
                    raise _bad_cell(c, bad, values, "use " + ", ".join(repr(a) for a in allowed if a))
            elif base in ("rir", "rir_noise", "noise"):
                values = [os.path.abspath(x) if x else "" for x in values]
            elif base in ("noise_parts", "clean_parts"):
                _json_lists(values, c, base == "clean_parts")
            rows[c] = np.array(values, dtype=object)
    n = len(rows)

    def refuse(c, bad, why):
        if np.any(bad):
            raise _bad_cell(c, bad, rows[c].to_numpy(), why)

    for c, lo in (("rate", 0), ("rir_channel", 0), ("bandwidth_rate", 0), ("loss_max_burst", 0)):
        if c in rows:
            refuse(c, rows[c].to_numpy() < lo, "must not be negative")
    row_rate = rows["rate"].to_numpy() if "rate" in rows else np.zeros(n, dtype=np.int64)
    row_rate = np.where(row_rate > 0, row_rate, rate or 0)
    if "bandwidth_rate" in rows:
        band = rows["bandwidth_rate"].to_numpy()
        refuse("bandwidth_rate", (band > 0) & (row_rate > 0) & (band > row_rate), "above the row's rate")
    with np.errstate(invalid="ignore"):
        if "loss_rate" in rows:
            v = rows["loss_rate"].to_numpy()
            refuse("loss_rate", ~np.isnan(v) & ~((v >= 0) & (v < 1)), "a loss rate must lie in [0, 1)")
        if "clip_quantile" in rows:
            v = rows["clip_quantile"].to_numpy()
            refuse("clip_quantile", ~np.isnan(v) & ~((v > 0) & (v < 1)), "a quantile must lie in (0, 1)")
        if "clip_dbfs" in rows:
            v = rows["clip_dbfs"].to_numpy()
            refuse("clip_dbfs", np.isinf(v), "a finite number of dBFS is needed")
        if "early_ms" in rows:
            v = rows["early_ms"].to_numpy()
            refuse("early_ms", ~np.isnan(v) & ~((v >= 0) & np.isfinite(v)), "a finite number >= 0 is needed")
        if "loss_packet_ms" in rows:
            v = rows["loss_packet_ms"].to_numpy()
            refuse("loss_packet_ms", ~np.isnan(v) & ~((v > 0) & np.isfinite(v)), "a packet length > 0 ms is needed")
        if "level" in rows:
            v = rows["level"].to_numpy()
            refuse("level", np.isinf(v), "a finite level is needed")
    for k in sorted({int(records.NOISE_K_RE.fullmatch(c).group(2)) for c in names if records.NOISE_K_RE.fullmatch(c)}):
        if f"noise_{k}" not in rows:
            raise ValueError(f"plan has columns of noise {k} but no column 'noise_{k}'")
        for c, default in ((f"snr_{k}", np.nan), (f"noise_offset_{k}", 0)):
            if c not in rows:
                rows[c] = np.full(n, default)
        has = rows[f"noise_{k}"].to_numpy() != ""
        snr = rows[f"snr_{k}"].to_numpy()
        refuse(f"snr_{k}", has & ~np.isfinite(snr), "an SNR must be a finite number of dB")
        refuse(f"noise_offset_{k}", rows[f"noise_offset_{k}"].to_numpy() < 0, "an offset must not be negative")
    if "codec" in rows:
        Mixara = _mixara()
        param = rows["codec_param"].to_numpy() if "codec_param" in rows else np.full(n, np.nan)
        seen = {}
        for i, (name, p, r) in enumerate(zip(rows["codec"].tolist(), param.tolist(), row_rate.tolist())):
            if not name or not r:
                continue
            key = (name, p, r)
            if key not in seen:
                try:
                    Mixara._check_codec(name, p, int(r))
                    seen[key] = None
                except ValueError as e:
                    seen[key] = str(e)
            if seen[key]:
                raise ValueError(f"plan column 'codec' (row {i}) holds {name!r}: {seen[key]}")


def _extra_inputs(rows, rate, extras=None):
    """The reads rows with extras make beyond clean and noise, as (path,
    rate, channel) with -1 for the cache's rate or a mixed-down file.
    ``extras``: the parsed extra columns (_extras_for), whose JSON lists of
    joined files (clean_parts; noise_parts[_k] under noise_fill "concat")
    are counted too, each part once for each row that joins it."""
    reads = []
    if "rate" in rows:
        at = np.where(rows["rate"].to_numpy() > 0, rows["rate"].to_numpy(), -1)
    else:
        at = np.full(len(rows), -1)
    at_run = np.where(at > 0, at, rate if rate else -1)
    channel = rows["rir_channel"].to_numpy() if "rir_channel" in rows else np.zeros(len(rows), dtype=np.int64)
    for c in ("rir", "rir_noise"):
        if c in rows:
            reads += [(p, int(r), int(ch)) for p, r, ch in zip(rows[c].tolist(), at_run, channel) if p]
    for c in rows.columns:
        m = records.NOISE_K_RE.fullmatch(c)
        if m and m.group(1) == "noise":
            reads += [(p, int(r), -1) for p, r in zip(rows[c].tolist(), at) if p]
    if not extras:
        return reads, at
    # Joined files at the row's rate, as clean files and noises are counted
    # (the first part is the row's clean file as read).
    if "clean_parts" in extras:
        for parts, r in zip(extras["clean_parts"], at.tolist()):
            reads += [(p[0], int(r), -1) for p in parts]
    if "noise_fill" in rows:
        concat = (rows["noise_fill"] == "concat").tolist()
        for c, lists in extras.items():
            m = re.fullmatch(r"noise_parts(_\d+)?", c)
            source = "noise" + (m.group(1) or "") if m else ""
            if source in rows:
                for parts, x, r, on in zip(lists, rows[source].tolist(), at.tolist(), concat):
                    if on and parts and isinstance(x, str) and x:
                        reads += [(p, int(r), -1) for p in parts]
    return reads, at


def _copied_anew(rows, at):
    """Per row of ``rows`` at ``at``: True where a clean copy may be written
    anew rather than copied (a segment of joined files, a rate of its own);
    None when no row can be."""
    if "clean_parts" not in rows and "rate" not in rows:
        return None
    anew = np.zeros(len(at), dtype=bool)
    if "clean_parts" in rows:
        anew |= [isinstance(t, str) and t.strip() not in ("", "[]") for t in rows["clean_parts"].to_numpy()[at]]
    if "rate" in rows:
        anew |= rows["rate"].to_numpy()[at] > 0
    return anew


def _bad_cell(column, bad, values, why):
    """The error naming the first bad cell: ``bad`` marks the bad rows."""
    i = int(np.flatnonzero(np.asarray(bad, dtype=bool))[0])
    x = values[i]
    shown = repr(x.item() if isinstance(x, np.generic) else x)
    if len(shown) > 80:  # a whole file's text pasted into a cell
        shown = shown[:77] + "..."
    return ValueError(f"plan column {column!r} (row {i}) holds {shown}: {why}")


def _missing(x):
    """An empty cell as pandas reads it: NaN, None, pd.NA (or NaT)."""
    return x is None or x is pd.NA or x is pd.NaT or (isinstance(x, float) and x != x)


def _noise_paths(values):
    """The noise column as texts, "" for a row without a noise (an empty
    cell); anything else that is not a text is refused."""
    if all(map(str.__instancecheck__, values)):
        return values
    out = [x if isinstance(x, str) else "" if _missing(x) else None for x in values]
    if None in out:
        raise _bad_cell("noise", [x is None for x in out], values, "a file path (text) or an empty cell is needed")
    return out


def _all_texts(values):
    """True when every value is a non-empty str (loops in C: plans may hold
    millions of rows)."""
    try:
        return all(map(str.__len__, values))
    except TypeError:
        return False


# Cell types taken as SNRs without a closer look.
_PLAIN_NUMBERS = frozenset({int, float, bool, np.bool_} | {np.dtype(c).type for c in "bBhHiIlLqQefd"})


def _snrs(column, mixed):
    """The SNR column by syn()'s rule (vantor.checks), cell by cell, finite
    in every row with a noise; a row without a noise may leave it empty
    (NaN, None, ""). Returned as given, empty cells as NaN."""
    v = column.to_numpy()
    if v.dtype.kind in "iub":
        return v
    if v.dtype.kind == "f":
        values = v
    else:
        cells = v.tolist()
        if not all(type(x) in _PLAIN_NUMBERS for x in cells):
            copy_rows = ~mixed
            for i, x in enumerate(cells):
                if type(x) in _PLAIN_NUMBERS:
                    continue
                if copy_rows[i] and (_missing(x) or (isinstance(x, str) and not x)):
                    cells[i] = float("nan")
                else:
                    cells[i] = _snr_cell(x, i, finite=mixed[i])
            v = np.array(cells, dtype=object)
        try:
            values = np.array(cells, dtype=float)
        except OverflowError:  # an int beyond any float
            values = np.array([_snr_cell(x, i, finite=m) for i, (x, m) in enumerate(zip(cells, mixed))])
    bad = np.flatnonzero(mixed & ~np.isfinite(values))
    if len(bad):
        _snr_cell(v[bad[0]], int(bad[0]), finite=True)
    return v


def _snr_cell(x, i, finite):
    """One SNR cell as a float, or the error of syn()'s rule naming the row."""
    x = x.item() if isinstance(x, np.generic) else x
    try:
        return snr_value(x, f"plan column 'snr' (row {i})")
    except OverflowError:
        raise ValueError(f"plan column 'snr' (row {i}) holds {x!r}: an SNR must be a finite number of dB") from None
    except ValueError:
        if finite:
            raise
        return float(x)  # NaN or inf where no noise is scaled: unused


def _whole_numbers(column, name):
    """A plan column of integers as int64; a fraction, a text, a boolean or a
    missing value is refused, naming its row, rather than cut to an integer."""
    v = column.to_numpy()
    why = "a whole number (64-bit) is needed"
    if v.dtype.kind == "i":
        return v.astype(np.int64)
    if v.dtype.kind == "u":
        bad = v > np.iinfo(np.int64).max
    elif v.dtype.kind == "f":
        with np.errstate(invalid="ignore"):
            bad = ~(np.isfinite(v) & (v == np.trunc(v)) & (np.abs(v) < 2.0**63))
    elif v.dtype.kind == "O":
        cells = v.tolist()
        bad = [
            not (
                (hasattr(type(x), "__index__") and not isinstance(x, (bool, np.bool_)) and -(2**63) <= x < 2**63)
                or (isinstance(x, (float, np.floating)) and float(x).is_integer() and abs(x) < 2.0**63)
            )
            for x in cells
        ]
        if any(bad):
            raise _bad_cell(name, bad, cells, why)
        return np.array([int(x) for x in cells], dtype=np.int64)
    else:  # booleans, dates, ...: no row holds a whole number
        bad = np.ones(len(v), dtype=bool)
    if np.any(bad):
        raise _bad_cell(name, bad, v, why)
    return v.astype(np.int64)


# What a boolean cell may hold. True and False also stand for 1, 0, 1.0,
# 0.0 and their numpy kinds, which hash and compare equal.
_BOOLEAN_CELLS = {
    True: True,
    False: False,
    "True": True,
    "False": False,
    "true": True,
    "false": False,
    "1": True,
    "0": False,
}


def _booleans(column, name):
    """A column of flags as bool, cell by cell: True/False, "True"/"False",
    "true"/"false", "1"/"0" or the numbers 1/0; anything else is refused."""
    v = column.to_numpy()
    why = "use True/False, true/false or 1/0"
    if v.dtype.kind == "b":
        return v
    if v.dtype.kind in "iuf":
        bad = (v != 0) & (v != 1)
        if bad.any():
            raise _bad_cell(name, bad, v, why)
        return v == 1
    cells = v.tolist()
    try:
        got = list(map(_BOOLEAN_CELLS.get, cells))
    except TypeError:  # an unhashable cell (a list...)
        got = [_BOOLEAN_CELLS.get(x) if getattr(x, "__hash__", None) else None for x in cells]
    if None in got:
        raise _bad_cell(name, [g is None for g in got], cells, why)
    return np.array(got, dtype=bool)


def _output_folder(syn, plan_df):
    """The run's output folder: the one the plan was made for, else the
    Synthesizer's (a plan read back from CSV carries no attrs)."""
    recorded = plan_df.attrs.get("output_folder")
    return os.path.abspath(os.fspath(recorded if recorded else syn.noisyPath))


def _folders(paths):
    """The distinct folders of absolute paths (str.rpartition: os.path.dirname
    costs ten times as much over a million rows)."""
    return {p.rpartition("/")[0] or "/" for p in paths}


def _refuse_unnamable(rows):
    """A path no bytes can name on this file system (a lone surrogate that
    is not an escaped byte) is refused, naming its plan row (from 0)."""
    for c in ("output", "clean", "noise") + TARGET_COLUMNS:
        values = rows[c].tolist() if c in rows else []
        try:
            if all(map(str.isascii, values)):
                continue
        except TypeError:
            pass  # not all texts: a missing noise, or refused elsewhere
        for i, v in enumerate(values):
            try:
                if isinstance(v, str):
                    os.fsencode(v)
            except UnicodeEncodeError:
                row = rows["row"].iloc[i] if "row" in rows else i
                raise ValueError(
                    f"plan row {row}: {c} path {v!r} cannot be written in the file system's encoding"
                ) from None


# Names of vantor's own files in an output folder; no row may write one.
_OWN_NAME = re.compile(r"^(?:\.vantor-journal.*\.jsonl|\.vantor-lock.*|manifest.*\.csv|\.vantor-tmp\..*)$", re.S)


def _refuse_own_names(outputs):
    """Refuses a row whose output is named like vantor's own files (journal,
    lock, manifest, a temporary file: a later render would remove or replace
    it) or names no file at all."""
    # Searched in C over a block of rows at once (a Python loop over a
    # million names costs a second; all of them joined, 60 MB more).
    for first in range(0, len(outputs), BLOCK_ROWS * 8):
        block = outputs[first : first + BLOCK_ROWS * 8]
        text = "\0".join(block) + "\0"
        starts = set()
        for needle in ("/.", "/manifest", "/\0", ".part-"):
            at = text.find(needle)
            while at >= 0:
                starts.add(text.rfind("/", 0, at + 1) + 1)
                at = text.find(needle, at + 1)
        for start in sorted(starts):
            name = text[start : text.find("\0", start)]
            if "/" not in name and (name in ("", ".", "..") or _OWN_NAME.match(name) or temp_owner(name) is not None):
                i = first + text.count("\0", 0, start)
                raise ValueError(
                    f"plan row {i}: output {outputs[i]!r} is not a file name a row may write (vantor keeps it)"
                )


def _inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def _real_inputs(inputs):
    """The real paths of input files: each distinct folder resolved once,
    a file that is itself a link followed."""
    real_dir = {f: os.path.realpath(f) for f in _folders(inputs)}
    out = []
    for p in inputs:
        d, _, name = p.rpartition("/")
        r = os.path.join(real_dir[d or "/"], name)
        if os.path.islink(r):
            r = os.path.realpath(r)
        out.append(r)
    return out


def _guard_paths(rows, out_dir, target_dirs):
    """Resolves the rows' output folders (links and ".." included) before
    anything is written and refuses a row whose real folder is an input
    folder or lies outside the run's output folder; an output folder that
    holds an input file is refused as a whole. Returns the rows' target
    paths (one list per target folder, "" for rows without a noise) and
    the outputs as resolved (the textual ones when no folder moved)."""
    outputs = rows["output"].tolist()
    inputs = set(rows["clean"].tolist()) | (set(rows["noise"].tolist()) - {""})
    real_inputs = _real_inputs(inputs)
    input_folders = {r.rpartition("/")[0] or "/" for r in real_inputs}
    bases = [(d, os.path.realpath(d)) for d in (out_dir, *target_dirs)]
    for shown, real in bases:
        for path, r in zip(inputs, real_inputs):
            if _inside(r, real):
                raise ValueError(f"output folder {shown!r} is an input folder: it holds the input file {path!r}")
    out_real = bases[0][1]
    real = {f: os.path.realpath(f) for f in _folders(outputs)}

    def refuse(folders, why):
        for i, path in enumerate(outputs):
            folder = path.rpartition("/")[0] or "/"
            if folder in folders:
                raise ValueError(f"plan row {i}: output {path!r} {why(folder)}")

    into_inputs = {f for f, r in real.items() if r in input_folders}
    if into_inputs:
        refuse(into_inputs, lambda f: f"is in an input folder ({real[f]!r})")
    outside = {f for f, r in real.items() if not _inside(r, out_real)}
    if outside:
        refuse(outside, lambda f: f"lies outside the run's output folder {out_dir!r} (it resolves to {real[f]!r})")
    moved = any(f != r for f, r in real.items())
    resolved = [real[p.rpartition("/")[0] or "/"] + "/" + p.rpartition("/")[2] for p in outputs] if moved else outputs

    targets = []
    mixed = (rows["noise"] != "").to_numpy()
    for d, d_real in bases[1:]:
        # Targets mirror the real layout of the outputs under the run's folder.
        at = {f: os.path.normpath(os.path.join(d, os.path.relpath(r, out_real))) for f, r in real.items()}
        for f, t in at.items():
            t_real = os.path.realpath(t)
            if t_real in input_folders or not _inside(t_real, d_real):
                refuse({f}, lambda f: f"has its target folder {at[f]!r} outside {d!r} or in an input folder")
        targets.append(
            [at[p.rpartition("/")[0] or "/"] + "/" + p.rpartition("/")[2] if m else "" for p, m in zip(outputs, mixed)]
        )
    return targets, resolved


def _refuse_shared_outputs(rows, resolved):
    """Two rows writing one file are refused, unless they are the same row
    twice (a clean file or a silence job drawn twice): those write the same
    bytes, whichever finishes last."""
    out = pd.Series(resolved)
    shared = out.duplicated(keep=False).to_numpy()
    if not shared.any():
        return
    cols = [c for c in PLAN_COLUMNS if c in rows]
    sub = rows.loc[shared, cols].assign(output=out[shared].to_numpy())
    distinct = sub.drop_duplicates()
    clash = distinct["output"].duplicated(keep=False)
    if clash.any():
        first = distinct.index[clash.to_numpy()]
        path = distinct.loc[first[0], "output"]
        second = next(i for i in first[1:] if distinct.loc[i, "output"] == path)
        raise ValueError(
            f"plan rows {first[0]} and {second} write the same output {rows['output'].iloc[first[0]]!r}; "
            "give each row its own output"
        )


# Rows per chunk on an executor at the least: a Dask task costs about as
# much as 50 rows, a submitit job far more.
MIN_CHUNK_ROWS = 1000


def _render_on(executor, todo, options, chunk_size, progress):
    """render_rows over ``executor`` in chunks; the measured columns in row order.
    The journal is shared: every worker appends whole lines to it."""
    from vantor.executors import run_chunks

    extra = _extra_measured(todo.columns)

    def failed(chunk, exc):
        # The chunk as a whole was lost (its worker died, ...), often after
        # most of its rows were written: those the journal records, with
        # their files whole, stay written; the rest failed.
        why = f"{type(exc).__name__}: {exc}".strip()
        nan = float("nan")
        lost = {
            "rate": 0,
            "samples": 0,
            "snr_measured": nan,
            "noise_gain": nan,
            "gain": nan,
            "peak_dbfs": nan,
            "clipped": 0,
            "clipping": options["clipping"],
            "status": FAILED,
            "error": why,
            **{c: 0 if c in records.EXTRA_COUNTS else nan for c in extra},
        }
        written = records.journaled_rows(options.get("journal"), chunk, extra, options.get("format"))
        return [dict(lost, **rec, status=WRITTEN, error="") if rec else dict(lost) for rec in written]

    rows = run_chunks(
        render_rows,
        todo,
        executor,
        args=(options,),
        chunk_size=chunk_size,
        min_chunk=MIN_CHUNK_ROWS,
        on_error=options["on_error"],
        failed_rows=failed,
        progress=progress,
    )
    return {c: [r[c] for r in rows] for c in (*MEASURED_COLUMNS, *extra)}


def render(
    syn,
    plan_df,
    *,
    resume=False,
    shard=None,
    on_error=RAISE,
    clipping=SATURATE,
    targets=False,
    executor=None,
    chunk_size=None,
    rate=None,
    cpu_cores=None,
    pool_max=None,
    format=None,
):
    """Writes a plan's files and returns its manifest (see Synthesizer.render).

    ``executor``: None renders here on the thread pool; any
    concurrent.futures-style executor (Dask, submitit, a process pool) gets
    the rows in chunks of ``chunk_size`` (default: chosen from the row count
    and its workers) through ``render_rows``. ``rate``, ``cpu_cores`` and
    ``pool_max`` set this run's rate, threads and pool threshold; None takes
    each from CoreConfig. ``format``: the files' format (None: wav16, and the
    manifest as before).
    """
    from vantor.Setora import CoreConfig

    choice("on_error", on_error, ON_ERROR)
    choice("clipping", clipping, CLIPPING)
    resume, targets = flag("resume", resume), flag("targets", targets)
    if format is not None:
        choice("format", format, FORMATS)
    rate = _run_rate(rate)
    rows = _normalise(plan_df, rate)
    if format in ("flac", "flac24"):
        # Plans name .wav files; a FLAC render writes <stem>.flac.
        rows["output"] = np.array([os.path.splitext(p)[0] + ".flac" for p in rows["output"].tolist()], dtype=object)
    _refuse_unnamable(rows)
    total = len(rows)
    start, stop, suffix = _shard_bounds(shard, total)
    if shard is not None:
        start_i, n_i = operator.index(shard[0]), operator.index(shard[1])
    out_dir = _output_folder(syn, plan_df)
    target_dirs = (out_dir + "_clean_target", out_dir + "_noise_target") if targets else ()
    if targets and "rir" in rows:
        target_dirs += (out_dir + "_speech",)
    # Every row of the whole plan, before anything is written: the shards of
    # one plan refuse the same rows.
    _refuse_own_names(rows["output"].tolist())
    made, resolved = _guard_paths(rows, out_dir, target_dirs)
    _refuse_shared_outputs(rows, resolved)
    del resolved
    cores = check_cores(CoreConfig.device["cpu_cores"]) if cpu_cores is None else check_cores(cpu_cores, "cpu_cores")
    pool_max = operator.index(CoreConfig.device["pool_max"] if pool_max is None else pool_max)
    digest_options = {"rate": rate, "clipping": clipping, "targets": [os.path.basename(d) for d in target_dirs]}
    if format is not None:
        digest_options["format"] = format
    plan_digest = records.plan_digest(rows, digest_options)
    extra = _extra_measured(rows.columns)

    part = rows.iloc[start:stop].copy()
    part.insert(0, "row", np.arange(start, stop, dtype=np.int64))
    for c, t in zip(TARGET_COLUMNS, made):
        part[c] = np.array(t[start:stop], dtype=object)
    del made
    out_folders = _folders(part["output"].tolist())

    os.makedirs(out_dir, exist_ok=True)
    manifest_path = records.manifest_path(out_dir, suffix)
    journal_path = records.journal_path(out_dir, suffix)
    # Held from here on: stale temporary files, the journal and the manifest
    # belong to this render alone.
    with render_lock(out_dir, None if shard is None else (start_i, n_i), total=total):
        for path in (manifest_path, journal_path):
            fd = open_own(path, os.O_RDONLY)  # refuses a link, FIFO or folder planted there
            if fd is not None:
                os.close(fd)
        targeted = [t for c in TARGET_COLUMNS if c in part for t in part[c].tolist() if t]
        remove_stale_temps({out_dir, *target_dirs, *out_folders, *_folders(targeted)})
        del targeted
        journal_digest = records.journal_digest(plan_digest, start, stop)

        n = len(part)
        found = records.found_arrays(n, extra)
        journal_ok = whole = False
        if resume:
            whole = records.read_manifest(manifest_path, part, plan_digest, rate, clipping, targets, found)
            journal_ok, from_journal = records.read_journal(journal_path, journal_digest, start, stop, found)
            whole = whole and not from_journal
        done = found["have"]
        if done.any():
            # Rows recorded as written count once their files are whole.
            at = np.flatnonzero(done)
            cols = [part[c].to_numpy()[at].tolist() for c in ("output", "clean", "noise")]
            made = [part[c].to_numpy()[at].tolist() for c in TARGET_COLUMNS if c in part] if targets else []
            done[at] = records.whole_files(
                *cols, made, found["samples"][at], found["rate"][at], format, anew=_copied_anew(part, at)
            )
            del at, cols, made
        if not journal_ok:
            records.start_journal(journal_path, journal_digest, plan=plan_digest, rows=(start, stop), total=total)

        todo = part[~done]
        from tqdm.auto import tqdm

        bar = tqdm(total=len(todo), desc="Audio synthesis")
        options = {
            "rate": rate,
            "clipping": clipping,
            "on_error": on_error,
            "cpu_cores": cores,
            "pool_max": pool_max,
            "journal": journal_path,
            "format": format,
        }
        try:
            if executor is None:
                measured = _render_columns(todo, dict(options, progress=bar.update))
            else:
                measured = _render_on(executor, todo, options, chunk_size, bar.update)
        finally:
            bar.close()
        del todo

        manifest = part.drop(columns="row").reset_index(drop=True)
        plan_cols = list(PLAN_COLUMNS) + [c for c in records.extra_columns(rows.columns) if c != "rate"]
        if not targets:
            manifest = manifest[plan_cols]
        dtypes = {
            "rate": np.int64,
            "samples": np.int64,
            "snr_measured": float,
            "noise_gain": float,
            "gain": float,
            "peak_dbfs": float,
            "clipped": np.int64,
            "clipping": object,
            "status": object,
            "error": object,
        }
        dtypes.update({c: np.int64 if c in records.EXTRA_COUNTS else float for c in extra})
        table = {c: np.zeros(n, dtype=t) for c, t in dtypes.items()}
        todo_at = np.flatnonzero(~done)
        for c in (*MEASURED_COLUMNS, *extra):
            table[c][todo_at] = measured[c]
        del measured
        # Rows an earlier attempt wrote are "written" as if this one had.
        for c in (*RECORDED, *extra):
            table[c][done] = found[c][done]
        table["clipping"][done] = clipping
        table["status"][done] = WRITTEN
        table["error"][done] = ""
        for c in (*MEASURED_COLUMNS, *extra):
            manifest[c] = table[c]
        del table
        if targets:
            order = plan_cols + list(MEASURED_COLUMNS) + list(extra) + [c for c in TARGET_COLUMNS if c in manifest]
            manifest = manifest[order]
        elif extra:
            manifest = manifest[plan_cols + list(MEASURED_COLUMNS) + list(extra)]
        if format is not None:
            manifest["format"] = format
        manifest["resumed"] = done
        manifest["row"] = part["row"].to_numpy()
        manifest["plan_rows"] = np.full(n, total, dtype=np.int64)
        manifest["plan_digest"] = np.full(n, plan_digest, dtype=object)
        # A finished set resumed whole: its manifest's text but for `resumed`,
        # without formatting every cell again.
        if not (whole and done.all() and records.write_resumed(manifest_path, list(manifest.columns), n)):
            records.write_csv(manifest, manifest_path)
        # Kept while a row failed: a resume reads what the workers wrote.
        if not (manifest["status"] == FAILED).any():
            try:
                os.unlink(journal_path)
            except OSError:
                pass
        return manifest
