"""Confidence intervals, paired comparisons, Markdown and HTML reports, and
the plot's layout for papers."""

import re
import sys

import numpy as np
import pytest
import soundfile as sf

from vantor.Scorena import AudioEvaluate

from conftest import speechlike

pd = pytest.importorskip("pandas")

RATE = 16000
SNRS = [-5, -5, -5, 10, 10, 10]


@pytest.fixture
def scored(tmp_path):
    """An evaluator built from a manifest of six files at -5 and 10 dB SNR, two
    noises, two methods ("half" and "third" of the noise left); with
    ``broken``, half's enhanced file 1 holds a NaN sample; ``snrs``: other
    input SNRs, one a file."""

    def make(broken=False, metrics=("SI-SDR", "STOI"), snrs=SNRS):
        rng = np.random.default_rng(7)
        lists = {d: [] for d in ("clean", "noisy", "half", "third")}
        for d in lists:
            (tmp_path / d).mkdir(exist_ok=True)
        rows = []
        for i, snr in enumerate(snrs):
            x = speechlike(RATE, i)
            noise = np.sqrt(np.mean(x**2)) / 10 ** (snr / 20) * rng.standard_normal(RATE)
            for d, y in (("clean", x), ("noisy", x + noise), ("half", x + 0.5 * noise), ("third", x + 0.3 * noise)):
                y = np.clip(y, -1, 1)
                if broken and d == "half" and i == 1:
                    y[100] = np.nan
                path = tmp_path / d / f"u{i}.wav"
                sf.write(path, y, RATE, subtype="FLOAT")
                lists[d].append(path)
            rows.append(
                {
                    "output": str(lists["noisy"][i]),
                    "clean": "/corpus/c.wav",
                    "noise": f"/noise/n{i % 2}.wav",
                    "snr": snr,
                    "status": "written",
                    "error": "",
                    "clean_target": str(lists["clean"][i]),
                    "noise_target": "",
                }
            )
        pd.DataFrame(rows).to_csv(tmp_path / "manifest.csv", index=False)
        ev = AudioEvaluate.from_manifest(tmp_path / "manifest.csv", metrics=list(metrics))
        ev.eval("half", lists["half"])
        ev.eval("third", lists["third"])
        return ev

    return make


# ------------------------------------------------------------------- report


def test_report_means_counts_reasons_and_improvements(scored):
    ev = scored(broken=True)
    report = ev.report(n_boot=2000)
    assert list(report.columns) == [
        "method",
        "metric",
        "mean",
        "n",
        "left_out",
        "left_out_reasons",
        "ci_low",
        "ci_high",
        "improvement",
        "improvement_low",
        "improvement_high",
    ]
    assert list(zip(report["metric"], report["method"])) == [
        (m, who) for m in ("SI-SDR", "STOI") for who in ("Baseline", "half", "third")
    ]
    # the means are get_df's (to its four decimals)
    df = ev.get_df().set_index("Enh_method")
    for r in report.itertuples():
        assert round(r.mean, 4) == pytest.approx(df.loc[r.method, r.metric], abs=1e-12)
    half = report[report["method"] == "half"].set_index("metric")
    assert list(half["n"]) == [5, 5] and list(half["left_out"]) == [1, 1]
    assert half.loc["STOI", "left_out_reasons"] == "Enhance-STOI: file holds NaN/inf samples (1)"
    assert (report.loc[report["method"] != "half", "left_out"] == 0).all()
    assert (report.loc[report["method"] != "half", "left_out_reasons"] == "").all()
    # improvement: method - Baseline on the files both scored, inside its interval
    s = ev.get_scores()
    for r in report[report["method"] != "Baseline"].itertuples():
        rows = s[s["method"] == r.method]
        gain = (rows["Enhance-" + r.metric] - rows["Baseline-" + r.metric]).dropna()
        assert r.improvement == pytest.approx(gain.mean(), rel=1e-12)
        assert r.improvement_low <= r.improvement <= r.improvement_high
    assert report.loc[report["method"] == "Baseline", ["improvement", "improvement_low"]].isna().all().all()
    assert (report["ci_low"] <= report["mean"]).all() and (report["mean"] <= report["ci_high"]).all()
    # a wider level gives a wider interval; the same seed the same table
    wide = ev.report(ci=0.99, n_boot=2000)
    assert ((wide["ci_high"] - wide["ci_low"]) >= (report["ci_high"] - report["ci_low"])).all()
    pd.testing.assert_frame_equal(ev.report(n_boot=2000), report)
    assert not ev.report(n_boot=2000, seed=1)["ci_low"].equals(report["ci_low"])


