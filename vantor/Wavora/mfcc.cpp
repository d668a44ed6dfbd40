#include "spectral.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace vantor::wavora {

namespace {

constexpr std::size_t kMfccFft = 2048;
constexpr std::size_t kMfccHop = 512;
constexpr std::size_t kMels = 128;

// Slaney's mel scale: linear below 1000 Hz, logarithmic above.
constexpr double kMelLinearStep = 200.0 / 3;
constexpr double kMelBreakHz = 1000.0;

double hz_to_mel(double f) {
    const double min_log_mel = kMelBreakHz / kMelLinearStep;
    const double logstep = std::log(6.4) / 27.0;
    if (f >= kMelBreakHz) return min_log_mel + std::log(f / kMelBreakHz) / logstep;
    return f / kMelLinearStep;
}

double mel_to_hz(double m) {
    const double min_log_mel = kMelBreakHz / kMelLinearStep;
    const double logstep = std::log(6.4) / 27.0;
    if (m >= min_log_mel) return kMelBreakHz * std::exp(logstep * (m - min_log_mel));
    return kMelLinearStep * m;
}

// One triangular filter: its weights over bins [first, first + w.size()).
struct MelFilter {
    std::size_t first = 0;
    std::vector<double> w;
};

// 128 area-normalised triangles on 130 mel-spaced edges from 0 Hz to sr/2,
// evaluated in double in the reference's order and rounded to float32, the
// type the reference keeps its filter bank in.
std::vector<MelFilter> make_mel_bank(double sr) {
    const std::size_t bins = kMfccFft / 2 + 1;
    std::vector<double> fft_hz(bins);
    const double bin_hz = 1.0 / (static_cast<double>(kMfccFft) * (1.0 / sr));
    for (std::size_t j = 0; j < bins; ++j) fft_hz[j] = static_cast<double>(j) * bin_hz;

    const std::size_t edges = kMels + 2;
    const double lo = hz_to_mel(0.0), hi = hz_to_mel(sr / 2.0);
    const double step = (hi - lo) / static_cast<double>(edges - 1);
    std::vector<double> edge_hz(edges);
    for (std::size_t i = 0; i < edges; ++i)
        edge_hz[i] = mel_to_hz(i + 1 == edges ? hi : static_cast<double>(i) * step + lo);

    std::vector<MelFilter> bank(kMels);
    for (std::size_t i = 0; i < kMels; ++i) {
        const double d_lo = edge_hz[i + 1] - edge_hz[i];
        const double d_hi = edge_hz[i + 2] - edge_hz[i + 1];
        const double enorm = 2.0 / (edge_hz[i + 2] - edge_hz[i]);
        std::vector<double> w(bins);
        std::size_t first = bins, last = 0;
        for (std::size_t j = 0; j < bins; ++j) {
            const double lower = -(edge_hz[i] - fft_hz[j]) / d_lo;
            const double upper = (edge_hz[i + 2] - fft_hz[j]) / d_hi;
            const double v = static_cast<double>(static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm));
            w[j] = v;
            if (v != 0.0) {
                first = std::min(first, j);
                last = j;
            }
        }
        if (first < bins) bank[i] = MelFilter{first, std::vector<double>(w.begin() + first, w.begin() + last + 1)};
    }
    return bank;
}

// Filter banks by rate, made once and shared by all threads.
const std::vector<MelFilter> &mel_bank(double sr) {
    static std::mutex lock;
    static std::map<double, std::unique_ptr<std::vector<MelFilter>>> cache;
    std::lock_guard<std::mutex> guard(lock);
    auto &slot = cache[sr];
    if (!slot) slot = std::make_unique<std::vector<MelFilter>>(make_mel_bank(sr));
    return *slot;
}

// cos(pi k (2n + 1) / 256) for k = 1 .. 39, the orthonormal DCT-II rows
// without their scale, stored by n (column-major) so that one frame's sums
// run side by side over k.
constexpr std::size_t kDctRows = kMfccCount - 1;
const std::vector<double> &dct_columns() {
    static const std::vector<double> cols = [] {
        std::vector<double> c(kMels * kDctRows);
        for (std::size_t n = 0; n < kMels; ++n)
            for (std::size_t k = 1; k < kMfccCount; ++k)
                c[n * kDctRows + (k - 1)] = std::cos(M_PI * static_cast<double>(k * (2 * n + 1)) / (2.0 * kMels));
        return c;
    }();
    return cols;
}

