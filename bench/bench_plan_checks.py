"""What checking a plan cell by cell costs before render: vantor's checks of
a plan's columns against pandas' own unchecked conversions of the same
columns, side by side, alternating, fastest of several runs.

    python bench/bench_plan_checks.py            # 100,000 rows
    python bench/bench_plan_checks.py --full     # 1,000,000 rows

Two plans: as Synthesizer.plan makes it (typed columns), and as a
hand-edited CSV comes back from pd.read_csv (flags as the texts "True" and
"False", SNRs as floats).
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

from timing import best_of  # noqa: E402


def make_plan(n):
    rng = np.random.default_rng(0)
    return pd.DataFrame(
        {
            "output": [f"/sets/train/c{i}_n{i % 20}_5dB.wav" for i in range(n)],
            "clean": [f"/corpus/clean/c{i % 2000}.wav" for i in range(n)],
            "noise": [f"/corpus/noise/n{i % 20}.wav" for i in range(n)],
            "snr": rng.integers(-5, 15, n),
            "silent": rng.random(n) < 0.02,
            "noise_offset": rng.integers(0, 10**6, n),
            "seed": rng.integers(0, 2**62, n),
            "snr_level": "power",
        }
    )


def unchecked(plan):
    """The conversions render needs, with no check: the reference floor."""
    return (
        plan["output"].tolist(),
        plan["clean"].tolist(),
        plan["noise"].tolist(),
        np.asarray(plan["snr"], dtype=float),
        plan["silent"].astype(bool).to_numpy(),
        plan["noise_offset"].to_numpy(np.int64),
        plan["seed"].to_numpy(np.int64),
        plan["snr_level"].to_numpy(),
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    args = ap.parse_args()
    from vantor.runs import _normalise

    n = 1_000_000 if args.full else 100_000
    typed = make_plan(n)
    edited = typed.assign(silent=np.where(typed["silent"], "True", "False").astype(object), snr=typed["snr"] * 1.0)
    print(f"plan checks over {n:,} rows (fastest of 5, seconds)")
    print(f"{'plan':22s} {'checked':>8s} {'unchecked':>10s} {'ratio':>6s}")
    for name, plan in (("typed (from plan())", typed), ("hand-edited CSV", edited)):
        checked = reference = float("inf")
        for _ in range(5):  # alternating, so both see the same machine
            checked = min(checked, best_of(lambda: _normalise(plan)))
            reference = min(reference, best_of(lambda: unchecked(plan)))
        print(f"{name:22s} {checked:8.3f} {reference:10.3f} {checked / reference:6.2f}")


if __name__ == "__main__":
    main()
