"""The composite measures (CSIG, CBAK, COVL and their LLR, WSS and segmental
SNR parts) against the community implementation's values for 18 pairs, and
against the numpy reference in qualityref.py at rates that table lacks; the
log-spectral distance against the numpy reference of its definition."""

import csv
from pathlib import Path

import numpy as np
import pytest
import qualityref
import soundfile as sf

from vantor import Scorena

TABLE = Path(__file__).resolve().parents[2] / "shared" / "reference" / "composite"
ROWS = list(csv.DictReader(open(TABLE / "values.csv"))) if (TABLE / "values.csv").exists() else []
needs_table = pytest.mark.skipif(not ROWS, reason=f"no reference table at {TABLE}")

# The table prints 6 decimals (half a unit is 5e-7); the rest is float64
# rounding, far below that.
PRINTED = 2e-6
# A 30 ms reference frame of exact zeros becomes, after the epsilon offset,
# an LPC fit of a 2e-16 Hann bump: its log ratio (about 24) is set by
# rounding in the quadratic forms, whose summation order differs from
# numpy's BLAS calls. clean0 and clean1 end in such frames; the ~15 that
# survive the trimming move the mean LLR by up to 5e-4 (numpy's own
# reference, with other dot products, lands 1.7e-3 the other way).
SILENT_FRAMES_LLR = 1e-3


def load(name):
    samples, rate = sf.read(TABLE / name)
    return samples, rate


def has_silent_frame(x, fs):
    length, hop, _ = qualityref.geometry(fs)
    return bool(np.any(np.all(qualityref.frames(x, length, hop, 1.0)[:-1] == 0, axis=-1)))


@needs_table
@pytest.mark.parametrize("row", ROWS, ids=[r["degraded"] for r in ROWS])
def test_composite_matches_the_reference_table(row):
    x, fs = load(row["reference"])
    y, _ = load(row["degraded"])
    # PESQ is an input of the composites: the table's own, checked apart below.
    got = Scorena._composite(x, y, fs, float(row["pesq_wb"]))
    llr_tol = SILENT_FRAMES_LLR if has_silent_frame(x, fs) else PRINTED
    tolerances = {
        "llr": llr_tol,
        "wss": PRINTED,
        "ssnr": PRINTED,
        # The composites carry the LLR's error times its coefficient.
        "csig": 1.029 * llr_tol + PRINTED,
        "cbak": PRINTED,
        "covl": 0.512 * llr_tol + PRINTED,
    }
    for key, tol in tolerances.items():
        assert got[key] == pytest.approx(float(row[key]), abs=tol), key
    # The parts' own entry points are the same numbers.
    assert Scorena._llr(x, y, fs) == got["llr"]
    assert Scorena._wss(x, y, fs) == got["wss"]
    assert Scorena._ssnr(x, y, fs) == got["ssnr"]


@needs_table
def test_wideband_pesq_matches_the_table():
    """The PESQ the composites take: the pesq package's wideband mode on the
    same samples gives the table's pesq_wb."""
    pesq = pytest.importorskip("pesq")
    for row in ROWS:
        x, fs = load(row["reference"])
        y, _ = load(row["degraded"])
        # Same package, deterministic: equal to the printed 6 decimals.
        assert pesq.pesq(fs, x, y, "wb") == pytest.approx(float(row["pesq_wb"]), abs=PRINTED), row["degraded"]


