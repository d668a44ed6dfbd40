"""Distributions (vantor.draws) and the plan keywords that draw per row:
mode="draw", snr, level, reverberation, several noises, degradations and
the per-row rate."""

import os

import numpy as np
import pandas as pd
import pytest
import soundfile as sf

from vantor import draws, runs
from vantor.Mixara import Synthesizer
from vantor.records import PLAN_COLUMNS

RATE = 16000


def write(path, x, rate=RATE):
    path.parent.mkdir(parents=True, exist_ok=True)
    sf.write(path, x, rate, subtype="PCM_16")
    return path


@pytest.fixture
def syn(tmp_path):
    """Six clean files (0.5..1.0 s) and four noises (0.1..0.4 s)."""
    rng = np.random.default_rng(0)
    for i in range(6):
        write(tmp_path / "clean" / f"c{i}.wav", 0.1 * rng.standard_normal(int(RATE * (0.5 + 0.1 * i))))
    for i in range(4):
        write(tmp_path / "noise" / f"n{i}.wav", 0.1 * rng.standard_normal(int(RATE * 0.1 * (i + 1))))
    s = Synthesizer(tmp_path / "clean", tmp_path / "noise", tmp_path / "out")
    s.cleanWaves, s.noiseWaves = sorted(s.cleanWaves), sorted(s.noiseWaves)
    return s


def plan(s, mode="draw", **kw):
    kw.setdefault("seed", 7)
    kw.setdefault("run_rate", RATE)
    if mode == "draw":
        kw.setdefault("n_rows", 200)
    return runs.plan(s, mode, **kw)


# ------------------------------------------------------------ distributions


@pytest.mark.parametrize(
    "value, error, words",
    [
        ({"uniform": [3, 1]}, ValueError, "x: uniform .* lo <= hi"),
        ({"normal": [0, -1]}, ValueError, "x: normal .* std >= 0"),
        ({"normal": [0, 1], "range": [2, 1]}, ValueError, "x: range .* lo <= hi"),
        ({"normal": [0, 0], "range": [1, 2]}, ValueError, "x: normal with std 0 gives 0"),
        ({"choice": [1, 2], "weights": [1]}, ValueError, "x: 'weights' needs one number per value"),
        ({"choice": [1, 2], "weights": [1, -1]}, ValueError, "x: 'weights' must not be negative"),
        ({"choice": [1, 2], "weights": [0, 0]}, ValueError, "x: 'weights' are all zero"),
        ({"choice": []}, ValueError, "x: 'choice' takes a non-empty list"),
        ({"uniform": [0, 1], "spread": 2}, ValueError, "x: unknown key 'spread'"),
        ({"uniform": [0, 1], "range": [0, 1]}, ValueError, "x: 'range' does not go with 'uniform'"),
        ({"uniform": [0, 1], "normal": [0, 1]}, ValueError, "x: name exactly one of"),
        ({"uniform": [0]}, ValueError, r"x: 'uniform' takes a pair"),
        ({"uniform": ["a", 1]}, TypeError, "x.'uniform'. holds 'a': a number is needed"),
        ("5", TypeError, "x holds '5': a number is needed"),
        (True, TypeError, "x holds True"),
        (float("nan"), ValueError, "x holds nan: a finite number"),
        ([], ValueError, "x is an empty list"),
    ],
)
def test_bad_distributions_are_refused_naming_the_key(value, error, words):
    with pytest.raises(error, match=words):
        draws.parse("x", value)


def test_draws_follow_their_distribution():
    rng = np.random.default_rng(1)
    n = 20000
    x = draws.parse("x", {"normal": [0, 1], "range": [-0.5, 2]}).draw(rng, n)
    assert x.min() >= -0.5 and x.max() <= 2
    # Redrawn, not clipped: no heap of values at the range's ends.
    assert np.mean(x == -0.5) == 0 and np.mean(x == 2) == 0
    assert abs(np.mean(x) - 0.446) < 0.02  # the mean of N(0, 1) cut to [-0.5, 2]
    w = draws.parse("x", {"choice": ["a", "b", "c"], "weights": [0, 1, 3]}, draws.TEXT).draw(rng, n)
    assert set(w) == {"b", "c"} and abs(np.mean(w == "c") - 0.75) < 0.02
    k = draws.parse("k", {"uniform": [2, 4]}, draws.WHOLE).draw(rng, n)
    assert k.dtype == np.int64 and set(k.tolist()) == {2, 3, 4}
    listed = draws.parse("x", [3, 1, 2])
    assert listed.draw(rng, 7, cycle=True).tolist() == [3, 1, 2, 3, 1, 2, 3]
    assert set(listed.draw(rng, 200).tolist()) == {1, 2, 3}


