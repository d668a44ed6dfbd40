// The mixing kernel's integer output: saturation, silence, bad statistics.
#include <doctest/doctest.h>

#include "Mixara.h"

#include <cmath>
#include <limits>
#include <vector>

using vantor::mixara::mix_pcm16;

TEST_CASE("mixing saturates at the 16-bit limits instead of wrapping") {
    std::vector<float> clean(1000), noise(1000);
    for (std::size_t i = 0; i < clean.size(); ++i) {
        clean[i] = i % 2 ? 0.9f : -0.9f;
        noise[i] = i % 3 ? 1.0f : -1.0f;
    }
    std::vector<int16_t> out(clean.size());
    mix_pcm16(clean.data(), clean.size(), noise.data(), noise.size(), -20.0, false, out.data(), "c", "n");
    int at_max = 0, at_min = 0;
    for (int16_t v : out) {
        at_max += v == 32767;
        at_min += v == -32768;
    }
    CHECK(at_max > 0);
    CHECK(at_min > 0);
    // The same mix at a gentle SNR never reaches the limits.
    mix_pcm16(clean.data(), clean.size(), noise.data(), noise.size(), 30.0, false, out.data(), "c", "n");
    for (int16_t v : out) CHECK(std::abs(int(v)) < 32700);
}

TEST_CASE("a noise that cannot be scaled is refused, naming it") {
    std::vector<float> clean(100, 0.1f);
    std::vector<int16_t> out(clean.size());
    struct Case {
        const char *name;
        std::vector<float> noise;
    };
    for (const Case &c : {Case{"silent", std::vector<float>(50, 0.0f)}, Case{"constant", std::vector<float>(50, 0.3f)},
                          Case{"nan", std::vector<float>(50, std::numeric_limits<float>::quiet_NaN())}}) {
        CAPTURE(c.name);
        CHECK_THROWS_WITH_AS(mix_pcm16(clean.data(), clean.size(), c.noise.data(), c.noise.size(), 0.0, false,
                                       out.data(), "clean.wav", "noise.wav"),
                             doctest::Contains("noise.wav"), vantor::BadValue);
    }
}

TEST_CASE("silent mode writes the scaled noise alone, and a silent clean file mixes to silence") {
    std::vector<float> clean(400, 0.0f), noise(100);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = float(std::sin(0.3 * double(i)));
    std::vector<int16_t> out(clean.size());
    // A silent clean file has no power: the noise is scaled to none.
    mix_pcm16(clean.data(), clean.size(), noise.data(), noise.size(), 0.0, false, out.data(), "c", "n");
    for (int16_t v : out) CHECK(v == 0);
    // With speech present, the silent-mode output is the noise part of the mix.
    std::vector<float> speech(400);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.2f * float(std::cos(0.05 * double(i)));
    std::vector<int16_t> mixed(400), alone(400);
    mix_pcm16(speech.data(), speech.size(), noise.data(), noise.size(), 5.0, false, mixed.data(), "c", "n");
    mix_pcm16(speech.data(), speech.size(), noise.data(), noise.size(), 5.0, true, alone.data(), "c", "n");
    for (std::size_t i = 0; i < speech.size(); ++i) CHECK(std::abs(mixed[i] - alone[i] - speech[i] * 32767) <= 2);
    // The noise repeats cyclically over the clean length.
    CHECK(alone[3] == alone[103]);
}
