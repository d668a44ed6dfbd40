// The one gain of "rescale": every file of the row fits, the targets still
// add up to the mixture, and rows that fit keep their bytes.
#include <doctest/doctest.h>

#include "audio_io.h"
#include "render.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

using vantor::pcm16;
using vantor::mixara::kRescalePeak;
using vantor::mixara::rescale_gain;

TEST_CASE("a row that fits keeps a gain of exactly 1") {
    for (float peak : {0.0f, 1e-30f, 0.5f, std::nextafter(float(kRescalePeak), 0.0f)}) {
        CAPTURE(peak);
        CHECK(rescale_gain(peak) == 1.0f);
    }
}

TEST_CASE("the loudest sample of any file lands just below full scale") {
    for (float peak : {std::nextafter(float(kRescalePeak), 2.0f), 0.995f, 1.0f, 1.62f, 40.0f, 1e20f, FLT_MAX}) {
        CAPTURE(peak);
        const float g = rescale_gain(peak);
        REQUIRE(std::isfinite(g));
        REQUIRE(g > 0.0f);
        CHECK(g < 1.0f);
        for (float v : {peak, -peak}) {
            const int s = pcm16(v * g);
            CHECK(std::abs(s) < 32767);
            CHECK(std::abs(s) >= 32767 * 0.98);  // -0.1 dBFS, not much less
        }
    }
}

TEST_CASE("targets under the gain add up to the mixture within one step") {
    // Speech and noise that cancel: the noise alone is louder than their sum.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        const float c = 0.99f * u(rng), n = 1.7f * u(rng);
        const float peak = std::max({std::fabs(c + n), std::fabs(c), std::fabs(n)});
        const float g = rescale_gain(peak);
        const int mix = pcm16((c + n) * g), ct = pcm16(c * g), nt = pcm16(n * g);
        CAPTURE(c);
        CAPTURE(n);
        CHECK(std::abs(mix - ct - nt) <= 1);
        CHECK(std::max({std::abs(mix), std::abs(ct), std::abs(nt)}) < 32767);
    }
}

TEST_CASE("no gain fits a peak that is not a finite number") {
    for (float peak : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        CAPTURE(peak);
        CHECK(std::isnan(rescale_gain(peak)));
    }
}
