#include "spectral.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantor::wavora {

namespace {

// log10 for x > 0 by x = m * 2^e with m in [sqrt(1/2), sqrt(2)) and the
// atanh series of log(m), in double: the error (~1e-13 relative) is far below
// a float rounding. Branch-free so the loop vectorises; cloned for AVX2.
__attribute__((target_clones("avx2", "default"))) void log10_positive(const double *__restrict x, float *__restrict out,
                                                                      std::size_t n) {
    constexpr std::uint64_t kSqrtHalfBits = 0x3FE6A09E667F3BCDULL;
    constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t b = std::bit_cast<std::uint64_t>(x[i]);
        const std::int64_t e = static_cast<std::int64_t>(b - kSqrtHalfBits) >> 52;
        const double m = std::bit_cast<double>(b - (static_cast<std::uint64_t>(e) << 52));
        const double ed =
            std::bit_cast<double>(std::bit_cast<std::uint64_t>(kMagic) + static_cast<std::uint64_t>(e)) - kMagic;
        const double s = (m - 1.0) / (m + 1.0);
        const double s2 = s * s;
        const double p =
            1.0 +
            s2 * (1.0 / 3 +
                  s2 * (1.0 / 5 +
                        s2 * (1.0 / 7 +
                              s2 * (1.0 / 9 + s2 * (1.0 / 11 + s2 * (1.0 / 13 + s2 * (1.0 / 15 + s2 * (1.0 / 17))))))));
        const double ln = ed * 0.69314718055994530942 + 2.0 * s * p;
        out[i] = static_cast<float>(ln * 0.43429448190325182765);
    }
}

// log10 |X + eps|^2 of the complex64 values the reference stores, all in
// float32 (as the reference computes it): each part rounded to float, eps
// added to the real part, the power, then log10 by x = m * 2^e with m in
// [sqrt(1/2), sqrt(2)) and the atanh series of log(m), e * log10(2) split in
// two parts so the sum keeps float accuracy (within 2 ulp of log10f).
// Returns true when some power was not a normal float (0, subnormal, inf or
// NaN), which the caller then recomputes with the library's log10.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool log_power_row(const double *__restrict X,
                                                                                float *__restrict out, std::size_t bins,
                                                                                float eps) {
    constexpr float kLog10TwoHi = 0x1.344p-2f;             // 12 bits: e * hi is exact
    constexpr float kLog10TwoLo = 4.605039066518657e-06f;  // log10(2) - hi
    constexpr float kLog10E = 0.43429448190325182765f;
    std::uint32_t odd = 0;
    for (std::size_t k = 0; k < bins; ++k) {
        const float re = static_cast<float>(X[2 * k]) + eps;
        const float im = static_cast<float>(X[2 * k + 1]);
        const float p = re * re + im * im;
        const std::uint32_t b = std::bit_cast<std::uint32_t>(p);
        odd |= static_cast<std::uint32_t>(b - 0x00800000u >= 0x7F000000u);
        const std::int32_t e = static_cast<std::int32_t>(b - 0x3F3504F3u) >> 23;
        const float m = std::bit_cast<float>(b - (static_cast<std::uint32_t>(e) << 23));
        const float s = (m - 1.0f) / (m + 1.0f);
        const float s2 = s * s;
        const float series = 1.0f + s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7 + s2 * (1.0f / 9))));
        const float ef = static_cast<float>(e);
        out[k] = ef * kLog10TwoHi + (ef * kLog10TwoLo + (2.0f * s * series) * kLog10E);
    }
    return odd != 0;
}

