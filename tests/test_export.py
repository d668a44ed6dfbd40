"""vantor export (tar shards in the webdataset layout) and vantor status."""

import csv
import io
import json
import os
import tarfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import soundfile as sf

import vantor
import vantor.Setora  # noqa: F401  (its "[Config]" line printed here, not in a test's capture)
from vantor import records
from vantor.cli import main

wds = pytest.importorskip("webdataset")


@pytest.fixture
def corpus(tmp_path, write_wave):
    """A run file of 3 clean files x 2 noises x 2 SNRs (12 rows) with targets."""
    for i in range(3):
        write_wave(f"corpus/clean/s{i}.wav", seconds=0.1 + 0.02 * i, seed=i)
    write_wave("corpus/noise/a.wav", seconds=0.2, seed=10)
    write_wave("corpus/noise/b.wav", seconds=0.2, seed=11)
    run = tmp_path / "corpus" / "run.yaml"
    run.write_text("clean: clean\nnoise: noise\noutput: ../out\nsnr: [0, 5]\nmode: increment\nseed: 4\ntargets: true\n")
    return run


def samples(folder, pattern="*.tar"):
    tars = sorted(str(p) for p in Path(folder).glob(pattern))
    return list(wds.WebDataset(tars, shardshuffle=False))


def manifest(path):
    return pd.read_csv(path, keep_default_na=False, dtype=str)


def one_error_line(capsys):
    err = [line for line in capsys.readouterr().err.splitlines() if not line.startswith("[Config] ")]
    assert len(err) == 1, err
    return err[0]


def test_export_round_trip_through_webdataset(corpus, tmp_path, capsys):
    out, dest = tmp_path / "out", tmp_path / "wds"
    assert main(["synth", str(corpus)]) == 0
    assert main(["export", str(out), "--webdataset", str(dest), "--shard-size", "5"]) == 0
    assert "12 rows: 12 written, 0 skipped" in capsys.readouterr().err
    assert sorted(p.name for p in dest.iterdir()) == [f"shard-00000{i}.tar" for i in range(3)]
    rows = manifest(out / "manifest.csv")
    got = samples(dest)
    assert [s["__key__"] for s in got] == [f"{i:06d}" for i in range(12)]
    assert [Path(s["__url__"]).name for s in got] == ["shard-000000.tar"] * 5 + ["shard-000001.tar"] * 5 + [
        "shard-000002.tar"
    ] * 2
    for s, row in zip(got, rows.itertuples()):
        assert set(s) - {"__key__", "__url__", "__local_path__"} == {"mix.wav", "clean.wav", "noise.wav", "json"}
        for entry, path in (("mix.wav", row.output), ("clean.wav", row.clean_target), ("noise.wav", row.noise_target)):
            assert s[entry] == Path(path).read_bytes()  # the file as written, not re-encoded
            decoded, rate = sf.read(io.BytesIO(s[entry]), dtype="int16")
            assert rate == int(row.rate) and np.array_equal(decoded, sf.read(path, dtype="int16")[0])
        fields = json.loads(s["json"])
        assert list(fields) == list(rows.columns)
        assert fields["output"] == row.output and fields["status"] == "written" and fields["row"] == int(row.row)
        assert fields["snr_measured"] == float(row.snr_measured) and fields["resumed"] is False
        assert fields["error"] == "" and fields["plan_digest"] == row.plan_digest

    # Shard by shard: the same samples under the same keys, tars named by shard.
    for i in range(2):
        assert main(["synth", str(corpus), "--shard", f"{i}/2"]) == 0
        assert main(["export", str(out), "--webdataset", str(tmp_path / "parts"), "--shard", f"{i}/2"]) == 0
    names = sorted(p.name for p in (tmp_path / "parts").iterdir())
    assert names == ["shard-0-of-2-000000.tar", "shard-1-of-2-000000.tar"]
    parts = samples(tmp_path / "parts")
    assert [(s["__key__"], s["mix.wav"]) for s in parts] == [(s["__key__"], s["mix.wav"]) for s in got]


