// The ITU-T P.56 active speech level (method B), used by rendering when a
// row's SNR is set against the speech's active level instead of its power.
#include "level.h"

#include <cmath>
#include <cstdint>

namespace vantor::mixara {

double active_level(const float *x, std::size_t n, int rate) {
    // P.56 method B: a two-stage smoothed envelope (time constant 0.03 s) is
    // compared with thresholds a factor 2 apart; a sample counts as active
    // while the envelope is above the threshold and for a 0.2 s hangover
    // after. The level is where the active power over a threshold's activity
    // lies M = 15.9 dB above the threshold, interpolated between thresholds.
    constexpr int kThresholds = 24;  // 2^-23 .. 2^0 of full scale
    constexpr double kMargin = 15.9;
    if (n == 0 || rate <= 0) return 0;
    const double g = std::exp(-1.0 / (0.03 * rate));
    const std::int64_t hang = static_cast<std::int64_t>(std::ceil(0.2 * rate));
    double c[kThresholds];
    for (int j = 0; j < kThresholds; ++j) c[j] = std::ldexp(1.0, j - (kThresholds - 1));
    std::int64_t active[kThresholds] = {0};
    std::int64_t hold[kThresholds];
    for (int j = 0; j < kThresholds; ++j) hold[j] = hang;  // no hangover before the first activity
    double p = 0, q = 0, sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        sq += v * v;
        p = g * p + (1 - g) * std::fabs(v);
        q = g * q + (1 - g) * p;
        for (int j = 0; j < kThresholds; ++j) {
            if (q >= c[j]) {
                ++active[j];
                hold[j] = 0;
            } else if (hold[j] < hang) {
                ++active[j];
                ++hold[j];
            }
        }
    }
    if (!(sq > 0)) return 0;
    double prev_a = 0, prev_d = 0;
    bool have_prev = false;
    for (int j = 0; j < kThresholds; ++j) {
        if (active[j] == 0) break;
        const double a = 10 * std::log10(sq / double(active[j]));  // active power, dB
        const double d = a - 20 * std::log10(c[j]);                // its distance above the threshold
        if (d <= kMargin) {
            if (!have_prev) return std::pow(10.0, a / 10);
            const double t = (prev_d - kMargin) / (prev_d - d);
            return std::pow(10.0, (prev_a + t * (a - prev_a)) / 10);
        }
        prev_a = a;
        prev_d = d;
        have_prev = true;
    }
    // Never within the margin (a signal too short to settle): the level over
    // the lowest threshold's activity.
    return active[0] > 0 ? sq / double(active[0]) : 0;
}

}  // namespace vantor::mixara
