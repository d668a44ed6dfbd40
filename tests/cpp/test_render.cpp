// Rendering plan rows, on 16-bit files whose mixtures are known by hand.
#include "temp_folder.h"
#include <doctest/doctest.h>

#include "Mixara.h"
#include "audio_io.h"
#include "measures.h"
#include "render.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using namespace vantor;
using namespace vantor::mixara;
namespace fs = std::filesystem;

namespace {

using Folder = TempFolder;

// `pattern` repeated to `n` samples, written as a 16-bit file at 16 kHz.
void write_pattern(const std::string &path, std::vector<int16_t> pattern, std::size_t n) {
    std::vector<int16_t> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = pattern[i % pattern.size()];
    write_wav16(path, x.data(), x.size(), 1, 16000);
}

std::vector<double> samples_of(const std::string &path) { return scorena::read_stored(path).data; }

std::vector<RowResult> render(const std::vector<RenderRow> &rows, Clipping clipping) {
    RenderOptions opt;
    opt.clipping = clipping;
    SourceCache cache(0, kRenderCacheBytes);
    for (const auto &r : rows) {
        cache.expect(r.clean);
        cache.expect(r.noise);
    }
    return render_rows(rows, opt, cache, [](std::size_t) {});
}

}  // namespace

TEST_CASE("a row at 0 dB: the noise scaled to the speech's power, from its offset") {
    // Speech +-8192 (+-0.25, power 1/16), noise +-4096 in pairs (+-0.125,
    // mean 0, deviation 1/8). At 0 dB the noise is scaled to deviation 1/4:
    // gain 2, so the mixture of 0.25 + 0.25 is 0.5 -> 0.5*32767 = 16383.5,
    // written as 16383 (truncated), and opposite signs give 0.
    Folder d;
    write_pattern(d / "clean.wav", {8192, -8192}, 400);
    write_pattern(d / "noise.wav", {4096, 4096, -4096, -4096}, 400);
    RenderRow row;
    row.clean = d / "clean.wav";
    row.noise = d / "noise.wav";
    row.out = d / "mix.wav";
    row.snr = 0;
    RenderRow late = row;  // the noise from its second sample
    late.out = d / "late.wav";
    late.offset = 1;

    const auto results = render({row, late}, Clipping::saturate);
    REQUIRE(results.size() == 2);
    CHECK(results[0].ok);
    CHECK(results[0].samples == 400);
    CHECK(results[0].rate == 16000);
    CHECK(results[0].noise_gain == doctest::Approx(2.0).epsilon(1e-6));
    CHECK(results[0].gain == doctest::Approx(1.0));
    CHECK(results[0].clipped == 0);
    // The written noise is 16383/32767 - 0.25 = 0.249992 against 0.25:
    // 20*log10(0.25/0.249992) = 0.0003 dB.
    CHECK(std::fabs(results[0].snr_measured) < 1e-3);
    // 20*log10(16383/32767) = -6.02 dBFS.
    CHECK(results[0].peak_dbfs == doctest::Approx(20 * std::log10(16383.0 / 32767)).epsilon(1e-9));

    const auto mix = samples_of(row.out);
    CHECK(std::vector<double>(mix.begin(), mix.begin() + 4) == std::vector<double>{16383, 0, 0, -16383});
    const auto shifted = samples_of(late.out);
    CHECK(std::vector<double>(shifted.begin(), shifted.begin() + 4) == std::vector<double>{16383, -16383, 0, 0});
}

TEST_CASE("clipping: saturate at full scale, or rescale to a -0.1 dBFS peak") {
    // Speech +-0.75 and the noise at 0 dB: a mixture peak of 1.5.
    Folder d;
    write_pattern(d / "clean.wav", {24576, -24576}, 400);
    write_pattern(d / "noise.wav", {4096, 4096, -4096, -4096}, 400);
    RenderRow row;
    row.clean = d / "clean.wav";
    row.noise = d / "noise.wav";
    row.out = d / "mix.wav";

    auto r = render({row}, Clipping::saturate);
    CHECK(r[0].clipped == 200);  // every other sample, both signs
    CHECK(samples_of(row.out)[0] == 32767);
    CHECK(samples_of(row.out)[3] == -32768);

    // The one gain 10^(-0.1/20) / 1.5 = 0.65904 brings the peak to
    // 0.98855 * 32767 = 32392.
    r = render({row}, Clipping::rescale);
    CHECK(r[0].gain == doctest::Approx(std::pow(10.0, -0.1 / 20) / 1.5).epsilon(1e-6));
    CHECK(r[0].clipped == 0);
    CHECK(std::fabs(samples_of(row.out)[0] - 32392) <= 1);
    CHECK(std::fabs(r[0].snr_measured) < 1e-3);

    CHECK_THROWS_WITH_AS(render({row}, Clipping::error), doctest::Contains("mixture clips"), BadValue);
}

