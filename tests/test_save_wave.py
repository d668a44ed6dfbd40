import os

import librosa
import numpy as np
import pytest

from vantor.Wavora import save_wave, wave_separate_by_channels

from conftest import read_pcm16_header


@pytest.mark.parametrize(
    "wave, expected",
    [
        # float32 is full scale 1.0: * 32767, truncated toward zero, never -32768
        (np.array([1.0, -1.0, 0.5, -0.5, 0.0], np.float32), [32767, -32767, 16383, -16383, 0]),
        # beyond full scale saturates instead of wrapping; NaN is silence
        (np.array([2.0, -2.0, 1.5e38, np.inf, -np.inf, np.nan], np.float32), [32767, -32768, 32767, 32767, -32768, 0]),
        # int16 is stored value for value
        (np.array([-32768, -1, 0, 1, 32767], np.int16), [-32768, -1, 0, 1, 32767]),
        # every floating-point type is full scale 1.0 (float64 once wrote silence)
        (np.array([0.9, -0.9, 0.5, 3.7, -3.7, np.nan], np.float64), [29490, -29490, 16383, 32767, -32768, 0]),
        (np.array([0.5, 2.75, -3.5], np.float16), [16383, 32767, -32768]),
        (np.array([0.5, -0.25], np.longdouble), [16383, -8191]),
        # integers keep their values and saturate
        (np.array([40000, -40000, 1234, -70000], np.int32), [32767, -32768, 1234, -32768]),
        (np.array([65535, 7], np.uint16), [32767, 7]),
        (np.array([2**40, -(2**40), 5], np.int64), [32767, -32768, 5]),
        (np.array([255, 0], np.uint8), [255, 0]),
        (np.array([True, False]), [1, 0]),
    ],
)
def test_type_rule_and_saturation(tmp_path, wave, expected):
    save_wave(tmp_path / "x.wav", wave, 16000)
    rate, ch, data = read_pcm16_header(tmp_path / "x.wav")
    assert (rate, ch) == (16000, 1)
    assert data[:, 0].tolist() == expected


def test_two_dimensions_are_frames_by_channels(tmp_path):
    w = np.array([[0.5, -0.25], [0.125, 1.0], [0.0, -1.0]], np.float32)
    for name, arr in [("c.wav", w), ("f.wav", np.asfortranarray(w)), ("big.wav", w.astype(">f4"))]:
        save_wave(str(tmp_path / name), arr, 22050)
        rate, ch, data = read_pcm16_header(tmp_path / name)
        assert (rate, ch) == (22050, 2)
        np.testing.assert_array_equal(data, (w * 32767).astype(np.int16))


def test_strided_views_are_saved_as_their_values(tmp_path):
    x = np.arange(-8, 8, dtype=np.int16) * 1000
    left, right = wave_separate_by_channels(x, 2)
    save_wave(tmp_path / "r.wav", right, 8000)
    save_wave(tmp_path / "rev.wav", x[::-1], 8000)
    assert read_pcm16_header(tmp_path / "r.wav")[2][:, 0].tolist() == x[1::2].tolist()
    assert read_pcm16_header(tmp_path / "rev.wav")[2][:, 0].tolist() == x[::-1].tolist()


def test_folders_are_created_and_files_overwritten(tmp_path):
    target = tmp_path / "a" / "b" / "c" / "x.wav"
    save_wave(str(target), np.ones(10, np.float32), 16000)
    save_wave(target, np.zeros(3, np.int16), 8000)
    rate, _, data = read_pcm16_header(target)
    assert rate == 8000 and data[:, 0].tolist() == [0, 0, 0]
    assert sorted(os.listdir(target.parent)) == ["x.wav"]  # no temporary left over
    save_wave(tmp_path / "empty.wav", np.zeros(0, np.float32), 16000)
    assert read_pcm16_header(tmp_path / "empty.wav")[2].size == 0


def reference(wave, sr, down_sample):
    """The numpy + librosa way: resample raw values as float32, then scale
    what was floating point when passed in."""
    y = librosa.resample(wave.astype(np.float32), orig_sr=sr, target_sr=down_sample)
    if wave.dtype.kind == "f":
        y = y * 32767
    return y.clip(-32768, 32767).astype(np.int16)  # saturate where numpy would wrap


