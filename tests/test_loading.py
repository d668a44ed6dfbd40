import re
from pathlib import Path

import librosa
import numpy as np
import pytest

import vantor.Wavora as W
from vantor.Setora import CoreConfig
from vantor.Wavora import load_waves, wave_separate_by_channels

wave2waveform = getattr(W, "__wave2waveform")

FORMATS = [  # (name, rate, channels, soundfile subtype)
    ("mono16.wav", 16000, 1, "PCM_16"),
    ("stereo16.wav", 48000, 2, "PCM_16"),
    ("three24.wav", 44100, 3, "PCM_24"),
    ("pcm32.wav", 22050, 2, "PCM_32"),
    ("u8.wav", 8000, 1, "PCM_U8"),
    ("float.wav", 32000, 2, "FLOAT"),
    ("double.wav", 11025, 1, "DOUBLE"),
]


@pytest.mark.parametrize("name, rate, channels, subtype", FORMATS)
def test_reader_equals_librosa(write_wave, name, rate, channels, subtype):
    path = write_wave(name, rate=rate, channels=channels, subtype=subtype)
    [(y, sr)] = load_waves(path)
    ref, ref_sr = librosa.load(path, sr=None)
    assert sr == ref_sr == rate and isinstance(sr, int)
    assert y.dtype == np.float32 and y.ndim == 1
    # Same decoder, same scaling and the same float32 order of operations for
    # the channel mean: the samples are identical, not merely close.
    np.testing.assert_array_equal(y, ref)


@pytest.mark.parametrize("name, rate, channels, subtype", FORMATS + [("flac.flac", 16000, 2, "PCM_16")])
@pytest.mark.parametrize("target", [16000, 8000, 44100])
def test_resampling_reader_matches_librosa_soxr_hq(write_wave, name, rate, channels, subtype, target):
    path = write_wave(name, seconds=0.3, rate=rate, channels=channels, subtype=subtype)
    y, sr = W._decode(path, target)
    ref, _ = librosa.load(path, sr=target)
    assert sr == target and y.shape == ref.shape  # ceil(n * target / own)
    # librosa resamples with the same libsoxr HQ recipe; only a differently
    # built libsoxr (other SIMD paths) could move the last bits of a float32.
    np.testing.assert_allclose(y, ref, rtol=0, atol=1e-6)


def test_stereo_16bit_is_channel_mean_over_32768(tmp_path):
    import soundfile as sf

    frames = np.array([[32767, -32768], [1, 2], [-3, 0]], dtype=np.int16)
    sf.write(tmp_path / "s.wav", frames, 8000, subtype="PCM_16")
    [(y, sr)] = load_waves(tmp_path / "s.wav")
    np.testing.assert_array_equal(y, ((frames[:, 0].astype(np.float32) + frames[:, 1]) / 65536).astype(np.float32))
    assert sr == 8000


def test_no_resampling_whatever_the_config(write_wave, monkeypatch):
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", 8000)
    [(y, sr)] = load_waves(write_wave("x.wav", seconds=0.1, rate=48000))
    assert sr == 48000 and y.shape == (4800,)


def test_nested_input_flattens_and_rejects_are_dropped(write_wave):
    a, b, c = (write_wave(f"{n}.wav", seconds=0.01 * (i + 1)) for i, n in enumerate("abc"))
    out = load_waves([a, (b, [c]), "missing.wav", None])
    assert [len(y) for y, _ in out] == [160, 320, 480]
    assert load_waves([]) == [] and load_waves(["missing.wav"]) == []


def test_pool_path_keeps_order_and_is_used_only_above_pool_max(write_wave, monkeypatch, capsys):
    paths = [
        write_wave(
            f"f{i:02d}.wav", seconds=0.01 + 0.001 * i, seed=i, rate=16000 if i % 2 else 48000, channels=1 + i % 2
        )
        for i in range(12)
    ]
    monkeypatch.setitem(CoreConfig.device, "pool_max", 11)
    monkeypatch.setitem(CoreConfig.device, "cpu_cores", 3)
    capsys.readouterr()
    pooled = load_waves(paths, is_pool=True)
    bar = capsys.readouterr().err
    serial = load_waves(paths)
    serial_bar = capsys.readouterr().err
    assert re.search(r"Loading audio: +\d", bar) or "Loading audio: 100%" in bar
    assert "Loading audio:: 100%" in serial_bar and "Loading audio: 100%" not in serial_bar.replace("::", "")
    assert len(pooled) == 12
    for (y1, r1), (y2, r2) in zip(pooled, serial):
        assert r1 == r2
        np.testing.assert_array_equal(y1, y2)
    monkeypatch.setitem(CoreConfig.device, "pool_max", 12)  # exactly pool_max: serial
    load_waves(paths, is_pool=True)
    assert "Loading audio::" in capsys.readouterr().err


