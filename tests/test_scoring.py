"""AudioEvaluate with chosen metrics: the scores against the reference
packages, NaN cells with reasons, per-file rows, cached baselines, the PESQ
process pool, and bad input."""

import math
import pickle
import re
import sys
import warnings

import numpy as np
import pytest
import soundfile as sf

from vantor import Scorena, scoring
from vantor.Scorena import AudioEvaluate

from conftest import speechlike

pd = pytest.importorskip("pandas")
pystoi = pytest.importorskip("pystoi")
separation = pytest.importorskip("mir_eval.separation")
pesq = pytest.importorskip("pesq")
wavfile = pytest.importorskip("scipy.io.wavfile")
soxr = pytest.importorskip("soxr")

RATE = 16000
ALL = ["PESQ", "PESQ-NB", "STOI", "ESTOI", "SDR", "SI-SDR"]


def textbook_si_sdr(ref, est):
    ref = ref - ref.mean()
    est = est - est.mean()
    target = np.dot(est, ref) / np.dot(ref, ref) * ref
    noise = est - target
    return 10 * np.log10(np.dot(target, target) / np.dot(noise, noise))


def reference_scores(clean, degraded):
    """Every metric by the reference packages on the same samples."""
    fs, x = wavfile.read(clean)
    y = wavfile.read(degraded)[1]
    xf, yf = x / 32768.0, y / 32768.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sdr = separation.bss_eval_sources(x.reshape(1, -1), y.reshape(1, -1))[0][0]
    out = {
        "STOI": pystoi.stoi(x, y, fs, extended=False),
        "ESTOI": pystoi.stoi(x, y, fs, extended=True),
        "SDR": sdr,
        "SI-SDR": textbook_si_sdr(x.astype(float), y.astype(float)),
        "PESQ": pesq.pesq(16000, xf, yf, "wb"),
    }
    x8, y8 = (pesq_samples(p, 8000) for p in (clean, degraded))
    out["PESQ-NB"] = pesq.pesq(8000, x8, y8, "nb")
    return out


def pesq_samples(path, rate):
    """What PESQ is given: float32, channels averaged, soxr HQ to its rate."""
    x, fs = sf.read(path, dtype="float32", always_2d=True)
    x = x.mean(axis=1)
    return x if fs == rate else soxr.resample(x, fs, rate, "HQ")


TOLERANCE = {  # float64 throughout; PESQ: the package itself on the same float32 samples
    "STOI": 1e-10,
    "ESTOI": 1e-10,
    "SDR": 1e-6,
    "SI-SDR": 1e-9,
    "PESQ": 1e-6,
    "PESQ-NB": 1e-6,
}


@pytest.mark.parametrize("snr_db, offset", [(-20, 0.0), (0, 0.0), (19, 0.0), (21, 0.0), (80, 0.0), (10, 5.0)])
def test_si_sdr_is_the_textbook_formula(snr_db, offset):
    # both ways of summing (one pass below 20 dB and small means, centred
    # passes otherwise) against numpy's projection
    x = speechlike(3 * RATE + 5, 1) + offset
    noise = np.random.default_rng(2).standard_normal(x.size)
    y = 0.7 * x + noise * np.std(0.7 * x) * 10 ** (-snr_db / 20)
    assert abs(Scorena._si_sdr(x, y) - textbook_si_sdr(x, y)) < 1e-9
    assert abs(Scorena._si_sdr(x, y) - snr_db) < 0.5


@pytest.mark.parametrize("rate", [8000, 11025, 22050, 48000])
def test_stoi_and_estoi_are_pystoi_at_any_rate(triples, rate):
    # pystoi resamples to 10 kHz itself: the native measures must follow it
    clean, noisy, enhanced = triples(count=1, rate=rate)
    ev = AudioEvaluate(clean, noisy, metrics=["ESTOI", "STOI"])
    ev.eval("m", enhanced)
    row = ev.get_scores().iloc[0]
    x = wavfile.read(clean[0])[1]
    for side, degraded in (("Baseline", noisy[0]), ("Enhance", enhanced[0])):
        y = wavfile.read(degraded)[1]
        assert abs(row[f"{side}-ESTOI"] - pystoi.stoi(x, y, rate, extended=True)) < 1e-10
        assert abs(row[f"{side}-STOI"] - pystoi.stoi(x, y, rate, extended=False)) < 1e-10


@pytest.mark.parametrize("rate, channels", [(8000, 1), (44100, 1), (48000, 2)])
def test_pesq_of_other_rates_and_channels_is_the_package_on_soxr_hq(triples, rate, channels):
    clean, noisy, enhanced = triples(count=1, seconds=1.5, rate=rate, channels=channels)
    ev = AudioEvaluate(clean, noisy, metrics=["PESQ", "PESQ-NB"])
    ev.eval("m", enhanced)
    row = ev.get_scores().iloc[0]
    assert row["error"] == ""
    for metric, (fs, mode) in (("PESQ", (16000, "wb")), ("PESQ-NB", (8000, "nb"))):
        ref = pesq_samples(clean[0], fs)
        for side, degraded in (("Baseline", noisy[0]), ("Enhance", enhanced[0])):
            want = pesq.pesq(fs, ref, pesq_samples(degraded, fs), mode)
            assert abs(row[f"{side}-{metric}"] - want) < 1e-6, (metric, side)


