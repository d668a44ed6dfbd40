"""Challenge-style rows through the one render kernel: reverberation and its
targets, a level for the whole row, several noises, speech segments, a rate
of the row's own, degradations of the mixture and the output formats."""

import json
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import soundfile as sf
from scipy.signal import fftconvolve

from vantor.Mixara import Synthesizer, load_waves

from conftest import run_python, speechlike

RATE = 16000
LSB = 1


def room(m, d, seed, channels=None):
    rng = np.random.default_rng(seed)
    shape = (m,) if channels is None else (m, channels)
    decay = np.exp(-np.arange(m) / (0.05 * RATE)).reshape(-1, *(1,) * (len(shape) - 1))
    h = 0.03 * rng.standard_normal(shape) * decay
    h[:d] *= 0.05
    h[d] = 0.5
    return h.astype(np.float32)


@pytest.fixture
def data(tmp_path):
    """Two clean files of 1 s, three noises (one of 0.2 s), an RIR with its
    direct path at 25, a noise RIR, and broken RIRs."""
    for folder in ("clean", "noise", "rir"):
        (tmp_path / folder).mkdir()
    for i in range(2):
        sf.write(tmp_path / "clean" / f"c{i}.wav", 0.3 * speechlike(RATE, i), RATE, subtype="PCM_16")
    rng = np.random.default_rng(7)
    for i, n in enumerate((RATE, RATE + 3000, 3200)):
        sf.write(tmp_path / "noise" / f"n{i}.wav", 0.1 * rng.standard_normal(n), RATE, subtype="PCM_16")
    sf.write(tmp_path / "rir" / "room.wav", room(4000, 25, 1), RATE, subtype="FLOAT")
    sf.write(tmp_path / "rir" / "room_noise.wav", room(3000, 5, 2), RATE, subtype="FLOAT")
    sf.write(tmp_path / "rir" / "stereo.wav", room(4000, 25, 3, channels=2), RATE, subtype="FLOAT")
    sf.write(tmp_path / "rir" / "silent.wav", np.zeros(4000, dtype=np.float32), RATE, subtype="FLOAT")
    sf.write(tmp_path / "rir" / "short.wav", room(10, 2, 4), RATE, subtype="FLOAT")
    (tmp_path / "rir" / "text.wav").write_text("not audio")
    return tmp_path


def synth(root, out="out", snrs=(0, 5)):
    return Synthesizer(root / "clean", root / "noise", root / out, list(snrs))


def base_plan(root, out="out"):
    s = synth(root, out)
    p = s.plan(seed=3)
    # Only the 1 s noises, so that rows stay comparable.
    p["noise"] = str(root / "noise" / "n0.wav")
    return s, p


def moved(p, root, out):
    """The plan ``p`` writing into ``root/out`` instead."""
    p = p.copy()
    p["output"] = [str(root / out / Path(o).name) for o in p["output"]]
    p.attrs["output_folder"] = str(root / out)
    return p


def pcm(path):
    return sf.read(path, dtype="int16")[0].astype(np.int64)


def q16(x):
    return np.trunc(np.asarray(x, dtype=np.float64) * 32767)


def render(s, p, **kw):
    kw.setdefault("rate", RATE)
    return s.render(p, **kw)


# ------------------------------------------------------------------ off


OFF = {
    "rir": "",
    "rir_channel": 0,
    "rir_noise": "",
    "target": "dry",
    "early_ms": 50.0,
    "snr_ref": "mixture",
    "level": np.nan,
    "level_unit": "rms",
    "noise_2": "",
    "snr_2": np.nan,
    "noise_offset_2": 0,
    "noise_fill": "loop",
    "noise_parts": "[]",
    "clean_parts": "",
    "segment_s": np.nan,
    "gap_s": np.nan,
    "rate": 0,
    "clip_dbfs": np.nan,
    "clip_quantile": np.nan,
    "bandwidth_rate": 0,
    "codec": "",
    "codec_param": np.nan,
    "loss_rate": np.nan,
    "loss_packet_ms": np.nan,
    "loss_max_burst": 0,
    "loss_fill": "",
}


