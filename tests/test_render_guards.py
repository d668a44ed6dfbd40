"""What render refuses before it writes (rows outside the run's folder, into
input folders, onto its own files, two rows on one file), the files it
keeps for itself, and what resume and the manifest compare so that a
resumed or sharded set is one set."""

import json
import os
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import soundfile as sf

from vantor.Mixara import Synthesizer
from vantor.render_lock import RenderBusyError, render_lock
from vantor.Setora import CoreConfig


@pytest.fixture
def corpus(tmp_path):
    """Two clean files and one noise, 16 kHz."""
    rng = np.random.default_rng(1)
    for d in ("clean", "noise"):
        (tmp_path / d).mkdir()
    for i in range(2):
        sf.write(tmp_path / "clean" / f"c{i}.wav", 0.3 * rng.standard_normal(4000), 16000, subtype="PCM_16")
    sf.write(tmp_path / "noise" / "n.wav", 0.1 * rng.standard_normal(8000), 16000, subtype="PCM_16")
    return tmp_path


def synth(root, out="out", snrs=(0, 5)):
    s = Synthesizer(root / "clean", root / "noise", root / out, snrs)
    s.cleanWaves = sorted(s.cleanWaves)
    return s


def snapshot(folder):
    folder = Path(folder)
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()} if folder.exists() else {}


# ------------------------------------------------------- paths


def into_clean_by_dots(root, p):
    return str(root / "out" / ".." / "clean" / "c0.wav")


def into_clean_by_link(root, p):
    (root / "out").mkdir()
    (root / "out" / "link").symlink_to(root / "clean")
    return str(root / "out" / "link" / "c0.wav")


def elsewhere(root, p):
    (root / "elsewhere").mkdir()
    return str(root / "elsewhere" / "x.wav")


def through_link_outside(root, p):
    (root / "elsewhere").mkdir()
    (root / "out").mkdir()
    (root / "out" / "sub").symlink_to(root / "elsewhere")
    return str(root / "out" / "sub" / "x.wav")


@pytest.mark.parametrize(
    "edit, why",
    [
        (into_clean_by_dots, "is in an input folder"),
        (into_clean_by_link, "is in an input folder"),
        (elsewhere, "lies outside the run's output folder"),
        (through_link_outside, "lies outside the run's output folder"),
        (lambda root, p: str(root / "out" / "manifest.csv"), "vantor keeps it"),
        (lambda root, p: str(root / "out" / "manifest-0-of-2.csv"), "vantor keeps it"),
        (lambda root, p: str(root / "out" / ".vantor-journal.jsonl"), "vantor keeps it"),
        (lambda root, p: str(root / "out" / ".vantor-lock"), "vantor keeps it"),
        (lambda root, p: str(root / "out" / ".vantor-tmp.host.1.w0"), "vantor keeps it"),
        (lambda root, p: str(root / "out" / "sub" / ".."), "vantor keeps it"),
    ],
)
@pytest.mark.parametrize("targets", [False, True])
def test_a_row_that_would_write_elsewhere_is_refused_before_the_run(corpus, edit, why, targets):
    s = synth(corpus)
    p = s.plan("increment")
    bad = edit(corpus, p)
    p.loc[2, "output"] = bad
    before = {d: snapshot(corpus / d) for d in ("clean", "noise", "out")}
    with pytest.raises(ValueError) as e:
        s.render(p, targets=targets)
    assert str(e.value).startswith(f"plan row 2: output {bad!r} ") and why in str(e.value)
    assert "\n" not in str(e.value)
    assert {d: snapshot(corpus / d) for d in before} == before
    assert not (corpus / "out_clean_target").exists()


def test_the_run_folder_is_the_one_the_plan_was_made_for(corpus):
    s = synth(corpus)
    p = s.plan("increment")
    assert p.attrs["output_folder"] == str(corpus / "out")
    # Another Synthesizer renders the plan where it was planned ...
    m = synth(corpus, "other").render(p)
    assert (m.status == "written").all() and (corpus / "out" / "manifest.csv").exists()
    # ... and a plan without attrs (read back from CSV) into the Synthesizer's.
    p.to_csv(corpus / "plan.csv", index=False)
    with pytest.raises(ValueError, match=r"^plan row 0: .* lies outside the run's output folder"):
        synth(corpus, "other").render(pd.read_csv(corpus / "plan.csv", keep_default_na=False))