def test_every_metric_matches_its_reference_per_file(triples, monkeypatch):
    Setora = pytest.importorskip("vantor.Setora")
    monkeypatch.setitem(Setora.CoreConfig.device, "cpu_cores", 2)  # PESQ on the pool
    clean, noisy, enhanced = triples(count=3)
    order = ["SI-SDR", "PESQ", "STOI", "PESQ-NB", "ESTOI", "SDR"]
    ev = AudioEvaluate(clean, noisy, metrics=order)
    assert ev.metrics == tuple(order) and list(ev.score_dict) == ["Enh_method"] + order
    ev.eval("m", list(reversed(enhanced)))
    scores = ev.get_scores()
    assert list(scores.columns) == ["method", "wave"] + [f"{s}-{m}" for m in order for s in ("Baseline", "Enhance")] + [
        "error"
    ]
    assert list(scores["wave"]) == ["s0.wav", "s1.wav", "s2.wav"] and set(scores["error"]) == {""}
    for i, row in scores.iterrows():
        base, enh = reference_scores(clean[i], noisy[i]), reference_scores(clean[i], enhanced[i])
        for m in order:
            assert abs(row[f"Baseline-{m}"] - base[m]) < TOLERANCE[m], m
            assert abs(row[f"Enhance-{m}"] - enh[m]) < TOLERANCE[m], m
    df = ev.get_df()
    assert list(df.columns) == ["Enh_method"] + order and list(df["Enh_method"]) == ["m", "Baseline"]
    for m in order:
        assert df[m][0] == round(scores[f"Enhance-{m}"].mean(), 4)
        assert df[m][1] == round(scores[f"Baseline-{m}"].mean(), 4)


def test_pesq_runs_in_helpers_kept_across_calls(triples, monkeypatch):
    Setora = pytest.importorskip("vantor.Setora")
    clean, noisy, enhanced = triples(count=3, seconds=1.5)
    want = pesq.pesq(16000, pesq_samples(clean[0], 16000), pesq_samples(enhanced[0], 16000), "wb")
    monkeypatch.setattr(pesq, "pesq", lambda *a: pytest.fail("PESQ ran in the calling process"))
    results, pids = [], []
    for cores in (1, 2, 2):
        monkeypatch.setitem(Setora.CoreConfig.device, "cpu_cores", cores)
        ev = AudioEvaluate(clean, noisy, metrics=["PESQ", "PESQ-NB"])
        ev.eval("m", enhanced)
        results.append(ev.get_scores())
        pids.append(sorted(h.proc.pid for h in scoring._helpers().idle))
    pd.testing.assert_frame_equal(results[0], results[1])
    assert len(pids[1]) >= 2 and pids[2] == pids[1]  # the second call found its helpers alive
    assert results[0]["Enhance-PESQ"][0] == want


def test_a_crash_in_the_pesq_package_costs_its_pair_only(triples, tmp_path):
    # More than about 50 speech bursts in one clip overrun the package's
    # utterance table: the helper process dies of a segmentation fault.
    clean, noisy, enhanced = triples(count=2, seconds=1.0, rate=8000)
    x = speechlike(60 * 8000, 7)  # a burst every 0.87 s
    long = [tmp_path / d / "long.wav" for d in ("lc", "ln", "le")]
    for level, p in zip((0.0, 0.05, 0.01), long):
        p.parent.mkdir()
        sf.write(p, x + level * np.random.default_rng(3).standard_normal(x.size), 8000, subtype="PCM_16")
    ev = AudioEvaluate([clean[0], long[0], clean[1]], [noisy[0], long[1], noisy[1]], metrics=["PESQ-NB", "STOI"])
    ev.eval("m", [enhanced[0], long[2], enhanced[1]])
    s = ev.get_scores().set_index("wave")
    crashed = "the pesq package crashed (killed by SIGSEGV)"
    assert s.loc["long.wav", "error"] == (
        f"Baseline-PESQ-NB: {crashed}: '{long[1]}' against '{long[0]}'; "
        f"Enhance-PESQ-NB: {crashed}: '{long[2]}' against '{long[0]}'"
    )
    assert not s.drop("long.wav")[["Baseline-PESQ-NB", "Enhance-PESQ-NB"]].isna().any(axis=None)
    assert s.loc["long.wav", "Enhance-STOI"] > 0.9
    assert ev.get_df().attrs["left_out"] == [
        f"m PESQ-NB: 1 of 3 left out: {crashed} (1)",
        f"Baseline PESQ-NB: 1 of 3 left out: {crashed} (1)",
    ]


