"""Data-set runs as data: the plan of a Synthesizer run as a DataFrame, and its
rendering into wave files with a manifest of what was written.

``Synthesizer.plan`` and ``Synthesizer.render`` call ``plan`` and ``render``
here. A plan is pure data (absolute paths, SNRs, noise offsets, seeds), so the
same plan renders the same bytes on any machine, with any worker count and
in any shards. ``render_rows`` renders one chunk of rows in any process and
returns its manifest rows; it writes no manifest itself.
"""

import csv
import hashlib
import itertools
import json
import operator
import os
import re
import shutil
import socket
import time
from pathlib import Path

import numpy as np
import pandas as pd

from vantor.checks import snr_value, snr_values
from vantor.render_lock import render_lock

PLAN_COLUMNS = ("output", "clean", "noise", "snr", "silent", "noise_offset", "seed", "snr_level")
REQUIRED_COLUMNS = PLAN_COLUMNS[:7]  # snr_level may be left out: "power"
MEASURED_COLUMNS = (
    "rate",
    "samples",
    "snr_measured",
    "noise_gain",
    "gain",
    "peak_dbfs",
    "clipped",
    "clipping",
    "status",
    "error",
)
TARGET_COLUMNS = ("clean_target", "noise_target")
MODES = {"reg": "regular", "regular": "regular", "inc": "increment", "increment": "increment"}
NOISE_OFFSETS = ("start", "random")
SNR_LEVELS = ("power", "active")
ON_ERROR = ("raise", "record")
CLIPPING = ("saturate", "rescale", "error")
TEMP_PREFIX = ".vantor-tmp."
_temp_runs = itertools.count()
# Rows handed to the native side at a time: bounds its memory, not its speed.
BLOCK_ROWS = 8192
# Every name a vantor process gives a file or folder before it is complete.
# ".vantor-tmp.<host>.<pid>.<x>" (the host without dots): the wave writer's
# files (x = w<n>), the manifest's (x = m<n>), the folders earlier renders
# made their files in (x = n). Names without a host are those of earlier
# writers and of the shard-manifest merge; only a process of this machine can
# have made them.
_TEMP_NAMES = (
    re.compile(r"^\.vantor-tmp\.(?P<host>[^.]+)\.(?P<pid>\d+)\.[^.]+$"),
    re.compile(r"^\.vantor-(?P<pid>\d+)-\d+\.part$"),
    re.compile(r"^.+\.part-(?P<pid>\d+)-\d+$"),
    re.compile(r"^\.vantor-tmp-merge-(?P<pid>\d+)\.csv$"),
)
# A temporary file of another machine is taken as abandoned after this long.
_FOREIGN_TEMP_AGE_S = 3600


def _mixara():
    from vantor import Mixara

    return Mixara


def _choice(name, value, allowed):
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}; got {value!r}")
    return value


# ------------------------------------------------------------------ plan


def _snr_values(snr_ratio):
    """The plan's SNRs by syn()'s rule and the text each gives to file names:
    "n5" below zero, "5dB" otherwise."""
    values = snr_values(snr_ratio, "snrRatio")
    texts = [f"n{-v!r}" if v < 0 else f"{v!r}dB" for v in values]
    return values, texts


def _check_seed(seed):
    if seed is None:
        return None
    if isinstance(seed, (bool, np.bool_)) or not hasattr(type(seed), "__index__"):
        raise TypeError(f"seed must be an integer or None, got {seed!r}")
    seed = operator.index(seed)
    if seed < 0:
        raise ValueError(f"seed must not be negative, got {seed}")
    return seed


def _probability(p):
    try:
        return float(p)
    except (TypeError, ValueError):
        raise TypeError(f"p_silence must be a number, got {p!r}") from None


def _resample_rate():
    from vantor.Setora import CoreConfig

    r = CoreConfig.waveform["resample_rate"]
    if not r:
        return 0
    if float(r) != int(r) or int(r) < 1:
        raise ValueError(f"CoreConfig.waveform['resample_rate'] must be a positive whole number of Hz, got {r!r}")
    return int(r)


