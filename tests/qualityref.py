"""The composite measures' parts and the log-spectral distance written the
plain numpy/scipy way, to check and time the native ones against.

The frame measures follow the rules of the community implementation of Hu
and Loizou's measures: symmetric Hann frames of round(0.03 fs) samples every
floor(0.0075 fs), both signals offset by float64's epsilon for the LLR and
WSS, the last frame dropped for the LLR and SSNR, the lowest 95 % of LLR and
WSS frames averaged; and, as that implementation does, one Python iteration
per frame where the work is per frame (LPC fits, the spectral peak search).
The LSD is the URGENT challenge's definition."""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy.linalg import toeplitz

EPS = np.finfo(np.float64).eps

# Klatt's critical bands (Hz).
CENTRE = np.array(
    [50.0, 120.0, 190.0, 260.0, 330.0, 400.0, 470.0, 540.0, 617.372, 703.378, 798.717, 904.128, 1020.38]
    + [1148.30, 1288.72, 1442.54, 1610.70, 1794.16, 1993.93, 2211.08, 2446.71, 2701.97, 2978.04, 3276.17, 3597.63]
)
BANDWIDTH = np.array(
    [70.0] * 7
    + [77.3724, 86.0056, 95.3398, 105.411, 116.256, 127.914, 140.423, 153.823, 168.154, 183.457, 199.776]
    + [217.153, 235.631, 255.255, 276.072, 298.126, 321.465, 346.136]
)


def geometry(fs):
    """(frame length, hop, window) of the frame measures at fs."""
    length = round(0.03 * fs)
    hop = int(np.floor((1 - 0.75) * 0.03 * fs))
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(1, length + 1) / (length + 1)))
    return length, hop, window


def frames(x, length, hop, window):
    """Windowed whole frames, one a row."""
    return sliding_window_view(x, length)[::hop] * window


def trimmed_mean(values):
    values = np.sort(values)
    return values[: int(round(len(values) * 0.95))].mean()


def segmental_snr(ref, deg, fs):
    length, hop, window = geometry(fs)
    r, d = frames(ref, length, hop, window), frames(deg, length, hop, window)
    signal = np.sum(r**2, axis=-1)
    noise = np.sum((r - d) ** 2, axis=-1)
    snr = 10 * np.log10(signal / (noise + EPS) + EPS)
    return np.clip(snr, -10, 35)[:-1].mean()


def lpc(frame, order):
    """(predictor polynomial [1, -a1, ..., -ap], autocorrelation lags 0..p)."""
    lags = np.array([frame[: len(frame) - k] @ frame[k:] for k in range(order + 1)])
    a = np.zeros(order)
    err = lags[0]
    for i in range(order):  # Levinson-Durbin
        k = np.inf if err == 0 else (lags[i + 1] - a[:i] @ lags[i:0:-1]) / err
        a[:i] = a[:i] - k * a[:i][::-1]
        a[i] = k
        err = (1 - k * k) * err
    return np.concatenate(([1.0], -a)), lags


def log_likelihood_ratio(ref, deg, fs):
    """Unclamped, as inside the composites."""
    length, hop, window = geometry(fs)
    order = 10 if fs < 10000 else 16
    r = frames(ref + EPS, length, hop, window)
    d = frames(deg + EPS, length, hop, window)
    ratios = np.empty(len(r) - 1)
    with np.errstate(all="ignore"):
        for t in range(len(ratios)):
            poly_ref, lags_ref = lpc(r[t], order)
            poly_deg, _ = lpc(d[t], order)
            matrix = toeplitz(lags_ref)
            ratios[t] = (poly_deg @ matrix @ poly_deg) / (poly_ref @ matrix @ poly_ref)
        ratios[np.isnan(ratios)] = np.inf
        ratios[ratios <= 0] = 1000
        return trimmed_mean(np.log(ratios))


def band_filters(fs, half):
    """Gaussian critical-band weights over the FFT bins, zero below -30 dB."""
    bins = np.arange(half)
    centre = np.floor(CENTRE / (fs / 2) * half)
    width = BANDWIDTH / (fs / 2) * half
    gain = np.log(BANDWIDTH[0]) - np.log(BANDWIDTH)
    w = np.exp(-11 * ((bins - centre[:, None]) / width[:, None]) ** 2 + gain[:, None])
    return np.where(w > np.exp(-30.0 / (2.0 * 2.303)), w, 0.0)


def nearest_peaks(slope, level):
    """Per band, the level of the peak its slope leads to."""
    peaks = np.empty_like(slope)
    last = len(level) - 1
    for i in range(len(slope)):
        n = i
        if slope[i] > 0:
            while n < last and slope[n] > 0:
                n += 1
            peaks[i] = level[n - 1]
        else:
            while n >= 0 and slope[n] <= 0:
                n -= 1
            peaks[i] = level[n + 1]
    return peaks


def weighted_spectral_slope(ref, deg, fs):
    length, hop, window = geometry(fs)
    nfft = int(2 ** np.ceil(np.log2(2 * length)))
    filters = band_filters(fs, nfft // 2)
    count = int(len(ref) / hop - length / hop)

    def levels(x):
        f = frames(x[: count * hop + length - hop], length, hop, window)
        power = np.abs(np.fft.rfft(f, nfft, axis=-1))[:, :-1] ** 2
        return np.maximum(10 * np.log10(power @ filters.T), -100)

    lr, ld = levels(ref + EPS), levels(deg + EPS)
    values = np.empty(count)
    for t in range(count):
        weights = []
        for level in (lr[t], ld[t]):
            slope = np.diff(level)
            peak = nearest_peaks(slope, level)
            weights.append(20 / (20 + level.max() - level[:-1]) * (1 / (1 + peak - level[:-1])))
        w = (weights[0] + weights[1]) / 2
        values[t] = np.sum(w * (np.diff(lr[t]) - np.diff(ld[t])) ** 2) / np.sum(w)
    return trimmed_mean(values)


def lsd_spectra(x, fs):
    """Magnitudes of centred periodic-Hann frames of 32 ms at a 16 ms hop."""
    size, hop = int(fs * 0.032), int(fs * 0.016)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(size) / size)
    padded = np.pad(x, size // 2)
    return np.abs(np.fft.rfft(sliding_window_view(padded, size)[::hop] * window, axis=-1))


def log_spectral_distance(ref, enh, fs, eps=1e-8):
    enh = enh * (np.sum(ref * enh) / (np.sum(enh**2) + eps))
    x, y = lsd_spectra(ref, fs), lsd_spectra(enh, fs)
    d = np.log(x**2 / (y + eps) ** 2 + eps)
    return np.mean(np.sqrt(np.mean(d**2, axis=-1)))