def test_unmeasurable_pairs_are_nan_with_reasons_and_left_out_of_means(triples, tmp_path):
    clean, noisy, enhanced = triples(count=3, seconds=2.0)
    sf.write(clean[1], np.zeros(2 * RATE), RATE, subtype="PCM_16")  # silent reference
    sf.write(enhanced[2], np.zeros(2 * RATE), RATE, subtype="PCM_16")  # silent estimate
    short = [tmp_path / d / "short.wav" for d in ("c", "n", "e")]  # 100 samples
    for i, p in enumerate(short):
        p.parent.mkdir()
        sf.write(p, speechlike(100, 9) + 0.01 * i, RATE, subtype="PCM_16")
    ev = AudioEvaluate(clean + [short[0]], noisy + [short[1]], metrics=["STOI", "ESTOI", "SDR", "SI-SDR"])
    ev.eval("m", enhanced + [short[2]])
    s = ev.get_scores().set_index("wave")
    assert not s.loc["s0.wav"].drop(["method", "error"]).isna().any() and s.loc["s0.wav", "error"] == ""
    for m in ("STOI", "ESTOI", "SDR", "SI-SDR"):
        assert math.isnan(s.loc["s1.wav", f"Baseline-{m}"]) and math.isnan(s.loc["s1.wav", f"Enhance-{m}"])
    assert "Baseline-SDR: silent reference" in s.loc["s1.wav", "error"]
    assert "Baseline-SI-SDR: silent reference" in s.loc["s1.wav", "error"]
    assert "Baseline-STOI: silent reference" in s.loc["s1.wav", "error"]
    assert s.loc["s2.wav", "error"] == "Enhance-SDR: silent estimate; Enhance-SI-SDR: silent estimate"
    assert "Enhance-STOI" not in s.loc["s2.wav", "error"]  # STOI of silence is a score
    assert "Baseline-STOI: too short: 100 samples at 16000 Hz" in s.loc["short.wav", "error"]
    assert not math.isnan(s.loc["short.wav", "Baseline-SDR"])
    # a method's mean leaves out its rows with a NaN cell on either side; the
    # Baseline is every measured baseline, whatever the method's files hold
    assert ev.score_dict["SDR"] == [round(s["Enhance-SDR"][["s0.wav", "short.wav"]].mean(), 4)]
    assert ev.base_scores["SDR"] == pytest.approx(s["Baseline-SDR"][["s0.wav", "s2.wav", "short.wav"]].mean())
    assert ev.get_df().attrs["left_out"] == [
        "m STOI: 2 of 4 left out: silent reference (1), too short (1)",
        "m ESTOI: 2 of 4 left out: silent reference (1), too short (1)",
        "m SDR: 2 of 4 left out: silent reference (1), silent estimate (1)",
        "m SI-SDR: 2 of 4 left out: silent reference (1), silent estimate (1)",
        "Baseline STOI: 2 of 4 left out: silent reference (1), too short (1)",
        "Baseline ESTOI: 2 of 4 left out: silent reference (1), too short (1)",
        "Baseline SDR: 1 of 4 left out: silent reference (1)",
        "Baseline SI-SDR: 1 of 4 left out: silent reference (1)",
    ]


def test_pesq_pairs_it_cannot_measure_are_nan_with_the_package_reason(triples, tmp_path):
    clean, noisy, enhanced = triples(count=2, seconds=1.0)
    sf.write(clean[1], np.zeros(RATE), RATE, subtype="PCM_16")  # no utterance to find
    short = [tmp_path / d / "short.wav" for d in ("c", "n", "e")]  # under the quarter second it needs
    for i, p in enumerate(short):
        p.parent.mkdir()
        sf.write(p, speechlike(1000, 9) + 0.01 * i, RATE, subtype="PCM_16")
    ev = AudioEvaluate(clean + [short[0]], noisy + [short[1]], metrics=["PESQ", "SI-SDR"])
    ev.eval("m", enhanced + [short[2]])
    s = ev.get_scores().set_index("wave")
    assert s.loc["s1.wav", "error"].startswith(
        "Baseline-PESQ: No utterances detected; Enhance-PESQ: No utterances detected; "
    )
    assert s.loc["short.wav", "error"] == (
        "Baseline-PESQ: Buffer needs to be at least 1/4 of a second long; "
        "Enhance-PESQ: Buffer needs to be at least 1/4 of a second long"
    )
    assert s["Baseline-PESQ"].isna().tolist() == [False, True, True] and s.loc["short.wav", "Enhance-SI-SDR"] > 0
    assert ev.score_dict["PESQ"] == [round(s.loc["s0.wav", "Enhance-PESQ"], 4)]
    assert ev.base_scores["PESQ"] == s.loc["s0.wav", "Baseline-PESQ"]


def test_lengths_that_differ_are_a_reason_not_an_abort(triples):
    clean, noisy, enhanced = triples(count=2, seconds=2.0)
    data, _ = sf.read(enhanced[0], dtype="int16")
    sf.write(enhanced[0], data[:-1], RATE, subtype="PCM_16")
    ev = AudioEvaluate(clean, noisy, metrics=["STOI", "SI-SDR"])
    ev.eval("m", enhanced)
    err = ev.get_scores()["error"]
    assert err[0] == (
        "Enhance-STOI: length differs: 31999 frames against the reference's 32000 frames; "
        "Enhance-SI-SDR: length differs: 31999 frames against the reference's 32000 frames"
    )
    assert err[1] == ""


def test_baselines_are_measured_once_per_evaluator(triples, monkeypatch):
    clean, noisy, enhanced = triples(count=3)
    measured = []
    real = Scorena._score_pairs
    monkeypatch.setattr(
        Scorena, "_score_pairs", lambda sets, *a, **k: measured.append([len(d) for _, d in sets]) or real(sets, *a, **k)
    )
    ev = AudioEvaluate(clean, noisy, metrics=["STOI", "SDR"])
    ev.eval("one", enhanced)
    first = ev.base_scores
    ev.eval("two", enhanced)
    assert measured == [[2, 2, 2], [1, 1, 1]] and ev.base_scores == first
    # a rewritten noisy file is measured again
    x, _ = sf.read(noisy[1], dtype="int16")
    sf.write(noisy[1], x[::-1], RATE, subtype="PCM_16")
    ev.eval("three", enhanced)
    assert measured[-1] == [1, 2, 1] and ev.base_scores != first
    assert list(ev.get_scores()["method"]) == ["one"] * 3 + ["two"] * 3 + ["three"] * 3