def test_grouped_rows_resample_their_own_files_only(scored):
    ev = scored()
    s = ev.get_scores()
    for by in (["snr"], ["noise"], ["snr", "noise"], "snr"):
        report = ev.report(by=by, n_boot=500)
        cols = [by] if isinstance(by, str) else by
        assert list(report.columns[2 : 2 + len(cols)]) == cols
        groups = s.groupby(cols).size()
        assert len(report) == 2 * 3 * len(groups)
        assert report.groupby(["method", "metric"])["n"].sum().eq(6).all()
    # SI-SDR at -5 and 10 dB input SNR lie far apart: an interval drawing files
    # of the other group would leave its group's range
    report = ev.report(by=["snr"], n_boot=500)
    for r in report[report["method"] == "Baseline"].itertuples():
        values = s.loc[(s["method"] == "third") & (s["snr"] == r.snr), "Baseline-" + r.metric]
        assert values.min() - 1e-9 <= r.ci_low <= r.ci_high <= values.max() + 1e-9
    assert sorted(report["snr"].unique()) == [-5.0, 10.0]


@pytest.mark.parametrize(
    "values, spec, labels",
    [
        # On the width's multiples; a value on an edge opens its band.
        ([-5, -0.1, 0, 4.999, 5, 19.5], 5.0, ["[-5, 0)", "[-5, 0)", "[0, 5)", "[0, 5)", "[5, 10)", "[15, 20)"]),
        # Float division puts 0.3 / 0.1 just below 3.
        ([0.3, 0.29, -0.05], 0.1, ["[0.3, 0.4)", "[0.2, 0.3)", "[-0.1, 0)"]),
        ([-7, -5, 0, 9.9, 10, 30], [-5, 0, 10], ["< -5", "[-5, 0)", "[0, 10)", "[0, 10)", ">= 10", ">= 10"]),
    ],
)
def test_bands_of_a_width_or_of_edges(values, spec, labels):
    from vantor.reports import bands

    keys, found = bands([*values, np.nan], spec)
    assert [found[k][0] for k in keys[:-1]] == labels and np.isnan(keys[-1])
    # band numbers sort as the bands do
    assert [found[k][0] for k in sorted(found)] == list(dict.fromkeys(lab for _, lab in sorted(zip(values, labels))))


def test_snr_band_width_only_for_many_snrs():
    from vantor.reports import snr_band_width

    assert snr_band_width([0, 5, 10, np.nan] * 20) is None
    assert snr_band_width(np.arange(12)) is None
    assert snr_band_width(np.linspace(-5, 19.9, 40)) == 5  # [-5, 0), ..., [15, 20)
    assert snr_band_width(np.linspace(-5, 20, 40)) == 5  # six bands, 20 in the last
    assert snr_band_width(np.linspace(0, 100, 13)) == 20
    assert snr_band_width(np.linspace(0, 1.3, 13)) == 0.2


# Fourteen files at as many SNRs, from -5 to 18.4 dB.
MANY = [round(-5 + 1.8 * i, 1) for i in range(14)]


