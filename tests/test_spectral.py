"""Log-power spectrograms (wav2spec, wavform2spec) and resynthesis with the
noisy phase (spec2wavform, spec2wav), checked against librosa.

Tolerances: float32 features are compared with atol 2e-6. The values reach
|31.3| where one float32 step is 1.9e-6, so this is about one rounding of
the result; the reference itself runs in float64 (numpy promotes the complex64
transform when the float64 eps is added). float64 features: atol 1e-9.
Resynthesised samples: atol 1e-6 for signals of amplitude about 1; the
reference's phase factor is complex64 (about 6e-8 relative error per bin).
"""

import os
import shutil
import subprocess

import librosa
import numpy as np
import pytest
import soundfile as sf

from vantor import Wavora

from conftest import read_pcm, write_pcm16

EPS = np.finfo(float).eps
SILENT_BIN = 2 * np.log10(EPS)  # -31.3071...
RATE_WARNING = "音檔原始取樣與預設取樣RESAMPLE_RATE值不同"


def ref_logspec(y, hop_length=256, n_fft=512, win_length=512):
    D = librosa.stft(y, n_fft=n_fft, hop_length=hop_length, win_length=win_length, window="hamming")
    return np.log10(np.abs(D + EPS) ** 2).T


def ref_resynth(y, spec, hop_length=256, n_fft=512, win_length=512):
    D = (
        librosa.stft(y.astype(np.float32), n_fft=n_fft, hop_length=hop_length, win_length=win_length, window="hamming")
        + EPS
    )
    phase = np.exp(1j * np.angle(D))
    wav = librosa.istft(np.sqrt(10**spec).T * phase, hop_length=hop_length, win_length=win_length, window="hamming")
    return librosa.util.fix_length(wav, size=len(y), mode="edge")


def tone(n=16000, rate=16000, seed=0):
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    return (
        0.3 * np.sin(2 * np.pi * 440 * t) + 0.1 * np.sin(2 * np.pi * 3000 * t) + 0.01 * rng.standard_normal(n)
    ).astype(np.float32)


@pytest.fixture(scope="module")
def speech_file(tmp_path_factory):
    """A spoken sentence at espeak-ng's own 22050 Hz, or a harmonic stand-in."""
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    if shutil.which("espeak-ng"):
        with open(path, "wb") as f:
            subprocess.run(
                ["espeak-ng", "--stdout", "speech enhancement needs clean features"],
                stdout=f,
                check=True,
                stderr=subprocess.DEVNULL,
            )
    else:
        t = np.arange(3 * 22050) / 22050
        y = sum(0.1 / k * np.sin(2 * np.pi * 150 * k * t) for k in range(1, 8)) * (t % 0.5 < 0.3)
        sf.write(path, y.astype(np.float32), 22050, subtype="PCM_16")
    return path


@pytest.fixture(scope="module")
def speech16(speech_file):
    return librosa.load(speech_file, sr=16000)[0]


@pytest.fixture
def config(monkeypatch):
    """CoreConfig.waveform with the default rate, restored afterwards."""
    monkeypatch.setitem(Wavora.CoreConfig.waveform, "resample_rate", 16000)
    return Wavora.CoreConfig.waveform


# ---------------------------------------------------------------- analysis


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"hop_length": 160, "n_fft": 512, "win_length": 400},
        {"hop_length": 100, "n_fft": 256, "win_length": 256},
    ],
)
@pytest.mark.parametrize("signal", ["tone", "speech", "speech64"])
def test_wavform2spec_matches_librosa(signal, settings, speech16):
    y = {"tone": tone(), "speech": speech16, "speech64": speech16.astype(np.float64)}[signal]
    got = Wavora.wavform2spec(y, **settings)
    ref = ref_logspec(y, **settings)
    assert got.dtype == y.dtype
    assert got.shape == ref.shape
    np.testing.assert_allclose(got, ref, rtol=0, atol=1e-9 if y.dtype == np.float64 else 2e-6)


@pytest.mark.parametrize("rate", [None, 16000])
def test_wav2spec_file_matches_librosa(speech_file, rate, config, warnings_seen):
    y, sr = librosa.load(speech_file, sr=rate)
    got = Wavora.wav2spec(speech_file, resample_rate=rate)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, ref_logspec(y), rtol=0, atol=2e-6)
    assert warnings_seen == ([RATE_WARNING] if sr != 16000 else [])


