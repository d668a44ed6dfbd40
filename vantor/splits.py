"""Held-out splits of a plan's inputs: train, valid, test, ... with no
speaker, clean file or noise file in two of them.

The inputs are grouped (by speaker, by clean file, by noise file), the
groups shuffled by the plan's seed and cut by the splits' cumulative
fractions; each split is then planned from its own files alone.
"""

import math
import numbers
import os
import re

import numpy as np
import pandas as pd

__all__ = [
    "SPLIT_BY",
    "check_splits",
    "check_split_by",
    "concat",
    "cut_groups",
    "row_counts",
    "speakers",
    "split_inputs",
]

# What a split holds apart: speakers and clean files (the clean list is
# cut), noise files (the noise list is cut).
SPLIT_BY = SPEAKER, FILE, NOISE = ("speaker", "file", "noise")

# The key of the seeded plan's stream the groups are shuffled by.
STREAM = 0x5B1

# The fractions must sum to 1 within this.
TOLERANCE = 1e-9


def check_splits(splits):
    """``{name: fraction}`` as a list of (name, float) pairs, in order. A
    name is a folder name of its own; the fractions are numbers >= 0
    summing to 1."""
    if not isinstance(splits, dict) or not splits:
        raise TypeError(f"splits must be a dict of split names to fractions, e.g. {{'train': 0.8}}, got {splits!r}")
    out = []
    for name, f in splits.items():
        if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\0" in name or name[0] == ".":
            raise ValueError(f"splits: {name!r} is not a split name (a folder name not starting with '.')")
        if isinstance(f, bool) or not isinstance(f, numbers.Real) or not math.isfinite(float(f)):
            raise TypeError(f"splits: {name!r} has the fraction {f!r}; a fraction is a number from 0 to 1")
        if f < 0:
            raise ValueError(f"splits: {name!r} has the negative fraction {f!r}")
        out.append((name, float(f)))
    total = math.fsum(f for _, f in out)
    if abs(total - 1) > TOLERANCE:
        raise ValueError(f"splits: the fractions sum to {total!r}, not 1")
    return out


def check_split_by(split_by):
    """``split_by`` (one word of SPLIT_BY or a list of them) as a set."""
    words = [split_by] if isinstance(split_by, str) else split_by
    try:
        words = list(words)
    except TypeError:
        raise TypeError(f"split_by must be one of {', '.join(SPLIT_BY)} or a list of them, got {split_by!r}") from None
    for w in words:
        if w not in SPLIT_BY:
            raise ValueError(f"split_by: unknown word {w!r}; use {', '.join(map(repr, SPLIT_BY))} or a list of them")
    if not words:
        raise ValueError(f"split_by is empty; use {', '.join(map(repr, SPLIT_BY))} or a list of them")
    return set(words)


def speakers(paths, pattern=None):
    """The speaker of each clean path: the first group of ``pattern``
    searched in the absolute path, or without a pattern the file's folder
    name."""
    paths = [os.path.abspath(p) for p in paths]
    if pattern is None:
        return [os.path.basename(os.path.dirname(p)) for p in paths]
    if not isinstance(pattern, (str, re.Pattern)):
        raise TypeError(f"speaker_pattern must be a regular expression (text), got {pattern!r}")
    try:
        rx = re.compile(pattern)
    except re.error as e:
        raise ValueError(f"speaker_pattern {pattern!r} is not a regular expression: {e}") from None
    if rx.groups < 1:
        raise ValueError(f"speaker_pattern {rx.pattern!r} has no group: put the speaker in parentheses")
    out = []
    for p in paths:
        m = rx.search(p)
        if m is None or not m.group(1):
            raise ValueError(f"speaker_pattern {rx.pattern!r} finds no speaker in the clean file {p!r}")
        out.append(m.group(1))
    return out


