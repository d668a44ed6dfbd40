"""The native STOI and SDR measures against pystoi and mir_eval.

Tolerances: STOI within 1e-5 and SDR within 1e-6 dB of the reference
packages (both compute in float64; what is left is rounding order, observed
around 1e-14).
"""

import shutil
import subprocess
import warnings

import numpy as np
import pytest

from vantor import Scorena

pystoi = pytest.importorskip("pystoi")
separation = pytest.importorskip("mir_eval.separation")

STOI_TOL = 1e-5
SDR_TOL_DB = 1e-6


def ref_stoi(x, y, fs):
    return pystoi.stoi(x, y, fs, extended=False)


def ref_sdr(ref, est):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the package warns that it is deprecated
        return separation.bss_eval_sources(ref.reshape(1, -1), est.reshape(1, -1))[0][0]


def modulated_noise(n, fs, seed):
    """Noise with a syllable-rate envelope and pauses, so silent-frame removal has work to do."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    env = np.maximum(np.sin(2 * np.pi * 2.5 * t), 0) ** 2
    return env * np.convolve(rng.standard_normal(n), [1.0, -0.6, 0.2], "same")


@pytest.fixture(scope="module")
def speech():
    """espeak-ng speech (22050 Hz) resampled to 8, 16 and 48 kHz; None if espeak-ng is missing."""
    exe = shutil.which("espeak-ng")
    if not exe:
        return None
    import io

    import librosa
    import soundfile as sf

    raw = subprocess.run(
        [exe, "-s", "160", "--stdout", "The birch canoe slid on the smooth planks."], capture_output=True, check=True
    ).stdout
    x, sr = sf.read(io.BytesIO(raw))
    return {fs: librosa.resample(x, orig_sr=sr, target_sr=fs) for fs in (8000, 16000, 48000)}


@pytest.mark.parametrize("fs", [8000, 10000, 16000, 22050, 44100, 48000])
def test_stoi_matches_pystoi_on_generated_signals(fs):
    n = 3 * fs
    x = modulated_noise(n, fs, 1)
    rng = np.random.default_rng(2)
    for y in (
        x + 0.5 * rng.standard_normal(n) * x.std(),
        np.convolve(x, np.ones(9) / 9, "same"),
        rng.standard_normal(n),
    ):
        assert abs(Scorena._stoi(x, y, fs) - ref_stoi(x, y, fs)) < STOI_TOL


@pytest.mark.parametrize("fs", [8000, 16000, 48000])
def test_stoi_and_sdr_match_on_speech(speech, fs):
    if speech is None:
        pytest.skip("espeak-ng is not installed")
    x = speech[fs]
    rng = np.random.default_rng(fs)
    for snr_db in (-5, 5, 20):
        noise = rng.standard_normal(x.size) * np.sqrt(np.mean(x**2) / 10 ** (snr_db / 10))
        y = x + noise
        assert abs(Scorena._stoi(x, y, fs) - ref_stoi(x, y, fs)) < STOI_TOL
        if fs == 16000:
            assert abs(Scorena._sdr(x, y) - ref_sdr(x, y)) < SDR_TOL_DB


def test_stoi_integer_samples_as_stored():
    fs = 16000
    x = modulated_noise(2 * fs, fs, 3)
    x16 = np.round(x / np.abs(x).max() * 20000).astype(np.int16)
    y16 = (x16 + np.random.default_rng(4).integers(-3000, 3000, x16.size)).astype(np.int16)
    assert abs(Scorena._stoi(x16, y16, fs) - ref_stoi(x16, y16, fs)) < STOI_TOL


@pytest.mark.parametrize("n, fs", [(300, 10000), (257, 10000), (4000, 16000), (12000, 16000)])
def test_stoi_too_few_frames_returns_floor_with_warning(n, fs):
    x = modulated_noise(n, fs, 5)
    y = x + 0.1
    with pytest.warns(RuntimeWarning, match="Not enough STFT frames"):
        ours = Scorena._stoi(x, y, fs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert ours == ref_stoi(x, y, fs) == 1e-5


@pytest.mark.parametrize("n, fs", [(0, 16000), (100, 16000), (256, 10000)])
def test_stoi_nothing_to_frame_fails_like_pystoi(n, fs):
    x = np.ones(n)
    with pytest.raises(np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError) as ours:
        Scorena._stoi(x, x, fs)
    with pytest.raises(type(ours.value)) as ref:
        ref_stoi(x, x, fs)
    assert str(ours.value) == str(ref.value)


def test_stoi_input_checks_match_pystoi():
    fs = 16000
    x = modulated_noise(fs, fs, 6)
    cases = [
        (x, x[:-1]),  # unequal lengths
        (np.stack([x, x], 1), np.stack([x, x], 1)),  # two channels
        (np.stack([x, x], 1), x),  # shapes differ
    ]
    for a, b in cases:
        with pytest.raises(Exception) as ref:
            ref_stoi(a, b, fs)
        with pytest.raises(type(ref.value)) as ours:
            Scorena._stoi(a, b, fs)
        assert str(ours.value) == str(ref.value)


def test_stoi_degenerate_signals_match():
    fs = 16000
    x = modulated_noise(2 * fs, fs, 7)
    y = x + 0.3
    nan_x = x.copy()
    nan_x[100] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for a, b in [(np.zeros_like(x), y), (x, np.zeros_like(x)), (nan_x, y)]:
            assert Scorena._stoi(a, b, fs) == pytest.approx(ref_stoi(a, b, fs), abs=STOI_TOL)


def test_sdr_matches_mir_eval_on_well_conditioned_pairs():
    rng = np.random.default_rng(8)
    fs = 16000
    for n in (5000, 3 * fs):
        ref = modulated_noise(n, fs, 9) + 0.05 * rng.standard_normal(n)
        for est in (
            ref + 0.3 * rng.standard_normal(n),
            np.convolve(ref, [0.9, 0.3, -0.2], "same") + 0.01 * rng.standard_normal(n),
            rng.standard_normal(n),
            np.roll(ref, 700),
        ):
            assert abs(Scorena._sdr(ref, est) - ref_sdr(ref, est)) < SDR_TOL_DB


@pytest.mark.parametrize("snr_db", [-20, 0, 20, 45, 55, 80])
def test_sdr_matches_mir_eval_from_noisy_to_near_perfect(snr_db):
    # Above about 50 dB the evaluator forms the projection explicitly instead
    # of taking the energies from the normal equations; both ways must agree.
    fs = 16000
    ref = modulated_noise(2 * fs, fs, 11) + 0.01 * np.sin(np.arange(2 * fs))
    noise = np.random.default_rng(12).standard_normal(ref.size) * ref.std() * 10 ** (-snr_db / 20)
    est = np.convolve(ref, [1.0, 0.2], "same") + noise
    assert abs(Scorena._sdr(ref, est) - ref_sdr(ref, est)) < SDR_TOL_DB


def test_sdr_integer_and_two_channel_samples_as_rows():
    rng = np.random.default_rng(10)
    ref = np.round(rng.standard_normal((8000, 2)) * 3000).astype(np.int16)
    est = (ref + rng.integers(-900, 900, ref.shape)).astype(np.int16)
    assert abs(Scorena._sdr(ref, est) - ref_sdr(ref, est)) < SDR_TOL_DB


@pytest.mark.parametrize(
    "ref, est",
    [
        (np.ones(1000), np.ones(999)),
        (np.zeros(1000), np.ones(1000)),
        (np.ones(1000), np.zeros(1000)),
    ],
)
def test_sdr_validation_messages_match_mir_eval(ref, est):
    with pytest.raises(ValueError) as expected:
        separation.validate(ref.reshape(1, -1), est.reshape(1, -1))
    with pytest.raises(ValueError) as ours:
        Scorena._sdr(ref, est)
    assert str(ours.value) == str(expected.value)


def test_sdr_empty_pair_warns_then_fails():
    with pytest.warns(UserWarning, match="reference_sources is empty"):
        with pytest.raises(IndexError):
            Scorena._sdr(np.zeros(0), np.zeros(0))