QUALITY = ["CSIG", "CBAK", "COVL", "SSNR", "LSD"]


def test_composites_and_lsd_are_the_native_cores_fed_wideband_pesq(triples):
    clean, noisy, enhanced = triples(count=2)
    ev = AudioEvaluate(clean, noisy, metrics=QUALITY)
    ev.eval("m", enhanced)
    scores = ev.get_scores().set_index("wave")
    assert list(ev.get_df().columns) == ["Enh_method", *QUALITY]
    assert not any(c.endswith(("PESQ", "LLR", "WSS")) for c in scores.columns)
    for side, degraded in ((scoring.BASE, noisy), (scoring.ENH, enhanced)):
        for c, d in zip(clean, degraded):
            ((parts, why),) = Scorena._quality_pairs([(c, [d])], ["SSNR", "LLR", "WSS", "LSD"])
            wb = pesq.pesq(16000, *(pesq_samples(p, 16000) for p in (c, d)), "wb")
            want = dict(zip(["CSIG", "CBAK", "COVL"], Scorena._composite_scores(wb, parts[1], parts[2], parts[0])))
            want.update(SSNR=parts[0], LSD=parts[3])
            row = scores.loc[c.name]
            assert why == ("",) * 4 and row["error"] == ""
            for m in QUALITY:
                assert row[side + m] == pytest.approx(want[m], abs=1e-6), (side, m, c.stem)
    # the enhanced files are the cleaner ones
    assert (scores[scoring.ENH + "CSIG"] > scores[scoring.BASE + "CSIG"]).all()
    assert (scores[scoring.ENH + "LSD"] < scores[scoring.BASE + "LSD"]).all()


def test_composite_takes_the_first_reason_of_its_inputs(triples):
    clean, noisy, enhanced = triples(count=1)
    y, _ = sf.read(enhanced[0])
    y[7] = np.nan
    sf.write(enhanced[0], y, RATE, subtype="FLOAT")
    (row,) = scoring.score_chunk([(clean[0], enhanced[0])], ["COVL", "SSNR"])
    (shown,) = scoring.score_chunk([(clean[0], enhanced[0])], ["PESQ"])
    assert list(row) == ["reference", "degraded", "COVL", "SSNR", "error"]
    assert math.isnan(row["COVL"]) and math.isnan(row["SSNR"])
    # the hidden PESQ's reason comes first among the composite's inputs
    assert row["error"].split("; ")[0] == shown["error"].replace("PESQ:", "COVL:", 1)
    assert row["error"].split("; ")[1].startswith("SSNR: file holds NaN/inf samples")


def test_missing_pesq_package_warns_naming_the_extra(triples, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "pesq", None)
    clean, noisy, enhanced = triples(count=1)
    ev = AudioEvaluate(clean, noisy, metrics=["PESQ", "STOI", "CSIG", "PESQ-NB", "CBAK", "COVL"])
    err = capsys.readouterr().err
    assert err.count("[Warning]") == 1 and "vantor[pesq]" in err
    assert ev.metrics == ("STOI",) and list(ev.score_dict) == ["Enh_method", "STOI"]
    ev.eval("m", enhanced)
    assert list(ev.get_df().columns) == ["Enh_method", "STOI"]


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda c, n, e: (c[:2], n, {}), ValueError, "clean_list has 2 files, noisy_list 3"),
        (lambda c, n, e: (c, n, {"metrics": ["STOI", "MOS"]}), ValueError, "metrics: unknown metric 'MOS'"),
        (lambda c, n, e: (c, n, {"metrics": "STOI"}), TypeError, "metrics: give a sequence"),
        (lambda c, n, e: (c, n, {"metrics": []}), ValueError, "metrics: name at least one"),
        (lambda c, n, e: (c, n, {"metrics": ["SDR", "SDR"]}), ValueError, "SDR named twice"),
        (lambda c, n, e: (c, [n[0], 7, n[2]], {}), TypeError, r"noisy_list\[1\] is int 7, not a path"),
        (lambda c, n, e: ([], [], {}), ValueError, "noisy_list is empty"),
        (lambda c, n, e: (None, n, {}), TypeError, "clean_list: give a list of files"),
    ],
)
def test_bad_construction_is_one_line_naming_the_argument(triples, make, error, message):
    clean, noisy, enhanced = triples(count=3, seconds=0.5)
    c, n, kw = make(clean, noisy, enhanced)
    kw.setdefault("metrics", ["SDR"])
    with pytest.raises(error, match=message) as info:
        AudioEvaluate(c, n, **kw)
    assert "\n" not in str(info.value)


