"""Scoring step of the vantor demo: one enhancement method against the noisy baseline.

`run(clean_files, noisy_files, enhanced_files, method)` builds an
AudioEvaluate over the test set, scores the method and prints the report
table. Run this file alone for a self-contained example: it makes a small
test set under demo_out/eval/ (speech from espeak-ng, or tones when it is
missing), adds white noise at 0 dB, "enhances" it with a simple spectral
gate and scores the result.
"""

import shutil
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from synth_demo import write_pcm16  # noqa: E402

OUT = Path(__file__).resolve().parent.parent / "demo_out" / "eval"
RATE = 16000


# The metrics papers report; PESQ comes from the pesq package (vantor[pesq],
# which make demo installs), on every system.
METRICS = ["PESQ", "PESQ-NB", "STOI", "ESTOI", "SDR", "SI-SDR"]


def run(clean_files, noisy_files, enhanced_files, method, scores_csv=None):
    """Scores `enhanced_files` (paired to `noisy_files` by file stem), prints
    the report and writes the per-file scores to `scores_csv` when given."""
    from vantor.Scorena import AudioEvaluate

    evaluator = AudioEvaluate(clean_files, [Path(p) for p in noisy_files], metrics=METRICS)
    evaluator.eval(method, [Path(p) for p in enhanced_files])
    report = evaluator.get_df()
    print("\nReport (mean scores; higher is better):")
    print(report.to_string(index=False) if hasattr(report, "to_string") else report)
    if scores_csv is not None:
        scores = evaluator.get_scores()
        scores.to_csv(scores_csv, index=False)
        print(f"Per-file scores ({len(scores)} rows, one per clean file and method): {scores_csv}")
    return report


# ------------------------------------------------- a small self-made test set


def read_pcm16(path):
    with wave.open(str(path), "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2") / 32767.0


def speech(text, seconds, seed):
    espeak = shutil.which("espeak-ng")
    if espeak:
        raw = subprocess.run([espeak, "-s", "150", "--stdout", text], capture_output=True, check=True).stdout
        tmp = OUT / "tmp.wav"
        tmp.write_bytes(raw)
        with wave.open(str(tmp), "rb") as w:
            rate = w.getframerate()
            x = np.frombuffer(w.readframes(w.getnframes()), "<i2") / 32767.0
        tmp.unlink()
        t_new = np.arange(int(len(x) * RATE / rate)) / RATE
        return np.interp(t_new, np.arange(len(x)) / rate, x)
    t = np.arange(int(seconds * RATE)) / RATE
    env = np.maximum(np.sin(2 * np.pi * 3 * t), 0) ** 2
    return 0.3 * env * np.sin(2 * np.pi * (140 + 30 * seed) * t * (1 + 0.1 * np.sin(2 * np.pi * t)))


def spectral_gate(x, n_fft=512, hop=128, over=1.5):
    """Zeroes STFT bins below `over` times the median noise level of their frequency."""
    win = np.hanning(n_fft)
    frames = [x[i : i + n_fft] * win for i in range(0, len(x) - n_fft, hop)]
    stft = np.fft.rfft(frames, axis=1)
    mag = np.abs(stft)
    floor = np.percentile(mag, 20, axis=0) * over
    gain = np.clip((mag - floor) / np.maximum(mag, 1e-12), 0, 1)
    frames_out = np.fft.irfft(stft * gain, n_fft, axis=1) * win
    y = np.zeros(len(x))
    norm = np.zeros(len(x))
    for k, i in enumerate(range(0, len(x) - n_fft, hop)):
        y[i : i + n_fft] += frames_out[k]
        norm[i : i + n_fft] += win**2
    return y / np.maximum(norm, 1e-3)


def make_test_set():
    if OUT.exists():
        shutil.rmtree(OUT)
    folders = {name: OUT / name for name in ("clean", "noisy", "enhanced")}
    for f in folders.values():
        f.mkdir(parents=True)
    sentences = [
        "The birch canoe slid on the smooth planks.",
        "Glue the sheet to the dark blue background.",
        "It is easy to tell the depth of a well.",
        "Rice is often served in round bowls.",
    ]
    rng = np.random.default_rng(3)
    lists = {name: [] for name in folders}
    for i, text in enumerate(sentences):
        x = speech(text, 2.5, i)
        x = 0.5 * x / np.max(np.abs(x))
        noisy = x + rng.standard_normal(len(x)) * np.sqrt(np.mean(x**2))  # 0 dB SNR
        for name, sig in (("clean", x), ("noisy", noisy)):
            path = folders[name] / f"utt{i:02d}.wav"
            write_pcm16(path, sig / max(1.0, np.max(np.abs(sig))), RATE)
            lists[name].append(path)
    # the method writes its files in its own order: pairing is by name
    for path in reversed(lists["noisy"]):
        out = folders["enhanced"] / path.name
        write_pcm16(out, np.clip(spectral_gate(read_pcm16(path)), -1, 1), RATE)
        lists["enhanced"].append(out)
    return lists["clean"], lists["noisy"], lists["enhanced"]


def main():
    clean, noisy, enhanced = make_test_set()
    run(clean, noisy, enhanced, "spectral gate")


if __name__ == "__main__":
    sys.exit(main())
