#include "composite.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fft.h"

namespace vantor::scorena {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The frame geometry shared by the three measures. The products are formed
// in the order the published code forms them, so rates such as 22050 Hz
// round to the same lengths.
struct Frames {
    std::size_t length = 0, hop = 0;
    std::vector<double> window;

    explicit Frames(long fs) {
        if (fs <= 0) throw BadValue("rate must be positive, got " + std::to_string(fs));
        const double len = std::nearbyint(0.03 * double(fs));
        const double hop_ = std::floor((1.0 - 0.75) * 0.03 * double(fs));
        if (hop_ < 1.0) throw BadValue("rate " + std::to_string(fs) + " Hz is too low for 7.5 ms frame steps");
        length = std::size_t(len);
        hop = std::size_t(hop_);
        window.resize(length);
        for (std::size_t k = 0; k < length; ++k)
            window[k] = 0.5 * (1.0 - std::cos(2.0 * kPi * double(k + 1) / double(length + 1)));
    }

    // Whole frames of a strided view over n samples.
    std::size_t strided_count(std::size_t n) const {
        const std::size_t overlap = length - hop;
        return n < overlap ? 0 : (n - overlap) / hop;
    }

    // The frame count of the spectral measure: int(n / hop - length / hop).
    std::size_t spectral_count(std::size_t n) const {
        const double f = double(n) / double(hop) - double(length) / double(hop);
        return f < 1.0 ? 0 : std::size_t(f);
    }