@pytest.mark.parametrize(
    "damage, error, message",
    [
        (lambda e: e[:2], ValueError, "enhanced_list has 2 files, noisy_list 3"),
        (lambda e: e[:2] + [e[0].with_name("zz.wav")], ValueError, "no file with the stem 's2' of noisy_list"),
        (lambda e: e[:2] + [3.5], TypeError, r"enhanced_list\[2\] is float"),
        (lambda e: e[:2] + [e[2].with_name("gone") / "s2.wav"], FileNotFoundError, "gone"),
    ],
)
def test_bad_eval_records_nothing(triples, damage, error, message):
    clean, noisy, enhanced = triples(count=3, seconds=0.5)
    ev = AudioEvaluate(clean, noisy, metrics=["SDR", "SI-SDR"])
    ev.eval("good", enhanced)
    before = (
        ev.enhanced_list,
        {k: list(v) for k, v in ev.score_dict.items()},
        dict(ev.base_scores),
        len(ev.get_scores()),
    )
    with pytest.raises(error, match=message):
        ev.eval("bad", damage(enhanced))
    assert before == (ev.enhanced_list, ev.score_dict, ev.base_scores, len(ev.get_scores()))


def test_text_paths_and_iterators_are_lists_of_files_with_chosen_metrics(triples):
    clean, noisy, enhanced = triples(count=2, seconds=0.5)
    ev = AudioEvaluate([str(p) for p in clean], [str(p) for p in noisy], metrics=["SI-SDR"])
    ev.eval("m", [str(p) for p in reversed(enhanced)])
    assert ev.enhanced_list == [str(p) for p in enhanced]
    # a glob or generator is read once, not used up by the first eval
    ev = AudioEvaluate(iter(clean), (p for p in noisy), metrics=["SI-SDR"])
    assert ev.clean_list == clean and ev.noisy_list == noisy
    ev.eval("a", enhanced)
    ev.eval("b", iter(enhanced))
    assert list(ev.get_scores()["method"]) == ["a", "a", "b", "b"]


def test_score_chunk_runs_anywhere_and_gives_plain_rows(triples):
    clean, noisy, enhanced = triples(count=2, seconds=1.0)
    fn = pickle.loads(pickle.dumps(scoring.score_chunk))
    pairs = [(clean[0], noisy[0]), (clean[0], enhanced[0]), (clean[1], enhanced[1])]
    rows = fn(pairs, ["SI-SDR", "PESQ"])
    assert [list(r) for r in rows] == [["reference", "degraded", "SI-SDR", "PESQ", "error"]] * 3
    assert rows[1]["degraded"] == str(enhanced[0])
    for (ref, deg), row in zip(pairs, rows):
        want = reference_scores(ref, deg)
        assert abs(row["SI-SDR"] - want["SI-SDR"]) < 1e-9 and abs(row["PESQ"] - want["PESQ"]) < 1e-6


# --------------------------------------------------- the specified mode too


def test_default_mode_keeps_per_file_rows(triples):
    clean, noisy, enhanced = triples(count=2, seconds=1.0)
    ev = AudioEvaluate(clean, noisy)
    ev.eval("m", enhanced)
    s = ev.get_scores()
    assert list(s.columns) == [
        "method",
        "wave",
        "Baseline-STOI",
        "Enhance-STOI",
        "Baseline-SDR",
        "Enhance-SDR",
        "error",
    ]
    assert s["Baseline-STOI"].mean() == pytest.approx(ev.base_stoi, abs=1e-12)
    assert s["Enhance-SDR"].mean() == pytest.approx(ev.score_dict["SDR"][0], abs=1e-4)


def test_default_mode_pairing_warnings(triples, capsys, tmp_path):
    clean, noisy, enhanced = triples(count=3, seconds=0.5)
    ev = AudioEvaluate(clean[:2], noisy)
    ev.eval("m", enhanced)
    assert "[Warning] 1 noisy file not scored: the clean list is shorter" in capsys.readouterr().err
    twin = tmp_path / "twin" / "s0.wav"
    twin.parent.mkdir()
    twin.write_bytes(noisy[0].read_bytes())
    ev = AudioEvaluate(clean, [noisy[0], twin, noisy[2]])
    ev.eval("m", [enhanced[0], enhanced[2], enhanced[0].with_name("x.wav")])
    assert "[Warning] 1 enhanced file paired twice and 1 not scored" in capsys.readouterr().err


@pytest.mark.parametrize(
    "case, error, message",
    [
        ("text", TypeError, r"^enhanced_list\[0\] is a str, not a path object"),
        ("short", ValueError, r"^'.*c\.wav' is too short to score: 100 samples at 16000 Hz"),
    ],
)
def test_default_mode_clear_errors(triples, tmp_path, case, error, message):
    clean, noisy, enhanced = triples(count=1, seconds=0.5)
    if case == "text":
        enhanced = [str(p) for p in enhanced]
    else:
        clean, noisy, enhanced = ([tmp_path / d / "c.wav"] for d in ("x", "y", "z"))
        for i, p in enumerate(clean + noisy + enhanced):
            p.parent.mkdir()
            sf.write(p, speechlike(100, i), RATE, subtype="PCM_16")
    ev = AudioEvaluate(clean, noisy)
    with pytest.raises(error, match=message):
        ev.eval("m", enhanced)


# ------------------------------------------------------- manifests and plots


def write_manifest(path, lists, snrs, status=None, targets=True):
    clean, noisy, _ = lists
    rows = {
        "output": [str(p) for p in noisy],
        "clean": "/corpus/x.wav",
        "noise": [f"/noise/n{i}.wav" for i in range(len(noisy))],
        "snr": snrs,
        "status": status or ["written"] * len(noisy),
        "error": "",
    }
    if targets:
        rows["clean_target"] = [str(p) for p in clean]
        rows["noise_target"] = ""
    pd.DataFrame(rows).to_csv(path, index=False)


