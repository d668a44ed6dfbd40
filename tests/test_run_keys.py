"""The plan and render keywords as run-file keys of vantor synth / plan, and
the README's challenge-style run file."""

import json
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
    """Clean files of four speakers (one folder each), two noises."""
    rng = np.random.default_rng(0)
    for s in range(4):
        for u in range(2):
            path = tmp_path / "clean" / f"spk{s}" / f"u{u}.wav"
            path.parent.mkdir(parents=True, exist_ok=True)
            sf.write(path, 0.1 * rng.standard_normal(8000), 16000, subtype="PCM_16")
    (tmp_path / "noise").mkdir()
    for n in range(2):
        sf.write(tmp_path / "noise" / f"n{n}.wav", 0.1 * rng.standard_normal(24000), 16000, subtype="PCM_16")
    return tmp_path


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
