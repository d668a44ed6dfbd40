// The spectral features' arithmetic on cases known by hand, and the MFCCs
// of one signal as librosa 0.11 computes them.
#include <doctest/doctest.h>

#include "spectral.h"

#include <cmath>
#include <vector>

using namespace vantor;
using namespace vantor::wavora;

namespace {

constexpr double kPi = 3.14159265358979323846;

template <class T>
std::vector<T> log_spec(const std::vector<T> &y, std::size_t &frames) {
    const StftSettings s;  // n_fft 512, hop 256, Hamming 512
    frames = stft_frame_count(y.size(), s.n_fft, s.hop);
    std::vector<T> out(frames * (s.n_fft / 2 + 1));
    log_power_spectrogram(y.data(), y.size(), s, out.data());
    return out;
}

}  // namespace

TEST_CASE("log power of a cosine on a bin, and of silence, by hand") {
    // 0.5*cos(2*pi*16*i/512): 16 whole periods per frame, so every frame
    // inside the clip sees the same magnitudes. The periodic Hamming window
    // 0.54 - 0.46*cos(2*pi*i/512) transforms to 0.54*512 at bin 0 and
    // -0.23*512 at bins +-1, nothing else: bin 16 holds 0.5/2 * 0.54*512 =
    // 69.12, bins 15 and 17 hold 0.5/2 * 0.23*512 = 29.44, bin 13 none.
    std::vector<double> y(4096);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = 0.5 * std::cos(2 * kPi * 16 * double(i) / 512);
    std::size_t frames = 0;
    const auto spec = log_spec(y, frames);
    REQUIRE(frames == 17);  // centred frames: 1 + 4096/256
    const std::size_t bins = 257;
    for (std::size_t t : {2u, 8u, 14u}) {
        CAPTURE(t);
        CHECK(spec[t * bins + 16] == doctest::Approx(2 * std::log10(69.12)).epsilon(1e-9));
        CHECK(spec[t * bins + 15] == doctest::Approx(2 * std::log10(29.44)).epsilon(1e-9));
        CHECK(spec[t * bins + 17] == doctest::Approx(2 * std::log10(29.44)).epsilon(1e-9));
        CHECK(spec[t * bins + 13] < -20);
    }
    // float32 input: the same within float rounding.
    std::vector<float> yf(y.begin(), y.end());
    const auto specf = log_spec(yf, frames);
    CHECK(specf[8 * bins + 16] == doctest::Approx(2 * std::log10(69.12)).epsilon(1e-6));

    // Silence: |0 + eps|^2 in every bin, 2*log10(2.22e-16) = -31.3071.
    const std::vector<float> quiet(1000, 0.0f);
    for (float v : log_spec(quiet, frames)) REQUIRE(v == doctest::Approx(2 * std::log10(kSpecEps)).epsilon(1e-6));
}

TEST_CASE("bins normalised over frames; context rows padded with zeros") {
    // Columns [1, 2, 3] and [5, 5, 8]: means 2 and 6, population deviations
    // sqrt(2/3) and sqrt(2).
    std::vector<double> s{1, 5, 2, 5, 3, 8};
    normalise_bins(s.data(), 3, 2);
    const double a = 1 / std::sqrt(2.0 / 3), b = 1 / std::sqrt(2.0);
    const std::vector<double> want{-a, -b, 0, -b, a, 2 * b};
    for (std::size_t i = 0; i < s.size(); ++i) CHECK(s[i] == doctest::Approx(want[i]).epsilon(1e-9));

    // Frames [1 2], [3 4], [5 6] with one frame of context on each side.
    const std::vector<float> f{1, 2, 3, 4, 5, 6};
    std::vector<double> ctx(3 * 6, -1);
    with_context<double, float>(f.data(), 3, 2, 1, ctx.data());
    CHECK(ctx == std::vector<double>{0, 0, 1, 2, 3, 4,  //
                                     1, 2, 3, 4, 5, 6,  //
                                     3, 4, 5, 6, 0, 0});
}

TEST_CASE("resynthesis from a signal's own spectrogram gives the signal back") {
    // Magnitudes from the log power, the phase of the same signal: the
    // overlap-add divided by the summed squared window restores it.
    std::vector<float> y(4000);
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] = float(0.4 * std::sin(0.01 * double(i) + 1e-5 * double(i) * double(i)));
    std::size_t frames = 0;
    const auto spec = log_spec(y, frames);
    std::vector<float> back(y.size());
    resynthesize(y.data(), y.size(), spec.data(), StftSettings{}, back.data());
    // The inverse covers hop*(frames-1) = 3840 samples; the rest repeat the last.
    for (std::size_t i = 0; i < 3840; ++i) REQUIRE(std::fabs(back[i] - y[i]) < 1e-5);
    for (std::size_t i = 3840; i < y.size(); ++i) REQUIRE(back[i] == back[3839]);
}

TEST_CASE("MFCCs: silence by hand, a voiced signal as librosa gives them") {
    // Silence: every mel band at the 1e-10 floor, -100 dB; the orthonormal
    // DCT of a constant is sqrt(128) * -100 in coefficient 0 and 0 elsewhere.
    const std::vector<float> quiet(16000, 0.0f);
    std::vector<float> c(mfcc_frames(quiet.size()) * kMfccCount);
    REQUIRE(mfcc_frames(quiet.size()) == 32);
    mfcc(quiet.data(), quiet.size(), 16000.0, c.data());
    CHECK(c[0] == doctest::Approx(-100 * std::sqrt(128.0)).epsilon(1e-6));
    for (std::size_t k = 1; k < kMfccCount; ++k) CHECK(std::fabs(c[k]) < 1e-3);

    // librosa.feature.mfcc(y=speech(16000, 1.0).astype(np.float32), sr=16000,
    // n_mfcc=40)[[0, 1, 2, 5, 39], 10], speech as in test_measures.cpp.
    std::vector<float> y(16000);
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double t = double(i) / 16000;
        y[i] = float((0.5 + 0.5 * std::sin(2 * kPi * 3 * t)) *
                     (std::sin(2 * kPi * 200 * t) + 0.5 * std::sin(2 * kPi * 400 * t + 0.3) +
                      0.25 * std::sin(2 * kPi * 1200 * t)));
    }
    mfcc(y.data(), y.size(), 16000.0, c.data());
    const float *frame = c.data() + 10 * kMfccCount;
    const std::pair<std::size_t, double> want[] = {
        {0, -396.5092}, {1, 70.6641}, {2, 36.9696}, {5, 27.4518}, {39, -24.4737}};
    for (auto [k, v] : want) {
        CAPTURE(k);
        CHECK(std::fabs(frame[k] - v) < 1e-4);  // the values are given to 4 decimals
    }
}
