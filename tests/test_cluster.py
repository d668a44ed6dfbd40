"""Rendering a plan and scoring pairs on executors give the bytes, the
manifest and the scores of the in-process run."""

import concurrent.futures as cf
import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from vantor.Mixara import Synthesizer
from vantor.render_lock import RenderBusyError, render_lock

from conftest import speechlike


@pytest.fixture
def dask_executor(dask_client):
    return dask_client.get_executor()


@pytest.fixture
def corpus(tmp_path, write_wave):
    for i in range(4):
        write_wave(f"clean/c{i}.wav", seconds=0.3 + 0.05 * i, seed=i)
    write_wave("noise/hum.wav", seconds=0.2, rate=8000, seed=10)
    write_wave("noise/fan.wav", seconds=0.5, rate=22050, seed=11)
    return tmp_path


def snapshot(folder):
    """{relative path: bytes} of every file below ``folder``."""
    folder = Path(folder)
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def waves(folder):
    return {k: v for k, v in snapshot(folder).items() if k.endswith(".wav")}


def clear(*folders):
    for folder in folders:
        for p in Path(folder).rglob("*"):
            if p.is_file():
                p.unlink()


class LosesChunks(cf.ThreadPoolExecutor):
    """A pool whose worker 'dies' on any chunk holding plan row 3."""

    def submit(self, fn, rows, *args):
        if 3 in set(rows["row"]):
            f = cf.Future()
            f.set_exception(ConnectionError("worker lost"))
            return f
        return super().submit(fn, rows, *args)


def test_executors_write_the_bytes_of_the_in_process_run(corpus, dask_executor, tmp_path):
    syn = Synthesizer(corpus / "clean", corpus / "noise", corpus / "out", [-5, 0, 7.5])
    plan = syn.plan("increment", seed=7, noise_offset="random")
    kw = dict(targets=True, clipping="rescale")
    folders = [corpus / "out", corpus / "out_clean_target", corpus / "out_noise_target"]
    expected_manifest = syn.render(plan, **kw)
    expected = [snapshot(f) for f in folders]
    assert len(expected[0]) == len(plan) + 1  # the files and manifest.csv

    submitit = pytest.importorskip("submitit")
    local = submitit.LocalExecutor(folder=tmp_path / "jobs")
    local.update_parameters(timeout_min=5)
    with cf.ProcessPoolExecutor(2) as pool:
        for ex, chunk in ((dask_executor, 5), (pool, 7), (local, 12)):
            clear(*folders)
            manifest = syn.render(plan, executor=ex, chunk_size=chunk, **kw)
            pd.testing.assert_frame_equal(manifest, expected_manifest)
            assert [snapshot(f) for f in folders] == expected, type(ex).__name__
    # Sharded and resumed on an executor: still the same files.
    clear(*folders)
    parts = [syn.render(plan, shard=(i, 3), executor=dask_executor, chunk_size=4, **kw) for i in range(3)]
    pd.testing.assert_frame_equal(pd.concat(parts, ignore_index=True), expected_manifest)
    again = syn.render(plan, resume=True, shard=(1, 3), executor=dask_executor, chunk_size=4, **kw)
    assert set(again["status"]) == {"written"} and again["resumed"].all()


def test_failures_on_an_executor(corpus, dask_executor):
    Path(corpus / "clean" / "c2.wav").write_bytes(b"RIFF broken")
    syn = Synthesizer(corpus / "clean", corpus / "noise", corpus / "out", [0])
    plan = syn.plan("increment", seed=1)
    here = syn.render(plan, on_error="record")
    there = syn.render(plan, on_error="record", executor=dask_executor, chunk_size=3)
    pd.testing.assert_frame_equal(there, here)
    assert list(there["status"]) == ["written"] * 4 + ["failed"] * 2 + ["written"] * 2
    with pytest.raises(Exception, match="c2.wav"):
        syn.render(plan, executor=dask_executor, chunk_size=3)
    # A chunk lost as a whole: its rows fail with the reason, the others are written.
    with LosesChunks(2) as pool:
        lost = syn.render(plan, on_error="record", executor=pool, chunk_size=2)
    assert list(lost["status"][2:4]) == ["failed"] * 2
    assert lost["error"][2] == "ConnectionError: worker lost"
    assert (lost["status"][:2] == "written").all() and lost["samples"][3] == 0


