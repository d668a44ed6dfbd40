"""Synthesizer: construction and accessors, and the mixing engine syn_waves
checked sample by sample against the plain numpy formula."""

import os
import re
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import vantor.Mixara as M
from vantor.Mixara import Synthesizer
from vantor.Setora import CoreConfig

from conftest import read_pcm, write_signal
from mixref import make_corpus, reference_mix

# ------------------------------------------------------------------ setup


def test_module_exports_only_the_synthesizer():
    assert M.__all__ == ["Synthesizer"]
    from vantor.Wavora import check_input, load_waves

    assert M.check_input is check_input and M.load_waves is load_waves


def test_construction_defaults_and_accessors(tmp_path):
    clean, noise = make_corpus(tmp_path, ["a.wav", "sub/b.wav"], ["x.wav"])
    (clean / "notes.txt.md").write_text("ignored")
    s = Synthesizer(clean, noise)
    assert s.noisyPath == Path("mixed") and not s.noisyPath.is_absolute()
    assert s.snrRatio == (-5, 0, 5)
    assert s.synWavesList is None and s.wave_syn() is None
    assert sorted(p.name for p in s.cleanWaves) == ["a.wav", "b.wav"]  # the search is recursive
    assert all(isinstance(p, Path) for p in s.cleanWaves + s.noiseWaves)
    cw, nw = s.wave_input()
    assert cw is s.cleanWaves and nw is s.noiseWaves
    assert not (tmp_path / "mixed").exists()


@pytest.mark.parametrize(
    "given, stored", [(10, [10]), (2.5, [2.5]), ([10], [10]), (range(3), range(3)), (np.array([1, 2]), None)]
)
def test_snr_ratio_forms(tmp_path, given, stored):
    clean, noise = make_corpus(tmp_path, ["a.wav"], ["x.wav"])
    s = Synthesizer(clean, noise, "out/run1", given)
    assert s.noisyPath == Path("out/run1")
    if stored is None:
        assert s.snrRatio is given
    else:
        assert s.snrRatio == stored and type(s.snrRatio) is type(stored)


def test_construction_errors(tmp_path):
    clean, noise = make_corpus(tmp_path, ["a.wav"], ["x.wav"])
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "x.mp3").write_text("")
    cases = [
        ((tmp_path / "missing", noise), AssertionError, "input path error"),
        ((clean, tmp_path / "clean" / "a.wav"), AssertionError, "input path error"),
        (([clean], noise), TypeError, None),
        ((tmp_path / "empty", noise), AssertionError, f"Error input {tmp_path / 'empty'}, found 0 files."),
        ((clean, str(tmp_path / "empty")), AssertionError, f"Error input {tmp_path / 'empty'}, found 0 files."),
        ((clean, noise, "", "10"), AssertionError, "type error: snr_ratio can't be str"),
    ]
    for args, err, message in cases:
        with pytest.raises(err) as info:
            Synthesizer(*args)
        if message is not None:
            assert str(info.value) == message


