"""What drawing a data set's rows costs: plan(mode="draw") with every keyword
(reverberation, drawn SNR and level, two noises joined from further files,
clipping, band limits, codecs, packet loss and a per-row rate) against a
plain plan of as many rows, each in a fresh process, side by side.

    python bench/bench_plan_draw.py            # 100,000 rows
    python bench/bench_plan_draw.py --full     # 1,000,000 rows

Time is the plan() call; memory is the child process's peak RSS (ru_maxrss),
interpreter and imports included. Target at 1,000,000 rows: under 10 s and
1 GB with every keyword.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

RATE = 16000

EVERYTHING = dict(
    snr={"uniform": [-5, 20]},
    level={"normal": [-26, 4], "range": [-40, -10]},
    level_unit="rms",
    noise_offset="random",
    rir="rirs",
    p_reverb=0.7,
    rir_channel=1,
    reverb_noise=True,
    target="early",
    n_noises=2,
    noise_fill="concat",
    clip={"p": 0.1, "dbfs": {"uniform": [-12, -3]}},
    bandwidth={"p": 0.3, "rate": {"choice": [4000, 8000]}},
    codec={"p": 0.3, "name": {"choice": ["mp3", "opus", "vorbis"]}, "bitrate": [32, 64], "quality": [0.2, 0.5]},
    packet_loss={"p": 0.2, "rate": {"uniform": [0.0, 0.2]}, "max_burst": 5, "fill": "repeat"},
    rate={"choice": [16000, 48000], "weights": [3, 1]},
)


def make_corpus(root):
    import soundfile as sf

    rng = np.random.default_rng(0)
    for folder, count, seconds in (("clean", 200, (1.0, 4.0)), ("noise", 50, (0.5, 3.0))):
        os.makedirs(root / folder, exist_ok=True)
        for i in range(count):
            n = int(RATE * rng.uniform(*seconds))
            sf.write(root / folder / f"{folder}{i:03d}.wav", 0.1 * rng.standard_normal(n), RATE, subtype="PCM_16")
    os.makedirs(root / "rirs", exist_ok=True)
    for i in range(20):
        h = rng.standard_normal((4800, 2)) * np.exp(-np.arange(4800) / 1200)[:, None]
        sf.write(root / "rirs" / f"room{i:02d}.wav", 0.3 * h, RATE, subtype="FLOAT")


def child(kind, n, root):
    import resource

    from vantor import runs
    from vantor.Mixara import Synthesizer

    os.chdir(root)
    syn = Synthesizer(root / "clean", root / "noise", root / "out")
    if kind == "everything":
        kw = dict(EVERYTHING, n_rows=n)
        mode = "draw"
    elif kind == "draw":
        kw, mode = dict(n_rows=n, noise_offset="random"), "draw"
    else:  # today's plan of as many rows: increment over clean x noise x SNR
        syn.cleanWaves = (syn.cleanWaves * (n // (200 * 500) + 1))[: max(1, n // 500)]
        syn.snrRatio = tuple(range(10))
        kw, mode = dict(noise_offset="random"), "increment"
    start = time.perf_counter()
    plan = runs.plan(syn, mode, seed=1, run_rate=RATE, **kw)
    seconds = time.perf_counter() - start
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "rows": len(plan), "columns": plan.shape[1], "peak_mb": rss}))


def run_child(kind, n, root):
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(n), str(root)], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--child", nargs=3, metavar=("KIND", "N", "ROOT"))
    args = ap.parse_args()
    if args.child:
        kind, n, root = args.child
        child(kind, int(n), Path(root))
        return
    n = 1_000_000 if args.full else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        make_corpus(root)
        print(f"plan() of {n:,} rows, each in a fresh process (load average {os.getloadavg()[0]:.1f})")
        print(f"{'plan':42s} {'rows':>9s} {'seconds':>8s} {'peak MB':>8s} {'columns':>8s}")
        got = {}
        for kind, name in (
            ("everything", 'mode="draw", every keyword'),
            ("draw", 'mode="draw", no keyword'),
            ("increment", "increment (today's plan), as many rows"),
        ):
            r = got[kind] = run_child(kind, n, root)
            print(f"{name:42s} {r['rows']:9,d} {r['seconds']:8.2f} {r['peak_mb']:8.0f} {r['columns']:8d}")
        e, d = got["everything"], got["increment"]
        print(
            f"every keyword against today's plan: {e['seconds'] / d['seconds']:.1f}x the time, "
            f"{e['peak_mb'] / d['peak_mb']:.1f}x the peak memory"
        )
        if args.full and (e["seconds"] >= 10 or e["peak_mb"] >= 1024):
            print("over the target (10 s, 1 GB)")


if __name__ == "__main__":
    main()
