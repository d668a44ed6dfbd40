"""Synthesizer.syn_extra_mode: noises mixed with background noises first,
then every clean file with the enlarged noise set."""

import os
from pathlib import Path

import numpy as np
import pytest

from vantor.Mixara import Synthesizer

from conftest import read_pcm, write_signal
from mixref import make_corpus, reference_mix


@pytest.fixture
def setup(tmp_path, monkeypatch):
    """Works in tmp_path/work so that "tmp_mixed" lands there."""
    clean, noise = make_corpus(tmp_path, ["sp01.wav", "sp02.wav"], ["babble.wav", "street.wav"])
    for i, name in enumerate(["car.wav", "rain.wav"]):
        write_signal(tmp_path / "bg" / name, 0.12, rate=48000, seed=50 + i, scale=0.3)
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    s = Synthesizer(clean, noise, "out", (0,))
    s.cleanWaves = sorted(s.cleanWaves)
    s.noiseWaves = sorted(s.noiseWaves)
    return s, tmp_path / "bg"


def test_one_clean_two_noises_one_background(setup):
    s, bg = setup
    s.cleanWaves = s.cleanWaves[:1]
    jobs = s.syn_extra_mode(bg / "car.wav", 5)  # a single file is accepted, and a bare number
    assert [Path(j[0]).name for j in jobs] == [
        "sp01_babble_car_5dB_0dB.wav",
        "sp01_street_car_5dB_0dB.wav",
        "sp01_babble_0dB.wav",
        "sp01_street_0dB.wav",
        "sp01_car_0dB.wav",
    ]
    assert [Path(j[2]) for j in jobs[:2]] == [
        Path("tmp_mixed/babble_car_5dB.wav"),
        Path("tmp_mixed/street_car_5dB.wav"),
    ]
    assert s.synWavesList is jobs
    assert not Path("tmp_mixed").exists()
    assert sorted(os.listdir("out")) == sorted([Path(j[0]).name for j in jobs] + ["sp01_n0.wav"])


def test_two_stages_mix_what_the_reference_mixes(setup):
    s, bg = setup
    s.snrRatio = (-5, 0, 5)
    jobs = s.syn_extra_mode(bg, (5,))
    # M = 2 * 2 * 1 mixtures + 2 noises + 2 backgrounds = 8; 2 * 8 * 3 = 48 jobs
    # and round(48 * 0.02) = 1 silence job.
    assert len(jobs) == 49 and Path(jobs[-1][0]).name.endswith("_n00.wav") and jobs[-1][3] == 0
    assert len(os.listdir("out")) == len({j[0] for j in jobs}) + 2
    assert not Path("tmp_mixed").exists()
    # The chain by hand: stage 1 mixture of babble + car at 5 dB, then sp02 with it at -5 dB.
    job = next(j for j in jobs if Path(j[0]).name == "sp02_babble_car_5dB_n5.wav")
    reference_mix("mix1.wav", s.noiseWaves[0], bg / "car.wav", 5)
    reference_mix("ref.wav", s.cleanWaves[1], "mix1.wav", -5)
    got, want = read_pcm(job[0])[1].astype(int), read_pcm("ref.wav")[1]
    assert np.abs(got - want).max() <= 1


def test_names_for_negative_background_snr_and_arguments(setup):
    s, bg = setup
    s.cleanWaves = s.cleanWaves[:1]
    s.noiseWaves = s.noiseWaves[:1]
    jobs = s.syn_extra_mode(background_path=bg / "rain.wav", background_snr=-3)
    assert Path(jobs[0][2]).name == "babble_rain_n3.wav"
    with pytest.raises(AssertionError, match="^type error: snr_ratio can't be str$"):
        s.syn_extra_mode(bg, "5")
    with pytest.raises(AssertionError, match=f"^Error input {bg / 'none'}$"):
        s.syn_extra_mode(bg / "none")


def test_output_folder_is_replaced_without_warning_but_guarded(setup, capsys, tmp_path):
    s, bg = setup
    s.cleanWaves = s.cleanWaves[:1]
    Path("out").mkdir()
    Path("out/old.wav").write_text("old")
    s.syn_extra_mode(bg / "car.wav")
    assert not Path("out/old.wav").exists() and "[Warning]" not in capsys.readouterr().err
    s.noisyPath = Path(".")
    with pytest.raises(ValueError, match="working directory"):
        s.syn_extra_mode(bg / "car.wav")
    s.noisyPath = bg
    with pytest.raises(ValueError, match="holds the input file"):
        s.syn_extra_mode(bg / "car.wav")
    assert len(os.listdir(bg)) == 2