def test_rows_whose_new_cells_are_off_write_the_plain_bytes(data):
    s, p = base_plan(data, "plain")
    plain = render(s, p, targets=True)
    s2, p2 = base_plan(data, "off")
    off = render(s2, p2.assign(**OFF), targets=True)
    assert list(plain.columns[:8]) == list(off.columns[:8])
    assert (off.status == "written").all() and (off.direct_delay == 0).all()
    for col in ("output", "clean_target", "noise_target"):
        for a, b in zip(plain[col], off[col]):
            assert Path(a).read_bytes() == Path(b).read_bytes()
    # The speech as mixed is the clean signal when there is no room.
    for a, b in zip(plain.clean_target, off.speech_target):
        assert Path(a).read_bytes() == Path(b).read_bytes()
    # A plan without the columns keeps today's manifest and digest.
    assert "direct_delay" not in plain and "format" not in plain
    assert plain.plan_digest[0] != off.plan_digest[0]
    # A band as wide as the row's rate limits nothing.
    s3, p3 = base_plan(data, "full_band")
    full = render(s3, p3.assign(bandwidth_rate=RATE))
    for a, b in zip(plain.output, full.output):
        assert Path(a).read_bytes() == Path(b).read_bytes()


# ------------------------------------------------------------------ reverberation


@pytest.mark.parametrize("target", ["dry", "early", "reverberant"])
def test_reverberant_rows_and_their_targets(data, target):
    s, p = base_plan(data)
    p["rir"] = str(data / "rir" / "room.wav")
    p["target"] = target
    p["early_ms"] = 20.0
    m = render(s, p, targets=True)
    h = sf.read(data / "rir" / "room.wav", dtype="float32")[0].astype(np.float64)
    for row in m.itertuples():
        assert row.status == "written" and row.direct_delay == 25
        x = sf.read(row.clean, dtype="float32")[0].astype(np.float64)
        n = len(x)
        wet = fftconvolve(x, h)[:n]
        want = {
            "reverberant": wet,
            "early": fftconvolve(x, h[: 25 + round(20 * RATE / 1000) + 1])[:n],
            "dry": np.concatenate([np.zeros(25), x])[:n],
        }[target]
        assert np.abs(pcm(row.clean_target) - q16(want)).max() <= LSB
        assert np.abs(pcm(row.speech_target) - q16(wet)).max() <= LSB
        assert np.abs(pcm(row.speech_target) + pcm(row.noise_target) - pcm(row.output)).max() <= LSB
        # The SNR is set against the speech as mixed.
        assert row.snr_measured == pytest.approx(row.snr, abs=0.05)
    assert list(m.target) == [target] * len(m)


def test_snr_against_the_target_and_noise_rooms(data):
    s, p = base_plan(data)
    p["rir"] = str(data / "rir" / "room.wav")
    p["target"] = "dry"
    p["snr_ref"] = "target"
    m = render(s, p, targets=True)
    for row in m.itertuples():
        ct, nt = pcm(row.clean_target) / 32767, pcm(row.noise_target) / 32767
        assert 10 * np.log10(np.mean(ct**2) / np.mean(nt**2)) == pytest.approx(row.snr, abs=0.05)
    # The noise goes through its own room before it is scaled.
    s2, p2 = base_plan(data, "out2")
    p2["rir"] = str(data / "rir" / "room.wav")
    p2["rir_noise"] = str(data / "rir" / "room_noise.wav")
    m2 = render(s2, p2, targets=True)
    n = sf.read(data / "noise" / "n0.wav", dtype="float32")[0].astype(np.float64)
    hn = sf.read(data / "rir" / "room_noise.wav", dtype="float32")[0].astype(np.float64)
    wet = fftconvolve(n, hn)[:RATE]
    got = pcm(m2.noise_target[0]).astype(float)
    wet = wet - wet.mean()
    a = got @ wet / (wet @ wet)
    assert np.abs(got - a * wet).max() <= 2