TEST_CASE("16-bit samples of a float signal, in lanes and tail alike, are pcm16's") {
    // Full scale, just beyond it, halves of a step (truncated toward zero),
    // the non-finite values and tiny ones; 19 samples leave a tail of three.
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> x{1.0f,
                               -1.0f,
                               1.00002f,
                               -1.00004f,
                               0.5f / 32767,
                               -1.5f / 32767,
                               inf,
                               -inf,
                               std::nanf(""),
                               1e-30f,
                               -0.0f,
                               0.3f,
                               -0.7f,
                               2.0f,
                               -2.0f,
                               32766.5f / 32767,
                               -32767.5f / 32767,
                               inf,
                               std::nanf("")};
    std::vector<int16_t> pcm(x.size());
    std::vector<float> back(x.size());
    to_pcm16_all(x.data(), pcm.data(), x.size());
    store16(x.data(), back.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        CAPTURE(i);
        CHECK(pcm[i] == pcm16(x[i]));
        CHECK(back[i] == float(pcm16(x[i])) / kPcm16Scale);
    }
}

TEST_CASE("a row with only degradations gives what the general route gives") {
    // With a speech target to write a row takes the general route, without
    // one the short one: the same mixture, the same measures (the speech
    // never reaches full scale, so the clipped counts are the mixture's).
    Folder d;
    std::vector<int16_t> speech(4000), noise(3000);
    for (std::size_t i = 0; i < speech.size(); ++i)
        speech[i] = int16_t(9000 * std::sin(0.05 * double(i)) * (i % 800 < 500 ? 1 : 0.02));
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = int16_t((int(i * 7919 % 2001) - 1000) * 3);
    write_wav16(d / "clean.wav", speech.data(), speech.size(), 1, 16000);
    write_wav16(d / "noise.wav", noise.data(), noise.size(), 1, 16000);
    struct Case {
        const char *name;
        double clip_dbfs, clip_quantile;
        int band;
        bool loss;
        LossFill fill;
        bool silent;
        Level level;
        double snr;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case c : {Case{"clip", -12, nan, 0, false, LossFill::Zeros, false, Level::power, 3},
                         Case{"quantile", nan, 0.9, 0, false, LossFill::Zeros, false, Level::active, 3},
                         Case{"band", nan, nan, 8000, false, LossFill::Zeros, false, Level::power, 3},
                         Case{"band at the rate", nan, nan, 16000, false, LossFill::Zeros, false, Level::power, 3},
                         Case{"loss", nan, nan, 0, true, LossFill::Repeat, false, Level::power, 3},
                         Case{"all, silent", -20, nan, 4000, true, LossFill::Zeros, true, Level::power, 3},
                         Case{"loud, clipped", -1, nan, 8000, true, LossFill::Repeat, false, Level::power, -12}}) {
        CAPTURE(c.name);
        auto x = std::make_shared<RowExtras>();
        x->clip_dbfs = c.clip_dbfs;
        x->clip_quantile = c.clip_quantile;
        x->bandwidth_rate = c.band;
        x->loss = c.loss;
        x->loss_params.rate = 0.3;
        x->loss_params.fill = c.fill;
        x->loss_params.seed = 7;
        RenderRow row;
        row.clean = d / "clean.wav";
        row.noise = d / "noise.wav";
        row.snr = c.snr;
        row.offset = 123;
        row.silent = c.silent;
        row.level = c.level;
        row.extras = x;
        row.out = d / "short.wav";
        RenderRow general = row;
        general.out = d / "general.wav";
        general.speech_target = d / "speech.wav";
        const RowResult a = render({row}, Clipping::saturate)[0];
        const RowResult b = render({general}, Clipping::saturate)[0];
        CHECK(samples_of(row.out) == samples_of(general.out));
        CHECK(a.snr_measured == b.snr_measured);
        CHECK(a.noise_gain == b.noise_gain);
        CHECK(a.peak_dbfs == b.peak_dbfs);
        CHECK(a.clipped == b.clipped);
        CHECK(a.samples == b.samples);
        if (c.snr < 0) CHECK(a.clipped > 0);
    }
}
