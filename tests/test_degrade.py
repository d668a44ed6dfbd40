"""The mixture degradations (clipping, band limit, codecs, packet loss) and the
format-aware writer, on numpy arrays through Mixara's private functions."""

import io

import numpy as np
import pytest
import soundfile as sf
from scipy.signal import butter, correlate, lfilter

from vantor import Mixara
from vantor.Wavora import save_wave


def speechy(rate, seconds=2.0, seed=0):
    """Low-passed noise with a 4 Hz envelope: what perceptual codecs keep."""
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    b, a = butter(4, min(3000, rate * 0.4) / (rate / 2))
    x = lfilter(b, a, rng.standard_normal(n)) * (0.6 + 0.4 * np.sin(2 * np.pi * 4 * np.arange(n) / rate))
    return (0.1 * x / np.std(x)).astype(np.float32)


def peak_lag(x, y, max_lag):
    """The lag d in [-max_lag, max_lag] maximising sum x[t] y[t + d]."""
    c = correlate(y.astype(np.float64), x.astype(np.float64), mode="full", method="fft")
    lags = np.arange(-len(x) + 1, len(y))
    keep = np.abs(lags) <= max_lag
    return int(lags[keep][np.argmax(c[keep])])


# ------------------------------------------------------------ clipping


@pytest.mark.parametrize("dbfs", [-20.0, -6.0, -1.0, 0.0])
def test_clip_at_dbfs_matches_numpy(dbfs):
    x = np.random.default_rng(1).uniform(-1.2, 1.2, 5001).astype(np.float32)
    t = np.float32(10 ** (dbfs / 20))
    np.testing.assert_array_equal(Mixara._clip(x, dbfs=dbfs), np.clip(x, -t, t))


@pytest.mark.parametrize(("n", "q"), [(5001, 0.5), (5001, 0.99), (4, 0.25), (1, 0.3), (1000, 0.001)])
def test_clip_at_quantile_matches_numpy(n, q):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    t = np.float32(np.quantile(np.abs(x).astype(np.float64), q))
    y = Mixara._clip(x, quantile=q)
    np.testing.assert_array_equal(y, np.clip(x, -t, t))
    assert np.mean(np.abs(x) > t) <= 1 - q + 1 / n


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [({}, "one of dbfs or quantile"), ({"dbfs": -3.0, "quantile": 0.5}, "one of dbfs or quantile"),
     ({"quantile": 0.0}, "quantile"), ({"quantile": 1.0}, "quantile"), ({"dbfs": float("inf")}, "dbfs")],
)  # fmt: skip
def test_clip_refuses_bad_parameters(kwargs, match):
    with pytest.raises(ValueError, match=match):
        Mixara._clip(np.ones(8, np.float32), **kwargs)


# ------------------------------------------------------------ band limit


def band_energy(y, rate, lo, hi):
    spec = np.abs(np.fft.rfft(y.astype(np.float64) * np.hanning(len(y)))) ** 2
    f = np.fft.rfftfreq(len(y), 1 / rate)
    return spec[(f >= lo) & (f < hi)].sum()


@pytest.mark.parametrize(("rate", "band"), [(16000, 8000), (16000, 4000), (48000, 16000), (44100, 8000)])
def test_bandlimit_removes_the_band_above_nyquist_and_keeps_the_rest(rate, band):
    x = (0.1 * np.random.default_rng(2).standard_normal(rate * 2)).astype(np.float32)
    y = Mixara._bandlimit(x, rate, band)
    assert y.shape == x.shape and y.dtype == np.float32
    nyq = band / 2
    assert band_energy(y, rate, nyq * 1.02, rate / 2) < 1e-10 * band_energy(x, rate, nyq * 1.02, rate / 2)
    kept = band_energy(y, rate, 50, nyq * 0.85) / band_energy(x, rate, 50, nyq * 0.85)
    assert 0.995 < kept < 1.005
    # Lined up with the input: the kept band correlates at lag 0.
    assert peak_lag(x[:4000], y[:4000], 50) == 0


