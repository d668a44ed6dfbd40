// Scoring files: samples read as stored, pairs scored per reference, the
// PESQ program's output read; and the configuration file search.
#include "temp_folder.h"
#include <doctest/doctest.h>

#include "Setora.h"
#include "audio_io.h"
#include "measures.h"
#include "pairs.h"
#include "triples.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vantor;
using namespace vantor::scorena;
namespace fs = std::filesystem;

namespace {

using Folder = TempFolder;

// 16-bit samples of a slow chirp (plus `noise` times a fast tone).
std::vector<int16_t> chirp(std::size_t n, double noise) {
    // Sample i sits at t = i/16000 s; the phase 2π(150+200t)t makes the tone sweep upward from 150
    // Hz, and the factor (1 + sin 20t) swings its amplitude between 0 and 0.8.
    std::vector<int16_t> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000;
        const double v = 0.4 * std::sin(2 * 3.14159265358979 * (150 + 200 * t) * t) * (1 + std::sin(20 * t)) +
                         noise * std::sin(2 * 3.14159265358979 * 3100 * t);
        // Samples are scaled by 16000 before rounding. The chirp peaks at 0.8*16000 = 12800, and a
        // noise of 0.2 adds at most 3200, so the largest value is 16000 and stays inside int16.
        x[i] = static_cast<int16_t>(std::lround(v * 16000));
    }
    return x;
}

}  // namespace

TEST_CASE("stored samples come back as the integers written, frames x channels") {
    Folder d;
    // Six values are stored as three frames of two channels, with both int16 limits among them, to
    // show that reading applies no scaling to [-1, 1].
    const std::vector<int16_t> x{1, -1, 32767, -32768, 0, 5};
    write_wav16(d / "st.wav", x.data(), 3, 2, 8000);
    const StoredWave w = read_stored(d / "st.wav");
    CHECK(w.rate == 8000);
    CHECK(w.frames == 3);
    CHECK(w.channels == 2);
    CHECK(w.ndim() == 2);
    CHECK(w.type == SampleType::I16);
    // The data holds the samples as doubles, interleaved frame by frame just as they were written.
    CHECK(w.data == std::vector<double>{1, -1, 32767, -32768, 0, 5});
}

TEST_CASE("a pair set: each cell is its measure on the stored samples; unmeasurable ones say why") {
    Folder d;
    // The reference and its noisy copy are two seconds at 16 kHz. The shorter file has 20000
    // frames, so its cells fail on length, and slow.wav stores the reference's samples labelled
    // 8000 Hz.
    const auto ref = chirp(32000, 0), noisy = chirp(32000, 0.2), shorter = chirp(20000, 0);
    write_wav16(d / "ref.wav", ref.data(), ref.size(), 1, 16000);
    write_wav16(d / "noisy.wav", noisy.data(), noisy.size(), 1, 16000);
    write_wav16(d / "short.wav", shorter.data(), shorter.size(), 1, 16000);
    write_wav16(d / "slow.wav", ref.data(), ref.size(), 1, 8000);

    const SetScores s =
        score_set({d / "ref.wav", {d / "noisy.wav", d / "ref.wav", d / "short.wav"}}, {true, true, true, false});
    REQUIRE(s.size() == 3);
    const std::vector<double> r(ref.begin(), ref.end()), y(noisy.begin(), noisy.end());
    const std::vector<std::size_t> shape{r.size()};
    // Each expected value is the measure recomputed on the same integers as doubles, so reading
    // and scoring the set may differ from it only by rounding. Column 1 is stoi with its last
    // argument true, and column 2 is sdr.
    CHECK(s[0][0].value == doctest::Approx(stoi(r.data(), y.data(), shape, shape, 16000)).epsilon(1e-12));
    CHECK(s[0][1].value ==
          doctest::Approx(stoi(r.data(), y.data(), shape, shape, 16000, nullptr, true)).epsilon(1e-12));
    CHECK(s[0][2].value == doctest::Approx(sdr(r.data(), r.size(), y.data(), y.size())).epsilon(1e-9));
    CHECK(s[0][0].value < 1);
    CHECK(std::isnan(s[0][3].value));  // not asked for: NaN without a reason
    CHECK(s[0][3].reason.empty());
    CHECK(s[1][0].value == doctest::Approx(1.0).epsilon(1e-12));  // the reference itself
    CHECK(s[1][1].value == doctest::Approx(1.0).epsilon(1e-12));
    // A length mismatch spoils every switched-on measure of that row with the same reason, yet the
    // row is still returned.
    for (int m = 0; m < 3; ++m) {
        CHECK(std::isnan(s[2][m].value));
        CHECK(s[2][m].reason == "length differs: 20000 frames against the reference's 32000 frames");
    }
    // A rate mismatch is not a cell reason: it aborts the whole set with a MeasureError that names
    // the file and its rate.
    CHECK_THROWS_WITH_AS(score_set({d / "ref.wav", {d / "slow.wav"}}, {true, false, false, false}),
                         doctest::Contains("slow.wav' is at 8000 Hz"), MeasureError);
}

TEST_CASE("the PESQ program's score is the number after the last '= ' of its last line") {
    // `had` tells whether the output had any line to read, not whether a number was found: the
    // error text sets it, and the empty string clears it.
    bool had = false;
    CHECK(parse_score_output("Reading...\r\nP.862 Prediction (Raw MOS, MOS-LQO):  = 2.345\r\n", &had) ==
          doctest::Approx(2.345));
    CHECK(had);
    // Only the last line counts, so the '= 1' above is skipped; trailing spaces and exponent
    // notation are accepted.
    CHECK(parse_score_output("a = 1\nscore = -1.5e-1  \n", &had) == doctest::Approx(-0.15));
    CHECK(std::isnan(parse_score_output("Error: file not found\n", &had)));
    CHECK(had);
    CHECK(std::isnan(parse_score_output("", &had)));
    CHECK(!had);
}

TEST_CASE("configuration files are found below the working folder by trailing components") {
    Folder d;
    fs::create_directories(d.path / "a/b");
    fs::create_directories(d.path / "c");
    // x.yml differs in extension, so '*.yaml' must not match it.
    for (const char *f : {"a/b/x.yaml", "c/x.yaml", "x.yml"}) std::ofstream(d.path / f) << "k: 1\n";
    const fs::path back = fs::current_path();
    // The search is relative to the working folder, so the test moves into the temporary folder
    // and moves back before any CHECK runs.
    fs::current_path(d.path);
    // The results are sorted because the test does not rely on the order in which matches are
    // found.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const auto any_depth = sorted(setora::find_below_cwd("*.yaml"));
    // A pattern with a folder must match the trailing components: c/x.yaml has no b, so only
    // a/b/x.yaml answers.
    const auto under_b = setora::find_below_cwd("b/x.yaml");
    fs::current_path(back);
    CHECK(any_depth == std::vector<std::string>{"a/b/x.yaml", "c/x.yaml"});
    CHECK(under_b == std::vector<std::string>{"a/b/x.yaml"});
    // An absolute pattern and the bare './' are both refused with invalid_argument.
    CHECK_THROWS_AS(setora::find_below_cwd("/etc/x.yaml"), std::invalid_argument);
    CHECK_THROWS_AS(setora::find_below_cwd("./"), std::invalid_argument);
}
