"""Reverberation targets and levels of the native cores, against numpy/scipy
and pyloudnorm references written out here."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from vantor import Mixara

LSB = 1 / 32768


def speech_like(n, rate, seed):
    """Noise bursts under a syllable-rate envelope, with pauses: loudness
    gating has quiet blocks to drop."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    envelope = np.clip(np.sin(2 * np.pi * 3.0 * t), 0, None) * (np.sin(2 * np.pi * 0.4 * t) > -0.3)
    voiced = np.sin(2 * np.pi * 140 * t) + 0.5 * np.sin(2 * np.pi * 280 * t)
    return (0.2 * envelope * (voiced + rng.standard_normal(n))).astype(np.float32)


def room(m, rate, d, seed, channels=None):
    """An RIR: a direct path at d, then an exponentially decaying tail."""
    rng = np.random.default_rng(seed)
    shape = (m,) if channels is None else (m, channels)
    h = 0.3 * rng.standard_normal(shape) * np.exp(-np.arange(m) / (0.08 * rate)).reshape(-1, *(1,) * (len(shape) - 1))
    h[:d] *= 0.05
    h[d] = 1.0
    return h.astype(np.float32)


def reference_targets(x, h, rate, early_ms):
    """The three targets by scipy, as the data-set recipe defines them."""
    from scipy.signal import fftconvolve

    x64, h64 = x.astype(np.float64), h.astype(np.float64)
    n = len(x)
    d = int(np.argmax(np.abs(h64)))
    reverberant = fftconvolve(x64, h64)[:n]
    early = fftconvolve(x64, h64[: d + round(early_ms * rate / 1000) + 1])[:n]
    dry = np.concatenate([np.zeros(d), x64])[:n]
    return reverberant, early, dry, d


@pytest.mark.parametrize(
    "n, m, d, rate, early_ms",
    [
        (48000, 8000, 40, 16000, 50),  # 3 s of speech, a 0.5 s RIR
        (160000, 4000, 5, 16000, 50),  # a 10 s segment: many blocks
        (3000, 8000, 120, 16000, 50),  # a signal shorter than its RIR
        (5000, 12000, 7000, 16000, 50),  # a direct path after the signal's end: a silent dry target
        (24000, 1000, 10, 8000, 200),  # early part as long as the RIR
        (44100, 22050, 300, 44100, 12.5),
    ],
)
def test_targets_equal_the_scipy_reference(n, m, d, rate, early_ms):
    x = speech_like(n, rate, seed=n)
    h = room(m, rate, d, seed=m)
    reverberant, early, dry, direct = Mixara._convolve_targets(x, h, rate, early_ms=early_ms)
    ref = reference_targets(x, h, rate, early_ms)
    assert direct == ref[3] == d
    for ours, want in zip((reverberant, early, dry), ref[:3]):
        assert ours.dtype == np.float32 and ours.shape == (n,)
        assert np.max(np.abs(ours - want)) <= LSB
    np.testing.assert_array_equal(dry, ref[2].astype(np.float32))


def test_multichannel_rir_uses_the_chosen_channel():
    x = speech_like(16000, 16000, seed=1)
    h = room(4000, 16000, 30, seed=2, channels=3)
    h[50, 2] = -2.0  # channel 2's direct path is elsewhere
    for channel in (0, 2):
        ours = Mixara._convolve_targets(x, h, 16000, channel=channel)
        ref = reference_targets(x, np.ascontiguousarray(h[:, channel]), 16000, 50)
        assert ours[3] == ref[3]
        assert np.max(np.abs(ours[0] - ref[0])) <= LSB
    with pytest.raises(ValueError, match="channel 3 is not one of the 3 channels"):
        Mixara._convolve_targets(x, h, 16000, channel=3)


@pytest.mark.parametrize(
    "rir, message",
    [
        (np.zeros(800, np.float32), "silent"),
        (np.zeros(0, np.float32), "no samples"),
        (np.array([0.5, np.nan], np.float32), "non-finite"),
    ],
)
def test_rirs_without_a_direct_path_are_refused(rir, message):
    with pytest.raises(ValueError, match=message):
        Mixara._convolve_targets(np.ones(100, np.float32), rir, 16000)


def test_concurrent_convolutions_give_the_same_bytes():
    # The render convolves on several workers at once, sharing FFT plans.
    jobs = [(speech_like(48000, 16000, seed=i), room(8000, 16000, 10 * i, seed=i)) for i in range(6)]
    alone = [Mixara._convolve_targets(x, h, 16000) for x, h in jobs]
    with ThreadPoolExecutor(3) as pool:
        together = list(pool.map(lambda job: Mixara._convolve_targets(*job, 16000), jobs * 2))
    for i, got in enumerate(together):
        want = alone[i % len(jobs)]
        for a, b in zip(got[:3], want[:3]):
            assert a.tobytes() == b.tobytes()


# pyloudnorm adds a last block that runs past the end of the signal, where
# BS.1770 counts whole blocks only; the lengths here end on a block's edge,
# where the two agree on which blocks there are.
@pytest.mark.parametrize("rate", [8000, 16000, 44100, 48000])
@pytest.mark.parametrize("filters, ours", [("DeMan", "standard"), ("K-weighting", "cookbook")])
@pytest.mark.parametrize(
    "seconds, quiet_db",
    [
        (6.0, None),  # speech with pauses: gated blocks
        (0.5, None),  # two blocks
        (1.0, None),
        (8.0, -45.0),  # a loud and a quiet half: the relative gate drops the quiet one
        (4.0, -80.0),  # under the absolute gate for half its length
    ],
)
def test_loudness_within_a_tenth_of_pyloudnorm(rate, filters, ours, seconds, quiet_db):
    import pyloudnorm

    n = int(seconds * rate)
    x = speech_like(n, rate, seed=rate)
    if quiet_db is not None:
        x[n // 2 :] *= 10 ** (quiet_db / 20)
    want = pyloudnorm.Meter(rate, filter_class=filters).integrated_loudness(x.astype(np.float64))
    assert abs(Mixara._loudness(x, rate, filters=ours) - want) <= 0.1


def test_loudness_of_what_has_no_block_to_measure():
    assert Mixara._loudness(np.zeros(48000, np.float32), 48000) == -np.inf
    assert Mixara._loudness(np.ones(3999, np.float32), 10000) == -np.inf  # 399.9 ms
    with pytest.raises(ValueError, match="at least 4000 Hz"):
        Mixara._loudness(np.ones(4000, np.float32), 2000)
    with pytest.raises(ValueError, match="filters must be 'standard' or 'cookbook'"):
        Mixara._loudness(np.ones(4000, np.float32), 16000, filters="DeMan")


def test_rms_dbfs():
    x = speech_like(16000, 16000, seed=3)
    assert Mixara._rms_dbfs(x) == pytest.approx(10 * np.log10(np.mean(x.astype(np.float64) ** 2)), abs=1e-9)
    assert Mixara._rms_dbfs(np.full(10, -1.0)) == 0.0
    assert Mixara._rms_dbfs(np.zeros(10)) == -np.inf
    with pytest.raises(ValueError, match="at least one sample"):
        Mixara._rms_dbfs(np.zeros(0))