@pytest.mark.parametrize("n, sr, down_sample", [(16001, 16000, 8000), (44100, 44100, 16000), (7999, 8000, 22050)])
@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.float64])
def test_resampling_matches_librosa(tmp_path, n, sr, down_sample, dtype):
    rng = np.random.default_rng(n)
    x = (0.4 * rng.standard_normal(n)).clip(-1, 1)
    wave = (x * 20000).astype(dtype) if dtype == np.int16 else x.astype(dtype)
    save_wave(tmp_path / "x.wav", wave, sr, down_sample=down_sample)
    rate, _, data = read_pcm16_header(tmp_path / "x.wav")
    ref = reference(wave, sr, down_sample)
    assert rate == down_sample
    assert len(data) == len(ref) == int(np.ceil(n * down_sample / sr))
    # Same soxr HQ recipe as librosa; its separately built libsoxr may move
    # the last float32 bit, which can flip a truncation by one step.
    assert np.abs(data[:, 0].astype(int) - ref).max() <= 1


def test_resampling_two_channels_works_per_channel(tmp_path):
    rng = np.random.default_rng(1)
    w = (0.3 * rng.standard_normal((16001, 2))).astype(np.float32)
    save_wave(tmp_path / "st.wav", w, 16000, down_sample=8000)
    rate, ch, data = read_pcm16_header(tmp_path / "st.wav")
    assert (rate, ch) == (8000, 2) and len(data) == 8001
    for c in range(2):
        assert np.abs(data[:, c].astype(int) - reference(w[:, c], 16000, 8000)).max() <= 1


def test_int16_resampling_keeps_raw_magnitudes_and_saturates(tmp_path):
    # A full-scale square wave overshoots when band-limited: the overshoot
    # must clip at the 16-bit limits, not wrap to the other sign.
    sq = np.tile(np.r_[np.full(40, 32767), np.full(40, -32768)], 50).astype(np.int16)
    save_wave(tmp_path / "sq.wav", sq, 16000, down_sample=8000)
    data = read_pcm16_header(tmp_path / "sq.wav")[2][:, 0].astype(int)
    ref = librosa.resample(sq.astype(np.float32), orig_sr=16000, target_sr=8000)
    assert ref.max() > 32767 and ref.min() < -32768
    np.testing.assert_allclose(data, ref.clip(-32768, 32767), atol=1)
    assert data.max() == 32767 and data.min() == -32768


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(down_sample=0), ValueError),
        (dict(down_sample=-8000), ValueError),
        (dict(down_sample=8000.0), TypeError),
        (dict(sr=0), ValueError),
        (dict(sr=16000.5), TypeError),
        (dict(wave=[0.1, 0.2]), TypeError),
        (dict(wave=np.zeros((2, 2, 2), np.float32)), ValueError),
        (dict(wave=np.zeros((4, 0), np.float32)), ValueError),
        # channels-first arrays would become files with thousands of channels
        (dict(wave=np.zeros((2, 16000), np.float32)), ValueError),
        (dict(wave=np.zeros((1, 2), np.int16)), ValueError),
        (dict(wave=np.zeros((1000, 257), np.float32)), ValueError),
        (dict(wave=np.float32(0.5)), ValueError),
        (dict(wave=np.zeros(4, np.complex64)), TypeError),
        (dict(wave=np.array([0.1, np.nan], np.float32), down_sample=8000), ValueError),
    ],
)
def test_bad_input_fails_before_anything_is_written(tmp_path, kwargs, error):
    args = dict(file_dir=tmp_path / "new" / "x.wav", wave=np.zeros(4, np.float32), sr=16000)
    args.update(kwargs)
    with pytest.raises(error, match="save_wave"):
        save_wave(**args)
    assert not (tmp_path / "new").exists()


def test_channels_first_is_refused_naming_the_layout(tmp_path):
    with pytest.raises(ValueError, match=r"shape \(2, 100\).*frames x channels"):
        save_wave(tmp_path / "x.wav", np.zeros((2, 100)), 16000)
    save_wave(tmp_path / "ok.wav", np.zeros((256, 256), np.int16), 16000)  # the limits themselves are fine
    assert read_pcm16_header(tmp_path / "ok.wav")[1] == 256


def test_write_errors_reach_the_caller(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError):  # parent "folder" is a file
        save_wave(tmp_path / "file" / "x.wav", np.zeros(4, np.float32), 16000)
    (tmp_path / "dir.wav").mkdir()
    with pytest.raises(OSError, match="dir.wav"):
        save_wave(tmp_path / "dir.wav", np.zeros(4, np.float32), 16000)
    assert os.listdir(tmp_path / "dir.wav") == [] and sorted(os.listdir(tmp_path)) == ["dir.wav", "file"]
