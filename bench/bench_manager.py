"""save_wave against the numpy + librosa + scipy way of doing the same work.

    python bench/bench_manager.py           # 50 clips of 3 s at 16 kHz
    python bench/bench_manager.py --full    # 500 clips

Both sides get the same float32 clips and write one file per clip into a
fresh folder below a temporary directory: the reference creates the parent
folder with pathlib, resamples with librosa.resample (soxr HQ), scales by
32767, truncates to int16 and writes with scipy.io.wavfile.write. The two
sides run in alternation for several rounds; the best round of each counts.
"""

import argparse
import shutil
import tempfile
from pathlib import Path

import librosa
import numpy as np
import scipy.io.wavfile

from vantor.Wavora import save_wave

from timing import side_by_side


def reference_save(path, wave, sr, down_sample=None):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    if down_sample is not None:
        wave = librosa.resample(wave.astype(np.float32), orig_sr=sr, target_sr=down_sample)
    scipy.io.wavfile.write(path, down_sample or sr, (wave * 32767).astype(np.int16))


def saving_all(fn, clips, folders, sr, down_sample):
    """Saves every clip with fn, each call into the next of folders."""
    folders = iter(folders)

    def save():
        folder = next(folders)
        for i, w in enumerate(clips):
            fn(f"{folder}/clip{i:04d}.wav", w, sr, down_sample=down_sample)

    return save


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--full", action="store_true", help="500 clips instead of 50")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    n, sr, seconds = (500 if args.full else 50), 16000, 3
    rng = np.random.default_rng(0)
    clips = [(0.3 * rng.standard_normal(sr * seconds)).clip(-1, 1).astype(np.float32) for _ in range(n)]
    root = Path(tempfile.mkdtemp(prefix="vantor-bench-"))
    try:
        print(f"save_wave: {n} float32 clips of {seconds} s at {sr} Hz, best of {args.rounds} rounds")
        print(f"{'case':<22}{'reference s':>13}{'vantor s':>11}{'ratio':>8}")
        for label, ds in (("down_sample=8000", 8000), ("no resampling", None)):
            ref_t, our_t = side_by_side(
                saving_all(reference_save, clips, (root / f"ref-{label}-{r}" for r in range(args.rounds)), sr, ds),
                saving_all(save_wave, clips, (root / f"ours-{label}-{r}" for r in range(args.rounds)), sr, ds),
                args.rounds,
            )
            # The two sides must have written the same samples (to one unit
            # of the last bit, where float32 scaling may round either way).
            a = scipy.io.wavfile.read(root / f"ref-{label}-0/clip0000.wav")[1]
            b = scipy.io.wavfile.read(root / f"ours-{label}-0/clip0000.wav")[1]
            assert a.shape == b.shape and np.abs(a.astype(int) - b).max() <= 1
            print(f"{label:<22}{ref_t:>13.4f}{our_t:>11.4f}{ref_t / our_t:>7.2f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
