"""The columns a plan's keywords add to its rows: the per-row rate,
reverberation, several noises (and noise joined from further files) and the
degradations of the mixture.

vantor.runs.plan checks the keywords with ``check`` before anything is read
or drawn, then adds the columns of each set of inputs with ``add_columns``.
Every draw is vectorised over the rows and comes from the stream of its own
keyword (vantor.runs._Streams), so adding one keyword moves no other
keyword's draws. A row a feature leaves off holds its "off" cell ("", NaN or
0, as render reads them). Only rows with a noise get these features: the
clean copies of ``add_clean`` stay copies.
"""

import json
import os
import warnings

import numpy as np

from vantor import draws
from vantor.checks import (
    CODECS,
    CONCAT,
    DRY,
    LOOP,
    LOSS_FILLS,
    MAX_RATE,
    MIN_RATE,
    MIXTURE,
    NOISE_FILLS,
    RANDOM,
    SNR_REFS,
    TARGETS,
    choice,
    flag,
)
from vantor.draws import REAL, TEXT, WHOLE

# An RIR shorter than this holds no room; one longer than this is unusual.
MIN_RIR_S, LONG_RIR_S = 0.001, 10.0
# Noise files joined after a noise at the most: past them, render loops the
# joined stream.
MAX_NOISE_PARTS = 64
# The keys each degradation takes (p: the share of rows it is applied to).
DEGRADATION_KEYS = {
    "clip": ("p", "dbfs", "quantile"),
    "bandwidth": ("p", "rate"),
    "codec": ("p", "name", "bitrate", "quality"),
    "packet_loss": ("p", "rate", "packet_ms", "max_burst", "fill"),
}
# The lowest clipping threshold asked for, in dBFS.
MIN_CLIP_DBFS = -100.0
# Opus bitrates (kbit/s) and vorbis qualities a codec takes.
OPUS_KBPS, VORBIS_QUALITY = (6.0, 256.0), (0.0, 1.0)
# Rates tried for a codec's parameters when a row's rate is not known (its
# files' own rates): one of each MPEG table, and opus's own.
CODEC_RATES = (48000, 24000, 8000)

REVERB_DEFAULTS = {
    "p_reverb": 1.0,
    "rir_channel": 0,
    "target": DRY,
    "early_ms": 50.0,
    "snr_ref": MIXTURE,
    "reverb_noise": False,
}


def _mixara():
    from vantor import Mixara

    return Mixara


# ------------------------------------------------------------------ checks


def _probability(name, p):
    if not draws._is_number(p) or not 0 <= float(p) <= 1:
        raise ValueError(f"{name} must be a number in [0, 1], got {p!r}")
    return float(p)


def _whole(name, x, low):
    if isinstance(x, (bool, np.bool_)) or not hasattr(type(x), "__index__") or int(x) < low:
        raise ValueError(f"{name} must be a whole number >= {low}, got {x!r}")
    return int(x)


def check(o):
    """Checks the feature keywords of plan options ``o`` (a namespace) in
    place: distributions parsed, RIR lists expanded to ``o.rir_files``."""
    o.rate = None if o.rate is None else draws.parse("rate", o.rate, WHOLE).check(MIN_RATE, MAX_RATE, why=" Hz")
    if o.rate is not None and getattr(o, "segment_s", None) is not None:
        # Segments are cut in samples at the run rate.
        raise ValueError("rate (a rate per row) does not go with segment_s; set the run rate instead")
    _check_reverb(o)
    o.n_noises = draws.parse("n_noises", o.n_noises, WHOLE).check(1, None)
    choice("noise_fill", o.noise_fill, NOISE_FILLS)
    o.clip = _degradation("clip", o.clip)
    if o.clip is not None:
        given = [k for k in ("dbfs", "quantile") if k in o.clip.raw]
        if len(given) != 1:
            raise ValueError("clip takes one of 'dbfs' or 'quantile'")
        o.clip.key = given[0]
        if o.clip.key == "dbfs":
            o.clip.value = _key(o.clip, "dbfs", REAL).check(MIN_CLIP_DBFS, 0, why=" dBFS")
        else:
            o.clip.value = _key(o.clip, "quantile", REAL).check(0, 1, low_open=True, high_open=True)
    o.bandwidth = _degradation("bandwidth", o.bandwidth, "rate")
    if o.bandwidth is not None:
        o.bandwidth.rate = _key(o.bandwidth, "rate", WHOLE).check(MIN_RATE, MAX_RATE, why=" Hz")
    o.codec = _degradation("codec", o.codec, "name")
    if o.codec is not None:
        _check_codec(o.codec)
    o.packet_loss = _degradation("packet_loss", o.packet_loss, "rate")
    if o.packet_loss is not None:
        d = o.packet_loss
        d.rate = _key(d, "rate", REAL).check(0, 1, high_open=True)
        d.packet_ms = _key(d, "packet_ms", REAL, 20.0).check(0, None, low_open=True, why=" ms")
        d.max_burst = _key(d, "max_burst", WHOLE, 10).check(1, None)
        d.fill = _key(d, "fill", TEXT, "zeros")
        bad = [f for f in d.fill.possible() if f not in LOSS_FILLS]
        if bad:
            raise ValueError(f"packet_loss['fill'] must be one of {', '.join(map(repr, LOSS_FILLS))}; got {bad[0]!r}")
        # A burst limit B caps the share of lost packets below B / (B + 1).
        b = d.max_burst.support()[0]
        if d.rate.support()[1] >= b / (b + 1):
            raise ValueError(
                f"packet_loss['rate'] must stay below {b / (b + 1):g} with max_burst {b} "
                f"(no more than {b} packets lost in a row), got {d.rate.support()[1]:g}"
            )