def test_report_in_snr_bands(scored):
    ev = scored(snrs=MANY)
    s = ev.get_scores()
    report = ev.report(by=["snr"], bins={"snr": 5}, n_boot=500)
    third = report[(report["method"] == "third") & (report["metric"] == "SI-SDR")]
    assert list(third["snr"]) == ["[-5, 0)", "[0, 5)", "[5, 10)", "[10, 15)", "[15, 20)"]
    rows = s[s["method"] == "third"]
    for r in third.itertuples():
        low = float(r.snr[1:].split(",")[0])
        files = rows[(rows["snr"] >= low) & (rows["snr"] < low + 5)]
        assert r.n == len(files) > 0
        gain = files["Enhance-SI-SDR"] - files["Baseline-SI-SDR"]
        assert r.improvement == pytest.approx(gain.mean(), rel=1e-12)
        assert r.improvement_low <= r.improvement <= r.improvement_high
    assert report["n"].sum() == 2 * 3 * 14
    # edges: the values outside them in bands of their own
    edged = ev.report(by=["snr", "noise"], bins={"snr": [0, 10]}, n_boot=500)
    assert list(dict.fromkeys(edged["snr"])) == ["< 0", "[0, 10)", ">= 10"]
    counts = edged[edged["method"] == "Baseline"].groupby("snr", sort=False)["n"].sum() // 2
    assert list(counts) == [3, 6, 5]
    text = ev.to_markdown(by=["snr"], bins={"snr": [0, 10]}, n_boot=500)
    assert "| Baseline | < 0 | " in text and "| third | >= 10 | " in text
    # without bins: a row per SNR, as before
    assert len(ev.report(by=["snr"], n_boot=500)) == 2 * 3 * 14


def test_resampled_means_are_multinomial_draws_shared_by_the_columns():
    from vantor.reports import resampled_means

    values = np.zeros((10, 2))
    values[-1] = 1.0
    values[:, 1] = 3.0 * values[:, 0] - 2.0
    means = resampled_means(values, 20000, 0)
    # the mean of one drawn 1 among ten files: Binomial(10, 0.1) / 10
    assert np.mean(means[:, 0] == 0.0) == pytest.approx(0.9**10, abs=0.012)
    assert np.mean(means[:, 0]) == pytest.approx(0.1, abs=0.003)
    assert np.allclose(means[:, 1], 3.0 * means[:, 0] - 2.0)
    # drawn in chunks: a long vector's resamples are unbiased too
    x = np.random.default_rng(1).standard_normal((5000, 1))
    big = resampled_means(x, 400, 3)[:, 0]
    assert big.std() == pytest.approx(x.std() / np.sqrt(5000), rel=0.15)
    assert resampled_means(x, 400, 3)[:, 0].tolist() == big.tolist()


@pytest.mark.parametrize(
    "kw, error, message",
    [
        (
            {"by": ["snrr"]},
            ValueError,
            r"^by: no column 'snrr' in the scores \(they have method, wave, .*snr, noise\)$",
        ),
        ({"by": "method"}, ValueError, "^by: 'method' is a column of the report already"),
        ({"by": [3]}, TypeError, "^by: column names are texts"),
        ({"n_boot": 99}, ValueError, r"^n_boot: at least 100 resamples, got 99$"),
        ({"n_boot": 1e4}, TypeError, "^n_boot: a whole number of resamples"),
        ({"ci": 1.0}, ValueError, r"^ci: a confidence level between 0 and 1 \(exclusive\), got 1.0$"),
        ({"ci": 0}, ValueError, "^ci: a confidence level between 0 and 1"),
        ({"ci": float("nan")}, ValueError, "^ci: a confidence level between 0 and 1"),
        ({"seed": -1}, ValueError, "^seed: a non-negative integer or None"),
        ({"by": ["noise"], "bins": {"snr": 5}}, ValueError, "^bins: 'snr' is not a by column \\(by: 'noise'\\)$"),
        ({"bins": {"snr": 5}}, ValueError, r"^bins: 'snr' is not a by column \(by: none\)$"),
        ({"by": ["snr"], "bins": {"snr": 0}}, ValueError, "^bins: the band width of 'snr' must be a positive number"),
        ({"by": ["snr"], "bins": {"snr": -5}}, ValueError, "^bins: the band width of 'snr' must be a positive"),
        ({"by": ["snr"], "bins": {"snr": [0, 10, 5]}}, ValueError, r"^bins: the edges of 'snr' must rise"),
        ({"by": ["snr"], "bins": {"snr": [0, 0]}}, ValueError, r"^bins: the edges of 'snr' must rise"),
        ({"by": ["snr"], "bins": {"snr": [0]}}, ValueError, r"^bins: the edges of 'snr' must be two or more"),
        ({"by": ["snr"], "bins": {"snr": "5"}}, TypeError, r"^bins: 'snr' takes a band width or a list of edges"),
        ({"by": ["snr"], "bins": 5}, TypeError, r"^bins: a dict of by columns"),
        ({"by": ["noise"], "bins": {"noise": 5}}, ValueError, r"^bins: the column 'noise' holds no numbers to band$"),
    ],
)
def test_bad_report_arguments_are_one_line_naming_them(scored, kw, error, message):
    ev = scored()
    before = ev.get_scores()
    for call in (ev.report, ev.to_markdown):
        with pytest.raises(error, match=message) as info:
            call(**kw)
        assert "\n" not in str(info.value)
    pd.testing.assert_frame_equal(ev.get_scores(), before)
    assert ev.score_dict["Enh_method"] == ["half", "third"]


