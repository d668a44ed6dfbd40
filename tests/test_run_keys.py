"""The plan and render keywords as run-file keys of vantor synth / plan, and
the README's challenge-style run file."""

import json
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import soundfile as sf

import vantor.Setora  # noqa: F401  (its "[Config]" line printed here, not in a test's capture)
from vantor.cli import main
from vantor.runfile import read_run_file

REPO = Path(__file__).resolve().parent.parent


@pytest.fixture
def corpus(tmp_path):
    """Clean files of four speakers (one folder each), two noises, two rooms."""
    make_inputs(tmp_path, speakers=4)
    return tmp_path


def make_inputs(root, speakers):
    rng = np.random.default_rng(0)
    for s in range(speakers):
        for u in range(2):
            path = root / "clean" / f"spk{s}" / f"u{u}.wav"
            path.parent.mkdir(parents=True, exist_ok=True)
            sf.write(path, 0.1 * rng.standard_normal(8000), 16000, subtype="PCM_16")
    (root / "noise").mkdir()
    for n in range(2):
        sf.write(root / "noise" / f"n{n}.wav", 0.1 * rng.standard_normal(24000), 16000, subtype="PCM_16")
    (root / "rirs").mkdir()
    t = np.arange(4000) / 16000
    for k, rt60 in enumerate((0.2, 0.4)):
        h = 0.3 * rng.standard_normal(len(t)) * 10 ** (-3 * t / rt60)
        h[: 20 + k] = 0
        h[20 + k] = 1
        sf.write(root / "rirs" / f"room{k}.wav", 0.9 * h / np.abs(h).max(), 16000, subtype="PCM_16")


BASE = "clean: clean\nnoise: noise\noutput: out\nsnr: 5\n"
DRAW = "clean: clean\nnoise: noise\noutput: out\nsnr: [0, 5]\nmode: draw\nn_rows: 4\nseed: 1\n"


