"""Speech features with vantor: log-power spectrograms, context frames, MFCC,
a stacked feature set, and resynthesis of an "enhanced" spectrogram with the
noisy file's phase.

    python demo/features_demo.py [file.wav ...]    # output in demo_out/features

run(wav_paths, out_dir) is what the main demo calls.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from vantor import Wavora

RATE = 16000


def _shape(a):
    return f"{tuple(a.shape)} {a.dtype}"


def _gate(spec, floor_db=12.0):
    """A stand-in for an enhancement model: per bin, attenuate frames that sit
    within floor_db of the bin's quietest tenth (log10 power in, out)."""
    noise = np.quantile(spec, 0.1, axis=0, keepdims=True)
    gain = np.where(spec - noise < floor_db / 10, -1.0, 0.0)  # -10 dB on noise-like cells
    return (spec + gain).astype(spec.dtype)


def run(wav_paths, out_dir):
    """Extract features from the wave files in wav_paths, resynthesise the
    first one into out_dir, print the shapes, and return the arrays."""
    paths = [str(p) for p in wav_paths]
    if not paths:
        raise ValueError("run() needs at least one wave file")
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    print("==== vantor features ====")

    # At 16 kHz, the rate spec2wav reads the noisy file at, so the frames match.
    spec = Wavora.wav2spec(paths[0], resample_rate=RATE)
    print(f"wav2spec                         {_shape(spec)}   log10 power, {spec.shape[0]} frames x 257 bins")
    ctx = Wavora.wav2spec(paths[0], forward_backward=2, norm=True, resample_rate=RATE)
    print(f"wav2spec forward_backward=2 norm {_shape(ctx)}   each frame with 2 neighbours per side")

    waves = [Wavora._decode(p, RATE)[0] for p in paths]
    mfcc = Wavora.wav2mfcc(waves[0], RATE)
    print(f"wav2mfcc                         {_shape(mfcc)}")
    shortest = min(len(w) for w in waves)
    stack = Wavora.concat_mfcc_(paths, desired_samples=shortest)
    print(f"concat_mfcc_ (cut to {shortest} samples) {_shape(stack)}")
    logspecs = Wavora.concat_logspec_(paths, False, 0, False)
    print(f"concat_logspec_                  {_shape(logspecs)}   all clips' frames, one after the other")

    enhanced = _gate(spec)
    target = out_dir / (Path(paths[0]).stem + "_resynth.wav")
    Wavora.spec2wav(target, paths[0], enhanced)
    same = Wavora.spec2wavform(waves[0], spec)
    kept = 256 * (spec.shape[0] - 1)
    err = float(np.max(np.abs(same[:kept] - waves[0][:kept])))
    print(f"spec2wav -> {target}  ({len(waves[0])} samples at {RATE} Hz)")
    print(f"unchanged spectrogram resynthesised: max |difference| {err:.2e}")
    return {
        "spec": spec,
        "context": ctx,
        "mfcc": mfcc,
        "mfcc_stack": stack,
        "logspec_stack": logspecs,
        "resynthesised": target,
    }


def _example_files(folder):
    """Two short spoken sentences (espeak-ng) or, without it, two tone clips."""
    texts = ["Speech enhancement starts with good features.", "The noisy phase brings the voice back."]
    paths = []
    for i, text in enumerate(texts):
        path = os.path.join(folder, f"example{i}.wav")
        if shutil.which("espeak-ng"):
            with open(path, "wb") as f:
                subprocess.run(["espeak-ng", "--stdout", text], stdout=f, check=True, stderr=subprocess.DEVNULL)
        else:
            import soundfile as sf

            t = np.arange(2 * RATE) / RATE
            y = 0.2 * np.sin(2 * np.pi * (180 + 40 * i) * t) + 0.01 * np.random.default_rng(i).standard_normal(t.size)
            sf.write(path, y.astype(np.float32), RATE, subtype="PCM_16")
        paths.append(path)
    return paths


if __name__ == "__main__":
    out = Path("demo_out") / "features"
    if len(sys.argv) > 1:
        run(sys.argv[1:], out)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            run(_example_files(tmp), out)