def test_bounds_checks_name_the_key():
    with pytest.raises(ValueError, match=r"q must lie in \(0, 1\), got 0..0.5"):
        draws.parse("q", {"uniform": [0, 0.5]}).check(0, 1, low_open=True, high_open=True)
    with pytest.raises(ValueError, match="q: a normal distribution here needs a 'range'"):
        draws.parse("q", {"normal": [0.5, 0.1]}).check(0, 1)
    assert draws.parse("q", {"normal": [0.5, 0.1], "range": [0.1, 0.9]}).check(0, 1).lo == 0.1


# ------------------------------------------------------------ mode="draw"


def test_draw_mode_rows(syn):
    p = plan(syn, snr={"uniform": [-5, 5]}, noise_offset="random")
    assert list(p.columns) == list(PLAN_COLUMNS) and len(p) == 200
    assert p["output"].is_unique
    first = p.iloc[0]
    stem = lambda f: os.path.splitext(os.path.basename(f))[0]  # noqa: E731
    assert os.path.basename(first["output"]) == f"000000_{stem(first['clean'])}_{stem(first['noise'])}.wav"
    assert set(p["clean"]) == {os.fspath(c) for c in syn.cleanWaves}
    assert set(p["noise"]) == {os.fspath(n) for n in syn.noiseWaves}
    assert p["snr"].between(-5, 5).all() and p["snr"].nunique() == 200
    assert not p["silent"].any()
    lengths = p["noise"].map({os.fspath(n): int(RATE * 0.1 * (i + 1)) for i, n in enumerate(syn.noiseWaves)})
    assert (p["noise_offset"] == p["seed"] % lengths).all()
    # The same call, the same plan; another seed, another one.
    pd.testing.assert_frame_equal(p, plan(syn, snr={"uniform": [-5, 5]}, noise_offset="random"))
    assert not plan(syn, seed=8)["clean"].equals(plan(syn)["clean"])


def test_a_keyword_does_not_move_the_draws_of_another(syn):
    base = plan(syn, snr=[0, 10])
    more = plan(syn, snr=[0, 10], level={"uniform": [-30, -20]}, level_unit="lufs")
    pd.testing.assert_frame_equal(more[base.columns], base)
    assert more["level"].between(-30, -20).all() and (more["level_unit"] == "lufs").all()
    assert set(base["snr"]) == {0, 10}


def test_drawn_snr_in_a_planned_mode(syn):
    today = plan(syn, "regular")
    drawn = plan(syn, "regular", snr={"normal": [5, 10], "range": [0, 10]})
    assert drawn["snr"].between(0, 10).all() and drawn["snr"].nunique() == len(drawn)
    # Its rows are the planner's, named without the SNR text.
    assert (drawn["clean"] == today["clean"]).all() and (drawn["noise"] == today["noise"]).all()
    assert [os.path.basename(o) for o in drawn["output"]] == [
        os.path.basename(o).rsplit("_", 1)[0] + ".wav" for o in today["output"]
    ]
    listed = plan(syn, "increment", snr=[0, 5])
    assert listed["snr"].tolist() == [0, 5] * (len(listed) // 2)
    pd.testing.assert_frame_equal(plan(syn, "increment", snr=7), plan(syn, "increment", snr=[7]))


@pytest.mark.parametrize(
    "mode, kw, words",
    [
        ("draw", {"n_rows": None}, 'mode="draw" needs n_rows'),
        ("regular", {"n_rows": 5}, 'n_rows goes with mode="draw" only'),
        ("draw", {"add_clean": True}, 'add_clean does not go with mode="draw"'),
        ("draw", {"n_rows": -1}, "n_rows must not be negative"),
        ("draw", {"level": {"uniform": [-20, 5]}}, r"level must lie in \[-100, 0\] \(rms\), got -20..5"),
        ("draw", {"level_unit": "dB"}, "level_unit must be one of 'rms', 'lufs'"),
        ("draw", {"snr": {"uniform": [5, 0]}}, "snr: uniform"),
        ("regular", {"snr": ["a"]}, "snr holds 'a'"),
        ("drawn", {}, "mode must be one of"),
    ],
)
def test_bad_plan_keywords(syn, mode, kw, words):
    with pytest.raises((ValueError, TypeError), match=words):
        plan(syn, mode, **kw)
    assert not os.path.exists(syn.noisyPath)