def test_default_report_words_reasons_as_its_scores_do(triples, monkeypatch):
    import platform

    monkeypatch.setattr(platform, "system", lambda: "Linux")
    clean, noisy, enhanced = triples(count=3, seconds=1.0)
    y, _ = sf.read(enhanced[2])
    y[9] = np.nan
    sf.write(enhanced[2], y, RATE, subtype="FLOAT")
    ev = AudioEvaluate(clean, noisy)
    ev.eval("m", enhanced)
    report = ev.report(n_boot=100).set_index(["metric", "method"])
    assert list(report.loc[("STOI", "m"), ["n", "left_out", "left_out_reasons"]]) == [
        2,
        1,
        "STOI: file holds NaN/inf samples (1)",
    ]
    assert report.loc[("SDR", "Baseline"), "n"] == 3


def test_report_before_any_eval_says_so(triples):
    clean, noisy, _ = triples(count=1, seconds=0.5)
    with pytest.raises(ValueError, match="^report: nothing scored yet; call eval first$"):
        AudioEvaluate(clean, noisy, metrics=["SI-SDR"]).report()


# ------------------------------------------------------------------ compare


def test_compare_pairs_the_files_both_scored(scored):
    ev = scored(broken=True)
    s = ev.get_scores()
    ab = ev.compare("half", "third", n_boot=1000).set_index("metric")
    assert list(ab.columns) == ["difference", "ci_low", "ci_high", "p_value"]
    half, third = (s[s["method"] == m].reset_index() for m in ("half", "third"))
    for m in ("SI-SDR", "STOI"):
        d = (third["Enhance-" + m] - half["Enhance-" + m]).dropna()
        assert len(d) == 5 and ab.loc[m, "difference"] == pytest.approx(d.mean(), rel=1e-12)
    # third leaves less noise in every file: a clear gain
    assert (ab["ci_low"] > 0).all() and (ab["p_value"] < 0.01).all()
    # swapped: the same draws, mirrored
    ba = ev.compare("third", "half", n_boot=1000).set_index("metric")
    assert np.allclose(ba["difference"], -ab["difference"])
    assert np.allclose(ba["ci_low"], -ab["ci_high"]) and np.allclose(ba["p_value"], ab["p_value"])
    # against the Baseline: the report's improvement; against itself: nothing
    gain = ev.compare("Baseline", "third", n_boot=1000).set_index("metric")["difference"]
    report = ev.report(n_boot=1000)
    assert np.allclose(gain, report.loc[report["method"] == "third", "improvement"])
    same = ev.compare("third", "third", n_boot=1000)
    assert (same["difference"] == 0).all() and (same["p_value"] == 1.0).all()


