"""Helpers shared by the test files: 16-bit PCM readers and writers, test
signals on disk (noise, speech-like bursts, clean/noisy/enhanced triples),
fresh interpreters and the ``vantor`` command run as a user runs them, a
capture of Wavora's warnings, a local Dask cluster, and a stand-in for a Dask
scheduler's address.

The plain functions are imported by the tests (``from conftest import
read_pcm``); the fixtures need the test's tmp_path or monkeypatch."""

import contextlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

# ------------------------------------------------------------ reading PCM


def read_pcm(path):
    """(rate, int16 samples) of a 16-bit PCM file: one value per frame for
    mono, frames x channels otherwise."""
    info = sf.info(str(path))
    assert info.subtype == "PCM_16", f"{path} holds {info.subtype}, not 16-bit PCM"
    data, rate = sf.read(path, dtype="int16")
    return rate, data


def read_pcm16_header(path):
    """(rate, channels, int16 samples as frames x channels) from the raw bytes,
    checking the 44-byte PCM header on the way."""
    raw = Path(path).read_bytes()
    riff, size, wave, fmt, fmt_len, tag, ch, rate, byte_rate, align, bits, data, n = struct.unpack(
        "<4sI4s4sIHHIIHH4sI", raw[:44]
    )
    assert (riff, wave, fmt, data) == (b"RIFF", b"WAVE", b"fmt ", b"data")
    assert (fmt_len, tag, bits) == (16, 1, 16)
    assert size == len(raw) - 8 and n == len(raw) - 44
    assert align == 2 * ch and byte_rate == rate * align
    return rate, ch, np.frombuffer(raw[44:], "<i2").reshape(-1, ch)


# ------------------------------------------------------------ writing PCM


def write_pcm16(path, y, rate=16000):
    """Writes samples in [-1, 1] as 16-bit PCM; returns the path."""
    sf.write(path, y, rate, subtype="PCM_16")
    return path


def write_signal(path, seconds=0.2, rate=16000, channels=1, seed=0, scale=0.1, offset=0.0, subtype="PCM_16"):
    """Gaussian noise (times scale, plus offset) written to path, folders made."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * rate))
    x = rng.standard_normal((n, channels)) * scale + offset
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    sf.write(path, x if channels > 1 else x[:, 0], rate, subtype=subtype)
    return path


@pytest.fixture
def write_wave(tmp_path):
    """Write a test signal with soundfile; returns the path (as str)."""

    def make(name, seconds=0.25, rate=16000, channels=1, subtype="PCM_16", seed=0):
        rng = np.random.default_rng(seed)
        n = int(seconds * rate)
        x = np.clip(rng.standard_normal((n, channels)) * 0.3, -1, 1)
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        sf.write(path, x if channels > 1 else x[:, 0], rate, subtype=subtype)
        return str(path)

    return make


def speechlike(n, seed, rate=16000):
    """``n`` samples of coloured noise under a syllable-rate envelope that
    never quite reaches zero: enough like speech for STOI and PESQ."""
    rng = np.random.default_rng(seed)
    env = np.maximum(np.sin(2 * np.pi * 2.3 * np.arange(n) / rate), 0) ** 2 + 0.01
    return 0.3 * env * np.convolve(rng.standard_normal(n), [1.0, -0.7, 0.25], "same")


@pytest.fixture
def triples(tmp_path):
    """Writes clean/noisy/enhanced files of the same stems under clean/,
    noisy/ and enhanced/; returns a maker giving three lists of Paths. The
    enhanced files are nearer their clean ones than the noisy files are."""

    def make(count=3, seconds=1.0, rate=16000, channels=1, subtype="PCM_16", stems=None):
        stems = [f"s{i}" for i in range(count)] if stems is None else list(stems)
        lists = ([], [], [])
        for i, stem in enumerate(stems):
            x = speechlike(int(seconds * rate), i, rate)
            if channels == 2:
                x = np.stack([x, 0.5 * x], axis=1)
            rng = np.random.default_rng(50 + i)
            for folder, level, out in (
                ("clean", 0.0, lists[0]),
                ("noisy", 0.1, lists[1]),
                ("enhanced", 0.02, lists[2]),
            ):
                path = tmp_path / folder / f"{stem}.wav"
                path.parent.mkdir(exist_ok=True)
                sf.write(path, np.clip(x + level * rng.standard_normal(x.shape), -1, 1), rate, subtype=subtype)
                out.append(path)
        return lists

    return make


# ------------------------------------------------------------ environment


@pytest.fixture
def warnings_seen(monkeypatch):
    """Wavora's warnings, collected instead of printed, with the resampling
    rate at its default so that only the files decide what is warned."""
    from vantor import Wavora

    seen = []
    monkeypatch.setattr(Wavora, "warn", seen.append)
    monkeypatch.setitem(Wavora.CoreConfig.waveform, "resample_rate", 16000)
    return seen


def run_python(code, cwd=None, *, env=None, flags=(), timeout=120):
    """Runs ``code`` (dedented) in a fresh interpreter, so that import-time
    work happens again; the configuration's BASE_* variables are left out
    unless given in ``env``. A child still running near ``timeout`` dumps its
    stacks before it is stopped."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("BASE_")}
    full_env.update(env or {})
    prologue = f"import faulthandler; faulthandler.dump_traceback_later({max(timeout - 5, 1)}, exit=True)\n"
    return subprocess.run(
        [sys.executable, *flags, "-c", prologue + textwrap.dedent(code)],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def last_line(code, cwd=None, **kw):
    """The last line ``code`` prints in a fresh interpreter, which must end well."""
    r = run_python(code, cwd, **kw)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip().splitlines()[-1]


@pytest.fixture
def run_py():
    """run_python, for the tests that take it as a fixture."""
    return run_python


VANTOR = shutil.which("vantor", path=str(Path(sys.executable).parent))


def run_vantor(*args, cwd=None):
    """The installed ``vantor`` command, as a shell runs it."""
    return subprocess.run([VANTOR, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120)


# ------------------------------------------------------------ Dask


@pytest.fixture(scope="module")
def dask_client():
    """A local cluster of two one-thread worker processes, per test file."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    )
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


# ------------------------------------------------------------ network


@contextlib.contextmanager
def scheduler_stand_in(answer):
    """A loopback port that refuses (answer None: nobody listens), accepts and
    stays silent (b""), or accepts and sends ``answer``, as a frozen scheduler
    or another service on the port would."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{s.getsockname()[1]}"
        if answer is None:
            s.close()
            yield address
            return
        s.listen(8)
        s.settimeout(0.2)
        stop, conns = threading.Event(), []

        def serve():
            while not stop.is_set():
                try:
                    c, _ = s.accept()
                except OSError:
                    continue
                conns.append(c)
                if answer:
                    c.sendall(answer)

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        try:
            yield address
        finally:
            stop.set()
            t.join()
            for c in conns:
                c.close()


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB tmpfs (needs the right to mount; skipped elsewhere)."""
    mnt = tmp_path / "disk"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mnt)], capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small file system here")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], check=True)
