"""AudioDataManager adding, saving and playback, with a stub audio device."""

import os
import sys
from pathlib import Path

import librosa
import numpy as np
import pytest
import soundfile as sf

import vantor.Wavora as W
from vantor.Wavora import AudioDataManager

from conftest import read_pcm


@pytest.fixture
def warned(monkeypatch):
    """The manager's warn, looked up on the module at each call."""
    calls = []

    def warn(message):
        calls.append(message)
        return f"warned: {message}"

    monkeypatch.setattr(W, "warn", warn)
    return calls


@pytest.fixture
def played(monkeypatch):
    calls = []
    monkeypatch.setattr(W, "play_audio", lambda **kw: calls.append(kw))
    return calls


@pytest.fixture
def stereo(tmp_path):
    rng = np.random.default_rng(0)
    path = tmp_path / "in" / "speech.wav"
    path.parent.mkdir()
    sf.write(path, (0.3 * rng.standard_normal((4410, 2))).clip(-1, 1), 44100, subtype="PCM_16")
    return str(path)


# ------------------------------------------------------------------ adding


def test_add_local_file_reads_one_mean_channel(stereo, warned):
    m = AudioDataManager()
    m.set_params(16000, 2)  # neither rate_ nor ch_ applies to files
    m.add_local_file(stereo)
    entry = m["speech"]
    ref, _ = librosa.load(stereo, sr=None)
    assert entry["dir"] == stereo and entry["sr"] == 44100 and entry["ch"] == 1
    assert len(entry["wave"]) == 1 and entry["wave"][0].dtype == np.float32
    np.testing.assert_array_equal(entry["wave"][0], ref)
    m.add_local_file(Path(stereo), name="other")
    assert m["other"]["dir"] == stereo and list(m.get_names()) == ["speech", "other"]
    assert m.add_local_file(stereo) is None
    assert warned == ["[AudioManager] (add_local_file) Name exist"] and len(m) == 2


def test_add_local_file_failures_leave_the_collection_as_it_was(tmp_path, stereo):
    m = AudioDataManager()
    missing = tmp_path / "nope.wav"
    with pytest.raises(
        AssertionError, match=r"^\[AudioManager\] \(add_local_file\) File not exists ->" + str(missing) + "$"
    ):
        m.add_local_file(missing)
    flac = tmp_path / "take.flac"
    sf.write(flac, np.zeros(100), 8000)
    with pytest.raises(IndexError, match="take.flac"):  # not the configured wave suffix
        m.add_local_file(flac)
    broken = tmp_path / "broken.wav"
    broken.write_bytes(b"RIFF not really")
    with pytest.raises(RuntimeError, match="broken.wav"):
        m.add_local_file(broken)
    assert len(m) == 0


@pytest.mark.parametrize(
    "kwargs, entry",
    [
        (dict(name="x", wave=[np.arange(6.0)], ch=2), dict(wave=[[0, 2, 4], [1, 3, 5]], ch=2, sr=16000, dir=None)),
        (dict(name="x", wave=np.arange(6.0)[None, :]), dict(wave=[[0, 1, 2, 3, 4, 5]], ch=1, sr=16000, dir=None)),
        (dict(name="x", wave=[np.arange(5)], sr=8000, ch=2), dict(wave=[[0, 2, 4], [1, 3]], ch=2, sr=8000, dir=None)),
        (dict(dir="data/take1.wav"), dict(wave=[], ch=1, sr=16000, dir="data/take1.wav")),
        (
            dict(name="y", dir=Path("data/take1.wav"), wave=[np.arange(3.0)]),
            dict(wave=[[0, 1, 2]], ch=1, sr=16000, dir="data/take1.wav"),
        ),
    ],
)
def test_add_new_file(kwargs, entry, warned):
    m = AudioDataManager()
    m.set_params(16000, 1)
    assert m.add_new_file(**kwargs) is None
    [(name, got)] = m.audios_.items()
    assert name == kwargs.get("name", "take1") and list(got) == ["dir", "wave", "sr", "ch"]
    assert {k: got[k] for k in ("ch", "sr", "dir")} == {k: entry[k] for k in ("ch", "sr", "dir")}
    assert [w.tolist() for w in got["wave"]] == entry["wave"] and warned == []


