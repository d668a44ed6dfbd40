"""The ``vantor`` command: whole data-set runs and scoring from a shell.

    vantor synth RUN.yaml [--shard I/N] [--resume] [--dask ADDRESS] [--workers N]
    vantor plan RUN.yaml -o plan.csv
    vantor render plan.csv [--shard I/N] [--resume] [--dask ADDRESS] [--workers N]
    vantor merge OUT_DIR
    vantor eval --clean LIST --noisy LIST --method NAME=LIST ... [--metrics ...]
    vantor --version

Exit codes: 0 done; 1 the work failed (the message names the file; merge
lists every problem); 2 bad input: arguments, run files, plans and paths (one
line naming the argument, file, key or row). Built on argparse: it ships
with Python, and the command needs nothing click adds.
"""

import argparse
import contextlib
import difflib
import errno
import json
import os
import re
import stat
import sys
import time
from pathlib import Path

from vantor.checks import snr_values

__all__ = ["main", "RunFileError", "read_run_file", "merge_manifests", "summary_line"]

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

MODES = ("regular", "reg", "increment", "inc")
# key -> (required, check); a check returns the value to use or raises
# RunFileError with what was expected.
RUN_KEYS = (
    "clean",
    "noise",
    "output",
    "snr",
    "mode",
    "seed",
    "noise_offset",
    "snr_level",
    "clipping",
    "targets",
    "resample_rate",
)
REQUIRED_KEYS = ("clean", "noise", "output", "snr")
# Anything named like a shard manifest; only canonical numbers are shards.
SHARD_LIKE_RE = re.compile(r"manifest-(\d+)-of-(\d+)\.csv")


class RunFileError(ValueError):
    """A run file that cannot be used; the message names the file and the key."""


class _RunFileTypeError(RunFileError, TypeError):
    """A run file value of the wrong type (a text where a number belongs)."""


class _Usage(Exception):
    """Bad arguments: exit code 2."""


class _Failed(RuntimeError):
    """The work failed: exit code 1."""


# ------------------------------------------------------------------ summary


def _size_text(nbytes):
    # Decimal units, as file managers and df -H show them.
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if nbytes >= scale:
            value = nbytes / scale
            return f"{value:.0f} {unit}" if value >= 100 else f"{value:.3g} {unit}"
    return f"{int(nbytes)} B"


def _number_text(value):
    return f"{value:.0f}" if value >= 10 or value == 0 else f"{value:.2g}"


def summary_line(rows, written, skipped, failed, seconds, nbytes):
    """The line that ends a run of the command line, for example
    ``12 rows: 12 written, 0 skipped, 0 failed in 0.4 s, 30 files/s, 212 kB``:
    files/s counts the written ones, the size is what the run wrote. The
    commands print it to standard error, keeping standard output for data."""
    seconds = max(float(seconds), 0.0)
    rate = written / seconds if seconds > 0 else 0.0
    took = f"{seconds:.1f}" if seconds >= 1 or seconds == 0 else f"{seconds:.2g}"
    noun = "row" if rows == 1 else "rows"
    return (
        f"{rows} {noun}: {written} written, {skipped} skipped, {failed} failed "
        f"in {took} s, {_number_text(rate)} files/s, {_size_text(nbytes)}"
    )


# ------------------------------------------------------------------ run file


# The run rate: above the highest rate audio interfaces use, a rate only
# multiplies the memory a row takes (a 1 s clip at 4 GHz is 16 GB).
MIN_RATE, MAX_RATE = 1, 768_000


def _shown(value):
    """A value for a message, cut short: a run file may hold huge lists."""
    import reprlib

    r = reprlib.Repr()
    r.maxlevel, r.maxlist, r.maxdict, r.maxstring, r.maxother = 3, 6, 6, 80, 80
    return r.repr(value)


def _read_regular(path, what, error):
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