def test_export_of_one_split(corpus, tmp_path, capsys):
    # A plan cut in two splits by clean file: 8 train rows, 4 test rows.
    with open(corpus, "a") as f:
        f.write("splits: {train: 0.67, test: 0.33}\nsplit_by: file\n")
    out, dest = tmp_path / "out", tmp_path / "wds"
    assert main(["synth", str(corpus)]) == 0
    rows = manifest(out / "manifest.csv")
    assert sorted(set(rows["split"])) == ["test", "train"]
    capsys.readouterr()
    assert main(["export", str(out), "--webdataset", str(dest), "--split", "test", "--shard-size", "3"]) == 0
    assert "4 rows: 4 written, 0 skipped" in capsys.readouterr().err
    assert sorted(p.name for p in dest.iterdir()) == ["test-000000.tar", "test-000001.tar"]
    test = rows[rows["split"] == "test"]
    got = samples(dest)
    # The keys stay the rows' places in the whole plan.
    assert [s["__key__"] for s in got] == [f"{int(r):06d}" for r in test["row"]]
    assert [s["mix.wav"] for s in got] == [Path(p).read_bytes() for p in test["output"]]
    assert {json.loads(s["json"])["split"] for s in got} == {"test"}

    # Beside the other split's tars and the whole set's, none replacing another.
    assert main(["export", str(out), "--webdataset", str(dest), "--split", "train"]) == 0
    assert main(["export", str(out), "--webdataset", str(dest)]) == 0
    names = sorted(p.name for p in dest.iterdir())
    assert names == ["shard-000000.tar", "test-000000.tar", "test-000001.tar", "train-000000.tar"]
    assert len(samples(dest, "train-*.tar")) == 8 and len(samples(dest, "shard-*.tar")) == 12

    # A render shard's rows of one split; a split no row has is refused.
    assert main(["synth", str(corpus), "--shard", "1/2"]) == 0
    split_shard = ["export", str(out), "--webdataset", str(tmp_path / "parts"), "--shard", "1/2", "--split"]
    assert main([*split_shard, "test"]) == 0
    assert [p.name for p in (tmp_path / "parts").iterdir()] == ["test-shard-1-of-2-000000.tar"]
    capsys.readouterr()
    assert main([*split_shard, "valid"]) == 2
    assert "--split valid: no row of split 'valid' in" in one_error_line(capsys)
    with pytest.raises(TypeError, match="--split"):
        vantor.export_webdataset(out, tmp_path / "x", split="")


def write_manifest(path, header, rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)


def test_export_takes_any_manifest_cells_and_formats(tmp_path):
    # FLAC files, relative paths, a speech target, a row without targets, and
    # cells a JSON number would get wrong.
    out = tmp_path / "set"
    (out / "t").mkdir(parents=True)
    x = (np.arange(800) % 50 / 100).astype(np.float32)
    for name in ("m0.flac", "t/c0.flac", "t/n0.flac", "t/s0.flac", "copy.flac"):
        sf.write(out / name, x, 8000, format="FLAC")
    header = ["output", "clean", "noise", "snr", "peak_dbfs", "gain", "split", "status", "error"]
    header += ["clean_target", "noise_target", "speech_target", "silent", "row", "plan_rows"]
    write_manifest(
        out / "manifest.csv",
        header,
        [
            ["m0.flac", "/c/0007.wav", "/n/a.wav", "2.5", "-inf", "", "1", "written", ""]
            + ["t/c0.flac", "t/n0.flac", "t/s0.flac", "False", "41", "100"],
            ["copy.flac", "/c/1.wav", "", "", "-3.0", "1e-05", "test", "written", ""]
            + ["", "", "", "True", "99", "100"],
        ],
    )
    tars = vantor.export_webdataset(out, tmp_path / "w")
    assert tars == [str(tmp_path / "w" / "shard-000000.tar")] and (tars.rows, tars.skipped) == (2, 0)
    with tarfile.open(tars[0]) as t:
        assert t.getnames() == [
            "000041.mix.flac",
            "000041.clean.flac",
            "000041.noise.flac",
            "000041.speech.flac",
            "000041.json",
            "000099.mix.flac",
            "000099.json",
        ]
        assert t.extractfile("000041.speech.flac").read() == (out / "t/s0.flac").read_bytes()
        first = json.loads(t.extractfile("000041.json").read())
        second = json.loads(t.extractfile("000099.json").read())
    assert first["snr"] == 2.5 and first["peak_dbfs"] == -np.inf and first["gain"] is None
    assert (second["snr"], second["gain"], second["silent"]) == (None, 1e-05, True)
    # Texts stay texts however they look; paths as the manifest holds them.
    assert (first["split"], second["split"], first["clean"], first["output"]) == ("1", "test", "/c/0007.wav", "m0.flac")
    assert first["row"] == 41 and isinstance(first["row"], int)


