"""Synthesizer demo: a small clean corpus and a few noises become noisy data
sets in the regular and the increment plan.

    python demo/synth_demo.py [workdir]

Clean speech comes from espeak-ng when it is installed, else from generated
vowel-like tones; the noises are generated. Needs only the package itself.
"""

import io
import shutil
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Speech enhancement removes noise from recordings.",
    "Please call Stella and ask her to bring these things.",
    "A rainbow is a division of white light into many colors.",
]


def write_pcm16(path, samples, rate):
    """Samples at full scale 1.0 to a mono 16-bit wave file (rounded, clipped)."""
    pcm = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def _espeak(text, path):
    """espeak-ng's wave on stdout has placeholder sizes in its header (it is
    streamed); copy the samples into a file with a proper header."""
    out = subprocess.run(["espeak-ng", "--stdout", text], capture_output=True, check=True, timeout=60).stdout
    with wave.open(io.BytesIO(out)) as r:
        rate, width, channels = r.getframerate(), r.getsampwidth(), r.getnchannels()
        frames = r.readframes(r.getnframes())
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(frames)


def _tone_speech(seed, rate=16000, seconds=2.0):
    """Syllable-like bursts of a harmonic tone with a moving pitch."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    f0 = 110 + 40 * seed + 20 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 8))
    syllables = np.clip(np.sin(2 * np.pi * (3 + rng.random()) * t), 0, None) ** 2
    return 0.15 * voice * syllables


def make_corpus(workdir):
    """workdir/clean (speech) and workdir/noise (generated) wave files."""
    clean, noise = Path(workdir) / "clean", Path(workdir) / "noise"
    clean.mkdir(parents=True, exist_ok=True)
    noise.mkdir(parents=True, exist_ok=True)
    if shutil.which("espeak-ng"):
        for i, text in enumerate(SENTENCES):
            _espeak(text, clean / f"sp{i + 1:02d}.wav")
        source = "espeak-ng"
    else:
        for i in range(len(SENTENCES)):
            write_pcm16(clean / f"sp{i + 1:02d}.wav", _tone_speech(i), 16000)
        source = "generated tones"

    rate, n = 48000, 48000 * 3
    rng = np.random.default_rng(2024)
    t = np.arange(n) / rate
    white = rng.standard_normal(n)
    pink = np.cumsum(rng.standard_normal(n))
    pink -= np.convolve(pink, np.ones(2001) / 2001, mode="same")  # keep it from drifting
    hum = sum(np.sin(2 * np.pi * 50 * k * t) / k for k in (1, 2, 3, 5))
    babble = sum(
        np.sin(2 * np.pi * f * t + rng.random() * 6) * (1 + np.sin(2 * np.pi * m * t))
        for f, m in zip(rng.uniform(150, 900, 12), rng.uniform(2, 6, 12))
    )
    for name, x in [("white", white), ("pink", pink), ("hum", hum), ("babble", babble)]:
        write_pcm16(noise / f"{name}.wav", 0.3 * x / np.max(np.abs(x)), rate)
    return clean, noise, source


def _describe(jobs, folder):
    from vantor.Wavora import load_waves

    written = sorted(p for p in Path(folder).iterdir())
    print(f"  {len(jobs)} jobs, {len(written)} files in {folder}")
    shown = jobs[:4] + [j for j in jobs[4:] if str(j[0]).endswith("_n00.wav")]
    for (out, clean, noise, snr), (y, sr) in zip(shown, load_waves([j[0] for j in shown])):
        level = 20 * np.log10(np.sqrt(np.mean(y.astype(np.float64) ** 2)) + 1e-12)
        print(
            f"    {Path(out).name:34s} <- {Path(clean).name} + {Path(noise).name:10s} "
            f"at {snr:>3} dB: {len(y) / sr:4.2f} s, {sr} Hz, {level:6.1f} dBFS"
        )
    if len(jobs) > len(shown):
        print(f"    ... and {len(jobs) - len(shown)} more")


def run(workdir):
    """Build the corpus in `workdir` and write the regular and increment sets;
    returns the workdir and the two job lists."""
    from vantor.Mixara import Synthesizer

    workdir = Path(workdir)
    clean, noise, source = make_corpus(workdir)
    print(
        f"Clean speech from {source}: {len(list(clean.iterdir()))} files; "
        f"noises: {', '.join(sorted(p.stem for p in noise.iterdir()))}"
    )

    syx = Synthesizer(clean, noise, workdir / "mixed_regular", (-5, 0, 5))
    syx.cleanWaves.sort()  # folders list in the file system's order; sorted reads better
    syx.noiseWaves.sort()
    regular = syx.syn("regular", add_clean=True)
    print("Regular plan (each clean file once, with its clean copy *_n0.wav):")
    _describe(regular, syx.noisyPath)

    syx.noisyPath = workdir / "mixed_increment"
    np.random.seed(0)  # the silence draw is repeatable once the caller seeds numpy
    jobs = syx.syn("increment", is_silence=True, p_silence=0.05)
    print("Increment plan (every clean x noise x SNR, plus 5 % noise-only *_n00.wav):")
    _describe(jobs, syx.noisyPath)
    return {"workdir": workdir, "regular": regular, "increment": jobs}


if __name__ == "__main__":
    run(sys.argv[1] if len(sys.argv) > 1 else "demo_out/synth")