@pytest.mark.parametrize(
    "rir, channel, message",
    [
        ("silent.wav", 0, "silent.wav"),
        ("short.wav", 0, "shorter than 1 ms"),
        ("text.wav", 0, "text.wav"),
        ("room.wav", 1, "channel 1 .*not one of them"),
        ("stereo.wav", 2, "stereo.wav' has 2 channel"),
    ],
)
def test_a_bad_rir_fails_its_row(data, rir, channel, message):
    s, p = base_plan(data)
    p["rir"] = [str(data / "rir" / "room.wav")] * (len(p) - 1) + [str(data / "rir" / rir)]
    p["rir_channel"] = [0] * (len(p) - 1) + [channel]
    m = render(s, p, on_error="record")
    assert list(m.status) == ["written"] * (len(p) - 1) + ["failed"]
    assert pd.Series(m.error.iloc[-1]).str.contains(message).all()
    assert not os.path.exists(m.output.iloc[-1])


def test_the_chosen_channel_of_a_multichannel_rir(data):
    s, p = base_plan(data)
    p["rir"] = str(data / "rir" / "stereo.wav")
    p["rir_channel"] = 1
    p["target"] = "reverberant"
    m = render(s, p, targets=True)
    h = sf.read(data / "rir" / "stereo.wav", dtype="float32")[0][:, 1].astype(np.float64)
    x = sf.read(m.clean[0], dtype="float32")[0].astype(np.float64)
    assert np.abs(pcm(m.clean_target[0]) - q16(fftconvolve(x, h)[:RATE])).max() <= LSB


# ------------------------------------------------------------------ level


def test_rms_and_lufs_levels(data):
    import pyloudnorm

    s, p = base_plan(data)
    p["rir"] = str(data / "rir" / "room.wav")
    p["level"] = [-30.0, -20.0][: len(p)] + [-26.0] * (len(p) - 2)
    p["level_unit"] = "rms"
    m = render(s, p, targets=True)
    for row in m.itertuples():
        y = pcm(row.output) / 32767
        assert 10 * np.log10(np.mean(y**2)) == pytest.approx(row.level, abs=0.05)
        assert row.level_measured == pytest.approx(row.level, abs=0.05)
        # One gain for every file: they still add up, and the SNR holds.
        assert np.abs(pcm(row.speech_target) + pcm(row.noise_target) - pcm(row.output)).max() <= LSB
        assert row.snr_measured == pytest.approx(row.snr, abs=0.05)

    s2, p2 = base_plan(data, "lufs")
    p2["level"], p2["level_unit"] = -28.0, "lufs"
    m2 = render(s2, p2)  # no targets: the SNR is still measured against the speech as mixed
    meter = pyloudnorm.Meter(RATE)
    for row in m2.itertuples():
        y = sf.read(row.output)[0]
        assert meter.integrated_loudness(y) == pytest.approx(-28.0, abs=0.1)
        assert row.level_measured == pytest.approx(-28.0, abs=0.1)
        assert row.snr_measured == pytest.approx(row.snr, abs=0.05)


@pytest.mark.parametrize("clipping", ["saturate", "rescale", "error"])
def test_the_clipping_policy_follows_the_level(data, clipping):
    s, p = base_plan(data)
    p["rir"] = str(data / "rir" / "room.wav")
    p["level"] = -3.0  # peaks well past full scale
    m = render(s, p, targets=True, clipping=clipping, on_error="record")
    row = m.iloc[0]
    if clipping == "error":
        assert row.status == "failed" and "mixture clips" in row.error and row.output in row.error
        assert not any(os.path.exists(f) for f in (row.output, row.clean_target, row.speech_target))
        return
    y = pcm(row.output)
    if clipping == "saturate":
        assert row.clipped > 0 and np.abs(y).max() >= 32767 and row.gain == 1
    else:
        assert row.clipped == 0 and 0 < row.gain < 1
        files = [y] + [pcm(row[c]) for c in ("clean_target", "noise_target", "speech_target")]
        assert max(np.abs(f).max() for f in files) / 32767 == pytest.approx(10 ** (-0.1 / 20), abs=1e-4)
        assert np.abs(pcm(row.speech_target) + pcm(row.noise_target) - y).max() <= LSB


def test_more_than_60_db_of_gain_fails_the_row(data):
    s, p = base_plan(data)
    p["level"] = [-20.0] * (len(p) - 1) + [60.0]
    m = render(s, p, on_error="record")
    assert m.status.iloc[0] == "written" and m.status.iloc[-1] == "failed"
    assert m.output.iloc[-1] in m.error.iloc[-1] and "dB of gain" in m.error.iloc[-1]


