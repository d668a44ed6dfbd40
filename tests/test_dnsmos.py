"""DNSMOS without a reference: the native P.808 input against librosa, the
scores against speechmos.dnsmos.run file by file, and the special cases
(short clips, unreadable files, the missing extra).

The models run in one child interpreter: their hundreds of MB would
otherwise raise this process's peak memory, which every process it starts
afterwards inherits in its own peak."""

import importlib.util
import json
import math
import shutil
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from vantor import Scorena, dnsmos

from conftest import run_python

librosa = pytest.importorskip("librosa")
# Looked up, not imported: importing onnxruntime would add its memory here.
EXTRA_INSTALLED = all(importlib.util.find_spec(m) is not None for m in ("onnxruntime", "speechmos"))

KEYS = (("SIG", "sig_mos"), ("BAK", "bak_mos"), ("OVRL", "ovrl_mos"), ("P808", "p808_mos"))


def speech16(seconds, seed):
    """Noisy speech at 16 kHz: espeak-ng's voice when installed, else voiced bursts."""
    rng = np.random.default_rng(seed)
    n = int(seconds * 16000)
    if shutil.which("espeak-ng"):
        wav = subprocess.run(
            ["espeak-ng", "--stdout", "-s", str(150 + 20 * seed), "a noisy room makes speech hard to follow"],
            check=True,
            capture_output=True,
        ).stdout
        import io

        y, rate = sf.read(io.BytesIO(wav), dtype="float32")
        y = np.resize(librosa.resample(y, orig_sr=rate, target_sr=16000), n)
    else:
        t = np.arange(n) / 16000
        y = 0.3 * np.sin(2 * np.pi * 140 * t) * np.maximum(np.sin(2 * np.pi * 3 * t), 0)
    return np.clip(y + 0.02 * rng.standard_normal(n), -1, 1).astype(np.float32)


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """name -> path: a mid-length clip, one under 1 s, one just over, an 8 kHz
    file, a 20 s file, a 44.1 kHz stereo file, and two that cannot be scored."""
    d = tmp_path_factory.mktemp("dnsmos")
    specs = {
        "mid": (speech16(5.0, 0), 16000),
        "short": (speech16(0.75, 1), 16000),
        "just_over_1s": (speech16(1.2, 2), 16000),
        "narrowband": (librosa.resample(speech16(3.0, 3), orig_sr=16000, target_sr=8000), 8000),
        "long": (speech16(20.0, 4), 16000),
        "stereo44k": (np.stack([speech16(2.5, 5), speech16(2.5, 6)], axis=1), 16000),
        "empty": (np.zeros(0, np.float32), 16000),
    }
    out = {}
    for name, (y, rate) in specs.items():
        if name == "stereo44k":
            y, rate = librosa.resample(y.T, orig_sr=16000, target_sr=44100).T, 44100
        out[name] = str(d / f"{name}.wav")
        sf.write(out[name], y, rate, subtype="PCM_16")
    out["broken"] = str(d / "broken.wav")
    with open(out["broken"], "wb") as f:
        f.write(b"RIFF not a wave at all")
    return out


CHILD = """
import json, sys
import numpy as np
from speechmos import dnsmos as ref
from vantor import Wavora, dnsmos
from vantor.Setora import CoreConfig

clips = json.loads(sys.argv[1])
scorable = [n for n in clips if n not in ("empty", "broken")]
out = {"ours": dict(zip(clips, dnsmos.score_files(list(clips.values()), workers=2)))}
out["ref"] = {n: ref.run(clips[n], 16000) for n in scorable}
out["personal"] = dnsmos.score_files([clips["mid"]], personalized=True, workers=1)[0]
out["personal_ref"] = ref.run(clips["mid"], 16000, model_type="dnsmos_personalized")
CoreConfig.device["cpu_cores"] = 1
out["one_core"] = dnsmos.score_files([clips["just_over_1s"]])[0]

# Of a 40 s clip the reference keeps the windows at 0-6 s and 24-30 s (its
# rounding of the window ends drops the rest); three of them make two groups,
# one of two neighbours and one alone after a gap.
audio, _ = Wavora._decode(clips["long"], 16000)
starts, wins = dnsmos._windows(np.tile(audio, 2))
pick = [starts.index(16000 * s) for s in (0, 1, 24)]
starts, wins = [starts[i] for i in pick], wins[pick]
out["groups"] = dnsmos._groups([s // 160 for s in starts])
out["shared"] = dnsmos.score_windows(wins, starts=starts)
out["whole"] = dnsmos.score_windows(wins)
print(json.dumps(out, default=float))
"""


