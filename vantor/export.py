"""A rendered set as tar shards in the webdataset layout, for training.

Each tar holds ``shard_size`` manifest rows; a row is one sample of entries
``<key>.mix.<ext>`` (the mixture), ``<key>.clean.<ext>``,
``<key>.noise.<ext>`` and ``<key>.speech.<ext>`` (the targets the render
wrote) and ``<key>.json`` (the row's manifest fields). The key is the row's
place in the whole plan, zero-padded (no dots: webdataset cuts a key at the
first one), so the shards of one run never share a key. The files' bytes go
into the tar as the render wrote them, never decoded: exporting costs a read
and a write per file.

The tars are ``shard-000000.tar``, ``shard-000001.tar``, ... (for render
shard I of N: ``shard-I-of-N-000000.tar``, ...), each written under a
temporary name, synced and renamed, so an interrupted export leaves no part
of a tar under a final name. Tars of the same names left by an earlier,
longer export are removed.

With ``split``, only the rows of that held-out split (the manifest's
``split`` column) are exported, into tars named after it:
``train-000000.tar``, ... (``train-shard-I-of-N-000000.tar``, ... for a
render shard); their keys stay their places in the whole plan.
"""

import csv
import io
import json
import operator
import os
import re
from pathlib import Path

from vantor.checks import DONE, flag
from vantor.records import EXTRA_TEXTS, TARGET_COLUMNS, RecordError, manifest_path, read_regular, write_atomic

__all__ = ["export_webdataset", "Exported"]

# (entry name, manifest column) of a row's files, in the order they go in.
FILE_ENTRIES = (("mix", "output"), ("clean", "clean_target"), ("noise", "noise_target"), ("speech", "speech_target"))
# Manifest columns of text whatever their cells look like; the others go into
# the JSON as numbers (or true/false) when every cell reads as one.
TEXT_COLUMNS = frozenset(
    ("output", "clean", "noise", "snr_level", "clipping", "status", "error", "plan_digest", "format")
    + TARGET_COLUMNS
    + EXTRA_TEXTS
)
_TEXT_LIKE = re.compile(r"^noise(_parts)?_\d+$")
_NUMBER = re.compile(r"^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$")
# CSV spellings of the numbers JSON has no literal for, in Python's json words.
_SPECIAL = {"": "null", "nan": "NaN", "inf": "Infinity", "-inf": "-Infinity"}
_BLOCK = 512
_END = bytes(2 * _BLOCK)  # a tar ends with two empty blocks
_MAX_SIZE = 8**11 - 1  # what the header's 11 octal digits hold


class Exported(list):
    """The paths of the tars an export wrote, in order; ``rows`` counts the
    rows they hold and ``skipped`` the failed rows left out."""

    rows = skipped = 0


