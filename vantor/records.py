"""The records of a run on disk: its manifests, the journal a render keeps
while it runs, the merge of shard manifests, and the plan file with the
settings file beside it.

Every record is written by one atomic writer: into a temporary file of
vantor's own beside it, synced, then renamed over the old one, the folder
synced, so a reader (or a resume after a crash) finds the old record or the
new one whole, never a part. vantor's own files are opened without following
links and only used when they are regular files.
"""

import csv
import hashlib
import io
import json
import os
import re
import stat
import warnings
from pathlib import Path

from vantor.checks import DONE
from vantor.render_lock import open_own
from vantor.temps import temp_path

__all__ = ["merge_manifests", "write_plan", "read_plan", "RecordError", "MergeError"]

# The columns of a plan, of what a render measures, and of the targets.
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
TARGET_COLUMNS = ("clean_target", "noise_target", "speech_target")  # speech_target: plans with an `rir` column
# Columns a plan may add; render reads an absent one as "off". `rate` is
# also measured: the manifest holds it once, as written.
EXTRA_TEXTS = (
    "rir",
    "rir_noise",
    "target",
    "snr_ref",
    "level_unit",
    "noise_fill",
    "noise_parts",
    "clean_parts",
    "codec",
    "loss_fill",
    "split",
)
EXTRA_FLOATS = (
    "early_ms",
    "level",
    "segment_s",
    "gap_s",
    "clip_dbfs",
    "clip_quantile",
    "codec_param",
    "loss_rate",
    "loss_packet_ms",
)
EXTRA_INTS = ("rate", "rir_channel", "bandwidth_rate", "loss_max_burst")
# The k-th noise (k >= 2) of a row: its file, SNR, offset and parts.
NOISE_K_RE = re.compile(r"(noise|snr|noise_offset|noise_parts)_([2-9]|[1-9][0-9]+)")
# Measured columns of rows with extras; snr_measured_k are floats too.
EXTRA_COUNTS = ("direct_delay", "codec_delay")
# What a journal line holds of a written row, and the manifest columns that
# hold the same.
JOURNAL_NUMBERS = ("snr_measured", "noise_gain", "gain", "peak_dbfs")
JOURNAL_COUNTS = ("rate", "samples", "clipped")
RECORDED = ("rate", "samples", "snr_measured", "noise_gain", "gain", "peak_dbfs", "clipped")
# Rows formatted at a time: the cells as Python objects would outweigh the manifest.
CSV_BLOCK_ROWS = 8192
# Anything named like a shard manifest; only canonical numbers are shards.
SHARD_LIKE_RE = re.compile(r"manifest-(\d+)-of-(\d+)\.csv")
# The render settings a plan needs besides its rows, kept beside plan.csv.
PLAN_SETTINGS = ("output", "snr", "resample_rate", "clipping", "targets")


class RecordError(ValueError):
    """A plan, its settings file or a folder of manifests that cannot be used
    as given: bad input. The message names the file."""


class MergeError(RuntimeError):
    """Shard manifests that do not join into one set; the message lists every
    problem."""


def extra_columns(columns):
    """The plan columns beyond PLAN_COLUMNS among ``columns``, in one order:
    the named ones, then noise k's columns by k."""
    columns = set(columns)
    named = [c for c in EXTRA_TEXTS + EXTRA_FLOATS + EXTRA_INTS if c in columns]
    ks = sorted({int(m.group(2)) for m in map(NOISE_K_RE.fullmatch, columns) if m})
    for k in ks:
        named += [f"{c}_{k}" for c in ("noise", "snr", "noise_offset", "noise_parts") if f"{c}_{k}" in columns]
    return named


def manifest_path(out_dir, suffix=""):
    """The manifest of a render (``suffix`` "-I-of-N" for shard I of N)."""
    return os.path.join(out_dir, f"manifest{suffix}.csv")


def journal_path(out_dir, suffix=""):
    return os.path.join(out_dir, f".vantor-journal{suffix}.jsonl")


# ------------------------------------------------------------------ writing


def write_atomic(path, write):
    """Calls ``write`` with a binary file that replaces ``path`` once whole and
    on disk. An OSError names ``path``, not its temporary name."""
    tmp = temp_path(path)
    try:
        with open(open_own(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL), "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        folder = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)
    except OSError as e:
        # A full disk fails in write or close, with no file name: name the
        # record, not its temporary name.
        if e.errno is None:
            raise OSError(f"cannot write {path}: {e}") from e
        raise OSError(e.errno, e.strerror, path) from e
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)


