"""Reverberation: vantor's native convolution against scipy's, side by side.

Each row convolves 3 s of speech-like audio at 16 kHz with a 0.5 s room
impulse response and makes the targets a training set needs; both ways run
over the same rows in the same process, alternating, and the best of
--repeats runs of each is reported:

  reference   scipy.signal.fftconvolve(x, rir)[:n] for the reverberant speech,
              fftconvolve(x, rir[:d + 800 + 1])[:n] for the early target, and
              the signal shifted by d for the dry one (float64, as
              soundfile.read gives it)
  vantor      Mixara._convolve_targets(x, rir, 16000): the same three

The reverberant convolution alone is timed for the reference as well.

    python bench/bench_reverb.py            # 200 rows
    python bench/bench_reverb.py --full     # 1,000 rows
"""

import argparse

import numpy as np
from scipy.signal import fftconvolve

from timing import side_by_side

RATE = 16000
SPEECH_S = 3.0
RIR_S = 0.5
EARLY_MS = 50


def make_rows(count, seed=0):
    """(speech, rir) pairs: voiced bursts with noise, and RIRs with a direct
    path and an exponential tail (T60 about 0.5 s)."""
    rng = np.random.default_rng(seed)
    n, m = int(SPEECH_S * RATE), int(RIR_S * RATE)
    t = np.arange(n) / RATE
    rows = []
    for _ in range(count):
        f0 = rng.uniform(90, 250)
        envelope = np.clip(np.sin(2 * np.pi * rng.uniform(2, 5) * t), 0, None)
        x = 0.2 * envelope * (np.sin(2 * np.pi * f0 * t) + 0.3 * rng.standard_normal(n))
        h = rng.standard_normal(m) * np.exp(-6.9 * np.arange(m) / m) * 0.2
        d = int(rng.integers(10, 200))
        h[:d] *= 0.01
        h[d] = 1.0
        rows.append((x.astype(np.float32), h.astype(np.float32)))
    return rows


def reference_targets(x, h):
    n = len(x)
    d = int(np.argmax(np.abs(h)))
    reverberant = fftconvolve(x, h)[:n]
    early = fftconvolve(x, h[: d + round(EARLY_MS * RATE / 1000) + 1])[:n]
    dry = np.concatenate([np.zeros(d), x])[:n]
    return reverberant, early, dry, d


def main():
    from vantor import Mixara

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="1,000 rows")
    ap.add_argument("--rows", type=int, default=None)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    count = args.rows or (1000 if args.full else 200)
    rows = make_rows(count)
    rows64 = [(x.astype(np.float64), h.astype(np.float64)) for x, h in rows]

    # Both ways agree before either is timed.
    worst = 0.0
    for (x, h), (x64, h64) in zip(rows[:20], rows64[:20]):
        ours, ref = Mixara._convolve_targets(x, h, RATE), reference_targets(x64, h64)
        assert ours[3] == ref[3]
        worst = max(worst, *(float(np.max(np.abs(a - b))) for a, b in zip(ours[:3], ref[:3])))
    assert worst <= 1 / 32768, worst

    def reference():
        for x, h in rows64:
            reference_targets(x, h)

    def reverberant_only():
        for x, h in rows64:
            fftconvolve(x, h)[: len(x)]

    def ours():
        for x, h in rows:
            Mixara._convolve_targets(x, h, RATE)

    ref_s, our_s = side_by_side(reference, ours, repeat=args.repeats)
    rev_s, _ = side_by_side(reverberant_only, lambda: None, repeat=args.repeats)
    print(
        f"{count} rows: {SPEECH_S:g} s speech * {RIR_S:g} s RIR at {RATE} Hz; largest difference {worst * 32768:.4f} LSB"
    )
    print(f"  reference targets (scipy fftconvolve x2 + shift)  {ref_s:8.3f} s  {1e3 * ref_s / count:6.2f} ms/row")
    print(f"  reference reverberant only (fftconvolve)          {rev_s:8.3f} s  {1e3 * rev_s / count:6.2f} ms/row")
    print(f"  vantor targets (_convolve_targets)                {our_s:8.3f} s  {1e3 * our_s / count:6.2f} ms/row")
    print(
        f"  ratio targets: {ref_s / our_s:.1f}x; vantor's three targets against scipy's reverberant alone: "
        f"{rev_s / our_s:.1f}x"
    )


if __name__ == "__main__":
    main()