def cut_groups(keys, fractions, permutation, what, names):
    """The split (index into ``fractions``) of each of ``keys``: the
    distinct keys, sorted, then shuffled by ``permutation`` (n -> a
    permutation of range(n)), go to the splits by cumulative fraction.

    A split with a fraction above 0 gets at least one group while there are
    groups enough; a split left empty is refused naming ``what`` (the
    groups' kind, for the message)."""
    groups = sorted(set(keys))
    g = len(groups)
    f = np.asarray(fractions, dtype=float)
    bounds = np.floor(np.cumsum(f) * g + 0.5).astype(np.int64)
    bounds[-1] = g
    counts = np.diff(bounds, prepend=0)
    counts = np.maximum(counts, 0)
    # A split the rounding left empty takes a group from the largest one.
    for i in np.flatnonzero((counts == 0) & (f > 0)):
        j = int(np.argmax(counts))
        if counts[j] < 2:
            break
        counts[j] -= 1
        counts[i] += 1
    empty = np.flatnonzero(counts == 0)
    if empty.size:
        name = names[int(empty[0])]
        raise ValueError(
            f"splits: split {name!r} is left empty: {g} {what} for {len(names)} splits with these fractions"
        )
    order = np.asarray(permutation(g), dtype=np.int64)
    of_group = np.empty(g, dtype=np.int64)
    of_group[order] = np.repeat(np.arange(len(f)), counts)
    index = dict(zip(groups, of_group.tolist()))
    return np.array([index[k] for k in keys], dtype=np.int64)


def split_inputs(cleans, noises, splits, split_by, speaker_pattern, permutation):
    """Each split's clean and noise files: a list of (name, cleans,
    noises), in the order of ``splits`` (checked: see check_splits and
    check_split_by). The lists not cut (the noises unless split_by holds
    "noise"; the cleans unless it holds "speaker" or "file") are shared."""
    pairs = check_splits(splits)
    by = check_split_by(split_by)
    names = [n for n, _ in pairs]
    fractions = [f for _, f in pairs]
    if speaker_pattern is not None and SPEAKER not in by:
        raise ValueError(f"speaker_pattern is given but split_by {sorted(by)!r} does not split by speaker")
    clean_of = noise_of = None
    if SPEAKER in by:
        clean_of = cut_groups(speakers(cleans, speaker_pattern), fractions, permutation, "speakers", names)
    elif FILE in by:
        clean_of = cut_groups(cleans, fractions, permutation, "clean files", names)
    if NOISE in by:
        noise_of = cut_groups(noises, fractions, permutation, "noise files", names)
    out = []
    for i, name in enumerate(names):
        c = cleans if clean_of is None else [x for x, s in zip(cleans, clean_of.tolist()) if s == i]
        n = noises if noise_of is None else [x for x, s in zip(noises, noise_of.tolist()) if s == i]
        out.append((name, c, n))
    return out


def row_counts(n_rows, fractions):
    """``n_rows`` shared by cumulative fraction (the counts sum to n_rows)."""
    bounds = np.floor(np.cumsum(np.asarray(fractions, dtype=float)) * n_rows + 0.5).astype(np.int64)
    bounds[-1] = n_rows
    return np.maximum(np.diff(bounds, prepend=0), 0).tolist()


def concat(frames, names):
    """The splits' plans one after the other, with a ``split`` column. A
    column only some splits have (a split whose rows drew fewer noises) is
    filled as "off" in the others: "" for text, NaN for numbers, 0 for
    integers, False for flags."""
    columns = list(dict.fromkeys(c for f in frames for c in f.columns))
    kinds = {}
    for f in frames:
        for c in f.columns:
            kinds.setdefault(c, f[c].dtype)
    filled = []
    for f in frames:
        missing = [c for c in columns if c not in f.columns]
        if missing:
            f = f.copy()
            for c in missing:
                kind = kinds[c].kind
                off = "" if kind == "O" else 0 if kind in "iu" else False if kind == "b" else float("nan")
                f[c] = pd.Series([off] * len(f), index=f.index, dtype=kinds[c])
            f = f[columns]
        filled.append(f)
    # Empty plans add no rows (and would make pandas guess the dtypes).
    df = pd.concat([f for f in filled if len(f)] or filled[:1], ignore_index=True)
    df["split"] = np.repeat(np.array(names, dtype=object), [len(f) for f in frames])
    return df
