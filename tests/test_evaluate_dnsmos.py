"""The DNSMOS scores as AudioEvaluate metrics, scoring without clean
references, and ``vantor eval`` without --clean or from a manifest.

The models run in child interpreters (see test_dnsmos.py: their memory would
otherwise stay with this process)."""

import importlib.util
import json
import math
import sys

import numpy as np
import pandas as pd
import pytest
import soundfile as sf

from vantor.Scorena import AudioEvaluate

from conftest import run_python, run_vantor, speechlike

EXTRA_INSTALLED = all(importlib.util.find_spec(m) is not None for m in ("onnxruntime", "speechmos"))
needs_extra = pytest.mark.skipif(not EXTRA_INSTALLED, reason="vantor[dnsmos] is not installed")
DNSMOS = ["DNSMOS-SIG", "DNSMOS-BAK", "DNSMOS-OVRL", "DNSMOS-P808"]
REF_KEYS = {"DNSMOS-SIG": "sig_mos", "DNSMOS-BAK": "bak_mos", "DNSMOS-OVRL": "ovrl_mos", "DNSMOS-P808": "p808_mos"}


@pytest.fixture(scope="module")
def rated(tmp_path_factory):
    """clean/, noisy/ and enh/ files of the stems a (0.6 s), b (2 s) and c
    (3.5 s); the enhanced b is at 8 kHz, the rest at 16 kHz."""
    tmp_path = tmp_path_factory.mktemp("rated")
    lists = ([], [], [])
    for i, (stem, seconds) in enumerate((("a", 0.6), ("b", 2.0), ("c", 3.5))):
        x = speechlike(int(seconds * 16000), i)
        rng = np.random.default_rng(i)
        for folder, level, out in (("clean", 0, lists[0]), ("noisy", 0.08, lists[1]), ("enh", 0.01, lists[2])):
            y, rate = np.clip(x + level * rng.standard_normal(x.size), -1, 1), 16000
            if folder == "enh" and stem == "b":
                y, rate = y[::2], 8000
            path = tmp_path / folder / f"{stem}.wav"
            path.parent.mkdir(exist_ok=True)
            sf.write(path, y, rate, subtype="PCM_16")
            out.append(path)
    return lists


CHILD = """
import json, sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from speechmos import dnsmos as ref
from vantor.Scorena import AudioEvaluate
from vantor.scoring import score_chunk

clean, noisy, enh = ([Path(p) for p in group] for group in json.loads(sys.argv[1]))
DNSMOS = ["DNSMOS-SIG", "DNSMOS-BAK", "DNSMOS-OVRL", "DNSMOS-P808"]
out = {}
ev = AudioEvaluate(None, noisy, metrics=DNSMOS)
ev.eval("m", enh)
out["scores"] = ev.get_scores().to_dict("list")
out["report"] = ev.get_df().to_dict("list")
out["ref"] = {str(p): ref.run(str(p), 16000) for p in noisy + enh}
with ThreadPoolExecutor(2) as pool:
    on_pool = AudioEvaluate(None, noisy, metrics=["DNSMOS-OVRL"], executor=pool, chunk_size=2)
    on_pool.eval("m", enh)
out["pool"] = on_pool.get_scores().to_dict("list")
mixed = AudioEvaluate(clean, noisy, metrics=["SI-SDR", "DNSMOS-OVRL"])
mixed.eval("m", noisy)
out["mixed"] = mixed.get_scores().to_dict("list")
own = AudioEvaluate(None, noisy[2:], metrics=["DNSMOS-OVRL"], dnsmos_personalized=True)
own.eval("m", enh[2:])
out["personal"] = own.get_scores()["Enhance-DNSMOS-OVRL"][0]
out["personal_ref"] = ref.run(str(enh[2]), 16000, model_type="dnsmos_personalized")["ovrl_mos"]
out["chunk"] = score_chunk([(clean[2], enh[2])], ["SI-SDR", "DNSMOS-P808"])
print(json.dumps(out, default=float))
"""


@pytest.fixture(scope="module")
def child(rated):
    if not EXTRA_INSTALLED:
        pytest.skip("vantor[dnsmos] is not installed")
    arg = json.dumps([[str(p) for p in group] for group in rated])
    r = run_python("import sys; sys.argv[1:] = [" + repr(arg) + "]\n" + CHILD, timeout=600)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_scores_without_references_equal_speechmos(child, rated):
    _, noisy, enh = rated
    s, want = child["scores"], child["ref"]
    assert s["wave"] == ["a.wav", "b.wav", "c.wav"]
    for m in DNSMOS:
        for side, files in (("Baseline-", noisy), ("Enhance-", enh)):
            for got, p in zip(s[side + m], files):
                assert abs(got - want[str(p)][REF_KEYS[m]]) < 1e-3, (side + m, p.name)
    # The Baseline row: the noisy files' own scores.
    for m in DNSMOS:
        assert child["report"][m][-1] == pytest.approx(np.mean(s["Baseline-" + m]), abs=1e-4)
        assert child["report"][m][0] == pytest.approx(np.mean(s["Enhance-" + m]), abs=1e-4)
    # Only the clip under 1 s carries a note, once per side.
    assert s["error"][1:] == ["", ""]
    assert s["error"][0].count("shorter than 1 s (0.60 s)") == 2
    assert s["error"][0].startswith("Baseline-DNSMOS: ")


