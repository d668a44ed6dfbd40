"""The mixing formula written the plain librosa/numpy/scipy way, to check the
native engine against, and a small corpus of inputs for it."""

from pathlib import Path

import librosa
import numpy as np
from scipy.io import wavfile

from conftest import write_signal


def reference_mix(out, clean, noise, snr, silence=False, sr=16000):
    """One synthesis job in float32 numpy: cyclic fit, mean removed, scaled by
    the population std to the SNR against the clean mean power."""
    y_clean, sr_clean = librosa.load(clean, sr=sr)
    y_noise, _ = librosa.load(noise, sr=sr)
    clean_pwr = np.sum(y_clean**2) / len(y_clean)
    n = np.resize(y_noise, len(y_clean))  # repeats from the first sample, cuts at the end
    n = n - np.mean(n)
    noise_variance = clean_pwr / 10 ** (snr / 10)
    n = np.sqrt(noise_variance) * n / np.std(n)
    y = n if silence else y_clean + n
    wavfile.write(out, sr_clean, (y * 32767).astype(np.int16))


def make_corpus(root, clean_names, noise_names, seconds=0.1, noise_seconds=0.15, noise_rate=16000):
    """Folders root/clean and root/noise holding the named files."""
    root = Path(root)
    for i, name in enumerate(clean_names):
        write_signal(root / "clean" / name, seconds=seconds, seed=i)
    for i, name in enumerate(noise_names):
        write_signal(root / "noise" / name, seconds=noise_seconds, rate=noise_rate, seed=100 + i, scale=0.2)
    return root / "clean", root / "noise"