def _check_events(text, path):
    """Walks the YAML events of a run file before anything is built from them:
    aliases are refused (a few lines of them can expand to billions of values,
    or to a value holding itself) and so is a key given twice."""
    import yaml

    stack, key, seen = [], None, set()  # stack: [is mapping, next node is a key]
    for event in yaml.parse(text, Loader=yaml.SafeLoader):
        if isinstance(event, yaml.AliasEvent):
            where = f"key {_shown(key)}: " if key is not None else ""
            raise RunFileError(
                f"{path}: {where}YAML aliases (*{event.anchor}) are not allowed in a run file "
                f"(line {event.start_mark.line + 1}); write the value out"
            )
        if isinstance(event, (yaml.ScalarEvent, yaml.MappingStartEvent, yaml.SequenceStartEvent)):
            is_key = bool(stack) and stack[-1][0] and stack[-1][1]
            if stack and stack[-1][0]:
                stack[-1][1] = not is_key
            if is_key and len(stack) == 1:
                key = event.value if isinstance(event, yaml.ScalarEvent) else None
                if key is not None and key in seen:
                    raise RunFileError(f"{path}: key {_shown(key)} is given twice (line {event.start_mark.line + 1})")
                seen.add(key)
            if not isinstance(event, yaml.ScalarEvent):
                stack.append([isinstance(event, yaml.MappingStartEvent), True])
        elif isinstance(event, (yaml.MappingEndEvent, yaml.SequenceEndEvent)):
            stack.pop()


def _wave_list(value, base, key):
    """A wave list input from the run file, its relative paths made absolute
    against the run file's folder."""
    if isinstance(value, str):
        if not value:
            raise RunFileError(f"key {key!r}: empty path")
        return str(base / Path(value).expanduser()) if not os.path.isabs(value) else value
    if isinstance(value, list) and value:
        return [_wave_list(v, base, key) for v in value]
    raise RunFileError(f"key {key!r}: expected a path or a non-empty list of paths, got {_shown(value)}")


def _choice(options):
    def check(value, base, key):
        if value not in options:
            raise RunFileError(f"key {key!r}: expected one of {', '.join(map(repr, options))}, got {_shown(value)}")
        return value

    return check


def _snr(value, base, key):
    values = value if isinstance(value, list) else [value]
    if not values:
        raise RunFileError(f"key {key!r}: expected a number or a list of numbers, got {_shown(value)}")
    try:
        snr_values(values, f"key {key!r}")
    except TypeError as exc:
        raise _RunFileTypeError(str(exc)) from None
    except (ValueError, OverflowError) as exc:
        raise RunFileError(str(exc)) from None
    return values


def _output(value, base, key):
    if not isinstance(value, str) or not value:
        raise RunFileError(f"key {key!r}: expected a folder path, got {_shown(value)}")
    return os.path.normpath(base / Path(value).expanduser())


def _seed(value, base, key):
    if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 0):
        raise RunFileError(f"key {key!r}: expected a non-negative integer, got {_shown(value)}")
    return value


def _flag(value, base, key):
    if not isinstance(value, bool):
        raise RunFileError(f"key {key!r}: expected true or false, got {_shown(value)}")
    return value


def _rate(value, base, key):
    if not isinstance(value, int) or isinstance(value, bool) or not MIN_RATE <= value <= MAX_RATE:
        raise RunFileError(
            f"key {key!r}: expected a whole number of Hz from {MIN_RATE} to {MAX_RATE}, got {_shown(value)}"
        )
    return value


CHECKS = {
    "clean": _wave_list,
    "noise": _wave_list,
    "output": _output,
    "snr": _snr,
    "mode": _choice(MODES),
    "seed": _seed,
    "noise_offset": _choice(("start", "random")),
    "snr_level": _choice(("power", "active")),
    "clipping": _choice(("saturate", "rescale", "error")),
    "targets": _flag,
    "resample_rate": _rate,
}
DEFAULTS = {
    "mode": "regular",
    "seed": None,
    "noise_offset": "start",
    "snr_level": "power",
    "clipping": "saturate",
    "targets": False,
    "resample_rate": None,
}