@pytest.mark.parametrize(
    "args, prepare, message",
    [
        (["--webdataset", "{out}"], None, "--webdataset {out}: inside the output folder"),
        (["--webdataset", "{out}/tars"], None, "--webdataset {out}/tars: inside the output folder"),
        (["--webdataset", "{tmp}/file"], "file", "--webdataset {tmp}/file: not a folder"),
        (
            ["--webdataset", "{tmp}/w"],
            "fail",
            "manifest.csv: 1 row(s) not written (first x.wav: broken); export the written rows alone with --skip-failed",
        ),
        (["--webdataset", "{tmp}/w"], "no-manifest", "{out}/manifest.csv: no manifest"),
        (
            ["--webdataset", "{tmp}/w"],
            "shards-only",
            "join the shard manifests with 'vantor merge' or export one with --shard I/N",
        ),
        (["--webdataset", "{tmp}/w", "--shard", "1/2"], None, "{out}/manifest-1-of-2.csv: no manifest"),
        (["--webdataset", "{tmp}/w", "--shard-size", "0"], None, "argument --shard-size: expected a positive integer"),
        (["--webdataset", "{tmp}/w", "--shard", "2/2"], None, "argument --shard: shard 2/2 is outside"),
        (
            ["--webdataset", "{tmp}/w", "--split", "train"],
            None,
            "--split train: {out}/manifest.csv has no column 'split'",
        ),
    ],
)
def test_export_refuses_bad_input_writing_nothing(tmp_path, capsys, args, prepare, message):
    out = tmp_path / "out"
    out.mkdir()
    sf.write(out / "a.wav", np.zeros(100), 8000, subtype="PCM_16")
    rows = [["a.wav", "written", ""], ["x.wav", "failed" if prepare == "fail" else "written", "broken"]]
    if prepare == "fail":
        sf.write(out / "x.wav", np.zeros(100), 8000, subtype="PCM_16")
    name = {"no-manifest": None, "shards-only": "manifest-0-of-2.csv"}.get(prepare, "manifest.csv")
    if name:
        write_manifest(out / name, ["output", "status", "error"], rows)
    if prepare == "file":
        (tmp_path / "file").write_text("")
    before = sorted(p.name for p in tmp_path.rglob("*"))
    fill = {"out": str(out), "tmp": str(tmp_path)}
    assert main(["export", str(out), *(a.format(**fill) for a in args)]) == 2
    assert message.format(**fill) in one_error_line(capsys)
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