def export_webdataset(out_dir, dest, shard_size=1000, shard=None, skip_failed=False, *, split=None):
    """Writes the rendered set of ``out_dir`` as tar shards of ``shard_size``
    rows into the folder ``dest`` (made if missing) and returns their paths.

    The rows are those of ``out_dir/manifest.csv`` (a render or a merge of
    shards), or with ``shard=(i, n)`` of ``manifest-i-of-n.csv`` alone. A set
    with rows that were not written is refused unless ``skip_failed``, which
    leaves those rows out. Bad input (no manifest, ``dest`` inside
    ``out_dir``, a failed row) is a RecordError naming the argument, before
    anything is written; a listed file that cannot be read is an OSError
    naming it (the tars written before it stay, whole).

    ``split``: export only the rows of this split (the manifest's ``split``
    column, as a plan made with ``splits=`` has it), into tars whose names
    begin with it; a name no row has, or a manifest without that column, is
    a RecordError naming ``--split``. Failed rows of other splits do not
    count.
    """
    if isinstance(shard_size, bool) or not hasattr(type(shard_size), "__index__"):
        raise TypeError(f"shard_size must be a positive integer, got {shard_size!r}")
    shard_size = operator.index(shard_size)
    if shard_size < 1:
        raise ValueError(f"shard_size must be a positive integer, got {shard_size}")
    skip_failed = flag("skip_failed", skip_failed)
    if split is not None and (not isinstance(split, str) or not split):
        raise TypeError(f"--split: a split name, got {split!r}")
    suffix, prefix = "", "shard"
    if shard is not None:
        try:
            i, n = (operator.index(v) for v in shard)
        except (TypeError, ValueError):
            raise ValueError(f"shard must be a pair (i, n) of integers with 0 <= i < n, got {shard!r}") from None
        if not 0 <= i < n:
            raise ValueError(f"shard must be a pair (i, n) of integers with 0 <= i < n, got {shard!r}")
        suffix, prefix = f"-{i}-of-{n}", f"shard-{i}-of-{n}"
    if split is not None:
        prefix = f"{split}-{prefix}" if shard is not None else split

    out_dir, dest = Path(out_dir), Path(dest)
    if not out_dir.is_dir():
        raise RecordError(f"{out_dir}: not a folder (give the output folder of a render)")
    here, there = out_dir.resolve(), dest.resolve()
    if there == here or here in there.parents:
        raise RecordError(f"--webdataset {dest}: inside the output folder {out_dir}; export somewhere else")
    if dest.exists() and not dest.is_dir():
        raise RecordError(f"--webdataset {dest}: not a folder")
    source = Path(manifest_path(out_dir, suffix))
    if not os.path.lexists(source):
        hint = ""
        if shard is None and any(out_dir.glob("manifest-*-of-*.csv")):
            hint = "; join the shard manifests with 'vantor merge' or export one with --shard I/N"
        raise RecordError(f"{source}: no manifest{hint}")
    columns, rows = _read_manifest(source)
    chosen = range(len(rows)) if split is None else _split_rows(columns, rows, split, source)

    at = {c: k for k, c in enumerate(columns)}
    status = at["status"]
    failed = [rows[k] for k in chosen if rows[k][status] not in DONE]
    if failed and not skip_failed:
        error = at.get("error")
        why = f": {failed[0][error]}" if error is not None and failed[0][error] else ""
        raise RecordError(
            f"{source}: {len(failed)} row(s) not written (first {failed[0][at['output']]}{why}); "
            "export the written rows alone with --skip-failed (skip_failed=True)"
        )
    positions = [k for k in chosen if rows[k][status] in DONE]
    keys = _keys(columns, rows, positions, source)
    texts = _json_texts(columns, [rows[k] for k in positions])
    folder = source.resolve().parent
    files = []
    for name, column in FILE_ENTRIES:
        if column in at:
            c = at[column]
            files.append((f".{name}.", [_whole(rows[k][c], folder) for k in positions]))
    mtime = int(os.stat(source).st_mtime)

    os.makedirs(dest, exist_ok=True)
    from vantor.temps import remove_stale_temps

    remove_stale_temps({str(dest)})
    written = Exported()
    written.rows, written.skipped = len(positions), len(chosen) - len(positions)
    for t, a in enumerate(range(0, len(positions), shard_size)):
        path = dest / f"{prefix}-{t:06d}.tar"
        block = range(a, min(a + shard_size, len(positions)))
        try:
            write_atomic(str(path), lambda f, block=block: _write_tar(f, block, keys, files, texts, mtime))
        except _Unreadable as exc:  # not the tar's fault: name the file
            raise exc.args[0] from None
        written.append(str(path))
    _remove_older(dest, prefix, len(written))
    return written


def _read_manifest(path):
    """(columns, rows as lists of texts) of the manifest ``path``."""
    data = read_regular(path, "manifest", RecordError)
    reader = csv.reader(io.StringIO(data.decode("utf-8", "surrogateescape"), newline=""), strict=True)
    try:
        columns = next(reader, [])
        rows = list(reader)
    except csv.Error as exc:
        raise RecordError(f"{path}, line {reader.line_num}: not a manifest CSV ({exc})") from None
    missing = [c for c in ("output", "status") if c not in columns]
    if missing:
        raise RecordError(f"{path}: not a manifest (no column {missing[0]!r})")
    bad = next((k for k, r in enumerate(rows) if len(r) != len(columns)), None)
    if bad is not None:
        raise RecordError(f"{path}, line {bad + 2}: {len(rows[bad])} fields for {len(columns)} columns")
    return columns, rows