@pytest.mark.parametrize("which", ["clean", "noise"])
def test_a_target_folder_that_is_an_input_folder_is_refused(corpus, which):
    (corpus / f"out_{which}_target").symlink_to(corpus / which)
    s = synth(corpus)
    with pytest.raises(ValueError, match=f"output folder '.*out_{which}_target' is an input folder"):
        s.render(s.plan(), targets=True)
    assert not (corpus / "out").exists()


def test_an_output_named_like_vantors_files_is_refused_at_plan_time(corpus):
    s = synth(corpus)
    (corpus / "clean" / "manifest.csv").write_bytes((corpus / "clean" / "c0.wav").read_bytes())
    s.cleanWaves = [str(corpus / "clean" / "manifest.csv")]
    with pytest.raises(ValueError, match=r"^plan row 0: output '.*manifest_n0\.csv' is not a file name"):
        s.plan(add_clean=True)


# ------------------------------------------------------- vantor's own files


def plant(path, kind, victim):
    if kind == "link":
        path.symlink_to(victim)
    elif kind == "dangling link":
        path.symlink_to(victim.parent / "made-by-vantor")
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()


@pytest.mark.parametrize("name", [".vantor-journal.jsonl", ".vantor-lock", "manifest.csv"])
@pytest.mark.parametrize("kind", ["link", "dangling link", "fifo", "folder"])
@pytest.mark.parametrize("resume", [False, True])
def test_a_planted_file_at_vantors_names_is_refused_by_name(corpus, name, kind, resume):
    victim = corpus / "victim.txt"
    victim.write_text("mine")
    (corpus / "out").mkdir()
    plant(corpus / "out" / name, kind, victim)
    s = synth(corpus)
    with pytest.raises(ValueError, match=f"^{corpus / 'out' / name}: not a regular file"):
        s.render(s.plan(), resume=resume)
    assert victim.read_text() == "mine"
    assert not (corpus / "made-by-vantor").exists()
    assert not list((corpus / "out").glob("*.wav"))


# ------------------------------------------------------- one file, one row


def test_two_rows_on_one_output_are_refused_naming_both(corpus):
    s = synth(corpus)
    p = s.plan("increment")
    p.loc[3, "output"] = p.loc[1, "output"]
    with pytest.raises(ValueError, match=rf"^plan rows 1 and 3 write the same output '{p.loc[1, 'output']}'"):
        s.render(p, shard=(1, 2))  # every shard refuses, not only the one holding both
    # The same file by another spelling is the same output.
    p = s.plan("increment")
    p.loc[2, "output"] = str(Path(p.loc[0, "output"]).parent / "sub" / ".." / Path(p.loc[0, "output"]).name)
    with pytest.raises(ValueError, match=r"^plan rows 0 and 2 write the same output"):
        s.render(p)
    assert not (corpus / "out").exists()


def test_a_row_given_twice_writes_its_one_file(corpus):
    # As plan() makes them (a clean file or a silence job drawn twice): the
    # same bytes whichever finishes last, so both rows are kept.
    s = synth(corpus)
    p = s.plan("increment", seed=1)
    p = pd.concat([p, p.iloc[[1]]], ignore_index=True)
    m = s.render(p)
    assert (m.status == "written").all()
    assert m.iloc[-1].drop("row").equals(m.iloc[1].drop("row"))


# ------------------------------------------------------- manifest identity


