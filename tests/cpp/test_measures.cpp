// The measures' arithmetic against known values: by hand where the case
// allows, else computed once with the reference packages (pystoi 0.4,
// mir_eval 0.8) on the same signals, generated in numpy from the same
// formulas.
#include <doctest/doctest.h>

#include "measures.h"

#include <cmath>
#include <vector>

using namespace vantor::scorena;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A voiced-speech stand-in: three harmonics under a 3 Hz syllable envelope.
//   t = np.arange(int(secs*fs))/fs
//   (0.5 + 0.5*sin(2*pi*3*t)) * (sin(2*pi*200*t) + 0.5*sin(2*pi*400*t+0.3) + 0.25*sin(2*pi*1200*t))
std::vector<double> speech(long fs, double secs) {
    std::vector<double> x(static_cast<std::size_t>(secs * double(fs)));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / double(fs);
        x[i] = (0.5 + 0.5 * std::sin(2 * kPi * 3 * t)) *
               (std::sin(2 * kPi * 200 * t) + 0.5 * std::sin(2 * kPi * 400 * t + 0.3) +
                0.25 * std::sin(2 * kPi * 1200 * t));
    }
    return x;
}

// Two tones: 0.3*sin(2*pi*1000*t+0.7) + 0.2*sin(2*pi*2500*t).
std::vector<double> tones(long fs, double secs) {
    std::vector<double> x(static_cast<std::size_t>(secs * double(fs)));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / double(fs);
        x[i] = 0.3 * std::sin(2 * kPi * 1000 * t + 0.7) + 0.2 * std::sin(2 * kPi * 2500 * t);
    }
    return x;
}

std::vector<double> plus(std::vector<double> a, const std::vector<double> &b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

}  // namespace

TEST_CASE("STOI: a signal against itself is 1; a noisy one as pystoi scores it") {
    struct Case {
        long fs;
        double classic, extended;  // pystoi.stoi(c, c + noise, fs[, extended=True])
    };
    // 16 kHz also goes through the resampler to 10 kHz.
    for (Case k : {Case{10000, 0.8135296267, 0.2437029369}, Case{16000, 0.8437886969, 0.2398903173}}) {
        CAPTURE(k.fs);
        const auto c = speech(k.fs, 2.0);
        const auto d = plus(c, tones(k.fs, 2.0));
        const std::vector<std::size_t> shape{c.size()};
        CHECK(stoi(c.data(), c.data(), shape, shape, k.fs) == doctest::Approx(1.0).epsilon(1e-12));
        CHECK(stoi(c.data(), d.data(), shape, shape, k.fs) == doctest::Approx(k.classic).epsilon(1e-7));
        CHECK(stoi(c.data(), d.data(), shape, shape, k.fs, nullptr, true) == doctest::Approx(k.extended).epsilon(1e-7));

        // The set form (the clean side worked out once) gives the same.
        const auto cells = stoi_set(c.data(), {d.data(), c.data()}, c.size(), k.fs, true, true);
        REQUIRE(cells.size() == 2);
        CHECK(cells[0].classic == doctest::Approx(k.classic).epsilon(1e-7));
        CHECK(cells[0].extended == doctest::Approx(k.extended).epsilon(1e-7));
        CHECK(cells[1].classic == doctest::Approx(1.0).epsilon(1e-12));
        CHECK(cells[0].reason.empty());
    }
}

TEST_CASE("SDR of a noisy and of a delayed, scaled estimate as mir_eval scores them") {
    // By hand the first is about 10*log10(P_speech / P_tones) = 10*log10(0.2461 /
    // 0.065) = 5.78 dB; the 512-tap projection takes in a little of the tones.
    // mir_eval.separation.bss_eval_sources(c[None], d[None])[0][0]:
    const long fs = 8000;
    const auto c = speech(fs, 1.0);
    const auto n = tones(fs, 1.0);
    const auto d = plus(c, n);
    CHECK(sdr(c.data(), c.size(), d.data(), d.size()) == doctest::Approx(5.9550063045).epsilon(1e-8));

    // Half the speech 7 samples late, plus the tones: the delay and the gain
    // are within the allowed distortion, so only the power ratio counts
    // (d2 = 0.5*np.concatenate([np.zeros(7), c[:-7]]) + n).
    std::vector<double> d2(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) d2[i] = (i >= 7 ? 0.5 * c[i - 7] : 0.0) + n[i];
    SdrReference ref(c.data(), c.size());
    CHECK(ref.sdr(d2.data()) == doctest::Approx(0.0321502962).epsilon(1e-6));
    CHECK(ref.sdr(d.data()) == doctest::Approx(5.9550063045).epsilon(1e-8));  // reused reference

    CHECK_THROWS_AS(sdr(c.data(), 0, d.data(), 0), MeasureError);
}

TEST_CASE("SI-SDR by hand: gain, offset and an orthogonal error") {
    // ref = [1,-1,1,-1]; e = [1,1,-1,-1] is zero-mean and orthogonal to it.
    // est = 2*ref + e: target power 16, error power 4, so 10*log10(4) dB,
    // whatever the estimate's scale or offset.
    const double ref[4] = {1, -1, 1, -1};
    const double est[4] = {3, -1, 1, -3};
    const double scaled_shifted[4] = {3 * 3 + 5, -1 * 3 + 5, 1 * 3 + 5, -3 * 3 + 5};
    CHECK(si_sdr(ref, est, 4) == doctest::Approx(10 * std::log10(4.0)).epsilon(1e-12));
    CHECK(si_sdr(ref, scaled_shifted, 4) == doctest::Approx(10 * std::log10(4.0)).epsilon(1e-12));

    const double silent[4] = {2, 2, 2, 2};  // silent once its mean is gone
    CHECK_THROWS_WITH_AS(si_sdr(silent, est, 4), "silent reference", MeasureError);
    CHECK_THROWS_WITH_AS(si_sdr(ref, est, 0), "empty signals", MeasureError);
}
