// The composite measures' parts and the log-spectral distance on cases whose
// values follow by hand from the definitions.
#include <doctest/doctest.h>

#include "composite.h"
#include "lsd.h"

#include <cmath>
#include <random>
#include <vector>

using namespace vantor::scorena;

namespace {

// Noise shaped by a two-pole resonance: a spectrum with peaks, so the LPC
// and slope measures have something to fit.
std::vector<double> voiced(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0.0, 0.1);
    std::vector<double> x(n);
    double y1 = 0.0, y2 = 0.0;
    for (auto &v : x) {
        v = g(gen) + 1.6 * y1 - 0.8 * y2;
        y2 = y1;
        y1 = v;
    }
    return x;
}

std::vector<double> scaled(std::vector<double> x, double k) {
    for (auto &v : x) v *= k;
    return x;
}

}  // namespace

TEST_CASE("segmental SNR: per-frame ratios of a scaled copy, clamped, last frame dropped") {
    const long fs = 16000;
    const auto x = voiced(4800, 1);
    // x - k x leaves (1 - k)^2 of every frame's energy as noise.
    struct Case {
        double k, ssnr;
    };
    for (Case c :
         {Case{0.9, 20.0}, Case{2.0, 0.0}, Case{-1.0, -20.0 * std::log10(2.0)}, Case{0.99, 35.0}, Case{7.0, -10.0}}) {
        CAPTURE(c.k);
        const auto y = scaled(x, c.k);
        CHECK(segmental_snr(x.data(), y.data(), x.size(), fs) == doctest::Approx(c.ssnr).epsilon(1e-9));
    }
    // Silence from sample 2400 on: 36 frames are kept of (4800 - 360) / 120 =
    // 37; frames 0..19 reach the signal (20 dB), 20..35 are silent (-10 dB).
    auto half = x;
    std::fill(half.begin() + 2400, half.end(), 0.0);
    const auto y = scaled(half, 0.9);
    CHECK(segmental_snr(half.data(), y.data(), half.size(), fs) ==
          doctest::Approx((20 * 20.0 - 16 * 10.0) / 36).epsilon(1e-9));
}

TEST_CASE("LLR and WSS: zero for the signal itself and for a gain; positive for a distortion") {
    for (long fs : {8000L, 16000L, 22050L}) {
        CAPTURE(fs);
        const auto x = voiced(std::size_t(fs / 2), 2);
        const auto louder = scaled(x, 3.0);
        CHECK(log_likelihood_ratio(x.data(), x.data(), x.size(), fs) == 0.0);
        CHECK(weighted_spectral_slope(x.data(), x.data(), x.size(), fs) == 0.0);
        // Neither sees the level: LPC models and spectral slopes ignore gains.
        CHECK(std::abs(log_likelihood_ratio(x.data(), louder.data(), x.size(), fs)) < 1e-9);
        CHECK(std::abs(weighted_spectral_slope(x.data(), louder.data(), x.size(), fs)) < 1e-9);
        auto noisy = x;
        std::mt19937 gen(4);
        std::normal_distribution<double> g(0.0, 0.3);
        for (auto &v : noisy) v += g(gen);
        // The reference's own predictor has the least error on its frames.
        CHECK(log_likelihood_ratio(x.data(), noisy.data(), x.size(), fs) > 0.1);
        CHECK(weighted_spectral_slope(x.data(), noisy.data(), x.size(), fs) > 1.0);
    }
}

TEST_CASE("composites: the published coefficients, limited to [1, 5]") {
    const long fs = 16000;
    const auto x = voiced(8000, 5);
    // Perfect parts: LLR 0, WSS 0, SSNR 35 dB.
    CompositeScores s = composite(x.data(), x.data(), x.size(), fs, 1.0);
    CHECK(s.llr == 0.0);
    CHECK(s.wss == 0.0);
    CHECK(s.ssnr == 35.0);
    CHECK(s.csig == doctest::Approx(3.093 + 0.603));
    CHECK(s.cbak == doctest::Approx(1.634 + 0.478 + 0.063 * 35));
    CHECK(s.covl == doctest::Approx(1.594 + 0.805));
    s = composite(x.data(), x.data(), x.size(), fs, 3.0);
    CHECK(s.csig == doctest::Approx(3.093 + 0.603 * 3));
    CHECK(s.cbak == 5.0);
    CHECK(s.covl == doctest::Approx(1.594 + 0.805 * 3));
    s = composite(x.data(), x.data(), x.size(), fs, 4.5);
    CHECK((s.csig == 5.0 && s.cbak == 5.0 && s.covl == 5.0));
    s = composite(x.data(), x.data(), x.size(), fs, -10.0);
    CHECK((s.csig == 1.0 && s.cbak == 1.0 && s.covl == 1.0));
    CHECK(std::isnan(composite(x.data(), x.data(), x.size(), fs, std::nan("")).csig));
}

TEST_CASE("frame measures: too short or no rate is an error") {
    const auto x = voiced(1000, 7);
    CHECK(composite_min_samples(16000) == 480 + 120);
    CHECK(composite_min_samples(8000) == 240 + 60);
    CHECK_THROWS_AS(segmental_snr(x.data(), x.data(), 599, 16000), vantor::BadValue);
    CHECK_NOTHROW(segmental_snr(x.data(), x.data(), 600, 16000));
    CHECK_THROWS_AS(log_likelihood_ratio(x.data(), x.data(), 599, 16000), vantor::BadValue);
    CHECK_NOTHROW(weighted_spectral_slope(x.data(), x.data(), 600, 16000));
    CHECK_THROWS_AS(weighted_spectral_slope(x.data(), x.data(), x.size(), 0), vantor::BadValue);
}

TEST_CASE("LSD: gain-free, the eps floor of silence, errors") {
    const long fs = 16000;
    const auto x = voiced(5000, 8);
    const double self = log_spectral_distance(x.data(), x.data(), x.size(), fs);
    // Zero but for rounding: the spectra and logs are single precision, whose
    // relative 1e-7 per bin leaves a few 1e-6 (an LSD is read to two decimals).
    CHECK(self < 1e-5);
    // The enhanced signal is matched in gain (and sign) first.
    for (double k : {0.25, -1.0, 40.0}) {
        const auto y = scaled(x, k);
        CHECK(log_spectral_distance(x.data(), y.data(), x.size(), fs) == doctest::Approx(self).epsilon(1e-6));
    }
    // Silence against silence: every bin is ln(0 / eps^2 + eps) = ln 1e-8
    // (eps as a float, 1e-8 to a relative 6e-9).
    const std::vector<double> zero(3000, 0.0);
    CHECK(log_spectral_distance(zero.data(), zero.data(), zero.size(), fs) ==
          doctest::Approx(8 * std::log(10.0)).epsilon(1e-7));
    const auto noise = voiced(x.size(), 9);
    CHECK(log_spectral_distance(x.data(), noise.data(), x.size(), fs) > 1.0);
    CHECK_THROWS_AS(log_spectral_distance(x.data(), x.data(), 0, fs), vantor::BadValue);
    CHECK_THROWS_AS(log_spectral_distance(x.data(), x.data(), x.size(), 20), vantor::BadValue);
}