def _check_reverb(o):
    o.rir_files = None
    if o.rir is None:
        for k, default in REVERB_DEFAULTS.items():
            v = getattr(o, k)
            if v is not default and v != default:
                raise ValueError(f"{k} goes with rir= only")
        return
    o.p_reverb = _probability("p_reverb", o.p_reverb)
    o.rir_channel = _whole("rir_channel", o.rir_channel, 0)
    choice("target", o.target, TARGETS)
    choice("snr_ref", o.snr_ref, SNR_REFS)
    o.reverb_noise = flag("reverb_noise", o.reverb_noise)
    if not draws._is_number(o.early_ms) or not 0 <= float(o.early_ms) < float("inf"):
        raise ValueError(f"early_ms must be a number of milliseconds >= 0, got {o.early_ms!r}")
    o.early_ms = float(o.early_ms)
    from vantor.Wavora import check_input

    found, wrong = check_input(o.rir)
    if wrong:
        raise ValueError(f"rir: not a wave file or folder: {wrong[0]}")
    if not found:
        raise ValueError(f"rir: no wave files found in {o.rir!r}")
    o.rir_files = [os.fspath(f) for f in found]


class _Degradation:
    def __init__(self, name, raw):
        self.name, self.raw = name, raw


def _degradation(name, value, required=None):
    """A degradation's dict checked for its keys; None when not asked for."""
    if value is None:
        return None
    if not isinstance(value, dict):
        raise TypeError(
            f"{name} must be a dict of its settings (keys {', '.join(DEGRADATION_KEYS[name])}), got {value!r}"
        )
    unknown = [k for k in value if k not in DEGRADATION_KEYS[name]]
    if unknown:
        raise ValueError(f"{name}: unknown key {unknown[0]!r}; it takes {', '.join(map(repr, DEGRADATION_KEYS[name]))}")
    if required and required not in value:
        raise ValueError(f"{name} needs its {required!r}")
    d = _Degradation(name, value)
    d.p = _probability(f"{name}['p']", value.get("p", 1.0))
    return d


def _key(d, key, kind, default=None):
    if key not in d.raw:
        return None if default is None else draws.parse(f"{d.name}[{key!r}]", default, kind)
    return draws.parse(f"{d.name}[{key!r}]", d.raw[key], kind)


def _check_codec(d):
    d.names = _key(d, "name", TEXT)
    names = d.names.possible()
    bad = [x for x in names if x not in CODECS]
    if bad:
        raise ValueError(f"codec['name'] {bad[0]!r} is not a codec; use {', '.join(map(repr, CODECS))}")
    d.bitrate = _key(d, "bitrate", REAL)
    d.quality = _key(d, "quality", REAL)
    if d.bitrate is not None:
        if not {"mp3", "opus"} & set(names):
            raise ValueError(f"codec['bitrate']: {' and '.join(names)} take(s) no bitrate (mp3 and opus do)")
        if "mp3" in names and d.bitrate.possible() is None:
            raise ValueError("codec['bitrate']: mp3 takes the bitrates of its table: give a number, list or choice")
        if "opus" in names:
            d.bitrate.check(*OPUS_KBPS, why=" kbit/s for opus")
    if d.quality is not None:
        if "vorbis" not in names:
            raise ValueError(f"codec['quality']: {' and '.join(names)} take(s) no quality (vorbis does)")
        d.quality.check(*VORBIS_QUALITY, why=" for vorbis")


