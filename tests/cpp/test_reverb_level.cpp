// Reverberation and loudness against cases whose answer is known by hand.
#include <doctest/doctest.h>

#include "audio_io.h"
#include "convolve.h"
#include "errors.h"
#include "loudness.h"
#include "resample.h"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> noise(std::size_t n, unsigned seed, float amp = 0.3f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    std::vector<float> x(n);
    for (float &v : x) v = u(gen);
    return x;
}

std::vector<float> sine(double freq, double amp, int rate, double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(amp * std::sin(2 * kPi * freq * double(i) / rate));
    return x;
}

}  // namespace

TEST_CASE("an impulse RIR gives the signal back delayed, in every target") {
    const auto x = noise(20000, 1);
    const std::size_t d = 37;
    std::vector<float> rir(4000, 0.0f);
    rir[d] = 1.0f;
    std::vector<float> rev(x.size()), early(x.size()), dry(x.size());
    CHECK(vantor::reverberate(x.data(), x.size(), rir.data(), rir.size(), 16000, 50.0, rev.data(), early.data(),
                              dry.data()) == d);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float want = i < d ? 0.0f : x[i - d];
        REQUIRE(dry[i] == want);
        REQUIRE(std::fabs(rev[i] - want) < 1e-6f);
        REQUIRE(std::fabs(early[i] - want) < 1e-6f);
    }
}

TEST_CASE("the partitioned convolution equals the direct sum") {
    // Many blocks of the signal: a mistake in the carried half shows at every
    // block boundary. An RIR of several partitions: one in the delay line of
    // past input spectra shows from the second block on. A signal shorter
    // than one partition, and an RIR longer than the signal.
    struct Case {
        std::size_t n, m;
    };
    for (const Case c : {Case{30011, 700}, Case{9001, 5000}, Case{300, 100}, Case{1500, 7000}}) {
        CAPTURE(c.n);
        CAPTURE(c.m);
        const auto x = noise(c.n, 2), h = noise(c.m, 3);
        const std::size_t part = vantor::convolution_fft_size(c.n, c.m) / 2;
        if (c.n == 30011) REQUIRE(part < c.n / 8);
        if (c.m == 5000) REQUIRE(part * 2 < c.m);
        std::vector<float> y(c.n);
        vantor::convolve_cut(x.data(), x.size(), h.data(), h.size(), y.data());
        for (std::size_t i = 0; i < c.n; ++i) {
            double want = 0;
            for (std::size_t k = 0; k < c.m && k <= i; ++k) want += double(x[i - k]) * h[k];
            REQUIRE(std::fabs(y[i] - want) < 1e-5);
        }
    }
}

TEST_CASE("an RIR's spectra are kept by its samples, not by where they lie") {
    // The same buffer with other samples, and a copy of the first RIR
    // elsewhere: each gives its own convolution, the copy the same bits.
    const auto x = noise(6000, 4);
    auto h = noise(3000, 5);
    const auto first = h;
    std::vector<float> a(x.size()), b(x.size()), c(x.size());
    vantor::convolve_cut(x.data(), x.size(), h.data(), h.size(), a.data());
    h[1234] += 0.5f;
    vantor::convolve_cut(x.data(), x.size(), h.data(), h.size(), b.data());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double moved = i >= 1234 ? 0.5 * double(x[i - 1234]) : 0.0;
        REQUIRE(std::fabs(double(b[i]) - double(a[i]) - moved) < 1e-5);
    }
    vantor::convolve_cut(x.data(), x.size(), first.data(), first.size(), c.data());
    CHECK(c == a);
}

TEST_CASE("the early target keeps the RIR up to early_ms after the direct path") {
    // Taps at 10 (direct), 10 + 800 (the last early one at 16 kHz and 50 ms)
    // and 10 + 801 (the first late one). Against an impulse the targets hold
    // exactly the taps they keep.
    std::vector<float> x(3000, 0.0f), rir(2000, 0.0f);
    x[0] = 1.0f;
    rir[10] = 1.0f;
    rir[810] = 0.5f;
    rir[811] = 0.25f;
    std::vector<float> rev(x.size()), early(x.size()), dry(x.size());
    CHECK(vantor::reverberate(x.data(), x.size(), rir.data(), rir.size(), 16000, 50.0, rev.data(), early.data(),
                              dry.data()) == 10);
    CHECK(early[810] == doctest::Approx(0.5).epsilon(1e-6));
    CHECK(std::fabs(early[811]) < 1e-6f);
    CHECK(rev[811] == doctest::Approx(0.25).epsilon(1e-6));
    CHECK(dry[10] == 1.0f);

    CHECK(vantor::early_length(10, 2000, 16000, 50.0) == 811);
    CHECK(vantor::early_length(10, 500, 16000, 50.0) == 500);  // never past the RIR
    CHECK(vantor::early_length(0, 2000, 8000, 0.0625) == 1);   // 0.5 samples rounds to even: 0
    CHECK(vantor::early_length(0, 2000, 8000, 0.1875) == 3);   // 1.5 rounds to 2
}