def speechlike(n, fs, seed):
    """Resonant noise under a syllable envelope, with a stretch of exact
    silence inside (shorter than a frame, so no frame is all zeros)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    x = np.zeros(n)
    for i in range(2, n):
        x[i] = rng.standard_normal() * 0.1 + 1.5 * x[i - 1] - 0.8 * x[i - 2]
    x *= np.maximum(np.sin(2 * np.pi * 3 * t), 0) ** 2 + 0.05
    x[n // 3 : n // 3 + int(0.01 * fs)] = 0.0
    return x


@pytest.mark.parametrize("fs", [8000, 22050, 44100])
def test_frame_measures_match_the_numpy_reference_at_other_rates(fs):
    """8 kHz takes LPC order 10; 22050 and 44100 Hz have fractional frame
    steps (165.375, 330.75) and an odd or rounded frame length."""
    x = speechlike(int(0.8 * fs) + 37, fs, fs)
    noise = np.random.default_rng(1).standard_normal(len(x))
    for y in (x + 0.05 * noise, 0.7 * np.convolve(x, [0.5, 0.3, 0.2])[: len(x)] + 0.01 * noise):
        # No rounding-dominated frames here: agreement to float64 rounding
        # through the LPC recursion and the logs.
        assert Scorena._llr(x, y, fs) == pytest.approx(qualityref.log_likelihood_ratio(x, y, fs), rel=1e-9)
        assert Scorena._wss(x, y, fs) == pytest.approx(qualityref.weighted_spectral_slope(x, y, fs), rel=1e-9)
        assert Scorena._ssnr(x, y, fs) == pytest.approx(qualityref.segmental_snr(x, y, fs), rel=1e-9)


@pytest.mark.parametrize(
    "fs, n",
    [
        (16000, 48000),  # whole hops
        (16000, 3001),  # a partial last hop
        (16000, 300),  # shorter than one frame: all of it in the padded frames
        (8000, 12345),
        (22050, 20000),  # a frame of 705 samples, odd
        (48000, 50000),
    ],
)
def test_lsd_matches_its_definition(fs, n):
    x = speechlike(n, fs, n)
    x[: n // 5] = 0.0  # silent reference frames take the eps floor
    noise = np.random.default_rng(2).standard_normal(n)
    for y in (3.0 * x + 0.02 * noise, np.convolve(x, [0.6, 0.4])[:n], x):
        # Ours transforms and takes its logs in single precision: a relative
        # 1e-7 or so, where an LSD is reported to two decimals. A signal
        # against itself scores about 1e-5 (the eps under quiet bins), which
        # single precision moves by some 1e-7.
        assert Scorena._lsd(x, y, fs) == pytest.approx(qualityref.log_spectral_distance(x, y, fs), rel=1e-5, abs=1e-6)


def test_lsd_reference_frames_as_the_challenge_does():
    """The numpy reference's spectra are those of the challenge's librosa
    STFT (centred, zero padded, periodic Hann)."""
    librosa = pytest.importorskip("librosa")
    fs = 16000
    x = speechlike(5000, fs, 3)
    ours = qualityref.lsd_spectra(x, fs)
    theirs = np.abs(librosa.stft(x, n_fft=512, hop_length=256, center=True, pad_mode="constant")).T
    np.testing.assert_allclose(ours, theirs, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda x: Scorena._composite(x, x[:-1], 16000, 3.0), "differ in length: 16000 and 15999"),
        (lambda x: Scorena._lsd(x, x[:10], 16000), "differ in length"),
        (lambda x: Scorena._ssnr(x[:599], x[:599], 16000), "599 samples are too short"),
        (lambda x: Scorena._wss(x, x, 0), "rate must be positive"),
        (lambda x: Scorena._lsd(x[:0], x[:0], 16000), "empty"),
    ],
)
def test_bad_input_is_a_value_error(call, message):
    x = speechlike(16000, 16000, 4)
    with pytest.raises(ValueError, match=message):
        call(x)


# ------------------------------------------------------- files, for the evaluator

PARTS = ["SSNR", "LLR", "WSS", "LSD"]


@needs_table
def test_file_pairs_score_what_the_arrays_score():
    """_quality_pairs reads 16-bit files as full-scale floats, so its cells are
    the array entry points' numbers exactly; the composites follow from them
    and the PESQ, as the table has them."""
    sets = {}
    for row in ROWS:
        sets.setdefault(row["reference"], []).append(row)
    groups = [(TABLE / ref, [TABLE / r["degraded"] for r in rows]) for ref, rows in sets.items()]
    got = Scorena._quality_pairs(groups, PARTS, 2)
    flat = [r for rows in sets.values() for r in rows]
    assert len(got) == len(flat)
    for row, (values, reasons) in zip(flat, got):
        x, fs = load(row["reference"])
        y, _ = load(row["degraded"])
        assert reasons == ("",) * 4
        want = (Scorena._ssnr(x, y, fs), Scorena._llr(x, y, fs), Scorena._wss(x, y, fs), Scorena._lsd(x, y, fs))
        assert values == want, row["degraded"]
        csig, cbak, covl = Scorena._composite_scores(float(row["pesq_wb"]), values[1], values[2], values[0])
        composite = Scorena._composite(x, y, fs, float(row["pesq_wb"]))
        assert (csig, cbak, covl) == (composite["csig"], composite["cbak"], composite["covl"])


def test_composite_scores_from_printed_inputs():
    # Inputs printed to 6 decimals carry at most 5e-7 each into the sums.
    for row in ROWS or []:
        got = Scorena._composite_scores(*(float(row[k]) for k in ("pesq_wb", "llr", "wss", "ssnr")))
        assert got == pytest.approx([float(row[k]) for k in ("csig", "cbak", "covl")], abs=3e-6)
    assert Scorena._composite_scores(4.5, 0.0, 0.0, 35.0) == (5.0, 5.0, 5.0)
    csig, cbak, covl = Scorena._composite_scores(3.0, float("nan"), 10.0, 5.0)
    assert np.isnan(csig) and np.isnan(covl) and cbak == pytest.approx(1.634 + 0.478 * 3 - 0.07 + 0.315)


def test_file_pairs_other_rates_lengths_and_bad_samples(tmp_path):
    """At 48 kHz the composite parts take PESQ's 16 kHz input and the LSD the
    file's own rate; another length is a reason or, trimmed, a score; NaN
    samples are named."""
    fs = 48000
    x = speechlike(fs, fs, 5)
    y = 0.8 * x + 0.01 * np.random.default_rng(3).standard_normal(fs)
    paths = {}
    for name, data in {"ref": x, "deg": y, "short": y[:-480], "nan": np.where(np.arange(fs) == 99, np.nan, y)}.items():
        paths[name] = tmp_path / f"{name}.wav"
        sf.write(paths[name], data, fs, subtype="FLOAT")
    rows = Scorena._quality_pairs([(paths["ref"], [paths["deg"], paths["short"], paths["nan"]])], PARTS)
    (values, reasons), (_, short_why), (_, nan_why) = rows
    r16 = Scorena._pesq_input(paths["ref"], 16000)[0].astype(np.float64)
    d16 = Scorena._pesq_input(paths["deg"], 16000)[0].astype(np.float64)
    xf, yf = x.astype(np.float32).astype(np.float64), y.astype(np.float32).astype(np.float64)
    assert values == (
        Scorena._ssnr(r16, d16, 16000),
        Scorena._llr(r16, d16, 16000),
        Scorena._wss(r16, d16, 16000),
        Scorena._lsd(xf, yf, fs),
    )
    assert reasons == ("",) * 4
    assert short_why == ("length differs: 47520 frames against the reference's 48000 frames",) * 4
    assert all(w.startswith("file holds NaN/inf samples: ") and "nan.wav" in w for w in nan_why)

    ((trimmed, _),) = Scorena._quality_pairs([(paths["ref"], [paths["short"]])], ["LSD"], length="trim")
    assert trimmed == (Scorena._lsd(xf[:-480], yf[:-480], fs),)
    with pytest.raises(ValueError, match="no quality part named 'PESQ'"):
        Scorena._quality_pairs([(paths["ref"], [paths["deg"]])], ["PESQ"])
