// The P.56 active level against cases whose level is known by hand.
#include <doctest/doctest.h>

#include "level.h"

#include <cmath>
#include <vector>

using vantor::mixara::active_level;

namespace {

constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

// `bursts` times: `on` seconds of a 440 Hz sine of amplitude `amp`, then
// `off` seconds of silence.
std::vector<float> tone_bursts(double amp, double on, double off, int bursts) {
    std::vector<float> x;
    const auto n_on = static_cast<std::size_t>(on * kRate), n_off = static_cast<std::size_t>(off * kRate);
    for (int b = 0; b < bursts; ++b) {
        for (std::size_t i = 0; i < n_on; ++i) x.push_back(float(amp * std::sin(2 * kPi * 440.0 * double(i) / kRate)));
        x.insert(x.end(), n_off, 0.0f);
    }
    return x;
}

double db(double mean_square) { return 10 * std::log10(mean_square); }

}  // namespace

TEST_CASE("a steady tone's active level is its power") {
    // A sine of amplitude 0.5 has the mean square 0.5^2/2 = 0.125 (-9.03 dB).
    // All of it is active but the first ~25 ms, while the envelope rises to
    // the deciding threshold: 2 s / 1.975 s puts the level 0.05 dB higher.
    const auto x = tone_bursts(0.5, 2.0, 0.0, 1);
    const double level = db(active_level(x.data(), x.size(), kRate));
    CHECK(level > db(0.125));
    CHECK(level < db(0.125) + 0.1);
}

TEST_CASE("silence between bursts does not lower the active level") {
    // Half of the signal is silence, so its power is 3 dB under the tone's;
    // the active level counts only the bursts, plus the 0.2 s hangover and
    // the envelope's decay after each: 2 s on give about 2.3 s active, so the
    // level is the tone's within 10*log10(2.3/2) = 0.6 dB, and never above.
    const auto x = tone_bursts(0.5, 2.0, 2.0, 3);
    const double level = db(active_level(x.data(), x.size(), kRate));
    CHECK(level <= db(0.125) + 0.05);
    CHECK(level >= db(0.125) - 0.7);

    // More silence after the last burst adds no activity at the thresholds
    // that decide the level: the very same value.
    auto longer = x;
    longer.insert(longer.end(), 3 * kRate, 0.0f);
    CHECK(active_level(longer.data(), longer.size(), kRate) == active_level(x.data(), x.size(), kRate));
}

TEST_CASE("the level follows the signal's scale exactly") {
    // The thresholds are powers of two: twice the amplitude moves every
    // activity count up by one threshold, so the level is four times as much.
    const auto x = tone_bursts(0.1, 1.0, 1.0, 2);
    auto twice = x;
    for (float &v : twice) v *= 2;
    const double a = active_level(x.data(), x.size(), kRate);
    CHECK(a > 0);
    CHECK(active_level(twice.data(), twice.size(), kRate) == doctest::Approx(4 * a).epsilon(1e-12));
}

TEST_CASE("no activity gives a level of zero") {
    const std::vector<float> zeros(kRate, 0.0f);
    CHECK(active_level(zeros.data(), zeros.size(), kRate) == 0);
    CHECK(active_level(zeros.data(), 0, kRate) == 0);
    const auto x = tone_bursts(0.5, 1.0, 0.0, 1);
    CHECK(active_level(x.data(), x.size(), 0) == 0);  // no rate, no time constants
}
