"""The composite measures' parts and the log-spectral distance, side by side
with their numpy/scipy references in one run.

    python bench/bench_quality.py          # small: 5 triples, fewer repeats
    python bench/bench_quality.py --full   # 20 triples (40 pairs), more repeats

Pairs: (clean, noisy) and (clean, enhanced) of N triples of 3 s at 16 kHz.
The LLR, WSS and segmental SNR are timed against tests/qualityref.py, which
works the way the community implementation of Hu and Loizou's measures does
(numpy and scipy, a Python iteration per frame for the LPC fits and the
spectral peak search, the segmental SNR vectorised), and the LSD against its
numpy reference there (vectorised: framing view, one batched rfft) and the
challenge's own formulation on librosa's STFT. Times
are for all pairs, serial, the best of the runs; the two ways alternate run
by run so that both see the same load, printed beside the figures.
"""

import argparse
import os
import sys
from pathlib import Path

import numpy as np

from timing import side_by_side

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import qualityref  # noqa: E402


def speechlike(n, rate, seed):
    """Resonant noise under a syllable envelope. The pauses keep a floor: a
    frame of exact zeros would make the LLR columns differ by rounding (see
    tests/test_quality.py), which is beside the point here."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    from scipy.signal import lfilter

    x = lfilter([0.1], [1.0, -1.5, 0.8], rng.standard_normal(n))
    env = np.maximum(np.sin(2 * np.pi * 2.3 * t), 0) ** 2 + 0.01
    return 0.5 * x * env


def make_pairs(count, secs=3, rate=16000):
    from scipy.signal import lfilter

    pairs = []
    for i in range(count):
        x = speechlike(secs * rate, rate, 100 + i)
        rng = np.random.default_rng(i)
        noisy = x + 0.05 * rng.standard_normal(x.size)
        enhanced = lfilter([0.7, 0.2], [1.0], x) + 0.01 * rng.standard_normal(x.size)
        pairs += [(x, noisy), (x, enhanced)]
    return pairs


def load():
    return f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def bench(count, repeat):
    from vantor import Scorena

    rate = 16000
    pairs = make_pairs(count)
    rows = [
        ("LLR", qualityref.log_likelihood_ratio, Scorena._llr, max(1, repeat // 3)),
        ("WSS", qualityref.weighted_spectral_slope, Scorena._wss, max(1, repeat // 3)),
        ("SSNR", qualityref.segmental_snr, Scorena._ssnr, repeat),
        ("LSD", qualityref.log_spectral_distance, Scorena._lsd, repeat),
    ]
    # numpy at its best: freeing one large block raises glibc's mmap
    # threshold, so its temporaries come from the heap, not fresh pages.
    np.ones(1 << 21).sum()
    print(f"{len(pairs)} pairs of 3 s at {rate} Hz, serial, best of runs, load average {load()}:")
    for name, ref_fn, our_fn, runs in rows:
        want = [ref_fn(x, y, rate) for x, y in pairs]
        got = [our_fn(x, y, rate) for x, y in pairs]
        ref, ours = side_by_side(
            lambda: [ref_fn(x, y, rate) for x, y in pairs], lambda: [our_fn(x, y, rate) for x, y in pairs], runs
        )
        worst = max(abs(a - b) for a, b in zip(got, want))
        per = 1e3 / len(pairs)
        print(
            f"  {name:4s}  numpy reference {ref * per:8.3f} ms/pair   ours {ours * per:7.3f} ms/pair   "
            f"{ref / ours:7.1f}x   max |diff| {worst:.1e}"
        )

    # The same LSD the way the challenge's evaluation computes it: librosa's STFT.
    import librosa

    def challenge_lsd(x, y, eps=1e-8):
        y = y * (np.sum(x * y) / (np.sum(y**2) + eps))
        spec = [np.abs(librosa.stft(s, n_fft=512, hop_length=256, pad_mode="constant")).T for s in (x, y)]
        d = np.log(spec[0] ** 2 / (spec[1] + eps) ** 2 + eps)
        return np.mean(np.mean(d**2, axis=1) ** 0.5)

    worst = max(abs(challenge_lsd(x, y) - Scorena._lsd(x, y, rate)) for x, y in pairs)
    ref, ours = side_by_side(
        lambda: [challenge_lsd(x, y) for x, y in pairs], lambda: [Scorena._lsd(x, y, rate) for x, y in pairs], repeat
    )
    print(
        f"  LSD   librosa (challenge)  {ref * per:6.3f} ms/pair   ours {ours * per:7.3f} ms/pair   "
        f"{ref / ours:7.1f}x   max |diff| {worst:.1e}"
    )

    # The whole composite set on one pair: the three parts and the formulas.
    def parts_ref():
        for x, y in pairs:
            qualityref.log_likelihood_ratio(x, y, rate)
            qualityref.weighted_spectral_slope(x, y, rate)
            qualityref.segmental_snr(x, y, rate)

    ref, ours = side_by_side(parts_ref, lambda: [Scorena._composite(x, y, rate, 3.0) for x, y in pairs], 1)
    print(
        f"  LLR + WSS + SSNR (Scorena._composite)  reference {ref * 1e3 / len(pairs):8.3f} ms/pair   "
        f"ours {ours * 1e3 / len(pairs):7.3f} ms/pair   {ref / ours:6.1f}x"
    )


def composites(count):
    """CSIG, CBAK, COVL and SSNR of `count` triples (the Baseline pairs and
    one method's), as AudioEvaluate scores them from files, against the
    community way on the same files: soundfile reads, the three parts of
    tests/qualityref.py, wideband PESQ from the `pesq` package, the published
    formulas, one pair after the other. PESQ runs on both sides."""
    import tempfile

    import soundfile as sf

    from vantor.Scorena import AudioEvaluate

    from timing import timed

    rate = 16000
    pairs = make_pairs(count)
    folder = Path(tempfile.mkdtemp(prefix="vantor-bench-composite-"))
    clean, noisy, enhanced = [], [], []
    for i in range(count):
        (x, n), (_, e) = pairs[2 * i], pairs[2 * i + 1]
        for name, sig, into in (("clean", x, clean), ("noisy", n, noisy), ("enh", e, enhanced)):
            path = folder / name / f"u{i:03d}.wav"
            path.parent.mkdir(exist_ok=True)
            sf.write(path, np.clip(sig, -1, 1), rate, subtype="PCM_16")
            into.append(str(path))

    def reference():
        from pesq import pesq

        out = []
        for c, d in [(c, n) for c, n in zip(clean, noisy)] + [(c, e) for c, e in zip(clean, enhanced)]:
            x, _ = sf.read(c)
            y, _ = sf.read(d)
            llr = qualityref.log_likelihood_ratio(x, y, rate)
            wss = qualityref.weighted_spectral_slope(x, y, rate)
            ssnr = qualityref.segmental_snr(x, y, rate)
            p = pesq(rate, x, y, "wb")
            clamp = lambda v: min(max(v, 1.0), 5.0)  # noqa: E731
            out.append(
                (
                    clamp(3.093 - 1.029 * llr + 0.603 * p - 0.009 * wss),
                    clamp(1.634 + 0.478 * p - 0.007 * wss + 0.063 * ssnr),
                    clamp(1.594 + 0.805 * p - 0.512 * llr - 0.007 * wss),
                    ssnr,
                )
            )
        return out

    def ours():
        ev = AudioEvaluate(clean, noisy, metrics=["CSIG", "CBAK", "COVL", "SSNR"])
        ev.eval("m", enhanced)
        return ev.get_scores()

    print(f"CSIG/CBAK/COVL/SSNR of {count} triples of 3 s (Baseline and one method), load average {load()}:")
    t_ref, want = timed(reference)
    t_ours, got = timed(ours)
    t_ref = min(t_ref, timed(reference)[0])
    t_ours = min(t_ours, timed(ours)[0])
    ours_first = got[["Baseline-CSIG", "Baseline-CBAK", "Baseline-COVL", "Baseline-SSNR"]].to_numpy()
    worst = np.max(np.abs(ours_first - np.array(want[:count])))
    print(
        f"  community way {t_ref:6.2f} s   ours {t_ours:6.2f} s   {t_ref / t_ours:5.1f}x   "
        f"max |diff| of the Baseline scores {worst:.2g}"
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="20 triples and more repeats")
    args = ap.parse_args()
    if args.full:
        bench(20, 9)
        composites(20)
    else:
        bench(5, 3)
        composites(5)


if __name__ == "__main__":
    main()