def test_skip_failed_and_a_failing_export_leaves_whole_tars_only(tmp_path, capsys):
    out, dest = tmp_path / "out", tmp_path / "w"
    out.mkdir()
    for i in range(5):
        sf.write(out / f"{i}.wav", np.full(64, i / 10), 8000, subtype="PCM_16")
    rows = [[f"{i}.wav", "failed" if i == 1 else "written", "why" if i == 1 else ""] for i in range(5)]
    write_manifest(out / "manifest.csv", ["output", "status", "error"], rows)
    assert main(["export", str(out), "--webdataset", str(dest), "--shard-size", "1", "--skip-failed"]) == 0
    assert "5 rows: 4 written, 1 skipped, 0 failed" in capsys.readouterr().err
    assert [s["__key__"] for s in samples(dest)] == ["000000", "000002", "000003", "000004"]
    assert len(list(dest.iterdir())) == 4

    # Fewer, larger tars: the earlier export's later tars go, or rows would repeat.
    assert main(["export", str(out), "--webdataset", str(dest), "--shard-size", "3", "--skip-failed"]) == 0
    assert sorted(p.name for p in dest.iterdir()) == ["shard-000000.tar", "shard-000001.tar"]
    assert [s["__key__"] for s in samples(dest)] == ["000000", "000002", "000003", "000004"]

    # A file gone from the second tar: the first stays whole, no part of the
    # second under any name (an old one of that name stays as it was).
    old = (dest / "shard-000001.tar").read_bytes()
    os.unlink(out / "4.wav")
    assert main(["export", str(out), "--webdataset", str(dest), "--shard-size", "2", "--skip-failed"]) == 1
    assert str(out / "4.wav") in capsys.readouterr().err
    assert sorted(p.name for p in dest.iterdir()) == ["shard-000000.tar", "shard-000001.tar"]
    assert [s["__key__"] for s in samples(dest, "shard-000000.tar")] == ["000000", "000002"]
    assert (dest / "shard-000001.tar").read_bytes() == old