def plan(
    syn,
    mode="regular",
    *,
    add_clean=False,
    rdn_choice=None,
    is_silence=False,
    p_silence=0.02,
    seed=None,
    noise_offset="start",
    snr_level="power",
):
    """The jobs ``syn(mode, ...)`` would run, as a DataFrame (see Synthesizer.plan)."""
    mode = MODES[_choice("mode", mode, tuple(MODES))]
    _choice("noise_offset", noise_offset, NOISE_OFFSETS)
    _choice("snr_level", snr_level, SNR_LEVELS)
    seed = _check_seed(seed)
    if seed is None:
        draw = np.random.randint  # numpy's global generator, as syn draws
        clean_draw = silence_draw = row_draw = draw
    else:
        streams = [np.random.default_rng(s) for s in np.random.SeedSequence(seed).spawn(3)]
        clean_draw, silence_draw, row_draw = (r.integers for r in streams)

    all_cleans = [os.fspath(c) for c in syn.cleanWaves]
    cleans = all_cleans
    p_silence = _probability(p_silence) if is_silence else p_silence
    if rdn_choice:
        try:
            k = operator.index(rdn_choice)
        except TypeError:
            raise TypeError(f"rdn_choice must be an integer or None, got {rdn_choice!r}") from None
        cleans = []
        if k > 0:
            cleans = [all_cleans[i] for i in clean_draw(0, len(all_cleans), size=k).tolist()]
    noises = [os.fspath(n) for n in syn.noiseWaves]
    snr_ratio = list(syn.snrRatio)
    if not snr_ratio:
        raise ValueError("snrRatio is empty: a plan needs at least one SNR")
    if not noises:
        raise ValueError("noiseWaves is empty: a plan needs at least one noise file")
    snrs, texts = _snr_values(snr_ratio)
    nc, nn, ns = len(cleans), len(noises), len(snrs)
    folder = os.path.join(os.path.abspath(os.fspath(syn.noisyPath)), "")
    clean_abs = [os.path.abspath(c) for c in cleans]
    noise_abs = [os.path.abspath(n) for n in noises]
    clean_stems = [Path(c).stem for c in cleans]
    noise_stems = [Path(n).stem for n in noises]

    if mode == "regular":
        ci = np.arange(nc)
        ni, si = ci % nn, ci % ns
        outputs = [
            f"{folder}{clean_stems[c]}_{noise_stems[n]}_{texts[s]}.wav"
            for c, n, s in zip(ci.tolist(), ni.tolist(), si.tolist())
        ]
    else:
        ci = np.repeat(np.arange(nc), nn * ns)
        ni = np.tile(np.repeat(np.arange(nn), ns), nc)
        si = np.tile(np.arange(ns), nc * nn)
        tails = [[f"_{noise_stems[n]}_{texts[s]}.wav" for s in range(ns)] for n in range(nn)]
        outputs = [folder + clean_stems[c] + tails[n][s] for c in range(nc) for n in range(nn) for s in range(ns)]
    clean_col = np.array(clean_abs, dtype=object)[ci] if nc else np.array([], dtype=object)
    noise_col = np.array(noise_abs, dtype=object)[ni] if len(ni) else np.array([], dtype=object)
    snr_col = [snrs[s] for s in si.tolist()]
    silent = [False] * len(outputs)

    # Silence jobs: copies of drawn jobs at SNR 0 that write the noise alone.
    planned = len(outputs)
    if is_silence and 0 < float(p_silence) < 1:
        k = round(planned * float(p_silence))
        if k >= 1:
            drawn = silence_draw(0, planned, size=k).tolist()
            extra = [
                os.path.join(os.path.dirname(outputs[j]), clean_stems[ci[j]] + noise_stems[ni[j]] + "_n00.wav")
                for j in drawn
            ]
            outputs = outputs + extra
            clean_col = np.concatenate([clean_col, clean_col[drawn]])
            noise_col = np.concatenate([noise_col, noise_col[drawn]])
            snr_col = snr_col + [0] * k
            silent = silent + [True] * k
            ni = np.concatenate([ni, ni[drawn]])

    # Clean copies come first, as syn makes them before mixing: rows without a noise.
    if add_clean:
        copies = [folder + stem + "_n0" + Path(c).suffix for c, stem in zip(cleans, clean_stems)]
        outputs = copies + outputs
        clean_col = np.concatenate([np.array(clean_abs, dtype=object), clean_col])
        noise_col = np.concatenate([np.array([""] * nc, dtype=object), noise_col])
        snr_col = [float("nan")] * nc + snr_col
        silent = [False] * nc + silent
    n_rows = len(outputs)
    seeds = row_draw(0, np.iinfo(np.int64).max, size=n_rows, dtype=np.int64)
    # Rows that write one file (a clean file drawn twice, silence jobs drawn
    # twice or from two SNRs of one pair) share the first one's seed, so they write the same bytes and
    # the file does not depend on which of them finishes last.
    if len(set(outputs)) != n_rows:
        seeds = pd.Series(seeds).groupby(pd.Series(outputs), sort=False).transform("first").to_numpy()
    offsets = np.zeros(n_rows, dtype=np.int64)
    if noise_offset == "random" and n_rows:
        lengths = np.array(_mixara()._lengths(noise_abs, _resample_rate()), dtype=np.int64)
        if (lengths == 0).any():
            empty = noise_abs[int(np.flatnonzero(lengths == 0)[0])]
            raise ValueError(f"noise file holds no samples: {empty}")
        mixed = slice(nc, None) if add_clean else slice(None)
        # The row's own seed picks its offset, so a row can be redone alone.
        offsets[mixed] = seeds[mixed] % lengths[ni]
    return pd.DataFrame(
        {
            "output": outputs,
            "clean": clean_col,
            "noise": noise_col,
            "snr": snr_col,
            "silent": np.array(silent, dtype=bool),
            "noise_offset": offsets,
            "seed": seeds,
            "snr_level": snr_level,
        }
    )


