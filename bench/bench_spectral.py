"""Spectral features: vantor against the librosa way of doing the same work.

Each row runs both ways over the same wave files in the same process, one
after the other, and reports the best of --repeats runs of each:

  wav2spec                 librosa.load(sr=None) + stft(hamming) + log10 power
  wav2spec fb=5 norm       the same + per-bin normalisation + 5 context frames
  concat_mfcc_             librosa.load(sr=16000) + feature.mfcc(n_mfcc=40), stacked
  spec2wav                 librosa.load(sr=16000) + stft phase + istft + fix_length + wavfile.write,
                           each run writing its files into a new folder

and the per-frame cost of the in-memory analysis against one FFT of a frame.

    python bench/bench_spectral.py            # 100 files of 3 s, about 10 s
    python bench/bench_spectral.py --full     # the 500 files of the target, under a minute
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from timing import best_of, side_by_side

RATE = 16000
SECONDS = 3
EPS = np.finfo(float).eps
HOP, N_FFT, WIN = 256, 512, 512


def make_files(folder, count, seed=0):
    """Speech-like test files: espeak-ng sentences when available, padded or
    cut to 3 s with some noise; otherwise harmonic tones with noise."""
    import librosa
    import soundfile as sf

    rng = np.random.default_rng(seed)
    n = RATE * SECONDS
    voices = []
    if shutil.which("espeak-ng"):
        for i, text in enumerate(
            [
                "the quick brown fox jumps over the lazy dog",
                "speech enhancement needs clean features",
                "one two three four five six seven",
            ]
        ):
            path = os.path.join(folder, f"voice{i}.wav")
            with open(path, "wb") as f:
                subprocess.run(["espeak-ng", "--stdout", text], stdout=f, check=True, stderr=subprocess.DEVNULL)
            y, _ = librosa.load(path, sr=RATE)
            os.remove(path)
            voices.append(np.resize(y, n))
    t = np.arange(n) / RATE
    paths = []
    for i in range(count):
        if voices:
            y = voices[i % len(voices)] * rng.uniform(0.5, 1.0)
        else:
            f0 = rng.uniform(90, 250)
            y = sum(0.2 / k * np.sin(2 * np.pi * k * f0 * t) for k in range(1, 6))
        y = y + 0.01 * rng.standard_normal(n)
        path = os.path.join(folder, f"clip{i:04d}.wav")
        sf.write(path, np.clip(y, -1, 1).astype(np.float32), RATE, subtype="PCM_16")
        paths.append(path)
    return paths


def each(items, fn, *args):
    # Results are dropped as they come, as a training loop would consume them:
    # keeping hundreds of feature arrays would time the kernel's page faults.
    for item in items:
        fn(item, *args)


def each2(fn, out_dir, paths, specs):
    # One new file per input, as an enhancement run writes its outputs.
    for i, (path, spec) in enumerate(zip(paths, specs)):
        fn(os.path.join(out_dir, f"{i:04d}.wav"), path, spec)


# ---- the librosa way ------------------------------------------------------


def ref_logspec(path, fb=0, norm=False):
    import librosa

    y, _ = librosa.load(path, sr=None)
    D = librosa.stft(y, n_fft=N_FFT, hop_length=HOP, win_length=WIN, window="hamming")
    S = np.log10(np.abs(D + EPS) ** 2)
    if norm:
        S = (S - S.mean(axis=1, keepdims=True)) / (S.std(axis=1, keepdims=True) + 1e-12)
    S = S.T
    if fb:
        T, F = S.shape
        padded = np.concatenate([np.zeros((fb, F), S.dtype), S, np.zeros((fb, F), S.dtype)])
        win = np.lib.stride_tricks.sliding_window_view(padded, (2 * fb + 1, F))[:, 0]
        S = win.reshape(T, (2 * fb + 1) * F).astype(np.float32)
    return S


def ref_mfcc_stack(paths):
    import librosa

    out = []
    for p in paths:
        y, sr = librosa.load(p, sr=RATE)
        out.append(librosa.feature.mfcc(y=y, sr=sr, n_mfcc=40).T[None])
    return np.vstack(out)


def ref_spec2wav(out_path, noisy_path, spec):
    import librosa
    from scipy.io import wavfile

    y, sr = librosa.load(noisy_path, sr=RATE)
    D = librosa.stft(y, n_fft=N_FFT, hop_length=HOP, win_length=WIN, window="hamming") + EPS
    phase = np.exp(1j * np.angle(D))
    mag = np.sqrt(10**spec).T
    wav = librosa.istft(mag * phase, hop_length=HOP, win_length=WIN, window="hamming")
    wav = librosa.util.fix_length(wav, size=len(y), mode="edge")
    wavfile.write(out_path, sr, (wav * np.iinfo(np.int16).max).astype(np.int16))


# ---- the run --------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=100, help="number of 3 s files (default 100)")
    ap.add_argument("--full", action="store_true", help="use 500 files")
    ap.add_argument("--repeats", type=int, default=3, help="runs of each way; the best counts (default 3)")
    args = ap.parse_args()
    count = 500 if args.full else args.files

    import librosa  # noqa: F401  (imported before timing)

    from vantor import Wavora

    cfg = Wavora.CoreConfig
    work = tempfile.mkdtemp(prefix="vantor-bench-")
    try:
        paths = make_files(work, count)
        frames_per_file = 1 + RATE * SECONDS // HOP
        out_a, out_b = os.path.join(work, "out_a.wav"), os.path.join(work, "out_b.wav")
        specs = [Wavora.wav2spec(p) for p in paths]
        # Warm both ways up (imports, numba compilation, FFT plans, page cache).
        ref_logspec(paths[0], 5, True), ref_mfcc_stack(paths[:2]), ref_spec2wav(out_a, paths[0], specs[0])
        with open(os.devnull, "w") as quiet:
            stderr, sys.stderr = sys.stderr, quiet  # the tqdm bar
            try:
                Wavora.wav2spec(paths[0]), Wavora.concat_mfcc_(paths[:2]), Wavora.spec2wav(out_b, paths[0], specs[0])
            finally:
                sys.stderr = stderr

        print(f"{count} files of {SECONDS} s at {RATE} Hz, best of {args.repeats} runs, {os.cpu_count()} CPUs seen\n")
        print(f"{'task':<34}{'librosa s':>11}{'vantor s':>11}{'ratio':>9}")
        rows = []

        def row(name, ref_fn, our_fn, prepare=None):
            ref_t, our_t = side_by_side(ref_fn, our_fn, args.repeats, prepare)
            rows.append((name, ref_t, our_t))
            print(f"{name:<34}{ref_t:>11.3f}{our_t:>11.3f}{ref_t / our_t:>8.1f}x", flush=True)
            return our_t

        spec_t = row("wav2spec", lambda: each(paths, ref_logspec), lambda: each(paths, Wavora.wav2spec))
        row(
            "wav2spec forward_backward=5 norm",
            lambda: each(paths, ref_logspec, 5, True),
            lambda: each(paths, Wavora.wav2spec, False, 5, True),
        )

        saved = dict(cfg.device)
        try:
            cfg.device["pool_max"] = count  # one thread
            with open(os.devnull, "w") as quiet:
                stderr, sys.stderr = sys.stderr, quiet  # the tqdm bars
                try:
                    row("concat_mfcc_ (serial)", lambda: ref_mfcc_stack(paths), lambda: Wavora.concat_mfcc_(paths))
                    cfg.device["pool_max"] = 0
                    cfg.device["cpu_cores"] = 2
                    row("concat_mfcc_ (2 threads)", lambda: ref_mfcc_stack(paths), lambda: Wavora.concat_mfcc_(paths))
                finally:
                    sys.stderr = stderr
        finally:
            cfg.device.clear()
            cfg.device.update(saved)

        ref_dir, our_dir = os.path.join(work, "ref_out"), os.path.join(work, "our_out")

        def fresh_folders():
            for d in (ref_dir, our_dir):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)

        row(
            "spec2wav (new files)",
            lambda: each2(ref_spec2wav, ref_dir, paths, specs),
            lambda: each2(Wavora.spec2wav, our_dir, paths, specs),
            fresh_folders,
        )

        # Per frame: the whole file path, the in-memory analysis, one FFT.
        waves = [librosa.load(p, sr=None)[0] for p in paths]
        mem_t = best_of(lambda: each(waves, Wavora.wavform2spec), args.repeats)
        fft_t = Wavora._fft_seconds(N_FFT, 200000)
        n_frames = count * frames_per_file
        print(f"\nper frame ({N_FFT}-point, hop {HOP}; best of {args.repeats}):")
        print(f"  librosa wav2spec way        {rows[0][1] / n_frames * 1e6:8.2f} us")
        print(f"  wav2spec (file in, array out){spec_t / n_frames * 1e6:8.2f} us")
        print(f"  wavform2spec (in memory)    {mem_t / n_frames * 1e6:8.2f} us")
        print(f"  one FFT alone (FFTW, double){fft_t * 1e6:8.2f} us  -> analysis = {mem_t / n_frames / fft_t:.1f} FFTs")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