def test_add_new_file_channels_are_views_of_the_samples():
    m = AudioDataManager()
    x = np.arange(6.0)
    m.add_new_file("x", wave=[x], ch=2)
    x[0] = 100
    assert m["x"]["wave"][0][0] == 100


@pytest.mark.parametrize(
    "kwargs, message, returned",
    [
        (dict(), "[AudioManager] (add_new_file) Please set a name or dir", True),
        (dict(name="x", wave=np.arange(6.0)), "[AudioManager] (add_new_file) Unexpected wave or ch", True),
        (
            dict(name="x", wave=[np.arange(3.0), np.arange(3.0)]),
            "[AudioManager] (add_new_file) Unexpected wave or ch",
            True,
        ),
        (dict(name="x", wave=[np.arange(6.0)], ch=0), "[AudioManager] (add_new_file) Unexpected wave or ch", True),
        (dict(name="a", wave=[np.arange(6.0)]), "Name exist", False),
        (dict(dir="elsewhere/a.wav"), "Name exist", False),
    ],
)
def test_add_new_file_warnings_add_nothing(kwargs, message, returned, warned, capsys):
    m = AudioDataManager()
    m.add_new_file("a", wave=[np.ones(2)], sr=8000)
    result = m.add_new_file(**kwargs)
    assert warned == [message]
    assert result == (f"warned: {message}" if returned else None)  # warn's own result where it is handed back
    assert list(m.get_names()) == ["a"] and m["a"]["sr"] == 8000
    assert capsys.readouterr().out == ""


def test_add_new_file_with_unsplittable_wave_fails_without_an_entry():
    m = AudioDataManager()
    with pytest.raises(IndexError):
        m.add_new_file("x", wave=np.array([0.5]), ch=1)  # one sample: a scalar cannot be split
    assert len(m) == 0


# ------------------------------------------------------------------ saving


def filled(ch_=1):
    m = AudioDataManager()
    m.set_params(16000, ch_)
    m.add_new_file("x", wave=[np.array([0.5, -0.5, 0.25, -0.25], np.float32)], ch=2)
    m.add_new_file("y", wave=[np.array([1, 2, 3], np.int16)], ch=1, sr=8000)
    m.add_new_file("z", wave=[np.array([0.0, 1.0], np.float32)], ch=1)
    return m


def test_save_all_with_a_destination(tmp_path, capsys):
    m = filled()
    assert m.save_all(tmp_path / "out") is True
    assert capsys.readouterr().out == "[AudioManager] Save all wave success\n"
    assert sorted(os.listdir(tmp_path / "out")) == ["x.wav", "y.wav", "z.wav"]
    assert read_pcm(tmp_path / "out" / "x.wav")[1].tolist() == [16383, 8191]  # first channel only
    rate, data = read_pcm(tmp_path / "out" / "y.wav")
    assert rate == 8000 and data.tolist() == [1, 2, 3]
    assert read_pcm(tmp_path / "out" / "z.wav")[1].tolist() == [0, 32767]


def test_save_per_channel_when_ch_is_2(tmp_path):
    m = filled(ch_=2)
    m.save_("x", tmp_path / "out")
    m.save_("y", str(tmp_path / "out"))
    assert sorted(os.listdir(tmp_path / "out")) == ["x_ch0.wav", "x_ch1.wav", "y_ch0.wav"]
    assert read_pcm(tmp_path / "out" / "x_ch1.wav")[1].tolist() == [-16383, -8191]


