// The feature loops are the module's hot path: built for speed although the
// extension module as a whole is built for size (-Os turns vectorisation off).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include "spectral.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vantor::wavora {

namespace {

// log10 for x > 0 by x = m * 2^e with m in [sqrt(1/2), sqrt(2)) and the
// atanh series of log(m), in double: the error (~1e-13 relative) is far below
// a float rounding. Branch-free so the loop vectorises; cloned for AVX2.
__attribute__((target_clones("avx2", "default"))) void log10_positive(const double *__restrict x,
                                                                      float *__restrict out, std::size_t n) {
    constexpr std::uint64_t kSqrtHalfBits = 0x3FE6A09E667F3BCDULL;
    constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t b = std::bit_cast<std::uint64_t>(x[i]);
        const std::int64_t e = static_cast<std::int64_t>(b - kSqrtHalfBits) >> 52;
        const double m = std::bit_cast<double>(b - (static_cast<std::uint64_t>(e) << 52));
        const double ed = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kMagic) + static_cast<std::uint64_t>(e)) - kMagic;
        const double s = (m - 1.0) / (m + 1.0);
        const double s2 = s * s;
        const double p =
            1.0 + s2 * (1.0 / 3 + s2 * (1.0 / 5 + s2 * (1.0 / 7 + s2 * (1.0 / 9 + s2 * (1.0 / 11 + s2 * (1.0 / 13 + s2 * (1.0 / 15 + s2 * (1.0 / 17))))))));
        const double ln = ed * 0.69314718055994530942 + 2.0 * s * p;
        out[i] = static_cast<float>(ln * 0.43429448190325182765);
    }
}

// |X + eps|^2 of complex64 values as the reference stores the transform:
// each part rounded to float32, eps added to the real part in float32.
__attribute__((target_clones("avx2", "default"))) void complex64_power(const double *__restrict X,
                                                                       double *__restrict p, std::size_t bins,
                                                                       float eps) {
    for (std::size_t k = 0; k < bins; ++k) {
        const float re = static_cast<float>(X[2 * k]) + eps;
        const float im = static_cast<float>(X[2 * k + 1]);
        p[k] = static_cast<double>(re) * re + static_cast<double>(im) * im;
    }
}

// 2^z for |z| <= 1020: 2^round(z) by the exponent bits times 2^r, |r| <= 1/2,
// by its Taylor series in r*ln2 (13 terms: below a double rounding).
__attribute__((target_clones("avx2", "default"))) void exp2_small(const double *__restrict z,
                                                                  double *__restrict out, std::size_t n) {
    constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52: adds round to integer
    for (std::size_t i = 0; i < n; ++i) {
        const double kd = (z[i] + kMagic) - kMagic;
        const double r = (z[i] - kd) * 0.69314718055994530942;
        double poly = 1.0 / 479001600.0;  // 1/12!
        poly = poly * r + 1.0 / 39916800.0;
        poly = poly * r + 1.0 / 3628800.0;
        poly = poly * r + 1.0 / 362880.0;
        poly = poly * r + 1.0 / 40320.0;
        poly = poly * r + 1.0 / 5040.0;
        poly = poly * r + 1.0 / 720.0;
        poly = poly * r + 1.0 / 120.0;
        poly = poly * r + 1.0 / 24.0;
        poly = poly * r + 1.0 / 6.0;
        poly = poly * r + 0.5;
        poly = poly * r + 1.0;
        poly = poly * r + 1.0;
        const std::int64_t k = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(z[i] + kMagic) -
                                                         std::bit_cast<std::uint64_t>(kMagic));
        out[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(poly) + (static_cast<std::uint64_t>(k) << 52));
    }
}

// R = amp * (re, im) / |(re, im)| for the complex64 noisy values + eps.
__attribute__((target_clones("avx2", "default"))) void polar(const double *__restrict X,
                                                             const double *__restrict amp, double *__restrict R,
                                                             double *__restrict mag, std::size_t bins, float eps) {
    for (std::size_t k = 0; k < bins; ++k) {
        const double re = static_cast<float>(X[2 * k]) + eps;
        const double im = static_cast<float>(X[2 * k + 1]);
        mag[k] = std::sqrt(re * re + im * im);
        const double scale = amp[k] / mag[k];
        R[2 * k] = re * scale;
        R[2 * k + 1] = im * scale;
    }
}

}  // namespace

void log10_to_float(const double *x, float *out, std::size_t n) {
    log10_positive(x, out, n);
    // Zero, subnormal, infinite and NaN inputs are rare: fix them afterwards
    // so the main loop stays branch-free.
    for (std::size_t i = 0; i < n; ++i)
        if (!(x[i] >= std::numeric_limits<double>::min() && x[i] <= std::numeric_limits<double>::max()))
            out[i] = static_cast<float>(std::log10(x[i]));
}

template <>
std::vector<float> log_power_spectrogram<float>(const float *y, std::size_t n, const StftSettings &s,
                                                std::size_t &frames) {
    Stft stft(s);
    frames = stft.frames(n);
    const std::size_t bins = stft.bins();
    std::vector<float> out(frames * bins);
    std::vector<double> power(bins);
    const float eps = static_cast<float>(kSpecEps);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::complex<double> *X = stft.frame(y, n, t);
        complex64_power(reinterpret_cast<const double *>(X), power.data(), bins, eps);
        log10_to_float(power.data(), out.data() + t * bins, bins);
    }
    return out;
}