def test_bandlimit_edges():
    x = np.random.default_rng(3).standard_normal(1001).astype(np.float32)
    np.testing.assert_array_equal(Mixara._bandlimit(x, 16000, 16000), x)
    assert Mixara._bandlimit(x[:3], 16000, 8000).shape == (3,)
    assert Mixara._bandlimit(x[:0], 16000, 8000).shape == (0,)
    with pytest.raises(ValueError, match="bandwidth rate"):
        Mixara._bandlimit(x, 16000, 22050)
    with pytest.raises(ValueError, match="bandwidth rate"):
        Mixara._bandlimit(x, 16000, 0)


# ------------------------------------------------------------ codecs

FORMATS = {
    "mp3": ("MP3", "MPEG_LAYER_III"),
    "opus": ("OGG", "OPUS"),
    "vorbis": ("OGG", "VORBIS"),
    "gsm": ("WAV", "GSM610"),
}


def reference_delay(x, rate, name, **settings):
    """The codec's delay the plain way: soundfile round trip, numpy correlation."""
    fmt, sub = FORMATS[name]
    buf = io.BytesIO()
    sf.write(buf, x, rate, format=fmt, subtype=sub, **settings)
    buf.seek(0)
    y, got = sf.read(buf, dtype="float32")
    assert got == rate
    return peak_lag(x[: 2 * rate], y[: 2 * rate + 2048], 2048), y


@pytest.mark.parametrize(
    ("name", "rate", "kwargs", "settings"),
    [
        # Low mp3 bitrates carry no gapless tag: the decoder runs late.
        ("mp3", 16000, {"bitrate": 16}, {"compression_level": (160 - 16 - 0.25) / 152, "bitrate_mode": "CONSTANT"}),
        ("mp3", 16000, {"bitrate": 64}, {"compression_level": (160 - 64 - 0.25) / 152, "bitrate_mode": "CONSTANT"}),
        ("mp3", 44100, {"bitrate": 32}, {"compression_level": (320 - 32 - 0.25) / 288, "bitrate_mode": "CONSTANT"}),
        ("opus", 16000, {"bitrate": 24}, {"compression_level": 1 - (24000 - 6000 + 0.25) / 250000}),
        ("opus", 48000, {}, {"compression_level": 1 - (16000 - 6000 + 0.25) / 250000}),
        ("vorbis", 16000, {"quality": 0.2}, {"compression_level": 0.8}),
        ("vorbis", 8000, {}, {"compression_level": 0.6}),
        ("gsm", 8000, {}, {}),
    ],
)
def test_codec_round_trip_lines_up_with_the_input(name, rate, kwargs, settings):
    x = speechy(rate)
    y, delay = Mixara._codec(x, rate, name, **kwargs)
    assert y.shape == x.shape and y.dtype == np.float32
    want, coded = reference_delay(x, rate, name, **settings)
    assert delay == want
    # The same codec output, moved by the delay and cut to the input's length
    # (mpg123 may round the last bit of a float differently between callers).
    ref = np.zeros_like(x)
    part = coded[max(delay, 0) : delay + len(x)]
    ref[max(-delay, 0) : max(-delay, 0) + len(part)] = part
    np.testing.assert_allclose(y, ref, rtol=0, atol=1e-6)
    assert peak_lag(x, y, 2048) == 0
    assert np.dot(x, y) / np.sqrt(np.dot(x, x) * np.dot(y, y)) > 0.5


def test_codec_is_deterministic_and_handles_short_and_silent_input():
    x = speechy(16000, 1.0)
    for name in FORMATS:
        a, da = Mixara._codec(x, 16000 if name != "gsm" else 8000, name)
        b, db = Mixara._codec(x, 16000 if name != "gsm" else 8000, name)
        assert da == db and a.tobytes() == b.tobytes()
    y, d = Mixara._codec(np.zeros(4000, np.float32), 16000, "vorbis")
    assert d == 0 and y.shape == (4000,)
    y, d = Mixara._codec(np.zeros(0, np.float32), 16000, "mp3")
    assert d == 0 and y.shape == (0,)
    y, d = Mixara._codec(x[:100], 16000, "opus")
    assert y.shape == (100,)


