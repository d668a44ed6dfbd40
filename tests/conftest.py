"""Helpers shared by the test files: 16-bit PCM readers and writers, test
signals on disk, a fresh interpreter, a capture of Wavora's warnings, and
a stand-in for a Dask scheduler's address.

The plain functions are imported by the tests (``from conftest import
read_pcm``); the fixtures need the test's tmp_path or monkeypatch."""

import contextlib
import os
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


@pytest.fixture
def run_py():
    """Run a snippet in a fresh interpreter (so import-time work happens again)."""

    def run(code, cwd, env=None, flags=()):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("BASE_")}
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            cwd=cwd,
            env=full_env,
            capture_output=True,
            text=True,
            timeout=120,
        )

    return run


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