class DiesMidChunk(cf.ThreadPoolExecutor):
    """A pool whose worker dies halfway through the chunk holding plan row 3:
    its first two rows are written (one of them then loses its noise target),
    the rest never are."""

    def submit(self, fn, rows, *args):
        if 3 not in set(rows["row"]):
            return super().submit(fn, rows, *args)
        fn(rows.iloc[:2], *args)
        os.unlink(rows["noise_target"].iat[1])
        f = cf.Future()
        f.set_exception(ConnectionError("worker lost"))
        return f


def test_a_lost_chunk_keeps_the_rows_its_worker_wrote(corpus):
    syn = Synthesizer(corpus / "clean", corpus / "noise", corpus / "out", [0])
    plan = syn.plan("increment", seed=1)
    kw = dict(targets=True, on_error="record")
    folders = [corpus / "out", corpus / "out_clean_target", corpus / "out_noise_target"]
    whole = syn.render(plan, **kw)
    expected = [waves(f) for f in folders]
    clear(*folders)

    with DiesMidChunk(2) as pool:
        lost = syn.render(plan, executor=pool, chunk_size=4, **kw)
    assert list(lost["status"]) == ["written", "failed", "failed", "failed"] + ["written"] * 4
    assert set(lost["error"][1:4]) == {"ConnectionError: worker lost"}
    measured = ["rate", "samples", "snr_measured", "noise_gain", "gain", "peak_dbfs", "clipped"]
    pd.testing.assert_frame_equal(lost.loc[[0, 4], measured], whole.loc[[0, 4], measured])
    # The journal stays for the resume, which redoes the failed rows alone.
    assert (corpus / "out" / ".vantor-journal.jsonl").is_file()
    kept = os.stat(lost["output"][0]).st_ino
    again = syn.render(plan, resume=True, **kw)
    assert os.stat(lost["output"][0]).st_ino == kept
    pd.testing.assert_frame_equal(again[measured], whole[measured])
    assert [waves(f) for f in folders] == expected


def test_a_worker_killed_mid_chunk(corpus):
    """A real Dask worker process dies inside a chunk: the scheduler gives up
    on the chunk at once (KilledWorker), yet the rows it wrote stay written."""
    distributed = pytest.importorskip("distributed")
    import dask

    from vantor.runs import render_rows

    import chunk_jobs

    class KillsTheWorkerOfRow3:
        def __init__(self, inner):
            self.inner = inner

        def submit(self, *call):
            rows = next(a for a in call if isinstance(a, pd.DataFrame))
            if 3 in set(rows["row"]):
                call = tuple(chunk_jobs.render_then_die if c is render_rows else c for c in call) + (2,)
            return self.inner.submit(*call)

    syn = Synthesizer(corpus / "clean", corpus / "noise", corpus / "out", [0])
    plan = syn.plan("increment", seed=1)
    whole = syn.render(plan)
    expected = waves(corpus / "out")
    clear(corpus / "out")
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
        )
    with cluster, distributed.Client(cluster) as client:
        lost = syn.render(plan, on_error="record", executor=KillsTheWorkerOfRow3(client.get_executor()), chunk_size=4)
    assert list(lost["status"][:4]) == ["written", "written", "failed", "failed"]
    assert lost["error"][2].startswith("KilledWorker")
    # Any other chunk the dead worker held failed the same way.
    assert set(lost["status"][4:]) <= {"written", "failed"}
    assert lost["error"][lost["status"] == "failed"].str.startswith("KilledWorker").all()
    kept = os.stat(lost["output"][1]).st_ino
    again = syn.render(plan, resume=True)
    assert os.stat(lost["output"][1]).st_ino == kept
    measured = ["rate", "samples", "snr_measured", "noise_gain", "gain", "peak_dbfs", "clipped"]
    pd.testing.assert_frame_equal(again[measured], whole[measured])
    assert waves(corpus / "out") == expected