def test_from_manifest_scores_written_rows_with_snr_and_noise(triples, tmp_path, capsys):
    lists = triples(count=4, seconds=1.0)
    manifest = tmp_path / "manifest.csv"
    write_manifest(manifest, lists, [-5, 0, 5, 10], status=["written", "skipped", "failed", "written"])
    ev = AudioEvaluate.from_manifest(manifest, metrics=["SI-SDR"])
    assert "[Warning] 1 manifest rows not scored: 1 not written" in capsys.readouterr().err
    assert ev.noisy_list == [lists[1][i] for i in (0, 1, 3)] and ev.clean_list == [lists[0][i] for i in (0, 1, 3)]
    ev.eval("m", [lists[2][i] for i in (0, 1, 3)])
    s = ev.get_scores()
    assert list(s.columns)[-3:] == ["error", "snr", "noise"]
    assert list(s["snr"]) == [-5.0, 0.0, 10.0] and list(s["noise"]) == [
        "/noise/n0.wav",
        "/noise/n1.wav",
        "/noise/n3.wav",
    ]
    assert s.groupby("snr")["Enhance-SI-SDR"].mean().index.tolist() == [-5.0, 0.0, 10.0]


@pytest.mark.parametrize(
    "change, error, message",
    [
        ("no_targets", ValueError, "has no column clean_target; render with targets=True"),
        ("all_failed", ValueError, "has no written row with a clean target"),
        ("not_a_path", TypeError, "path: give the manifest's file path"),
    ],
)
def test_from_manifest_bad_input(triples, tmp_path, change, error, message):
    lists = triples(count=2, seconds=0.5)
    manifest = tmp_path / "manifest.csv"
    write_manifest(
        manifest,
        lists,
        [0, 5],
        targets=change != "no_targets",
        status=["failed", "failed"] if change == "all_failed" else None,
    )
    with pytest.raises(error, match=message):
        AudioEvaluate.from_manifest(3 if change == "not_a_path" else manifest)


def test_from_a_real_render(tmp_path, monkeypatch):
    Mixara = pytest.importorskip("vantor.Mixara")
    monkeypatch.chdir(tmp_path)
    for d in ("clean", "noise"):
        (tmp_path / d).mkdir()
    for i in range(2):
        sf.write(tmp_path / "clean" / f"u{i}.wav", speechlike(RATE, i), RATE, subtype="PCM_16")
    sf.write(
        tmp_path / "noise" / "hum.wav", 0.05 * np.random.default_rng(3).standard_normal(RATE), RATE, subtype="PCM_16"
    )
    syn = Mixara.Synthesizer("clean", "noise", "out", (0, 10))
    syn.render(syn.plan("increment", seed=1), targets=True)
    ev = AudioEvaluate.from_manifest(tmp_path / "out" / "manifest.csv", metrics=["SI-SDR"])
    ev.eval("unchanged", ev.noisy_list)
    s = ev.get_scores()
    assert sorted(s["snr"]) == [0.0, 0.0, 10.0, 10.0]
    # the clean targets are the clean signal as mixed: SI-SDR of the mixture is its SNR
    assert np.allclose(s["Baseline-SI-SDR"], s["snr"], atol=0.2)


def test_plot_is_a_figure_that_saves_headless(triples, tmp_path):
    from matplotlib.colors import to_rgb

    lists = triples(count=4, seconds=1.0)
    write_manifest(tmp_path / "m.csv", lists, [0, 0, 5, 5])
    ev = AudioEvaluate.from_manifest(tmp_path / "m.csv", metrics=["STOI", "SI-SDR"])
    with pytest.raises(ValueError, match="nothing scored yet; call eval first"):
        ev.plot()
    ev.eval("a", lists[2])
    ev.eval("b", lists[1])  # the noisy files again: no improvement
    fig = ev.plot()
    top, bottom = fig.axes[:2], fig.axes[2:]
    assert [a.get_title() for a in top] == ["STOI", "SI-SDR"] and len(bottom) == 2
    assert [t.get_text() for t in top[0].get_xticklabels()] == ["Baseline", "a", "b"]
    line_b = bottom[1].get_lines()[1]
    assert list(line_b.get_xdata()) == [0.0, 5.0] and np.allclose(line_b.get_ydata(), 0.0)
    # one legend for the figure, beneath it, in the colours of the boxes
    (legend,) = fig.legends
    assert [t.get_text() for t in legend.get_texts()] == ["a", "b"]
    assert top[0].patches[2].get_facecolor()[:3] == pytest.approx(to_rgb(line_b.get_color()))
    fig.savefig(tmp_path / "scores.png")
    assert (tmp_path / "scores.png").read_bytes()[:4] == b"\x89PNG"
    assert len(ev.plot(metrics=["SI-SDR"]).axes) == 2
    with pytest.raises(ValueError, match="PESQ not scored by this evaluator"):
        ev.plot(metrics=["PESQ"])


def test_plot_says_when_a_box_has_nothing_measured(triples):
    clean, noisy, enhanced = triples(count=2, seconds=1.0)
    for p in clean:
        sf.write(p, np.zeros(RATE), RATE, subtype="PCM_16")
    ev = AudioEvaluate(clean, noisy, metrics=["SI-SDR"])
    ev.eval("m", enhanced)
    (ax,) = ev.plot().axes
    assert [t.get_text() for t in ax.texts] == ["nothing\nmeasured"] * 2
    assert not ev.plot().legends  # no input SNR row, no legend