def test_manifest_names_its_rows_and_its_run(corpus, monkeypatch):
    s = synth(corpus)
    p = s.plan("increment", seed=4)
    whole = s.render(p)
    assert list(whole.columns[-4:]) == ["resumed", "row", "plan_rows", "plan_digest"]
    assert list(whole.row) == list(range(len(p))) and set(whole.plan_rows) == {len(p)}
    digest = whole.plan_digest[0]
    assert set(whole.plan_digest) == {digest} and len(digest) == 64
    shards = [s.render(p, shard=(i, 3)) for i in range(3)]
    pd.testing.assert_frame_equal(pd.concat(shards, ignore_index=True), whole)
    # A plan read back from its CSV is the same plan.
    p.to_csv(corpus / "plan.csv", index=False)
    back = pd.read_csv(corpus / "plan.csv", keep_default_na=False)
    back.attrs["output_folder"] = str(corpus / "out")
    assert set(s.render(back).plan_digest) == {digest}
    # What decides a row's bytes decides the digest.
    other = {
        "clipping": s.render(p, clipping="rescale").plan_digest[0],
        "targets": s.render(p, targets=True).plan_digest[0],
        "cell": s.render(p.assign(snr=p.snr + 1)).plan_digest[0],
    }
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", 8000)
    other["rate"] = s.render(p).plan_digest[0]
    assert len({digest, *other.values()}) == 5, other
    # Readers of manifests take the extra columns in their stride.
    on_disk = pd.read_csv(corpus / "out" / "manifest.csv", keep_default_na=False)
    assert list(on_disk.columns) == list(whole.columns)
    from vantor.Scorena import AudioEvaluate

    s.render(p, targets=True)
    ev = AudioEvaluate.from_manifest(corpus / "out" / "manifest.csv")
    assert ev.noisy_list == [Path(o) for o in p.output]


# ------------------------------------------------------- resume


@pytest.mark.parametrize("older", [False, True], ids=["manifest", "older-manifest"])
def test_resume_at_another_rate_renders_the_rows_again(corpus, monkeypatch, older):
    s = synth(corpus)
    p = s.plan("increment", seed=5)
    s.render(p)
    path = corpus / "out" / "manifest.csv"
    if older:  # a manifest of an earlier version, without the run's digest
        pd.read_csv(path, keep_default_na=False).iloc[:, :-4].to_csv(path, index=False)
    again = s.render(p, resume=True)
    assert again.resumed.all() and (again.status == "written").all()
    # The manifest of a set resumed whole is the one its rows describe.
    assert path.read_bytes() == again.to_csv(index=False, lineterminator="\r\n").encode()
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", 8000)
    m = s.render(p, resume=True)
    assert not m.resumed.any() and set(m.rate) == {8000}
    assert {sf.info(o).samplerate for o in m.output} == {8000}


def interrupted(corpus):
    """A render stopped by a failing row, its journal left behind."""
    s = synth(corpus)
    p = s.plan("increment", seed=6)
    good = (corpus / "clean" / "c1.wav").read_bytes()
    (corpus / "clean" / "c1.wav").write_bytes(b"RIFF junk")
    with pytest.raises(Exception, match="c1"):
        s.render(p)
    (corpus / "clean" / "c1.wav").write_bytes(good)
    return s, p, corpus / "out" / ".vantor-journal.jsonl"


def test_bad_journal_lines_are_counted_and_their_rows_rendered_again(corpus):
    s, p, journal = interrupted(corpus)
    lines = journal.read_text().splitlines()
    records = [json.loads(x) for x in lines[1:]]
    assert records, "the journal holds the rows written before the failure"
    spoilt = records[0]["row"]
    lines[1] = json.dumps({"row": spoilt})
    lines += [
        json.dumps({"row": 900}),
        json.dumps(dict(records[-1], samples="many")),
        json.dumps(dict(records[-1], row=True)),
        "[1, 2]",
        "not json",
        '{"row": 1, "rate"',  # the last line, cut short by a kill: not counted
    ]
    journal.write_text("\n".join(lines))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = s.render(p, resume=True)
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert said == [f"{journal}: 6 bad line(s) ignored; their rows are rendered again"]
    assert not m.resumed[spoilt] and m.resumed.sum() == len(records) - 1
    assert (m.status == "written").all()
    assert m.equals(s.render(p).assign(resumed=m.resumed))


# ------------------------------------------------------- overlapping renders


def test_renders_of_overlapping_rows_refuse_each_other(corpus):
    s = synth(corpus)
    p = s.plan("increment")
    with render_lock(corpus / "out", (0, 2), total=len(p)):
        for shard in [(0, 4), (1, 4), None]:
            with pytest.raises(RenderBusyError, match="shard 0/2"):
                s.render(p, shard=shard)
        assert (s.render(p, shard=(1, 2)).status == "written").all()
    names = os.listdir(corpus / "out")
    assert "manifest-1-of-2.csv" in names and not [n for n in names if n.startswith(".vantor")]