    void check(std::size_t n) const {
        if (n < length + hop)
            throw BadValue("signals of " + std::to_string(n) + " samples are too short for the frame measures: " +
                           std::to_string(length + hop) + " at least");
    }
};

// NaN sorts last, as numpy sorts; then the mean of the lowest
// round(0.95 count) values (round half to even).
double trimmed_mean(std::vector<double> &values) {
    std::sort(values.begin(), values.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    const std::size_t keep = std::size_t(std::nearbyint(double(values.size()) * 0.95));
    if (keep == 0) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (std::size_t i = 0; i < keep; ++i) sum += values[i];
    return sum / double(keep);
}

// Autocorrelation lags 0..order of a windowed frame, `x` padded with `order`
// zeros at its end. Every lag accumulates in its own sum (one vector lane
// each), in sample order.
template <std::size_t Order>
void autocorrelation(const double *x, std::size_t n, double *r) {
    std::array<double, Order + 1> acc{};
    for (std::size_t k = 0; k < n; ++k) {
        const double v = x[k];
        for (std::size_t lag = 0; lag <= Order; ++lag) acc[lag] += v * x[k + lag];
    }
    for (std::size_t lag = 0; lag <= Order; ++lag) r[lag] = acc[lag];
}

// Levinson-Durbin: the predictor polynomial [1, -a1, ..., -ap] of the lags r.
// A zero prediction error makes the reflection infinite rather than 0 / 0.
void lpc(const double *r, std::size_t order, double *poly) {
    double a[17], past[17];
    double err = r[0];
    for (std::size_t i = 0; i < order; ++i) {
        for (std::size_t k = 0; k < i; ++k) past[k] = a[k];
        double sum = 0.0;
        for (std::size_t k = 0; k < i; ++k) sum += past[k] * r[i - k];
        const double refl = err == 0.0 ? std::numeric_limits<double>::infinity() : (r[i + 1] - sum) / err;
        a[i] = refl;
        for (std::size_t k = 0; k < i; ++k) a[k] = past[k] - refl * past[i - 1 - k];
        err = (1.0 - refl * refl) * err;
    }
    poly[0] = 1.0;
    for (std::size_t k = 0; k < order; ++k) poly[k + 1] = -a[k];
}

// p' T(r) p with T(r) the symmetric Toeplitz matrix of the lags r.
double toeplitz_form(const double *p, const double *r, std::size_t order) {
    double total = 0.0;
    for (std::size_t i = 0; i <= order; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j <= order; ++j) row += r[i > j ? i - j : j - i] * p[j];
        total += p[i] * row;
    }
    return total;
}

template <std::size_t Order>
double llr_frames(const double *ref, const double *deg, std::size_t frames, const Frames &geo) {
    const std::size_t len = geo.length;
    std::vector<double> xr(len + Order, 0.0), xd(len + Order, 0.0);
    std::vector<double> values(frames);
    double rr[Order + 1], rd[Order + 1], pr[Order + 1], pd[Order + 1];
    for (std::size_t t = 0; t < frames; ++t) {
        const double *a = ref + t * geo.hop;
        const double *b = deg + t * geo.hop;
        for (std::size_t k = 0; k < len; ++k) {
            xr[k] = geo.window[k] * (a[k] + kEps);
            xd[k] = geo.window[k] * (b[k] + kEps);
        }
        autocorrelation<Order>(xr.data(), len, rr);
        autocorrelation<Order>(xd.data(), len, rd);
        lpc(rr, Order, pr);
        lpc(rd, Order, pd);
        double ratio = toeplitz_form(pd, rr, Order) / toeplitz_form(pr, rr, Order);
        if (std::isnan(ratio)) ratio = std::numeric_limits<double>::infinity();
        if (ratio <= 0.0) ratio = 1000.0;
        values[t] = std::log(ratio);
    }
    return trimmed_mean(values);
}

// Klatt's 25 critical bands: centre frequencies and bandwidths (Hz).
constexpr std::array<double, 25> kCentre = {
    50.0000, 120.000, 190.000, 260.000, 330.000, 400.000, 470.000, 540.000, 617.372, 703.378, 798.717, 904.128, 1020.38,
    1148.30, 1288.72, 1442.54, 1610.70, 1794.16, 1993.93, 2211.08, 2446.71, 2701.97, 2978.04, 3276.17, 3597.63};
constexpr std::array<double, 25> kBandwidth = {
    70.0000, 70.0000, 70.0000, 70.0000, 70.0000, 70.0000, 70.0000, 77.3724, 86.0056, 95.3398, 105.411, 116.256, 127.914,
    140.423, 153.823, 168.154, 183.457, 199.776, 217.153, 235.631, 255.255, 276.072, 298.126, 321.465, 346.136};
constexpr std::size_t kBands = 25;

// One band's Gaussian weights over the FFT bins, kept where they are above
// the filter's -30 dB point (the rest are exactly zero).
struct Band {
    std::size_t first = 0;
    std::vector<double> weights;
};

std::vector<Band> critical_bands(long fs, std::size_t half) {
    const double max_freq = double(fs) / 2.0;
    const double min_factor = std::exp(-30.0 / (2.0 * 2.303));
    std::vector<Band> bands(kBands);
    for (std::size_t i = 0; i < kBands; ++i) {
        const double f0 = std::floor(kCentre[i] / max_freq * double(half));
        const double bw = kBandwidth[i] / max_freq * double(half);
        const double norm = std::log(kBandwidth[0]) - std::log(kBandwidth[i]);
        std::size_t first = half, last = 0;
        std::vector<double> all(half);
        for (std::size_t j = 0; j < half; ++j) {
            const double u = (double(j) - f0) / bw;
            const double w = std::exp(-11.0 * (u * u) + norm);
            all[j] = w > min_factor ? w : 0.0;
            if (all[j] != 0.0) {
                first = std::min(first, j);
                last = j;
            }
        }
        if (first < half) {
            bands[i].first = first;
            bands[i].weights.assign(all.begin() + std::ptrdiff_t(first), all.begin() + std::ptrdiff_t(last) + 1);
        }
    }
    return bands;
}

// Band energies in dB (floored at -100) of one frame of x + eps.
void band_levels(const double *x, const Frames &geo, RealFft<double> &fft, std::vector<double> &power,
                 const std::vector<Band> &bands, double *level) {
    double *in = fft.signal();
    for (std::size_t k = 0; k < geo.length; ++k) in[k] = geo.window[k] * (x[k] + kEps);
    fft.forward();
    const std::complex<double> *s = fft.spectrum();
    for (std::size_t j = 0; j < power.size(); ++j) power[j] = std::norm(s[j]);
    for (std::size_t b = 0; b < kBands; ++b) {
        double e = 0.0;
        const Band &band = bands[b];
        for (std::size_t j = 0; j < band.weights.size(); ++j) e += band.weights[j] * power[band.first + j];
        const double db = 10.0 * std::log10(e);
        level[b] = db < -100.0 ? -100.0 : db;
    }
}

// The level of the spectral peak each band's slope leads to: rising slopes
// walk up to where the rise ends, falling ones back to where the fall began,
// with the published code's indexing.
void nearest_peaks(const double *slope, const double *level, double *peak) {
    constexpr std::ptrdiff_t last = std::ptrdiff_t(kBands) - 1;
    for (std::ptrdiff_t i = 0; i < last; ++i) {
        std::ptrdiff_t n = i;
        if (slope[i] > 0) {
            while (n < last && slope[n] > 0) ++n;
            peak[i] = level[n - 1];
        } else {
            while (n >= 0 && slope[n] <= 0) --n;
            peak[i] = level[n + 1];
        }
    }
}

// Windowed energies of one frame of the reference and of the difference, in
// four interleaved partial sums: independent chains, one vector wide.
__attribute__((target_clones("avx2", "default"))) void frame_energies(const double *__restrict w,
                                                                      const double *__restrict a,
                                                                      const double *__restrict b, std::size_t len,
                                                                      double *signal, double *noise) {
    using V = double __attribute__((vector_size(32)));
    V sp = {}, np = {};
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4) {
        V wv, av, bv;
        std::memcpy(&wv, w + k, sizeof wv);
        std::memcpy(&av, a + k, sizeof av);
        std::memcpy(&bv, b + k, sizeof bv);
        const V s = wv * av;
        const V e = s - wv * bv;
        sp += s * s;
        np += e * e;
    }
    double st = (sp[0] + sp[1]) + (sp[2] + sp[3]);
    double nt = (np[0] + np[1]) + (np[2] + np[3]);
    for (; k < len; ++k) {
        const double s = w[k] * a[k];
        const double e = s - w[k] * b[k];
        st += s * s;
        nt += e * e;
    }
    *signal = st;
    *noise = nt;
}

}  // namespace

