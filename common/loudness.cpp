#include "loudness.h"

#include "errors.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantor {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The analog sections behind BS.1770's 48 kHz coefficients, as fitted by
// Brecht De Man: a shelf of `gain_db` above `f0` with quality `q` (its middle
// term lifted by gain^kShelfMid rather than the half power of a plain
// shelf), and a second-order high pass at `f0`. The bilinear transform,
// prewarped at f0, reproduces the standard's coefficients at 48 kHz.
constexpr double kShelfF0 = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfMid = 0.4996667741545416;
constexpr double kHighPassF0 = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

// Denominator of the bilinear transform of s^2 + (w/q) s + w^2, with
// k = tan(pi f0 / rate); the numerator terms are divided by the same a0.
struct Poles {
    double a0, a1, a2;
};

Poles poles(double k, double q) { return {1.0 + k / q + k * k, 2.0 * (k * k - 1.0), 1.0 - k / q + k * k}; }

constexpr double kGateAbsolute = -70.0;  // LUFS
constexpr double kGateRelative = -10.0;  // LU below the absolutely gated loudness
constexpr double kOffset = -0.691;       // BS.1770's constant: 0 dB K-weighted gain at 997 Hz

double loudness_of(double mean_square) { return kOffset + 10.0 * std::log10(mean_square); }

// The cookbook's sections (Robert Bristow-Johnson's audio EQ formulas).
constexpr double kCookbookShelfF0 = 1500.0;
constexpr double kCookbookShelfGainDb = 4.0;
constexpr double kCookbookHighPassF0 = 38.0;
constexpr double kCookbookHighPassQ = 0.5;

std::array<Biquad, 2> cookbook_k_weighting(double fs) {
    std::array<Biquad, 2> out{};
    const double a = std::pow(10.0, kCookbookShelfGainDb / 40.0), sa = std::sqrt(a);
    double w = 2.0 * kPi * kCookbookShelfF0 / fs, c = std::cos(w), alpha = std::sin(w) / std::sqrt(2.0);
    const double a0 = (a + 1) - (a - 1) * c + 2 * sa * alpha;
    out[0] = {a * ((a + 1) + (a - 1) * c + 2 * sa * alpha) / a0, -2 * a * ((a - 1) + (a + 1) * c) / a0,
              a * ((a + 1) + (a - 1) * c - 2 * sa * alpha) / a0, 2 * ((a - 1) - (a + 1) * c) / a0,
              ((a + 1) - (a - 1) * c - 2 * sa * alpha) / a0};
    w = 2.0 * kPi * kCookbookHighPassF0 / fs;
    c = std::cos(w);
    alpha = std::sin(w) / (2.0 * kCookbookHighPassQ);
    const double h0 = 1 + alpha;
    out[1] = {(1 + c) / 2 / h0, -(1 + c) / h0, (1 + c) / 2 / h0, -2 * c / h0, (1 - alpha) / h0};
    return out;
}

}  // namespace

std::array<Biquad, 2> k_weighting(int rate, KWeighting design) {
    if (rate < 4000) throw BadValue("loudness needs a sample rate of at least 4000 Hz, got " + std::to_string(rate));
    const double fs = static_cast<double>(rate);
    if (design == KWeighting::cookbook) return cookbook_k_weighting(fs);
    std::array<Biquad, 2> out{};

    const double ks = std::tan(kPi * kShelfF0 / fs);
    const double vh = std::pow(10.0, kShelfGainDb / 20.0), vb = std::pow(vh, kShelfMid);
    const Poles ps = poles(ks, kShelfQ);
    out[0] = {(vh + vb * ks / kShelfQ + ks * ks) / ps.a0, 2.0 * (ks * ks - vh) / ps.a0,
              (vh - vb * ks / kShelfQ + ks * ks) / ps.a0, ps.a1 / ps.a0, ps.a2 / ps.a0};

    const double kh = std::tan(kPi * kHighPassF0 / fs);
    const Poles ph = poles(kh, kHighPassQ);
    // The standard's high pass keeps the numerator 1, -2, 1 unscaled.
    out[1] = {1.0, -2.0, 1.0, ph.a1 / ph.a0, ph.a2 / ph.a0};
    return out;
}

double integrated_loudness(const float *x, std::size_t n, int rate, KWeighting design) {
    const auto filters = k_weighting(rate, design);
    const auto fs = static_cast<std::size_t>(rate);
    // Blocks are four 100 ms steps: step j spans [j rate/10, (j+1) rate/10),
    // so a block's bounds are whole samples at every rate, as the standard's
    // 400 ms and 75 % overlap put them.
    const std::size_t steps = n * 10 / fs;  // whole steps only (n * 10 / rate, floored)
    if (steps < 4) return -std::numeric_limits<double>::infinity();
    std::vector<double> step_sum(steps, 0.0);

    // Both sections in transposed direct form II, in double precision, with
    // the squares summed per step as the samples go by.
    double s1a = 0, s1b = 0, s2a = 0, s2b = 0;
    const Biquad &f = filters[0], &g = filters[1];
    std::size_t step = 0, step_end = fs / 10;
    const std::size_t used = steps * fs / 10;
    for (std::size_t i = 0; i < used; ++i) {
        while (i >= step_end) {
            ++step;
            step_end = (step + 1) * fs / 10;
        }
        const double v = x[i];
        const double y1 = f.b0 * v + s1a;
        s1a = f.b1 * v - f.a1 * y1 + s1b;
        s1b = f.b2 * v - f.a2 * y1;
        const double y2 = g.b0 * y1 + s2a;
        s2a = g.b1 * y1 - g.a1 * y2 + s2b;
        s2b = g.b2 * y1 - g.a2 * y2;
        step_sum[step] += y2 * y2;
    }

    const std::size_t blocks = steps - 3;
    std::vector<double> z(blocks), l(blocks);
    for (std::size_t j = 0; j < blocks; ++j) {
        const double sum = step_sum[j] + step_sum[j + 1] + step_sum[j + 2] + step_sum[j + 3];
        const std::size_t len = (j + 4) * fs / 10 - j * fs / 10;
        z[j] = sum / static_cast<double>(len);
        l[j] = loudness_of(z[j]);
    }

    auto gated_mean = [&](double threshold) {
        double total = 0;
        std::size_t count = 0;
        for (std::size_t j = 0; j < blocks; ++j)
            if (l[j] > threshold) {
                total += z[j];
                ++count;
            }
        return count ? total / static_cast<double>(count) : 0.0;
    };
    const double absolute = gated_mean(kGateAbsolute);
    if (absolute <= 0) return -std::numeric_limits<double>::infinity();
    const double relative = loudness_of(absolute) + kGateRelative;
    // A block must pass both gates: the higher threshold decides.
    const double gated = gated_mean(relative > kGateAbsolute ? relative : kGateAbsolute);
    if (gated <= 0) return -std::numeric_limits<double>::infinity();
    return loudness_of(gated);
}

double rms_dbfs(const float *x, std::size_t n) {
    if (n == 0) throw BadValue("an RMS level needs at least one sample");
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
    return 10.0 * std::log10(sum / static_cast<double>(n));
}

}  // namespace vantor