def test_compare_p_value_counts_resamples_across_zero(scored, monkeypatch):
    from vantor import reports

    ev = scored()
    # resampled differences: 30 of 1000 at or below zero, one exactly at it
    fake = np.concatenate([-np.ones(29), [0.0], np.ones(970)])
    monkeypatch.setattr(reports, "resampled_means", lambda v, n_boot, seed: np.tile(fake[:, None], v.shape[1]))
    p = ev.compare("half", "third", n_boot=1000)["p_value"]
    assert np.allclose(p, 0.06)
    fake = np.concatenate([-np.ones(600), np.ones(400)])
    assert (ev.compare("half", "third", n_boot=1000)["p_value"] == 1.0).all()


def test_compare_refuses_unknown_methods_naming_them(scored):
    ev = scored()
    with pytest.raises(
        ValueError, match=r"^method_a: no method 'x'; method_b: no method 'y' \(evaluated: half, third, Baseline\)$"
    ):
        ev.compare("x", "y")
    with pytest.raises(ValueError, match=r"^n_boot: at least 100"):
        ev.compare("half", "third", n_boot=10)


# -------------------------------------------------------- markdown and HTML


def test_markdown_tables_hold_the_reports_figures(scored):
    ev = scored(broken=True)
    text = ev.to_markdown(by=["snr"], n_boot=500)
    report = ev.report(by=["snr"], n_boot=500)
    assert text.startswith("Means with 95% bootstrap percentile intervals (500 resamples")
    sections = re.split(r"^### ", text, flags=re.M)[1:]
    assert [s.splitlines()[0] for s in sections] == ["SI-SDR", "STOI"]
    lines = [ln for ln in sections[1].splitlines() if ln.startswith("|")]
    assert lines[0] == "| method | snr | mean | 95% CI | improvement | 95% CI | n | left out |"
    assert lines[1] == "|---|---|---:|---|---:|---|---:|---|"
    rows = [[c.strip() for c in ln.strip("|").split(" | ")] for ln in lines[2:]]
    stoi = report[report["metric"] == "STOI"]
    assert len(rows) == len(stoi)
    for cells, r in zip(rows, stoi.itertuples()):
        assert cells[:3] == [r.method, f"{r.snr:g}", f"{r.mean:.3f}"]
        assert cells[3] == f"[{r.ci_low:.3f}, {r.ci_high:.3f}]"
        assert cells[6] == str(r.n)
    assert rows[1][7] == "1: Enhance-STOI: file holds NaN/inf samples (1)"
    assert rows[0][4:6] == ["", ""]  # the Baseline has no improvement


def test_markdown_escapes_cell_text(triples):
    clean, noisy, enhanced = triples(count=2, seconds=1.0)
    ev = AudioEvaluate(clean, noisy, metrics=["SI-SDR"])
    ev.eval("a|b\nc", enhanced)
    table = [ln for ln in ev.to_markdown(n_boot=100).splitlines() if ln.startswith("| a")]
    assert table and table[0].startswith("| a\\|b c | ")
    assert len(re.findall(r"(?<!\\)\|", table[0])) == 8  # seven cells


def cli_args(tmp_path):
    return [
        "eval",
        "--clean",
        str(tmp_path / "clean"),
        "--noisy",
        str(tmp_path / "noisy"),
        "--method",
        f"half={tmp_path / 'half'}",
        "--method",
        f"third={tmp_path / 'third'}",
        "--metrics",
        "SI-SDR,STOI",
    ]


def test_eval_command_writes_a_self_contained_html_page(scored, tmp_path, capsys):
    from vantor import cli

    scored()
    page = tmp_path / "out" / "report.html"
    assert cli.main([*cli_args(tmp_path), "--report", str(page)]) == 2
    assert f"argument --report: no folder {page.parent}" in capsys.readouterr().err
    page.parent.mkdir()
    assert cli.main([*cli_args(tmp_path), "--report", str(page)]) == 0
    text = page.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>") and text.rstrip().endswith("</html>")
    # the means of SI-SDR and STOI, and one table of third against half
    assert text.count("<table>") == 3
    assert "<h3>third − half</h3>" in text
    # nothing fetched from elsewhere: the plot is inside the page
    assert not re.search(r"(src|href)=\"(?!data:)", text) and "http" not in text
    (png,) = re.findall(r'src="data:image/png;base64,([A-Za-z0-9+/=]+)"', text)
    import base64

    assert base64.b64decode(png)[:4] == b"\x89PNG"
    md = tmp_path / "out" / "report.md"
    assert cli.main([*cli_args(tmp_path), "--report", str(md)]) == 0
    assert md.read_text(encoding="utf-8").startswith("Means with 95% bootstrap")


