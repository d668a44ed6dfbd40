"""Distributions (vantor.draws) and the plan keywords that draw per row:
mode="draw", snr, level, reverberation, several noises, degradations and
the per-row rate."""

import json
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


# ------------------------------------------------------------ reverberation


@pytest.fixture
def rirs(tmp_path):
    """Three two-channel RIRs of 0.1 s; a folder of them."""
    rng = np.random.default_rng(3)
    folder = tmp_path / "rirs"
    for i in range(3):
        h = 0.3 * rng.standard_normal((1600, 2)) * np.exp(-np.arange(1600) / 300)[:, None]
        write(folder / f"r{i}.wav", h)
    return folder


def test_reverb_columns(syn, rirs):
    files = {os.fspath(p) for p in rirs.iterdir()}
    p = plan(syn, rir=rirs, p_reverb=0.5, rir_channel=1, target="early", early_ms=30, reverb_noise=True)
    on = p["rir"] != ""
    assert 0.35 < on.mean() < 0.65 and set(p.loc[on, "rir"]) == files
    assert (p.loc[on, "rir_noise"] != p.loc[on, "rir"]).all() and set(p.loc[on, "rir_noise"]) <= files
    assert (p.loc[~on, "rir_noise"] == "").all()
    assert (p["rir_channel"] == 1).all() and (p["target"] == "early").all()
    assert (p["early_ms"] == 30.0).all() and (p["snr_ref"] == "mixture").all()
    # One RIR file: the noise gets the same one; no reverb_noise: none.
    one = plan(syn, rir=rirs / "r0.wav", reverb_noise=True)
    assert (one["rir_noise"] == one["rir"]).all() and (one["rir"] == os.fspath(rirs / "r0.wav")).all()
    assert (plan(syn, rir=rirs)["rir_noise"] == "").all()
    # Clean copies stay dry.
    copies = plan(syn, "regular", rir=rirs, add_clean=True)
    assert (copies.loc[copies["noise"] == "", "rir"] == "").all()


@pytest.mark.parametrize(
    "make, kw, words",
    [
        (lambda: np.zeros(800), {}, "rir file is silent in channel 0: .*bad.wav"),
        (lambda: np.r_[0.0, 0.5, np.zeros(798)], {"rir_channel": 1}, "channel 1 .* is not one of them"),
        (lambda: np.full(15, 0.5), {}, r"rir file is shorter than 1 ms \(15 samples at 16000 Hz\): .*bad.wav"),
        (lambda: np.full(800, 0.5), {"target": "wet"}, "target must be one of 'dry', 'early', 'reverberant'"),
        (lambda: np.full(800, 0.5), {"snr_ref": "noise"}, "snr_ref must be one of"),
        (lambda: np.full(800, 0.5), {"p_reverb": 1.5}, r"p_reverb must be a number in \[0, 1\]"),
        (lambda: np.full(800, 0.5), {"early_ms": -1}, "early_ms must be a number of milliseconds >= 0"),
    ],
)
def test_bad_rirs_are_refused_naming_them(syn, tmp_path, make, kw, words):
    bad = write(tmp_path / "r" / "bad.wav", make())
    with pytest.raises(ValueError, match=words):
        plan(syn, rir=bad, **kw)


def test_rir_list_problems(syn, tmp_path, rirs):
    with pytest.raises(ValueError, match="target goes with rir= only"):
        plan(syn, target="early")
    (tmp_path / "empty").mkdir()
    with pytest.raises(ValueError, match="rir: no wave files found"):
        plan(syn, rir=tmp_path / "empty")
    with pytest.raises(ValueError, match="rir: not a wave file or folder: .*missing.wav"):
        plan(syn, rir=[rirs, tmp_path / "missing.wav"])
    long = write(tmp_path / "long" / "hall.wav", np.r_[0.5, np.zeros(RATE * 11)])
    with pytest.warns(UserWarning, match=r"rir file is longer than 10 s \(11.0 s\): .*hall.wav"):
        assert (plan(syn, rir=long)["rir"] == os.fspath(long)).all()


# ------------------------------------------------------------ several noises


def noise_lengths(s, rate=RATE):
    return {os.fspath(n): int(np.ceil(sf.info(n).frames * rate / sf.info(n).samplerate)) for n in s.noiseWaves}


