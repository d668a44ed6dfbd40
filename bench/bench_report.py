"""The bootstrap report, side by side with scipy.stats.bootstrap, in one run.

    python bench/bench_report.py          # small: 200 files
    python bench/bench_report.py --full   # 1,000 files

An evaluator of N (clean, noisy) pairs of 1 s at 16 kHz scores three methods
with six metrics (STOI, ESTOI, SDR, SI-SDR, SSNR, LSD); its scores are made
once, untimed. Timed: ``AudioEvaluate.report(n_boot=10000)`` (every mean and
paired improvement with its 95% percentile interval) against
``scipy.stats.bootstrap(method="percentile", vectorized=True)`` run on the
same rows, one call per mean and per improvement, with the same resample
count. The intervals of both must agree to Monte Carlo error. The machine
may be shared: the load average is printed beside the figures.
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import soundfile as sf

from timing import side_by_side

RATE = 16000
METRICS = ["STOI", "ESTOI", "SDR", "SI-SDR", "SSNR", "LSD"]


def speechlike(n, seed):
    rng = np.random.default_rng(seed)
    env = np.maximum(np.sin(2 * np.pi * 2.3 * np.arange(n) / RATE), 0) ** 2 + 0.01
    return 0.3 * env * np.convolve(rng.standard_normal(n), [1.0, -0.7, 0.25], "same")


def scored_evaluator(root, count):
    """An evaluator with three methods scored on ``count`` files."""
    from vantor.Scorena import AudioEvaluate

    lists = {name: [] for name in ("clean", "noisy", "a", "b", "c")}
    keep = {"a": 0.6, "b": 0.4, "c": 0.25}  # the share of the noise each method leaves
    rng = np.random.default_rng(0)
    for name in lists:
        (root / name).mkdir()
    for i in range(count):
        x = speechlike(RATE, i)
        noise = np.sqrt(np.mean(x**2)) / 10 ** (rng.choice([-5, 0, 5]) / 20) * rng.standard_normal(RATE)
        for name, y in (("clean", x), ("noisy", x + noise), *((k, x + v * noise) for k, v in keep.items())):
            path = root / name / f"u{i:05d}.wav"
            sf.write(path, np.clip(y, -1, 1), RATE, subtype="FLOAT")
            lists[name].append(path)
    ev = AudioEvaluate(lists["clean"], lists["noisy"], metrics=METRICS)
    for name in keep:
        ev.eval(name, lists[name])
    return ev


def scipy_report(scores, methods, n_boot):
    """The same intervals, one scipy.stats.bootstrap call per mean and per
    paired improvement."""
    from scipy.stats import bootstrap

    def interval(values):
        r = bootstrap((values,), np.mean, n_resamples=n_boot, method="percentile", vectorized=True, random_state=0)
        return r.confidence_interval.low, r.confidence_interval.high

    out = {}
    latest = scores[scores["method"] == methods[-1]]
    for m in METRICS:
        out[("Baseline", m, "mean")] = interval(latest["Baseline-" + m].dropna().to_numpy())
        for me in methods:
            rows = scores[scores["method"] == me]
            both = rows[["Baseline-" + m, "Enhance-" + m]].dropna()
            out[(me, m, "mean")] = interval(both["Enhance-" + m].to_numpy())
            out[(me, m, "improvement")] = interval((both["Enhance-" + m] - both["Baseline-" + m]).to_numpy())
    return out


def load():
    return f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true", help="1,000 files instead of 200")
    args = parser.parse_args(argv)
    count = 1000 if args.full else 200
    n_boot = 10000
    with tempfile.TemporaryDirectory() as tmp:
        print(f"scoring {count} files x 3 methods x {len(METRICS)} metrics (untimed) ...", file=sys.stderr)
        ev = scored_evaluator(Path(tmp), count)
    scores = ev.get_scores()
    methods = list(dict.fromkeys(scores["method"]))
    report = ev.report(n_boot=n_boot)
    ref = scipy_report(scores, methods, n_boot)
    # Both are percentile intervals of 10,000 resamples: they differ by the
    # Monte Carlo error alone, a small share of the interval's width.
    worst = 0.0
    for r in report.itertuples(index=False):
        for what, lo, hi in (("mean", r.ci_low, r.ci_high), ("improvement", r.improvement_low, r.improvement_high)):
            key = (r.method, r.metric, what)
            if key in ref:
                width = ref[key][1] - ref[key][0]
                worst = max(worst, abs(lo - ref[key][0]) / width, abs(hi - ref[key][1]) / width)
    if worst > 0.1:
        sys.exit(f"intervals differ from scipy's by {worst:.1%} of their width")
    print(f"load average {load()}")
    theirs, ours = side_by_side(lambda: scipy_report(scores, methods, n_boot), lambda: ev.report(n_boot=n_boot), 3)
    print(
        f"report, {len(METRICS)} metrics x 3 methods x {count} files, {n_boot} resamples: ours {ours:.3f} s   "
        f"scipy.stats.bootstrap per row {theirs:.2f} s   {theirs / ours:.1f}x   "
        f"(intervals within {worst:.1%} of their width)"
    )
    print(f"load average {load()}")


if __name__ == "__main__":
    main(sys.argv[1:])