__attribute__((target_clones("avx2", "default"))) void dct_accumulate(const double *__restrict cols,
                                                                      const double *__restrict x,
                                                                      double *__restrict acc) {
    for (std::size_t k = 0; k < kDctRows; ++k) acc[k] = 0.0;
    for (std::size_t n = 0; n < kMels; ++n)
        for (std::size_t k = 0; k < kDctRows; ++k) acc[k] += cols[n * kDctRows + k] * x[n];
}

// |X|^2 of the transform, as complex64 values (float32 audio) or complex128.
template <class T>
__attribute__((target_clones("avx2", "default"))) void frame_power(const double *__restrict X, double *__restrict p,
                                                                   std::size_t bins) {
    for (std::size_t k = 0; k < bins; ++k) {
        if constexpr (std::is_same_v<T, float>) {
            const double re = static_cast<float>(X[2 * k]), im = static_cast<float>(X[2 * k + 1]);
            p[k] = static_cast<float>(re * re + im * im);
        } else {
            p[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
        }
    }
}

// One filter's weighted sum, in four interleaved partial sums so the adds
// do not wait on each other.
double weighted_sum(const double *w, const double *p, std::size_t len) {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    std::size_t j = 0;
    for (; j + 4 <= len; j += 4) {
        a0 += w[j] * p[j];
        a1 += w[j + 1] * p[j + 1];
        a2 += w[j + 2] * p[j + 2];
        a3 += w[j + 3] * p[j + 3];
    }
    for (; j < len; ++j) a0 += w[j] * p[j];
    return (a0 + a1) + (a2 + a3);
}

}  // namespace

template <class T>
void mfcc(const T *y, std::size_t n, double sr, float *out) {
    const std::vector<MelFilter> &bank = mel_bank(sr);
    const std::vector<double> &cols = dct_columns();
    Stft stft(StftSettings{kMfccFft, kMfccHop, kMfccFft, WindowKind::hann});
    const std::size_t frames = stft.frames(n);
    const std::size_t bins = stft.bins();

    // Mel power in the reference's element type (float32 audio: float32), then
    // floored at 1e-10 and taken to decibels.
    std::vector<double> power(bins), mel(kMels);
    std::vector<float> db(frames * kMels);
    std::vector<double> db64(std::is_same_v<T, double> ? frames * kMels : 0);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::complex<double> *X = stft.frame(y, n, t);
        frame_power<T>(reinterpret_cast<const double *>(X), power.data(), bins);
        for (std::size_t i = 0; i < kMels; ++i) {
            const MelFilter &f = bank[i];
            const double acc = weighted_sum(f.w.data(), power.data() + f.first, f.w.size());
            if constexpr (std::is_same_v<T, float>)
                mel[i] = std::max(1e-10f, static_cast<float>(acc));
            else
                mel[i] = std::max(1e-10, acc);
        }
        if constexpr (std::is_same_v<T, float>) {
            float *row = db.data() + t * kMels;
            log10_to_float(mel.data(), row, kMels);
            for (std::size_t i = 0; i < kMels; ++i) row[i] = 10.0f * row[i];
        } else {
            for (std::size_t i = 0; i < kMels; ++i) db64[t * kMels + i] = 10.0 * std::log10(mel[i]);
        }
    }
    auto value = [&](std::size_t i) -> double {
        if constexpr (std::is_same_v<T, float>)
            return db[i];
        else
            return db64[i];
    };
    // The floor 80 dB below the loudest value of the whole clip.
    double peak = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < frames * kMels; ++i) peak = std::max(peak, value(i));
    const double floor_db =
        std::is_same_v<T, float> ? static_cast<double>(static_cast<float>(peak) - 80.0f) : peak - 80.0;

    std::vector<double> x(kMels), acc(kDctRows);
    const double s0 = std::sqrt(1.0 / kMels), sk = std::sqrt(2.0 / kMels);
    for (std::size_t t = 0; t < frames; ++t) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kMels; ++i) {
            x[i] = std::max(value(t * kMels + i), floor_db);
            sum += x[i];
        }
        // Rows k >= 1 sum to zero, so the frame's mean is taken out first:
        // fewer cancellation errors, and a constant frame gives exact zeros.
        const double mean = sum / kMels;
        for (std::size_t i = 0; i < kMels; ++i) x[i] -= mean;
        float *c = out + t * kMfccCount;
        c[0] = static_cast<float>(s0 * sum);
        dct_accumulate(cols.data(), x.data(), acc.data());
        for (std::size_t k = 1; k < kMfccCount; ++k) c[k] = static_cast<float>(sk * acc[k - 1]);
    }
}

template void mfcc<float>(const float *, std::size_t, double, float *);
template void mfcc<double>(const double *, std::size_t, double, float *);

}  // namespace vantor::wavora
