"""Mixture degradations: the codec round trip against the plain way, and the
cost of clipping, band limitation and packet loss per second of audio.

  codec rows     Mixara._codec (encode, decode, delay measured and removed)
                 on a pool of 2 threads, against soundfile write + read of the
                 same codec into memory and a numpy FFT alignment, on a
                 process pool of 2; both ways over the same rows, alternating
  clip+bw+loss   _clip (dBFS), _bandlimit (16 kHz -> 8 kHz -> 16 kHz) and
                 _packet_loss (20 ms, 10 % repeat) on one thread

    python bench/bench_degrade.py            # 48 rows of 3 s, a few seconds
    python bench/bench_degrade.py --full     # 400 rows
"""

import argparse
import io
import multiprocessing
import sys
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np

from timing import best_of, side_by_side

RATE = 16000
SECONDS = 3
MAX_LAG = 2048
# (codec, our keyword arguments, soundfile's format, subtype and settings for the same stream)
CODECS = [
    (
        "mp3",
        {"bitrate": 32},
        ("MP3", "MPEG_LAYER_III", {"compression_level": (160 - 32 - 0.25) / 152, "bitrate_mode": "CONSTANT"}),
    ),
    ("opus", {"bitrate": 16}, ("OGG", "OPUS", {"compression_level": 1 - (16000 - 6000 + 0.25) / 250000})),
    ("vorbis", {"quality": 0.4}, ("OGG", "VORBIS", {"compression_level": 0.6})),
    ("gsm", {}, ("WAV", "GSM610", {})),
]
SIGNALS = []  # filled before the pools start, so forked workers share them


def make_signals(count, seed=0):
    from scipy.signal import butter, lfilter

    rng = np.random.default_rng(seed)
    n = RATE * SECONDS
    b, a = butter(4, 3000 / (RATE / 2))
    env = 0.6 + 0.4 * np.sin(2 * np.pi * 4 * np.arange(n) / RATE)
    out = []
    for _ in range(count):
        x = lfilter(b, a, rng.standard_normal(n)) * env
        out.append((0.1 * x / np.std(x)).astype(np.float32))
    return out


def reference_round_trip(x, soundfile_codec):
    """The plain way: soundfile into memory and back, the delay found by numpy
    FFT correlation and taken out. (aligned samples, delay)."""
    import soundfile as sf

    fmt, sub, settings = soundfile_codec
    buf = io.BytesIO()
    sf.write(buf, x, RATE, format=fmt, subtype=sub, **settings)
    buf.seek(0)
    y, _ = sf.read(buf, dtype="float32")
    size = len(x) + len(y)
    r = np.fft.irfft(np.conj(np.fft.rfft(x, size)) * np.fft.rfft(y, size), size)
    lags = np.concatenate([np.arange(0, MAX_LAG + 1), np.arange(-MAX_LAG, 0)])
    d = int(lags[np.argmax(r[lags])])
    out = np.zeros_like(x)
    part = y[max(d, 0) : d + len(x)]
    out[max(-d, 0) : max(-d, 0) + len(part)] = part
    return out, d


def reference_row(i):
    return reference_round_trip(SIGNALS[i], CODECS[i % len(CODECS)][2])[1]


def our_row(i):
    from vantor import Mixara

    name, kwargs, _ = CODECS[i % len(CODECS)]
    return Mixara._codec(SIGNALS[i], RATE, name, **kwargs)[1]


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args(argv)
    rows = 400 if args.full else 48
    SIGNALS.extend(make_signals(rows))
    from vantor import Mixara

    ctx = multiprocessing.get_context("fork")
    with ProcessPoolExecutor(2, mp_context=ctx) as procs, ThreadPoolExecutor(2) as threads:
        list(procs.map(reference_row, range(4)))  # workers started and warm
        ref_delays = list(procs.map(reference_row, range(rows)))
        our_delays = list(threads.map(our_row, range(rows)))
        agree = sum(a == b for a, b in zip(ref_delays, our_delays))
        print(f"codec rows ({rows} x {SECONDS} s, 2 workers each way; delays agree on {agree}/{rows})")
        print(f"  {'rows':24s} {'soundfile+numpy':>16s} {'Mixara._codec':>14s}")
        # Each codec's rows alone, then all four mixed (the codecs cycle).
        subsets = [(name, range(k, rows, len(CODECS))) for k, (name, _, _) in enumerate(CODECS)]
        for name, idx in subsets + [("mp3/opus/vorbis/gsm", range(rows))]:
            ref, ours = side_by_side(
                lambda idx=idx: list(procs.map(reference_row, idx, chunksize=2)),
                lambda idx=idx: list(threads.map(our_row, idx)),
                repeat=args.repeats,
            )
            print(f"  {name:24s} {ref:14.3f} s {ours:12.3f} s   {ref / ours:5.2f}x")
    audio = rows * SECONDS

    x = SIGNALS[0]

    def degrade_all():
        for i, s in enumerate(SIGNALS):
            y = Mixara._clip(s, dbfs=-6.0)
            y = Mixara._bandlimit(y, RATE, 8000)
            Mixara._packet_loss(y, RATE, loss_rate=0.1, fill="repeat", seed=i)

    steps = {
        "clip (dBFS)": lambda: [Mixara._clip(s, dbfs=-6.0) for s in SIGNALS],
        "clip (quantile 0.99)": lambda: [Mixara._clip(s, quantile=0.99) for s in SIGNALS],
        "band limit 8 kHz": lambda: [Mixara._bandlimit(s, RATE, 8000) for s in SIGNALS],
        "packet loss 10 %": lambda: [Mixara._packet_loss(s, RATE, loss_rate=0.1, seed=1) for s in SIGNALS],
        "all three": degrade_all,
    }
    print(f"clip + band limit + packet loss, one thread ({len(x) // RATE} s rows)")
    for name, fn in steps.items():
        t = best_of(fn, args.repeats)
        print(f"  {name:22s} {1e6 * t / audio:8.1f} us per second of audio")


if __name__ == "__main__":
    main(sys.argv[1:])