# ------------------------------------------------------------------ files


class Files:
    """Wave files read once for their lengths and rates. ``what`` names
    them in messages; ``channel`` (RIRs) reads that channel alone."""

    def __init__(self, paths, what, channel=-1):
        self.paths = list(paths)
        frames, rates, peaks = _mixara()._wave_facts(self.paths, channel)
        self.frames = np.array(frames, dtype=np.int64)
        self.rates = np.array(rates, dtype=np.int64)
        self.peaks = np.array(peaks, dtype=float)
        if what == "noise" and (self.frames == 0).any():
            raise ValueError(f"noise file holds no samples: {self.paths[int(np.flatnonzero(self.frames == 0)[0])]}")

    def lengths(self, idx, rate):
        """Sample counts of files ``idx`` once resampled to ``rate`` (one
        rate or one per index; 0: their own rates), as render resamples."""
        f = self.frames[idx]
        to = np.asarray(rate, dtype=np.int64)
        if to.ndim == 0 and to <= 0:
            return f
        # ceil(n * (to / from)) in double precision, as the resampler sizes
        # its output; a ratio of 1 gives n back exactly.
        ratio = np.where(to > 0, to / self.rates[idx], 1.0)
        return np.ceil(f * ratio).astype(np.int64)


def _at(rate, rows):
    """A per-row rate (array) at ``rows``, or the one rate of every row."""
    return rate[rows] if isinstance(rate, np.ndarray) else rate


# ------------------------------------------------------------------ columns


def row_rates(opts, streams, n):
    """The per-row rates (int64), or None without ``rate=``."""
    if opts.rate is None:
        return None
    return opts.rate.draw(streams.gen("rate"), n, cycle=not opts.drawn)


def add_columns(df, inputs, opts, streams, ni, rates, noise_files):
    """Adds the feature columns to the rows ``df`` of one set of inputs
    (vantor.runs.PlanInputs). ``ni``: each row's noise index (-1: a clean
    copy); ``rates``: row_rates' or None; ``noise_files``: a Files of the
    noises when already read, else None."""
    n = len(df)
    mixed = ni >= 0
    row_rate = rates if rates is not None else opts.run_rate
    if rates is not None:
        df["rate"] = rates
    if opts.rir_files is not None:
        _reverb_columns(df, inputs.rirs, opts, streams.gen("rir"), mixed)
    if opts.n_noises.fixed != 1 or opts.noise_fill != LOOP:
        if noise_files is None:
            noise_files = Files([os.path.abspath(x) for x in inputs.noises], "noise")
        _noise_columns(df, noise_files, opts, streams, ni, row_rate)
    if opts.clip is not None:
        d = opts.clip
        g = streams.gen("clip")
        on = (g.random(n) < d.p) & mixed
        df[f"clip_{d.key}"] = np.where(on, d.value.draw(g, n, cycle=not opts.drawn), np.nan)
    if opts.bandwidth is not None:
        g = streams.gen("bandwidth")
        on = (g.random(n) < opts.bandwidth.p) & mixed
        band = opts.bandwidth.rate.draw(g, n, cycle=not opts.drawn)
        over = on & (band > row_rate) & (np.asarray(row_rate) > 0)
        if over.any():
            i = int(np.flatnonzero(over)[0])
            raise ValueError(
                f"bandwidth['rate'] {band[i]} Hz lies above the rate of row {i} ({_at(row_rate, i)} Hz): "
                "a band limit needs a rate at most the row's"
            )
        df["bandwidth_rate"] = np.where(on, band, 0)
    if opts.codec is not None:
        _codec_columns(df, opts, streams.gen("codec"), mixed, row_rate)
    if opts.packet_loss is not None:
        _loss_columns(df, opts, streams.gen("loss"), mixed, row_rate)