# ------------------------------------------------------------------ several noises


def test_several_noises_each_at_its_snr(data):
    s, p = base_plan(data)
    p["noise_2"] = [str(data / "noise" / "n1.wav"), ""] + [str(data / "noise" / "n1.wav")] * (len(p) - 2)
    p["snr_2"] = [12.0, np.nan] + [3.0] * (len(p) - 2)
    p["noise_offset_2"] = 500
    m = render(s, p, targets=True)
    assert m.status.eq("written").all()
    assert m.snr_measured_2[0] == pytest.approx(12.0, abs=1e-6) and np.isnan(m.snr_measured_2[1])
    for row in m.itertuples():
        x = sf.read(row.clean, dtype="float32")[0].astype(np.float64)
        nt = pcm(row.noise_target) / 32767
        k = 1 + (row.noise_2 != "")
        # The noise target holds every noise: its power is the sum of theirs.
        want = np.mean(x**2) * sum(10 ** (-v / 10) for v in [row.snr, row.snr_2][:k])
        assert 10 * np.log10(np.mean(nt**2) / want) == pytest.approx(0, abs=0.2)
        assert np.abs(pcm(row.clean_target) + pcm(row.noise_target) - pcm(row.output)).max() <= LSB
    # The first noise's SNR is measured alone.
    assert m.snr_measured[0] == pytest.approx(m.snr[0], abs=0.05)


def test_concat_joins_noise_parts_from_the_offset(data):
    s, p = base_plan(data)
    short = str(data / "noise" / "n2.wav")
    part = str(data / "noise" / "n1.wav")
    p["noise"], p["noise_offset"] = short, 1000
    p["noise_fill"] = "concat"
    p["noise_parts"] = json.dumps([part])
    m = render(s, p, targets=True)
    a = sf.read(short, dtype="float32")[0].astype(np.float64)
    b = sf.read(part, dtype="float32")[0].astype(np.float64)
    stream = np.concatenate([a[1000:], b])[:RATE]
    stream -= stream.mean()
    got = pcm(m.noise_target[0]).astype(float)
    assert np.abs(got - (got @ stream) / (stream @ stream) * stream).max() <= 2
    # Without parts the file loops from its offset.
    p["noise_parts"] = "[]"
    m2 = render(s, moved(p, data, "out2"), targets=True)
    stream = np.tile(a[1000:], 8)[:RATE]
    stream -= stream.mean()
    got = pcm(m2.noise_target[0]).astype(float)
    assert np.abs(got - (got @ stream) / (stream @ stream) * stream).max() <= 2


# ------------------------------------------------------------------ segments


def test_segments_join_parts_with_gaps(data):
    s, p = base_plan(data)
    c0, c1 = str(data / "clean" / "c0.wav"), str(data / "clean" / "c1.wav")
    p["clean_parts"] = json.dumps([[c0, 100, 5100], [c1, 0, 3000]])
    p["segment_s"], p["gap_s"] = 0.75, 0.1
    m = render(s, p, targets=True)
    x0 = sf.read(c0, dtype="float32")[0]
    x1 = sf.read(c1, dtype="float32")[0]
    want = np.concatenate([x0[100:5100], np.zeros(1600), x1[:3000], np.zeros(12000 - 9600)])
    assert (m.samples == 12000).all()
    for row in m.itertuples():
        assert np.abs(pcm(row.clean_target) - q16(want)).max() <= LSB
    # Cut to the segment's length.
    p["segment_s"] = 0.25
    m = render(s, moved(p, data, "cut"), targets=True)
    assert np.abs(pcm(m.clean_target[0]) - q16(x0[100:4100])).max() <= LSB
    # A part outside its file fails its row, naming the file and the range.
    p["clean_parts"] = [json.dumps([[c1, 15000, 17000]])] + [p["clean_parts"][0]] * (len(p) - 1)
    m = render(s, moved(p, data, "bad"), on_error="record")
    assert m.status[0] == "failed" and c1 in m.error[0] and "[15000, 17000)" in m.error[0]
    assert (m.status[1:] == "written").all()


# ------------------------------------------------------------------ rate and degradations


