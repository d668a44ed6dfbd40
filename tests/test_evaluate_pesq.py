"""PESQ through the reference program (a fake one here) and through pypesq."""

import math
import platform
import stat
import sys
import types

import numpy as np
import pytest
import soundfile as sf

from vantor import Scorena
from vantor.Scorena import AudioEvaluate

pytest.importorskip("pandas")

FAKE = r"""#!/bin/sh
# Logs its arguments one per line, then prints a score chosen by the degraded file's name.
log="$(dirname "$0")/calls.log"
echo "argc=$#" >> "$log"
for a in "$@"; do echo "arg=$a" >> "$log"; done
case "$3" in
  *noisy*) echo "P.862 Prediction (Raw MOS, MOS-LQO):  = 1.500	1.250" ;;
esac
case "$3" in
  *quiet*) ;;
  *junk*) echo "Error: file too short" ;;
  *noisy*) echo "Prediction : PESQ_MOS = 1.5" ;;
  *) printf 'header line\nlabel = with = signs = 2.874\r\n' ;;
esac
"""


@pytest.fixture
def windows(monkeypatch, tmp_path):
    """A non-Linux host with a fake ./pesq.exe in a fresh working directory."""
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    monkeypatch.chdir(tmp_path)
    exe = tmp_path / "pesq.exe"
    exe.write_text(FAKE)
    exe.chmod(exe.stat().st_mode | stat.S_IXUSR)
    return tmp_path


def files(root, names):
    out = []
    for name in names:
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        sf.write(p, np.full(800, 0.25), 8000, subtype="PCM_16")
        out.append(p)
    return out


def calls(root):
    return (root / "calls.log").read_text().splitlines()


@pytest.mark.parametrize(
    "output, expected",
    [
        (b"label = 2.874\n", 2.874),
        (b"a = b = 3.5", 3.5),  # only the text after the last "= "
        (b"x = 1e-1\r\n", 0.1),
        (b"first = 1.0\nlast = +.5  \n", 0.5),  # the last line counts
        (b"x = 1.0\n\n", math.nan),  # ... even when it is empty
        (b"x = 1.0 2.0\n", math.nan),
        (b"x = nan\n", math.nan),
        (b"x = inf\n", math.nan),
        (b"x = 1_0\n", math.nan),
        (b"error message\n", math.nan),
        (b"", None),
    ],
)
def test_score_line_parsing(output, expected):
    got = Scorena._parse_pesq_output(output)
    if expected is None or not math.isnan(expected):
        assert got == expected
    else:
        assert math.isnan(got)


def test_pesq_scores_through_the_program(windows, capsys):
    root = windows
    clean = files(root, ["clean/a.wav", "clean/b.wav"])
    noisy = files(root, ["noisy/a.wav", "noisy/b.wav"])
    enhanced = files(root, ["enh/a.wav", "enh/b.wav"])
    ev = AudioEvaluate(clean, noisy)
    assert ev.pesq_status
    ev.stoi_status = ev.sdr_status = False
    ev.eval("m", enhanced)
    assert (ev.base_pesq, ev.score_dict["PESQ"]) == (1.5, [2.874])
    out = capsys.readouterr().out
    assert "==== Evaluate PESQ ====" in out and "pesq_mean:\nBaseline-PESQ" in out
    log = calls(root)
    assert log[:4] == ["argc=3", "arg=+16000", f"arg={clean[0]}", f"arg={noisy[0]}"]  # 8 kHz files too
    assert ev.score_dict == {"Enh_method": ["m"], "PESQ": [2.874], "STOI": [], "SDR": []}


def test_unparsed_rows_are_left_out_of_both_means(windows):
    root = windows
    clean = files(root, ["c/a.wav", "c/b.wav"])
    noisy = files(root, ["noisy/a.wav", "noisy/b.wav"])
    enhanced = files(root, ["e/a.wav", "e/junk b.wav"])
    ev = AudioEvaluate(clean, noisy)
    ev.enhanced_list = enhanced
    assert ev._AudioEvaluate__pesq_score() == (1.5, 2.874)
    assert len(calls(root)) == 4 * 4  # the unparsed triple still ran both measurements


def test_names_with_blanks_and_shell_characters_pass_intact(windows):
    root = windows
    odd = "x; touch PWNED $(touch PWNED2) `id` 'q' \"d\" & b.wav"
    clean = files(root, [f"clean dir/{odd}"])
    noisy = files(root, [f"noisy dir/{odd}"])
    enhanced = files(root, [f"enh dir/{odd}"])
    ev = AudioEvaluate(clean, noisy)
    ev.stoi_status = ev.sdr_status = False
    ev.eval("m", enhanced)
    assert ev.score_dict["PESQ"] == [2.874]
    assert calls(root)[4:8] == ["argc=3", "arg=+16000", f"arg={clean[0]}", f"arg={enhanced[0]}"]
    assert not list(root.rglob("PWNED*"))


def test_program_found_at_construction_is_the_one_run(windows, tmp_path_factory, monkeypatch):
    root = windows
    clean, noisy, enhanced = (files(root, [f"{d}/a.wav"]) for d in ("c", "noisy", "e"))
    ev = AudioEvaluate(clean, noisy)
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    (elsewhere / "pesq.exe").write_text("#!/bin/sh\necho 'x = 4.5'\n")
    (elsewhere / "pesq.exe").chmod(0o755)
    monkeypatch.chdir(elsewhere)
    ev.stoi_status = ev.sdr_status = False
    ev.eval("m", enhanced)
    assert ev.score_dict["PESQ"] == [2.874]


def test_silent_program_fails_the_call_and_records_nothing(windows):
    root = windows
    clean = files(root, ["c/a.wav"])
    noisy = files(root, ["noisy/a.wav"])
    enhanced = files(root, ["quiet/a.wav"])
    ev = AudioEvaluate(clean, noisy)
    ev.stoi_status = ev.sdr_status = False
    with pytest.raises(RuntimeError, match="printed nothing"):
        ev.eval("m", enhanced)
    assert ev.score_dict == {"Enh_method": [], "PESQ": [], "STOI": [], "SDR": []}


def test_pesq_v2_calls_pypesq_with_samples_as_stored(windows, monkeypatch, capsys):
    root = windows
    seen = []
    fake = types.ModuleType("pypesq")
    fake.pesq = lambda ref, deg, fs, mode: seen.append((ref, deg, fs, mode)) or float(len(seen))
    monkeypatch.setitem(sys.modules, "pypesq", fake)
    clean, noisy, enhanced = (files(root, [f"{d}/a.wav"]) for d in ("c", "noisy", "e"))
    ev = AudioEvaluate(clean, noisy)
    capsys.readouterr()
    ev.enhanced_list = enhanced
    assert ev._AudioEvaluate__pesq_score_v2() == (1.0, 2.0)
    ref, deg, fs, mode = seen[0]
    assert (fs, mode, ref.dtype, ref.shape) == (8000, "wb", np.int16, (800,))
    assert ref[0] == round(0.25 * 32767) or ref[0] == int(0.25 * 32768)
    out = capsys.readouterr().out
    assert "==== Evaluate PESQ ====" not in out and "pesq_mean:" in out


def test_pesq_v2_needs_pypesq(monkeypatch):
    monkeypatch.setitem(sys.modules, "pypesq", None)
    ev = AudioEvaluate([], [])
    ev.enhanced_list = []
    with pytest.raises(ImportError):
        ev._AudioEvaluate__pesq_score_v2()