def _reverb_columns(df, rirs, opts, g, mixed):
    n = len(df)
    rir_abs = [os.path.abspath(r) for r in rirs]
    if not rir_abs:
        raise ValueError("rir: no wave files given")
    files = Files(rir_abs, "rir", opts.rir_channel)
    for path, frames, rate, peak in zip(rir_abs, files.frames, files.rates, files.peaks):
        if peak == 0:
            raise ValueError(f"rir file is silent in channel {opts.rir_channel}: {path}")
        if frames < MIN_RIR_S * rate:
            raise ValueError(f"rir file is shorter than 1 ms ({frames} samples at {rate} Hz): {path}")
        if frames > LONG_RIR_S * rate:
            warnings.warn(f"rir file is longer than 10 s ({frames / rate:.1f} s): {path}", stacklevel=4)
    on = (g.random(n) < opts.p_reverb) & mixed
    k = len(rir_abs)
    first = g.integers(0, k, size=n)
    paths = np.array(rir_abs + [""], dtype=object)
    df["rir"] = paths[np.where(on, first, k)]
    df["rir_channel"] = opts.rir_channel
    if opts.reverb_noise:
        # Another RIR of the same list (another position in the room), the
        # same one when the list holds one.
        second = draws.distinct(g, k, n, 2, first=first)[:, 1] if k > 1 else first
        df["rir_noise"] = paths[np.where(on, second, k)]
    else:
        df["rir_noise"] = ""
    df["target"] = opts.target
    df["early_ms"] = opts.early_ms
    df["snr_ref"] = opts.snr_ref


def _noise_columns(df, files, opts, streams, ni, row_rate):
    n = len(df)
    n_files = len(files.paths)
    mixed = ni >= 0
    g = streams.gen("noises")
    counts = opts.n_noises.draw(g, n, cycle=not opts.drawn)
    most = opts.n_noises.support()[1]
    if most > n_files:
        raise ValueError(f"n_noises asks for {most} distinct noises in a row, but there are {n_files} noise files")
    # Silence rows and clean copies keep the one noise (or none) they have.
    counts = np.where(mixed & ~df["silent"].to_numpy(), counts, mixed.astype(np.int64))
    k_most = int(counts.max()) if n else 1
    paths = np.array(files.paths + [""], dtype=object)
    slots = [(ni, df["noise_offset"].to_numpy(), mixed)]  # (index, offset, present) of each noise
    if k_most >= 2:
        picks = draws.distinct(g, n_files, n, k_most, first=np.where(mixed, ni, 0))
        snr = opts.snr_dist if opts.snr_dist is not None else draws.parse("snr", opts.snr_list)
        snrs = snr.draw(streams.gen("snr"), n * (k_most - 1)).reshape(k_most - 1, n)
        go = streams.gen("noise_offset")
        for j in range(1, k_most):
            has = counts > j
            idx = picks[:, j]
            offsets = np.zeros(n, dtype=np.int64)
            if opts.noise_offset == RANDOM:
                offsets = go.integers(0, files.lengths(idx, row_rate))
            offsets = np.where(has, offsets, 0)
            df[f"noise_{j + 1}"] = paths[np.where(has, idx, n_files)]
            df[f"snr_{j + 1}"] = np.where(has, snrs[j - 1], np.nan)
            df[f"noise_offset_{j + 1}"] = offsets
            slots.append((idx, offsets, has))
    if opts.noise_fill == CONCAT:
        df["noise_fill"] = CONCAT
        speech = speech_lengths(df, row_rate)
        gp = streams.gen("noise_parts")
        quoted = np.array([json.dumps(p) for p in files.paths], dtype=object)
        for j, (idx, offsets, has) in enumerate(slots):
            left = np.zeros(n, dtype=np.int64)
            left[has] = files.lengths(idx[has], _at(row_rate, has)) - offsets[has]
            col = "noise_parts" if j == 0 else f"noise_parts_{j + 1}"
            df[col] = _joined_parts(gp, files, quoted, has & (left < speech), left, speech, row_rate)


def speech_lengths(df, row_rate):
    """Each row's speech length in samples at its rate: its clean file's, or
    its segment's (the mixture of a reverberant row is cut to it)."""
    import pandas as pd

    inv, uniq = pd.factorize(df["clean"].to_numpy())
    files = Files(list(uniq), "clean")
    out = files.lengths(inv, row_rate)
    if "segment_s" in df:  # a segment's length, whatever files make it up
        seg = df["segment_s"].to_numpy(dtype=float)
        on = ~np.isnan(seg) & (df["clean_parts"].to_numpy() != "")
        x = seg[on] * _at(row_rate, on)
        whole = np.floor(x)
        out[on] = (whole + (x - whole >= 0.5)).astype(np.int64)  # as vantor.segments.samples rounds
    return out