def test_plot_without_matplotlib_warns_naming_the_extra(triples, monkeypatch, capsys):
    clean, noisy, enhanced = triples(count=1, seconds=0.5)
    ev = AudioEvaluate(clean, noisy, metrics=["SI-SDR"])
    ev.eval("m", enhanced)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    assert ev.plot() is None
    assert "vantor[plot]" in capsys.readouterr().err


# --------------------------------------------- scores never silently wrong


def test_nan_and_inf_samples_are_named_in_every_metric(triples):
    clean, noisy, enhanced = triples(count=3)
    for path, at in ((enhanced[0], 100), (clean[2], 5)):
        y, _ = sf.read(path)
        y[at] = np.inf if at == 5 else np.nan
        sf.write(path, y, RATE, subtype="FLOAT")
    ev = AudioEvaluate(clean, noisy, metrics=ALL)
    ev.eval("m", enhanced)
    s = ev.get_scores()
    assert s["error"][0] == "; ".join(f"Enhance-{m}: file holds NaN/inf samples: '{enhanced[0]}'" for m in ALL)
    assert s["error"][2] == "; ".join(
        f"{side}-{m}: reference holds NaN/inf samples: '{clean[2]}'" for m in ALL for side in ("Baseline", "Enhance")
    )
    assert s["error"][1] == "" and not s.iloc[1].drop(["method", "wave", "error"]).isna().any()
    lines = ev.get_df().attrs["left_out"]
    assert lines[: len(ALL)] == [
        f"m {m}: 2 of 3 left out: file holds NaN/inf samples (1), reference holds NaN/inf samples (1)" for m in ALL
    ]
    assert lines[len(ALL) :] == [f"Baseline {m}: 1 of 3 left out: reference holds NaN/inf samples (1)" for m in ALL]


def test_infinite_scores_are_kept_and_said(triples, capsys):
    clean, noisy, _ = triples(count=2)
    ev = AudioEvaluate(clean, noisy, metrics=["SI-SDR", "STOI"])
    ev.eval("self", clean)
    assert ev.get_scores()["Enhance-SI-SDR"].tolist() == [math.inf, math.inf]
    df = ev.get_df()
    assert df["SI-SDR"][0] == math.inf and df["STOI"][0] == 1.0
    assert df.attrs["left_out"] == ["self SI-SDR: 2 of 2 scored inf, so the mean is inf"]
    assert "self SI-SDR: 2 of 2 scored inf" in capsys.readouterr().out


def test_the_baseline_is_the_same_whatever_the_order_of_methods(triples, tmp_path):
    clean, noisy, enhanced = triples(count=3)
    short = []
    for p in enhanced:
        q = tmp_path / "short" / p.name
        q.parent.mkdir(exist_ok=True)
        sf.write(q, sf.read(p, dtype="int16")[0][:-256], RATE, subtype="PCM_16")
        short.append(q)
    reports = []
    for order in (("short", "good"), ("good", "short")):
        ev = AudioEvaluate(clean, noisy, metrics=["PESQ", "STOI", "SI-SDR"])
        for name in order:
            ev.eval(name, {"short": short, "good": enhanced}[name])
        reports.append(ev.get_df().set_index("Enh_method"))
    pd.testing.assert_frame_equal(reports[0].sort_index(), reports[1].sort_index())
    assert not reports[0].loc["Baseline"].isna().any()
    assert reports[0].loc["short", ["STOI", "SI-SDR"]].isna().all()
    assert "short STOI: 3 of 3 left out: length differs (3)" in reports[0].attrs["left_out"]


@pytest.mark.parametrize("length", ["trim", "pad"])
def test_length_modes_measure_the_cut_or_padded_pair(triples, length, capsys):
    clean, noisy, enhanced = triples(count=2)
    y, _ = sf.read(enhanced[0], dtype="int16")
    sf.write(enhanced[0], y[:-300], RATE, subtype="PCM_16")
    ev = AudioEvaluate(clean, noisy, metrics=["SI-SDR", "STOI", "PESQ"], length=length)
    ev.eval("m", enhanced)
    s = ev.get_scores()
    assert s["error"].tolist() == ["", ""]
    x, e = sf.read(clean[0])[0], sf.read(enhanced[0])[0]
    if length == "trim":
        x = x[: e.size]
    else:
        e = np.pad(e, (0, x.size - e.size))
    assert s["Enhance-SI-SDR"][0] == pytest.approx(textbook_si_sdr(x, e), abs=1e-9)
    assert s["Enhance-STOI"][0] == pytest.approx(pystoi.stoi(x, e, RATE), abs=1e-10)
    done = "cut to the shorter" if length == "trim" else "the shorter extended with zeros"
    assert f"m: 1 of 2 enhanced files differ in length from their reference: {done}" in capsys.readouterr().out
    assert ev.get_df().attrs["left_out"] == [f"m: 1 of 2 enhanced files differ in length from their reference: {done}"]


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"metrics": ["STOI"], "length": "cut"}, "length: expected 'error', 'trim' or 'pad', got 'cut'"),
        ({"metrics": ["STOI"], "length": None}, "length: expected 'error', 'trim' or 'pad', got None"),
        ({"length": "trim"}, "length: only used with metrics=[...]"),
    ],
)
def test_bad_length_is_refused_naming_it(triples, kw, message):
    clean, noisy, _ = triples(count=1)
    with pytest.raises(ValueError) as e:
        AudioEvaluate(clean, noisy, **kw)
    assert str(e.value) == message


