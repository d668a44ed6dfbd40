"""Synthesizer speed, side by side with the same work done the librosa way.

    python bench/bench_synthesis.py            # small sizes, a few minutes on 2 cores
    python bench/bench_synthesis.py --full     # 1,000 x 3 s clean, 20 x 30 s noises; 10,000 increment jobs
    python bench/bench_synthesis.py --against SITE   # syn() here against another build's, side by side

With --against, SITE is a folder holding another build of vantor (for
example ``pip install --no-deps --no-build-isolation --target SITE .`` at an
earlier commit); syn() of both builds runs on the same inputs, the two
alternating, and the files they write are compared byte for byte.

Each measured run happens in a fresh interpreter (this script with --side),
so imports are not timed and every run reports its own peak memory. The
reference plans the same jobs, loads both files with librosa.load(sr=16000),
mixes with numpy and writes with scipy.io.wavfile.write, in a
multiprocessing pool of 2 where vantor uses its pool of 2 threads. The files
both sides write are then compared sample by sample.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

from timing import timed_with_cpu

HERE = Path(__file__).resolve().parent
SNRS_REGULAR = (-5, 0, 5)
SNRS_INCREMENT = (-5, 0, 5, 10, 15)


# --------------------------------------------------------------- data


def make_data(root, n_clean, clean_s, n_noise, noise_s):
    import soundfile as sf

    root = Path(root)
    stamp = root / f".made-{n_clean}-{clean_s}-{n_noise}-{noise_s}"
    if stamp.exists():
        return root / "clean", root / "noise"
    shutil.rmtree(root, ignore_errors=True)
    (root / "clean").mkdir(parents=True)
    (root / "noise").mkdir(parents=True)
    rng = np.random.default_rng(0)
    t = np.arange(int(16000 * clean_s)) / 16000
    for i in range(n_clean):
        f0 = 100 + 3 * (i % 50)
        x = 0.2 * np.sin(2 * np.pi * f0 * t) * np.clip(np.sin(2 * np.pi * 3 * t), 0, None)
        sf.write(root / "clean" / f"sp{i:04d}.wav", x + 0.01 * rng.standard_normal(len(t)), 16000, subtype="PCM_16")
    for i in range(n_noise):
        x = rng.standard_normal(int(48000 * noise_s)) * 0.1
        x = np.convolve(x, np.ones(1 + i % 7) / (1 + i % 7), mode="same")
        sf.write(root / "noise" / f"noise{i:02d}.wav", x, 48000, subtype="PCM_16")
    stamp.touch()
    return root / "clean", root / "noise"


# ---------------------------------------------------------- reference


def snr_text(v):
    return f"n{-v}" if v < 0 else f"{v}dB"


def plan(cleans, noises, snrs, out, mode):
    jobs = []
    if mode == "regular":
        for j, c in enumerate(cleans):
            n, s = noises[j % len(noises)], snrs[j % len(snrs)]
            jobs.append((out / f"{c.stem}_{n.stem}_{snr_text(s)}.wav", c, n, s))
    else:
        for c in cleans:
            for n in noises:
                for s in snrs:
                    jobs.append((out / f"{c.stem}_{n.stem}_{snr_text(s)}.wav", c, n, s))
    return jobs


def reference_job(job):
    import librosa
    from scipy.io import wavfile

    out, clean, noise, snr = job
    y_clean, sr = librosa.load(clean, sr=16000)
    y_noise, _ = librosa.load(noise, sr=16000)
    clean_pwr = np.sum(y_clean**2) / len(y_clean)
    n = np.resize(y_noise, len(y_clean))
    n = n - np.mean(n)
    n = np.sqrt(clean_pwr / 10 ** (snr / 10)) * n / np.std(n)
    wavfile.write(out, sr, ((y_clean + n) * 32767).astype(np.int16))


def side_reference(clean_dir, noise_dir, out, mode, snrs, limit, workers):
    import multiprocessing

    cleans = sorted(Path(clean_dir).glob("*.wav"))[:limit]
    noises = sorted(Path(noise_dir).glob("*.wav"))
    # One job before the clock: librosa's lazy imports and first-call set-up
    # are paid once here, and the forked workers inherit them.
    warm = out.parent / "warm-up.wav"
    reference_job((warm, cleans[0], noises[0], 0))
    warm.unlink()

    def run():
        jobs = plan(cleans, noises, snrs, out, mode)
        out.mkdir(parents=True, exist_ok=True)
        if workers > 1:
            with multiprocessing.get_context("fork").Pool(workers) as pool:
                pool.map(reference_job, jobs, chunksize=4)
        else:
            for job in jobs:
                reference_job(job)
        return jobs

    wall, cpu, jobs = timed_with_cpu(run)
    return wall, cpu, len(jobs)


def side_vantor(clean_dir, noise_dir, out, mode, snrs, limit, workers):
    import tqdm.auto  # noqa: F401  (the progress bar's import is not timed)

    from vantor.Mixara import Synthesizer
    from vantor.Setora import CoreConfig

    CoreConfig.device["cpu_cores"] = max(workers, 1)
    CoreConfig.device["pool_max"] = 0
    s = Synthesizer(clean_dir, noise_dir, out, snrs)
    s.cleanWaves = sorted(s.cleanWaves)[:limit]
    s.noiseWaves = sorted(s.noiseWaves)
    wall, cpu, jobs = timed_with_cpu(lambda: s.syn(mode, is_pool=workers > 1))
    return wall, cpu, len(jobs)


def run_side(args):
    side = side_vantor if args.side == "vantor" else side_reference
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seconds, cpu, jobs = side(
        Path(args.clean), Path(args.noise), Path(args.out), args.mode, tuple(args.snrs), args.limit, args.workers
    )
    peak = max(
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    )
    print(json.dumps({"seconds": seconds, "jobs": jobs, "cpu": cpu, "peak_mb": peak / 1024, "start_mb": rss0 / 1024}))


# -------------------------------------------------------------- driver


def measure(side, clean, noise, out, mode, snrs, limit, workers, repeat=1):
    """The fastest of `repeat` runs (the machine is shared: the minimum is the
    least disturbed one)."""
    runs = [measure_once(side, clean, noise, out, mode, snrs, limit, workers) for _ in range(repeat)]
    return min(runs, key=lambda r: r["seconds"])


def measure_once(side, clean, noise, out, mode, snrs, limit, workers, site=None):
    shutil.rmtree(out, ignore_errors=True)
    # The previous run's files are still being written back to disk; let that
    # finish now rather than inside the next measurement.
    os.sync()
    cmd = [
        sys.executable,
        __file__,
        "--side",
        side,
        "--clean",
        str(clean),
        "--noise",
        str(noise),
        "--out",
        str(out),
        "--mode",
        mode,
        "--limit",
        str(limit),
        "--workers",
        str(workers),
        "--snrs",
        *map(str, snrs),
    ]
    env = dict(os.environ, TQDM_DISABLE="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", NUMBA_NUM_THREADS="1")
    if site:
        env["PYTHONPATH"] = os.pathsep.join([str(site)] + [p for p in [env.get("PYTHONPATH")] if p])
    r = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=out.parent)
    if r.returncode != 0:
        sys.exit(f"{side} run failed:\n{r.stderr[-3000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def compare(a, b):
    from scipy.io import wavfile

    names_a = sorted(p.name for p in a.iterdir())
    names_b = sorted(p.name for p in b.iterdir())
    assert names_a == names_b, "the two sides wrote different file names"
    total = differing = worst = 0
    for name in names_a:
        x = wavfile.read(a / name)[1].astype(int)
        y = wavfile.read(b / name)[1].astype(int)
        assert x.shape == y.shape, name
        d = np.abs(x - y)
        total += d.size
        differing += int((d > 0).sum())
        worst = max(worst, int(d.max()))
    return len(names_a), differing / total, worst


def against(site, clean, noise, work, n_clean, inc_clean, repeat):
    """syn() of this build and of the one in `site`, alternating, fastest of
    `repeat` each; then the files of their last runs compared."""
    import filecmp

    cases = [
        ("regular", SNRS_REGULAR, n_clean, 2),
        ("increment", SNRS_INCREMENT, inc_clean, 2),
        ("increment", SNRS_INCREMENT, inc_clean, 1),
    ]
    print(f"syn() here against the build in {site}: fastest of {repeat} alternating runs each")
    for mode, snrs, limit, workers in cases:
        best = {}
        for _ in range(repeat):
            for name, where in (("this", None), ("other", site)):
                r = measure_once("vantor", clean, noise, work / f"{name}_{mode}", mode, snrs, limit, workers, where)
                if name not in best or r["seconds"] < best[name]["seconds"]:
                    best[name] = r
        a, b = work / f"this_{mode}", work / f"other_{mode}"
        names = sorted(p.name for p in a.iterdir())
        same = names == sorted(p.name for p in b.iterdir()) and all(
            filecmp.cmp(a / n, b / n, shallow=False) for n in names
        )
        this, other = best["this"], best["other"]
        print(
            f"  {mode:9s} {this['jobs']:5d} jobs, {'2 threads' if workers > 1 else 'serial   '}: "
            f"this {this['seconds']:6.2f} s, other {other['seconds']:6.2f} s, "
            f"other/this {other['seconds'] / this['seconds']:.2f}x; "
            f"{'same bytes' if same else 'FILES DIFFER'} in {len(names)} files"
        )


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="the issue's sizes (long: the reference takes minutes)")
    ap.add_argument("--data", default=str(HERE / "data" / "synthesis"), help="where inputs and outputs go")
    ap.add_argument("--repeat", type=int, default=3, help="vantor runs per measurement, fastest kept (default 3)")
    ap.add_argument("--against", metavar="SITE", help="compare syn() with another build's (see above)")
    ap.add_argument("--side", choices=["vantor", "reference"], help=argparse.SUPPRESS)
    for name in ("clean", "noise", "out", "mode"):
        ap.add_argument(f"--{name}", help=argparse.SUPPRESS)
    ap.add_argument("--limit", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--workers", type=int, default=2, help=argparse.SUPPRESS)
    ap.add_argument("--snrs", type=int, nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side:
        return run_side(args)

    if args.full:
        n_clean, n_noise, inc_clean = 1000, 20, 100  # regular 1,000 jobs; increment 100*20*5 = 10,000
    else:
        n_clean, n_noise, inc_clean = 300, 10, 30  # regular 300 jobs; increment 30*10*5 = 1,500
    data = Path(args.data)
    clean, noise = make_data(data / "inputs", n_clean, 3, n_noise, 30)
    work = data / "runs"
    work.mkdir(parents=True, exist_ok=True)
    if args.against:
        return against(Path(args.against).resolve(), clean, noise, work, n_clean, inc_clean, args.repeat)
    print(
        f"inputs: {n_clean} clean files (3 s, 16 kHz), {n_noise} noises (30 s, 48 kHz); "
        f"{os.cpu_count()} cores; vantor: fastest of {args.repeat} runs, reference: 1 run"
    )

    def show(label, r):
        print(
            f"  {label:34s} {r['seconds']:7.2f} s {r['jobs'] / r['seconds']:8.1f} files/s  "
            f"{r['cpu'] / r['seconds']:4.2f} cores busy  "
            f"peak {r['peak_mb']:4.0f} MB (after imports {r['start_mb']:.0f} MB)"
        )

    print(f"\nRegular plan, {n_clean} jobs at {SNRS_REGULAR} dB")
    ref = measure("reference", clean, noise, work / "ref_regular", "regular", SNRS_REGULAR, n_clean, 2)
    show("reference (librosa, pool of 2)", ref)
    pooled = measure("vantor", clean, noise, work / "vantor_regular", "regular", SNRS_REGULAR, n_clean, 2, args.repeat)
    show("vantor (2 threads)", pooled)
    files, share, worst = compare(work / "ref_regular", work / "vantor_regular")
    print(f"  speed-up vs reference: {ref['seconds'] / pooled['seconds']:.1f}x")
    print(f"  same {files} files; {share:.4%} of samples differ, by at most {worst} LSB")

    print(f"\nIncrement plan at {SNRS_INCREMENT} dB: {inc_clean} x {n_noise} x {len(SNRS_INCREMENT)} jobs")
    steps = sorted({max(1, inc_clean // 4), max(1, inc_clean // 2), inc_clean})
    runs = []
    for k in steps:
        r = measure("vantor", clean, noise, work / "vantor_increment", "increment", SNRS_INCREMENT, k, 2, args.repeat)
        show(f"vantor, {r['jobs']} jobs (2 threads)", r)
        runs.append(r)
    print("  time per job (ms) as jobs grow: " + ", ".join(f"{r['seconds'] / r['jobs'] * 1000:.3f}" for r in runs))
    if len(runs) > 1:
        extra = [(b["seconds"] - a["seconds"]) / (b["jobs"] - a["jobs"]) * 1000 for a, b in zip(runs, runs[1:])]
        print(
            "  time per added job (ms): "
            + ", ".join(f"{x:.3f}" for x in extra)
            + " (the rest is fixed: decoding the noises once)"
        )
    pooled = runs[-1]
    ref = measure("reference", clean, noise, work / "ref_increment", "increment", SNRS_INCREMENT, inc_clean, 2)
    show(f"reference, {ref['jobs']} jobs (pool of 2)", ref)
    files, share, worst = compare(work / "ref_increment", work / "vantor_increment")
    print(
        f"  speed-up vs reference: {ref['seconds'] / pooled['seconds']:.1f}x; same {files} files; "
        f"{share:.4%} of samples differ, by at most {worst} LSB"
    )

    # The pool against the serial path on the largest run, alternating so that
    # a disturbance of the shared machine does not fall on one side only.
    best = {1: None, 2: None}
    for _ in range(args.repeat):
        for workers in (1, 2):
            r = measure(
                "vantor", clean, noise, work / "vantor_increment", "increment", SNRS_INCREMENT, inc_clean, workers
            )
            if best[workers] is None or r["seconds"] < best[workers]["seconds"]:
                best[workers] = r
    show(f"vantor, {best[1]['jobs']} jobs (serial)", best[1])
    show(f"vantor, {best[2]['jobs']} jobs (2 threads)", best[2])
    print(
        f"  pool vs serial: {best[1]['seconds'] / best[2]['seconds']:.2f}x "
        f"(other load on the machine decides how many cores the pool gets: see 'cores busy')"
    )


if __name__ == "__main__":
    main()
