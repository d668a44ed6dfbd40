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
        (None, None, "the whole plan or a shard of it"),
        ((0, 2), (0, 2), "shard 0/2"),
        ((0, 2), (1, 2), None),  # the shards of a SLURM array, side by side
        (None, (1, 2), "the whole plan"),
        ((1, 2), None, "the whole plan or a shard of it"),
    ],
)
def test_second_render_of_the_same_rows_is_refused(tmp_path, first, second, refused):
    with render_lock(tmp_path / "out", first):
        if refused:
            with pytest.raises(RenderBusyError) as caught:
                with render_lock(tmp_path / "out", second):
                    pass
            assert str(caught.value).startswith(f"another render is already writing {refused} into {tmp_path / 'out'};")
        else:
            with render_lock(tmp_path / "out", second):
                pass
    with render_lock(tmp_path / "out", second):  # free again afterwards
        pass
    assert os.listdir(tmp_path / "out") == []  # the last holder cleans up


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