class ElsewhereExecutor:
    """Runs each chunk from another working folder, as a remote worker does."""

    def __init__(self, folder):
        self.folder = folder

    def submit(self, fn, *args):
        import concurrent.futures
        import os

        here, fut = os.getcwd(), concurrent.futures.Future()
        os.chdir(self.folder)
        try:
            fut.set_result(fn(*args))
        except BaseException as e:
            fut.set_exception(e)
        finally:
            os.chdir(here)
        return fut


def test_relative_paths_reach_executors_absolute(triples, tmp_path, monkeypatch):
    clean, noisy, enhanced = triples(count=2)
    monkeypatch.chdir(tmp_path)
    rel = [[p.relative_to(tmp_path) for p in lst] for lst in (clean, noisy, enhanced)]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    ev = AudioEvaluate(rel[0], rel[1], metrics=["SI-SDR", "PESQ"], executor=ElsewhereExecutor(elsewhere))
    ev.eval("m", rel[2])
    here = AudioEvaluate(clean, noisy, metrics=["SI-SDR", "PESQ"])
    here.eval("m", enhanced)
    pd.testing.assert_frame_equal(ev.get_scores(), here.get_scores())


def test_forked_pool_workers_start_their_own_pesq_helpers(triples):
    import concurrent.futures
    import multiprocessing

    clean, noisy, enhanced = triples(count=3, seconds=1.0)
    here = AudioEvaluate(clean, noisy, metrics=["PESQ"])
    here.eval("m", enhanced)  # this process's helpers are up before the fork
    fork = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=fork) as pool:
        ev = AudioEvaluate(clean, noisy, metrics=["PESQ"], executor=pool, chunk_size=1)
        ev.eval("m", enhanced)
    pd.testing.assert_frame_equal(ev.get_scores(), here.get_scores())
    again = AudioEvaluate(clean, noisy, metrics=["PESQ"])
    again.eval("m", enhanced)  # the parent's helpers still answer their own caller
    pd.testing.assert_frame_equal(again.get_scores(), here.get_scores())


# ------------------------------------------------------------- vantor eval


@pytest.fixture
def cli_lists(triples, tmp_path):
    clean, noisy, enhanced = triples(count=2)
    y, _ = sf.read(enhanced[1])
    y[7] = np.nan
    sf.write(enhanced[1], y, RATE, subtype="FLOAT")
    return ["--clean", str(clean[0].parent), "--noisy", str(noisy[0].parent), "--method", f"m={enhanced[0].parent}"]


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--metrics", ""], "argument --metrics: metrics: name at least one of"),
        (["--metrics", " , "], "argument --metrics: metrics: name at least one of"),
        (["--scores", "{tmp}/no/s.csv"], "argument --scores: no folder {tmp}/no"),
        (["--plot", "{tmp}/no/p.png"], "argument --plot: no folder {tmp}/no"),
        (["--scores", "{tmp}"], "argument --scores: {tmp} is a folder; give a file name"),
        (["--length", "trim"], "argument --length: needs --metrics"),
    ],
)
def test_eval_command_refuses_before_scoring(cli_lists, tmp_path, capsys, extra, message):
    from vantor import cli

    extra = [a.format(tmp=tmp_path) for a in extra]
    assert cli.main(["eval", *cli_lists, *extra]) == 2
    out, err = capsys.readouterr()
    assert message.format(tmp=tmp_path) in err and "Evaluate" not in out


def test_eval_command_prints_the_report_its_gaps_and_a_summary(cli_lists, tmp_path, capsys):
    from vantor import cli

    scores = tmp_path / "s.csv"
    args = ["eval", *cli_lists, "--metrics", "STOI,SI-SDR", "--length", "pad", "--scores", str(scores)]
    # a plot format matplotlib does not know fails after the report was printed and the scores written
    assert cli.main([*args, "--plot", str(tmp_path / "p.nope")]) == 1
    out, err = capsys.readouterr()
    table = out[out.index("Enh_method") :]
    assert table.splitlines()[1].split()[0] == "m" and table.splitlines()[2].split()[0] == "Baseline"
    assert "m STOI: 1 of 2 left out: file holds NaN/inf samples (1)" in table
    assert len(pd.read_csv(scores)) == 2
    assert cli.main(args) == 0
    err = capsys.readouterr().err
    summary = err.strip().splitlines()[-1]
    assert re.fullmatch(r"2 rows: 1 written, 0 skipped, 1 failed in [\d.]+ s, [\d.]+ files/s, \d+ B", summary)


def test_eval_command_prints_composite_and_lsd_columns(cli_lists, capsys):
    from vantor import cli

    assert cli.main(["eval", *cli_lists, "--metrics", "CSIG,LSD"]) == 0
    out = capsys.readouterr().out
    table = out[out.index("Enh_method") :].splitlines()
    assert table[0].split() == ["Enh_method", "CSIG", "LSD"]
    assert [line.split()[0] for line in table[1:3]] == ["m", "Baseline"]
    assert all(float(v) == float(v) for v in table[2].split()[1:3])
