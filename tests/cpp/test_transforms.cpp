// Transforms and resampling: properties the Python tests only see through
// whole features.
#include <doctest/doctest.h>

#include "fft.h"
#include "resample.h"
#include "stft.h"

#include <cmath>
#include <random>
#include <thread>
#include <vector>

using namespace vantor;

namespace {
// Gaussian samples with deviation 0.3 come from a seeded mt19937, so a given n and seed give the
// same vector on every call.
std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> d(0.0, 0.3);
    std::vector<double> x(n);
    for (auto &v : x) v = d(g);
    return x;
}
}  // namespace

TEST_CASE("a real FFT followed by its inverse gives size times the signal") {
    // Sizes 1, 2 and 7 cover the degenerate and odd cases, 512 is a power of two, and 1000 is an
    // even non-power.
    for (std::size_t n : {1u, 2u, 7u, 512u, 1000u}) {
        CAPTURE(n);
        RealFft<double> f(n);
        const auto x = noise(n, 1);
        std::copy(x.begin(), x.end(), f.signal());
        f.forward();
        double dc = 0;
        for (double v : x) dc += v;
        // Bin 0 of a real FFT is the plain sum of the samples, checked here against the sum
        // computed directly.
        CHECK(f.spectrum()[0].real() == doctest::Approx(dc).epsilon(1e-12));
        f.inverse();
        // The inverse is unscaled, so each sample comes back multiplied by n and is divided here
        // before comparing.
        for (std::size_t i = 0; i < n; ++i) CHECK(f.signal()[i] / double(n) == doctest::Approx(x[i]).epsilon(1e-12));
    }
}

TEST_CASE("STFT then inverse STFT gives the signal back") {
    struct Case {
        std::size_t n, n_fft, hop, win;
        WindowKind kind;
    };
    // The third case has a 300-sample window inside a 400-point frame, and the 4001-sample case
    // leaves a partial last hop.
    for (const Case c : {Case{16000, 512, 256, 512, WindowKind::hamming}, Case{4001, 512, 128, 512, WindowKind::hann},
                         Case{3000, 400, 100, 300, WindowKind::hann}}) {
        CAPTURE(c.n);
        CAPTURE(c.n_fft);
        StftSettings s{c.n_fft, c.hop, c.win, c.kind};
        const auto x = noise(c.n, 2);
        Stft fwd(s);
        const std::size_t frames = fwd.frames(c.n);
        Istft inv(s, frames);
        // Each frame's spectrum goes straight from the forward transform into the inverse's buffer
        // and is overlap-added at its own position t.
        for (std::size_t t = 0; t < frames; ++t) {
            const std::complex<double> *X = fwd.frame(x.data(), c.n, t);
            std::copy(X, X + fwd.bins(), inv.spectrum());
            inv.add_frame(t);
        }
        std::vector<double> y(c.n);
        inv.finish(y.data(), c.n, 1e-10);
        double worst = 0;
        // Only the samples the inverse covers are compared, since inv.length() can fall short of
        // n.
        for (std::size_t i = 0; i < std::min(c.n, inv.length()); ++i) worst = std::max(worst, std::abs(y[i] - x[i]));
        CHECK(worst < 1e-9);
    }
}

TEST_CASE("resampling at the edges") {
    SUBCASE("equal rates return the input unchanged") {
        const std::vector<float> x{0.5f, -0.25f, 0.125f};
        // Equal rates are compared exactly, not approximately: the samples must pass through
        // untouched.
        CHECK(resample_hq(x.data(), x.size(), 16000, 16000) == x);
    }
    SUBCASE("lengths are ceil(n * to / from), also for empty and one-sample input") {
        struct Case {
            std::size_t n;
            double from, to;
            std::size_t want;
        };
        // Worked cases: 1*16000/48000 = 0.33 rounds up to 1, 1*48000/8000 = 6, 16001/3 = 5333.67
        // gives 5334, and 10*8000/96000 = 0.83 gives 1. resample_hq must agree with
        // resampled_length on each of them.
        for (const Case c :
             {Case{0, 48000, 16000, 0}, Case{1, 48000, 16000, 1}, Case{1, 8000, 48000, 6},
              Case{16001, 48000, 16000, 5334}, Case{44100, 44100, 16000, 16000}, Case{10, 96000, 8000, 1}}) {
            CAPTURE(c.n);
            CAPTURE(c.from);
            CHECK(resampled_length(c.n, c.from, c.to) == c.want);
            std::vector<float> x(c.n, 0.25f);
            CHECK(resample_hq(x.data(), x.size(), c.from, c.to).size() == c.want);
        }
    }
    SUBCASE("a resampler kept and cleared gives the bits of a fresh one") {
        // A new thread has no resampler kept: its first use makes one.
        std::vector<float> a(48000), b(30001);
        // The argument i*i % 7919 jumps irregularly, so the signal is broadband rather than a
        // smooth tone.
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.4f * float(std::sin(0.01 * double(i * i % 7919)));
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.3f * float(std::cos(0.37 * double(i)));
        auto fresh = [](const std::vector<float> &x, double from, double to) {
            std::vector<float> y;
            // Joining before returning ensures y is fully written before the lambda's captured
            // reference goes out of scope.
            std::thread([&] { y = resample_hq(x.data(), x.size(), from, to); }).join();
            return y;
        };
        // Down and up in turn, with more pairs than are kept between.
        for (double via : {8000.0, 11025.0, 12000.0, 22050.0, 8000.0}) {
            CAPTURE(via);
            const auto down = resample_hq(b.data(), b.size(), 16000, via);
            // Both results are dropped; the loop exists only to churn whatever the thread keeps
            // between calls before the comparison below.
            resample_hq(down.data(), down.size(), via, 16000);
        }
        const auto down = resample_hq(a.data(), a.size(), 16000, 8000);
        CHECK(down == fresh(a, 16000, 8000));
        // Equality is exact: a kept resampler must leave no trace of earlier calls in its output
        // bits.
        CHECK(resample_hq(down.data(), down.size(), 8000, 16000) == fresh(down, 8000, 16000));
    }
    SUBCASE("a tone below both Nyquist limits keeps its level") {
        std::vector<float> x(48000);
        // At 440 Hz the tone stays below both the 24 kHz and the 8 kHz Nyquist limits, so it
        // should pass at full level.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(i) / 48000));
        const auto y = resample_hq(x.data(), x.size(), 48000, 16000);
        double e = 0;
        // Samples 2000..14000 leave out both ends, where the filter starts and stops. The RMS of a
        // 0.5 sine is 0.5/√2 ≈ 0.354, with 1% allowed.
        for (std::size_t i = 2000; i < 14000; ++i) e += double(y[i]) * y[i];
        CHECK(std::sqrt(e / 12000) == doctest::Approx(0.5 / std::sqrt(2.0)).epsilon(0.01));
    }
}
