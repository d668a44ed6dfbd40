// The render kernel as syn() uses it: saturation, silence jobs, silent clean
// files and the inputs it refuses, on files written to a temporary folder.
#include "temp_folder.h"
#include <doctest/doctest.h>

#include "Mixara.h"
#include "audio_io.h"
#include "render.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using namespace vantor;
using namespace vantor::mixara;
namespace fs = std::filesystem;

namespace {

struct Folder : TempFolder {
    std::string put(const std::string &name, const std::vector<float> &x) const {
        const std::string p = (path / name).native();
        write_wav16(p, x.data(), x.size(), 1, 16000);
        return p;
    }
};

// The samples of a 16-bit mono file the writer made (a 44-byte header).
std::vector<int16_t> samples_of(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    REQUIRE(bytes.size() >= 44);
    std::vector<int16_t> out((bytes.size() - 44) / 2);
    std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
    return out;
}

std::vector<int16_t> mix(const Folder &dir, const std::string &clean, const std::string &noise, double snr,
                         bool silent = false, bool syn_rules = true) {
    RenderRow row;
    row.out = dir / "out.wav";
    row.clean = clean;
    row.noise = noise;
    row.snr = snr;
    row.silent = silent;
    RenderOptions options;
    options.syn_rules = syn_rules;
    SourceCache cache(0, std::size_t(1) << 20);
    render_rows({row}, options, cache, [](std::size_t) {});
    return samples_of(row.out);
}

}  // namespace

TEST_CASE("mixing saturates at the 16-bit limits instead of wrapping") {
    Folder dir;
    std::vector<float> clean(1000), noise(1000);
    for (std::size_t i = 0; i < clean.size(); ++i) {
        clean[i] = i % 2 ? 0.9f : -0.9f;
        noise[i] = i % 3 ? 0.5f : -0.5f;
    }
    const std::string c = dir.put("c.wav", clean), n = dir.put("n.wav", noise);
    int at_max = 0, at_min = 0;
    for (int16_t v : mix(dir, c, n, -20.0)) {
        at_max += v == 32767;
        at_min += v == -32768;
    }
    CHECK(at_max > 0);
    CHECK(at_min > 0);
    // The same mix at a gentle SNR never reaches the limits.
    for (int16_t v : mix(dir, c, n, 30.0)) CHECK(std::abs(int(v)) < 32700);
}

TEST_CASE("a noise that cannot be scaled is refused, naming it") {
    Folder dir;
    const std::string c = dir.put("clean.wav", std::vector<float>(100, 0.1f));
    for (float level : {0.0f, 0.3f}) {  // silent, constant
        CAPTURE(level);
        const std::string n = dir.put("noise.wav", std::vector<float>(50, level));
        CHECK_THROWS_WITH_AS(mix(dir, c, n, 0.0), doctest::Contains("noise.wav"), BadValue);
    }
}

TEST_CASE("silence jobs write the scaled noise alone; a silent clean file mixes to silence under syn's rules") {
    Folder dir;
    std::vector<float> noise(100), speech(400);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = 0.5f * float(std::sin(0.3 * double(i)));
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.2f * float(std::cos(0.05 * double(i)));
    const std::string n = dir.put("n.wav", noise), quiet = dir.put("quiet.wav", std::vector<float>(400, 0.0f));
    // No power, so the noise is scaled to none; a plan's row refuses it.
    for (int16_t v : mix(dir, quiet, n, 0.0)) CHECK(v == 0);
    CHECK_THROWS_WITH_AS(mix(dir, quiet, n, 0.0, false, false), doctest::Contains("quiet.wav"), BadValue);
    // With speech present, the silence job's output is the noise part of the mix.
    const std::string c = dir.put("c.wav", speech);
    const std::vector<int16_t> mixed = mix(dir, c, n, 5.0), alone = mix(dir, c, n, 5.0, true);
    const std::vector<int16_t> clean = samples_of(c);
    for (std::size_t i = 0; i < speech.size(); ++i) CHECK(std::abs(mixed[i] - alone[i] - clean[i]) <= 2);
    // The noise repeats cyclically over the clean length.
    CHECK(alone[3] == alone[103]);
}

TEST_CASE("syn's rules name a one-sample clean file and a non-finite SNR") {
    Folder dir;
    std::vector<float> noise(50);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = 0.1f * float(i % 7);
    const std::string n = dir.put("n.wav", noise), one = dir.put("one.wav", {0.5f}),
                      c = dir.put("c.wav", std::vector<float>(80, 0.2f));
    CHECK_THROWS_WITH_AS(mix(dir, one, n, 0.0), doctest::Contains("too short to mix (1 sample"), BadValue);
    CHECK_THROWS_WITH_AS(mix(dir, c, n, std::numeric_limits<double>::infinity()),
                         "SNR must be a finite number of dB, got inf", BadValue);
}