def test_import_vantor_stays_light(run_py):
    done = run_py(
        "import sys, vantor\n"
        "assert 'vantor.export' not in sys.modules and 'pandas' not in sys.modules\n"
        "print(vantor.export_webdataset.__module__)\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "vantor.export"


# ------------------------------------------------------------------ status


def status(out, *flags):
    return main(["status", str(out), *flags])


def test_status_of_shards_done_failed_and_not_begun(corpus, tmp_path, capsys):
    out = tmp_path / "out"
    assert main(["synth", str(corpus), "--shard", "0/3"]) == 0
    # The rows of shard 1 made of one clean file fail: it is not a wave.
    assert main(["plan", str(corpus), "-o", str(tmp_path / "plan.csv")]) == 0
    broken = Path(pd.read_csv(tmp_path / "plan.csv")["clean"][4])
    broken.write_bytes(b"RIFF")
    assert main(["synth", str(corpus), "--shard", "1/3"]) == 1
    capsys.readouterr()
    failed = manifest(out / "manifest-1-of-3.csv")
    failed = failed[failed["status"] == "failed"]
    k = len(failed)
    assert 1 <= k <= 4 and (failed["clean"] == str(broken)).all()

    assert status(out, "--json") == 1
    report = json.loads(capsys.readouterr().out)
    assert report["shards"] == [
        {"shard": "0-of-3", "planned": 4, "written": 4, "failed": 0, "left": 0},
        {"shard": "1-of-3", "planned": 4, "written": 4 - k, "failed": k, "left": 0},
        {"shard": "2-of-3", "planned": 4, "written": 0, "failed": 0, "left": 4},
    ]
    assert report["failed"] == [{"output": o, "error": e} for o, e in zip(failed["output"], failed["error"])]
    assert all(str(broken) in f["error"] for f in report["failed"])

    assert status(out) == 1
    text = capsys.readouterr().out.splitlines()
    assert text[:5] == [
        "shard   planned  written  failed  left",
        "0-of-3        4        4       0     0",
        f"1-of-3        4        {4 - k}       {k}     0",
        "2-of-3        4        0       0     4",
        f"total        12        {8 - k}       {k}     4",
    ]
    assert text[5:] == [f"{k} failed row(s):"] + [f"  {o}: {e}" for o, e in zip(failed["output"], failed["error"])]

    # A resume of shard 1 under way: what its journal (kept for the resume) adds is written.
    journal = out / ".vantor-journal-1-of-3.jsonl"
    head = json.loads(journal.read_text().splitlines()[0])
    assert (head["start"], head["stop"], head["plan_rows"]) == (4, 8, 12)
    row = int(failed["row"].iloc[0])
    with open(journal, "a") as f:
        f.write(f'{{"row": {row}, "rate": 16000, "samples": 1, "snr_measured": 0, "noise_gain": 1, ')
        f.write('"gain": 1, "peak_dbfs": -1, "clipped": 0}\n{"row": 7, "rate"')  # the next line cut short
    assert status(out, "--json") == 1
    report = json.loads(capsys.readouterr().out)
    assert report["shards"][1] == {"shard": "1-of-3", "planned": 4, "written": 5 - k, "failed": k - 1, "left": 0}
    assert failed["output"].iloc[0] not in {f["output"] for f in report["failed"]}


def test_status_of_a_render_still_running_and_of_a_merged_set(corpus, tmp_path, capsys):
    from vantor.render_lock import render_lock

    out = tmp_path / "out"
    assert main(["synth", str(corpus)]) == 0
    assert status(out) == 0
    assert capsys.readouterr().out.splitlines() == [
        "shard  planned  written  failed  left",
        "all         12       12       0     0",
    ]

    # A new plan rendering over the old set: its journal, not the old manifest, counts.
    journal = out / ".vantor-journal.jsonl"
    records.start_journal(journal, "ab" * 32, plan="cd" * 32, rows=(0, 30), total=30)
    with open(journal, "a") as f:
        f.writelines(f'{{"row": {r}, "rate": 16000}}\n' for r in (0, 1, 5, 5, 31))  # a row twice, one out of block
    with render_lock(out):  # a render holds its lock: status reads on, and leaves it held
        assert status(out, "--json") == 1
        with pytest.raises(Exception, match="another render"):
            with render_lock(out):
                pass
    assert json.loads(capsys.readouterr().out)["shards"] == [
        {"shard": "all", "planned": 30, "written": 3, "failed": 0, "left": 27}
    ]
    # A journal of an older vantor does not say its rows: planned unknown.
    journal.write_text('{"plan": "ab"}\n{"row": 0, "rate": 1}\n')
    assert status(out) == 1
    assert capsys.readouterr().out.splitlines()[1] == "all          ?        1       0     ?"
    journal.unlink()

    # Shards beside their merged manifest.csv are counted once.
    for i in range(2):
        assert main(["synth", str(corpus), "--shard", f"{i}/2"]) == 0
    assert main(["merge", str(out)]) == 0
    capsys.readouterr()
    assert status(out, "--json") == 0
    assert [s["shard"] for s in json.loads(capsys.readouterr().out)["shards"]] == ["0-of-2", "1-of-2"]


def test_status_lists_the_first_failed_rows_or_all(tmp_path, capsys):
    rows = [[f"{i}.wav", "failed", f"reason {i}", i, 7] for i in range(7)]
    write_manifest(tmp_path / "manifest.csv", ["output", "status", "error", "row", "plan_rows"], rows)
    assert status(tmp_path) == 1
    text = capsys.readouterr().out.splitlines()
    assert text[3:] == [f"  {i}.wav: reason {i}" for i in range(5)] + ["  ... and 2 more (--failed lists them all)"]
    assert status(tmp_path, "--failed", "--json") == 1
    report = json.loads(capsys.readouterr().out)
    assert report["failed"] == [{"output": f"{i}.wav", "error": f"reason {i}"} for i in range(7)]
    assert report["shards"] == [{"shard": "all", "planned": 7, "written": 0, "failed": 7, "left": 0}]


@pytest.mark.parametrize("make, message", [(False, "not a folder"), (True, "no render records here")])
def test_status_without_a_render_is_bad_input(tmp_path, capsys, make, message):
    if make:
        (tmp_path / "out").mkdir()
    assert status(tmp_path / "out") == 2
    assert message in one_error_line(capsys)
