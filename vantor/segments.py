"""Fixed-length segments of joined clean utterances, planned as data.

A segmented row's speech is its clean file, then further clean files drawn
from the same pool, ``gap`` zeros between consecutive ones, until the
segment length is reached; the last file is cut. The plan holds the result
as ``clean_parts``: a JSON list of ``[path, start, end]`` sample ranges at
the run rate (end exclusive), which render joins with the gaps and pads (or
cuts) to exactly ``round(segment_s * rate)`` samples.

The draws are vectorised over the rows: one draw of file indices per
joined position for every row still short, and the JSON texts of a
million rows made with a few joins in C.
"""

import json
import math
import operator
import os

import numpy as np

__all__ = ["MIN_SEGMENT_S", "check", "clean_lengths", "draw_parts", "part_texts", "segment_columns"]

# The shortest segment a plan makes, in seconds.
MIN_SEGMENT_S = 0.1

# The key of the seeded plan's stream the joined files are drawn from (a
# child of the plan's SeedSequence that no other draw of a plan uses).
STREAM = 0x5E6


def _seconds(name, x):
    if isinstance(x, (bool, str, bytes)) or not isinstance(x, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number of seconds, got {x!r}")
    v = float(x)
    if not math.isfinite(v):
        raise ValueError(f"{name} must be a finite number of seconds, got {x!r}")
    return v


def check(segment_s, gap_s=0):
    """``(segment_s, gap_s)`` as floats; a segment shorter than
    MIN_SEGMENT_S or a negative gap is refused naming its key."""
    segment_s, gap_s = _seconds("segment_s", segment_s), _seconds("gap_s", gap_s)
    if segment_s < MIN_SEGMENT_S:
        raise ValueError(f"segment_s must be at least {MIN_SEGMENT_S} s, got {segment_s:g}")
    if gap_s < 0:
        raise ValueError(f"gap_s must not be negative, got {gap_s:g}")
    return segment_s, gap_s


def samples(seconds, rate):
    """Seconds (>= 0) as a whole number of samples at ``rate``, rounded half
    up as render rounds them (llround of the same double)."""
    x = seconds * rate
    n = math.floor(x)
    return int(n + 1 if x - n >= 0.5 else n)


def clean_lengths(paths, rate):
    """Sample counts of ``paths`` at ``rate`` (int64), each distinct file
    read once."""
    from vantor import Mixara

    distinct = list(dict.fromkeys(paths))
    got = dict(zip(distinct, Mixara._lengths(distinct, operator.index(rate))))
    return np.array([got[p] for p in paths], dtype=np.int64)


def draw_parts(first, lengths, length, gap, integers):
    """The parts of one segment per entry of ``first``.

    ``first``: each segment's first file (indices into ``lengths``, the
    files' sample counts); the further files are drawn uniformly from the
    non-empty ones by ``integers(low, high, size=...)``. Every segment is
    filled to ``length`` samples: a part starts ``gap`` samples after the
    previous one ends, and the last is cut. An empty first file is left out.

    Returns ``(counts, files, ends)``: the number of parts of each segment
    and, segment after segment, each part's file and end (each part starts
    at the file's first sample)."""
    first = np.asarray(first, dtype=np.int64)
    lengths = np.asarray(lengths, dtype=np.int64)
    pool = np.flatnonzero(lengths > 0)
    if not pool.size:
        raise ValueError(f"segment_s: the clean files hold no samples ({len(lengths)} file(s)), nothing to join")
    n = len(first)
    head = np.minimum(lengths[first], length)
    kept = np.flatnonzero(head > 0)
    rows, files, ends = [kept], [first[kept]], [head[kept]]
    # Where each segment's next part would start, and its parts so far.
    nxt = np.where(head > 0, head + gap, 0)
    count = (head > 0).astype(np.int64)
    active = np.flatnonzero(nxt < length)
    while active.size:
        f = pool[np.asarray(integers(0, pool.size, size=active.size), dtype=np.int64)]
        start = nxt[active]
        end = np.minimum(lengths[f], length - start)
        rows.append(active)
        files.append(f)
        ends.append(end)
        nxt[active] = start + end + gap
        count[active] += 1
        active = active[nxt[active] < length]
    # Records come step by step; each segment's parts go to its own slots.
    at = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(count, out=at[1:])
    slot = at[:-1].copy()
    out_files = np.empty(at[-1], dtype=np.int64)
    out_ends = np.empty(at[-1], dtype=np.int64)
    for r, f, e in zip(rows, files, ends):
        s = slot[r]
        out_files[s] = f
        out_ends[s] = e
        slot[r] += 1
    return count, out_files, out_ends


def part_texts(counts, files, ends, paths, lengths):
    """The ``clean_parts`` text of each segment from ``draw_parts``' result:
    ``[["/a.wav", 0, 16000], ["/b.wav", 0, 3200]]``. ``paths`` are the
    files' absolute paths."""
    counts = np.asarray(counts, dtype=np.int64)
    if not len(counts):
        return []
    lengths = np.asarray(lengths, dtype=np.int64)
    files, ends = np.asarray(files, dtype=np.int64), np.asarray(ends, dtype=np.int64)
    quoted = [json.dumps(p) for p in paths]
    whole = [f"[{q}, 0, {n}]" for q, n in zip(quoted, lengths.tolist())]
    inner = np.array([w + ", " for w in whole], dtype=object)
    closing = np.array([w + "]\n[" for w in whole], dtype=object)
    heads = np.array([f"[{q}, 0, " for q in quoted], dtype=object)
    # Only a segment's last part is ever cut: a part not last is written
    # whole with its comma, a last one whole or as head, end and closing
    # brackets. One join over every part of every segment, the segments
    # parted by newlines (JSON strings escape theirs), split once.
    last = np.zeros(len(files), dtype=bool)
    last[(np.cumsum(counts) - 1)[counts > 0]] = True
    cut = last & (ends != lengths[files])
    slot = np.arange(len(files)) + 2 * (np.cumsum(cut) - cut)
    tokens = np.empty(len(files) + 2 * int(cut.sum()), dtype=object)
    tokens[slot] = np.where(last, closing[files], inner[files])
    at = slot[cut]
    tokens[at] = heads[files[cut]]
    cut_ends = ends[cut]
    top = int(cut_ends.max()) if cut_ends.size else 0
    if top < 4 * cut_ends.size:  # the texts of every end once, picked per part
        tokens[at + 1] = np.array(list(map(str, range(top + 1))), dtype=object)[cut_ends]
    else:
        tokens[at + 1] = list(map(str, cut_ends.tolist()))
    tokens[at + 2] = "]]\n["
    out = ("[" + "".join(tokens.tolist())[:-2]).split("\n")
    if (counts == 0).any():  # no part at all (not made by draw_parts)
        full = iter(out)
        out = ["[]" if c == 0 else next(full) for c in counts.tolist()]
    return out


def segment_columns(cleans, ci, segment_s, gap_s, rate, integers, *, per_file=False):
    """The plan columns of segmented rows: ``clean_parts``, ``segment_s``
    and ``gap_s``. ``cleans``: the clean files (paths; the further files are
    drawn from them); ``ci``: each row's first file, an index into
    ``cleans`` (-1: a row without speech, whose ``clean_parts`` is "").
    ``per_file``: rows sharing a first file share its segment (one draw per
    distinct file), else each row draws its own. Lengths are taken at
    ``rate``; ``integers(low, high, size=...)`` draws."""
    paths = [os.path.abspath(c) for c in cleans]
    pool = list(dict.fromkeys(paths))
    at = {p: i for i, p in enumerate(pool)}
    of = np.array([at[p] for p in paths] + [-1], dtype=np.int64)
    first = of[np.asarray(ci, dtype=np.int64)]  # -1 stays -1
    lengths = clean_lengths(pool, rate)
    length, gap = samples(segment_s, rate), samples(gap_s, rate)
    n = len(first)
    texts = np.full(n, "", dtype=object)
    rows = np.flatnonzero(first >= 0)
    if rows.size:
        drawn, inverse = first[rows], None
        if per_file:
            drawn, inverse = np.unique(drawn, return_inverse=True)
        counts, files, ends = draw_parts(drawn, lengths, length, gap, integers)
        got = np.array(part_texts(counts, files, ends, pool, lengths), dtype=object)
        texts[rows] = got if inverse is None else got[inverse.reshape(-1)]
    return {
        "clean_parts": texts,
        "segment_s": np.full(n, float(segment_s)),
        "gap_s": np.full(n, float(gap_s)),
    }