@pytest.mark.parametrize(
    ("rate", "name", "kwargs", "match"),
    [
        (16000, "aac", {}, "unknown codec 'aac'"),
        (16000, "mp3", {"bitrate": 100}, "codec mp3 bitrate"),
        (16000, "mp3", {"bitrate": 320}, "codec mp3 bitrate"),
        (44100, "mp3", {"bitrate": 16}, "codec mp3 bitrate"),
        (16000, "mp3", {"quality": 0.5}, "codec mp3 takes no quality"),
        (44100, "opus", {}, "codec opus cannot code a rate of 44100"),
        (16000, "opus", {"bitrate": 300}, "codec opus bitrate"),
        (16000, "opus", {"bitrate": 5}, "codec opus bitrate"),
        (16000, "vorbis", {"quality": 1.5}, "codec vorbis quality"),
        (16000, "vorbis", {"bitrate": 64}, "codec vorbis takes no bitrate"),
        (8000, "gsm", {"bitrate": 13}, "codec gsm takes no bitrate"),
        (7000, "mp3", {}, "codec mp3 cannot code a rate of 7000"),
    ],
)
def test_codec_refuses_what_it_does_not_take(rate, name, kwargs, match):
    with pytest.raises(ValueError, match=match):
        Mixara._codec(np.zeros(160, np.float32), rate, name, **kwargs)


# ------------------------------------------------------------ packet loss


def loss_mask(rate, n_packets, packet, **kwargs):
    """Which packets were lost, read off a signal of ones filled with zeros."""
    y = Mixara._packet_loss(np.ones(n_packets * packet, np.float32), rate, fill="zeros", **kwargs)
    blocks = y.reshape(n_packets, packet)
    assert np.all((blocks == 0).all(axis=1) | (blocks == 1).all(axis=1)), "losses follow the packet grid"
    return blocks[:, 0] == 0


def longest_run(mask):
    best = run = 0
    for lost in mask:
        run = run + 1 if lost else 0
        best = max(best, run)
    return best


@pytest.mark.parametrize(
    ("loss_rate", "max_burst", "seed"), [(0.05, 10, 1), (0.2, 10, 2), (0.25, 2, 3), (0.45, 1, 4), (0.7, 3, 5)]
)
def test_packet_loss_share_and_bursts(loss_rate, max_burst, seed):
    mask = loss_mask(16000, 20000, 320, loss_rate=loss_rate, packet_ms=20, max_burst=max_burst, seed=seed)
    assert abs(mask.mean() - loss_rate) < 0.015
    assert longest_run(mask) <= max_burst
    if max_burst >= 2 and loss_rate >= 0.2:
        assert longest_run(mask) >= 2  # bursts do happen, not only single losses


def test_packet_loss_fill_rules_and_seeds():
    rate, packet = 8000, 80  # 10 ms packets
    x = np.random.default_rng(6).standard_normal(packet * 300 + 37).astype(np.float32)  # a short last packet
    kw = {"loss_rate": 0.3, "packet_ms": 10, "max_burst": 3}
    seed = next(s for s in range(100) if loss_mask(rate, 301, packet, seed=s, **kw)[0])  # the first packet lost
    mask = loss_mask(rate, 301, packet, seed=seed, **kw)
    zeros = Mixara._packet_loss(x, rate, fill="zeros", seed=seed, **kw)
    rep = Mixara._packet_loss(x, rate, fill="repeat", seed=seed, **kw)
    for k, lost in enumerate(mask):
        s = slice(k * packet, min(len(x), (k + 1) * packet))
        n = s.stop - s.start
        if not lost:
            np.testing.assert_array_equal(zeros[s], x[s])
            np.testing.assert_array_equal(rep[s], x[s])
        elif k == 0:
            assert not zeros[s].any() and not rep[s].any()
        else:
            assert not zeros[s].any()
            np.testing.assert_array_equal(rep[s], rep[s.start - packet : s.start - packet + n])
    assert mask[-1] or rep[-1] == x[-1]
    again = Mixara._packet_loss(x, rate, fill="repeat", seed=seed, **kw)
    assert again.tobytes() == rep.tobytes()
    other = Mixara._packet_loss(x, rate, fill="repeat", seed=seed + 1, **kw)
    assert other.tobytes() != rep.tobytes()
    np.testing.assert_array_equal(Mixara._packet_loss(x, rate, loss_rate=0.0, seed=seed), x)


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        ({"loss_rate": 1.0}, r"rate must lie in \[0, 1\)"),
        ({"loss_rate": -0.1}, r"rate must lie in \[0, 1\)"),
        ({"loss_rate": 0.5, "max_burst": 1}, "cannot be reached with max_burst 1"),
        ({"loss_rate": 0.1, "max_burst": 0}, "max_burst"),
        ({"loss_rate": 0.1, "fill": "noise"}, "fill"),
        ({"loss_rate": 0.1, "packet_ms": 0.01}, "packet_ms"),
    ],
)
def test_packet_loss_refuses_bad_parameters(kwargs, match):
    with pytest.raises(ValueError, match=match):
        Mixara._packet_loss(np.ones(1000, np.float32), 16000, seed=0, **kwargs)