def test_a_row_at_its_own_rate(data):
    s, p = base_plan(data)
    # Every file read at two rates by several rows: decoded once per rate.
    p = pd.concat([p.iloc[:1]] * 4, ignore_index=True)
    p["output"] = [str(data / "out" / f"r{i}.wav") for i in range(4)]
    p["rir"] = str(data / "rir" / "room.wav")
    p["rate"] = [8000, 0, 8000, 0]
    m = render(s, p)
    assert list(m.rate) == [8000, RATE, 8000, RATE] and list(m.samples) == [8000, RATE, 8000, RATE]
    assert [sf.info(o).samplerate for o in m.output] == [8000, RATE, 8000, RATE]
    assert np.allclose(m.snr_measured, m.snr, atol=0.05)
    y = [pcm(o) for o in m.output]
    assert np.array_equal(y[0], y[2]) and np.array_equal(y[1], y[3])


def test_degradations_of_the_mixture(data):
    s, p = base_plan(data)
    p["clip_dbfs"] = -20.0
    p["bandwidth_rate"] = 8000
    p["codec"], p["codec_param"] = "mp3", 32.0
    p["loss_rate"], p["loss_fill"] = 0.2, "zeros"
    m = render(s, p, targets=True)
    assert m.status.eq("written").all()
    assert (m.codec_delay.abs() < 3000).all()
    y = pcm(m.output[0]) / 32767
    # Packets of 20 ms lost to zeros; the targets keep the clean mixture's parts.
    packets = y[: len(y) // 320 * 320].reshape(-1, 320)
    assert (np.abs(packets).max(axis=1) == 0).sum() >= 1
    # Clipped at 0.1 first; the band limit and the codec may ring past it.
    undegraded = (pcm(m.clean_target[0]) + pcm(m.noise_target[0])) / 32767
    assert np.abs(undegraded).max() > 0.3 and np.abs(y).max() < 0.2
    # The pattern follows the row's seed: the same plan writes the same bytes.
    again = render(s, moved(p, data, "again"), targets=True)
    assert Path(m.output[0]).read_bytes() == Path(again.output[0]).read_bytes()
    p["seed"] = p["seed"] + 1
    other = render(s, moved(p, data, "other"))
    assert Path(m.output[0]).read_bytes() != Path(other.output[0]).read_bytes()


@pytest.mark.parametrize(
    "column, value, match",
    [
        ("codec", "aac", "'codec' \\(row 0\\)"),
        ("codec_param", 33.0, "'codec' \\(row 0\\).*33"),
        ("bandwidth_rate", 22050, "'bandwidth_rate' \\(row 0\\)"),
        ("loss_rate", 1.0, "'loss_rate' \\(row 0\\)"),
        ("clip_quantile", 1.5, "'clip_quantile' \\(row 0\\)"),
        ("target", "wet", "'target' \\(row 0\\)"),
        ("level_unit", "dB", "'level_unit' \\(row 0\\)"),
        ("clean_parts", "[[1, 2]]", "'clean_parts' \\(row 0\\)"),
        ("snr_2", np.nan, "'snr_2' \\(row 0\\)"),
    ],
)
def test_bad_cells_are_refused_before_anything_is_written(data, column, value, match):
    s, p = base_plan(data)
    p["codec"] = "mp3"
    p["noise_2"] = str(data / "noise" / "n1.wav")
    p["snr_2"] = 5.0
    p[column] = [value] + list(p[column][1:]) if column in p else [value] + [None] * (len(p) - 1)
    with pytest.raises(ValueError, match=match):
        render(s, p)
    assert not (data / "out").exists() or not list((data / "out").rglob("*.wav"))


# ------------------------------------------------------------------ formats


def test_formats_write_the_samples_they_say(data):
    written = {}
    for fmt in ("wav16", "flac", "wav24", "flac24", "float"):
        s, p = base_plan(data, fmt)
        p["level"] = -25.0
        m = render(s, p, format=fmt, targets=True)
        suffix = ".flac" if fmt.startswith("flac") else ".wav"
        assert all(o.endswith(suffix) and os.path.exists(o) for o in m.output)
        assert all(t.endswith(suffix) for t in m.clean_target)
        assert (m.format == fmt).all()
        y = np.stack([sf.read(o, dtype="float64")[0] for o in m.output])
        if suffix == ".wav":
            ours = np.stack([w[0] for w in load_waves(list(m.output))])
            np.testing.assert_allclose(ours, y, atol=1e-7)
        written[fmt] = y
        if fmt == "flac":
            m_flac = m
    np.testing.assert_array_equal(written["wav16"], written["flac"])
    # load_waves finds FLAC files once the configured wave type says so.
    flac_dir = os.path.dirname(m_flac.output[0])
    (Path(flac_dir) / "CoreConfig.yaml").write_text('waveform:\n  type: ".flac"\n')
    done = run_python(
        f"""
        import numpy as np
        from vantor.Wavora import load_waves
        np.save("loaded.npy", np.stack([w[0] for w in load_waves({sorted(m_flac.output)!r})]))
        """,
        cwd=flac_dir,
    )
    assert done.returncode == 0, done.stderr
    order = np.argsort(np.array(m_flac.output))
    np.testing.assert_allclose(np.load(Path(flac_dir) / "loaded.npy"), written["flac"][order], atol=1e-7)
    np.testing.assert_array_equal(written["wav24"], written["flac24"])
    assert np.abs(written["float"] - written["wav24"]).max() < 2.0**-22
    assert np.abs(written["wav16"] - written["wav24"]).max() < 2.0**-14


def test_resume_knows_whole_files_of_every_format(data):
    s, p = base_plan(data)
    p["level"] = -25.0
    m = render(s, p, format="flac")
    again = render(s, p, format="flac", resume=True)
    assert again.resumed.all()
    pd.testing.assert_series_equal(again.level_measured, m.level_measured)
    # A cut file is written again; a new format writes everything again.
    Path(m.output[0]).write_bytes(Path(m.output[0]).read_bytes()[:2000])
    again = render(s, p, format="flac", resume=True)
    assert list(again.resumed) == [False] + [True] * (len(p) - 1)
    assert sf.info(m.output[0]).frames == RATE
    other = render(s, p, format="flac24", resume=True)
    assert not other.resumed.any() and other.plan_digest[0] != m.plan_digest[0]


def test_a_journal_keeps_the_extra_measures(data):
    s, p = base_plan(data)
    p["rir"] = str(data / "rir" / "room.wav")
    p["level"] = [-25.0] * (len(p) - 1) + [60.0]  # the last row fails: the journal stays
    p["noise_2"], p["snr_2"] = str(data / "noise" / "n1.wav"), 4.0
    m = render(s, p, on_error="record")
    os.unlink(data / "out" / "manifest.csv")
    again = render(s, p, on_error="record", resume=True)
    assert list(again.resumed) == [True] * (len(p) - 1) + [False]
    for c in ("level_measured", "direct_delay", "snr_measured_2", "snr_measured"):
        pd.testing.assert_series_equal(again[c], m[c])


# ------------------------------------------------------------------ determinism


def test_bytes_do_not_depend_on_workers_or_shards(data):
    def plan(out):
        s, p = base_plan(data, out)
        p = pd.concat([p] * 3, ignore_index=True)
        p["output"] = [str(data / out / f"r{i}.wav") for i in range(len(p))]
        p["rir"] = str(data / "rir" / "room.wav")
        p["target"] = "early"
        p["level"], p["level_unit"] = -24.0, "lufs"
        p["noise_2"] = str(data / "noise" / "n1.wav")
        p["snr_2"] = 7.0
        p["noise_offset_2"] = 123
        return s, p

    def files(out):
        return {f.relative_to(data / out): f.read_bytes() for f in sorted((data / out).rglob("r*.wav"))}

    s, p = plan("one")
    m1 = render(s, p, cpu_cores=1, pool_max=-1, targets=True)
    s, p = plan("two")
    render(s, p, cpu_cores=2, pool_max=-1, targets=True)
    s, p = plan("shards")
    for i in range(2):
        render(s, p, cpu_cores=2, pool_max=-1, targets=True, shard=(i, 2))
    s, p = plan("executor")
    with ThreadPoolExecutor(2) as ex:
        m4 = render(s, p, targets=True, executor=ex, chunk_size=2)
    one = files("one")
    assert len(one) == len(m1) and one == files("two") == files("shards") == files("executor")
    pd.testing.assert_series_equal(m4.level_measured, m1.level_measured)