def test_pool_reraises_first_error_naming_the_file(write_wave, tmp_path, monkeypatch):
    paths = [write_wave(f"ok{i}.wav", seconds=0.01) for i in range(5)]
    bad = tmp_path / "broken.wav"
    bad.write_bytes(b"RIFF....WAVEjunk")
    monkeypatch.setitem(CoreConfig.device, "pool_max", 1)
    monkeypatch.setitem(CoreConfig.device, "cpu_cores", 2)
    for is_pool in (False, True):
        with pytest.raises(RuntimeError, match="broken.wav"):
            load_waves(paths[:2] + [bad] + paths[2:], is_pool=is_pool)


def test_folder_named_like_a_wave_is_left_out(write_wave, tmp_path, monkeypatch):
    write_wave("d/a.wav")
    (tmp_path / "d" / "old.wav").mkdir()
    assert [sr for _, sr in load_waves(tmp_path / "d")] == [16000]
    monkeypatch.setitem(CoreConfig.device, "pool_max", 0)
    assert [sr for _, sr in load_waves(tmp_path / "d", is_pool=True)] == [16000]
    with pytest.raises(Exception, match="^Found unexpected file .*old.wav$"):
        wave2waveform(tmp_path / "d" / "old.wav")


def test_wave2waveform_nesting_index_and_errors(write_wave, tmp_path):
    a, b = write_wave("a.wav", seconds=0.01), write_wave("b.wav", seconds=0.02)
    out = wave2waveform([[a, Path(b)]])
    assert len(out) == 1 and len(out[0]) == 2 and [len(y) for y, _ in out[0]] == [160, 320]
    y, sr = wave2waveform([a, b], num=1)
    assert len(y) == 320 and sr == 16000
    (tmp_path / "n.md").write_text("x")
    for bad in (str(tmp_path / "missing.wav"), str(tmp_path / "n.md"), 3, None):
        with pytest.raises(Exception, match=re.escape(f"Found unexpected file {bad}")) as err:
            wave2waveform(bad)
        assert type(err.value) is Exception
    with pytest.raises(IndexError):
        wave2waveform([a], num=5)


def test_separate_by_channels_gives_views():
    x = np.arange(5, dtype=np.float32)
    parts = wave_separate_by_channels(x, 2)
    assert [p.tolist() for p in parts] == [[0, 2, 4], [1, 3]]
    assert all(np.shares_memory(p, x) for p in parts)
    x[2] = 99
    assert parts[0][1] == 99
    assert wave_separate_by_channels(x, 0) == [] and wave_separate_by_channels(x, -1) == []


def test_empty_file_loads_as_empty_array(tmp_path):
    import soundfile as sf

    sf.write(tmp_path / "e.wav", np.zeros(0, dtype=np.int16), 16000)
    [(y, sr)] = load_waves(tmp_path / "e.wav")
    assert y.shape == (0,) and y.dtype == np.float32 and sr == 16000


def test_reader_errors_name_the_file(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        W._decode(tmp_path / "gone.wav")
    assert err.value.filename == str(tmp_path / "gone.wav")
    (tmp_path / "text.wav").write_text("not audio")
    with pytest.raises(RuntimeError, match="text.wav"):
        W._decode(tmp_path / "text.wav")
    with pytest.raises(ValueError, match="null byte"):
        W._decode(str(tmp_path / "a.wav") + "\0junk")


@pytest.mark.parametrize(
    "key, value, error", [("cpu_cores", "2", TypeError), ("cpu_cores", 0, ValueError), ("pool_max", 1.5, TypeError)]
)
def test_pool_settings_are_checked(write_wave, monkeypatch, key, value, error):
    paths = [write_wave(f"s{i}.wav", seconds=0.01) for i in range(3)]
    monkeypatch.setitem(CoreConfig.device, "pool_max", 1)
    monkeypatch.setitem(CoreConfig.device, key, value)
    with pytest.raises(error, match=key):
        load_waves(paths, is_pool=True)


def test_negative_pool_max_means_always_pool(write_wave, monkeypatch, capsys):
    monkeypatch.setitem(CoreConfig.device, "pool_max", -1)
    load_waves([write_wave("a.wav", seconds=0.01)], is_pool=True)
    assert "Loading audio:" in capsys.readouterr().err.replace("Loading audio::", "")
