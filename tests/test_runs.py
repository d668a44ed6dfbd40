"""Synthesizer.plan and Synthesizer.render: the run as data, shards, resume
after a kill, seeds, the active speech level, clipping, targets and the
manifest checked against the files it describes."""

import csv
import filecmp
import json
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import soundfile as sf

from vantor import Mixara
from vantor.Mixara import Synthesizer
from vantor.Setora import CoreConfig


def speech_like(seconds, rate=16000, seed=0):
    """Voiced bursts (harmonics of a moving f0 under a smooth envelope)
    separated by pauses of 50-400 ms, over a faint floor, with 0.2 s of
    pause before and after as in a recorded utterance."""
    rng = np.random.default_rng(seed)
    x = np.zeros(int(seconds * rate))
    at = int(0.2 * rate)
    while at < len(x) - int(0.5 * rate):
        n = int(rng.uniform(0.12, 0.3) * rate)
        t = np.arange(n) / rate
        f0 = rng.uniform(100, 180)
        burst = sum(np.sin(2 * np.pi * h * f0 * t) / h for h in range(1, 8)) * np.hanning(n)
        x[at : at + n] += 0.25 * burst[: len(x) - int(0.2 * rate) - at]
        at += n + int(rng.uniform(0.05, 0.4) * rate)
    return x + 1e-4 * rng.standard_normal(len(x))