def write_csv(df, path):
    """The DataFrame ``df`` as a CSV file at ``path``, written atomically."""
    import numpy as np

    def write(binary):
        # The csv module writes the columns twice as fast as DataFrame.to_csv,
        # with the same text (NaN as an empty field), a block of rows at a time.
        arrays = [df[c].to_numpy() for c in df.columns]
        # Paths that are not UTF-8 go in as the bytes they name.
        f = io.TextIOWrapper(binary, newline="", errors="surrogateescape")
        w = csv.writer(f)
        w.writerow(df.columns)
        for a in range(0, len(df), CSV_BLOCK_ROWS):
            columns = []
            for values in arrays:
                values = values[a : a + CSV_BLOCK_ROWS]
                if values.dtype.kind == "f" and np.isnan(values).any():
                    columns.append(["" if v != v else v for v in values.tolist()])
                else:
                    columns.append(values.tolist())
            w.writerows(zip(*columns))
        f.detach()  # flushes; the binary file stays open for its owner to close

    write_atomic(path, write)


class _NotPlain(Exception):
    pass


def write_resumed(path, columns, n):
    """Rewrites the finished manifest ``path`` of a set resumed whole: the
    same text, every row's `resumed` True, line by line (no cell formatted
    again, the old text never held whole). False, with ``path`` untouched,
    when its text is not plainly ``n`` rows of ``columns`` (quoted fields,
    say): the manifest is then written out in full."""
    fd = open_own(path, os.O_RDONLY)
    if fd is None or columns[-4] != "resumed":
        return False
    with open(fd, "rb") as old:
        old_head = old.readline()
        if old_head != ",".join(columns).encode() + b"\r\n":
            return False

        def write(f):
            f.write(old_head)
            count, block = 0, []
            for line in old:
                cells = line.rsplit(b",", 4)  # ..., resumed, row, plan_rows, plan_digest
                if b'"' in line or len(cells) != 5 or not line.endswith(b"\r\n"):
                    raise _NotPlain
                cells[1] = b"True"
                block.append(b",".join(cells))
                count += 1
                if len(block) == CSV_BLOCK_ROWS:
                    f.write(b"".join(block))
                    block.clear()
            if count != n:
                raise _NotPlain
            f.write(b"".join(block))

        try:
            write_atomic(path, write)
        except _NotPlain:
            return False
    return True


# ------------------------------------------------------------------ reading


def read_own(path):
    """The bytes of vantor's own file ``path``, or None when it is missing."""
    fd = open_own(path, os.O_RDONLY)
    if fd is None:
        return None
    with open(fd, "rb") as f:
        return f.read()


