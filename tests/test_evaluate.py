"""AudioEvaluate: construction, pairing, scoring from files, the report, and
what a failing call leaves behind."""

import platform
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from vantor import Scorena
from vantor.Scorena import AudioEvaluate

pd = pytest.importorskip("pandas")
pystoi = pytest.importorskip("pystoi")
separation = pytest.importorskip("mir_eval.separation")
wavfile = pytest.importorskip("scipy.io.wavfile")

RATE = 16000


def reference_means(clean, noisy, enhanced, with_stoi=True):
    """What pystoi and mir_eval give on the files as scipy reads them."""
    stoi_b, stoi_e, sdr_b, sdr_e = [], [], [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for c, n, e in zip(clean, noisy, enhanced):
            fs, xc = wavfile.read(c)
            xn, xe = wavfile.read(n)[1], wavfile.read(e)[1]
            if with_stoi:
                stoi_b.append(pystoi.stoi(xc, xn, fs, extended=False))
                stoi_e.append(pystoi.stoi(xc, xe, fs, extended=False))
            r = xc.reshape(1, -1)
            sdr_b.append(separation.bss_eval_sources(r, xn.reshape(1, -1))[0][0])
            sdr_e.append(separation.bss_eval_sources(r, xe.reshape(1, -1))[0][0])
    return np.mean(stoi_b), np.mean(stoi_e), np.mean(sdr_b), np.mean(sdr_e)


# ------------------------------------------------------------- construction


def test_construction_on_linux_warns_and_has_no_pesq(monkeypatch, capsys):
    monkeypatch.setattr(platform, "system", lambda: "Linux")
    clean, noisy = ["c.wav"], [Path("n.wav")]
    ev = AudioEvaluate(noisy_list=noisy, clean_list=clean)
    assert "PESQ only run on Windows platform." in capsys.readouterr().err
    assert ev.enhanced_list is None and ev.clean_list is clean and ev.noisy_list is noisy
    assert (ev.sdr_status, ev.stoi_status, ev.pesq_status) == (True, True, False)
    assert ev.score_dict == {"Enh_method": [], "STOI": [], "SDR": []}
    assert list(vars(ev))[:7] == [
        "enhanced_list",
        "clean_list",
        "noisy_list",
        "sdr_status",
        "stoi_status",
        "pesq_status",
        "score_dict",
    ]
    with pytest.raises(AttributeError):
        ev.get_df()
    with pytest.raises(TypeError):
        AudioEvaluate(clean)


def test_construction_elsewhere_looks_for_pesq_exe(monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    monkeypatch.chdir(tmp_path)
    assert AudioEvaluate([], []).pesq_status is False
    (tmp_path / "pesq.exe").write_text("")
    ev = AudioEvaluate([], [])
    assert ev.pesq_status is True
    assert list(ev.score_dict) == ["Enh_method", "PESQ", "STOI", "SDR"]
    assert capsys.readouterr().err == ""


def test_only_audio_evaluate_is_exported():
    assert Scorena.__all__ == ["AudioEvaluate"]
    namespace = {}
    exec("from vantor.Scorena import *", namespace)
    assert [k for k in namespace if not k.startswith("__")] == ["AudioEvaluate"]


# ------------------------------------------------------------------- pairing


def test_pairing_by_stem(triples):
    clean, noisy, enhanced = triples(stems=("a", "b", "c"))
    ev = AudioEvaluate(clean, noisy)
    ev.eval("m", [enhanced[2], enhanced[0], enhanced[1]])
    assert ev.enhanced_list == enhanced


def test_pairing_edge_cases(tmp_path):
    ev = AudioEvaluate([], [Path("x/a.b.wav"), Path("x/p.wav"), Path("x/p.wav")])
    ev.stoi_status = ev.sdr_status = False  # pairing only
    e1, e2, e3 = Path("y/p.flac"), Path("y/a.b.wav"), Path("z/p.wav")
    ev.eval("m", (e1, e2, e3))
    # suffixes play no part; duplicate stems all take the first match
    assert ev.enhanced_list == [e2, e1, e1]


def test_pairing_failures_change_nothing(triples):
    clean, noisy, enhanced = triples(stems=("a", "b", "c"))
    ev = AudioEvaluate(clean, noisy)
    ev.eval("first", enhanced)
    before = (ev.enhanced_list, {k: list(v) for k, v in ev.score_dict.items()}, ev.base_stoi, ev.base_sdr)
    with pytest.raises(AssertionError, match="^Check number of files$"):
        ev.eval("m", enhanced[:2])
    with pytest.raises(ValueError, match="'c' is not in list"):
        ev.eval("m", enhanced[:2] + [enhanced[0].with_name("zzz.wav")])
    assert before == (ev.enhanced_list, ev.score_dict, ev.base_stoi, ev.base_sdr)


def test_count_check_is_an_assertion_skipped_under_O(triples, tmp_path):
    clean, noisy, enhanced = triples(stems=("a", "b"))
    code = textwrap.dedent(f"""
        from pathlib import Path
        from vantor.Scorena import AudioEvaluate
        ev = AudioEvaluate({[str(p) for p in clean]!r}, [Path(p) for p in {[str(p) for p in noisy]!r}])
        extra = [Path(p) for p in {[str(p) for p in enhanced]!r}] + [Path("/nowhere/q.wav")]
        ev.eval("m", extra)
        print("ROWS", ev.score_dict["Enh_method"])
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert "ROWS ['m']" in out.stdout, out.stderr


# ------------------------------------------------------------------- scoring


@pytest.mark.parametrize(
    "subtype, channels", [("PCM_16", 1), ("PCM_U8", 1), ("PCM_24", 1), ("FLOAT", 1), ("PCM_16", 2)]
)
def test_scores_match_the_packages_on_files_as_stored(triples, subtype, channels):
    clean, noisy, enhanced = triples(subtype=subtype, channels=channels, seconds=1.5)
    ev = AudioEvaluate(clean, noisy)
    if channels == 2:
        # the STOI measure rejects two-dimensional samples, as pystoi does
        with pytest.raises(ValueError, match="could not be broadcast"):
            ev.eval("m", enhanced)
        ev.stoi_status = False
        ev.eval("m", enhanced)
        _, _, sdr_b, sdr_e = reference_means(clean, noisy, enhanced, with_stoi=False)
        assert ev.base_sdr == pytest.approx(sdr_b, abs=1e-6)
        assert ev.score_dict["SDR"] == [round(sdr_e, 4)]
        return
    ev.eval("m", enhanced)
    stoi_b, stoi_e, sdr_b, sdr_e = reference_means(clean, noisy, enhanced)
    assert abs(ev.base_stoi - stoi_b) < 1e-5 and abs(ev.base_sdr - sdr_b) < 1e-6
    assert ev.score_dict["STOI"] == [pytest.approx(stoi_e, abs=1e-4)]
    assert ev.score_dict["SDR"] == [pytest.approx(sdr_e, abs=1e-4)]


@pytest.mark.parametrize("metrics", [None, ["SI-SDR"], ["PESQ"]])
@pytest.mark.parametrize("which", [1, 2])
def test_rates_differing_within_a_triple_fail_naming_the_file(triples, metrics, which):
    lists = triples(stems=("a", "b"))
    bad = lists[which][1]
    data, _ = sf.read(bad, dtype="int16")
    sf.write(bad, data, 8000, subtype="PCM_16")  # same samples, another rate
    ev = AudioEvaluate(lists[0], lists[1], metrics=metrics)
    with pytest.raises(ValueError, match=f"Sample rate differs within a triple: '{bad}' is at 8000 Hz"):
        ev.eval("m", lists[2])
    assert ev.score_dict["Enh_method"] == []


def test_shorter_clean_list_scores_fewer_triples(triples):
    clean, noisy, enhanced = triples(stems=("a", "b", "c"))
    ev = AudioEvaluate(clean[:2], noisy)
    ev.eval("m", enhanced)
    stoi_b, _, sdr_b, _ = reference_means(clean[:2], noisy[:2], enhanced[:2])
    assert abs(ev.base_stoi - stoi_b) < 1e-5 and abs(ev.base_sdr - sdr_b) < 1e-6


def test_pool_and_serial_give_the_same_rows(triples, monkeypatch):
    Setora = pytest.importorskip("vantor.Setora")
    clean, noisy, enhanced = triples(stems=[f"s{i}" for i in range(7)], seconds=0.8)
    results = []
    for cores in (1, 3):
        monkeypatch.setitem(Setora.CoreConfig.device, "cpu_cores", cores)
        ev = AudioEvaluate(clean, noisy)
        ev.eval("m", enhanced)
        results.append((ev.base_stoi, ev.base_sdr, ev.score_dict))
    assert results[0] == results[1]


def test_summary_lines_and_banners(triples, monkeypatch):
    calls = []
    for name in ("pur", "cya", "blu"):
        monkeypatch.setattr(Scorena, name, lambda text, name=name: calls.append((name, text)))
    clean, noisy, enhanced = triples(stems=("a",))
    ev = AudioEvaluate(clean, noisy)
    ev.eval("m", enhanced)
    assert [c[0] for c in calls] == ["pur", "cya", "pur", "cya"]
    assert calls[0][1] == "==== Evaluate STOI ====" and calls[2][1] == "==== Evaluate SDR ===="
    expected = pd.Series([ev.base_sdr, ev._AudioEvaluate__sdr_score()[1]], index=["Baseline-SDR", "Enhance-SDR"])
    assert calls[3][1] == "sdr_mean:\n" + str(expected)
    assert calls[1][1].startswith("stoi_mean:\nBaseline-STOI")


def test_measure_warnings_point_at_the_callers_line(triples):
    # 0.3 s leaves STOI fewer than 30 frames: it warns and records 1e-5.
    clean, noisy, enhanced = triples(stems=("a",), seconds=0.3)
    ev = AudioEvaluate(clean, noisy)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        ev.eval("m", enhanced)
        ev._AudioEvaluate__stoi_score()
    found = [w for w in seen if issubclass(w.category, RuntimeWarning) and "STFT frames" in str(w.message)]
    assert len(found) == 4  # baseline and enhanced, in eval and in the direct call
    assert {w.filename for w in found} == {__file__}


# -------------------------------------------------------------------- report


def test_report_rows_and_repeated_get_df(triples):
    clean, noisy, enhanced = triples(stems=("a", "b"))
    ev = AudioEvaluate(clean, noisy)
    ev.eval("one", enhanced)
    ev.eval("two", list(reversed(enhanced)))
    df = ev.get_df()
    assert list(df.columns) == ["Enh_method", "STOI", "SDR"]
    assert list(df["Enh_method"]) == ["one", "two", "Baseline"]
    assert list(df.index) == [0, 1, 2]
    assert df["STOI"].iloc[2] == np.round(ev.base_stoi, 4)
    assert list(ev.get_df()["Enh_method"]) == ["one", "two", "Baseline", "Baseline"]


def test_rounding_is_half_to_even_at_four_decimals(monkeypatch):
    ev = AudioEvaluate([], [])
    enhanced = [0.00025, -0.00025, 0.12345, 1.00005, 0.00015, float("nan")]
    values = iter([(0.5, v) for v in enhanced[:-1]] + [(5e-5, enhanced[-1])])
    monkeypatch.setattr(ev, "_AudioEvaluate__stoi_score", lambda: next(values), raising=False)
    monkeypatch.setattr(ev, "_AudioEvaluate__sdr_score", lambda: (1.0, 2.0), raising=False)
    for i in range(len(enhanced)):
        ev.eval(f"m{i}", [])
    got = ev.score_dict["STOI"]
    assert got[:3] == [0.0002, -0.0002, 0.1234]  # ties go to the even neighbour
    assert got[:-1] == [float(np.round(v, 4)) for v in enhanced[:-1]] and np.isnan(got[-1])
    assert ev.base_stoi == 5e-5
    assert ev.get_df()["STOI"].tolist()[-1] == 0.0


def test_zero_baseline_is_reported(monkeypatch):
    ev = AudioEvaluate([], [])
    monkeypatch.setattr(ev, "_AudioEvaluate__stoi_score", lambda: (0.0, 0.5), raising=False)
    monkeypatch.setattr(ev, "_AudioEvaluate__sdr_score", lambda: (float("nan"), 3.0), raising=False)
    ev.eval("m", [])
    df = ev.get_df()
    assert df["STOI"].tolist() == [0.5, 0.0]
    assert df["SDR"].tolist()[0] == 3.0 and np.isnan(df["SDR"].tolist()[1])


def test_a_mean_rounded_to_zero_keeps_its_sign(monkeypatch):
    ev = AudioEvaluate([], [])
    monkeypatch.setattr(ev, "_AudioEvaluate__stoi_score", lambda: (-1e-5, -4e-5), raising=False)
    monkeypatch.setattr(ev, "_AudioEvaluate__sdr_score", lambda: (4e-5, 1e-5), raising=False)
    ev.eval("m", [])
    df = ev.get_df()
    assert df["STOI"].tolist() == df["SDR"].tolist() == [0.0, 0.0]
    signs = [np.copysign(1.0, v) for v in df["STOI"].tolist() + df["SDR"].tolist()]
    assert signs == [-1.0, -1.0, 1.0, 1.0]


def test_no_measures_gives_empty_report():
    ev = AudioEvaluate([], [])
    ev.stoi_status = ev.sdr_status = False
    ev.eval("m", [])
    assert ev.score_dict == {"Enh_method": ["m"], "STOI": [], "SDR": []}
    assert (ev.base_pesq, ev.base_stoi, ev.base_sdr) == ([], [], [])
    assert ev.get_df() == []


def test_lists_and_labels_are_taken_as_given():
    ev = AudioEvaluate(clean_list=None, noisy_list=None)  # stored unchecked
    assert ev.clean_list is None and ev.noisy_list is None
    ev = AudioEvaluate([], [])
    ev.stoi_status = ev.sdr_status = False
    for label in (None, 3, ("a", 1)):
        ev.eval(label, [])
    assert ev.score_dict["Enh_method"] == [None, 3, ("a", 1)]


# ------------------------------------------------------ failures, no trace


def snapshot(ev):
    return (
        ev.enhanced_list,
        {k: list(v) for k, v in ev.score_dict.items()},
        getattr(ev, "base_stoi", "unset"),
        getattr(ev, "base_sdr", "unset"),
    )


@pytest.mark.parametrize(
    "damage, error, message",
    [
        ("missing", FileNotFoundError, "No such file"),
        ("not_audio", ValueError, "File format not understood"),
        ("directory", IsADirectoryError, "Is a directory"),
        ("short", Exception, r"x and y should have the same length,found \(16000,\) and \(15999,\)"),
        ("silent_clean", ValueError, "All the reference sources should be non-silent"),
        ("nul_in_name", ValueError, "embedded null byte"),  # never a shorter name's file
    ],
)
def test_failing_eval_records_nothing(triples, damage, error, message):
    clean, noisy, enhanced = triples(stems=("a", "b"))
    ev = AudioEvaluate(clean, noisy)
    ev.eval("good", enhanced)
    before = snapshot(ev)
    bad = enhanced[1]
    if damage == "missing":
        bad.unlink()
    elif damage == "not_audio":
        bad.write_text("not a wave file")
    elif damage == "directory":
        bad.unlink()
        bad.mkdir()
    elif damage == "short":
        data, _ = sf.read(bad, dtype="int16")
        sf.write(bad, data[:-1], RATE, subtype="PCM_16")
    elif damage == "silent_clean":
        ev.stoi_status = False
        sf.write(clean[1], np.zeros(RATE), RATE, subtype="PCM_16")
    elif damage == "nul_in_name":
        clean[1] = Path(f"{clean[1]}\0.wav")
    with pytest.raises(error, match=message) as info:
        ev.eval("bad", enhanced)
    notes = " ".join(getattr(info.value, "__notes__", []))
    assert "b.wav" in notes and str(clean[1]) in notes  # the pair is named
    assert snapshot(ev) == before
    assert list(ev.get_df()["Enh_method"]) == ["good", "Baseline"]


def test_first_eval_failing_leaves_no_baselines(triples):
    clean, noisy, enhanced = triples(stems=("a",))
    enhanced[0].unlink()
    ev = AudioEvaluate(clean, noisy)
    with pytest.raises(FileNotFoundError):
        ev.eval("m", enhanced)
    assert ev.enhanced_list is None and ev.score_dict["Enh_method"] == []
    with pytest.raises(AttributeError):
        ev.get_df()


def test_error_of_earliest_triple_is_reported_with_pool(triples, monkeypatch):
    Setora = pytest.importorskip("vantor.Setora")
    monkeypatch.setitem(Setora.CoreConfig.device, "cpu_cores", 2)
    clean, noisy, enhanced = triples(stems=[f"s{i}" for i in range(6)], seconds=0.5)
    enhanced[5].unlink()
    enhanced[2].write_text("junk")
    ev = AudioEvaluate(clean, noisy)
    with pytest.raises(ValueError, match="s2.wav"):
        ev.eval("m", enhanced)


@pytest.mark.parametrize("bad, side", [(2, "enhanced"), (0, "clean")])
def test_nan_or_inf_samples_are_named_and_counted(triples, bad, side):
    clean, noisy, enhanced = triples(subtype="FLOAT")
    target = (clean, noisy, enhanced)[bad][1]
    y, _ = sf.read(target)
    y[10], y[20] = np.nan, np.inf
    sf.write(target, y, RATE, subtype="FLOAT")
    ev = AudioEvaluate(clean, noisy)
    ev.eval("m", enhanced)
    s = ev.get_scores()
    who = "file" if side == "enhanced" else "reference"
    assert (
        s["error"][1] == f"STOI: {who} holds NaN/inf samples: '{target}'; SDR: {who} holds NaN/inf samples: '{target}'"
    )
    assert s["error"][0] == s["error"][2] == ""
    assert s[["Enhance-STOI", "Enhance-SDR"]].isna().sum().tolist() == [1, 1]
    reason = f"{who} holds NaN/inf samples (1)"
    # the printed means pair the rows: the Baseline leaves out what the method does
    base = reason if side == "clean" else "enhanced not measured (1)"
    assert ev.get_df().attrs["left_out"] == [
        f"m STOI: 1 of 3 left out: {reason}",
        f"m SDR: 1 of 3 left out: {reason}",
        f"Baseline STOI: 1 of 3 left out: {base}",
        f"Baseline SDR: 1 of 3 left out: {base}",
    ]