def test_executor_personalised_and_mixed_runs(child):
    assert child["pool"]["Enhance-DNSMOS-OVRL"] == pytest.approx(child["scores"]["Enhance-DNSMOS-OVRL"], abs=1e-6)
    assert abs(child["personal"] - child["personal_ref"]) < 1e-3
    assert child["personal"] != pytest.approx(child["scores"]["Enhance-DNSMOS-OVRL"][2], abs=1e-3)
    mixed = child["mixed"]
    assert [k for k in mixed if k.startswith("Enhance-")] == ["Enhance-SI-SDR", "Enhance-DNSMOS-OVRL"]
    # The noisy files scored as a method's: the baselines again.
    assert mixed["Enhance-SI-SDR"] == mixed["Baseline-SI-SDR"] and all(map(math.isfinite, mixed["Enhance-SI-SDR"]))
    assert mixed["Enhance-DNSMOS-OVRL"] == pytest.approx(child["scores"]["Baseline-DNSMOS-OVRL"], abs=1e-6)
    (row,) = child["chunk"]
    assert list(row) == ["reference", "degraded", "SI-SDR", "DNSMOS-P808", "error"]
    assert row["DNSMOS-P808"] == pytest.approx(child["scores"]["Enhance-DNSMOS-P808"][2], abs=1e-6)
    assert row["error"] == ""


@pytest.mark.parametrize(
    "metrics, message",
    [
        (["SI-SDR", "DNSMOS-OVRL"], "clean_list: give a list of files, not NoneType: SI-SDR need clean references"),
        (["PESQ", "STOI", "DNSMOS-SIG"], ": PESQ, STOI need clean references"),
    ],
)
def test_reference_metrics_without_references_are_refused(rated, metrics, message):
    with pytest.raises(TypeError, match=message):
        AudioEvaluate(None, rated[1], metrics=metrics)


def test_personalised_keyword_checks(rated):
    with pytest.raises(TypeError, match="dnsmos_personalized must be True or False"):
        AudioEvaluate(None, rated[1], metrics=["DNSMOS-OVRL"], dnsmos_personalized="yes")
    with pytest.raises(ValueError, match="dnsmos_personalized: only used with metrics"):
        AudioEvaluate(rated[0], rated[1], dnsmos_personalized=True)


def test_missing_extra_leaves_dnsmos_out_and_scores_the_rest(rated, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    clean, noisy, enh = rated
    ev = AudioEvaluate(clean, noisy, metrics=["SI-SDR", "DNSMOS-OVRL", "DNSMOS-SIG"])
    err = capsys.readouterr().err
    assert err.count("[Warning]") == 1 and "vantor[dnsmos]" in err
    ev.eval("m", [enh[0], noisy[1], noisy[2]])
    s = ev.get_scores()
    assert list(s.columns) == ["method", "wave", "Baseline-SI-SDR", "Enhance-SI-SDR", "error"]
    assert list(ev.get_df().columns) == ["Enh_method", "SI-SDR"]


@needs_extra
def test_eval_command_without_clean(rated, tmp_path):
    home = rated[1][0].parent.parent
    args = ["--noisy", "noisy", "--method", "m=enh", "--metrics", "DNSMOS-OVRL", "--scores", tmp_path / "s.csv"]
    done = run_vantor("eval", *args, cwd=home)
    assert done.returncode == 0, done.stderr
    report = done.stdout.splitlines()
    assert report[0].split() == ["Enh_method", "DNSMOS-OVRL"] and report[2].split()[0] == "Baseline"
    s = pd.read_csv(tmp_path / "s.csv")
    assert s["Enhance-DNSMOS-OVRL"].notna().all() and list(s["wave"]) == ["a.wav", "b.wav", "c.wav"]


def write_manifest(path, clean, noisy, snrs):
    rows = {
        "output": [str(p) for p in noisy],
        "clean_target": [str(p) for p in clean],
        "status": "written",
        "snr": snrs,
        "noise": [f"n{i}.wav" for i in range(len(noisy))],
    }
    pd.DataFrame(rows).to_csv(path, index=False)


def test_eval_command_from_a_manifest(rated, tmp_path):
    clean, noisy, _ = rated
    write_manifest(tmp_path / "manifest.csv", clean, noisy, [0, 5, 5])
    # The "enhanced" files are the clean ones: the same stems.
    args = ["--manifest", "manifest.csv", "--method", f"ideal={clean[0].parent}", "--metrics", "SI-SDR"]
    done = run_vantor("eval", *args, "--scores", "s.csv", "--plot", "p.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    s = pd.read_csv(tmp_path / "s.csv")
    assert list(s["snr"]) == [0, 5, 5] and list(s.columns)[-2:] == ["snr", "noise"]
    assert (s["Enhance-SI-SDR"] > s["Baseline-SI-SDR"] + 20).all()
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--noisy", "noisy", "--metrics", "STOI,DNSMOS-OVRL"], "argument --clean: required by STOI"),
        (["--noisy", "noisy"], "argument --clean: required by the default report"),
        (["--manifest", "manifest.csv", "--clean", "clean"], "argument --manifest: not allowed with --clean"),
        (["--manifest", "manifest.csv", "--noisy", "noisy"], "argument --manifest: not allowed with --noisy"),
        (["--manifest", "none.csv"], "argument --manifest: no file none.csv"),
        (["--manifest", "bad.csv"], "argument --manifest: manifest 'bad.csv' has no column"),
        (["--metrics", "SI-SDR"], "argument --noisy: required, unless --manifest is given"),
        (["--clean", "clean", "--noisy", "noisy", "--dnsmos-personalized"], "--dnsmos-personalized: needs a DNSMOS"),
    ],
)
def test_eval_command_input_errors(rated, tmp_path, args, message):
    home = rated[1][0].parent.parent
    for name in ("clean", "noisy"):
        (tmp_path / name).symlink_to(home / name)
    write_manifest(tmp_path / "manifest.csv", rated[0], rated[1], [0, 5, 5])
    (tmp_path / "bad.csv").write_text("output,status\nx.wav,written\n")
    done = run_vantor("eval", *args, "--method", f"m={home / 'enh'}", cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr, done.stderr
