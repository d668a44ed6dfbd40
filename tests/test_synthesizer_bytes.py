"""The bytes every synthesis call writes, pinned.

Each case runs one call of the synthesizer on a small generated corpus and
compares SHA-256 digests of the files it leaves in the output folder, of the
job list it returns (and leaves in synWavesList) and its console text with
the values below. Those values were measured on the first implementation of
the synthesizer, which is the reference: a change to planning, mixing or
writing that moves a single byte of output fails here.
"""

import hashlib
import json
from pathlib import Path

import numpy as np
import pytest

from vantor.Mixara import Synthesizer
from vantor.Setora import CoreConfig

from conftest import write_signal

# clean: different lengths, one at another rate; noise: one shorter than
# every clean file (repeated), one at 48 kHz (resampled), one long.
CLEANS = {"a.wav": (0.1, 16000), "b.wav": (0.25, 16000), "sub/c.wav": (0.05, 16000), "d.wav": (0.12, 22050)}
NOISES = {"x.wav": (0.15, 16000), "y.wav": (0.4, 48000), "z.wav": (0.03, 16000)}


@pytest.fixture
def corpus(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for i, (name, (seconds, rate)) in enumerate(CLEANS.items()):
        write_signal(tmp_path / "clean" / name, seconds=seconds, rate=rate, seed=i, scale=0.2)
    for i, (name, (seconds, rate)) in enumerate(NOISES.items()):
        write_signal(tmp_path / "noise" / name, seconds=seconds, rate=rate, seed=50 + i, scale=0.1 + 0.1 * i)
    write_signal(tmp_path / "bg" / "hum.wav", seconds=0.2, seed=90, scale=0.05)
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", 16000)
    monkeypatch.setitem(CoreConfig.device, "pool_max", 2)
    monkeypatch.setitem(CoreConfig.device, "cpu_cores", 2)
    return tmp_path


def synthesizer(root, snrs, out="out"):
    s = Synthesizer(root / "clean", root / "noise", out, snrs)
    # Discovery order is the file system's: fixed here so the plan is too.
    s.cleanWaves = sorted(s.cleanWaves)
    s.noiseWaves = sorted(s.noiseWaves)
    return s


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def record(root, result, s, capsys):
    """What a call left: its files, its job lists and its console text, with
    the temporary folder's path taken out."""
    here = str(root)

    def job_text(jobs):
        if isinstance(jobs, tuple):  # the results of several calls
            return "\n".join(map(job_text, jobs))
        if not isinstance(jobs, list):
            return repr(jobs)
        return json.dumps([[str(p).replace(here, "<tmp>") for p in j[:3]] + [repr(j[3])] for j in jobs])

    files = sorted(p for p in (root / "out").rglob("*") if p.is_file()) if (root / "out").exists() else []
    listing = "\n".join(f"{p.relative_to(root)} {hashlib.sha256(p.read_bytes()).hexdigest()}" for p in files)
    seen = capsys.readouterr()
    warned = [line for line in seen.err.splitlines() if line.startswith("[Warning]")]
    return {
        "files": (len(files), digest(listing)),
        "jobs": digest(job_text(result)),
        "kept": digest(job_text(s.synWavesList)),
        "console": (seen.out + "".join(w + "\n" for w in warned)).replace(here, "<tmp>"),
        "tmp_mixed": Path("tmp_mixed").exists(),
    }


def regular_ints(root, pool):
    s = synthesizer(root, (-5, 0, 5, -20))
    return s, s.syn("regular", is_pool=pool)


def regular_floats(root, pool):
    s = synthesizer(root, (-2.5, 0, 7.5))
    return s, s.syn("reg", is_pool=pool)


def extreme_snrs(root, pool):
    # Gains beyond what a float holds, and noises scaled to nothing.
    s = synthesizer(root, (-1000, -400.5, 300))
    return s, s.syn("inc", is_pool=pool)


def increment_all(root, pool):
    np.random.seed(3)
    s = synthesizer(root, (-5, 0.5, 12))
    return s, s.syn("increment", add_clean=True, is_silence=True, p_silence=0.25, is_pool=pool)


def drawn_cleans(root, pool):
    np.random.seed(7)
    s = synthesizer(root, 3)
    return s, s.syn("inc", rdn_choice=5, is_silence=True, p_silence=0.5, is_pool=pool)


def background(root, pool):
    np.random.seed(11)
    s = synthesizer(root, (-5, 0))
    s.noiseWaves = s.noiseWaves[:2]
    CoreConfig.device["pool_max"] = -1 if pool else 10**6
    return s, s.syn_extra_mode(root / "bg", background_snr=(5, -2.5))


def overwrite(root, pool):
    s = synthesizer(root, (0, 10))
    (root / "out").mkdir()
    (root / "out" / "old.wav").write_bytes(b"old")
    (root / "out" / "notes.txt").write_text("mine")
    kept = s.syn("regular", is_overwrite=False, is_pool=pool)
    assert (root / "out" / "old.wav").read_bytes() == b"old"
    return s, (kept, s.syn("increment", is_pool=pool))


def job_list(root, pool):
    np.random.seed(5)
    s = synthesizer(root, 0)
    c, n = s.cleanWaves, s.noiseWaves
    s.synWavesList = [
        (Path("out/one.wav"), c[0], n[0], 4),
        (Path("out/deep/two.wav"), c[1], n[1], -7.5),
        (Path("out/three.wav"), c[3], n[2], 0.0),
    ]
    s._Synthesizer__syn_pool(pool, True, 0.5)
    Synthesizer.syn_waves([(Path("out/four.wav"), c[2], n[0], -1)], False, 0)
    Synthesizer.syn_waves((Path("out/five.wav"), c[2], n[1], 2), True)
    return s, None


def not_a_mode(root, pool):
    s = synthesizer(root, 0)
    return s, (s.syn("max"), s.syn("other"))


CASES = [
    regular_ints,
    regular_floats,
    extreme_snrs,
    increment_all,
    drawn_cleans,
    background,
    overwrite,
    job_list,
    not_a_mode,
]

# Measured on the reference implementation (see the module's docstring).
# Pool and serial runs write the same bytes, so both share one entry.
EXPECTED = {
    "regular_ints": {
        "files": (4, "fa4a097c441ecf53"),
        "jobs": "0024f1ab84e492d6",
        "kept": "0024f1ab84e492d6",
        "console": "[Mixed] ==== Synthesize Audio Processing ====\nClean: 4, Noise: 3, SNR: -5 ~ -20\n4 SNRs * 3 noises, generate 4 noisy.\n",
        "tmp_mixed": False,
    },
    "regular_floats": {
        "files": (4, "fb822207991130a2"),
        "jobs": "ddc538e6a2f66d3d",
        "kept": "ddc538e6a2f66d3d",
        "console": "[Mixed] ==== Synthesize Audio Processing ====\nClean: 4, Noise: 3, SNR: -2.5 ~ 7.5\n3 SNRs * 3 noises, generate 4 noisy.\n",
        "tmp_mixed": False,
    },
    "extreme_snrs": {
        "files": (36, "e647518d64226bf9"),
        "jobs": "86f0a33d526dbf68",
        "kept": "86f0a33d526dbf68",
        "console": "[Mixed] ==== Synthesize Audio Processing ====\nClean: 4, Noise: 3, SNR: -1000 ~ 300\n36 noisy files generated by 3 kinds of SNR and 3 noise files \n",
        "tmp_mixed": False,
    },
    "increment_all": {
        "files": (47, "fcfa859d0e5dd25d"),
        "jobs": "c93a808160b0e964",
        "kept": "c93a808160b0e964",
        "console": "[Mixed] ==== Synthesize Audio Processing ====\nClean: 4, Noise: 3, SNR: -5 ~ 12\n36 noisy files generated by 3 kinds of SNR and 3 noise files \n",
        "tmp_mixed": False,
    },
    "drawn_cleans": {
        "files": (18, "49c913b1eb4f17f2"),
        "jobs": "354ea99364fe9b19",
        "kept": "354ea99364fe9b19",
        "console": "[Mixed] ==== Synthesize Audio Processing ====\nClean: 5, Noise: 3, SNR: 3 ~ 3\n15 noisy files generated by 1 kinds of SNR and 3 noise files \n",
        "tmp_mixed": False,
    },
    "background": {
        "files": (61, "3a2efcb65b423c58"),
        "jobs": "580d5f8292fef0c1",
        "kept": "580d5f8292fef0c1",
        "console": "",
        "tmp_mixed": False,
    },
    "overwrite": {
        "files": (25, "38e85064020692a7"),
        "jobs": "a844ca062490b0bd",
        "kept": "145089abc2b06508",
        "console": "[Mixed] ==== Synthesize Audio Processing ====\nClean: 4, Noise: 3, SNR: 0 ~ 10\n2 SNRs * 3 noises, generate 4 noisy.\n[Mixed] ==== Synthesize Audio Processing ====\nClean: 4, Noise: 3, SNR: 0 ~ 10\n24 noisy files generated by 2 kinds of SNR and 3 noise files \n[Warning] [Mixed] 路徑已存在 -> out\n[Warning] [Mixed] left in place in out (not written by vantor): notes.txt\n",
        "tmp_mixed": False,
    },
    "job_list": {
        "files": (7, "3d06433f6ad4331e"),
        "jobs": "dc937b59892604f5",
        "kept": "8ccc9518346703e6",
        "console": "",
        "tmp_mixed": False,
    },
    "not_a_mode": {
        "files": (0, "e3b0c44298fc1c14"),
        "jobs": "4e359514539e2347",
        "kept": "dc937b59892604f5",
        "console": "[Mixed] ==== Synthesize Audio Processing ====\nClean: 4, Noise: 3, SNR: 0 ~ 0\n[Mixed] ==== Synthesize Audio Processing ====\nClean: 4, Noise: 3, SNR: 0 ~ 0\n",
        "tmp_mixed": False,
    },
}


@pytest.mark.parametrize("pool", [False, True], ids=["serial", "pool"])
@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__)
def test_synthesis_writes_the_reference_bytes(corpus, capsys, case, pool):
    s, result = case(corpus, pool)
    got = record(corpus, result, s, capsys)
    assert got == EXPECTED[case.__name__]