std::size_t composite_min_samples(long fs) {
    const Frames geo(fs);
    return geo.length + geo.hop;
}

double log_likelihood_ratio(const double *reference, const double *degraded, std::size_t n, long fs) {
    const Frames geo(fs);
    geo.check(n);
    const std::size_t frames = geo.strided_count(n) - 1;
    return fs < 10000 ? llr_frames<10>(reference, degraded, frames, geo)
                      : llr_frames<16>(reference, degraded, frames, geo);
}

double weighted_spectral_slope(const double *reference, const double *degraded, std::size_t n, long fs) {
    constexpr double kMax = 20.0, kLocMax = 1.0;
    const Frames geo(fs);
    geo.check(n);
    const std::size_t frames = geo.spectral_count(n);
    // n = length + hop can come out a hair under one frame in that float
    // arithmetic; such a signal is as short as the check's.
    if (frames == 0) geo.check(0);
    const std::size_t nfft = std::size_t(1) << std::size_t(std::ceil(std::log2(2.0 * double(geo.length))));
    const std::size_t half = nfft / 2;
    const std::vector<Band> bands = critical_bands(fs, half);
    RealFft<double> fft(nfft);
    std::fill(fft.signal(), fft.signal() + nfft, 0.0);
    std::vector<double> power(half);
    std::vector<double> values(frames);
    double lr[kBands], ld[kBands], sr[kBands - 1], sd[kBands - 1], pr[kBands - 1], pd[kBands - 1];
    for (std::size_t t = 0; t < frames; ++t) {
        band_levels(reference + t * geo.hop, geo, fft, power, bands, lr);
        band_levels(degraded + t * geo.hop, geo, fft, power, bands, ld);
        for (std::size_t b = 0; b + 1 < kBands; ++b) {
            sr[b] = lr[b + 1] - lr[b];
            sd[b] = ld[b + 1] - ld[b];
        }
        nearest_peaks(sr, lr, pr);
        nearest_peaks(sd, ld, pd);
        const double max_r = *std::max_element(lr, lr + kBands);
        const double max_d = *std::max_element(ld, ld + kBands);
        double num = 0.0, den = 0.0;
        for (std::size_t b = 0; b + 1 < kBands; ++b) {
            const double wr = kMax / (kMax + max_r - lr[b]) * (kLocMax / (kLocMax + pr[b] - lr[b]));
            const double wd = kMax / (kMax + max_d - ld[b]) * (kLocMax / (kLocMax + pd[b] - ld[b]));
            const double w = (wr + wd) / 2.0;
            const double diff = sr[b] - sd[b];
            num += w * (diff * diff);
            den += w;
        }
        values[t] = num / den;
    }
    return trimmed_mean(values);
}

double segmental_snr(const double *reference, const double *degraded, std::size_t n, long fs) {
    const Frames geo(fs);
    geo.check(n);
    const std::size_t frames = geo.strided_count(n) - 1;
    double total = 0.0;
    for (std::size_t t = 0; t < frames; ++t) {
        double signal = 0.0, noise = 0.0;
        frame_energies(geo.window.data(), reference + t * geo.hop, degraded + t * geo.hop, geo.length, &signal, &noise);
        const double snr = 10.0 * std::log10(signal / (noise + kEps) + kEps);
        total += std::clamp(snr, -10.0, 35.0);
    }
    return total / double(frames);
}

CompositeScores composite_from(double pesq, double llr, double wss, double ssnr) {
    CompositeScores s;
    s.llr = llr;
    s.wss = wss;
    s.ssnr = ssnr;
    // fmax/fmin would drop a NaN; a NaN input must stay visible.
    auto limit = [](double v) { return std::isnan(v) ? v : std::clamp(v, 1.0, 5.0); };
    s.csig = limit(3.093 - 1.029 * llr + 0.603 * pesq - 0.009 * wss);
    s.cbak = limit(1.634 + 0.478 * pesq - 0.007 * wss + 0.063 * ssnr);
    s.covl = limit(1.594 + 0.805 * pesq - 0.512 * llr - 0.007 * wss);
    return s;
}

CompositeScores composite(const double *reference, const double *degraded, std::size_t n, long fs, double pesq) {
    return composite_from(pesq, log_likelihood_ratio(reference, degraded, n, fs),
                          weighted_spectral_slope(reference, degraded, n, fs),
                          segmental_snr(reference, degraded, n, fs));
}

}  // namespace vantor::scorena