def _split_rows(columns, rows, split, source):
    """The places of the rows of ``split``: refused when the manifest has none."""
    if "split" not in columns:
        raise RecordError(f"--split {split}: {source} has no column 'split' (a plan made with splits= has one)")
    c = columns.index("split")
    kept = [k for k, r in enumerate(rows) if r[c] == split]
    if not kept:
        names = sorted({r[c] for r in rows if r[c]})
        has = f"it has {', '.join(names)}" if names else "no row has a split"
        raise RecordError(f"--split {split}: no row of split {split!r} in {source} ({has})")
    return kept


def _keys(columns, rows, positions, source):
    """Each exported row's key: its place in the whole plan (the manifest's
    ``row``, or its line for a manifest without one), zero-padded."""
    if "row" in columns:
        c = columns.index("row")
        try:
            index = [int(rows[k][c]) for k in positions]
        except ValueError:
            raise RecordError(f"{source}: the column 'row' must hold whole numbers") from None
    else:
        index = positions
    total = len(rows)
    if "plan_rows" in columns and rows:
        try:
            total = int(rows[0][columns.index("plan_rows")])
        except ValueError:
            pass
    width = max(6, len(str(max([total - 1, *index], default=0))))
    return [f"{i:0{width}d}" for i in index]


def _json_texts(columns, rows):
    """One JSON object per row (UTF-8 bytes) of the manifest's cells: numbers
    as the manifest writes them, true/false, texts, null for an empty number."""
    parts = []
    for k, name in enumerate(columns):
        cells = [r[k] for r in rows]
        key = json.dumps(name) + ": "
        if name in TEXT_COLUMNS or _TEXT_LIKE.match(name):
            values = [json.dumps(v) for v in cells]
        elif all(v in ("True", "False") for v in cells) and cells:
            values = ["true" if v == "True" else "false" for v in cells]
        elif all(v in _SPECIAL or _NUMBER.match(v) for v in cells):
            values = [_SPECIAL.get(v, v) for v in cells]
        else:
            values = [json.dumps(v) for v in cells]
        parts.append([key + v for v in values])
    return [("{" + ", ".join(row) + "}").encode() for row in zip(*parts)] if parts else [b"{}"] * len(rows)


def _whole(path, folder):
    """A manifest path, relative ones taken from the manifest's folder; "" stays "" (no file)."""
    if not path or os.path.isabs(path):
        return path
    return str(folder / path)


class _Unreadable(Exception):
    """A listed file that cannot be read (holds its OSError), apart from the
    tar's own write errors."""


def _header(name, size, mtime):
    """A ustar header block of a regular file."""
    if size > _MAX_SIZE:
        raise OSError(f"{name}: {size} bytes, more than a tar entry holds")
    h = bytearray(_BLOCK)
    h[0 : len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"%011o\0" % mtime
    h[148:156] = b" " * 8
    h[156] = ord("0")
    h[257:265] = b"ustar\x0000"
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def _pad(size):
    return bytes(-size % _BLOCK)


def _write_tar(f, block, keys, files, texts, mtime):
    for j in block:
        key = keys[j]
        for middle, paths in files:
            path = paths[j]
            if not path:
                continue
            try:
                with open(path, "rb") as src:
                    data = src.read()
            except OSError as exc:
                raise _Unreadable(exc) from None
            ext = os.path.splitext(path)[1][1:].lower() or "bin"
            f.write(_header(f"{key}{middle}{ext}".encode(), len(data), mtime))
            f.write(data)
            f.write(_pad(len(data)))
        text = texts[j]
        f.write(_header(f"{key}.json".encode(), len(text), mtime))
        f.write(text)
        f.write(_pad(len(text)))
    f.write(_END)


def _remove_older(dest, prefix, count):
    """Removes the tars ``<prefix>-NNNNNN.tar`` numbered ``count`` on: an
    earlier export of more rows left them, and they would repeat rows."""
    name = re.compile(re.escape(prefix) + r"-(\d{6,})\.tar")
    for entry in os.scandir(dest):
        m = name.fullmatch(entry.name)
        if m and int(m.group(1)) >= count and entry.is_file(follow_symlinks=False):
            os.unlink(entry.path)