def test_save_without_destination_uses_the_entry_dir(tmp_path):
    m = filled()
    m.add_dir("x", str(tmp_path / "a" / "take.wav"))
    m.save_("x", down_sample=8000)
    rate, data = read_pcm(tmp_path / "a" / "take.wav")
    assert rate == 8000 and len(data) == 1
    m.ch_ = 2
    m.save_("x")
    assert sorted(os.listdir(tmp_path / "a")) == ["take.wav", "x_ch0.wav", "x_ch1.wav"]


def test_save_passes_down_sample_to_save_wave(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(W, "save_wave", lambda *a, **kw: calls.append((a, kw)))
    m = filled()
    m.save_("y", tmp_path, down_sample=4000)
    [(args, kw)] = calls
    assert args[0] == tmp_path / "y.wav" and args[2] == 8000 and kw == {"down_sample": 4000}
    assert args[1] is m["y"]["wave"][0]


def test_dotted_names_never_share_a_file(tmp_path):
    m = AudioDataManager()
    m.set_params(16000, 1)
    for n in ("a.b", "a.c", "a"):
        m.add_new_file(n, wave=[np.zeros(4, np.float32)])
    assert m.save_all(tmp_path) is True
    assert sorted(os.listdir(tmp_path)) == ["a.b.wav", "a.c.wav", "a.wav"]
    m.ch_ = 2
    m.save_("a.b", tmp_path / "ch")
    assert sorted(os.listdir(tmp_path / "ch")) == ["a.b_ch0.wav"]


def test_two_entries_with_one_dir_are_refused_before_writing(tmp_path):
    m = filled()
    for n in ("x", "z"):
        m.add_dir(n, str(tmp_path / "same.wav"))
    m.add_dir("y", str(tmp_path / "y.wav"))
    with pytest.raises(ValueError, match=r"'x' and 'z' would both be saved to .*same.wav; nothing was written"):
        m.save_all()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "change, error, match",
    [
        (lambda m: m.add_name("empty"), IndexError, "entry 'empty' has no channels"),
        (lambda m: m.add_new_file("nodir", wave=[np.zeros(2, np.float32)]), TypeError, "entry 'nodir' has no dir"),
    ],
)
def test_bad_entries_fail_naming_the_entry_before_writing(tmp_path, change, error, match):
    m = filled()
    for n in ("x", "y", "z"):
        m.add_dir(n, str(tmp_path / f"{n}.wav"))
    change(m)
    with pytest.raises(error, match=r"^\[AudioManager\] \(save_all\) " + match):
        m.save_all()
    with pytest.raises(error, match=r"^\[AudioManager\] \(save_\) " + match):
        m.save_(list(m.get_names())[-1])
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["..", "../escaped", "a/../../b", "sub/x", "/tmp/abs", ".", ""])
@pytest.mark.parametrize("ch_", [1, 2])
def test_names_that_leave_the_folder_are_refused(tmp_path, name, ch_):
    m = AudioDataManager()
    m.set_params(16000, ch_)
    m.add_new_file(name, wave=[np.zeros(8, np.float32)], ch=ch_)
    m.add_dir(name, str(tmp_path / "out" / "own.wav"))  # per channel, the name makes the file name too
    dst = tmp_path / "out" if ch_ == 1 else None
    for call in (lambda: m.save_(name, dst), lambda: m.save_all(dst)):
        with pytest.raises(ValueError, match=r"entry .* cannot name a file.*nothing was written"):
            call()
    assert sorted(p.name for p in tmp_path.rglob("*")) == []


def test_down_sample_must_be_positive(tmp_path):
    m = filled()
    for bad in (0, -8000):
        with pytest.raises(ValueError, match="down_sample"):
            m.save_all(tmp_path, down_sample=bad)
        with pytest.raises(ValueError, match="down_sample"):
            m.save_("x", tmp_path, down_sample=bad)
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes arrived in Python 3.11")
def test_a_write_error_midway_reports_what_was_written(tmp_path):
    m = filled()
    (tmp_path / "y.wav").mkdir()  # the second file cannot be written
    with pytest.raises(OSError, match="y.wav") as info:
        m.save_all(tmp_path)
    assert info.value.__notes__ == [f"[AudioManager] (save_all) written before this error: {tmp_path / 'x.wav'}"]
    assert sorted(os.listdir(tmp_path)) == ["x.wav", "y.wav"]