def read_run_file(path):
    """Reads and checks a run file (a YAML mapping); returns a dict with every
    key of ``RUN_KEYS`` (defaults filled in, paths absolute) and ``source``,
    the run file's name for messages.

    Raises RunFileError naming the file and the first key at fault.
    """
    import yaml

    path = Path(path)
    raw = _read_regular(path, "run file", RunFileError)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise RunFileError(f"{path}: not a UTF-8 text file") from None
    try:
        _check_events(text, path)
        data = yaml.safe_load(text)
    except yaml.YAMLError as exc:
        where = getattr(exc, "problem_mark", None)
        at = f" (line {where.line + 1})" if where is not None else ""
        raise RunFileError(f"{path}: not valid YAML{at}") from None
    if not isinstance(data, dict):
        raise RunFileError(f"{path}: expected a mapping of keys ({', '.join(REQUIRED_KEYS)}, ...)")
    for key in data:
        if key not in RUN_KEYS:
            near = difflib.get_close_matches(str(key), RUN_KEYS, n=1)
            hint = f" (did you mean {near[0]!r}?)" if near else ""
            raise RunFileError(f"{path}: unknown key {_shown(key)}{hint}")
    for key in REQUIRED_KEYS:
        if key not in data:
            raise RunFileError(f"{path}: missing key {key!r}")
    base = path.resolve().parent
    run = dict(DEFAULTS, source=str(path))
    for key, value in data.items():
        if value is None and key in DEFAULTS:
            continue  # an empty entry means the default
        try:
            run[key] = CHECKS[key](value, base, key)
        except RunFileError as exc:
            raise type(exc)(f"{path}: {exc}") from None
    return run


