"""MFCC (wav2mfcc, concat_mfcc_) and stacked log-spectrograms
(concat_logspec_), checked against librosa.feature.mfcc and wav2spec.

MFCC tolerance: atol 5e-4 with coefficients up to about 1100 in magnitude.
The reference's DCT runs in float32 over 128 dB values, each float32 step at
500 to 1000 is 6e-5, so a few steps of rounding are expected; we see 6e-5.
"""

import librosa
import numpy as np
import pytest

from vantor import Wavora

from conftest import read_pcm, write_pcm16

HEADING = "==== Concatenate all log-spectrogram from all waves ===="


def signal(n, rate=16000, seed=0):
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3 * t)
    return (
        env * (0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * np.sin(2 * np.pi * 2500 * t)) + 0.005 * rng.standard_normal(n)
    ).astype(np.float32)


@pytest.fixture
def pool(monkeypatch):
    """Switch the bulk routines to the thread pool for any list of 2+ files."""

    def use(on):
        monkeypatch.setitem(Wavora.CoreConfig.device, "pool_max", 1 if on else 10**6)
        monkeypatch.setitem(Wavora.CoreConfig.device, "cpu_cores", 2)

    return use


# -------------------------------------------------------------------- MFCC


@pytest.mark.parametrize(
    "n, rate, dtype",
    [
        (16000, 16000, np.float32),
        (40000, 16000, np.float32),
        (30000, 22050, np.float32),
        (16000, 16000, np.float64),
        (700, 16000, np.float32),  # shorter than one 2048 frame
    ],
)
def test_wav2mfcc_matches_librosa(n, rate, dtype):
    y = signal(n, rate).astype(dtype)
    got = Wavora.wav2mfcc(y, rate)
    ref = librosa.feature.mfcc(y=y, sr=rate, n_mfcc=40).T[None]
    assert got.dtype == np.float32 and got.shape == ref.shape == (1, 1 + n // 512, 40)
    np.testing.assert_allclose(got, ref, rtol=0, atol=5e-4)


def test_wav2mfcc_of_speech(tmp_path):
    import shutil
    import subprocess

    if not shutil.which("espeak-ng"):
        pytest.skip("espeak-ng is not installed")
    path = tmp_path / "s.wav"
    with open(path, "wb") as f:
        subprocess.run(["espeak-ng", "--stdout", "one two three four"], stdout=f, check=True, stderr=subprocess.DEVNULL)
    y, sr = librosa.load(path, sr=16000)
    np.testing.assert_allclose(
        Wavora.wav2mfcc(y, sr)[0], librosa.feature.mfcc(y=y, sr=sr, n_mfcc=40).T, rtol=0, atol=5e-4
    )


def test_wav2mfcc_silence():
    c = Wavora.wav2mfcc(np.zeros(16000, np.float32), 16000)
    assert c.shape == (1, 32, 40)
    assert np.all(c[..., 0] == np.float32(-100 * np.sqrt(128)))  # -1131.37
    assert np.all(c[..., 1:] == 0)


@pytest.mark.parametrize(
    "y, sr, error",
    [
        (np.zeros(0, np.float32), 16000, ValueError),
        (np.full(4000, np.nan, np.float32), 16000, ValueError),
        (np.zeros(4000, np.float32), 0, ValueError),
        (np.zeros(4000, np.int16), 16000, ValueError),
    ],
)
def test_wav2mfcc_bad_input(y, sr, error):
    with pytest.raises(error):
        Wavora.wav2mfcc(y, sr)


@pytest.mark.parametrize("pooled", [False, True])
def test_concat_mfcc(tmp_path, pool, pooled):
    pool(pooled)
    clips = [signal(n, seed=i) for i, n in enumerate([20000, 32000, 48000])]
    paths = [write_pcm16(tmp_path / f"c{i}.wav", y) for i, y in enumerate(clips)]
    got = Wavora.concat_mfcc_(paths, desired_samples=16000)
    assert got.shape == (3, 32, 40) and got.dtype == np.float32
    for i, p in enumerate(paths):
        y = librosa.load(p, sr=16000)[0][:16000]
        np.testing.assert_allclose(got[i], librosa.feature.mfcc(y=y, sr=16000, n_mfcc=40).T, rtol=0, atol=5e-4)
    with pytest.raises(ValueError, match="c1.wav"):  # 2 s and 3 s clips cannot be stacked with the 1.25 s one
        Wavora.concat_mfcc_(paths)


def test_concat_mfcc_resamples_to_16k(tmp_path):
    path = write_pcm16(tmp_path / "a44.wav", signal(44100, 44100), 44100)
    got = Wavora.concat_mfcc_([str(path)])
    y = librosa.load(path, sr=16000)[0]
    assert got.shape == (1, 1 + 16000 // 512, 40)
    np.testing.assert_allclose(got[0], librosa.feature.mfcc(y=y, sr=16000, n_mfcc=40).T, rtol=0, atol=5e-4)


@pytest.mark.parametrize("routine", ["mfcc", "logspec"])
@pytest.mark.parametrize("pooled", [False, True])
def test_bulk_errors_follow_list_order(tmp_path, pool, pooled, routine, capsys):
    pool(pooled)
    good = write_pcm16(tmp_path / "good.wav", signal(16000))
    paths = [good, good, tmp_path / "first_missing.wav", good, tmp_path / "second_missing.wav"]
    run = {"mfcc": lambda p: Wavora.concat_mfcc_(p), "logspec": lambda p: Wavora.concat_logspec_(p, False, 0, False)}[
        routine
    ]
    with pytest.raises(FileNotFoundError, match="first_missing"):
        run(paths)
    with pytest.raises(ValueError, match="at least one"):
        run([])
    if routine == "logspec":
        out = capsys.readouterr().out
        assert out.count(HEADING) == 2  # printed before the failure, for the empty list too
    for one in (str(good), good, bytes(good)):  # one path is not a list of them
        with pytest.raises(TypeError, match=rf"^concat_{routine}_\(\): wav_list must be a list of wave files, not one"):
            run(one)


# ---------------------------------------------------------------- logspec


@pytest.mark.parametrize("pooled", [False, True])
def test_concat_logspec(tmp_path, pool, pooled, capsys):
    pool(pooled)
    a = write_pcm16(tmp_path / "a.wav", signal(16000))  # 63 frames
    b = write_pcm16(tmp_path / "b.wav", signal(10000, seed=1))  # 40 frames
    got = Wavora.concat_logspec_([a, b], False, 0, False)
    assert capsys.readouterr().out.startswith(HEADING)
    assert got.shape == (103, 257) and got.dtype == np.float32
    np.testing.assert_array_equal(got, np.vstack([Wavora.wav2spec(a), Wavora.wav2spec(b)]))
    with pytest.raises(ValueError, match="frames"):
        Wavora.concat_logspec_([a, b], True, 0, False)
    with pytest.raises(MemoryError, match="forward_backward"):  # once a wrapped size and a crash
        Wavora.concat_logspec_([a, b], False, 2**61, False)

    both = Wavora.concat_logspec_([a, b], False, 2, True, desired_samples=8000)
    expected = [Wavora.wav2spec(p, False, 2, True, desired_samples=8000) for p in (a, b)]
    np.testing.assert_array_equal(both, np.vstack(expected))
    seq = Wavora.concat_logspec_((a, b), True, 2, True, desired_samples=8000)
    assert seq.shape == (2, 32, 5 * 257)
    np.testing.assert_array_equal(seq, np.stack(expected))


@pytest.mark.parametrize("pooled", [False, True])
def test_concat_logspec_warns_per_file(tmp_path, pool, pooled, warnings_seen):
    pool(pooled)
    paths = [write_pcm16(tmp_path / f"w{i}.wav", signal(22050, 22050), 22050) for i in range(2)]
    paths.insert(1, write_pcm16(tmp_path / "ok.wav", signal(16000)))
    got = Wavora.concat_logspec_(paths, False, False, False)
    assert warnings_seen == ["音檔原始取樣與預設取樣RESAMPLE_RATE值不同"] * 2
    assert got.shape == (2 * (1 + 22050 // 256) + 63, 257)


def test_features_demo_runs(tmp_path, capsys):
    import importlib.util
    from pathlib import Path

    demo = Path(__file__).resolve().parents[1] / "demo" / "features_demo.py"
    spec = importlib.util.spec_from_file_location("features_demo", demo)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    paths = [write_pcm16(tmp_path / "a.wav", signal(20000)), write_pcm16(tmp_path / "b.wav", signal(18000, seed=3))]
    result = module.run(paths, tmp_path / "out")
    assert result["mfcc_stack"].shape == (2, 1 + 18000 // 512, 40)
    assert result["logspec_stack"].shape == (2 + 20000 // 256 + 18000 // 256, 257)
    rate, data = read_pcm(result["resynthesised"])
    assert rate == 16000 and len(data) == 20000
    assert "wav2spec" in capsys.readouterr().out
