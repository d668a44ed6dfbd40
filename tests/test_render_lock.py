import os
import signal
import subprocess
import sys
import textwrap

import pytest

from vantor.render_lock import RenderBusyError, render_lock


@pytest.mark.parametrize(
    "first, second, refused",
    [
        (None, None, "the whole plan"),
        ((0, 2), (0, 2), "shard 0/2"),
        ((0, 2), (1, 2), None),  # the shards of a SLURM array, side by side
        ((0, 2), (0, 4), "shard 0/2"),  # rows 0-249 of both
        ((1, 4), (0, 2), "shard 1/4"),
        ((0, 4), (1, 2), None),
        ((0, 3), (1, 2), None),  # rows 0-332 and 500-999
        ((1, 3), (1, 2), "shard 1/3"),  # rows 333-665 and 500-999
        (None, (1, 2), "the whole plan"),
        ((1, 2), None, "shard 1/2"),
    ],
)
def test_a_second_render_of_the_same_rows_is_refused(tmp_path, first, second, refused):
    with render_lock(tmp_path / "out", first, total=1000):
        if refused:
            with pytest.raises(RenderBusyError) as caught:
                with render_lock(tmp_path / "out", second, total=1000):
                    pass
            assert str(caught.value).startswith(f"another render is already writing {refused} into {tmp_path / 'out'};")
        else:
            with render_lock(tmp_path / "out", second, total=1000):
                pass
    with render_lock(tmp_path / "out", second):  # free again afterwards
        pass
    assert os.listdir(tmp_path / "out") == []  # the last holder cleans up


def test_blocks_are_rows_of_the_plan(tmp_path):
    # Shards 0/3 and 1/5 of 3 rows: rows [0, 1) and [0, 1): they share row 0 ...
    with render_lock(tmp_path, (1, 5), total=3):
        with pytest.raises(RenderBusyError):
            with render_lock(tmp_path, (0, 3), total=3):
                pass
    # ... while shards 0/2 and 1/3 of 3 rows, [0, 1) and [1, 2), do not, though
    # as parts of a plan of unknown length, [0, 1/2) and [1/3, 2/3), they would.
    with render_lock(tmp_path, (0, 2), total=3), render_lock(tmp_path, (1, 3), total=3):
        with pytest.raises(RenderBusyError):
            with render_lock(tmp_path, (1, 3)):
                pass


@pytest.mark.parametrize("kind", ["link", "dangling", "fifo", "folder"])
def test_a_planted_lock_file_is_refused_by_name(tmp_path, kind):
    victim = tmp_path / "victim"
    if kind != "dangling":
        victim.write_text("mine")
    lock = tmp_path / "out" / ".vantor-lock"
    lock.parent.mkdir()
    if kind in ("link", "dangling"):
        lock.symlink_to(victim)
    elif kind == "fifo":
        os.mkfifo(lock)
    else:
        lock.mkdir()
    with pytest.raises(ValueError, match=f"^{lock}: not a regular file"):
        with render_lock(lock.parent):
            pass
    assert kind == "dangling" and not victim.exists() or victim.read_text() == "mine"


def test_a_killed_render_leaves_no_stuck_lock(tmp_path):
    code = textwrap.dedent(f"""
        import sys, time
        from vantor.render_lock import render_lock
        with render_lock({str(tmp_path)!r}):
            print("locked", flush=True)
            time.sleep(60)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "locked"
        with pytest.raises(RenderBusyError):
            with render_lock(tmp_path):
                pass
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        child.stdout.close()
    with render_lock(tmp_path):
        pass