def test_nothing_is_deleted_for_text_snrs_or_folders_tmp_mixed_would_take(setup):
    s, bg = setup
    s.cleanWaves = s.cleanWaves[:1]
    Path("out").mkdir()
    Path("out/old.wav").write_text("old")
    for background_snr, snrs in ((["5"], (0,)), (5, ["0"])):
        s.snrRatio = snrs
        with pytest.raises(TypeError, match="SNR values must be numbers"):
            s.syn_extra_mode(bg, background_snr)
    assert Path("out/old.wav").exists() and not Path("tmp_mixed").exists()
    s.snrRatio = (0,)
    # tmp_mixed is deleted at the end: an output folder in it would vanish.
    for out in ("tmp_mixed", "tmp_mixed/out", Path.cwd() / "tmp_mixed" / "a" / ".." / "b"):
        s.noisyPath = Path(out)
        with pytest.raises(ValueError, match="lies inside it"):
            s.syn_extra_mode(bg / "car.wav")
        assert not Path("tmp_mixed").exists()


def user_folder():
    Path("tmp_mixed").mkdir()
    Path("tmp_mixed/mine.txt").write_text("mine")


def user_file():
    Path("tmp_mixed").write_text("a file")


def user_link():
    Path("elsewhere").mkdir()
    Path("elsewhere/mine.txt").write_text("mine")
    Path("tmp_mixed").symlink_to("elsewhere")


@pytest.mark.parametrize(
    "make, err, match",
    [
        (user_folder, ValueError, "vantor did not make it"),
        (user_file, FileExistsError, "tmp_mixed"),
        (user_link, ValueError, "symbolic link"),
    ],
)
def test_a_tmp_mixed_vantor_did_not_make_stops_the_call_before_anything_is_written(setup, make, err, match):
    s, bg = setup
    Path("out").mkdir()
    Path("out/old.wav").write_text("old")
    make()
    with pytest.raises(err, match=match):
        s.syn_extra_mode(bg / "car.wav")
    assert os.listdir("out") == ["old.wav"]
    assert Path("tmp_mixed/mine.txt" if make is not user_file else "tmp_mixed").exists()


def test_own_tmp_mixed_is_removed_on_failure_and_ctrl_c(setup):
    import signal
    import threading
    import time

    s, bg = setup
    # A folder in the place of a stage 2 output: the run fails after stage 1.
    Path("out/sp01_babble_0dB.wav").mkdir(parents=True)
    with pytest.raises(OSError, match="sp01_babble_0dB.wav"):
        s.syn_extra_mode(bg)
    assert not Path("tmp_mixed").exists()
    Path("out/sp01_babble_0dB.wav").rmdir()

    # A stage 1 long enough for the signal to land in it: a Ctrl-C that
    # lands in a Python finaliser instead is dropped by Python itself.
    for i in range(1500):
        write_signal(bg / f"more{i:04d}.wav", 0.05, seed=200 + i)

    def interrupt():
        while not Path("tmp_mixed").exists():
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        s.syn_extra_mode(bg)
    t.join()
    assert not Path("tmp_mixed").exists()


def test_tmp_mixed_of_a_running_or_killed_run(setup, tmp_path):
    import signal
    import subprocess
    import sys
    import time

    s, bg = setup
    for i in range(1500):  # a first stage still running when it is looked at
        write_signal(bg / f"more{i:04d}.wav", 0.05, seed=200 + i)
    code = (
        f"from vantor.Mixara import Synthesizer\n"
        f"s = Synthesizer({str(tmp_path / 'clean')!r}, {str(tmp_path / 'noise')!r}, 'other', (0, 5, 10))\n"
        f"s.syn_extra_mode({str(bg)!r})\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        while not Path("tmp_mixed").exists():
            assert child.poll() is None
            time.sleep(0.001)
        with pytest.raises(ValueError, match="another run that is still going uses it"):
            s.syn_extra_mode(bg / "car.wav")
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait()
    assert Path("tmp_mixed").exists()  # what a killed run leaves behind
    keep = write_signal("tmp_mixed/keep.wav", 0.1, seed=9)
    s.noiseWaves = [keep]
    with pytest.raises(ValueError, match="holds the input file"):
        s.syn_extra_mode(bg / "car.wav")
    assert keep.exists()
    keep = keep.rename("keep.wav")
    s.noiseWaves = [keep]
    assert len(s.syn_extra_mode(bg / "car.wav")) == 2 * 3
    assert not Path("tmp_mixed").exists()