@pytest.mark.parametrize(
    "text, message",
    [
        (BASE.replace("snr: 5", "snr: {uniform: [5]}"), "key 'snr': 'uniform' takes a pair [a, b]"),
        (BASE.replace("snr: 5", "snr: {unifrom: [0, 5]}"), "key 'snr': unknown key 'unifrom'"),
        (BASE + "level: loud\n", "key 'level': expected a number, a list or a distribution"),
        (BASE + "level: {normal: [-25, -1]}\n", "key 'level': normal [mean, std] needs std >= 0"),
        (BASE + "level: {choice: [-20, x]}\n", "key 'level'['choice'] holds 'x': a number is needed"),
        (BASE + "level: -20\nlevel_unit: db\n", "key 'level_unit': expected one of 'rms', 'lufs', got 'db'"),
        (BASE + "mode: drawn\n", "key 'mode': expected one of"),
        (DRAW.replace("n_rows: 4", "n_rows: -1"), "key 'n_rows': expected a whole number >= 0, got -1"),
        (DRAW.replace("n_rows: 4", "n_rows: 2.5"), "key 'n_rows': expected a whole number >= 0, got 2.5"),
        (DRAW.replace("n_rows: 4\n", ""), 'mode="draw" needs n_rows'),  # the plan's own check, naming its key
        (BASE + "n_rows: 4\n", 'n_rows goes with mode="draw" only'),
        (BASE + "segment_s: 0.01\n", "key 'segment_s': segment_s must be at least 0.1 s"),
        (BASE + "segment_s: ten\n", "key 'segment_s': expected a number of seconds, got 'ten'"),
        (BASE + "segment_s: 2\ngap_s: -1\n", "key 'gap_s': gap_s must not be negative"),
        (BASE + "gap_s: 1\n", "gap_s goes with segment_s"),
        (BASE + "splits: {train: 0.5, test: 0.2}\n", "key 'splits': splits: the fractions sum to 0.7"),
        (BASE + "splits: [train, test]\n", "key 'splits': expected a mapping of split names to fractions"),
        (BASE + "splits: {train: 1}\nsplit_by: room\n", "key 'split_by': split_by: unknown word 'room'"),
        (BASE + "splits: {train: 1}\nspeaker_pattern: spk\n", "key 'speaker_pattern': 'spk' has no group"),
        (BASE + "splits: {train: 1}\nspeaker_pattern: '(spk'\n", "key 'speaker_pattern': not a regular expression"),
        (BASE + "format: mp3\n", "key 'format': expected one of 'wav16', 'wav24', 'float', 'flac', 'flac24'"),
        (BASE + "levle: -20\n", "unknown key 'levle' (did you mean 'level'?)"),
        (BASE + "rir: rooms\n", "key 'rir': not a wave file or folder"),
        (BASE + "rir: rirs\np_reverb: 2\n", "key 'p_reverb': expected a number from 0 to 1, got 2"),
        (BASE + "p_reverb: 0.5\n", "p_reverb goes with rir= only"),
        (BASE + "rir: rirs\nrir_channel: -1\n", "key 'rir_channel': expected a whole number >= 0"),
        (BASE + "rir: rirs\ntarget: wet\n", "key 'target': expected one of 'dry', 'early', 'reverberant'"),
        (BASE + "rir: rirs\nearly_ms: -5\n", "key 'early_ms': expected a number >= 0"),
        (BASE + "rir: rirs\nreverb_noise: 1\n", "key 'reverb_noise': expected true or false"),
        (BASE + "n_noises: {uniform: [1, 2.5]}\n", "key 'n_noises'['uniform'] holds 2.5: a whole number is needed"),
        (BASE + "noise_fill: repeat\n", "key 'noise_fill': expected one of 'loop', 'concat'"),
        (BASE + "rate: {choice: [8000, fast]}\n", "key 'rate'['choice'] holds 'fast'"),
        (BASE + "codec: opus\n", "key 'codec': expected a mapping of its settings (p, name, bitrate, quality)"),
        (BASE + "codec: {name: opus, rate: 8}\n", "key 'codec': unknown setting 'rate'"),
        (BASE + "codec: {name: aac}\n", "codec['name'] 'aac' is not a codec"),
        (BASE + "packet_loss: {rate: [0.1, x]}\n", "key 'packet_loss'['rate'] holds 'x'"),
        (BASE + "clip: {p: 0.5}\n", "clip takes one of 'dbfs' or 'quantile'"),
    ],
)
def test_bad_plan_keys_are_one_line_naming_the_key(corpus, capsys, text, message):
    run = corpus / "run.yaml"
    run.write_text(text)
    assert main(["plan", str(run), "-o", str(corpus / "plan.csv")]) == 2
    err = [line for line in capsys.readouterr().err.splitlines() if not line.startswith("[Config] ")]
    assert len(err) == 1 and err[0].startswith(f"vantor plan: error: {run}: "), err
    assert message in err[0]
    assert not (corpus / "plan.csv").exists() and not (corpus / "out").exists()


@pytest.mark.parametrize("extra, key", [("mode: draw\nn_rows: 4\n", "mode"), ("level: -20\n", "level")])
def test_shards_of_a_drawing_run_need_a_seed(corpus, capsys, extra, key):
    (corpus / "run.yaml").write_text(BASE + extra)
    assert main(["synth", str(corpus / "run.yaml"), "--shard", "0/2"]) == 2
    assert f"key 'seed': needed with --shard when the run draws ({key!r})" in capsys.readouterr().err
    assert not (corpus / "out").exists()


def test_plan_keys_reach_the_plan_and_format_the_render(corpus, capsys):
    run = corpus / "run.yaml"
    run.write_text(
        DRAW.replace("snr: [0, 5]", "snr: {normal: [5, 3], range: [0, 10]}")
        + "level: {uniform: [-30, -20]}\nlevel_unit: rms\nsegment_s: 1.2\ngap_s: 0.1\n"
        + "splits: {train: 0.5, test: 0.5}\nspeaker_pattern: 'spk(\\d)'\nformat: flac\ntargets: true\n"
    )
    assert main(["plan", str(run), "-o", str(corpus / "plan.csv")]) == 0
    plan = pd.read_csv(corpus / "plan.csv", keep_default_na=False)
    assert len(plan) == 4 and set(plan["split"]) == {"train", "test"}
    assert plan["snr"].between(0, 10).all() and plan["level"].between(-30, -20).all()
    assert (plan["segment_s"] == 1.2).all() and (plan["gap_s"] == 0.1).all()
    # Held out by speaker, as the pattern names them.
    speaker = plan["clean"].str.extract(r"spk(\d)")[0]
    assert not set(speaker[plan["split"] == "train"]) & set(speaker[plan["split"] == "test"])
    assert json.loads((corpus / "plan.csv.json").read_text())["format"] == "flac"

    # The same run as synth, and the plan rendered: the same rows, FLAC files.
    assert main(["render", str(corpus / "plan.csv")]) == 0
    manifest = pd.read_csv(corpus / "out" / "manifest.csv", keep_default_na=False)
    assert (manifest["format"] == "flac").all() and manifest["output"].str.endswith(".flac").all()
    assert all(sf.info(p).format == "FLAC" and sf.info(p).frames == 19200 for p in manifest["output"])
    assert main(["synth", str(run), "--resume"]) == 0
    again = pd.read_csv(corpus / "out" / "manifest.csv", keep_default_na=False)
    assert again["resumed"].all() and again["output"].tolist() == manifest["output"].tolist()