@pytest.fixture(scope="module")
def child(clips):
    if not EXTRA_INSTALLED:
        pytest.skip("vantor[dnsmos] is not installed")
    r = run_python("import sys; sys.argv[1:] = [" + repr(json.dumps(clips)) + "]\n" + CHILD, timeout=600)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_p808_input_matches_librosa():
    rng = np.random.default_rng(0)
    n = 144000
    rising = (0.1 * rng.standard_normal(n) * np.linspace(0, 1, n)).astype(np.float32)
    gap = (0.1 * rng.standard_normal(n)).astype(np.float32)
    gap[20000:70000] = 0
    odd = (0.3 * np.sin(np.arange(n) * 0.05)).astype(np.float32)
    silent = np.zeros(n, np.float32)
    batch = np.stack([rising, gap, odd, silent])
    ours = Scorena._p808_inputs(batch, 2)
    assert ours.shape == (4, 900, 120)
    for y, got in zip(batch, ours):
        mel = librosa.feature.melspectrogram(y=y, sr=16000, n_fft=321, hop_length=160, n_mels=120)
        want = ((librosa.power_to_db(mel, ref=np.max) + 40) / 40).T
        # librosa transforms float32 audio in float32, we in double; the values
        # are of order 1 and stored as float32: a few float32 steps apart.
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)


def test_scores_equal_speechmos_on_every_file(child):
    assert set(child["ref"]) == {"mid", "short", "just_over_1s", "narrowband", "long", "stereo44k"}
    for name, want in child["ref"].items():
        # speechmos reads the file with librosa at 16 kHz (soxr HQ), as we do.
        for ours_key, ref_key in KEYS:
            assert abs(child["ours"][name][ours_key] - want[ref_key]) < 1e-3, (name, ours_key)


def test_personalized_model_equals_speechmos(child):
    for ours_key, ref_key in KEYS:
        assert abs(child["personal"][ours_key] - child["personal_ref"][ref_key]) < 1e-3, ours_key
    assert child["personal"]["OVRL"] != child["ours"]["mid"]["OVRL"]


def test_only_clips_under_one_second_get_a_note(child):
    rows = {n: r for n, r in child["ours"].items() if n not in ("empty", "broken")}
    assert "shorter than 1 s (0.75 s)" in rows["short"]["note"]
    assert [n for n, row in rows.items() if row["note"]] == ["short"]


def test_unreadable_and_empty_files_get_nan_and_the_reason(child):
    for name in ("broken", "empty"):
        assert all(math.isnan(child["ours"][name][k]) for k, _ in KEYS)
    assert "broken.wav" in child["ours"]["broken"]["note"]
    assert child["ours"]["empty"]["note"] == "no samples"


def test_default_workers_follow_the_configuration(child):
    assert child["one_core"] == child["ours"]["just_over_1s"]


def test_shared_frames_equal_whole_window_runs(child):
    assert child["groups"] == [[0, 2], [2, 3]]
    for key, _ in KEYS:
        assert child["shared"][key] == pytest.approx(child["whole"][key], abs=1e-6)


def test_missing_extra_warns_once_naming_it(monkeypatch, capsys, clips):
    # None in sys.modules makes the import fail as if the package were absent.
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    assert dnsmos.score_files([clips["mid"], clips["short"]]) is None
    err = capsys.readouterr().err
    assert err.count("[Warning]") == 1
    assert "vantor[dnsmos]" in err
