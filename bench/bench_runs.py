"""Runs as data: what plan + render with the manifest cost against syn().

    python bench/bench_runs.py            # small sizes
    python bench/bench_runs.py --full     # 10,000-job increment plan; a 1,000,000-job plan; 10k vs 100k rows

1. render(plan) of the increment plan (100 clean x 20 noises x 5 SNRs, 3 s
   clean files, 30 s 48 kHz noises) against syn("increment") on the same
   jobs, side by side, alternating, each in a fresh interpreter on 2 threads;
   the files of both are compared byte for byte, and snr_measured against
   the requested SNR on every unclipped row.
2. plan() of 1,000 clean x 100 noises x 10 SNRs: time and peak memory.
3. render memory against the number of rows: peak RSS of a 10,000-row and a
   100,000-row render (0.25 s clean files), the plan's own memory aside.
4. resume of a finished set against its render, side by side: the
   100,000-row render of 3., then render(plan, resume=True) over its files
   in a fresh interpreter (every row found complete); time and peak memory.
"""

import argparse
import filecmp
import json
import os
import resource
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_synthesis import make_data  # noqa: E402

from timing import timed  # noqa: E402

SNRS = (-5, 0, 5, 10, 15)


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ------------------------------------------------------- measured sides


def synthesizer(clean, noise, out, limit, snrs):
    import pandas  # noqa: F401  (imports are not timed)
    import tqdm.auto  # noqa: F401

    from vantor.Mixara import Synthesizer
    from vantor.Setora import CoreConfig

    CoreConfig.device["cpu_cores"] = 2
    CoreConfig.device["pool_max"] = 0
    s = Synthesizer(clean, noise, out, snrs)
    s.cleanWaves = sorted(s.cleanWaves)[:limit]
    s.noiseWaves = sorted(s.noiseWaves)
    return s


def side(args):
    s = synthesizer(args.clean, args.noise, args.out, args.limit, tuple(args.snrs))
    result = {}
    if args.side == "syn":
        result["seconds"], jobs = timed(lambda: s.syn("increment"))
        result["rows"] = len(jobs)
    elif args.side == "render":
        before = rss_mb()
        result["plan_seconds"], plan = timed(lambda: s.plan("increment", seed=1))
        result["plan_mb"] = rss_mb() - before
        result["seconds"], m = timed(lambda: s.render(plan))
        result["rows"] = len(m)
        unclipped = m[m.clipped == 0]
        result["unclipped"] = len(unclipped)
        result["snr_error_max"] = float((unclipped.snr_measured - unclipped.snr).abs().max())
    elif args.side == "resume":
        plan = s.plan("increment", seed=1)
        result["plan_mb"] = 0.0
        result["seconds"], m = timed(lambda: s.render(plan, resume=True))
        result["rows"] = len(m)
        result["resumed"] = int(m.resumed.sum())
    elif args.side == "plan":
        before = rss_mb()
        result["seconds"], plan = timed(lambda: s.plan("increment", seed=1))
        result["rows"] = len(plan)
        result["plan_mb"] = rss_mb() - before
    result["peak_mb"] = peak_mb()
    print(json.dumps(result))