def test_html_page_without_matplotlib_has_the_tables_and_a_note(scored, tmp_path, monkeypatch, capsys):
    from vantor import cli

    scored()
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    page = tmp_path / "report.html"
    assert cli.main([*cli_args(tmp_path), "--report", str(page)]) == 0
    text = page.read_text(encoding="utf-8")
    assert "<h3>STOI</h3><table>" in text and "<img" not in text
    assert "No plots: matplotlib is missing; install the extra with pip install vantor[plot]." in text


# ------------------------------------------------------------------- plots


def test_plot_wraps_panels_states_its_whiskers_and_shades_intervals(scored):
    ev = scored(metrics=("SI-SDR", "STOI", "ESTOI", "SDR", "SSNR", "LSD"))
    fig = ev.plot()
    assert fig.get_figwidth() <= 7.5
    boxes, gains = fig.axes[:6], fig.axes[6:]
    assert len(gains) == 6
    # three panels a row: four rows of three
    spans = {(a.get_subplotspec().rowspan.start, a.get_subplotspec().colspan.start) for a in fig.axes}
    assert spans == {(r, c) for r in range(4) for c in range(3)}
    # the whisker rule said on the figure is the one drawn
    caption = fig.get_suptitle().replace("\n", " ")
    assert "whiskers: the furthest file within 1.5 × IQR of the box" in caption
    s = ev.get_scores()
    base = s.loc[s["method"] == "third", "Baseline-SI-SDR"].to_numpy()
    q1, q3 = np.percentile(base, [25, 75])
    top = base[base <= q3 + 1.5 * (q3 - q1)].max()
    assert max(max(line.get_ydata()) for line in boxes[0].get_lines()[:2]) == pytest.approx(top)
    # the improvement lines carry the report's intervals as shaded bands
    report = ev.report(by=["snr"])
    third = report[(report["method"] == "third") & (report["metric"] == "SI-SDR")]
    line = gains[0].get_lines()[1]
    assert np.allclose(line.get_ydata(), third["improvement"])
    band = gains[0].collections[1].get_paths()[0].vertices[:, 1]
    assert np.isclose(band.min(), third["improvement_low"].min()) and np.isclose(
        band.max(), third["improvement_high"].max()
    )
    # a chosen width
    assert ev.plot(metrics=["STOI"], width=5).get_figwidth() == 5
    for bad in (0, -1, float("inf"), "5", True):
        with pytest.raises(ValueError, match="^width: a positive number of inches"):
            ev.plot(width=bad)
    with pytest.raises(TypeError):
        ev.plot(["STOI"], 5)  # width is keyword-only


def test_many_snrs_plot_and_page_in_bands(scored):
    from vantor.reports import html_page

    ev = scored(snrs=MANY)
    fig = ev.plot(metrics=["SI-SDR"])
    gain = fig.axes[1]
    assert gain.get_xlabel() == "input SNR band (dB)"
    assert "per input SNR band of 5 dB" in fig.get_suptitle().replace("\n", " ")
    report = ev.report(by=["snr"], bins={"snr": 5})
    half = report[(report["method"] == "half") & (report["metric"] == "SI-SDR")]
    line = gain.get_lines()[0]
    assert list(line.get_xdata()) == [-2.5, 2.5, 7.5, 12.5, 17.5]  # the bands' centres
    assert np.allclose(line.get_ydata(), half["improvement"])
    band = gain.collections[0].get_paths()[0].vertices[:, 1]
    assert np.isclose(band.min(), half["improvement_low"].min())
    assert list(gain.get_xticks()) == [-5, 0, 5, 10, 15, 20]
    page = html_page(ev, n_boot=200)
    assert "<h2>Means per input SNR band of 5 dB</h2>" in page and "<td>[-5, 0)</td>" in page
