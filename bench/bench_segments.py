"""What fixed-length segments cost a plan: vantor's vectorised draw of the
joined clean files and their JSON text against the plain way (a loop over
the rows drawing one file at a time and json.dumps of each row's parts),
side by side, alternating, fastest of several runs; then a whole
mode="draw" plan with segments and held-out splits against the same plan
without them.

    python bench/bench_segments.py            # 100,000 rows
    python bench/bench_segments.py --full     # 1,000,000 rows
"""

import argparse
import json
import sys
import tempfile
from pathlib import Path

import numpy as np
import soundfile as sf

sys.path.insert(0, str(Path(__file__).resolve().parent))

from timing import best_of, side_by_side  # noqa: E402

RATE = 16000


def loop_parts(first, lengths, paths, length, gap, seed):
    """One row at a time: the reference way."""
    rng = np.random.default_rng(seed)
    pool = [i for i, n in enumerate(lengths) if n > 0]
    texts = []
    for f in first:
        parts, used = [], 0
        if lengths[f]:
            end = min(lengths[f], length)
            parts.append([paths[f], 0, end])
            used = end + gap
        while used < length:
            g = pool[rng.integers(0, len(pool))]
            end = min(lengths[g], length - used)
            parts.append([paths[g], 0, end])
            used += end + gap
        texts.append(json.dumps(parts))
    return texts


def ours(first, lengths, paths, length, gap, seed):
    from vantor.segments import draw_parts, part_texts

    rng = np.random.default_rng(seed)
    counts, files, ends = draw_parts(first, lengths, length, gap, rng.integers)
    return part_texts(counts, files, ends, paths, lengths)


def corpus(folder, n_speakers=100, per=5, n_noises=20):
    rng = np.random.default_rng(0)
    for s in range(n_speakers):
        for u in range(per):
            path = folder / "clean" / f"spk{s:03d}" / f"u{u}.wav"
            path.parent.mkdir(parents=True, exist_ok=True)
            sf.write(path, 0.1 * rng.standard_normal(int(RATE * rng.uniform(1, 4))), RATE, subtype="PCM_16")
    (folder / "noise").mkdir()
    for i in range(n_noises):
        sf.write(folder / "noise" / f"n{i}.wav", 0.1 * rng.standard_normal(RATE * 5), RATE, subtype="PCM_16")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    args = ap.parse_args()
    n = 1_000_000 if args.full else 100_000
    repeat = 2 if args.full else 3

    rng = np.random.default_rng(1)
    m = 5000
    lengths = rng.integers(RATE, 6 * RATE, size=m)
    paths = [f"/corpus/clean/spk{i // 20:04d}/utt{i:06d}.wav" for i in range(m)]
    first = rng.integers(0, m, size=n)
    length, gap = 4 * RATE, RATE // 10
    print(f"segments of 4 s over {n:,} rows, 1..6 s files (fastest of {repeat}, seconds)")
    ref, our = side_by_side(
        lambda: loop_parts(first.tolist(), lengths.tolist(), paths, length, gap, 0),
        lambda: ours(first, lengths, paths, length, gap, 0),
        repeat,
    )
    print(f"{'clean_parts':22s} {'vantor':>8s} {'row loop':>9s} {'ratio':>6s}")
    print(f"{'draw + JSON':22s} {our:8.3f} {ref:9.3f} {our / ref:6.3f}")

    from vantor import runs
    from vantor.Mixara import Synthesizer

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        corpus(folder)
        syn = Synthesizer(folder / "clean", folder / "noise", folder / "out")
        base = dict(n_rows=n, seed=2, run_rate=RATE)
        grouped = dict(base, segment_s=4.0, gap_s=0.1, splits={"train": 0.8, "valid": 0.1, "test": 0.1})
        runs.plan(syn, "draw", **grouped)  # the files' lengths read once, into the page cache
        plain = best_of(lambda: runs.plan(syn, "draw", **base), repeat)
        with_groups = best_of(lambda: runs.plan(syn, "draw", **grouped), repeat)
    print(f'\nplan("draw", n_rows={n:,}): 500 clean files, 100 speakers')
    print(f"{'plan':22s} {'seconds':>8s} {'ratio':>6s}")
    print(f"{'plain':22s} {plain:8.3f} {1:6.2f}")
    print(f"{'segments + splits':22s} {with_groups:8.3f} {with_groups / plain:6.2f}")


if __name__ == "__main__":
    main()