@pytest.mark.parametrize(
    "kwargs, shape",
    [
        ({}, (63, 257)),
        ({"sequence": True}, (1, 63, 257)),
        ({"forward_backward": 2}, (63, 5 * 257)),
        ({"forward_backward": True}, (63, 3 * 257)),
        ({"forward_backward": None, "sequence": 1}, (1, 63, 257)),
        ({"forward_backward": np.True_}, (63, 3 * 257)),  # numpy's truth values count as Python's
        ({"forward_backward": np.False_}, (63, 257)),
        ({"forward_backward": 2, "sequence": True}, (1, 63, 5 * 257)),
        ({"desired_samples": 8000}, (32, 257)),
        ({"desired_samples": 20000}, (63, 257)),
        ({"desired_samples": 0}, (63, 257)),
        ({"n_fft": 256, "win_length": 256, "hop_length": 128}, (126, 129)),
    ],
)
def test_shapes(kwargs, shape):
    assert Wavora.wavform2spec(tone(), **kwargs).shape == shape


def test_desired_samples_cuts_before_the_transform():
    y = tone()
    np.testing.assert_array_equal(Wavora.wavform2spec(y, desired_samples=8000), Wavora.wavform2spec(y[:8000]))


@pytest.mark.parametrize("n, m", [(16000, 2), (600, 2), (300, 3)])  # 63, 3 and 2 frames
def test_context_blocks(n, m):
    y = tone(n)
    plain = Wavora.wavform2spec(y)
    T, F = plain.shape
    got = Wavora.wavform2spec(y, forward_backward=m)
    assert got.dtype == np.float64  # the context buffer is float64 in wavform2spec
    expected = np.zeros((T, (2 * m + 1) * F))
    for t in range(T):
        for j in range(2 * m + 1):
            if 0 <= t - m + j < T:
                expected[t, j * F : (j + 1) * F] = plain[t - m + j]
    np.testing.assert_array_equal(got, expected)


def test_wav2spec_context_is_float32(tmp_path):
    path = write_pcm16(tmp_path / "a.wav", tone(), 16000)
    plain = Wavora.wav2spec(path)
    got = Wavora.wav2spec(path, forward_backward=1, sequence=True)
    assert got.dtype == np.float32 and got.shape == (1, 63, 3 * 257)
    np.testing.assert_array_equal(got[0, 0, :257], 0)
    np.testing.assert_array_equal(got[0, 0, 257:], plain[:2].ravel())
    np.testing.assert_array_equal(got[0, -1, :514], plain[-2:].ravel())


def test_norm_matches_numpy(speech16):
    ref = ref_logspec(speech16).T.astype(np.float32)
    ref = ((ref - ref.mean(axis=1, keepdims=True)) / (ref.std(axis=1, keepdims=True) + 1e-12)).T
    got = Wavora.wavform2spec(speech16, norm=True)
    # The normalised values are O(1); a 2e-6 input error over a deviation
    # near 0.1 allows 2e-5.
    np.testing.assert_allclose(got, ref, rtol=0, atol=5e-5)


def test_silence():
    for dtype in (np.float32, np.float64):
        plain = Wavora.wavform2spec(np.zeros(16000, dtype))
        assert np.all(plain == plain[0, 0])
        assert abs(plain[0, 0] - SILENT_BIN) < 1e-5 and round(float(plain[0, 0]), 4) == -31.3071
        normed = Wavora.wavform2spec(np.zeros(16000, dtype), norm=True)
        assert np.all(normed == 0)