def test_several_noises(syn):
    p = plan(syn, n_noises={"choice": [1, 2, 3]}, snr={"uniform": [0, 5]}, noise_offset="random")
    assert [c for c in p.columns if c[-2:] in ("_2", "_3")] == [
        "noise_2",
        "snr_2",
        "noise_offset_2",
        "noise_3",
        "snr_3",
        "noise_offset_3",
    ]
    noises = p[["noise", "noise_2", "noise_3"]].to_numpy()
    count = (noises != "").sum(axis=1)
    assert set(count) == {1, 2, 3}
    # Distinct files in a row, the empty cells after the used ones.
    assert all(len(set(r[:c])) == c and not any(r[c:]) for r, c in zip(noises, count))
    lengths = noise_lengths(syn)
    for k in ("_2", "_3"):
        has = p["noise" + k] != ""
        assert p.loc[has, "snr" + k].between(0, 5).all() and p.loc[~has, "snr" + k].isna().all()
        offset, length = p.loc[has, "noise_offset" + k], p.loc[has, "noise" + k].map(lengths)
        assert (offset < length).all() and offset.nunique() > 10
        assert (p.loc[~has, "noise_offset" + k] == 0).all()
    # In a planned mode the planner's noise stays first; silence rows and
    # clean copies keep theirs.
    planned = plan(syn, "regular", n_noises=2, add_clean=True, is_silence=True, p_silence=0.5)
    today = plan(syn, "regular", add_clean=True, is_silence=True, p_silence=0.5)
    pd.testing.assert_frame_equal(planned[today.columns], today)
    alone = (planned["noise"] == "") | planned["silent"]
    assert (planned.loc[alone, "noise_2"] == "").all()
    assert (planned.loc[~alone, "noise_2"] != planned.loc[~alone, "noise"]).all()
    with pytest.raises(ValueError, match="n_noises asks for 5 distinct noises in a row, but there are 4 noise files"):
        plan(syn, n_noises=[1, 5])
    with pytest.raises(ValueError, match=r"n_noises must lie in \[1, inf\], got 0"):
        plan(syn, n_noises=0)


def test_concat_lists_just_enough_noise(syn):
    rates = [8000, 16000, 22050]
    p = plan(syn, n_noises=2, noise_fill="concat", noise_offset="random", rate=rates)
    assert (p["noise_fill"] == "concat").all() and set(p["rate"]) == set(rates)
    speech = {r: {os.fspath(c): int(np.ceil(sf.info(c).frames * r / RATE)) for c in syn.cleanWaves} for r in rates}
    lengths = {r: noise_lengths(syn, r) for r in rates}
    joined = 0
    for row in p.itertuples():
        need = speech[row.rate][row.clean]
        for noise, offset, parts in (
            (row.noise, row.noise_offset, row.noise_parts),
            (row.noise_2, row.noise_offset_2, row.noise_parts_2),
        ):
            got = lengths[row.rate][noise] - offset
            assert 0 < got and offset >= 0
            files = json.loads(parts)
            covered = np.cumsum([got] + [lengths[row.rate][f] for f in files])
            # Long enough, and not one file longer than needed.
            assert covered[-1] >= need and (len(files) == 0 or covered[-2] < need)
            joined += len(files)
    assert joined > len(p)


# ------------------------------------------------------------ degradations


def test_degradation_columns(syn):
    p = plan(
        syn,
        "regular",
        add_clean=True,
        clip={"p": 0.5, "quantile": {"uniform": [0.9, 0.99]}},
        bandwidth={"rate": [4000, 8000]},
        codec={"p": 0.7, "name": {"choice": ["mp3", "opus", "vorbis", "gsm"]}, "bitrate": [32, 64], "quality": 0.3},
        packet_loss={"p": 0, "rate": 0.1},
        rate={"choice": [16000, 48000], "weights": [1, 1]},
        n_rows=None,
    )
    mixed = p["noise"] != ""
    copies = p[~mixed]
    assert len(copies) == 6 and (copies["bandwidth_rate"] == 0).all() and (copies["codec"] == "").all()
    assert copies["clip_quantile"].isna().all() and "clip_dbfs" not in p
    m = p[mixed]
    assert m["clip_quantile"].dropna().between(0.9, 0.99).all() and m["clip_quantile"].notna().any()
    assert set(m["bandwidth_rate"]) == {4000, 8000}
    param = dict(zip(m["codec"], m["codec_param"]))
    assert set(m["codec"]) <= {"", "mp3", "opus", "vorbis", "gsm"}
    on = m[m["codec"] != ""]
    assert on.loc[on["codec"].isin(["mp3", "opus"]), "codec_param"].isin([32, 64]).all()
    assert (on.loc[on["codec"] == "vorbis", "codec_param"] == 0.3).all()
    assert on.loc[on["codec"] == "gsm", "codec_param"].isna().all() and np.isnan(param.get("", np.nan))
    # p = 0: the columns are there, every cell off.
    assert p["loss_rate"].isna().all() and (p["loss_max_burst"] == 0).all() and (p["loss_fill"] == "").all()
    drawn = plan(
        syn, packet_loss={"rate": {"uniform": [0, 0.2]}, "packet_ms": 10, "max_burst": [2, 3], "fill": "repeat"}
    )
    assert drawn["loss_rate"].between(0, 0.2).all() and (drawn["loss_packet_ms"] == 10).all()
    assert set(drawn["loss_max_burst"]) == {2, 3} and (drawn["loss_fill"] == "repeat").all()
    assert 0.4 < plan(syn, clip={"p": 0.5, "dbfs": -3})["clip_dbfs"].notna().mean() < 0.6


