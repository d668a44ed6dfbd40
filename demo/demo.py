"""vantor demo: a small speech corpus and noise set, loaded back.

Run with `make demo`. Everything is written under demo_out/ in the
repository (recreated on each run).
"""

import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

OUT = Path(__file__).resolve().parent.parent / "demo_out"
SENTENCES = [
    "The birch canoe slid on the smooth planks.",
    "Glue the sheet to the dark blue background.",
    "It is easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.",
    "The juice of lemons makes fine punch.",
]


def write_pcm16(path, x, rate):
    import wave

    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def make_clean(folder):
    """Speech from espeak-ng (22050 Hz); tones with a speech-like envelope if it is missing."""
    folder.mkdir(parents=True)
    espeak = shutil.which("espeak-ng")
    for i, text in enumerate(SENTENCES):
        path = folder / f"utt{i:02d}.wav"
        if espeak:
            with open(path, "wb") as f:
                subprocess.run([espeak, "-s", "150", "-v", "en-us", "--stdout", text], stdout=f, check=True)
        else:
            rate = 16000
            t = np.arange(int(2.5 * rate)) / rate
            env = 0.5 * (1 + np.sin(2 * np.pi * 3 * t)) * 0.3
            write_pcm16(path, env * np.sin(2 * np.pi * (150 + 40 * i) * t), rate)


def make_noise(folder):
    """Three generated noises at 48 kHz: white, brown (integrated) and a hum with harmonics."""
    folder.mkdir(parents=True)
    rng = np.random.default_rng(7)
    rate = 48000
    n = 4 * rate
    white = rng.standard_normal(n) * 0.1
    brown = np.cumsum(rng.standard_normal(n))
    brown = (brown - np.convolve(brown, np.ones(4801) / 4801, mode="same")) * 0.01
    t = np.arange(n) / rate
    hum = sum(0.05 / k * np.sin(2 * np.pi * 50 * k * t) for k in range(1, 8))
    for name, x in (("white", white), ("brown", brown), ("hum", hum)):
        write_pcm16(folder / f"{name}.wav", x, rate)


def main():
    if OUT.exists():
        shutil.rmtree(OUT)
    clean, noise = OUT / "clean", OUT / "noise"
    make_clean(clean)
    make_noise(noise)

    from vantor.Wavora import check_input, load_waves

    files, rejected = check_input([clean, noise, "no-such-file.wav"])
    print(f"\nFound {len(files)} wave files; rejected: {rejected}")
    waves = load_waves(files)
    print(f"{'file':<28}{'rate':>8}{'seconds':>10}{'rms':>9}")
    for path, (y, rate) in zip(files, waves):
        rms = float(np.sqrt(np.mean(y.astype(np.float64) ** 2))) if len(y) else 0.0
        print(f"{str(Path(path).relative_to(OUT)):<28}{rate:>8}{len(y) / rate:>10.2f}{rms:>9.4f}")


if __name__ == "__main__":
    sys.exit(main())
