"""DNSMOS of a list of files, side by side in one run:

    python bench/bench_dnsmos.py          # 6 files, 18 windows
    python bench/bench_dnsmos.py --full   # 12 files, 36 windows, more repeats

- speechmos: ``speechmos.dnsmos.run`` called per file, and once on the whole
  list (its own thread pool); the faster of the two is the reference.
- ours: ``vantor.dnsmos.score_files`` on the same files (reading, resampling,
  the native mel input, the two models), cpu_cores workers.
- floor: the two models' own inference on the same windows and mel inputs,
  made beforehand, each window run whole (as the reference runs them) in
  batches on the same worker threads: what is left when everything but the
  models costs nothing. Ours can go under it: overlapping windows share the
  P.835 model's convolutions.

Sessions are built and warmed up before any timing, on both sides. Scores
are compared file by file. The machine may be shared: the load average is
printed beside the figures.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import soundfile as sf

from timing import side_by_side

# (seconds, rate): short, mid, long clips and two other rates.
BASE_FILES = [(0.8, 16000), (3.0, 16000), (5.0, 8000), (10.0, 16000), (12.0, 44100), (20.0, 16000)]


def speech(seconds, rate, seed, folder):
    """espeak-ng speech when it is installed, else a speech-like signal; some noise on top."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    if shutil.which("espeak-ng"):
        tmp = folder / f"tts{seed}.wav"
        words = "the north wind and the sun were disputing which was the stronger when a traveller came along"
        subprocess.run(["espeak-ng", "-s", str(140 + 10 * seed), "-w", str(tmp), words], check=True)
        y, r = sf.read(tmp, dtype="float32")
        tmp.unlink()
        import soxr

        y = np.resize(soxr.resample(y, r, rate), n)
    else:
        t = np.arange(n) / rate
        env = np.maximum(np.sin(2 * np.pi * 2.3 * t), 0) ** 2 + 0.01
        y = 0.3 * env * np.convolve(rng.standard_normal(n), [1.0, -0.7, 0.25], "same")
    return np.clip(y + 0.01 * (1 + seed % 3) * rng.standard_normal(n), -1, 1).astype(np.float32)


def make_files(folder, copies):
    paths = []
    for c in range(copies):
        for i, (secs, rate) in enumerate(BASE_FILES):
            p = folder / f"f{c}_{i}.wav"
            sf.write(p, speech(secs, rate, c * len(BASE_FILES) + i, folder), rate, subtype="PCM_16")
            paths.append(str(p))
    return paths


def floor_inputs(paths):
    """The windows and P.808 inputs of every file, made untimed."""
    from vantor import Scorena, dnsmos

    out = []
    for p in paths:
        wins = dnsmos.windows(dnsmos._read(p))
        out.append((wins, Scorena._p808_inputs(wins[:, : -dnsmos.P808_TRIM])))
    return out


def floor_run(inputs, workers):
    from vantor import dnsmos

    primary, p808 = dnsmos.sessions()

    def models(item):
        wins, feats = item
        for s in range(0, len(wins), dnsmos.MAX_BATCH):
            primary.run(None, {"input_1": wins[s : s + dnsmos.MAX_BATCH]})
            p808.run(None, {"input_1": feats[s : s + dnsmos.MAX_BATCH]})

    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(models, inputs))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    args = ap.parse_args()
    copies, repeat = (2, 3) if args.full else (1, 2)

    from speechmos import dnsmos as ref

    from vantor import dnsmos
    from vantor.checks import worker_count

    workers = worker_count()
    with tempfile.TemporaryDirectory() as tmp:
        paths = make_files(Path(tmp), copies)
        inputs = floor_inputs(paths)
        n_windows = sum(len(w) for w, _ in inputs)
        # Warm-up: sessions built, librosa's first call made, on both sides.
        ref.run(paths[0], 16000)
        dnsmos.score_files(paths[:1])

        theirs = [ref.run(p, 16000) for p in paths]
        ours = dnsmos.score_files(paths, workers=workers)
        worst = max(
            abs(o[k] - r[rk])
            for o, r in zip(ours, theirs)
            for k, rk in (("SIG", "sig_mos"), ("BAK", "bak_mos"), ("OVRL", "ovrl_mos"), ("P808", "p808_mos"))
        )

        print(f"{len(paths)} files, {n_windows} windows of 9.01 s, {workers} workers, load {os.getloadavg()[0]:.1f}")
        print(f"largest |difference| from speechmos over all files and scores: {worst:.1e} MOS")
        per_file, ours_t = side_by_side(
            lambda: [ref.run(p, 16000) for p in paths],
            lambda: dnsmos.score_files(paths, workers=workers),
            repeat,
        )
        as_list, floor_t = side_by_side(
            lambda: ref.run(paths, 16000, return_df=False), lambda: floor_run(inputs, workers), repeat
        )
        best_ref = min(per_file, as_list)
        print(f"  speechmos per file  {per_file:7.2f} s")
        print(f"  speechmos on list   {as_list:7.2f} s")
        print(f"  ours                {ours_t:7.2f} s   {best_ref / ours_t:5.2f}x the faster speechmos")
        print(f"  floor (models)      {floor_t:7.2f} s   ours at {ours_t / floor_t:5.2f}x the floor")
        print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
