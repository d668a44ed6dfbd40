import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile as sf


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


@pytest.fixture
def run_py():
    """Run a snippet in a fresh interpreter (so import-time work happens again)."""

    def run(code, cwd, env=None, flags=()):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("BASE_")}
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            cwd=cwd, env=full_env, capture_output=True, text=True, timeout=120,
        )

    return run