# ------------------------------------------------------------ output formats


def signal_for_formats(channels=1):
    x = np.random.default_rng(7).uniform(-1, 1, (4001, channels)).astype(np.float32)
    x[:4, 0] = [1.0, -1.0, 1.5, 0.0]  # full scale, and beyond it
    return x[:, 0].copy() if channels == 1 else x


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize(
    ("fmt", "subtype", "suffix"),
    [
        ("wav24", "PCM_24", ".wav"),
        ("float", "FLOAT", ".wav"),
        ("flac", "PCM_16", ".flac"),
        ("flac24", "PCM_24", ".flac"),
    ],
)
def test_formats_read_back_as_the_written_samples(tmp_path, fmt, subtype, suffix, channels):
    x = signal_for_formats(channels)
    path = tmp_path / f"x{suffix}"
    Mixara._write_format(path, x, 22050, fmt)
    info = sf.info(str(path))
    assert (info.subtype, info.samplerate, info.channels, info.frames) == (subtype, 22050, channels, len(x))
    assert info.format == ("FLAC" if suffix == ".flac" else "WAV")
    if fmt == "float":
        np.testing.assert_array_equal(sf.read(path, dtype="float32", always_2d=channels > 1)[0], x)
    else:
        # Scaled by full scale - 1 and truncated; at 16 bits in float32, as the 16-bit WAV writer does.
        bits = 16 if subtype == "PCM_16" else 24
        scaled = x * np.float32(32767) if bits == 16 else x.astype(np.float64) * (2.0**23 - 1)
        want = np.trunc(np.clip(scaled, -(2.0 ** (bits - 1)), 2.0 ** (bits - 1) - 1)).astype(np.int32)
        got = sf.read(path, dtype="int32", always_2d=channels > 1)[0] >> (32 - bits)
        np.testing.assert_array_equal(got, want)
    # No time stamp or other varying chunk: the same samples, the same bytes.
    first = path.read_bytes()
    Mixara._write_format(path, x, 22050, fmt)
    assert path.read_bytes() == first
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


def test_wav16_is_the_existing_writers_bytes_and_flac_its_samples(tmp_path):
    x = signal_for_formats()
    save_wave(tmp_path / "old.wav", x, 16000)
    Mixara._write_format(tmp_path / "new.wav", x, 16000, "wav16")
    Mixara._write_format(tmp_path / "new.flac", x, 16000, "flac")
    assert (tmp_path / "new.wav").read_bytes() == (tmp_path / "old.wav").read_bytes()
    np.testing.assert_array_equal(
        sf.read(tmp_path / "new.flac", dtype="int16")[0], sf.read(tmp_path / "old.wav", dtype="int16")[0]
    )


def test_write_format_errors_leave_nothing(tmp_path):
    x = np.zeros(100, np.float32)
    with pytest.raises(ValueError, match="unknown format 'mp3'"):
        Mixara._write_format(tmp_path / "x.wav", x, 16000, "mp3")
    with pytest.raises(OSError, match="Cannot write"):
        Mixara._write_format(tmp_path / "missing" / "x.flac", x, 16000, "flac")
    with pytest.raises(OSError, match="Cannot write"):
        Mixara._write_format(tmp_path / "x.flac", x, 0, "flac24")
    with pytest.raises(ValueError, match="one-dimensional"):
        Mixara._write_format(tmp_path / "x.wav", np.zeros((2, 2, 2), np.float32), 16000, "wav24")
    assert list(tmp_path.iterdir()) == []