def _parse_shard(text):
    m = re.fullmatch(r"\s*(\d+)\s*/\s*(\d+)\s*", text or "")
    if not m:
        raise argparse.ArgumentTypeError(f"expected I/N (for example 3/100), got {text!r}")
    i, n = int(m.group(1)), int(m.group(2))
    if n < 1 or i >= n:
        raise argparse.ArgumentTypeError(f"shard {i}/{n} is outside 0 <= I < N")
    return i, n


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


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
        raw = _read_regular(path, "shard manifest", _Failed)
        return raw.decode("utf-8")
    except _Failed as exc:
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
    ``_Failed`` (a RuntimeError) lists every problem. The merged file holds
    the shards' rows in shard order, as the unsharded run writes them; it is
    written under the folder's render lock, so no render of the folder runs
    meanwhile.
    """
    from vantor.render_lock import RenderBusyError, render_lock

    out_dir = Path(out_dir)
    if not out_dir.is_dir():
        raise _Usage(f"{out_dir}: not a folder")
    try:
        with render_lock(out_dir):
            return _merge_locked(out_dir)
    except RenderBusyError as exc:
        raise _Usage(f"cannot merge now: {exc}") from None


def _merge_locked(out_dir):
    import csv
    import io

    problems = []
    shards = _shard_manifests(out_dir, problems)
    if not shards and not problems:
        raise _Failed(f"{out_dir}: no shard manifests (manifest-I-of-N.csv) to merge")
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
                if status not in ("written", "skipped"):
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
        raise _Failed(f"{out_dir}: cannot merge, {len(problems)} problem(s):\n" + "\n".join(shown) + more)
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
    tmp = out_dir / f".vantor-tmp-merge-{os.getpid()}.csv"
    try:
        # A fresh file of our own: a link or FIFO planted at the name is refused.
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        with open(fd, "w", newline="", encoding="utf-8") as f:
            f.write(header + "\n")
            for body in bodies:
                f.write(body)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
        dir_fd = os.open(out_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    except OSError as exc:
        raise _Failed(f"{target}: cannot write the merged manifest: {exc.strerror or exc}") from None
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)
    return target


# ------------------------------------------------------------------ commands


def _cmd_merge(args):
    target = merge_manifests(args.out_dir)
    print(f"merged into {target}")
    import pandas as pd

    # Every row of a merged set is written (merge refuses any other); the
    # merge itself writes the manifest alone.
    rows = len(pd.read_csv(target, usecols=["status"], keep_default_na=False))
    _summary(args, rows, rows, 0, 0, os.stat(target).st_size)


def _cmd_synth(args):
    run = _load_run(args.run)
    syn, plan = _plan(run, sharded=args.shard is not None)
    _render(syn, plan, run, args)


def _cmd_plan(args):
    run = _load_run(args.run)
    _, plan = _plan(run, sharded=False)
    _write_plan(plan, run, args.output)
    print(f"{len(plan)} rows planned into {args.output}")


def _cmd_render(args):
    plan, run = _read_plan(args.plan)
    syn = _synthesizer(run)
    _render(syn, plan, run, args)


def _apply_settings(run, workers=None):
    from vantor.Setora import CoreConfig

    if run.get("resample_rate"):
        CoreConfig.waveform["resample_rate"] = run["resample_rate"]
    if workers:
        CoreConfig.device["cpu_cores"] = workers


def _expand_lists(value, where, open_lists=()):
    """``value`` with each ".txt" list file replaced by its entries, relative
    ones taken from the list's own folder, as the run file's own paths are
    (check_input, for the Python API, takes them from the working folder)."""
    if isinstance(value, list):
        return [_expand_lists(v, where, open_lists) for v in value]
    try:
        st = os.stat(value)
    except (OSError, ValueError):
        return value
    if not stat.S_ISREG(st.st_mode) or Path(value).suffix != ".txt":
        return value
    if (st.st_dev, st.st_ino) in open_lists:
        raise _Usage(f"{where}: the list file {value} names itself (through the lists it names)")
    import locale

    try:
        text = _read_regular(value, "list file", _Usage).decode(locale.getpreferredencoding(False))
    except UnicodeDecodeError as exc:
        raise _Usage(f"{where}: the list file {value} is not text ({exc.reason})") from None
    base = os.path.dirname(value)
    inner = open_lists + ((st.st_dev, st.st_ino),)
    lines = [line.strip() for line in text.strip().splitlines()]
    return [_expand_lists(os.path.join(base, line), where, inner) for line in lines if line]


def _inputs(run, key):
    """The wave files a run file's input names; a usage error naming the file
    and the key when some are missing or none is found."""
    from vantor.Wavora import check_input

    value = run[key]
    where = f"{run.get('source', 'run file')}: key {key!r}"
    found, wrong = check_input(_expand_lists(value, where))
    if wrong:
        raise _Usage(f"{where}: not a wave file or folder: {wrong[0]}")
    if not found:
        raise _Usage(f"{where}: no wave files found in {_shown(value)}")
    return found


def _synthesizer(run):
    from vantor.Mixara import Synthesizer

    clean = _inputs(run, "clean")
    noise = _inputs(run, "noise")
    # The constructor takes one folder each; lists of files and list files
    # are set on the instance afterwards, as its attributes allow.
    syn = Synthesizer(str(clean[0].parent), str(noise[0].parent), run["output"], run["snr"])
    syn.cleanWaves, syn.noiseWaves = clean, noise
    return syn


def _plan(run, sharded):
    if sharded and run["seed"] is None and run["noise_offset"] == "random":
        raise _Usage(
            f"{run['source']}: key 'seed': needed with --shard when noise_offset is 'random', "
            "so that every shard plans the same rows"
        )
    _apply_settings(run)
    syn = _synthesizer(run)
    try:
        plan = syn.plan(run["mode"], seed=run["seed"], noise_offset=run["noise_offset"], snr_level=run["snr_level"])
    except (ValueError, TypeError) as exc:  # an input the plan cannot use (an empty noise...)
        raise _Usage(f"{run['source']}: {exc}") from None
    return syn, plan


def _render(syn, plan, run, args):
    _apply_settings(run, args.workers)
    kw = dict(resume=args.resume, shard=args.shard, on_error="record", clipping=run["clipping"], targets=run["targets"])
    with _maybe_dask(args.dask) as ex:
        try:
            manifest = syn.render(plan, executor=ex, **kw)
        except (ValueError, TypeError) as exc:
            # Refused before anything is written (a row outside the output
            # folder, a bad cell, a planted file): bad input, not failed work.
            raise _Usage(str(exc)) from None
    status = manifest["status"]
    # Rows taken from an earlier attempt are "written"; the summary says what this one did.
    resumed = manifest["resumed"].to_numpy()
    written = (status == "written") & ~resumed
    failed = manifest[status == "failed"]
    files = manifest.loc[written, "output"].tolist()
    for column in ("clean_target", "noise_target"):
        if column in manifest:
            files += [f for f in manifest.loc[written, column].tolist() if f]
    _summary(args, len(manifest), int(written.sum()), int(resumed.sum()), len(failed), _sizes(files))
    if len(failed):
        lines = [f"{row.output}: {row.error}" for row in failed.head(5).itertuples()]
        more = f"\n... and {len(failed) - 5} more" if len(failed) > 5 else ""
        raise _Failed(f"{len(failed)} row(s) failed (see the manifest):\n" + "\n".join(lines) + more)


def _sizes(files):
    total = 0
    for f in files:
        with contextlib.suppress(OSError):
            total += os.stat(f).st_size
    return total


def _summary(args, rows, written, skipped, failed, nbytes):
    seconds = time.monotonic() - args.started
    print(summary_line(rows, written, skipped, failed, seconds, nbytes), file=sys.stderr)


# The render settings a plan needs besides its rows, kept beside plan.csv.
PLAN_SETTINGS = ("output", "snr", "resample_rate", "clipping", "targets")


def _settings_path(plan_path):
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
        raise _Usage(f"{path}: cannot write the {what}: {exc.strerror or exc}") from None
    if stat.S_ISLNK(st.st_mode):
        raise _Usage(f"{path}: a symbolic link (the {what} is not written through links)")
    if not stat.S_ISREG(st.st_mode):
        raise _Usage(f"{path}: not a regular file (the {what} must be one)")


def _open_output(path, what, follow=True):
    """``path`` opened for writing, emptied, if it is (or can be made) a
    regular file; a usage error naming it otherwise. Without ``follow``, a
    link at ``path`` is refused instead of written through."""
    _refuse_non_regular(path, what, follow)
    flags = os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags, 0o666)
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise _Usage(f"{path}: a symbolic link (the {what} is not written through links)") from None
        raise _Usage(f"{path}: cannot write the {what}: {exc.strerror or exc}") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise _Usage(f"{path}: not a regular file (the {what} must be one)")
    os.ftruncate(fd, 0)
    # Names that are not UTF-8 keep their own bytes, as the manifest keeps them.
    return open(fd, "w", newline="", encoding="utf-8", errors="surrogateescape")


def _write_plan(plan, run, path):
    import csv

    from vantor.Setora import CoreConfig

    settings = {k: run[k] for k in PLAN_SETTINGS}
    settings["resample_rate"] = run["resample_rate"] or CoreConfig.waveform["resample_rate"]
    settings["clean"], settings["noise"] = run["clean"], run["noise"]
    path = Path(path)
    if path.parent and not path.parent.is_dir():
        raise _Usage(f"-o: no folder {path.parent}")
    # The plan first: its settings go only beside a regular file of it.
    _refuse_non_regular(path, "plan")
    _refuse_non_regular(_settings_path(path), "plan's settings file", follow=False)
    with _open_output(path, "plan") as f:
        # Every text quoted: pandas' minimal quoting leaves a lone "\r" in a
        # name bare, and the reader then splits the row there.
        plan.to_csv(f, index=False, quoting=csv.QUOTE_NONNUMERIC)
    with _open_output(_settings_path(path), "plan's settings file", follow=False) as f:
        f.write(json.dumps(settings, indent=1) + "\n")


def _read_plan(path):
    import io

    import pandas as pd

    from vantor.runs import REQUIRED_COLUMNS

    path = Path(path)
    side = _settings_path(path)
    text = _read_regular(path, "plan file", _Usage)
    try:
        settings = json.loads(_read_regular(side, "plan's settings file", _Usage))
    except _Usage:
        if os.path.lexists(side):
            raise
        raise _Usage(f"{side}: the plan's settings are missing (write plans with 'vantor plan')") from None
    except ValueError:
        raise _Usage(f"{side}: the plan's settings are unreadable (write plans with 'vantor plan')") from None
    if not isinstance(settings, dict) or not isinstance(settings.get("output"), str):
        raise _Usage(f"{side}: the plan's settings name no output folder (write plans with 'vantor plan')")
    if not text.strip():
        raise _Usage(f"{path}: an empty plan file")
    try:
        # Texts stay texts ("NA" is a file name); an empty SNR cell is a copy
        # row's missing number, not a text.
        plan = pd.read_csv(
            io.BytesIO(text), keep_default_na=False, na_values={"snr": [""]}, encoding_errors="surrogateescape"
        )
    except Exception as exc:
        raise _Usage(f"{path}: not a plan CSV ({exc})") from None
    missing = [c for c in REQUIRED_COLUMNS if c not in plan.columns]
    if missing:
        raise _Usage(f"{path}: not a plan: no column(s) {', '.join(map(repr, missing))}")
    run = dict(DEFAULTS, source=str(side))
    run.update(settings)
    # Render refuses rows outside the folder the plan was made for.
    plan.attrs["output_folder"] = run["output"]
    return plan, run


def _cmd_eval(args):
    import time
    from pathlib import Path as P

    from vantor.Scorena import AudioEvaluate

    started = time.perf_counter()
    metrics = None
    if args.metrics is not None:
        from vantor.scoring import check_metrics

        try:
            metrics = list(check_metrics([m.strip() for m in args.metrics.split(",") if m.strip()]))
        except ValueError as exc:
            raise _Usage(f"argument --metrics: {exc}") from None
    if args.dask and not metrics:
        # The default report is measured here; a cluster scores chosen metrics.
        raise _Usage("argument --dask: needs --metrics (for example --metrics PESQ,STOI,SDR)")
    if args.length and not metrics:
        raise _Usage("argument --length: needs --metrics (the default report measures files of one length)")
    # Checked before scoring: a missing folder must not cost the scores.
    for option, target in (("--scores", args.scores), ("--plot", args.plot)):
        if target is None:
            continue
        folder = P(target).parent
        if not folder.is_dir():
            raise _Usage(f"argument {option}: no folder {folder}")
        if P(target).is_dir():
            raise _Usage(f"argument {option}: {target} is a folder; give a file name")
    clean = _files(args.clean, "--clean")
    noisy = [P(p) for p in _files(args.noisy, "--noisy")]
    if len(clean) != len(noisy):
        raise _Usage(
            f"arguments --clean and --noisy: {len(clean)} clean files for {len(noisy)} noisy ones; "
            "give one clean file per noisy file"
        )
    methods = []
    for item in args.method:
        name, sep, lst = item.partition("=")
        if not sep or not name or not lst:
            raise _Usage(f"argument --method: expected NAME=LIST, got {item!r}")
        files = [P(p) for p in _files(lst, "--method " + name)]
        if len(files) != len(noisy):
            raise _Usage(f"argument --method {name}: {len(files)} files for {len(noisy)} noisy ones")
        methods.append((name, files))
    kw = {}
    if metrics:
        kw["metrics"] = metrics
    if args.length:
        kw["length"] = args.length
    # The scorer's own console lines (headings, means) go to stderr: standard
    # output holds the report table alone, for `vantor eval ... > table.txt`.
    with _maybe_dask(args.dask) as ex, contextlib.redirect_stdout(sys.stderr):
        if ex is not None:
            kw["executor"] = ex
        ev = AudioEvaluate(clean, noisy, **kw)
        for name, files in methods:
            ev.eval(name, files)
    # The report first: whatever happens to the files, it has been seen.
    report = ev.get_df()
    print(report.to_string(index=False) if hasattr(report, "to_string") else report)
    for line in getattr(report, "attrs", {}).get("left_out", []):
        print(line)
    scores = ev.get_scores()
    if args.scores:
        scores.to_csv(args.scores, index=False)
    if args.plot:
        ev.plot().savefig(args.plot, dpi=120, bbox_inches="tight")
    # In the other commands' words: a row is one method's enhanced file, written
    # when every score of it was measured, failed when any is NaN.
    enhanced = scores[[c for c in scores.columns if c.startswith("Enhance-")]]
    failed = int(enhanced.isna().any(axis=1).sum())
    nbytes = sum(os.path.getsize(p) for p in (args.scores, args.plot) if p and os.path.isfile(p))
    line = summary_line(len(scores), len(scores) - failed, 0, failed, time.perf_counter() - started, nbytes)
    print(line, file=sys.stderr)


def _files(value, arg):
    """The wave files of a LIST argument; a folder's in name order, so that
    folders of the same names pair up by position."""
    from vantor.Wavora import check_input

    found, wrong = check_input(value)
    if os.path.isdir(value):
        found = sorted(found)
    if wrong:
        raise _Usage(f"argument {arg}: not a wave file or folder: {wrong[0]}")
    if not found:
        raise _Usage(f"argument {arg}: no wave files found in {value!r}")
    return [str(p) for p in found]


@contextlib.contextmanager
def _maybe_dask(address):
    """An executor on the Dask scheduler at ``address``, or None without one.
    A malformed address is a usage error; an unreachable one fails the work."""
    if not address:
        yield None
        return
    from vantor.executors import dask_executor

    with contextlib.ExitStack() as stack:
        try:
            ex = stack.enter_context(dask_executor(address))
        except ValueError as exc:
            raise _Usage(f"argument --dask: {exc}") from None
        yield ex


def _load_run(path):
    try:
        return read_run_file(path)
    except RunFileError as exc:
        raise _Usage(str(exc)) from None


RUN_FILE_HELP = """\
run file (YAML; relative paths are relative to its folder):
  clean, noise    a folder, a wave file, a .txt list of files (its relative
                  paths from its own folder), or a list of these
  output          the folder to write into
  snr             a number or a list of numbers (dB)
  mode            regular (default) or increment
  seed            a non-negative integer: the same plan on every machine
  noise_offset    start (default) or random
  snr_level       power (default) or active (speech level, ITU-T P.56)
  clipping        saturate (default), rescale or error
  targets         true to write the clean and noise targets too (default false)
  resample_rate   output rate in Hz (default: the configured one)
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, naming the argument; --help shows the rest.
        raise _Usage(f"{message} (see '{self.prog} --help')")


