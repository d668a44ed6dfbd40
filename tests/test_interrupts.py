"""Long calls stop promptly on Ctrl-C, pooled or not, and a SIGTERM leaves no
temporary file behind. Each call runs in a child interpreter that is signalled
while the call works."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import write_signal

SETUP = """
import os, sys, time
from vantor.Setora import CoreConfig
CoreConfig.waveform['resample_rate'] = 16000
CoreConfig.device['cpu_cores'] = 2
CoreConfig.device['pool_max'] = 0 if sys.argv[1] == 'pool' else 10**9
pool = sys.argv[1] == 'pool'
"""

# Each call runs for many seconds unless stopped; the parent signals it once
# the call has visibly started (`out` has files, or READY was printed).
CALLS = {
    "syn": """
from vantor.Mixara import Synthesizer
print('READY', flush=True)
Synthesizer('c', 'n', 'out', list(range(40))).syn('increment', is_pool=pool)
""",
    "load_waves": """
from vantor.Wavora import load_waves
files = ['c/c0.wav'] * 400000
print('READY', flush=True)
load_waves(files, is_pool=pool)
""",
    "concat_mfcc_": """
from vantor.Wavora import concat_mfcc_
files = ['c/c0.wav'] * 200000
print('READY', flush=True)
concat_mfcc_(files)
""",
}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    d = tmp_path_factory.mktemp("interrupts")
    for i in range(50):
        write_signal(d / "c" / f"c{i}.wav", 0.5 if i < 25 else 0.03, seed=i)
    for i in range(50):
        write_signal(d / "n" / f"n{i}.wav", 0.03, seed=100 + i)
    for i in range(20):
        write_signal(d / "b" / f"b{i}.wav", 0.03, seed=200 + i)
    return d


def start(code, mode, cwd):
    prologue = "import faulthandler; faulthandler.dump_traceback_later(60, exit=True)\n"
    return subprocess.Popen(
        [sys.executable, "-c", prologue + textwrap.dedent(SETUP + code), mode],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


# The background mode, signalled while its first stage writes into tmp_mixed.
EXTRA_MODE = """
from vantor.Mixara import Synthesizer
print('READY', flush=True)
Synthesizer('c', 'n', 'out', 0).syn_extra_mode('b', (0, 5))
"""


def wait_until_working(p, out):
    while (line := p.stdout.readline()) and line.strip() != "READY":
        pass
    assert line, "the child ended before its call"
    time.sleep(0.8)  # past the set-up, well inside the work
    if out is not None:
        deadline = time.time() + 30
        while not (out.exists() and any(out.iterdir())):
            assert time.time() < deadline and p.poll() is None
            time.sleep(0.05)
        time.sleep(0.3)
    assert p.poll() is None, "the call ended before it was signalled"


def leftovers(folder):
    if not folder.exists():
        return []
    return [n for n in os.listdir(folder) if n.startswith(".vantor-tmp.") or ".part" in n]


@pytest.mark.parametrize("mode", ["pool", "serial"])
@pytest.mark.parametrize("call", CALLS)
def test_ctrl_c_stops_a_long_call_within_a_second(corpus, tmp_path, call, mode):
    code = CALLS[call] + "\nprint('FINISHED', flush=True)\n"
    code = (
        "try:\n"
        + textwrap.indent(code, "    ")
        + "\nexcept KeyboardInterrupt:\n    print('KI', time.time(), flush=True)\n"
    )
    cwd = tmp_path
    for sub in ("c", "n"):
        os.symlink(corpus / sub, cwd / sub)
    p = start(code, mode, cwd)
    try:
        wait_until_working(p, cwd / "out" if call == "syn" else None)
        sent = time.time()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    last = out.strip().splitlines()[-1]
    assert last.startswith("KI"), (out, err)
    assert float(last.split()[1]) - sent < 1.0
    assert leftovers(cwd / "out") == []


@pytest.mark.parametrize(
    "handler,code",
    [
        ("default", -signal.SIGTERM),
        ("python", 3),  # a program's own handler runs instead, and unwinding cleans up
    ],
)
@pytest.mark.parametrize("mode", ["pool", "serial"])
@pytest.mark.parametrize("call", ["syn", "syn_extra_mode"])
def test_sigterm_leaves_no_temporary_files(corpus, tmp_path, handler, code, mode, call):
    install = "import signal\nsignal.signal(signal.SIGTERM, lambda *a: sys.exit(3))\n" if handler == "python" else ""
    for sub in ("c", "n", "b"):
        os.symlink(corpus / sub, tmp_path / sub)
    p = start(install + (CALLS["syn"] if call == "syn" else EXTRA_MODE), mode, tmp_path)
    try:
        wait_until_working(p, tmp_path / ("out" if call == "syn" else "tmp_mixed"))
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == code
    assert len(os.listdir(tmp_path / "out")) > 0
    assert leftovers(tmp_path / "out") == []
    assert not (tmp_path / "tmp_mixed").exists()
