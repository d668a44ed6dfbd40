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