TEST_CASE("the direct path is the first largest absolute sample; a silent RIR has none") {
    const std::vector<float> rir = {0.1f, -0.9f, 0.5f, 0.9f};
    CHECK(vantor::direct_path_index(rir.data(), rir.size()) == 1);
    const std::vector<float> silent(100, 0.0f);
    CHECK_THROWS_AS(vantor::direct_path_index(silent.data(), silent.size()), vantor::BadValue);
    CHECK_THROWS_AS(vantor::direct_path_index(silent.data(), 0), vantor::BadValue);
    const std::vector<float> bad = {0.1f, NAN};
    CHECK_THROWS_AS(vantor::direct_path_index(bad.data(), bad.size()), vantor::BadValue);
    // Past the vector lanes: the peak in the last sample, a non-finite one
    // named by its index.
    std::vector<float> long_rir(1001, 0.25f);
    long_rir[1000] = -0.5f;
    CHECK(vantor::direct_path_index(long_rir.data(), long_rir.size()) == 1000);
    long_rir[700] = -INFINITY;
    CHECK_THROWS_WITH_AS(vantor::direct_path_index(long_rir.data(), long_rir.size()), doctest::Contains("at index 700"),
                         vantor::BadValue);
}

TEST_CASE("a multichannel RIR gives its chosen channel") {
    const std::vector<float> frames = {1, 2, 3, 4, 5, 6};  // 2 frames x 3 channels
    CHECK(vantor::take_channel(frames.data(), 2, 3, 1) == std::vector<float>{2, 5});
    CHECK_THROWS_AS(vantor::take_channel(frames.data(), 2, 3, 3), vantor::BadValue);
    CHECK_THROWS_AS(vantor::take_channel(frames.data(), 2, 3, -1), vantor::BadValue);
}

TEST_CASE("an RIR file gives its chosen channel, unmixed, at the run rate") {
    char tmpl[] = "/tmp/vantor-rir-XXXXXX";
    REQUIRE(::mkdtemp(tmpl) != nullptr);
    struct Gone {
        std::string dir;
        ~Gone() { std::filesystem::remove_all(dir); }
    } gone{tmpl};
    const std::string path = gone.dir + "/rir.wav";
    // 3 channels of 16-bit samples, each channel its own ramp.
    std::vector<int16_t> frames;
    for (int i = 0; i < 400; ++i)
        for (int c = 0; c < 3; ++c) frames.push_back(static_cast<int16_t>((c + 1) * 1000 + i));
    vantor::write_wav16(path, frames.data(), 400, 3, 8000);

    const vantor::Wave w = vantor::read_wave_channel(path, 1, 8000);
    CHECK(w.rate == 8000);
    REQUIRE(w.samples.size() == 400);
    for (int i = 0; i < 400; ++i) REQUIRE(w.samples[std::size_t(i)] == float(2000 + i) / 32768.0f);
    const vantor::Wave up = vantor::read_wave_channel(path, 2, 16000);
    CHECK(up.rate == 16000);
    CHECK(up.samples.size() == vantor::resampled_length(400, 8000, 16000));
    CHECK_THROWS_WITH_AS(vantor::read_wave_channel(path, 3, 8000),
                         doctest::Contains("has 3 channel(s): channel 3 (counted from 0)"), vantor::BadValue);
}

TEST_CASE("the K-weighting at 48 kHz is the standard's") {
    const auto k = vantor::k_weighting(48000);
    CHECK(k[0].b0 == doctest::Approx(1.53512485958697).epsilon(1e-9));
    CHECK(k[0].b1 == doctest::Approx(-2.69169618940638).epsilon(1e-9));
    CHECK(k[0].b2 == doctest::Approx(1.19839281085285).epsilon(1e-9));
    CHECK(k[0].a1 == doctest::Approx(-1.69065929318241).epsilon(1e-9));
    CHECK(k[0].a2 == doctest::Approx(0.73248077421585).epsilon(1e-9));
    CHECK(k[1].a1 == doctest::Approx(-1.99004745483398).epsilon(1e-9));
    CHECK(k[1].a2 == doctest::Approx(0.99007225036621).epsilon(1e-9));
}

TEST_CASE("a full-scale 1 kHz sine reads -3.01 LUFS; silence and short signals read -inf") {
    const auto x = sine(1000.0, 1.0, 48000, 5.0);
    CHECK(vantor::integrated_loudness(x.data(), x.size(), 48000) == doctest::Approx(-3.01).epsilon(0.003));
    // Its RMS level is that of a sine: half the power of full scale.
    CHECK(vantor::rms_dbfs(x.data(), x.size()) == doctest::Approx(10 * std::log10(0.5)).epsilon(1e-4));

    const std::vector<float> silence(48000, 0.0f);
    CHECK(std::isinf(vantor::integrated_loudness(silence.data(), silence.size(), 48000)));
    CHECK(std::isinf(vantor::rms_dbfs(silence.data(), silence.size())));
    // 399 ms: not one whole block.
    CHECK(std::isinf(vantor::integrated_loudness(x.data(), 48000 * 399 / 1000, 48000)));
    CHECK_THROWS_AS(vantor::rms_dbfs(x.data(), 0), vantor::BadValue);
    CHECK_THROWS_AS(vantor::k_weighting(2000), vantor::BadValue);
}

TEST_CASE("the relative gate leaves out the quiet part") {
    // 4 s of a -20 dBFS tone then 4 s of the same tone 30 dB quieter: the
    // quiet blocks lie 30 LU down, below the relative gate, so the loudness is
    // the loud part's alone (the blocks that straddle the change pass and
    // lower it a little).
    const int rate = 16000;
    auto loud = sine(1000.0, 0.1, rate, 4.0);
    const auto quiet = sine(1000.0, 0.1 * std::pow(10.0, -30.0 / 20.0), rate, 4.0);
    const double alone = vantor::integrated_loudness(loud.data(), loud.size(), rate);
    loud.insert(loud.end(), quiet.begin(), quiet.end());
    const double both = vantor::integrated_loudness(loud.data(), loud.size(), rate);
    CHECK(both < alone);
    CHECK(both > alone - 0.3);
}
