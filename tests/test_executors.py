import concurrent.futures as cf
import os
import threading
import time
from pathlib import Path

import pandas as pd
import pytest

from vantor.executors import ChunkError, chunk_bounds, dask_executor, run_chunks, worker_count

import chunk_jobs
from conftest import scheduler_stand_in

TESTS = str(Path(__file__).resolve().parent)


@pytest.mark.parametrize(
    "n, workers, kw, n_chunks",
    [
        (0, 2, {}, 0),
        (5, 2, {}, 5),  # never an empty chunk
        (100_000, 2, {}, 8),  # 4 per worker
        (100_000, 2, {"min_chunk": 30_000}, 3),
        (10, 8, {"min_chunk": 1000}, 1),
        (10, 2, {"chunk_size": 4}, 3),  # the override wins: 4, 4, 2
    ],
)
def test_chunk_bounds_cover_rows_in_order(n, workers, kw, n_chunks):
    bounds = chunk_bounds(n, workers, **kw)
    assert len(bounds) == n_chunks
    assert [i for a, b in bounds for i in range(a, b)] == list(range(n))
    sizes = [b - a for a, b in bounds]
    if "chunk_size" in kw:
        assert all(s == kw["chunk_size"] for s in sizes[:-1])
    elif sizes:
        assert max(sizes) - min(sizes) <= 1


@pytest.mark.parametrize("bad", [0, -1, 2.5, True])
def test_chunk_size_must_be_a_positive_integer(bad):
    with pytest.raises(ValueError, match="chunk_size"):
        chunk_bounds(10, 2, chunk_size=bad)


def test_process_pool_results_in_row_order_and_errors():
    rows = list(range(1000))
    with cf.ProcessPoolExecutor(2) as pool:
        assert worker_count(pool) == 2
        assert run_chunks(chunk_jobs.scaled, rows, pool, args=(3,)) == [3 * r for r in rows]
        # A DataFrame is sliced by position.
        frame = pd.DataFrame({"x": rows}, index=rows[::-1])
        done = run_chunks(chunk_jobs.where, frame.x, pool, chunk_size=300)
        assert [r for r, _ in done] == rows
        # "raise": the first failing chunk in row order, whatever finishes first.
        bad = [1, 2, -3, 4, 5, -6, 7, 8]
        with pytest.raises(ValueError, match="negative row -3"):
            run_chunks(chunk_jobs.scaled, bad, pool, args=(1,), chunk_size=2)
        got = run_chunks(
            chunk_jobs.scaled,
            bad,
            pool,
            args=(1,),
            chunk_size=2,
            on_error="record",
            failed_rows=lambda chunk, exc: [f"failed: {exc}"] * len(chunk),
        )
        assert got == [
            1,
            2,
            "failed: negative row -3",
            "failed: negative row -3",
            "failed: negative row -6",
            "failed: negative row -6",
            7,
            8,
        ]


def test_raise_stops_sending_chunks_and_waits_for_running_ones():
    started, finished = [], []
    lock = threading.Lock()

    def slow(chunk):
        with lock:
            started.append(chunk[0])
        time.sleep(0.05)
        if chunk[0] == 0:
            raise RuntimeError("first chunk broke")
        with lock:
            finished.append(chunk[0])
        return list(chunk)

    with cf.ThreadPoolExecutor(2) as pool:
        with pytest.raises(RuntimeError, match="first chunk broke"):
            run_chunks(slow, list(range(100)), pool, chunk_size=1)
        seen = list(started)
    # 2 workers, 2 chunks each in flight: nowhere near all 100 were sent, and
    # every chunk that started had finished when the error came back.
    assert len(seen) <= 6
    assert sorted(finished) == sorted(s for s in seen if s != 0)


def test_wrong_result_length_is_a_chunk_error():
    with cf.ThreadPoolExecutor(1) as pool:
        with pytest.raises(ChunkError, match="3 rows returned 1"):
            run_chunks(lambda chunk: [0], [1, 2, 3], pool, chunk_size=3)
        with pytest.raises(ValueError, match="on_error"):
            run_chunks(list, [1], pool, on_error="ignore")


def test_dask_local_cluster_runs_large_chunks_on_both_workers(dask_client):
    ex = dask_client.get_executor()
    assert worker_count(ex) == 2
    rows = list(range(20_000))
    done = run_chunks(chunk_jobs.where, rows, ex, min_chunk=1000)
    assert [r for r, _ in done] == rows
    pids = [p for _, p in done]
    assert os.getpid() not in pids
    assert len(set(pids)) == 2
    # 8 chunks of 2,500 rows: one process per contiguous chunk.
    assert sum(1 for i in range(1, len(pids)) if pids[i] != pids[i - 1]) < 8
    with pytest.raises(ValueError, match="negative row -5"):
        run_chunks(chunk_jobs.scaled, [1, -5, 3], ex, args=(2,))


def test_submitit_local_executor(tmp_path, monkeypatch):
    submitit = pytest.importorskip("submitit")
    monkeypatch.setenv("PYTHONPATH", TESTS + os.pathsep + os.environ.get("PYTHONPATH", ""))
    ex = submitit.LocalExecutor(folder=tmp_path / "jobs")
    ex.update_parameters(timeout_min=2)
    rows = list(range(50))
    assert run_chunks(chunk_jobs.scaled, rows, ex, args=(2,), chunk_size=25) == [2 * r for r in rows]


@pytest.mark.parametrize(
    "answer, message",
    [
        (None, "cannot reach the Dask scheduler at '{}' within 2 s"),
        (b"", "cannot reach the Dask scheduler at '{}' within 2 s (no answer)"),
        (b"HTTP/1.1 400 Bad Request\r\n\r\n" * 8, "'{}' did not answer as a Dask scheduler"),
    ],
)
def test_no_scheduler_at_the_address_fails_fast(answer, message):
    pytest.importorskip("distributed")
    caught = []

    def connect(address):
        try:
            with dask_executor(address, timeout=2):
                pass
        except Exception as exc:
            caught.append(exc)

    with scheduler_stand_in(answer) as address:
        t = threading.Thread(target=connect, args=(address,), daemon=True)
        t.start()
        t.join(15)
        assert not t.is_alive(), "still connecting after 15 s"
    assert isinstance(caught[0], ConnectionError)
    assert str(caught[0]).startswith(message.format(address))


def test_malformed_dask_address_is_a_value_error():
    pytest.importorskip("distributed")
    with pytest.raises(ValueError, match="bad Dask scheduler address 'sched'"):
        with dask_executor("sched", timeout=2):
            pass