def read_regular(path, what, error):
    """The bytes of ``path`` if it is a regular file; otherwise ``error`` naming
    it. Opened without waiting: a FIFO would block the command for ever."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as exc:
        raise error(f"{path}: cannot read the {what}: {exc.strerror or exc}") from None
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        regular = False
    if not regular:
        os.close(fd)
        raise error(f"{path}: not a regular file (the {what} must be one)")
    with open(fd, "rb") as f:
        return f.read()


def found_arrays(n, extra=()):
    """What a resume learns of ``n`` rows: ``have`` (the row is recorded as
    written) and the RECORDED values (and the ``extra`` measured columns),
    filled by read_manifest/read_journal."""
    import numpy as np

    return {
        "have": np.zeros(n, dtype=bool),
        **{c: np.zeros(n, dtype=np.int64) for c in JOURNAL_COUNTS},
        **{c: np.zeros(n, dtype=float) for c in JOURNAL_NUMBERS},
        **{c: np.zeros(n, dtype=np.int64 if c in EXTRA_COUNTS else float) for c in extra},
    }


def _extras_of(found):
    return [c for c in found if c != "have" and c not in RECORDED]


def whole_files(out, clean, noise, targets, samples, rates, fmt=None, *, anew=None):
    """Per row, whether its files are on disk whole, as the renderer writes
    them: a copy (no noise) of its clean file's size; a mixture and its
    targets (lists of paths, "" for none) of ``samples`` 16-bit samples at
    ``rates``, by size and header. In another format ``fmt`` (or for a row
    at its own rate, which copies are not), every file by the frame count
    and rate its header gives. ``anew``: per row, True for a copy the
    renderer may have written anew (a segment of joined files, or the clean
    file at the row's own rate): whole as a copy, or by its header as a
    16-bit mixture."""
    import numpy as np

    from vantor import Mixara, Wavora

    n = len(out)
    whole = np.zeros(n, dtype=bool)
    by_header = fmt not in (None, "wav16")
    for i in range(n):
        if noise[i] == "" and not by_header:
            try:
                whole[i] = os.stat(out[i]).st_size == os.stat(clean[i]).st_size
            except OSError:
                pass
    mixed = [i for i in range(n) if noise[i] != "" or by_header or (anew is not None and anew[i] and not whole[i])]
    paths, owner = [], []
    for i in mixed:
        for p in (out[i], *(t[i] for t in targets)):
            if p:
                paths.append(p)
                owner.append(i)
    if paths:
        at = np.array(owner, dtype=np.int64)
        s = np.asarray(samples, dtype=np.int64)[at]
        r = np.asarray(rates, dtype=np.int64)[at]
        check = Mixara._whole_audio if by_header else Wavora._whole_waves
        ok = np.array(check(paths, s.tolist(), r.tolist()), dtype=bool)
        whole[mixed] = True
        np.logical_and.at(whole, at, ok)
    return whole


# ------------------------------------------------------------------ journal


def journal_digest(plan_digest, start, stop):
    """What a journal is of: rows ``start``..``stop`` of the plan and options
    of ``plan_digest``."""
    return hashlib.sha256(f"{plan_digest} {start} {stop}".encode()).hexdigest()


def start_journal(path, digest, *, plan=None, rows=None, total=None):
    """A new journal of the rows ``digest`` names, replacing any other. Its
    first line holds ``digest`` under "plan" and, for those who watch the run
    (vantor status), the plan digest (``plan``), the block of rows (``rows``,
    start and stop) and the plan's row count (``total``) when given."""
    fd = open_own(path, os.O_RDONLY)
    if fd is not None:
        os.close(fd)
        os.unlink(path)
    head = {"plan": digest}
    if plan is not None:
        head["plan_digest"] = plan
    if rows is not None:
        head["start"], head["stop"] = (int(r) for r in rows)
    if total is not None:
        head["plan_rows"] = int(total)
    with open(open_own(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL), "w") as f:
        f.write(json.dumps(head) + "\n")


def journal_record(rec, start, stop):
    """The row of a journal line and its numbers, or None when the line is not
    one the renderer writes (hand-edited, or from another tool)."""
    if not isinstance(rec, dict):
        return None
    row = rec.get("row")
    if type(row) is not int or not start <= row < stop:
        return None
    for k in JOURNAL_COUNTS:
        if type(rec.get(k)) is not int or rec[k] < 0:
            return None
    for k in JOURNAL_NUMBERS:
        if type(rec.get(k)) not in (int, float):
            return None
    return row


def read_journal(path, digest, start, stop, found):
    """Fills ``found`` (the RECORDED arrays and ``have`` over the rows
    start..stop) from a journal of the same rows; returns whether the
    journal is one (it is then appended to) and the rows it gave."""
    data = read_own(path)
    if data is None:
        return False, 0
    lines = data.split(b"\n")
    try:
        if json.loads(lines[0]).get("plan") != digest:
            return False, 0
    except (ValueError, AttributeError):
        return False, 0
    bad = taken = 0
    extra = _extras_of(found)
    last = len(lines) - 1
    while last > 0 and not lines[last].strip():
        last -= 1
    for k, line in enumerate(lines[1:], 1):
        if not line.strip():
            continue
        try:
            rec = json.loads(line)
        except ValueError:
            bad += k != last  # the last line may be cut short by a kill
            continue
        row = journal_record(rec, start, stop)
        if row is None or any(type(rec.get(c)) not in (int, float) for c in extra):
            bad += 1
            continue
        i = row - start
        for c in RECORDED:
            found[c][i] = rec[c]
        for c in extra:
            found[c][i] = rec[c]
        found["have"][i] = True
        taken += 1
    if bad:
        warnings.warn(f"{path}: {bad} bad line(s) ignored; their rows are rendered again", RuntimeWarning, stacklevel=3)
    return True, taken


def journaled_rows(journal, rows, extra=(), fmt=None):
    """For each row of ``rows``: its measured values when ``journal`` records
    it as written and its files are whole, else None."""
    import numpy as np

    out = [None] * len(rows)
    data = read_own(journal) if journal and len(rows) else None
    if not data:
        return out
    try:
        digest = json.loads(data.split(b"\n", 1)[0]).get("plan")
    except (ValueError, AttributeError):
        return out
    index = rows["row"].to_numpy()
    start, stop = int(index.min()), int(index.max()) + 1
    found = found_arrays(stop - start, extra)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # bad lines: said once, by the resume that reads them
        read_journal(journal, digest, start, stop, found)
    at = index - start
    keep = np.flatnonzero(found["have"][at])
    if not len(keep):
        return out
    out_col, clean, noise = rows["output"].tolist(), rows["clean"].tolist(), rows["noise"].tolist()
    made = [rows[c].tolist() for c in TARGET_COLUMNS if c in rows]
    whole = whole_files(
        [out_col[i] for i in keep],
        [clean[i] for i in keep],
        [noise[i] for i in keep],
        [[t[i] for i in keep] for t in made],
        found["samples"][at[keep]],
        found["rate"][at[keep]],
        fmt,
    )
    for i, w in zip(keep.tolist(), whole.tolist()):
        if w:
            out[i] = {c: found[c][at[i]].item() for c in (*RECORDED, *extra)}
    return out


# ------------------------------------------------------------------ manifest


def plan_digest(rows, options):
    """A hex digest of the whole plan and of the run options a row's bytes
    depend on: equal for every shard of one run, on any machine (the cells'
    own bytes, not pandas' hashes), and the same for a plan read back from
    its CSV."""
    import numpy as np

    h = hashlib.sha256(json.dumps(options, sort_keys=True).encode())
    h.update(f"{len(rows)}\n".encode())
    for c in PLAN_COLUMNS:
        h.update(f"{c}\n".encode())
        if c == "snr":
            v = np.asarray(rows[c], dtype=np.float64) + 0.0  # one zero, one NaN
            v[np.isnan(v)] = np.nan
            h.update(v.astype("<f8").tobytes())
        elif c == "silent":
            h.update(np.asarray(rows[c], dtype=bool).tobytes())
        elif c in ("noise_offset", "seed"):
            h.update(np.asarray(rows[c], dtype="<i8").tobytes())
        else:
            h.update("\0".join(map(str, rows[c].tolist())).encode("utf-8", "surrogatepass"))
    # Columns beyond today's enter only when the plan has them: a plan
    # without them keeps its digest.
    for c in extra_columns(rows.columns):
        h.update(f"{c}\n".encode())
        base = NOISE_K_RE.fullmatch(c).group(1) if NOISE_K_RE.fullmatch(c) else c
        if base in EXTRA_FLOATS or base == "snr":
            v = np.asarray(rows[c], dtype=np.float64) + 0.0
            v[np.isnan(v)] = np.nan
            h.update(v.astype("<f8").tobytes())
        elif base in EXTRA_INTS or base == "noise_offset":
            h.update(np.asarray(rows[c], dtype="<i8").tobytes())
        else:
            h.update("\0".join(map(str, rows[c].tolist())).encode("utf-8", "surrogatepass"))
    return h.hexdigest()


def _same_numbers(a, b):
    import numpy as np

    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return (a == b) | (np.isnan(a) & np.isnan(b))


def read_manifest(path, rows, plan_digest, rate, clipping, targets, found):
    """Fills ``found`` from the rows a finished earlier manifest of the same
    rows and run options records as written; returns True when every row is
    taken from it."""
    import numpy as np
    import pandas as pd

    fd = open_own(path, os.O_RDONLY)
    if fd is None:
        return False
    with open(fd, "rb") as f:
        header = next(csv.reader([f.readline().decode("utf-8", "replace")]), [])
        if any(c not in header for c in PLAN_COLUMNS + MEASURED_COLUMNS):
            return False
        ours = "plan_digest" in header and "row" in header
        extra = _extras_of(found)
        if any(c not in header for c in extra):
            return False
        if ours:
            # Same plan and options, same block: the plan's cells need no reading.
            cols = ["status", "row", "plan_digest", *RECORDED, *extra]
        elif rate == 0 or extra_columns(rows.columns):
            return False  # rows at their own rates: an older manifest cannot say which
        else:
            cols = [c for c in header if c in PLAN_COLUMNS + MEASURED_COLUMNS + TARGET_COLUMNS]
        f.seek(0)
        try:
            old = pd.read_csv(f, usecols=cols, keep_default_na=False, na_values=[""], encoding_errors="surrogateescape")
        except ValueError:
            return False
    if len(old) != len(rows):
        return False
    written = old["status"].isin(DONE).to_numpy()
    if ours:
        same = (old["plan_digest"].astype(str).to_numpy() == plan_digest) & (
            pd.to_numeric(old["row"], errors="coerce").to_numpy() == rows["row"].to_numpy()
        )
    else:
        same = (
            (old["output"].astype(str).values == rows["output"].values)
            & (old["clean"].astype(str).values == rows["clean"].values)
            & (old["noise"].fillna("").astype(str).values == rows["noise"].values)
            & (old["silent"].astype(bool).values == rows["silent"].values)
            & (old["noise_offset"].values == rows["noise_offset"].values)
            & (old["snr_level"].astype(str).values == rows["snr_level"].values)
            & _same_numbers(old["snr"].values, rows["snr"].values)
            & (old["clipping"].astype(str).values == clipping)
            & (pd.to_numeric(old["rate"], errors="coerce").to_numpy() == rate)
        )
        if "seed" in old:
            same &= pd.to_numeric(old["seed"], errors="coerce").to_numpy() == rows["seed"].to_numpy()
        for c in TARGET_COLUMNS:
            if c == "speech_target" and c not in rows:
                continue
            if targets:
                same &= c in old and (old[c].fillna("").astype(str).values == rows[c].values)
            elif c in old:
                same &= False
    take = same & written
    values = {c: pd.to_numeric(old[c], errors="coerce").to_numpy() for c in (*RECORDED, *extra)}
    for c in JOURNAL_COUNTS:
        take &= ~np.isnan(values[c].astype(float))
    if not take.any():
        return False
    for c in (*RECORDED, *extra):
        found[c][take] = values[c][take]
    found["have"] |= take
    return bool(ours and take.all())


def manifest_rows(path):
    """The number of rows of the manifest ``path``."""
    import pandas as pd

    return len(pd.read_csv(path, usecols=["status"], keep_default_na=False))


def scored_rows(path):
    """What a rendered manifest offers a scorer: the clean targets and the
    mixtures of its written rows that have a clean target (paths relative to
    the manifest's folder made whole), each row's ``snr`` and ``noise``, and
    the warning for the rows left out (None when none is)."""
    import pandas as pd

    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path: give the manifest's file path, not {type(path).__name__}")
    table = pd.read_csv(
        path, keep_default_na=False, dtype={"output": str, "clean_target": str, "noise": str, "status": str}
    )
    missing = [c for c in ("output", "clean_target", "status", "snr", "noise") if c not in table.columns]
    if missing:
        hint = "; render with targets=True" if "clean_target" in missing else ""
        raise ValueError(f"manifest {os.fspath(path)!r} has no column {', '.join(missing)}{hint}")
    done = table["status"].isin(DONE)
    has_target = table["clean_target"] != ""
    kept = table[done & has_target]
    left = []
    if (~done).sum():
        left.append(f"{int((~done).sum())} not written")
    if (done & ~has_target).sum():
        left.append(f"{int((done & ~has_target).sum())} without a clean target")
    if kept.empty:
        raise ValueError(f"manifest {os.fspath(path)!r} has no written row with a clean target")
    warning = f"{len(table) - len(kept)} manifest rows not scored: {', '.join(left)}" if left else None
    folder = Path(path).resolve().parent

    def resolved(p):
        return folder / p if not os.path.isabs(p) else Path(p)

    clean = [resolved(p) for p in kept["clean_target"]]
    mixed = [resolved(p) for p in kept["output"]]
    extra = [{"snr": float(s), "noise": n} for s, n in zip(kept["snr"], kept["noise"])]
    return clean, mixed, extra, warning


# ------------------------------------------------------------------ merge


def _shard_manifests(out_dir, problems):
    """{n: {i: path}} of the shard manifests in ``out_dir``; a name of the
    shape but not canonical (``manifest-01-of-2.csv``, ``manifest-2-of-2.csv``)
    is a problem, never a shard."""
    shards = {}
    for entry in sorted(os.listdir(out_dir)):
        m = SHARD_LIKE_RE.fullmatch(entry)
        if not m:
            continue
        i, n = int(m.group(1)), int(m.group(2))
        canonical = f"manifest-{i}-of-{n}.csv"
        if entry != canonical:
            problems.append(f"badly formed shard manifest name: {entry} (shard {i}/{n} is {canonical})")
        elif not i < n:
            problems.append(f"badly formed shard manifest name: {entry} (shard {i} of {n} does not exist)")
        else:
            shards.setdefault(n, {})[i] = out_dir / entry
    return shards


def _manifest_text(path, problems):
    try:
        raw = read_regular(path, "shard manifest", MergeError)
        return raw.decode("utf-8")
    except MergeError as exc:
        problems.append(str(exc))
    except UnicodeDecodeError:
        problems.append(f"{path.name}: not a UTF-8 text file")
    return None


def _row_range(rows):
    return f"rows {rows[0]}-{rows[-1]}" if rows else "no rows"


def merge_manifests(out_dir):
    """Joins the shard manifests ``manifest-I-of-N.csv`` of ``out_dir`` into
    ``manifest.csv`` and returns its path.

    Every shard 0..N-1 must be present under its canonical name, every row
    written (or skipped as already written) with its file on disk, and no
    output file may be claimed by two different rows. Manifests that record
    their plan (columns ``row``, ``plan_rows``, ``plan_digest``) must come
    from one plan and one set of run options, each holding exactly its block
    of rows; the rows must share one rate. Otherwise nothing is written and
    MergeError lists every problem. The merged file holds
    the shards' rows in shard order, as the unsharded run writes them; it is
    written under the folder's render lock, so no render of the folder runs
    meanwhile.
    """
    from vantor.render_lock import RenderBusyError, render_lock

    out_dir = Path(out_dir)
    if not out_dir.is_dir():
        raise RecordError(f"{out_dir}: not a folder")
    try:
        with render_lock(out_dir):
            return _merge_locked(out_dir)
    except RenderBusyError as exc:
        raise RecordError(f"cannot merge now: {exc}") from None


def _merge_locked(out_dir):
    problems = []
    shards = _shard_manifests(out_dir, problems)
    if not shards and not problems:
        raise MergeError(f"{out_dir}: no shard manifests (manifest-I-of-N.csv) to merge")
    if len(shards) > 1:
        names = ", ".join(f"of-{n}" for n in sorted(shards))
        problems.append(f"shard manifests of different splits ({names}); keep the manifests of one run only")
        shards = {}
    ((n, found),) = shards.items() if shards else ((0, {}),)
    problems += [f"missing shard manifest: manifest-{i}-of-{n}.csv" for i in range(n) if i not in found]
    header, bodies, owner = None, [], {}
    listed = {}
    plans = {}  # (plan_digest, plan_rows) -> names of the manifests that say so
    rates = {}  # rate -> names of the manifests holding rows of it

    def on_disk(file):
        # One listing per folder instead of a stat per file: a data set's
        # folder holds up to millions of them.
        folder, _, name = file.rpartition(os.sep)
        if folder not in listed:
            try:
                with os.scandir(folder or ".") as it:
                    listed[folder] = {d.name for d in it if d.is_file()}
            except OSError:
                listed[folder] = set()
        return name in listed[folder]

    for i in sorted(found):
        path = found[i]
        shard_name = path.name
        text = _manifest_text(path, problems)
        if text is None:
            continue
        head, _, body = text.partition("\n")
        if header is None:
            header = head
        elif head != header:
            problems.append(f"{shard_name}: columns differ from the other shard manifests")
            continue
        bodies.append(body)
        reader = csv.reader(io.StringIO(text, newline=""), strict=True)
        names = next(reader, [])
        col = {c: k for k, c in enumerate(names)}
        missing = [c for c in ("output", "status") if c not in col]
        if missing:
            problems.append(f"{shard_name}: not a manifest (no column {missing[0]!r})")
            continue
        o, s, e = col["output"], col["status"], col.get("error")
        r, pr, pd_, rt = (col.get(c) for c in ("row", "plan_rows", "plan_digest", "rate"))
        ident = [col[c] for c in ("clean", "noise", "snr", "silent", "noise_offset", "seed") if c in col]
        rows, shard_plans, shard_rates = [], set(), set()
        try:
            for line, row in enumerate(reader, 2):
                if len(row) != len(names):
                    problems.append(f"{shard_name}, line {line}: {len(row)} fields for {len(names)} columns")
                    continue
                out, status = row[o], row[s]
                key = tuple(row[k] for k in ident)
                if r is not None and pr is not None and pd_ is not None:
                    rows.append(row[r])
                    shard_plans.add((row[pd_], row[pr]))
                if status not in DONE:
                    why = f": {row[e]}" if e is not None and row[e] else ""
                    problems.append(f"not written ({status}) in {shard_name}: {out}{why}")
                else:
                    if rt is not None:
                        shard_rates.add(row[rt])
                    if not on_disk(out):
                        problems.append(f"missing file (listed in {shard_name}): {out}")
                prev = owner.get(out)
                if prev is None:
                    owner[out] = (key, shard_name)
                elif prev[0] != key:
                    # Exact repeats of one job write the same bytes; two different
                    # jobs on one name means one of them was lost.
                    problems.append(f"doubled: {out} in {prev[1]} and {shard_name} by different jobs")
        except csv.Error as exc:
            problems.append(f"{shard_name}, line {reader.line_num}: not CSV ({exc})")
        for rate in shard_rates:
            rates.setdefault(rate, []).append(shard_name)
        if r is None or pr is None or pd_ is None:
            continue  # written before renders recorded their plan: all alike, by the columns
        if len(shard_plans) > 1:
            problems.append(f"{shard_name}: rows of different plans in one manifest")
            continue
        for plan in shard_plans:
            plans.setdefault(plan, []).append(shard_name)
        problems += _block_problems(shard_name, rows, shard_plans, i, n)
    if len(plans) > 1:
        said = "; ".join(
            f"{', '.join(names)} (plan {p[0][:12]} of {p[1]} rows)"
            for p, names in sorted(plans.items(), key=lambda kv: kv[1])
        )
        problems.append(f"shard manifests of different plans or run options: {said}")
    if len(rates) > 1:
        said = "; ".join(f"{rate} Hz in {', '.join(names)}" for rate, names in sorted(rates.items()))
        problems.append(f"rows of different rates: {said}")
    if problems:
        shown = problems[:50]
        more = f"\n... and {len(problems) - 50} more" if len(problems) > 50 else ""
        raise MergeError(f"{out_dir}: cannot merge, {len(problems)} problem(s):\n" + "\n".join(shown) + more)
    return _write_merged(out_dir, header, bodies)


def _block_problems(shard_name, rows, shard_plans, i, n):
    """Shard i of n of a plan of T rows holds rows [i*T//n, (i+1)*T//n) in order."""
    if not shard_plans:
        return [] if not rows else [f"{shard_name}: rows without their plan"]
    ((_, total),) = shard_plans
    try:
        total = int(total)
        rows = [int(x) for x in rows]
    except ValueError:
        return [f"{shard_name}: the columns 'row' and 'plan_rows' must hold whole numbers"]
    start, stop = i * total // n, (i + 1) * total // n
    if rows == list(range(start, stop)):
        return []
    block = f"rows {start}-{stop - 1}" if stop > start else "no rows"
    if len(rows) < stop - start and rows == list(range(start, start + len(rows))):
        return [f"{shard_name}: truncated: {len(rows)} of the {stop - start} rows of its block ({block})"]
    return [f"{shard_name}: holds {_row_range(rows)}, not its block {block} of {total} (copied from another shard?)"]


def _write_merged(out_dir, header, bodies):
    target = out_dir / "manifest.csv"

    def write(f):
        f.write((header + "\n").encode("utf-8"))
        for body in bodies:
            f.write(body.encode("utf-8"))

    try:
        write_atomic(str(target), write)
    except OSError as exc:
        raise MergeError(f"{target}: cannot write the merged manifest: {exc.strerror or exc}") from None
    return target


# ------------------------------------------------------------------ plan files


def settings_path(plan_path):
    p = Path(plan_path)
    return p.with_name(p.name + ".json")


def _refuse_non_regular(path, what, follow=True):
    # Before anything is written: a FIFO or a device would take the bytes (or
    # block), a folder cannot, a link of vantor's own name points elsewhere.
    try:
        st = os.stat(path) if follow else os.lstat(path)
    except FileNotFoundError:
        return
    except OSError as exc:
        raise RecordError(f"{path}: cannot write the {what}: {exc.strerror or exc}") from None
    if stat.S_ISLNK(st.st_mode):
        raise RecordError(f"{path}: a symbolic link (the {what} is not written through links)")
    if not stat.S_ISREG(st.st_mode):
        raise RecordError(f"{path}: not a regular file (the {what} must be one)")


def write_plan(plan, run, path):
    """Writes ``plan`` as CSV at ``path`` (replacing a regular file whole, or a new one)
    and, beside it as ``<path>.json``, the settings of the run file ``run``
    that render needs (the rate as configured when the run gives none)."""
    from vantor.Setora import CoreConfig

    settings = {k: run[k] for k in PLAN_SETTINGS}
    settings["resample_rate"] = run["resample_rate"] or CoreConfig.waveform["resample_rate"]
    settings["clean"], settings["noise"] = run["clean"], run["noise"]
    if "format" in run:  # render's own keyword, only when the run file gives it
        settings["format"] = run["format"]
    path = Path(path)
    # The plan first: its settings go only beside a regular file of it.
    _refuse_non_regular(path, "plan")
    _refuse_non_regular(settings_path(path), "plan's settings file", follow=False)

    def plan_text(f):
        # Every text quoted: pandas' minimal quoting leaves a lone "\r" in a
        # name bare, and the reader then splits the row there.
        plan.to_csv(f, index=False, quoting=csv.QUOTE_NONNUMERIC)

    # Each file whole or not at all: a full disk or a kill leaves the one
    # there before. A link to a plan file has its file replaced, as before.
    _write_text_atomic(path, "plan", plan_text, follow=True)
    _write_text_atomic(
        settings_path(path), "plan's settings file", lambda f: f.write(json.dumps(settings, indent=1) + "\n")
    )


def _write_text_atomic(path, what, write, follow=False):
    """``write`` given a text file that replaces ``path`` once whole
    (write_atomic); a RecordError naming ``path`` when it cannot be. With
    ``follow``, a link at ``path`` has the file it names replaced."""

    def text(binary):
        # Names that are not UTF-8 keep their own bytes, as the manifest keeps them.
        f = io.TextIOWrapper(binary, newline="", encoding="utf-8", errors="surrogateescape")
        write(f)
        f.detach()  # flushes; the binary file stays open for write_atomic

    try:
        write_atomic(os.path.realpath(path) if follow and os.path.islink(path) else os.fspath(path), text)
    except OSError as exc:
        raise RecordError(f"{path}: cannot write the {what}: {exc.strerror or exc}") from None


def read_plan(path):
    """A plan file written by write_plan and its run settings, the run file's
    defaults filled in; a RecordError naming the file when either is not one."""
    import pandas as pd

    from vantor.runfile import DEFAULTS

    path = Path(path)
    side = settings_path(path)
    text = read_regular(path, "plan file", RecordError)
    try:
        settings = json.loads(read_regular(side, "plan's settings file", RecordError))
    except RecordError:
        if os.path.lexists(side):
            raise
        raise RecordError(f"{side}: the plan's settings are missing (write plans with 'vantor plan')") from None
    except ValueError:
        raise RecordError(f"{side}: the plan's settings are unreadable (write plans with 'vantor plan')") from None
    if not isinstance(settings, dict) or not isinstance(settings.get("output"), str):
        raise RecordError(f"{side}: the plan's settings name no output folder (write plans with 'vantor plan')")
    if not text.strip():
        raise RecordError(f"{path}: an empty plan file")
    try:
        # Texts stay texts ("NA" is a file name); an empty SNR cell is a copy
        # row's missing number, not a text.
        plan = pd.read_csv(
            io.BytesIO(text), keep_default_na=False, na_values={"snr": [""]}, encoding_errors="surrogateescape"
        )
    except Exception as exc:
        raise RecordError(f"{path}: not a plan CSV ({exc})") from None
    missing = [c for c in REQUIRED_COLUMNS if c not in plan.columns]
    if missing:
        raise RecordError(f"{path}: not a plan: no column(s) {', '.join(map(repr, missing))}")
    run = dict(DEFAULTS, source=str(side))
    run.update(settings)
    # Render refuses rows outside the folder the plan was made for.
    plan.attrs["output_folder"] = run["output"]
    return plan, run