def test_checks_are_skipped_under_python_O(tmp_path, run_py):
    clean, noise = make_corpus(tmp_path, ["a.wav"], ["x.wav"])
    write_signal(tmp_path / "more" / "b.wav")
    code = f"""
        from vantor.Mixara import Synthesizer
        s = Synthesizer([{str(clean)!r}, {str(tmp_path / "more")!r}], {str(noise)!r}, snr_ratio="10")
        print(sorted(p.name for p in s.cleanWaves), s.snrRatio)
    """
    r = run_py(code, cwd=tmp_path, flags=["-O"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "['a.wav', 'b.wav'] 10"
    r = run_py(code, cwd=tmp_path)
    assert r.returncode != 0 and "TypeError" in r.stderr


def test_wave_syn_rejects_a_replaced_value(tmp_path):
    s = Synthesizer(*make_corpus(tmp_path, ["a.wav"], ["x.wav"]))
    s.synWavesList = ("not", "a", "list")
    with pytest.raises(TypeError, match=r"list, NoneType"):
        s.wave_syn()
    s.synWavesList = []
    assert s.wave_syn() == []


def test_waveform_loads_at_own_rates(tmp_path, monkeypatch):
    write_signal(tmp_path / "c" / "a.wav", seconds=0.1, rate=44100)
    write_signal(tmp_path / "n" / "x.wav", seconds=0.1, rate=48000, channels=2)
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", 16000)
    s = Synthesizer(tmp_path / "c", tmp_path / "n")
    [(yc, rc)], [(yn, rn)] = s.waveform()
    assert (rc, len(yc), rn, len(yn)) == (44100, 4410, 48000, 4800)
    assert yc.dtype == np.float32 and yn.ndim == 1


def parameters(signature):
    """[(name, default as source text or None), ...] of ``(a, b=1, ...)``."""
    import ast

    args = ast.parse(f"def f{signature}: pass").body[0].args
    defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(args.args, defaults) if a.arg != "self"]


def documented_calls(text):
    """{name: "(parameters)"} of the calls the usage text shows."""
    found = (re.fullmatch(r"\s*(?:syx = |syx\.)?(\w+)(\(.*\))", line) for line in text.split("\n"))
    return {m[1]: m[2] for m in found if m}


def real_parameters(function):
    """parameters() of the signature line nanobind writes, annotations aside."""
    head = function.__doc__.split("\n", 1)[0]
    return dict(parameters(head[head.index("(") : head.rindex(")") + 1]))


def test_repr_is_the_fixed_usage_text(tmp_path):
    s = Synthesizer(*make_corpus(tmp_path, ["a.wav"], ["x.wav"]))
    text = repr(s)
    lines = text.split("\n")
    assert len(lines) == 37 and lines[0] == "" and lines[-1] == " " * 8
    # Only lines 3 and 10 end with a blank, one each.
    assert [k for k, line in enumerate(lines[:-1], 1) if line != line.rstrip()] == [3, 10]
    assert not lines[2].endswith("  ") and not lines[9].endswith("  ")
    assert "noise順序\uff0c循環" in lines[17]  # the full-width comma
    # The calls it documents take those parameters with those defaults; the
    # background mode is shown under a name that is not a member.
    calls = documented_calls(text)
    assert set(calls) == {"Synthesizer", "syn", "syn_backGround", "syn_waves"}
    assert not hasattr(s, "syn_backGround")
    for name, method in (("Synthesizer", Synthesizer.__init__), ("syn", s.syn), ("syn_waves", s.syn_waves)):
        shown, real = parameters(calls[name]), real_parameters(method)
        assert [(p, real.get(p, "missing")) for p, _ in shown] == shown, name
    # Whatever the instance holds.
    s.snrRatio = [1]
    assert repr(s) == text == repr(Synthesizer(tmp_path / "clean", tmp_path / "noise", tmp_path / "o", 3))


# ---------------------------------------------------------- mixing engine

# (clean: seconds, rate, channels; noise: seconds, rate, offset). Rates other
# than 16000 go through the resampler; noises shorter than the clean repeat.
ENGINE_CASES = {
    "short noise repeats": ((0.5, 16000, 1), (0.13, 16000, 0.0)),
    "long 48k noise resampled and cut": ((0.4, 16000, 1), (1.0, 48000, 0.0)),
    "44.1k stereo clean resampled": ((0.3, 44100, 2), (0.2, 22050, 0.0)),
    "noise with a DC offset": ((0.3, 16000, 1), (0.3, 16000, 0.3)),
}


@pytest.mark.parametrize("case", ENGINE_CASES)
def test_mix_matches_numpy_reference_within_one_lsb(tmp_path, case):
    (cs, cr, cch), (ns, nr, off) = ENGINE_CASES[case]
    clean = write_signal(tmp_path / "c.wav", cs, cr, cch, seed=1)
    noise = write_signal(tmp_path / "n.wav", ns, nr, seed=2, scale=0.2, offset=off)
    differing = total = 0
    for snr in (-5, 0, 2.5, 5, 30):
        for silence in (False, True):
            out, ref = tmp_path / f"o_{snr}_{silence}.wav", tmp_path / f"r_{snr}_{silence}.wav"
            assert Synthesizer.syn_waves((out, clean, noise, snr), silence) is None
            reference_mix(ref, clean, noise, snr, silence)
            (rate, got), (_, want) = read_pcm(out), read_pcm(ref)
            assert rate == 16000 and got.dtype == np.int16 and got.shape == want.shape
            assert out.stat().st_size == 44 + 2 * len(got)
            # The statistics run in double precision, the reference's in
            # float32: a sample sitting on an integer boundary may round the
            # other way, never by more than one step.
            diff = np.abs(got.astype(int) - want.astype(int))
            assert diff.max() <= 1
            differing += int((diff > 0).sum())
            total += diff.size
    assert differing / total < 0.002, f"{differing} of {total} samples differ"


def test_silence_mode_is_the_scaled_noise_alone(tmp_path):
    clean = write_signal(tmp_path / "c.wav", 0.3, seed=1)
    noise = write_signal(tmp_path / "n.wav", 0.1, seed=2)
    Synthesizer.syn_waves([tmp_path / "s.wav", clean, noise, 0], True)
    Synthesizer.syn_waves([tmp_path / "m.wav", clean, noise, 0], False)
    (_, s), (_, m), (_, c) = read_pcm(tmp_path / "s.wav"), read_pcm(tmp_path / "m.wav"), read_pcm(clean)
    # SNR 0: the noise alone has the clean file's power; the mixture is clean + noise.
    p_clean, p_noise = np.mean((c / 32768.0) ** 2), np.mean((s / 32767.0) ** 2)
    assert p_noise == pytest.approx(p_clean, rel=1e-3)
    assert np.abs(m.astype(int) - (s.astype(int) + c.astype(int))).max() <= 2
    assert abs(np.corrcoef(s, c)[0, 1]) < 0.1  # no speech in it


def test_pcm_conversion_truncates_and_saturates(tmp_path):
    values = np.array([0.5, -0.5, 1.0, -1.0, 1.5, -1.5, 0.25, 0.0], dtype=np.float32)
    sf.write(tmp_path / "c.wav", values, 16000, subtype="FLOAT")
    noise = write_signal(tmp_path / "n.wav", 0.01)
    # At 300 dB the noise is far below one float32 step of these samples.
    Synthesizer.syn_waves((tmp_path / "o.wav", tmp_path / "c.wav", noise, 300), False)
    assert read_pcm(tmp_path / "o.wav")[1].tolist() == [16383, -16383, 32767, -32767, 32767, -32768, 8191, 0]


def test_silent_clean_gives_silent_output(tmp_path):
    sf.write(tmp_path / "c.wav", np.zeros(800, dtype=np.int16), 16000)
    noise = write_signal(tmp_path / "n.wav", 0.02)
    for silence in (False, True):
        Synthesizer.syn_waves((tmp_path / "o.wav", tmp_path / "c.wav", noise, -5), silence)
        assert not read_pcm(tmp_path / "o.wav")[1].any()


def test_rate_comes_from_the_config_at_each_call(tmp_path, monkeypatch):
    c16 = write_signal(tmp_path / "c16.wav", 0.1, 16000)
    c22 = write_signal(tmp_path / "c22.wav", 0.1, 22050)
    n22 = write_signal(tmp_path / "n22.wav", 0.1, 22050, seed=3)
    n44 = write_signal(tmp_path / "n44.wav", 0.1, 44100, seed=4)
    Synthesizer.syn_waves((tmp_path / "a.wav", c22, n44, 5), False)
    assert read_pcm(tmp_path / "a.wav")[0] == 16000
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", 8000)
    Synthesizer.syn_waves((tmp_path / "b.wav", c22, n44, 5), False)
    assert read_pcm(tmp_path / "b.wav")[0] == 8000
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", 0)
    Synthesizer.syn_waves((tmp_path / "c.wav", c22, n22, 5), False)
    reference_mix(tmp_path / "r.wav", c22, n22, 5, sr=None)
    (rate, got), (_, want) = read_pcm(tmp_path / "c.wav"), read_pcm(tmp_path / "r.wav")
    assert rate == 22050 and np.abs(got.astype(int) - want).max() <= 1
    with pytest.raises(Exception, match="^Sample rate are different. 16000, 44100$") as info:
        Synthesizer.syn_waves((tmp_path / "d.wav", c16, n44, 5), False)
    assert type(info.value) is Exception and not (tmp_path / "d.wav").exists()
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", -1)
    with pytest.raises(ValueError, match="resample_rate"):
        Synthesizer.syn_waves((tmp_path / "e.wav", c16, n44, 5), False)


def test_inputs_that_cannot_be_mixed_fail_naming_the_file(tmp_path):
    ok = write_signal(tmp_path / "ok.wav", 0.1)
    sf.write(tmp_path / "empty.wav", np.zeros(0, dtype=np.int16), 16000)
    sf.write(tmp_path / "flat.wav", np.full(500, 1000, dtype=np.int16), 16000)
    sf.write(tmp_path / "silent.wav", np.zeros(500, dtype=np.int16), 16000)
    (tmp_path / "junk.wav").write_bytes(b"RIFF0000WAVEjunk")
    cases = [
        ((tmp_path / "empty.wav", ok), ValueError, "clean file holds no samples: .*empty.wav"),
        ((ok, tmp_path / "empty.wav"), ValueError, "noise file holds no samples: .*empty.wav"),
        ((ok, tmp_path / "flat.wav"), ValueError, "noise file cannot be scaled .*flat.wav"),
        ((ok, tmp_path / "silent.wav"), ValueError, "noise file cannot be scaled .*silent.wav"),
        ((tmp_path / "missing.wav", ok), FileNotFoundError, "missing.wav"),
        ((ok, tmp_path / "junk.wav"), RuntimeError, "junk.wav"),
    ]
    out = tmp_path / "out" / "o.wav"
    for (clean, noise), err, pattern in cases:
        with pytest.raises(err, match=pattern):
            Synthesizer.syn_waves((out, clean, noise, 5), False)
        assert not out.parent.exists() or os.listdir(out.parent) == []  # nothing, not even a partial file
    with pytest.raises(ValueError, match="finite"):
        Synthesizer.syn_waves((out, ok, ok, float("nan")), False)


def test_job_forms_and_their_errors(tmp_path):
    clean = write_signal(tmp_path / "c.wav", 0.05)
    noise = write_signal(tmp_path / "n.wav", 0.05, seed=5)
    deep = tmp_path / "a" / "b" / "o.wav"
    jobs = [(tmp_path / "first.wav", clean, noise, 0), [str(deep), str(clean), str(noise), np.int64(5)]]
    Synthesizer.syn_waves(jobs, False, 1)  # parents are created
    Synthesizer.syn_waves(synWavesList=jobs, isSilence=0, num=-2)
    assert deep.exists() and (tmp_path / "first.wav").exists()
    with pytest.raises(ValueError, match=re.escape("not enough values to unpack (expected 4, got 3)")):
        Synthesizer.syn_waves((deep, clean, noise), False)
    with pytest.raises(ValueError, match=re.escape("too many values to unpack (expected 4)")):
        Synthesizer.syn_waves((deep, clean, noise, 1, 2), False)
    with pytest.raises(IndexError):
        Synthesizer.syn_waves(jobs, False, 2)
    (tmp_path / "file").write_text("in the way")
    with pytest.raises(OSError, match="file"):
        Synthesizer.syn_waves((tmp_path / "file" / "o.wav", clean, noise, 0), False)
