"""Synthesizer.syn and syn_extra_mode never lose a user's data: an output
folder that is an input folder is refused in every spelling, a run that
cannot succeed fails before anything is deleted, overwriting removes only
what vantor writes, and two jobs never write one name with different content."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from vantor.Mixara import Synthesizer
from vantor.Setora import CoreConfig

from conftest import run_python
from mixref import make_corpus, write_signal


@pytest.fixture
def corpus(tmp_path, monkeypatch):
    """Clean A..C, noises X and Y, and an earlier data set in out/."""
    monkeypatch.chdir(tmp_path)
    clean, noise = make_corpus(tmp_path, ["A.wav", "B.wav", "C.wav"], ["X.wav", "Y.wav"])
    Path("out").mkdir()
    Path("out/old_X_0dB.wav").write_bytes(b"old")
    return Synthesizer(clean, noise, "out", (0, 5))


# ------------------------------------------------- output folder guard


def links_of(folder, into):
    """`folder` rebuilt as symbolic links to its files, moved to `into`, beside
    a real file of the user's."""
    into.mkdir()
    for f in sorted(folder.iterdir()):
        f.rename(into / f.name)
        f.symlink_to(into / f.name)
    (folder / "notes.txt").write_text("the user's")
    return folder


@pytest.mark.parametrize(
    "case",
    [
        "clean as named",
        "clean by absolute path",
        "clean through a linked parent",
        "noise as named",
        "background as named",
    ],
)
def test_an_input_folder_of_symbolic_links_is_never_emptied(tmp_path, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    clean, noise = make_corpus(tmp_path, ["a.wav", "b.wav"], ["x.wav"])
    write_signal(tmp_path / "bg" / "car.wav", 0.1, seed=7)
    role = case.split()[0]
    folder = links_of({"clean": clean, "noise": noise, "background": tmp_path / "bg"}[role], tmp_path / "real")
    before = sorted(os.listdir(folder))
    s = Synthesizer(Path("clean"), Path("noise"), "out", 0)
    s.noisyPath = {
        "clean as named": Path(folder.name),
        "clean by absolute path": folder,
        "clean through a linked parent": Path("up") / folder.name,
    }.get(case, Path(folder.name))
    Path("up").symlink_to(tmp_path)
    with pytest.raises(ValueError, match="holds the input file"):
        if role == "background":
            s.syn_extra_mode(Path("bg"))
        else:
            s.syn()
    assert sorted(os.listdir(folder)) == before and (folder / "notes.txt").exists()
    assert all((folder / n).resolve().exists() for n in before)


@pytest.mark.parametrize("role", ["clean", "noise"])
def test_an_input_folder_mounted_under_another_name_is_never_emptied(tmp_path, monkeypatch, role):
    """A bind mount shares no path with its source: only the folder's device
    and inode tell them apart (as on a case-insensitive file system)."""
    monkeypatch.chdir(tmp_path)
    folders = dict(zip(("clean", "noise"), make_corpus(tmp_path, ["a.wav", "b.wav"], ["x.wav"])))
    (folders[role] / "notes.txt").write_text("the user's")
    alias = tmp_path / "alias"
    alias.mkdir()
    if subprocess.run(["mount", "--bind", str(folders[role]), str(alias)], capture_output=True).returncode != 0:
        pytest.skip("cannot bind-mount here")
    try:
        before = sorted(os.listdir(folders[role]))
        with pytest.raises(ValueError, match=f"holds the input file '{role}/"):
            Synthesizer(Path("clean"), Path("noise"), "alias", 0).syn()
        assert sorted(os.listdir(folders[role])) == before
    finally:
        subprocess.run(["umount", str(alias)], check=True)


# ------------------------------------------- checks before deleting


def silent_noise(s):
    sf.write("silent.wav", np.zeros(800, dtype=np.int16), 16000)
    s.noiseWaves = [Path("silent.wav")]


def one_sample_clean(s):
    sf.write("one.wav", np.array([1000], dtype=np.int16), 16000)
    s.cleanWaves = [Path("one.wav")]


def absurd_rate_clean(s):
    sf.write("fast.wav", np.full(100, 1000, dtype=np.int16), 1_000_000_000)
    s.cleanWaves = [Path("fast.wav")]


def noise_flat_over_the_clean(s):
    # Varies only after the clean file's length: every job would fail.
    x = np.zeros(8000, dtype=np.int16)
    x[4000:] = np.arange(4000)
    sf.write("late.wav", x, 16000)
    s.noiseWaves = [Path("late.wav")]


def missing_clean(s):
    s.cleanWaves = s.cleanWaves + [Path("gone.wav")]


def set_attr(name, value):
    return lambda s: setattr(s, name, value)


CHECKS = {
    "NaN SNR": (set_attr("snrRatio", [0, float("nan")]), ValueError, r"snrRatio holds nan: an SNR must be a finite"),
    "infinite SNR": (set_attr("snrRatio", [float("inf")]), ValueError, "snrRatio holds inf"),
    "empty SNR list": (set_attr("snrRatio", []), IndexError, "^snrRatio is empty"),
    "rdn_choice -1": (
        {"rdn_choice": -1},
        ValueError,
        r"rdn_choice must be a number of clean files to draw \(None or 0 for all\), got -1",
    ),
    "no noise": (set_attr("noiseWaves", []), ValueError, "nothing to mix: noiseWaves is empty"),
    "no clean": (set_attr("cleanWaves", []), ValueError, "nothing to mix: cleanWaves is empty"),
    "silent noise": (silent_noise, ValueError, "noise file cannot be scaled .*silent.wav"),
    "noise flat over the clean": (noise_flat_over_the_clean, ValueError, "noise file cannot be scaled .*late.wav"),
    "1-sample clean": (one_sample_clean, ValueError, r"clean file is too short to mix \(1 sample at 16000 Hz.*one.wav"),
    "absurd-rate clean": (
        absurd_rate_clean,
        ValueError,
        r"too short to mix \(100 samples at 1000000000 Hz, 1 sample "
        r"at 16000 Hz.*fast.wav",
    ),
    "missing clean": (missing_clean, FileNotFoundError, "gone.wav"),
    "bad rate setting": (lambda s: CoreConfig.waveform.__setitem__("resample_rate", 2.5), ValueError, "resample_rate"),
}


@pytest.mark.parametrize("case", CHECKS)
def test_a_run_that_cannot_succeed_fails_before_anything_is_deleted(corpus, monkeypatch, case):
    change, err, pattern = CHECKS[case]
    monkeypatch.setitem(CoreConfig.waveform, "resample_rate", 16000)
    kwargs = change if isinstance(change, dict) else {}
    if not kwargs:
        change(corpus)
    # The regular plan deals noises out by index: no noise fails there first.
    for mode in ("increment",) if case == "no noise" else ("regular", "increment"):
        with pytest.raises(err, match=pattern):
            corpus.syn(mode, **kwargs)
        assert os.listdir("out") == ["old_X_0dB.wav"]


@pytest.mark.parametrize("case", ["silent noise", "NaN background SNR", "empty SNR list", "missing clean"])
def test_background_mode_checks_before_deleting(corpus, tmp_path, case):
    write_signal(tmp_path / "bg" / "car.wav", 0.1, seed=7)
    args = {"background_path": tmp_path / "bg"}
    if case == "NaN background SNR":
        args["background_snr"] = [5, float("nan")]
    else:
        CHECKS[case][0](corpus)
    err, pattern = (ValueError, "background_snr holds nan") if case == "NaN background SNR" else CHECKS[case][1:]
    with pytest.raises(err, match=pattern):
        corpus.syn_extra_mode(**args)
    assert os.listdir("out") == ["old_X_0dB.wav"] and not Path("tmp_mixed").exists()


# ------------------------------------------------- what overwrite removes

# (name, kind, removed): vantor's waves, run records and temporaries go;
# anything else of the user's stays.
ENTRIES = [
    ("old.wav", "file", True),
    ("notes.txt", "file", False),
    ("take.WAV", "file", False),
    ("manifest.csv", "file", True),
    ("manifest-0-of-4.csv", "file", True),
    ("manifest-old.csv", "file", False),
    ("manifest.journal", "file", False),
    (".vantor-journal-0-of-2.jsonl", "file", True),
    (".vantor-12-3.part", "file", True),
    ("a.wav.part-77-0", "file", True),
    ("link.wav", "link", True),
    ("sub", "folder", False),
    ("dir.wav", "folder", False),
]


def test_overwrite_removes_only_what_vantor_writes(corpus, tmp_path, capsys):
    outside = tmp_path / "outside.wav"
    outside.write_bytes(b"keep")
    for name, kind, _ in ENTRIES:
        p = Path("out") / name
        if kind == "file":
            p.write_text("x")
        elif kind == "link":
            p.symlink_to(outside)
        else:
            p.mkdir()
            (p / "inner.wav").write_text("x")
    jobs = corpus.syn()
    left = set(os.listdir("out"))
    assert left == {n for n, _, removed in ENTRIES if not removed} | {Path(j[0]).name for j in jobs}
    assert outside.read_bytes() == b"keep" and Path("out/sub/inner.wav").exists()
    warnings = [line for line in capsys.readouterr().err.splitlines() if "left in place" in line]
    assert len(warnings) == 1
    assert all(
        n in warnings[0] for n in ("notes.txt", "take.WAV", "manifest-old.csv", "manifest.journal", "sub/", "dir.wav/")
    )


# ------------------------------------------------------------ collisions


def test_jobs_sharing_an_output_name_with_different_content_are_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    clean, noise = make_corpus(tmp_path, ["a.wav", "b.wav"], ["x.wav"])
    write_signal(clean / "more" / "a.wav", seed=5)  # a second a.wav
    s = Synthesizer(clean, noise, "out", (0, 5))
    Path("out").mkdir()
    Path("out/old.wav").write_text("old")
    cases = [
        (lambda: s.syn("inc"), "2 output names are claimed"),
        (lambda: s.syn("reg", add_clean=True), "a_n0.wav' by copy of"),
    ]
    for run, pattern in cases:
        with pytest.raises(ValueError, match=pattern) as info:
            run()
        assert "more/a.wav" in str(info.value) and "\n" not in str(info.value)
        assert os.listdir("out") == ["old.wav"]
    # A caller's own job list: refused before its first job is written.
    a1, a2 = sorted(s.cleanWaves, key=str)[:2]
    s.synWavesList = [
        ("out/x.wav", a1, s.noiseWaves[0], 0),
        ("out/y.wav", a1, s.noiseWaves[0], 0),
        ("out/./x.wav", a2, s.noiseWaves[0], 0),
    ]
    with pytest.raises(ValueError, match="1 output name is claimed"):
        s._Synthesizer__syn_pool(False, False)
    assert os.listdir("out") == ["old.wav"]
    # Exact repeats (one clean, noise and SNR drawn twice) write the same bytes.
    s.synWavesList = [("out/x.wav", a1, s.noiseWaves[0], 0), ("out/./x.wav", a1, s.noiseWaves[0], 0.0)]
    s._Synthesizer__syn_pool(False, False)
    assert sorted(os.listdir("out")) == ["old.wav", "x.wav"]


def test_background_mode_refuses_noises_sharing_a_stem(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    clean, noise = make_corpus(tmp_path, ["a.wav"], ["x.wav"])
    write_signal(noise / "sub" / "x.wav", seed=9)
    write_signal(tmp_path / "bg" / "car.wav", seed=7)
    s = Synthesizer(clean, noise, "out", 0)
    with pytest.raises(ValueError, match="tmp_mixed/x_car_5dB.wav"):
        s.syn_extra_mode(tmp_path / "bg")
    assert not Path("out").exists() and not Path("tmp_mixed").exists()


# ---------------------------------------------------------------- Ctrl-C


@pytest.mark.parametrize("pool", [False, True])
def test_ctrl_c_stops_a_long_run(tmp_path, pool):
    make_corpus(tmp_path, [f"c{i:03d}.wav" for i in range(200)], [f"n{i}.wav" for i in range(10)], seconds=0.5)
    code = f"""
import os, signal, threading, time
from vantor.Mixara import Synthesizer
from vantor.Setora import CoreConfig
CoreConfig.device.update(pool_max=0, cpu_cores=2)
s = Synthesizer("clean", "noise", "out", (-5, 0, 5, 10, 15))
def interrupt():
    while len(os.listdir("out") if os.path.isdir("out") else []) < 50:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
try:
    s.syn("inc", is_pool={pool})
except KeyboardInterrupt:
    print("stopped")
"""
    r = run_python(code, tmp_path, env={"TQDM_DISABLE": "1"}, timeout=300)
    assert r.stdout.splitlines()[-1:] == ["stopped"], r.stdout + r.stderr
    written = os.listdir(tmp_path / "out")
    assert len(written) < 200 * 10 * 5 and not [f for f in written if not f.endswith(".wav")]