@pytest.fixture
def corpus(tmp_path):
    """Three speech-like clean files at 16 kHz, two noises (48 kHz and 16 kHz)."""
    (tmp_path / "clean").mkdir()
    (tmp_path / "noise").mkdir()
    for i in range(3):
        sf.write(tmp_path / "clean" / f"sp{i}.wav", speech_like(1.0 + 0.1 * i, seed=i), 16000, subtype="PCM_16")
    rng = np.random.default_rng(9)
    sf.write(tmp_path / "noise" / "hum.wav", 0.1 * rng.standard_normal(48000 // 2), 48000, subtype="PCM_16")
    sf.write(tmp_path / "noise" / "fan.wav", 0.05 * rng.standard_normal(3000), 16000, subtype="FLOAT")
    return tmp_path


def synth(root, out, snrs=(-5, 0, 5)):
    s = Synthesizer(root / "clean", root / "noise", root / out, snrs)
    s.cleanWaves, s.noiseWaves = sorted(s.cleanWaves), sorted(s.noiseWaves)
    return s


@pytest.fixture
def device(monkeypatch):
    def set_(cpu_cores, pool_max):
        monkeypatch.setitem(CoreConfig.device, "cpu_cores", cpu_cores)
        monkeypatch.setitem(CoreConfig.device, "pool_max", pool_max)

    return set_


def wav_names(folder):
    return sorted(p.name for p in Path(folder).iterdir() if p.suffix == ".wav")


def same_files(a, b):
    names = wav_names(a)
    assert names == wav_names(b)
    return all(filecmp.cmp(Path(a) / n, Path(b) / n, shallow=False) for n in names)


# ------------------------------------------------------------------ plan


@pytest.mark.parametrize(
    "mode, kw, snrs",
    [
        ("regular", {}, (-5, 0, 5)),
        ("inc", {"is_silence": True, "p_silence": 0.2}, (-5, 0, 5)),
        ("increment", {"rdn_choice": 4, "is_silence": True, "p_silence": 0.1, "add_clean": True}, (0, 2.5)),
    ],
)
def test_plan_has_the_jobs_and_names_of_syn(corpus, mode, kw, snrs):
    s = synth(corpus, "out", snrs)
    np.random.seed(3)
    p = s.plan(mode, **kw)
    np.random.seed(3)
    jobs = s.syn(mode, **kw)
    mixed = p[p.noise != ""]
    assert list(mixed.output) == [os.path.abspath(j[0]) for j in jobs]
    assert list(mixed.clean) == [os.path.abspath(j[1]) for j in jobs]
    assert list(mixed.noise) == [os.path.abspath(j[2]) for j in jobs]
    assert list(mixed.snr) == [j[3] for j in jobs]
    # Only the appended silence jobs are silent, as syn makes them.
    assert list(mixed.silent) == [Path(j[0]).name.endswith("_n00.wav") for j in jobs]
    assert (mixed.noise_offset == 0).all() and (p.snr_level == "power").all()
    copies = p[p.noise == ""]
    assert len(copies) == (kw.get("rdn_choice", 3) if kw.get("add_clean") else 0)
    assert {Path(o).name for o in copies.output} == {f for f in os.listdir(s.noisyPath) if f.endswith("_n0.wav")}


def test_seeded_plan_is_its_own(corpus):
    a = synth(corpus, "a").plan("inc", rdn_choice=5, is_silence=True, p_silence=0.3, seed=11, noise_offset="random")
    np.random.seed(0)
    state = np.random.get_state()[1].copy()
    b = synth(corpus, "b").plan("inc", rdn_choice=5, is_silence=True, p_silence=0.3, seed=11, noise_offset="random")
    assert (np.random.get_state()[1] == state).all(), "a seeded plan must leave the global generator alone"
    pd.testing.assert_frame_equal(a.drop(columns="output"), b.drop(columns="output"))
    assert [Path(o).name for o in a.output] == [Path(o).name for o in b.output]
    c = synth(corpus, "a").plan("inc", rdn_choice=5, is_silence=True, p_silence=0.3, seed=12, noise_offset="random")
    assert not a.seed.equals(c.seed)
    # Offsets are drawn over the whole noise at the resample rate (hum: 0.5 s at 48 kHz -> 8000).
    length = np.where(a.noise.str.endswith("hum.wav"), 8000, 3000)
    assert ((a.noise_offset >= 0) & (a.noise_offset < length)).all()
    once = a.drop_duplicates("output")
    assert once.noise_offset.nunique() > len(once) // 2
    # Rows that write one file (a clean drawn twice, repeated silence names) write it alike.
    twice = a[a.output.duplicated(keep=False)]
    assert len(twice) and (twice.groupby("output")[["seed", "noise_offset"]].nunique() == 1).all().all()


def test_random_offset_starts_the_cyclic_noise_there(corpus):
    s = synth(corpus, "out", (0,))
    p = s.plan("regular", seed=5, noise_offset="random")
    p = p[p.noise.str.endswith("fan.wav")].iloc[:1]
    m = s.render(p, targets=True)
    clean = sf.read(p.clean.iat[0], dtype="float32")[0]
    noise = sf.read(p.noise.iat[0], dtype="float32")[0]
    n = np.take(noise, np.arange(len(clean)) + p.noise_offset.iat[0], mode="wrap")
    n = n - n.mean()
    expect = np.sqrt(np.mean(clean.astype(np.float64) ** 2)) * n / n.std()
    got = sf.read(m.noise_target.iat[0], dtype="float64")[0]
    assert np.abs(got - expect).max() < 2 / 32767
    assert m.noise_gain.iat[0] == pytest.approx(np.sqrt(np.mean(clean.astype(np.float64) ** 2)) / n.std(), rel=1e-5)
    # An offset past the noise's end wraps round it, as the noise loops.
    first = [Path(f).read_bytes() for f in (m.output.iat[0], m.noise_target.iat[0])]
    for k in (1, 7):
        s.render(p.assign(noise_offset=p.noise_offset + k * len(noise)), targets=True)
        assert [Path(f).read_bytes() for f in (m.output.iat[0], m.noise_target.iat[0])] == first


def test_active_level_ignores_added_silence(corpus):
    """P.56: padding a clip with silence to twice its length moves the power
    level by 3 dB but the active speech level by under 0.5 dB."""
    x = speech_like(3.0, seed=4)
    sf.write(corpus / "clean" / "sp0.wav", x, 16000, subtype="FLOAT")
    sf.write(corpus / "clean" / "sp1.wav", np.concatenate([x, np.zeros(len(x))]), 16000, subtype="FLOAT")
    os.remove(corpus / "clean" / "sp2.wav")
    sf.write(corpus / "noise" / "hum.wav", np.random.default_rng(1).standard_normal(16000 * 8) * 0.1, 16000)
    os.remove(corpus / "noise" / "fan.wav")
    s = synth(corpus, "out", (0,))
    gains = {}
    for level in ("power", "active"):
        m = s.render(s.plan("increment", snr_level=level))
        gains[level] = 20 * np.log10(m.noise_gain.iat[0] / m.noise_gain.iat[1])
        assert np.abs(m.snr_measured - m.snr).max() < 0.05
    assert gains["power"] == pytest.approx(3.01, abs=0.1)
    assert abs(gains["active"]) < 0.5
    # A tone without pauses is active throughout: its active level is its power.
    tone = (0.3 * np.sin(np.arange(32000) * 0.1)).astype(np.float32)
    assert 10 * np.log10(Mixara._active_level(tone, 16000) / np.mean(tone.astype(float) ** 2)) == pytest.approx(
        0, abs=0.1
    )
    assert Mixara._active_level(np.zeros(1000, np.float32), 16000) == 0


# ---------------------------------------------------------------- render


def test_manifest_describes_the_written_files(corpus):
    s = synth(corpus, "out")
    (corpus / "out").mkdir()
    (corpus / "out" / "keep.txt").write_text("mine")
    p = s.plan("increment", is_silence=True, p_silence=0.2, seed=1, noise_offset="random", add_clean=True)
    m = s.render(p, targets=True)
    assert (corpus / "out" / "keep.txt").read_text() == "mine", "render never deletes"
    on_disk = pd.read_csv(corpus / "out" / "manifest.csv", keep_default_na=False, na_values=[""])
    assert list(on_disk.columns) == list(m.columns)
    text = ["noise", "error", "clean_target", "noise_target"]
    pd.testing.assert_frame_equal(on_disk.drop(columns=text), m.drop(columns=text), check_dtype=False)
    assert (on_disk[text].astype(object).where(on_disk[text].notna(), "") == m[text]).all().all()
    assert (m.status == "written").all() and (m.error == "").all()
    for c in ("output", "clean", "clean_target", "noise_target"):
        assert all(os.path.isabs(v) for v in m[c] if v)
    mixed = m[m.noise != ""]
    assert all(Path(t).parent == corpus / "out_clean_target" for t in mixed.clean_target)
    for r in mixed.itertuples():
        y, rate = sf.read(r.output, dtype="int16")
        assert (rate, len(y)) == (r.rate, r.samples) == (16000, len(sf.read(r.clean)[0]))
        peak = np.abs(y.astype(int)).max()
        assert r.peak_dbfs == pytest.approx(20 * np.log10(peak / 32767), abs=1e-9)
        assert r.clipped == int((np.abs(y.astype(int)) >= 32767).sum())
        ct = sf.read(r.clean_target, dtype="int16")[0].astype(int)
        nt = sf.read(r.noise_target, dtype="int16")[0].astype(int)
        assert np.abs(ct + nt - y).max() <= 1 or r.clipped > 0
        # The SNR measured on the written mixture against the clean as mixed.
        clean = np.zeros(len(y)) if r.silent else sf.read(r.clean, dtype="float32")[0].astype(float)
        level = np.mean(sf.read(r.clean, dtype="float32")[0].astype(float) ** 2)
        noise = y / 32767 - clean
        assert r.snr_measured == pytest.approx(10 * np.log10(level / np.mean(noise**2)), abs=1e-6)
        if r.clipped == 0:
            assert abs(r.snr_measured - r.snr) < 0.05
    copies = m[m.noise == ""]
    assert all(filecmp.cmp(o, c, shallow=False) for o, c in zip(copies.output, copies.clean))


def test_shards_and_worker_counts_write_the_same_bytes(corpus, device):
    kw = dict(
        mode="increment",
        rdn_choice=6,
        is_silence=True,
        p_silence=0.25,
        seed=2024,
        noise_offset="random",
        snr_level="active",
    )
    whole = synth(corpus, "whole")
    device(1, 10_000)
    m = whole.render(whole.plan(**kw), targets=True)

    parts = synth(corpus, "parts")
    p = parts.plan(**kw)
    device(3, 0)
    shards = [parts.render(p, shard=(i, 3), targets=True) for i in range(3)]
    assert sorted(f for f in os.listdir(corpus / "parts") if not f.endswith(".wav")) == [
        f"manifest-{i}-of-3.csv" for i in range(3)
    ]
    joined = pd.concat(shards, ignore_index=True)
    sizes = [len(x) for x in shards]
    assert sum(sizes) == len(p) and max(sizes) - min(sizes) <= 1
    assert list(joined.output) == list(p.output)
    cols = ["rate", "samples", "snr_measured", "noise_gain", "peak_dbfs", "clipped"]
    pd.testing.assert_frame_equal(joined[cols], m[cols])
    for a, b in [
        ("whole", "parts"),
        ("whole_clean_target", "parts_clean_target"),
        ("whole_noise_target", "parts_noise_target"),
    ]:
        assert same_files(corpus / a, corpus / b)


def test_resume_skips_whole_files_and_redoes_the_rest(corpus):
    s = synth(corpus, "out")
    p = s.plan("increment", seed=3)
    first = s.render(p)
    files = {o: Path(o).read_bytes() for o in p.output}
    Path(p.output[0]).write_bytes(files[p.output[0]][:-2])  # cut short
    Path(p.output[1]).unlink()
    again = s.render(p, resume=True)
    # An interrupted set's manifest is that of an uninterrupted one but for
    # `resumed`, which says what the last attempt took from the earlier one.
    assert list(again.resumed) == [False, False] + [True] * (len(p) - 2)
    assert all(Path(o).read_bytes() == files[o] for o in p.output)
    pd.testing.assert_frame_equal(again.drop(columns="resumed"), first.drop(columns="resumed"))
    # Other options make other files: nothing is taken from the old record.
    assert (s.render(p, resume=True, clipping="rescale").status == "written").all()


KILLED_RUN = """
import sys
from vantor.Mixara import Synthesizer
from vantor.Setora import CoreConfig
import pandas as pd
CoreConfig.device["cpu_cores"], CoreConfig.device["pool_max"] = {cores}, {pool_max}
s = Synthesizer(sys.argv[1], sys.argv[2], sys.argv[3])
s.render(pd.read_pickle(sys.argv[4]), targets=True)
"""


def temp_leftovers(root, out):
    folders = [root / out, root / f"{out}_clean_target", root / f"{out}_noise_target"]
    return [
        f for d in folders for _, dirs, files in os.walk(d) for f in dirs + files if ".vantor-tmp" in f or ".part" in f
    ]


@pytest.mark.parametrize(
    "sig, cores, pool_max",
    [(signal.SIGKILL, 1, 100_000), (signal.SIGKILL, 2, 0), (signal.SIGINT, 2, 0)],
    ids=["kill-9-serial", "kill-9-pool", "ctrl-c-pool"],
)
def test_resume_after_a_stop(corpus, tmp_path, sig, cores, pool_max):
    for i in range(3, 12):
        sf.write(corpus / "clean" / f"sp{i}.wav", speech_like(2.0, seed=i), 16000, subtype="PCM_16")
    ref = synth(corpus, "ref", tuple(range(-10, 20)))
    kw = dict(mode="increment", seed=8, noise_offset="random", snr_level="active")
    ref.render(ref.plan(**kw), targets=True)
    s = synth(corpus, "out", tuple(range(-10, 20)))
    p = s.plan(**kw)
    p.to_pickle(tmp_path / "plan.pkl")
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(KILLED_RUN.format(cores=cores, pool_max=pool_max)),
            str(corpus / "clean"),
            str(corpus / "noise"),
            str(corpus / "out"),
            str(tmp_path / "plan.pkl"),
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    journal = corpus / "out" / ".vantor-journal.jsonl"
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline and child.poll() is None:
            if journal.exists() and journal.read_bytes().count(b"\n") >= 6:
                break
            time.sleep(0.002)
        child.send_signal(sig)
        child.wait(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -sig
    assert not (corpus / "out" / "manifest.csv").exists(), "the run ended before the stop"
    lines = journal.read_bytes().split(b"\n")[1:]
    journaled = {json.loads(x)["row"] for x in lines if x.endswith(b"}")}
    assert 5 <= len(journaled) < len(p)
    # Whatever sits under a final name is whole.
    for f in Path(corpus).glob("out*/*.wav"):
        assert f.stat().st_size == 44 + 2 * sf.info(f).frames
    if sig == signal.SIGINT:
        assert temp_leftovers(corpus, "out") == [], "a stopped render removes its own temporary files"

    m = s.render(p, resume=True, targets=True)
    assert set(np.flatnonzero(m.resumed)) == journaled
    assert (m.status != "failed").all()
    for kind in ("", "_clean_target", "_noise_target"):
        assert same_files(corpus / f"ref{kind}", corpus / f"out{kind}")
    assert temp_leftovers(corpus, "out") == []


def unreaped_child():
    """A child process that has ended but is not yet reaped (a zombie)."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(f"/proc/{child.pid}/stat", "rb") as f:
            if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                return child
        time.sleep(0.01)
    raise AssertionError("the child did not end")


def test_leftovers_of_dead_processes_are_removed(corpus):
    """Every temporary name a vantor process gives (a render's folders, the
    wave writer's and the manifest's files, older writers' names) goes once
    its process of this machine is gone, even unreaped; a live process's
    stays, as does another machine's recent one and anything not vantor's."""
    s = synth(corpus, "out")
    out = corpus / "out"
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead = int(dead.stdout)
    zombie = unreaped_child()
    live = os.getpid()
    host = re.sub(r"[^A-Za-z0-9_-]", "_", socket.gethostname())
    left = {  # name: (a folder?, kept?)
        f".vantor-tmp.{host}.{dead}.0": (True, False),
        f".vantor-tmp.{host}.{dead}.w3": (False, False),
        f".vantor-tmp.{host}.{dead}.m1": (False, False),
        f".vantor-tmp.{host}.{zombie.pid}.w0": (False, False),
        f".vantor-{dead}-0.part": (False, False),
        f"sp0_fan_n5.wav.part-{dead}-2": (False, False),
        f".vantor-tmp-merge-{dead}.csv": (False, False),
        f".vantor-tmp.{host}.{live}.99": (True, True),
        f".vantor-tmp.{host}.{live}.w1": (False, True),
        f".vantor-{live}-4.part": (False, True),
        ".vantor-tmp.elsewhere.1.0": (True, True),  # another machine, recent
        ".vantor-tmp.elsewhere.2.w0": (False, False),  # another machine, hours old
        "sp0_fan_n5.wav.part": (False, True),
        ".vantor-notes.part": (False, True),
    }
    for folder in (out, corpus / "out_clean_target"):
        folder.mkdir()
        for name, (is_dir, _) in left.items():
            path = folder / name
            if is_dir:
                path.mkdir()
                path = path / "7"
            path.write_bytes(b"RIFF")
        old = time.time() - 3 * 3600
        os.utime(folder / ".vantor-tmp.elsewhere.2.w0", (old, old))
    try:
        s.render(s.plan(), targets=True)
    finally:
        zombie.wait()
    want = {n: kept for n, (_, kept) in left.items()}
    assert {n: (out / n).exists() for n in left} == want
    assert {n: (corpus / "out_clean_target" / n).exists() for n in left} == want


def test_clipping_modes(corpus):
    sf.write(corpus / "clean" / "sp0.wav", 0.95 * np.sin(np.arange(8000) * 0.3), 16000, subtype="PCM_16")
    s = synth(corpus, "out", (0,))
    p = s.plan("regular")
    loud = p.iloc[:1]
    sat = s.render(loud)
    assert sat.clipped.iat[0] > 100 and sat.peak_dbfs.iat[0] == pytest.approx(0, abs=1e-3) and sat.gain.iat[0] == 1

    res = s.render(loud, clipping="rescale", targets=True)
    assert res.clipped.iat[0] == 0 and res.peak_dbfs.iat[0] <= -0.1 and 0 < res.gain.iat[0] < 1
    assert abs(res.snr_measured.iat[0]) < 0.05
    y = sf.read(res.output.iat[0], dtype="int16")[0].astype(int)
    ct = sf.read(res.clean_target.iat[0], dtype="int16")[0].astype(int)
    nt = sf.read(res.noise_target.iat[0], dtype="int16")[0].astype(int)
    assert np.abs(ct + nt - y).max() <= 1
    clean = sf.read(p.clean.iat[0], dtype="float32")[0]
    assert np.abs(ct - np.trunc(clean * res.gain.iat[0] * 32767)).max() <= 1
    # Quiet rows keep their gain of 1 under "rescale".
    assert (s.render(p.iloc[1:], clipping="rescale").gain == 1).all()

    rec = s.render(p, clipping="error", on_error="record")
    assert list(rec.status) == ["failed", "written", "written"]
    assert "sp0" in rec.error.iat[0] and "dBFS" in rec.error.iat[0]
    with pytest.raises(ValueError, match=r"out/sp0_.*dBFS"):
        s.render(loud, clipping="error")


# ------------------------------------------------------------ plan files

FALSE = [False, "False", "false", "0", 0, 0.0, np.False_]
TRUE = [True, "True", "true", "1", 1, 1.0, np.True_]


def test_flag_cells_mean_what_they_say(corpus, tmp_path):
    s = synth(corpus, "out")
    p = s.plan("increment", seed=3)
    flags = np.arange(len(p)) % 5 == 2
    m = s.render(p.assign(silent=flags))
    expected = [Path(o).read_bytes() for o in p.output]
    assert m.silent.tolist() == flags.tolist()
    forms = [[(TRUE if f else FALSE)[k] for f in flags] for k in range(len(TRUE))]
    mixed = [(TRUE if f else FALSE)[i % len(TRUE)] for i, f in enumerate(flags)]
    # A hand-edited plan file: one 0 among "False"/"True" texts once made
    # every row noise-only (a text counts as true).
    edited = tmp_path / "edited.csv"
    p.assign(silent=["True" if f else "False" for f in flags]).to_csv(edited, index=False)
    text = edited.read_text().replace(",False,", ",0,", 1)
    edited.write_text(text)
    for given in forms + [mixed, pd.read_csv(edited).silent.tolist()]:
        m = s.render(p.assign(silent=given))
        assert m.silent.tolist() == flags.tolist(), given
        assert [Path(o).read_bytes() for o in p.output] == expected


def test_rows_without_a_noise_may_leave_the_snr_empty(corpus):
    s = synth(corpus, "out")
    p = s.plan(add_clean=True)
    copies = (p.noise == "").to_numpy()
    assert copies[:3].all() and not copies[3:].any()
    for empty in ("", None):
        given = pd.Series([empty] * 3 + p.snr[3:].astype(int).tolist(), dtype=object)
        m = s.render(p.assign(snr=given))
        assert m.status.eq("written").all() and m.snr[:3].isna().all()
    # A text stays refused there too.
    with pytest.raises(TypeError, match=r"'snr' \(row 1\) holds '5': SNR values must be numbers"):
        s.render(p.assign(snr=pd.Series([""] + ["5"] + [0] * (len(p) - 2), dtype=object)))


ODD_NAMES = ["a\rb", "c\nd", "e,f", 'g"h', "i\r\nj", " k\r"]


def test_names_with_line_breaks_survive_a_plan_file(corpus, tmp_path):
    s = synth(corpus, "out")
    p = s.plan("increment", seed=3)
    p["output"] = [str(corpus / "out" / f"{ODD_NAMES[i % 6]}{i}.wav") for i in range(len(p))]
    # Written and read as the README shows.
    p.to_csv(tmp_path / "plan.csv", index=False, quoting=csv.QUOTE_NONNUMERIC)
    back = pd.read_csv(tmp_path / "plan.csv")
    pd.testing.assert_frame_equal(back.assign(noise=back.noise.fillna("")), p)
    s.render(back)
    manifest = pd.read_csv(corpus / "out" / "manifest.csv")
    assert manifest.output.tolist() == p.output.tolist()
    assert all(Path(o).is_file() for o in p.output)


def test_command_line_plan_keeps_names_with_line_breaks(tmp_path, write_wave):
    from vantor.cli import main
    from vantor.records import read_plan

    for i, name in enumerate(ODD_NAMES):
        write_wave(f"clean/{name}.wav", seconds=0.2, seed=i)
    write_wave("noise/hum.wav", seconds=0.3, seed=9)
    run = tmp_path / "run.yaml"
    run.write_text("clean: clean\nnoise: noise\noutput: out\nsnr: [0, 5]\nmode: increment\nseed: 3\n")
    assert main(["plan", str(run), "-o", str(tmp_path / "plan.csv")]) == 0
    plan, _ = read_plan(tmp_path / "plan.csv")
    assert len(plan) == 12 and {Path(c).stem for c in plan.clean} == set(ODD_NAMES)
    assert main(["render", str(tmp_path / "plan.csv")]) == 0
    made = {p.name for p in (tmp_path / "out").iterdir() if p.suffix == ".wav"}
    assert made == {Path(o).name for o in plan.output}


# ------------------------------------------------------------- bad input


def cell(plan, column, row, value, rest=None):
    """``plan`` with one cell set to ``value`` (and, with ``rest``, the others
    of its column to ``rest``); pandas picks the column's type."""
    values = plan[column].tolist() if rest is None else [rest] * len(plan)
    values[row] = value
    return plan.assign(**{column: values})


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda s, p: s.plan("Regular"), ValueError, "mode"),
        (lambda s, p: s.plan(noise_offset="middle"), ValueError, "noise_offset"),
        (lambda s, p: s.plan(snr_level="peak"), ValueError, "snr_level"),
        (lambda s, p: s.plan(seed=1.5), TypeError, "seed"),
        (lambda s, p: s.plan(seed="7"), TypeError, "seed"),
        (lambda s, p: s.plan(sead=1), TypeError, "sead"),
        (lambda s, p: s.plan(rdn_choice=2.5), TypeError, "rdn_choice"),
        (lambda s, p: s.plan(is_silence=True, p_silence="often"), TypeError, "p_silence"),
        (lambda s, p: setattr(s, "snrRatio", [0, None]) or s.plan(), TypeError, "^snrRatio holds None"),
        (lambda s, p: setattr(s, "snrRatio", ["5"]) or s.plan(), TypeError, "^snrRatio holds '5'"),
        (lambda s, p: s.render(p.assign(seed=1.5)), ValueError, "'seed'"),
        (lambda s, p: s.render(p.assign(noise_offset="start")), ValueError, "'noise_offset'"),
        (lambda s, p: s.render(p.assign(snr="loud")), TypeError, "'snr' \\(row 0\\) holds 'loud'"),
        (lambda s, p: s.render(p, resume="no"), TypeError, "resume"),
        (lambda s, p: s.render(p, targets=1), TypeError, "targets"),
        (lambda s, p: s.render(p, shards=(0, 2)), TypeError, "shards"),
        (lambda s, p: s.render(p.drop(columns=["snr", "seed"])), ValueError, "'snr', 'seed'"),
        (lambda s, p: s.render(p.assign(snr_level="loud")), ValueError, "snr_level"),
        # One bad cell is named by its column, its row (from 0) and its value.
        (
            lambda s, p: s.render(cell(p, "silent", 1, "yes", "False")),
            ValueError,
            r"'silent' \(row 1\) holds 'yes': use",
        ),
        (lambda s, p: s.render(cell(p, "silent", 2, 2)), ValueError, r"'silent' \(row 2\) holds 2: use True/False"),
        (lambda s, p: s.render(cell(p, "silent", 0, None, 0.0)), ValueError, r"'silent' \(row 0\) holds nan"),
        (lambda s, p: s.render(cell(p, "snr", 2, None)), ValueError, r"'snr' \(row 2\) holds nan: an SNR must be a fi"),
        (lambda s, p: s.render(cell(p, "noise_offset", 1, 2.5)), ValueError, r"'noise_offset' \(row 1\) holds 2.5"),
        (
            lambda s, p: s.render(cell(p, "noise_offset", 2, -1)),
            ValueError,
            r"'noise_offset' \(row 2\) holds -1: an off",
        ),
        (lambda s, p: s.render(cell(p, "seed", 1, "7")), ValueError, r"'seed' \(row 1\) holds '7': a whole number"),
        (lambda s, p: s.render(cell(p, "snr_level", 2, "Power")), ValueError, r"'snr_level' \(row 2\) holds 'Power'"),
        (lambda s, p: s.render(cell(p, "clean", 1, None)), ValueError, r"'clean' \(row 1\) holds nan: a file path"),
        (lambda s, p: s.render(cell(p, "noise", 2, 5)), ValueError, r"'noise' \(row 2\) holds 5: a file path"),
        (
            lambda s, p: s.render(cell(p, "seed", 1, "7" * 500)),
            ValueError,
            r"'seed' \(row 1\) holds '7{76}\.\.\.: a whole",
        ),
        (lambda s, p: s.render(list(p.output)), TypeError, "plan"),
        (lambda s, p: s.render(p, shard=(3, 3)), ValueError, "shard"),
        (lambda s, p: s.render(p, shard=(-1, 3)), ValueError, "shard"),
        (lambda s, p: s.render(p, shard="0/3"), ValueError, "shard"),
        (lambda s, p: s.render(p, on_error="ignore"), ValueError, "on_error"),
        (lambda s, p: s.render(p, clipping="soft"), ValueError, "clipping"),
        (
            lambda s, p: s.render(p.assign(output=[str(Path(c).parent / f"x{i}.wav") for i, c in enumerate(p.clean)])),
            ValueError,
            "input folder",
        ),
    ],
)
def test_bad_input_is_refused_before_anything_is_written(corpus, call, error, match):
    s = synth(corpus, "out")
    p = s.plan()
    with pytest.raises(error, match=match) as e:
        call(s, p)
    assert "\n" not in str(e.value)
    assert not (corpus / "out").exists()
    assert sorted(os.listdir(corpus / "clean")) == ["sp0.wav", "sp1.wav", "sp2.wav"]


@pytest.mark.parametrize(
    "value, yaml, error, words",
    [
        (float("nan"), ".nan", ValueError, "an SNR must be a finite number of dB"),
        (float("-inf"), "-.inf", ValueError, "an SNR must be a finite number of dB"),
        (None, "null", TypeError, "SNR values must be numbers"),
        ("5", "'5'", TypeError, "SNR values must be numbers"),
    ],
)
def test_every_way_in_refuses_an_snr_alike(corpus, value, yaml, error, words):
    from vantor.cli import read_run_file

    tail = f"holds {value!r}: {words}"
    s = synth(corpus, "out", (0, value))
    for call in (s.syn, s.plan):
        with pytest.raises(error, match=re.escape(f"snrRatio {tail}")):
            call()
    p = synth(corpus, "out", (0, 5)).plan("increment")
    p["snr"] = pd.Series([0] * 3 + [value] + [5] * (len(p) - 4), dtype=object)
    with pytest.raises(error, match=re.escape(f"plan column 'snr' (row 3) {tail}")):
        s.render(p)
    run = corpus / "run.yaml"
    run.write_text(f"clean: clean\nnoise: noise\noutput: out\nsnr: [0, {yaml}]\n")
    with pytest.raises(error, match=re.escape(f"{run}: key 'snr' {tail}")):
        read_run_file(run)
    assert not (corpus / "out").exists()


def test_snrs_every_way_in_accepts(corpus):
    from vantor.cli import read_run_file

    s = synth(corpus, "out", (-2.5, np.int64(3), True))
    jobs = s.plan("increment")
    assert jobs.snr.tolist()[:3] == [-2.5, 3.0, 1.0]
    assert jobs.output.str.rsplit("_", n=1).str[1].tolist()[:3] == ["n2.5.wav", "3.0dB.wav", "1.0dB.wav"]
    assert s.render(jobs).status.eq("written").all()
    run = corpus / "run.yaml"
    run.write_text("clean: clean\nnoise: noise\noutput: out\nsnr: [-2.5, 3, 1.0e+400]\n")
    with pytest.raises(ValueError, match="holds inf"):
        read_run_file(run)


@pytest.mark.parametrize("bad", ["corrupt", "empty", "silent"])
def test_a_bad_input_fails_its_row(corpus, bad):
    path = corpus / "clean" / "sp1.wav"
    if bad == "corrupt":
        path.write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunkjunkjunk")
    else:
        sf.write(path, np.zeros(0 if bad == "empty" else 4000), 16000, subtype="PCM_16")
    s = synth(corpus, "out")
    p = s.plan("increment")
    m = s.render(p, on_error="record")
    failed = m.status == "failed"
    assert list(m.clean[failed].unique()) == [str(path)]
    assert failed.sum() == 6 and (m.status[~failed] == "written").all()
    assert all(str(path) in e for e in m.error[failed])
    # Messages hold commas and quotes: the file keeps them whole.
    on_disk = pd.read_csv(corpus / "out" / "manifest.csv", keep_default_na=False)
    assert list(on_disk.error) == list(m.error)
    assert not any(Path(o).exists() for o in m.output[failed])

    for f in Path(corpus / "out").glob("*.wav"):
        f.unlink()
    with pytest.raises(Exception, match="sp1"):
        s.render(p)
    written = list(Path(corpus / "out").glob("*.wav"))
    assert written and all(f.stat().st_size == 44 + 2 * sf.info(f).frames for f in written)