// 2^z for |z| <= 1020: 2^round(z) by the exponent bits times 2^r, |r| <= 1/2,
// by its Taylor series in r*ln2 (13 terms: below a double rounding).
__attribute__((target_clones("avx2", "default"))) void exp2_small(const double *__restrict z, double *__restrict out,
                                                                  std::size_t n) {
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

// sqrt(10^E) = 2^(E * log2(10) / 2): the magnitude that E is the log10
// power of. The exponent is clamped to what exp2_small takes; below -1020
// (E = -inf: a silent bin) the caller sets 0.
template <class T>
__attribute__((target_clones("avx2", "default"))) void magnitude_exponents(const T *__restrict E, double *__restrict z,
                                                                           std::size_t bins) {
    constexpr double kHalfLog2Of10 = 0.5 * 3.32192809488736234787;
    for (std::size_t k = 0; k < bins; ++k) {
        const double v = static_cast<double>(E[k]) * kHalfLog2Of10;
        z[k] = v < -1100.0 ? -1100.0 : (v > 1020.0 ? 1020.0 : v);
    }
}

// R = amp * (re, im) / |(re, im)| for the complex64 noisy values + eps; an
// exact zero has phase 0, so R = (amp, 0) there.
__attribute__((target_clones("avx2", "default"))) void polar(const double *__restrict X, const double *__restrict amp,
                                                             double *__restrict R, std::size_t bins, float eps) {
    for (std::size_t k = 0; k < bins; ++k) {
        const double re = static_cast<float>(X[2 * k]) + eps;
        const double im = static_cast<float>(X[2 * k + 1]);
        const double mag = std::sqrt(re * re + im * im);
        const double zero = static_cast<double>(mag == 0.0);  // branch-free, so the loop vectorises
        const double scale = amp[k] / (mag + zero);
        R[2 * k] = re * scale + zero * amp[k];
        R[2 * k + 1] = im * scale;
    }
}

// The float32 counterpart of magnitude_exponents, exp2_small and polar in one
// pass, for float32 spectrograms: the reference computes these in float32
// (10**E, sqrt, the phase of complex64 values) and so can we, eight lanes at
// a time. 2^z for z in [-126, 127] by the exponent bits and a 7-term series
// (within a float rounding); below -126 (E = -inf included) the magnitude is 0.
__attribute__((target_clones("avx2", "default"))) void polar_f32(const float *__restrict E, const double *__restrict X,
                                                                 double *__restrict R, std::size_t bins, float eps) {
    constexpr float kHalfLog2Of10 = 1.66096404744368117393f;
    constexpr float kMagic = 12582912.0f;  // 1.5 * 2^23: adds round to integer
    for (std::size_t k = 0; k < bins; ++k) {
        const float v = E[k] * kHalfLog2Of10;
        const float z = v < -126.0f ? -126.0f : (v > 127.0f ? 127.0f : v);
        const float kz = (z + kMagic) - kMagic;
        const float r = (z - kz) * 0.693147180559945f;
        float poly = 1.0f / 5040;
        poly = poly * r + 1.0f / 720;
        poly = poly * r + 1.0f / 120;
        poly = poly * r + 1.0f / 24;
        poly = poly * r + 1.0f / 6;
        poly = poly * r + 0.5f;
        poly = poly * r + 1.0f;
        poly = poly * r + 1.0f;
        const std::int32_t ki =
            static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(z + kMagic) - std::bit_cast<std::uint32_t>(kMagic));
        const float amp =
            std::bit_cast<float>(std::bit_cast<std::uint32_t>(poly) + (static_cast<std::uint32_t>(ki) << 23)) *
            static_cast<float>(v >= -126.0f);
        const float re = static_cast<float>(X[2 * k]) + eps;
        const float im = static_cast<float>(X[2 * k + 1]);
        const float mag = std::sqrt(re * re + im * im);
        // A zero (or underflowing) power: the phase of a real value, 1 or -1.
        const float zero = static_cast<float>(mag == 0.0f);
        const float scale = amp / (mag + zero);
        R[2 * k] = re * scale * (1.0f - zero) + zero * std::copysign(amp, re);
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

namespace {

// Each block starts with a header holding its usable size; the caller's
// memory follows, aligned as malloc aligns.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kKeptBytes = std::size_t(8) << 20;  // all kept blocks together
constexpr std::size_t kKeptBlocks = 8;

struct KeptBlocks {
    KeptBlocks() { blocks.reserve(kKeptBlocks); }
    std::mutex lock;
    std::size_t bytes = 0;
    std::vector<std::pair<std::size_t, void *>> blocks;  // (usable size, block)
};

KeptBlocks &kept() {
    static KeptBlocks *k = new KeptBlocks;  // never destroyed: numpy may free results at exit
    return *k;
}

}  // namespace

void *alloc_output_bytes(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    {
        // A kept block fits when it wastes at most a quarter of itself.
        KeptBlocks &k = kept();
        std::lock_guard<std::mutex> guard(k.lock);
        for (std::size_t i = 0; i < k.blocks.size(); ++i) {
            auto [size, block] = k.blocks[i];
            if (size >= bytes && size - bytes <= size / 4) {
                k.blocks[i] = k.blocks.back();
                k.blocks.pop_back();
                k.bytes -= size;
                return static_cast<char *>(block) + kHeader;
            }
        }
    }
    if (bytes > std::numeric_limits<std::size_t>::max() - kHeader) throw std::bad_alloc();
    void *block = std::malloc(bytes + kHeader);
    if (!block) throw std::bad_alloc();
    *static_cast<std::size_t *>(block) = bytes;
    return static_cast<char *>(block) + kHeader;
}

void free_output(void *p) noexcept {
    if (!p) return;
    void *block = static_cast<char *>(p) - kHeader;
    const std::size_t size = *static_cast<std::size_t *>(block);
    if (size <= kKeptBytes / 4) {
        KeptBlocks &k = kept();
        std::lock_guard<std::mutex> guard(k.lock);
        if (k.blocks.size() < kKeptBlocks && k.bytes + size <= kKeptBytes) {
            k.blocks.emplace_back(size, block);  // within the reserved capacity: no allocation
            k.bytes += size;
            return;
        }
    }
    std::free(block);
}

template <class T>
__attribute__((target_clones("avx512f", "avx2", "default"))) std::size_t first_non_finite(const T *y, std::size_t n) {
    // Counted by blocks from the exponent bits (all ones: NaN or infinity),
    // without a branch per sample, so the test vectorises; the index is
    // looked for only in a block that holds one.
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    constexpr int kMantissa = std::numeric_limits<T>::digits - 1;
    constexpr Bits kExponent = (Bits(1) << (sizeof(T) * 8 - 1 - kMantissa)) - 1;
    constexpr std::size_t kBlock = 1024;
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t end = std::min(n, at + kBlock);
        Bits bad = 0;
        for (std::size_t i = at; i < end; ++i)
            bad += ((std::bit_cast<Bits>(y[i]) >> kMantissa) & kExponent) == kExponent;
        if (bad)
            for (std::size_t i = at; i < end; ++i)
                if (!std::isfinite(y[i])) return i;
    }
    return n;
}

template std::size_t first_non_finite<float>(const float *, std::size_t);
template std::size_t first_non_finite<double>(const double *, std::size_t);

template <>
void log_power_spectrogram<float>(const float *y, std::size_t n, const StftSettings &s, float *out) {
    Stft stft(s);
    const std::size_t frames = stft.frames(n);
    const std::size_t bins = stft.bins();
    const float eps = static_cast<float>(kSpecEps);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::complex<double> *X = stft.frame(y, n, t);
        float *row = out + t * bins;
        if (log_power_row(reinterpret_cast<const double *>(X), row, bins, eps)) {
            for (std::size_t k = 0; k < bins; ++k) {
                const float re = static_cast<float>(X[k].real()) + eps;
                const float im = static_cast<float>(X[k].imag());
                row[k] = std::log10(re * re + im * im);
            }
        }
    }
}