def measure(kind, clean, noise, out, limit, snrs=SNRS, keep=False):
    if not keep:
        shutil.rmtree(out, ignore_errors=True)
    os.sync()
    cmd = [
        sys.executable,
        __file__,
        "--side",
        kind,
        "--clean",
        str(clean),
        "--noise",
        str(noise),
        "--out",
        str(out),
        "--limit",
        str(limit),
        "--snrs",
        *map(str, snrs),
    ]
    env = dict(os.environ, TQDM_DISABLE="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    r = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=Path(out).parent)
    if r.returncode != 0:
        sys.exit(f"{kind} run failed:\n{r.stderr[-3000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def same_files(a, b):
    names = sorted(p.name for p in Path(a).glob("*.wav"))
    assert names == sorted(p.name for p in Path(b).glob("*.wav")), "different file names"
    return sum(not filecmp.cmp(Path(a) / n, Path(b) / n, shallow=False) for n in names), len(names)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="the README's sizes")
    ap.add_argument("--data", default=str(HERE / "data" / "runs"), help="where inputs and outputs go")
    # Two costs this close need many runs on a shared machine before the
    # fastest of each settles.
    ap.add_argument("--repeat", type=int, default=8, help="runs per side, fastest kept (default 8)")
    ap.add_argument("--side", choices=["syn", "render", "plan", "resume"], help=argparse.SUPPRESS)
    for name in ("clean", "noise", "out"):
        ap.add_argument(f"--{name}", help=argparse.SUPPRESS)
    ap.add_argument("--limit", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--snrs", type=int, nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side:
        return side(args)

    data = Path(args.data)
    work = data / "work"
    work.mkdir(parents=True, exist_ok=True)

    # 1. render against syn on the same jobs.
    n_inc = 100 if args.full else 20
    clean, noise = make_data(data / "inputs", n_inc, 3, 20, 30)
    print(
        f"1. increment plan, {n_inc} clean (3 s) x 20 noises (30 s, 48 kHz) x {len(SNRS)} SNRs; "
        f"2 threads; fastest of {args.repeat}"
    )
    best = {"syn": None, "render": None}
    for _ in range(args.repeat):
        for kind in best:
            r = measure(kind, clean, noise, work / kind, n_inc)
            if best[kind] is None or r["seconds"] < best[kind]["seconds"]:
                best[kind] = r
    syn, ren = best["syn"], best["render"]
    print(
        f"  syn()          {syn['seconds']:6.3f} s  {syn['rows'] / syn['seconds']:8.0f} files/s  peak {syn['peak_mb']:.0f} MB"
    )
    print(
        f"  render(plan)   {ren['seconds']:6.3f} s  {ren['rows'] / ren['seconds']:8.0f} files/s  peak {ren['peak_mb']:.0f} MB"
        f"  (plan() itself {ren['plan_seconds']:.3f} s)"
    )
    print(f"  render / syn: {ren['seconds'] / syn['seconds']:.3f} (manifest and journal included)")
    differ, total = same_files(work / "syn", work / "render")
    print(f"  files: {total - differ} of {total} byte-identical")
    print(
        f"  snr_measured - snr on {ren['unclipped']} unclipped rows of {ren['rows']}: "
        f"at most {ren['snr_error_max']:.4f} dB"
    )

    # 2. a large plan.
    n_c, n_n, snrs = (1000, 100, tuple(range(-10, 10, 2))) if args.full else (100, 100, tuple(range(-10, 10, 2)))
    big_clean, big_noise = make_data(data / "plan_inputs", n_c, 0.01, n_n, 0.01)
    r = measure("plan", big_clean, big_noise, work / "plan", n_c, snrs)
    print(
        f"\n2. plan() of {n_c} clean x {n_n} noises x {len(snrs)} SNRs = {r['rows']:,} rows: "
        f"{r['seconds']:.2f} s, plan {r['plan_mb']:.0f} MB, process peak {r['peak_mb']:.0f} MB"
    )

    # 3. render memory against rows.
    sizes = (100, 1000) if args.full else (10, 100)
    mem_clean, mem_noise = make_data(data / "mem_inputs", sizes[1], 0.25, 20, 30)
    print(f"\n3. render memory: increment plans of {sizes[0]} and {sizes[1]} clean (0.25 s) x 20 noises x 5 SNRs")
    rows = []
    for k in sizes:
        r = measure("render", mem_clean, mem_noise, work / "mem", k)
        rows.append(r)
        print(
            f"  {r['rows']:7,} rows: {r['seconds']:6.2f} s, peak {r['peak_mb']:.0f} MB, the plan {r['plan_mb']:.0f} MB,"
            f" peak without the plan {r['peak_mb'] - r['plan_mb']:.0f} MB"
        )
    a, b = rows
    print(
        f"  peak ratio {b['rows']:,} / {a['rows']:,} rows: {b['peak_mb'] / a['peak_mb']:.2f} "
        f"({(b['peak_mb'] - b['plan_mb']) / (a['peak_mb'] - a['plan_mb']):.2f} with the plans aside)"
    )

    # 4. resume of the finished set of 3. (the larger render) against that render.
    print(f"\n4. resume of the finished {b['rows']:,}-row set against its render (fastest of {args.repeat})")
    best = None
    for _ in range(args.repeat):
        r = measure("resume", mem_clean, mem_noise, work / "mem", sizes[1], keep=True)
        if r["resumed"] != r["rows"]:
            sys.exit(f"resume rendered {r['rows'] - r['resumed']} rows of a finished set again")
        best = r if best is None or r["seconds"] < best["seconds"] else best
    print(f"  render(plan)              {b['seconds']:7.2f} s  peak {b['peak_mb']:.0f} MB")
    print(f"  render(plan, resume=True) {best['seconds']:7.2f} s  peak {best['peak_mb']:.0f} MB")
    print(
        f"  resume / render: {best['seconds'] / b['seconds']:.3f} s, {best['peak_mb'] / b['peak_mb']:.2f} peak memory"
    )
    shutil.rmtree(work / "mem", ignore_errors=True)


if __name__ == "__main__":
    main()