def _joined_parts(g, files, quoted, short, left, speech, row_rate):
    """The noise_parts column of one noise: for every short row, noise files
    drawn one at a time until the noise from its offset and the parts
    together cover the speech (MAX_NOISE_PARTS at the most), as JSON lists."""
    import pandas as pd

    n = len(short)
    out = np.full(n, "[]", dtype=object)
    rows = np.flatnonzero(short)
    if not len(rows):
        return out
    n_files = len(files.paths)
    first, later = "[" + quoted, ", " + quoted
    # Rows whose parts so far are the same share one text: each row holds
    # the number of its text, and a round makes each new text once.
    state = np.zeros(len(rows), dtype=np.int64)
    texts = np.array([""], dtype=object)
    at = np.arange(len(rows))  # positions in `rows` still short
    have = left[rows]
    for r in range(MAX_NOISE_PARTS):
        pick = g.integers(0, n_files, size=len(at))
        new, made = pd.factorize(state[at] * n_files + pick)
        old_text, last = texts[made // n_files], made % n_files
        made_texts = first[last] if r == 0 else old_text + later[last]
        state[at] = new + len(texts)
        texts = np.concatenate([texts, made_texts])
        have = have + files.lengths(pick, _at(row_rate, rows[at]))
        still = have < speech[rows[at]]
        at, have = at[still], have[still]
        if not len(at):
            break
    out[rows] = (texts + "]")[state]
    return out


def _codec_columns(df, opts, g, mixed, row_rate):
    d = opts.codec
    n = len(df)
    on = (g.random(n) < d.p) & mixed
    names = d.names.draw(g, n, cycle=not opts.drawn)
    param = np.full(n, np.nan)
    if d.bitrate is not None:
        bit = d.bitrate.draw(g, n, cycle=not opts.drawn)
        takes = (names == "mp3") | (names == "opus")
        param[takes] = bit[takes]
    if d.quality is not None:
        q = d.quality.draw(g, n, cycle=not opts.drawn)
        takes = names == "vorbis"
        param[takes] = q[takes]
    names = np.where(on, names, "")
    param = np.where(on, param, np.nan)
    # Every codec, parameter and rate the rows use, checked by the codec's
    # own rules (a continuous opus bitrate or vorbis quality was checked
    # for its range already).
    checked = param.copy()
    if d.bitrate is not None and d.bitrate.possible() is None:
        checked[names == "opus"] = np.nan
    if d.quality is not None and d.quality.possible() is None:
        checked[names == "vorbis"] = np.nan
    rates = np.broadcast_to(np.asarray(row_rate, dtype=np.int64), (n,))
    import pandas as pd

    combos = pd.DataFrame({"name": names[on], "param": checked[on], "rate": rates[on]}).drop_duplicates()
    silence = np.zeros(0, dtype=np.float32)
    for name, p, rate in combos.itertuples(index=False):
        kw = {} if p != p else {"quality" if name == "vorbis" else "bitrate": float(p)}
        why = None
        for r in (int(rate),) if rate > 0 else CODEC_RATES:
            try:
                _mixara()._codec(silence, r, name, **kw)
                why = None
                break
            except ValueError as exc:
                why = why or str(exc)
        if why:
            raise ValueError(f"codec: {why}")
    df["codec"] = names.astype(object)
    df["codec_param"] = param


def _loss_columns(df, opts, g, mixed, row_rate):
    d = opts.packet_loss
    n = len(df)
    cycle = not opts.drawn
    on = (g.random(n) < d.p) & mixed
    rate = d.rate.draw(g, n, cycle=cycle)
    ms = d.packet_ms.draw(g, n, cycle=cycle)
    burst = d.max_burst.draw(g, n, cycle=cycle)
    fill = d.fill.draw(g, n, cycle=cycle)
    rates = np.broadcast_to(np.asarray(row_rate, dtype=np.int64), (n,))
    short = on & (rates > 0) & (np.rint(ms * rates / 1000) < 1)
    if short.any():
        i = int(np.flatnonzero(short)[0])
        raise ValueError(f"packet_loss['packet_ms'] {ms[i]:g} ms holds no sample at the {rates[i]} Hz of row {i}")
    df["loss_rate"] = np.where(on, rate, np.nan)
    df["loss_packet_ms"] = np.where(on, ms, np.nan)
    df["loss_max_burst"] = np.where(on, burst, 0)
    df["loss_fill"] = np.where(on, fill, "").astype(object)
