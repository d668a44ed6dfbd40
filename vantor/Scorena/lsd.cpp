#include "lsd.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fft.h"

namespace vantor::scorena {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kEps = 1e-8;

// ln x for normal positive x (NaN and +inf pass through), in plain
// arithmetic that vectorises, within 2 ulp of std::log: one scalar log call
// per bin would otherwise be most of the measure's time. x = 2^k m with m in
// [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172,
// whose odd series is exact to double precision after ten terms.
inline double log_normal(double x) {
    constexpr std::uint64_t kHalfRoot2 = 0x3fe6a09e667f3bcdULL;
    const std::uint64_t u = std::bit_cast<std::uint64_t>(x) + (0x3ff0000000000000ULL - kHalfRoot2);
    // The biased exponent as a double without an integer conversion (none
    // is vectorised before AVX-512): 2^52 + e, less 2^52 + 1023.
    const double k = std::bit_cast<double>((u >> 52) | 0x4330000000000000ULL) - (4503599627370496.0 + 1023.0);
    const double m = std::bit_cast<double>((u & 0x000fffffffffffffULL) + kHalfRoot2);
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double p = 1.0 / 19;
    for (double c : {1.0 / 17, 1.0 / 15, 1.0 / 13, 1.0 / 11, 1.0 / 9, 1.0 / 7, 1.0 / 5, 1.0 / 3}) p = p * z + c;
    // ln 2 split so that k ln2_hi is exact for every exponent.
    const double r = k * 6.93147180369123816490e-01 + ((2.0 * s + 2.0 * s * (z * p)) + k * 1.90821492927058770002e-10);
    return x <= std::numeric_limits<double>::max() ? r : x;
}

// d[k] = ln(|X_k|^2 / (|Y_k| + eps)^2 + eps) of one frame's two spectra.
__attribute__((target_clones("avx2", "default"))) void log_ratios(const std::complex<double> *__restrict sx,
                                                                  const std::complex<double> *__restrict sy,
                                                                  std::size_t bins, double *__restrict d) {
    for (std::size_t k = 0; k < bins; ++k) {
        const double y = std::sqrt(std::norm(sy[k])) + kEps;
        d[k] = log_normal(std::norm(sx[k]) / (y * y) + kEps);
    }
}

}  // namespace

double log_spectral_distance(const double *reference, const double *enhanced, std::size_t n, long fs) {
    if (fs <= 0) throw BadValue("rate must be positive, got " + std::to_string(fs));
    if (n == 0) throw BadValue("log-spectral distance of empty signals");
    // The same products as the published code, so odd rates truncate alike.
    const std::size_t size = std::size_t(double(fs) * 0.032);
    const std::size_t hop = std::size_t(double(fs) * 0.016);
    if (size < 2 || hop < 1) throw BadValue("rate " + std::to_string(fs) + " Hz is too low for 32 ms frames");

    // Four interleaved partial sums: independent chains the CPU overlaps.
    double cross[4] = {}, energy[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t j = 0; j < 4; ++j) {
            cross[j] += reference[i + j] * enhanced[i + j];
            energy[j] += enhanced[i + j] * enhanced[i + j];
        }
    for (; i < n; ++i) {
        cross[0] += reference[i] * enhanced[i];
        energy[0] += enhanced[i] * enhanced[i];
    }
    const double gain =
        ((cross[0] + cross[1]) + (cross[2] + cross[3])) / (((energy[0] + energy[1]) + (energy[2] + energy[3])) + kEps);

    std::vector<double> window(size);
    for (std::size_t k = 0; k < size; ++k) window[k] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(k) / double(size));

    // Centred frames: frame t covers samples t hop - size / 2 onwards, zeros
    // outside the signal.
    const std::size_t pad = size / 2;
    const std::size_t frames = 1 + (n + 2 * pad - size) / hop;
    const std::size_t bins = size / 2 + 1;
    RealFft<double> fx(size), fy(size);
    std::vector<double> d(bins);
    double total = 0.0;
    for (std::size_t t = 0; t < frames; ++t) {
        double *a = fx.signal();
        double *b = fy.signal();
        const std::ptrdiff_t start = std::ptrdiff_t(t * hop) - std::ptrdiff_t(pad);
        if (start >= 0 && std::size_t(start) + size <= n) {
            const double *x = reference + start;
            const double *y = enhanced + start;
            for (std::size_t k = 0; k < size; ++k) {
                a[k] = window[k] * x[k];
                b[k] = window[k] * (gain * y[k]);
            }
        } else {
            for (std::size_t k = 0; k < size; ++k) {
                const std::ptrdiff_t at = start + std::ptrdiff_t(k);
                const bool inside = at >= 0 && at < std::ptrdiff_t(n);
                a[k] = inside ? window[k] * reference[at] : 0.0;
                b[k] = inside ? window[k] * (gain * enhanced[at]) : 0.0;
            }
        }
        fx.forward();
        fy.forward();
        log_ratios(fx.spectrum(), fy.spectrum(), bins, d.data());
        double sum[4] = {};
        std::size_t k = 0;
        for (; k + 4 <= bins; k += 4)
            for (std::size_t j = 0; j < 4; ++j) sum[j] += d[k + j] * d[k + j];
        for (; k < bins; ++k) sum[0] += d[k] * d[k];
        total += std::sqrt(((sum[0] + sum[1]) + (sum[2] + sum[3])) / double(bins));
    }
    return total / double(frames);
}

}  // namespace vantor::scorena