@pytest.mark.parametrize(
    "kw, words",
    [
        ({"codec": {"name": "aac"}}, "codec\\['name'\\] 'aac' is not a codec"),
        ({"codec": {"name": "mp3", "bitrate": 33}}, "codec: codec mp3 bitrate must be one of .* got 33"),
        ({"codec": {"name": "mp3", "bitrate": {"uniform": [32, 64]}}}, "mp3 takes the bitrates of its table"),
        ({"codec": {"name": "opus", "bitrate": 300}}, r"codec\['bitrate'\] must lie in \[6, 256\]"),
        ({"codec": {"name": "opus"}, "rate": 44100}, "codec: codec opus cannot code a rate of 44100 Hz"),
        ({"codec": {"name": "vorbis", "bitrate": 32}}, r"codec\['bitrate'\]: vorbis take\(s\) no bitrate"),
        ({"codec": {"name": "mp3", "quality": 0.5}}, r"codec\['quality'\]: mp3 take\(s\) no quality"),
        ({"codec": {"name": "opus", "level": 3}}, "codec: unknown key 'level'"),
        ({"codec": {"bitrate": 32}}, "codec needs its 'name'"),
        ({"bandwidth": {"rate": 24000}, "rate": [16000, 48000]}, r"bandwidth\['rate'\] 24000 Hz lies above the rate"),
        ({"bandwidth": 8000}, "bandwidth must be a dict"),
        ({"packet_loss": {"rate": 1.0}}, r"packet_loss\['rate'\] must lie in \[0, 1\)"),
        ({"packet_loss": {"rate": 0.6, "max_burst": 1}}, r"packet_loss\['rate'\] must stay below 0.5 with max_burst 1"),
        ({"packet_loss": {"rate": 0.1, "fill": "noise"}}, r"packet_loss\['fill'\] must be one of 'zeros', 'repeat'"),
        ({"packet_loss": {"rate": 0.1, "packet_ms": 0.01}}, r"packet_loss\['packet_ms'\] 0.01 ms holds no sample"),
        ({"clip": {"dbfs": -3, "quantile": 0.9}}, "clip takes one of 'dbfs' or 'quantile'"),
        ({"clip": {"quantile": 1}}, r"clip\['quantile'\] must lie in \(0, 1\)"),
        ({"clip": {"p": 2, "dbfs": -3}}, r"clip\['p'\] must be a number in \[0, 1\]"),
        ({"rate": 0}, r"rate must lie in \[1, 768000\] Hz"),
    ],
)
def test_bad_degradations_are_refused_naming_the_key(syn, kw, words):
    with pytest.raises((ValueError, TypeError), match=words):
        plan(syn, **kw)


def test_a_keyword_does_not_move_the_draws_of_another_one(syn, rirs):
    base = plan(syn, snr={"uniform": [0, 10]}, noise_offset="random", clip={"p": 0.5, "dbfs": -6})
    everything = plan(
        syn,
        snr={"uniform": [0, 10]},
        noise_offset="random",
        clip={"p": 0.5, "dbfs": -6},
        level=-25,
        rir=rirs,
        n_noises=2,
        noise_fill="concat",
        bandwidth={"p": 0.5, "rate": 8000},
        codec={"name": "gsm"},
        packet_loss={"rate": 0.1},
    )
    pd.testing.assert_frame_equal(everything[base.columns], base)


def test_unseeded_plans_follow_numpys_generator(syn, rirs):
    np.random.seed(11)
    a = plan(syn, seed=None, rir=rirs, n_noises=2)
    np.random.seed(11)
    pd.testing.assert_frame_equal(a, plan(syn, seed=None, rir=rirs, n_noises=2))


def test_concat_covers_segments(syn):
    p = plan(syn, segment_s=2.0, noise_fill="concat")
    need = int(2.0 * RATE)
    lengths = noise_lengths(syn)
    for row in p.itertuples():
        files = json.loads(row.noise_parts)
        covered = lengths[row.noise] - row.noise_offset + sum(lengths[f] for f in files)
        assert covered >= need and covered - lengths[files[-1]] < need
    with pytest.raises(ValueError, match="rate .* does not go with segment_s"):
        plan(syn, segment_s=2.0, rate=8000)