def test_run_files_without_the_new_keys_read_as_before(corpus):
    (corpus / "run.yaml").write_text(BASE)
    run = read_run_file(corpus / "run.yaml")
    assert not {"n_rows", "level", "segment_s", "splits", "format"} & set(run)
    assert run["snr"] == [5]


def readme_run_file():
    text = (REPO / "README.md").read_text()
    section = text.split("## A challenge-style training set", 1)[1]
    return re.search(r"```yaml\n(.*?)```", section, re.S).group(1)


def test_the_readme_challenge_run_file_parses_and_plans(tmp_path, capsys):
    make_inputs(tmp_path / "corpus", speakers=10)
    run = tmp_path / "challenge.yaml"
    run.write_text(readme_run_file())
    read = read_run_file(run)
    assert read["rir"] == str(tmp_path / "corpus" / "rirs") and read["format"] == "flac"
    assert main(["plan", str(run), "-o", str(tmp_path / "plan.csv")]) == 0
    plan = pd.read_csv(tmp_path / "plan.csv", keep_default_na=False)
    n = read["n_rows"]
    assert len(plan) == n and plan["output"].str.startswith(str(tmp_path / "sets" / "challenge") + "/").all()
    # Two noises a row at drawn SNRs, rooms for most rows, drawn levels, 10 s segments.
    assert (plan["noise_2"] != "").all() and (plan["noise"] != plan["noise_2"]).all()
    assert plan["snr"].between(-5, 20).all() and plan["snr_2"].between(-5, 20).all()
    assert 0.6 < (plan["rir"] != "").mean() < 0.95 and (plan["target"] == "early").all()
    assert plan["level"].between(-35, -15).all() and (plan["segment_s"] == 10).all()
    # Speakers held out: no speaker in two splits, the rows split 80/10/10.
    assert plan["split"].value_counts().to_dict() == {"train": 0.8 * n, "valid": 0.1 * n, "test": 0.1 * n}
    speaker = plan["clean"].str.extract(r"/(spk\d+)/")[0]
    held = [set(speaker[plan["split"] == s]) for s in ("train", "valid", "test")]
    assert all(held) and not (held[0] & held[1] or held[0] & held[2] or held[1] & held[2])
    assert json.loads((tmp_path / "plan.csv.json").read_text())["format"] == "flac"


def test_degradation_and_rate_keys_reach_the_plan(corpus):
    run = corpus / "run.yaml"
    run.write_text(
        DRAW
        + "rate: {choice: [8000, 16000]}\nclip: {p: 1, dbfs: -3}\nbandwidth: {p: 1, rate: 4000}\n"
        + "codec: {p: 1, name: {choice: [mp3, opus]}, bitrate: [32, 64]}\n"
        + "packet_loss: {p: 1, rate: {uniform: [0, 0.2]}, fill: repeat}\n"
        + "rir: rirs\nrir_channel: 0\nsnr_ref: target\nreverb_noise: true\nn_noises: [1, 2]\nnoise_fill: concat\n"
    )
    assert main(["plan", str(run), "-o", str(corpus / "plan.csv")]) == 0
    plan = pd.read_csv(corpus / "plan.csv", keep_default_na=False)
    assert set(plan["rate"]) <= {8000, 16000} and (plan["clip_dbfs"] == -3).all()
    assert (plan["bandwidth_rate"] == 4000).all() and set(plan["codec"]) <= {"mp3", "opus"}
    assert plan["loss_rate"].between(0, 0.2).all() and (plan["loss_fill"] == "repeat").all()
    assert (plan["snr_ref"] == "target").all() and (plan["rir_noise"] != "").all()
    assert plan["rir"].str.startswith(str(corpus / "rirs")).all() and "noise_2" in plan