def _import_config():
    """Imports vantor.Setora with its "[Config]" line on standard error:
    standard output holds the commands' data (eval's table)."""
    if "vantor.Setora" not in sys.modules:
        with contextlib.redirect_stdout(sys.stderr):
            import vantor.Setora  # noqa: F401


def build_parser():
    from vantor import __version__

    _import_config()
    from vantor.Setora import CoreConfig

    cores = CoreConfig.device["cpu_cores"]

    p = _Parser(prog="vantor", description="Noisy speech data sets and their scores, from a shell.")
    p.add_argument("--version", action="version", version=f"vantor {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    def add(name, help_text, func, epilog=None):
        s = sub.add_parser(
            name,
            help=help_text,
            description=help_text,
            epilog=epilog,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        s.set_defaults(func=func)
        return s

    def executor_options(s):
        s.add_argument(
            "--shard",
            type=_parse_shard,
            metavar="I/N",
            help="render only the I-th of N contiguous blocks of rows (I from 0)",
        )
        s.add_argument("--resume", action="store_true", help="skip rows already written completely; redo the rest")
        s.add_argument("--dask", metavar="ADDRESS", help="send the work in chunks to the Dask scheduler at ADDRESS")
        s.add_argument(
            "--workers",
            type=_positive_int,
            metavar="N",
            help=f"threads per process (default {cores}: CoreConfig cpu_cores)",
        )

    s = add("synth", "plan a run file, render it and write its manifest", _cmd_synth, RUN_FILE_HELP)
    s.add_argument("run", metavar="RUN.yaml", help="run file (keys: clean, noise, output, snr, ...)")
    executor_options(s)

    s = add("plan", "write the plan of a run file as CSV", _cmd_plan, RUN_FILE_HELP)
    s.add_argument("run", metavar="RUN.yaml")
    s.add_argument("-o", "--output", required=True, metavar="plan.csv", help="where to write the plan")

    s = add("render", "render a plan written by 'vantor plan'", _cmd_render)
    s.add_argument("plan", metavar="plan.csv")
    executor_options(s)

    s = add("merge", "join shard manifests into manifest.csv, checking every row was written once", _cmd_merge)
    s.add_argument("out_dir", metavar="OUT_DIR")

    s = add("eval", "score enhancement methods and print the report table", _cmd_eval)
    s.add_argument(
        "--clean", required=True, metavar="LIST", help="clean references: a folder, a wave file or a .txt list"
    )
    s.add_argument(
        "--noisy",
        required=True,
        metavar="LIST",
        help="the noisy files, paired with the clean ones by position (folders in name order)",
    )
    s.add_argument(
        "--method",
        action="append",
        required=True,
        metavar="NAME=LIST",
        help="a method's enhanced files, paired with the noisy ones by name (repeatable)",
    )
    s.add_argument(
        "--metrics", metavar="M,M,...", help="PESQ, PESQ-NB, STOI, ESTOI, SDR, SI-SDR (default: the standard report)"
    )
    s.add_argument(
        "--length",
        choices=("error", "trim", "pad"),
        help="with --metrics: a file of another length than its clean one is NaN with the reason "
        "(error, the default), cut with it to the shorter (trim) or the shorter extended with zeros (pad)",
    )
    s.add_argument("--scores", metavar="scores.csv", help="write the per-file scores")
    s.add_argument("--plot", metavar="report.png", help="save the score plot")
    s.add_argument("--dask", metavar="ADDRESS", help="score in chunks on the Dask scheduler at ADDRESS")
    return p


def main(argv=None):
    """Runs the command line; returns the exit code (0, 1 or 2)."""
    started = time.monotonic()
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        args.started = started
        if not getattr(args, "func", None):
            parser.print_help()
            return EXIT_USAGE
        args.func(args)
    except SystemExit as exc:  # --help and --version
        return exc.code if isinstance(exc.code, int) else EXIT_OK
    except _Usage as exc:
        _say(parser, args_command(argv), exc)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("vantor: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # the work failed: its message names the file
        _say(parser, args_command(argv), exc)
        return EXIT_FAILED
    return EXIT_OK


def args_command(argv):
    argv = sys.argv[1:] if argv is None else argv
    return next((a for a in argv if not a.startswith("-")), None)


def _cut(line, most=400):
    # A message may quote a value of the user's: a run file's megabyte-long
    # string stays out of the terminal and the job logs.
    return line if len(line) <= most else f"{line[: most - 100]} ... {line[-80:]}"


def _say(parser, command, exc):
    prog = f"vantor {command}" if command in ("synth", "plan", "render", "merge", "eval") else "vantor"
    from vantor.render_lock import RenderBusyError

    text = "\n".join(map(_cut, (str(exc) or type(exc).__name__).split("\n")))
    if not isinstance(exc, (_Usage, _Failed, RunFileError, OSError, ValueError, ConnectionError, RenderBusyError)):
        text = f"{type(exc).__name__}: {text}"
    print(f"{prog}: error: {text}", file=sys.stderr)


def _entry():
    sys.exit(main())


if __name__ == "__main__":
    _entry()