template <>
void log_power_spectrogram<double>(const double *y, std::size_t n, const StftSettings &s, double *out) {
    Stft stft(s);
    const std::size_t frames = stft.frames(n);
    const std::size_t bins = stft.bins();
    for (std::size_t t = 0; t < frames; ++t) {
        const std::complex<double> *X = stft.frame(y, n, t);
        double *row = out + t * bins;
        for (std::size_t k = 0; k < bins; ++k) {
            const double re = X[k].real() + kSpecEps;
            const double im = X[k].imag();
            row[k] = std::log10(re * re + im * im);
        }
    }
}

template <class T>
__attribute__((target_clones("avx2", "default"))) void normalise_bins(T *spec, std::size_t frames, std::size_t bins) {
    if (frames == 0) return;
    // The mean as the first frame plus the mean offset from it: a constant bin
    // (silence) then has exactly its value as mean and deviation 0, which a
    // plain sum of many equal doubles would not give.
    std::vector<double> mean(bins, 0.0), var(bins, 0.0);
    for (std::size_t t = 1; t < frames; ++t)
        for (std::size_t k = 0; k < bins; ++k) mean[k] += static_cast<double>(spec[t * bins + k]) - spec[k];
    for (std::size_t k = 0; k < bins; ++k) mean[k] = spec[k] + mean[k] / static_cast<double>(frames);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < bins; ++k) {
            const double d = spec[t * bins + k] - mean[k];
            var[k] += d * d;
        }
    // The last step in the element type, as the reference computes it: the
    // deviation plus 1e-12, then (value - mean) / that. A constant bin has
    // deviation 0 and a difference of exactly 0, so it becomes exactly 0.
    std::vector<T> mean_t(bins), denom(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        mean_t[k] = static_cast<T>(mean[k]);
        denom[k] = static_cast<T>(std::sqrt(var[k] / static_cast<double>(frames))) + static_cast<T>(1e-12);
    }
    for (std::size_t t = 0; t < frames; ++t) {
        T *row = spec + t * bins;
        for (std::size_t k = 0; k < bins; ++k) row[k] = (row[k] - mean_t[k]) / denom[k];
    }
}

