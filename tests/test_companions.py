import sys
import types

import numpy as np
import pytest

from vantor import stream, tools


def test_helpers_write_one_line_each_time(capsys):
    for _ in range(2):
        tools.warn("careful")
    tools.blu("a\nb")
    tools.cya("c")
    tools.pur("==== Evaluate STOI ====")
    out, err = capsys.readouterr()
    assert err.count("careful") == 2  # not once per place
    assert out == "a\nb\nc\n==== Evaluate STOI ====\n"  # no colour codes when not a terminal


def test_wavora_binds_companions_and_config():
    import vantor.Wavora as W
    from vantor.Setora import CoreConfig

    assert W.play_audio is stream.play_audio
    assert all(getattr(W, n) is getattr(tools, n) for n in tools.__all__)
    assert W.CoreConfig is CoreConfig
    assert not set(tools.__all__) & set(W.__all__)


@pytest.fixture
def fake_sounddevice(monkeypatch):
    played = []
    sd = types.ModuleType("sounddevice")
    sd.query_devices = lambda kind=None: {"name": "fake"}
    sd.play = lambda data, samplerate, blocking: played.append((data, samplerate, blocking))
    monkeypatch.setitem(sys.modules, "sounddevice", sd)
    return sd, played


def test_play_audio_uses_the_default_device(fake_sounddevice):
    sd, played = fake_sounddevice
    stream.play_audio(wav=np.zeros(10, dtype=np.float64), rate=16000)
    [(data, rate, blocking)] = played
    assert data.dtype == np.float32 and rate == 16000 and blocking


def test_play_audio_without_a_device_raises_clearly(fake_sounddevice):
    sd, _ = fake_sounddevice

    def no_device(kind=None):
        raise ValueError("No output device matching ''")

    sd.query_devices = no_device
    with pytest.raises(RuntimeError, match="no default audio output device"):
        stream.play_audio(wav=np.zeros(10), rate=8000)


def test_play_audio_without_portaudio_raises_clearly(monkeypatch):
    monkeypatch.setitem(sys.modules, "sounddevice", None)  # import fails
    with pytest.raises(RuntimeError, match="no audio output available"):
        stream.play_audio(wav=np.zeros(10), rate=8000)


def test_play_audio_in_a_notebook_shows_a_player(monkeypatch):
    shown = []
    ipython = types.ModuleType("IPython")
    ipython.get_ipython = lambda: types.SimpleNamespace(kernel=object())
    display = types.ModuleType("IPython.display")
    display.Audio = lambda data, rate: ("audio", data, rate)
    display.display = shown.append
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    monkeypatch.setitem(sys.modules, "IPython.display", display)
    stream.play_audio(wav=np.ones(4, dtype=np.float32), rate=22050)
    [(kind, data, rate)] = shown
    assert kind == "audio" and rate == 22050 and data.tolist() == [1, 1, 1, 1]


@pytest.mark.parametrize("wav, rate", [(np.zeros((2, 2)), 8000), (np.zeros(3), 0), (np.array(["a"]), 8000)])
def test_play_audio_rejects_bad_input(wav, rate):
    with pytest.raises((ValueError, TypeError)):
        stream.play_audio(wav=wav, rate=rate)