# ---------------------------------------------------------------- render


def render_rows(rows, options):
    """Renders a chunk of plan rows in this process; returns one manifest dict
    per row, in order (measured columns, status and error; no plan columns).

    ``rows``: a DataFrame (or dict of columns) with the plan columns, plus
    ``row`` (the index in the whole plan) and, for targets, ``clean_target``
    and ``noise_target``. ``options``: ``rate``, ``clipping``, ``on_error``,
    ``cpu_cores``, ``pool_max``, and optionally ``journal`` (a file appended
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
    n = len(rows)
    Mixara = _mixara()
    clipping = options.get("clipping", "saturate")
    rate = int(options.get("rate", 0))
    pool_max = operator.index(options.get("pool_max", 200))
    noise = [x if isinstance(x, str) else "" for x in rows["noise"].tolist()]
    clean = rows["clean"].tolist()
    # Every read of the whole run counted first: a file stays decoded from
    # its first reader to its last, across blocks, and no longer.
    reads = pd.Series([c for c, x in zip(clean, noise) if x] + [x for x in noise if x], dtype=object).value_counts()
    cache = Mixara._RenderCache(rate, reads.index.tolist(), reads.to_numpy().tolist())

    def column(name, default):
        return rows[name].tolist() if name in rows else [default] * n

    level = column("snr_level", "power")
    columns = dict(
        out=rows["output"].tolist(),
        clean=clean,
        noise=noise,
        clean_target=column("clean_target", ""),
        noise_target=column("noise_target", ""),
        snr=np.asarray(rows["snr"], dtype=float).tolist(),
        silent=np.asarray(rows["silent"], dtype=bool).tolist(),
        active=[v == "active" for v in level],
        offset=np.asarray(rows["noise_offset"], dtype=np.int64).tolist(),
        index=column("row", 0) if "row" in rows else list(range(n)),
    )
    fixed = dict(
        rate=rate,
        clipping=clipping,
        record=options.get("on_error", "raise") == "record",
        workers=max(1, operator.index(options.get("cpu_cores", 1))),
        use_pool=pool_max < 0 or n > pool_max,  # decided for the whole run, as syn decides
        journal=options.get("journal") or "",
        progress=options.get("progress"),
    )
    names = ("ok", "rate", "samples", "snr_measured", "noise_gain", "gain", "peak_dbfs", "clipped", "error")
    got = {k: [] for k in names}
    for a in range(0, n, BLOCK_ROWS):
        block = {k: v[a : a + BLOCK_ROWS] for k, v in columns.items()}
        for k, v in zip(names, Mixara._render(cache, **block, **fixed)):
            got[k].append(np.asarray(v, dtype=object if k == "error" else None))

    def joined(k, dtype):
        return np.concatenate(got[k]).astype(dtype) if got[k] else np.zeros(0, dtype=dtype)

    ok = joined("ok", bool)
    return {
        "rate": joined("rate", np.int64),
        "samples": joined("samples", np.int64),
        "snr_measured": joined("snr_measured", float),
        "noise_gain": joined("noise_gain", float),
        "gain": joined("gain", float),
        "peak_dbfs": joined("peak_dbfs", float),
        "clipped": joined("clipped", np.int64),
        "clipping": np.full(n, clipping, dtype=object),
        "status": np.where(ok, "written", "failed").astype(object),
        "error": joined("error", object),
    }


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


def _normalise(plan_df):
    if not isinstance(plan_df, pd.DataFrame):
        raise TypeError(f"plan must be a pandas DataFrame from Synthesizer.plan, got {type(plan_df).__name__}")
    missing = [c for c in REQUIRED_COLUMNS if c not in plan_df.columns]
    if missing:
        raise ValueError(f"plan is missing the column(s) {', '.join(map(repr, missing))}")
    src = plan_df.reset_index(drop=True)
    rows = pd.DataFrame({c: src[c] for c in PLAN_COLUMNS if c in src})
    if "snr_level" not in rows:
        rows["snr_level"] = "power"
    bad = sorted(set(rows["snr_level"].tolist()) - set(SNR_LEVELS), key=str)
    if bad:
        raise ValueError(f"plan column 'snr_level' holds {bad[0]!r}; use 'power' or 'active'")
    # Paths are absolute in plans; a hand-made plan's relative ones are taken
    # from here, once, so the manifest holds the files that were written.
    for c in ("output", "clean", "noise"):
        values = rows[c].tolist()
        if c == "noise":
            values = [x if isinstance(x, str) else "" for x in values]
        elif not _all_texts(values):
            raise ValueError(f"plan column {c!r} must hold file paths")
        if not all(map(str.startswith, filter(None, values), itertools.repeat("/"))):
            values = [x if not x or os.path.isabs(x) else os.path.abspath(x) for x in values]
        rows[c] = np.array(values, dtype=object)
    for c in ("noise_offset", "seed"):
        rows[c] = _whole_numbers(rows[c], c)
    _check_snrs(rows["snr"], rows["noise"].to_numpy() != "")
    if (rows["noise_offset"] < 0).any():
        raise ValueError("plan column 'noise_offset' must not be negative")
    rows["silent"] = rows["silent"].astype(bool)
    return rows


def _check_snrs(column, mixed):
    """The SNRs of the rows that mix, by syn()'s rule; the first one refused
    is named with its row. Copy rows have none (NaN)."""
    v = column.to_numpy()
    if v.dtype.kind in "iub":
        return
    if v.dtype.kind == "f":
        rows = np.flatnonzero(mixed & ~np.isfinite(v))[:1].tolist()
    else:
        rows = np.flatnonzero(mixed).tolist()
    for i in rows:
        snr_value(v[i].item() if v.dtype.kind == "f" else v[i], f"plan column 'snr' (row {i})")


def _all_texts(values):
    """True when every value is a non-empty str (loops in C: plans may hold
    millions of rows)."""
    try:
        return all(map(str.__len__, values))
    except TypeError:
        return False


def _whole_numbers(column, name):
    """A plan column of integers as int64; a fraction, a text or a missing
    value is refused rather than cut to an integer."""
    v = column.to_numpy()
    if v.dtype.kind in "iu":
        ok = v.dtype.kind == "i" or not len(v) or v.max() <= np.iinfo(np.int64).max
    elif v.dtype.kind == "f":
        ok = bool(np.isfinite(v).all() and (v == np.trunc(v)).all() and (np.abs(v) < 2.0**63).all())
    elif v.dtype.kind == "O":
        ok = all(
            (hasattr(type(x), "__index__") and not isinstance(x, (bool, np.bool_)) and -(2**63) <= x < 2**63)
            or (isinstance(x, float) and x.is_integer() and abs(x) < 2.0**63)
            for x in v.tolist()
        )
    else:
        ok = False
    if not ok:
        raise ValueError(f"plan column {name!r} must hold whole numbers (64-bit)")
    return v.astype(np.int64) if v.dtype.kind != "O" else np.array([int(x) for x in v.tolist()], dtype=np.int64)


def _flag(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def _output_folder(syn, folders):
    if not folders:
        return os.path.abspath(os.fspath(syn.noisyPath))
    return os.path.commonpath(sorted(folders))


def _folders(paths):
    """The distinct folders of absolute paths (str.rpartition: os.path.dirname
    costs ten times as much over a million rows)."""
    return {p.rpartition("/")[0] or "/" for p in paths}


def _refuse_input_folders(folders, inputs):
    """An output folder that holds an input is an input folder: refused before
    anything is written."""
    real = [(f, os.path.join(os.path.realpath(f), "")) for f in folders]
    for path in inputs:
        r = os.path.realpath(path)
        for shown, inside in real:
            if r.startswith(inside):
                raise ValueError(f"output folder {shown!r} is an input folder: it holds the input file {path!r}")


def _host():
    return re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname()) or "host"


def _temp_owner(name):
    """(host, pid) of the process that named a temporary file or folder
    ``name`` (host None: this machine's), or None for any other name."""
    if ".vantor-" not in name and ".part-" not in name:
        return None
    for pattern in _TEMP_NAMES:
        m = pattern.match(name)
        if m:
            return m.groupdict().get("host"), int(m["pid"])
    return None


def _remove_stale_temps(folders):
    """Removes what killed vantor processes left behind (temporary folders
    and files): those of this machine whose process is gone, and old ones of
    other machines. Those of live processes stay: they may still be writing."""
    host = _host()
    now = time.time()
    for folder in folders:
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for e in entries:
            owner = _temp_owner(e.name)
            if owner is None:
                continue
            if owner[0] is None or owner[0] == host:
                stale = not _alive(owner[1])
            else:
                try:
                    stale = now - e.stat(follow_symlinks=False).st_mtime > _FOREIGN_TEMP_AGE_S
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


def _alive(pid):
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


def _complete_wave(path, samples):
    """True when `path` is a whole mono 16-bit PCM file of `samples` samples."""
    try:
        if os.stat(path).st_size != 44 + 2 * samples:
            return False
        with open(path, "rb") as f:
            h = f.read(44)
    except OSError:
        return False
    return (
        len(h) == 44
        and h[:4] == b"RIFF"
        and h[8:16] == b"WAVEfmt "
        and h[36:40] == b"data"
        and int.from_bytes(h[20:22], "little") == 1
        and int.from_bytes(h[22:24], "little") == 1
        and int.from_bytes(h[34:36], "little") == 16
        and int.from_bytes(h[40:44], "little") == 2 * samples
    )


def _digest(rows, extra):
    h = hashlib.sha256(json.dumps(extra, sort_keys=True).encode())
    cols = [c for c in PLAN_COLUMNS + TARGET_COLUMNS if c in rows]
    h.update(pd.util.hash_pandas_object(rows[cols], index=False).values.tobytes())
    return h.hexdigest()


def _read_journal(path, digest):
    """Rows recorded as written by a journal of the same rows, by plan index."""
    out = {}
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError:
        return out, False
    try:
        if json.loads(lines[0]).get("plan") != digest:
            return out, False
    except (ValueError, AttributeError):
        return out, False
    for line in lines[1:]:
        try:
            rec = json.loads(line)
            out[int(rec.pop("row"))] = rec
        except (ValueError, KeyError, TypeError, AttributeError):
            continue  # a line cut short by a kill
    return out, True


def _read_manifest(path, rows, clipping, targets):
    """Rows a finished earlier manifest of the same rows records as written."""
    try:
        old = pd.read_csv(path, keep_default_na=False, na_values=[""])
    except (OSError, ValueError):
        return {}
    if len(old) != len(rows) or any(c not in old for c in PLAN_COLUMNS + MEASURED_COLUMNS):
        return {}
    same = (
        (old["output"].astype(str).values == rows["output"].values)
        & (old["clean"].astype(str).values == rows["clean"].values)
        & (old["noise"].fillna("").astype(str).values == rows["noise"].values)
        & (old["silent"].astype(bool).values == rows["silent"].values)
        & (old["noise_offset"].values == rows["noise_offset"].values)
        & (old["snr_level"].astype(str).values == rows["snr_level"].values)
        & _same_numbers(old["snr"].values, rows["snr"].values)
        & (old["clipping"].astype(str).values == clipping)
        & old["status"].isin(["written", "skipped"]).values
    )
    if targets:
        for c in TARGET_COLUMNS:
            same &= c in old and (old[c].fillna("").astype(str).values == rows[c].values)
    out = {}
    for i in np.flatnonzero(same):
        rec = old.iloc[i]
        out[int(rows["row"].iloc[i])] = {
            c: rec[c] for c in ("rate", "samples", "snr_measured", "noise_gain", "gain", "peak_dbfs", "clipped")
        }
    return out


def _same_numbers(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return (a == b) | (np.isnan(a) & np.isnan(b))


def _write_csv_atomic(df, path):
    # Unique in the process too: shards may be rendered on threads side by side.
    tmp = os.path.join(os.path.dirname(path), f"{TEMP_PREFIX}{_host()}.{os.getpid()}.m{next(_temp_runs)}")
    try:
        # The csv module writes the columns twice as fast as DataFrame.to_csv,
        # with the same text (NaN as an empty field). A block of rows at a
        # time: the cells as Python objects would outweigh the manifest.
        arrays = [df[c].to_numpy() for c in df.columns]
        with open(tmp, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(df.columns)
            for a in range(0, len(df), BLOCK_ROWS):
                columns = []
                for values in arrays:
                    values = values[a : a + BLOCK_ROWS]
                    if values.dtype.kind == "f" and np.isnan(values).any():
                        columns.append(["" if v != v else v for v in values.tolist()])
                    else:
                        columns.append(values.tolist())
                w.writerows(zip(*columns))
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


# Rows per chunk on an executor at the least: a Dask task costs about as
# much as 50 rows, a submitit job far more.
MIN_CHUNK_ROWS = 1000


def _render_on(executor, todo, options, chunk_size, progress):
    """render_rows over ``executor`` in chunks; the measured columns in row order.
    The journal is shared: every worker appends whole lines to it."""
    from vantor.executors import run_chunks

    def failed(chunk, exc):
        # The chunk as a whole was lost (its worker died, ...): its rows failed.
        why = f"{type(exc).__name__}: {exc}".strip()
        nan = float("nan")
        return [
            {
                "rate": 0,
                "samples": 0,
                "snr_measured": nan,
                "noise_gain": nan,
                "gain": nan,
                "peak_dbfs": nan,
                "clipped": 0,
                "clipping": options["clipping"],
                "status": "failed",
                "error": why,
            }
            for _ in range(len(chunk))
        ]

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
    return {c: [r[c] for r in rows] for c in MEASURED_COLUMNS}


def render(
    syn,
    plan_df,
    *,
    resume=False,
    shard=None,
    on_error="raise",
    clipping="saturate",
    targets=False,
    executor=None,
    chunk_size=None,
):
    """Writes a plan's files and returns its manifest (see Synthesizer.render).

    ``executor``: None renders here on the thread pool; any
    concurrent.futures-style executor (Dask, submitit, a process pool) gets
    the rows in chunks of ``chunk_size`` (default: chosen from the row count
    and its workers) through ``render_rows``.
    """
    from vantor.Setora import CoreConfig

    _choice("on_error", on_error, ON_ERROR)
    _choice("clipping", clipping, CLIPPING)
    resume, targets = _flag("resume", resume), _flag("targets", targets)
    rows = _normalise(plan_df)
    start, stop, suffix = _shard_bounds(shard, len(rows))
    if shard is not None:
        start_i, n_i = operator.index(shard[0]), operator.index(shard[1])
    out_folders = _folders(rows["output"].tolist())
    out_dir = _output_folder(syn, out_folders)
    target_dirs = (out_dir + "_clean_target", out_dir + "_noise_target") if targets else ()
    inputs = set(rows["clean"].tolist()) | (set(rows["noise"].tolist()) - {""})
    _refuse_input_folders((out_dir,) + target_dirs, inputs)
    rate = _resample_rate()
    cores = operator.index(CoreConfig.device["cpu_cores"])
    pool_max = operator.index(CoreConfig.device["pool_max"])
    if cores < 1:
        raise ValueError("CoreConfig.device['cpu_cores'] must be at least 1")

    part = rows.iloc[start:stop].copy()
    part.insert(0, "row", np.arange(start, stop, dtype=np.int64))
    if targets:
        rel = [os.path.relpath(o, out_dir) for o in part["output"].tolist()]
        mixed = (part["noise"] != "").values
        for c, d in zip(TARGET_COLUMNS, target_dirs):
            part[c] = [os.path.join(d, r) if m else "" for r, m in zip(rel, mixed)]

    os.makedirs(out_dir, exist_ok=True)
    # Held from here on: stale temporary files, the journal and the manifest
    # belong to this render alone.
    with render_lock(out_dir, None if shard is None else (start_i, n_i)):
        targeted = [t for c in TARGET_COLUMNS if c in part for t in part[c].tolist() if t]
        _remove_stale_temps({out_dir, *target_dirs, *out_folders, *_folders(targeted)})
        manifest_path = os.path.join(out_dir, f"manifest{suffix}.csv")
        journal_path = os.path.join(out_dir, f".vantor-journal{suffix}.jsonl")
        digest = _digest(
            part.drop(columns="row"),
            {"rate": rate, "clipping": clipping, "targets": bool(targets), "start": start, "stop": stop},
        )

        recorded = {}
        journal_ok = False
        if resume:
            recorded = _read_manifest(manifest_path, part, clipping, targets)
            from_journal, journal_ok = _read_journal(journal_path, digest)
            recorded.update(from_journal)
        done = np.zeros(len(part), dtype=bool)
        if recorded:
            noise, clean = part["noise"].tolist(), part["clean"].tolist()
            made = [part[c].tolist() for c in TARGET_COLUMNS] if targets else []
            for i, (row, out) in enumerate(zip(part["row"].tolist(), part["output"].tolist())):
                rec = recorded.get(row)
                if rec is None:
                    continue
                n = int(rec["samples"])
                if noise[i] == "":
                    try:
                        whole = os.stat(out).st_size == os.stat(clean[i]).st_size
                    except OSError:
                        whole = False
                else:
                    whole = _complete_wave(out, n) and all(_complete_wave(t[i], n) for t in made)
                done[i] = whole
        if not journal_ok:
            with open(journal_path, "w") as f:
                f.write(json.dumps({"plan": digest}) + "\n")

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
        }
        try:
            if executor is None:
                measured = _render_columns(todo, dict(options, progress=bar.update))
            else:
                measured = _render_on(executor, todo, options, chunk_size, bar.update)
        finally:
            bar.close()

        manifest = part.drop(columns="row").reset_index(drop=True)
        if not targets:
            manifest = manifest[list(PLAN_COLUMNS)]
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
        table = {c: np.zeros(len(part), dtype=t) for c, t in dtypes.items()}
        todo_at = np.flatnonzero(~done)
        for c in MEASURED_COLUMNS:
            table[c][todo_at] = measured[c]
        skipped = np.flatnonzero(done)
        if len(skipped):
            recs = [recorded[r] for r in part["row"].to_numpy()[skipped].tolist()]
            for c in ("rate", "samples", "snr_measured", "noise_gain", "gain", "peak_dbfs", "clipped"):
                table[c][skipped] = [rec[c] for rec in recs]
            table["clipping"][skipped] = clipping
            table["status"][skipped] = "skipped"
            table["error"][skipped] = ""
        for c in MEASURED_COLUMNS:
            manifest[c] = table[c]
        if targets:
            order = list(PLAN_COLUMNS) + list(MEASURED_COLUMNS) + list(TARGET_COLUMNS)
            manifest = manifest[order]
        _write_csv_atomic(manifest, manifest_path)
        try:
            os.unlink(journal_path)
        except OSError:
            pass
        return manifest