template void normalise_bins<float>(float *, std::size_t, std::size_t);
template void normalise_bins<double>(double *, std::size_t, std::size_t);

template <class Out, class In>
void with_context(const In *spec, std::size_t frames, std::size_t bins, std::size_t m, Out *out) {
    const std::size_t width = (2 * m + 1) * bins;
    for (std::size_t t = 0; t < frames; ++t) {
        Out *row = out + t * width;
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
}

template void with_context<float, float>(const float *, std::size_t, std::size_t, std::size_t, float *);
template void with_context<double, float>(const float *, std::size_t, std::size_t, std::size_t, double *);
template void with_context<double, double>(const double *, std::size_t, std::size_t, std::size_t, double *);

template <class T>
void resynthesize(const float *noisy, std::size_t n, const T *log_power, const StftSettings &s, T *out) {
    Stft stft(s);
    const std::size_t frames = stft.frames(n);
    const std::size_t bins = stft.bins();
    // The inverse takes its size from the bins: 2 * (bins - 1).
    StftSettings inv = s;
    inv.n_fft = 2 * (bins - 1);
    Istft istft(inv, frames);
    const float eps = static_cast<float>(kSpecEps);
    std::vector<double> z(bins), amp(bins);
    for (std::size_t t = 0; t < frames; ++t) {
        if constexpr (std::is_same_v<T, float>) {
            const std::complex<double> *X = stft.frame(noisy, n, t);
            polar_f32(log_power + t * bins, reinterpret_cast<const double *>(X),
                      reinterpret_cast<double *>(istft.spectrum()), bins, eps);
            istft.add_frame(t);
            continue;
        }
        magnitude_exponents(log_power + t * bins, z.data(), bins);
        exp2_small(z.data(), amp.data(), bins);
        for (std::size_t k = 0; k < bins; ++k)
            if (z[k] < -1020.0) amp[k] = 0.0;
        const std::complex<double> *X = stft.frame(noisy, n, t);
        polar(reinterpret_cast<const double *>(X), amp.data(), reinterpret_cast<double *>(istft.spectrum()), bins, eps);
        istft.add_frame(t);
    }
    if (istft.length() == 0) throw std::invalid_argument("the waveform is too short to resynthesise");
    // Cut to n samples, or extended with the last one (fewer than one hop).
    istft.finish(out, n, static_cast<double>(std::numeric_limits<T>::min()));
}

template void resynthesize<float>(const float *, std::size_t, const float *, const StftSettings &, float *);
template void resynthesize<double>(const float *, std::size_t, const double *, const StftSettings &, double *);

}  // namespace vantor::wavora