def test_render_refuses_while_the_same_rows_are_being_written(corpus):
    syn = Synthesizer(corpus / "clean", corpus / "noise", corpus / "out", [0])
    plan = syn.plan("increment", seed=1)
    with render_lock(corpus / "out"):
        with pytest.raises(RenderBusyError, match="the whole plan"):
            syn.render(plan)
        assert not (corpus / "out" / "manifest.csv").exists()
    with render_lock(corpus / "out", (0, 2)):
        with pytest.raises(RenderBusyError, match="shard 0/2"):
            syn.render(plan, shard=(0, 2))
        syn.render(plan, shard=(1, 2))  # another shard of the same plan, side by side
    assert sorted(os.listdir(corpus / "out"))[-1] == "manifest-1-of-2.csv"


def test_command_line_renders_on_a_dask_scheduler(corpus, dask_client, capsys):
    from vantor.cli import main

    run = corpus / "run.yaml"
    run.write_text("clean: clean\nnoise: noise\noutput: out\nsnr: [0, 5]\nmode: increment\nseed: 3\n")
    assert main(["synth", str(run)]) == 0
    expected = snapshot(corpus / "out")
    clear(corpus / "out")
    assert main(["synth", str(run), "--dask", dask_client.scheduler.address]) == 0
    assert "16 rows: 16 written" in capsys.readouterr().err  # the summary goes to standard error
    assert snapshot(corpus / "out") == expected


def test_scores_on_executors_equal_the_in_process_ones(tmp_path, dask_executor):
    import soundfile as sf

    from vantor.Scorena import AudioEvaluate

    lists = {k: [] for k in ("clean", "noisy", "a", "b")}
    for i in range(5):
        x = speechlike(16000 + 2000 * i, i)
        rng = np.random.default_rng(i)
        for folder, level in (("clean", 0), ("noisy", 0.1), ("a", 0.03), ("b", 0.05)):
            p = tmp_path / folder / f"u{i}.wav"
            p.parent.mkdir(exist_ok=True)
            sf.write(p, np.clip(x + level * rng.standard_normal(x.size), -1, 1), 16000, subtype="PCM_16")
            lists[folder].append(p)
    metrics = ["PESQ", "STOI", "ESTOI", "SDR", "SI-SDR"]

    def scores(**kw):
        ev = AudioEvaluate(lists["clean"], lists["noisy"], metrics=metrics, **kw)
        ev.eval("a", lists["a"][::-1])  # paired by stem, whatever the order
        ev.eval("b", lists["b"])  # the cached baselines are reused
        return ev.get_scores(), ev.get_df()

    here = scores()
    assert here[0]["error"].eq("").all()
    with cf.ProcessPoolExecutor(2) as pool:
        for ex, size in ((dask_executor, 2), (pool, None)):
            there = scores(executor=ex, chunk_size=size)
            pd.testing.assert_frame_equal(there[0], here[0])
            pd.testing.assert_frame_equal(there[1], here[1])


def test_scoring_executor_needs_chosen_metrics(tmp_path, write_wave):
    from vantor.Scorena import AudioEvaluate

    clean, noisy = [write_wave("c.wav")], [Path(write_wave("n.wav", seed=1))]
    with cf.ThreadPoolExecutor(1) as pool:
        with pytest.raises(ValueError, match=r"executor: name the metrics too"):
            AudioEvaluate(clean, noisy, executor=pool)
        with pytest.raises(ValueError, match="chunk_size must be a positive integer"):
            AudioEvaluate(clean, noisy, metrics=["STOI"], executor=pool, chunk_size=0)
    with pytest.raises(ValueError, match="chunk_size: only used with an executor"):
        AudioEvaluate(clean, noisy, metrics=["STOI"], chunk_size=4)