def test_save_messages(tmp_path, capsys):
    m = AudioDataManager()
    m.save_("x", tmp_path)
    assert m.save_all(tmp_path) is False
    m = filled()
    m.save_("nope", tmp_path)
    m.audios_["broken"] = None
    assert m.save_all(tmp_path) is False  # the entries before it are written
    assert capsys.readouterr().out.splitlines() == [
        "[AudioManager] (save_) Data empty!",
        "[AudioManager] (save_all) Data empty!",
        "[AudioManager] 'nope'",
        "[AudioManager] (save_) Data not found!",
        "[AudioManager] (save_all) Data not found!",
    ]
    assert sorted(os.listdir(tmp_path)) == ["x.wav", "y.wav", "z.wav"]


# ---------------------------------------------------------------- playback


def test_play_float_entry_scaled_copy(played):
    m = filled()
    m.play_audio("x", 0.5)
    m.play_audio(-1, 2)  # by position, int volume
    [first, second] = played
    assert first["wav"].dtype == np.float32 and first["rate"] == 16000
    np.testing.assert_array_equal(first["wav"], np.float32([0.25, 0.125]))
    np.testing.assert_array_equal(second["wav"], np.float32([0.0, 2.0]))
    np.testing.assert_array_equal(m["x"]["wave"][0], np.float32([0.5, 0.25]))


def test_play_integer_entry_truncates_and_saturates(played):
    m = AudioDataManager()
    m.add_new_file("i", wave=[np.array([3, -3, 20000, -20000, 7], np.int16)], sr=8000, ch=1)
    m.play_audio("i", 2.5)
    m.play_audio("i", 0.5)
    assert played[0]["wav"].dtype == np.int16 and played[0]["rate"] == 8000
    assert played[0]["wav"].tolist() == [7, -7, 32767, -32768, 17]
    assert played[1]["wav"].tolist() == [1, -1, 10000, -10000, 3]


def test_play_failures(played, capsys):
    m = filled()
    m.play_audio("missing", 1.0)
    assert capsys.readouterr().out.splitlines() == [
        "[AudioManager] 'missing'",
        "[AudioManager] Play audio error, wave:missing",
    ]
    with pytest.raises(TypeError):
        m.play_audio("x", "loud")
    m.add_name("empty")
    with pytest.raises(IndexError, match="empty"):
        m.play_audio("empty", 1.0)
    assert played == []


def test_notebook_workflow(tmp_path, stereo, played, warned):
    m = AudioDataManager()
    m.set_params(16000, 1)
    m.add_local_file(stereo)
    tone = np.sin(np.arange(16000) * 2 * np.pi * 440 / 16000).astype(np.float32) * 0.5
    m.add_new_file("tone", wave=[tone])
    assert [n for n in m.get_names()] == ["speech", "tone"] and m.get_sample(0) == 44100
    assert m.save_all(tmp_path / "saved", down_sample=8000) is True
    rate, data = read_pcm(tmp_path / "saved" / "tone.wav")
    ref = (librosa.resample(tone, orig_sr=16000, target_sr=8000) * 32767).astype(np.int16)
    assert rate == 8000 and np.abs(data.astype(int) - ref).max() <= 1
    m.add_local_file(tmp_path / "saved" / "speech.wav", name="speech8k")
    assert m("speech8k")["sr"] == 8000 and len(m.get_wave("speech8k")[0]) == int(np.ceil(4410 * 8000 / 44100))
    m.play_audio("speech8k", 1.0)
    assert played[0]["rate"] == 8000 and played[0]["wav"].dtype == np.float32
    m.del_element("speech")
    assert list(m.get_names()) == ["tone", "speech8k"] and warned == []