template <>
std::vector<double> log_power_spectrogram<double>(const double *y, std::size_t n, const StftSettings &s,
                                                  std::size_t &frames) {
    Stft stft(s);
    frames = stft.frames(n);
    const std::size_t bins = stft.bins();
    std::vector<double> out(frames * bins);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::complex<double> *X = stft.frame(y, n, t);
        double *row = out.data() + t * bins;
        for (std::size_t k = 0; k < bins; ++k) {
            const double re = X[k].real() + kSpecEps;
            const double im = X[k].imag();
            row[k] = std::log10(re * re + im * im);
        }
    }
    return out;
}

template <class T>
void normalise_bins(T *spec, std::size_t frames, std::size_t bins) {
    if (frames == 0) return;
    std::vector<double> mean(bins, 0.0), var(bins, 0.0);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < bins; ++k) mean[k] += spec[t * bins + k];
    for (auto &m : mean) m /= static_cast<double>(frames);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < bins; ++k) {
            const double d = spec[t * bins + k] - mean[k];
            var[k] += d * d;
        }
    std::vector<double> denom(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        // The deviation as the element type holds it, plus 1e-12 in that type:
        // a constant bin has deviation 0 and becomes exactly 0.
        const T sd = static_cast<T>(std::sqrt(var[k] / static_cast<double>(frames)));
        denom[k] = static_cast<double>(static_cast<T>(sd + static_cast<T>(1e-12)));
    }
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < bins; ++k) {
            T &v = spec[t * bins + k];
            v = static_cast<T>((v - mean[k]) / denom[k]);
        }
}

template void normalise_bins<float>(float *, std::size_t, std::size_t);
template void normalise_bins<double>(double *, std::size_t, std::size_t);

template <class Out, class In>
std::vector<Out> with_context(const In *spec, std::size_t frames, std::size_t bins, std::size_t m) {
    const std::size_t width = (2 * m + 1) * bins;
    std::vector<Out> out(frames * width);
    for (std::size_t t = 0; t < frames; ++t) {
        Out *row = out.data() + t * width;
        for (std::size_t j = 0; j <= 2 * m; ++j) {
            Out *block = row + j * bins;
            // Frame t - m + j, when it lies inside the clip.
            if (t + j >= m && t + j - m < frames) {
                const In *src = spec + (t + j - m) * bins;
                for (std::size_t k = 0; k < bins; ++k) block[k] = static_cast<Out>(src[k]);
            } else {
                for (std::size_t k = 0; k < bins; ++k) block[k] = Out(0);
            }
        }
    }
    return out;
}

template std::vector<float> with_context<float, float>(const float *, std::size_t, std::size_t, std::size_t);
template std::vector<double> with_context<double, float>(const float *, std::size_t, std::size_t, std::size_t);
template std::vector<double> with_context<double, double>(const double *, std::size_t, std::size_t, std::size_t);

template <class T>
std::vector<T> resynthesize(const float *noisy, std::size_t n, const T *log_power, const StftSettings &s) {
    Stft stft(s);
    const std::size_t frames = stft.frames(n);
    const std::size_t bins = stft.bins();
    // The inverse takes its size from the bins: 2 * (bins - 1).
    StftSettings inv = s;
    inv.n_fft = 2 * (bins - 1);
    Istft istft(inv, frames);
    const float eps = static_cast<float>(kSpecEps);
    // sqrt(10^E) = 2^(E * log2(10) / 2): the magnitude that E is the log10 power of.
    constexpr double kHalfLog2Of10 = 0.5 * 3.32192809488736234787;
    std::vector<double> z(bins), amp(bins), mag(bins);
    for (std::size_t t = 0; t < frames; ++t) {
        const T *E = log_power + t * bins;
        for (std::size_t k = 0; k < bins; ++k) z[k] = static_cast<double>(E[k]) * kHalfLog2Of10;
        for (std::size_t k = 0; k < bins; ++k)
            if (!(std::abs(z[k]) <= 1020.0)) z[k] = z[k] > 0 ? 1020.0 : -1100.0;  // -inf: silence
        exp2_small(z.data(), amp.data(), bins);
        for (std::size_t k = 0; k < bins; ++k)
            if (z[k] < -1020.0) amp[k] = 0.0;
        const std::complex<double> *X = stft.frame(noisy, n, t);
        double *R = reinterpret_cast<double *>(istft.spectrum());
        polar(reinterpret_cast<const double *>(X), amp.data(), R, mag.data(), bins, eps);
        // An exactly zero noisy value has phase 0.
        for (std::size_t k = 0; k < bins; ++k)
            if (mag[k] == 0.0) {
                R[2 * k] = amp[k];
                R[2 * k + 1] = 0.0;
            }
        istft.add_frame(t);
    }
    std::vector<double> y = istft.finish(static_cast<double>(std::numeric_limits<T>::min()));
    if (y.empty()) throw std::invalid_argument("the waveform is shorter than one hop: nothing to resynthesise");
    std::vector<T> out(n);
    const std::size_t keep = std::min(n, y.size());
    for (std::size_t i = 0; i < keep; ++i) out[i] = static_cast<T>(y[i]);
    // Shorter than the input by less than one hop: repeat the last sample.
    for (std::size_t i = keep; i < n; ++i) out[i] = static_cast<T>(y[keep - 1]);
    return out;
}

template std::vector<float> resynthesize<float>(const float *, std::size_t, const float *, const StftSettings &);
template std::vector<double> resynthesize<double>(const float *, std::size_t, const double *, const StftSettings &);

}  // namespace vantor::wavora