def test_rate_warning_follows_the_configuration(tmp_path, config, warnings_seen):
    path = write_pcm16(tmp_path / "a44.wav", tone(44100, 44100), 44100)
    assert Wavora.wav2spec(path).shape == (1 + 44100 // 256, 257)  # features at the file's own rate
    assert warnings_seen == [RATE_WARNING]
    Wavora.wav2spec(path, resample_rate=16000)
    assert len(warnings_seen) == 1
    config["resample_rate"] = 44100  # looked up at each call
    Wavora.wav2spec(path)
    config["resample_rate"] = None
    Wavora.wav2spec(path)
    assert len(warnings_seen) == 1


@pytest.mark.parametrize(
    "y, kwargs, error, text",
    [
        (np.zeros(0, np.float32), {}, ValueError, "no samples"),
        (np.array([0.1, np.nan] * 400, np.float32), {}, ValueError, "non-finite"),
        (np.array([0.1, np.inf] * 400), {}, ValueError, "non-finite"),
        (np.zeros(800, np.int16), {}, ValueError, "floating-point"),
        (np.zeros((2, 800), np.float32), {}, ValueError, "one-dimensional"),
        (np.zeros(800, np.float32), {"win_length": 600}, ValueError, "win_length"),
        (np.zeros(800, np.float32), {"hop_length": 0}, ValueError, "hop_length"),
        (
            np.zeros(800, np.float32),
            {"n_fft": 2**40, "win_length": 512},
            ValueError,
            "n_fft",
        ),  # refused before any window
        (np.zeros(800, np.float32), {"forward_backward": -1}, ValueError, "forward_backward"),
        (np.zeros(800, np.float32), {"forward_backward": 1.5}, TypeError, "forward_backward"),
        # a width whose byte count wraps around a size_t once crashed the process
        (np.zeros(800, np.float32), {"forward_backward": 2**61}, MemoryError, "forward_backward"),
        (np.zeros(800, np.float32), {"desired_samples": -5}, ValueError, "desired_samples"),
    ],
)
def test_bad_input(y, kwargs, error, text):
    with pytest.raises(error, match=text):
        Wavora.wavform2spec(y, **kwargs)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("at, value", [(0, np.nan), (1023, np.inf), (1024, -np.inf), (4999, np.nan)])
def test_first_non_finite_sample_is_named(dtype, at, value):
    # The check runs by blocks; the index must still be the first bad sample's.
    y = np.full(5000, 0.1, dtype)
    y[at] = value
    y[-1] = np.nan
    with pytest.raises(ValueError, match=f"non-finite sample .* at index {at}$"):
        Wavora.wavform2spec(y)
    Wavora.wavform2spec(np.full(5000, np.finfo(dtype).max, dtype))  # large is not infinite


def test_wav2spec_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.wav"):
        Wavora.wav2spec(tmp_path / "missing.wav")


# ------------------------------------------------------------- resynthesis


@pytest.mark.parametrize("settings", [{}, {"hop_length": 160, "n_fft": 512, "win_length": 300}])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_spec2wavform_matches_librosa(speech16, dtype, settings):
    rng = np.random.default_rng(1)
    noisy = ref_logspec(speech16, **settings)
    enhanced = (noisy + rng.normal(0, 0.3, noisy.shape)).astype(dtype)
    got = Wavora.spec2wavform(speech16, enhanced, **settings)
    assert got.dtype == dtype and got.shape == speech16.shape
    np.testing.assert_allclose(got, ref_resynth(speech16, enhanced, **settings), rtol=0, atol=1e-6)


@pytest.mark.parametrize("n", [16000, 16255, 16256])
def test_round_trip(n):
    y = tone(n)
    spec = Wavora.wavform2spec(y)
    T = spec.shape[0]
    out = Wavora.spec2wavform(y, spec)
    kept = 256 * (T - 1)
    np.testing.assert_allclose(out[:kept], y[:kept], rtol=0, atol=1e-6)
    assert np.all(out[kept:] == out[kept - 1])  # fix_length's edge mode
    if n == 16000:
        assert T == 63 and kept == 15872


def test_spec2wavform_shape_checks():
    y = tone()
    spec = Wavora.wavform2spec(y)
    np.testing.assert_array_equal(Wavora.spec2wavform(y, spec[None], sequence=True), Wavora.spec2wavform(y, spec))
    # y only lends its phase, taken after a conversion to float32: raw int16 samples serve as well
    pcm = (y * 32767).astype(np.int16)
    np.testing.assert_allclose(
        Wavora.spec2wavform(pcm, spec), Wavora.spec2wavform(pcm / np.float32(32767), spec), rtol=0, atol=1e-6
    )  # phases of values rounded apart by 1/32767
    for bad in (spec[None], spec[:-1], spec[:, :1], spec.T):
        with pytest.raises(ValueError, match=r"\(63, 257\)") as info:
            Wavora.spec2wavform(y, bad)
        assert str(bad.shape) in str(info.value)


@pytest.mark.parametrize(
    "y, spec, text",
    [
        (tone(), np.full((63, 257), np.nan, np.float32), "NaN"),
        (tone(), np.full((63, 257), np.inf), "inf"),
        (tone(200), np.zeros((1, 257), np.float32), r"^y has 200 samples, fewer than one hop"),
        (np.zeros(0, np.float32), np.zeros((1, 257), np.float32), "no samples"),
    ],
)
def test_spec2wavform_bad_input(y, spec, text):
    with pytest.raises(ValueError, match=text):
        Wavora.spec2wavform(y, spec)


@pytest.mark.parametrize(
    "call, named, kind",
    [
        (lambda: Wavora.wav2spec(["a.wav"]), "file", "list"),
        (lambda: Wavora.spec2wav(None, "a.wav", np.zeros((1, 257))), "wave_out_dir", "NoneType"),
        (lambda: Wavora.spec2wav("o.wav", ["a.wav"], np.zeros((1, 257))), "noisy_file", "list"),
        (lambda: Wavora.concat_mfcc_(["a.wav", None]), r"wav_list\[1\]", "NoneType"),
        (lambda: Wavora.concat_logspec_(["a.wav", 3], False, 0, False), r"wav_list\[1\]", "int"),
    ],
)
def test_arguments_that_are_no_path_are_named(call, named, kind):
    with pytest.raises(TypeError, match=rf"^{named} must be a path \(str, bytes or os\.PathLike\), not {kind}$"):
        call()


def test_silent_bins_from_minus_infinity():
    y = tone()
    spec = np.full((63, 257), -np.inf, np.float32)
    np.testing.assert_array_equal(Wavora.spec2wavform(y, spec), 0)


def test_spec2wav_writes_what_spec2wavform_makes(tmp_path, speech_file):
    y16 = librosa.load(speech_file, sr=16000)[0]
    spec = Wavora.wav2spec(speech_file, resample_rate=16000)
    out = tmp_path / "new" / "deeper" / "enhanced.wav"
    assert Wavora.spec2wav(out, speech_file, spec) is None
    rate, data = read_pcm(out)
    assert rate == 16000 and os.path.getsize(out) == 44 + 2 * len(y16)
    expected = (Wavora.spec2wavform(y16, spec) * 32767).astype(np.int16)  # float32 product, truncated
    np.testing.assert_array_equal(data, expected)
    Wavora.spec2wav(str(out), str(speech_file), spec[None], squeeze=True)  # overwrites
    np.testing.assert_array_equal(read_pcm(out)[1], expected)


def test_spec2wav_saturates(tmp_path):
    y = tone()
    path = write_pcm16(tmp_path / "noisy.wav", y, 16000)
    loud = Wavora.wav2spec(path) + 2  # ten times the amplitude
    Wavora.spec2wav(tmp_path / "loud.wav", path, loud)
    _, data = read_pcm(tmp_path / "loud.wav")
    wave = Wavora.spec2wavform(librosa.load(path, sr=16000)[0], loud)
    assert np.abs(wave).max() > 1.5
    assert data.max() == 32767 and data.min() in (-32767, -32768)
    clipped = np.abs(wave) >= 1
    np.testing.assert_array_equal(np.sign(data[clipped]), np.sign(wave[clipped]))  # no wrap-around


def test_spec2wav_resamples_the_noisy_file(tmp_path):
    path = write_pcm16(tmp_path / "n44.wav", tone(44100, 44100), 44100)
    frames = 1 + 16000 // 256
    Wavora.spec2wav(tmp_path / "o.wav", path, np.zeros((frames, 257), np.float32))
    rate, data = read_pcm(tmp_path / "o.wav")
    assert rate == 16000 and len(data) == 16000
    with pytest.raises(ValueError, match=r"\(63, 257\)"):
        Wavora.spec2wav(tmp_path / "o.wav", path, np.zeros((1 + 44100 // 256, 257), np.float32))


def test_spec2wav_failures_write_nothing(tmp_path):
    path = write_pcm16(tmp_path / "noisy.wav", tone(), 16000)
    spec = Wavora.wav2spec(path)
    target = tmp_path / "out" / "x.wav"
    with pytest.raises(ValueError):
        Wavora.spec2wav(target, path, spec[:-1])
    short = write_pcm16(tmp_path / "short.wav", tone(100), 16000)
    with pytest.raises(ValueError, match=r"^'.*short\.wav' has 100 samples, fewer than one hop \(256\)"):
        Wavora.spec2wav(target, short, np.zeros((1, 257), np.float32))
    assert not (tmp_path / "out").exists()
    Wavora.spec2wav(target, path, spec)
    before = target.read_bytes()
    with pytest.raises(ValueError):
        Wavora.spec2wav(target, path, spec[:, :-1])
    assert target.read_bytes() == before
    # A folder in the way: the error names it and nothing is left beside it.
    (tmp_path / "out" / "dir.wav").mkdir()
    with pytest.raises(OSError, match="dir.wav"):
        Wavora.spec2wav(tmp_path / "out" / "dir.wav", path, spec)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["dir.wav", "x.wav"]
    with pytest.raises(FileNotFoundError, match="missing.wav"):
        Wavora.spec2wav(target, tmp_path / "missing.wav", spec)


def test_threads_plan_and_compute_together():
    """Calls release the GIL: new transform sizes planned from several
    threads at once must give the serial results."""
    from concurrent.futures import ThreadPoolExecutor

    y = tone(8000)
    sizes = [384, 640, 768, 1000, 1100, 1200] * 3
    with ThreadPoolExecutor(6) as ex:
        got = list(ex.map(lambda n: Wavora.wavform2spec(y, n_fft=n, win_length=n, hop_length=n // 4), sizes))
    for n, spec in zip(sizes, got):
        np.testing.assert_array_equal(spec, Wavora.wavform2spec(y, n_fft=n, win_length=n, hop_length=n // 4))
        np.testing.assert_allclose(spec, ref_logspec(y, n // 4, n, n), rtol=0, atol=2e-6)
