// The planner every synthesis call uses: the order of its picks, the names
// of the files, and how many silence jobs a plan gets.
#include <doctest/doctest.h>

#include "plans.h"

#include <string>
#include <vector>

using namespace vantor::mixara;

namespace {

std::vector<std::string> names_of(const OutputNames &names, const std::vector<Pick> &picks) {
    std::vector<std::string> out;
    for (const Pick &p : picks) out.push_back(names(p));
    return out;
}

}  // namespace

TEST_CASE("regular deals noises and SNRs out in turn; increment takes every combination in order") {
    const OutputNames names("out", {"a", "b", "c"}, {"x", "y"}, {snr_text("5", true), snr_text("2.5", false)});
    // With two noises and two SNRs, regular pick i takes noise i mod 2 and SNR i mod 2, so the
    // third pick, c, gets x and n5 again.
    CHECK(names_of(names, plan_picks(PlanMode::regular, 3, 2, 2)) ==
          std::vector<std::string>{"out/a_x_n5.wav", "out/b_y_2.5dB.wav", "out/c_x_n5.wav"});
    // Increment order varies the SNR fastest, then the noise, then the clean file.
    CHECK(names_of(names, plan_picks(PlanMode::increment, 1, 2, 2)) ==
          std::vector<std::string>{"out/a_x_n5.wav", "out/a_x_2.5dB.wav", "out/a_y_n5.wav", "out/a_y_2.5dB.wav"});
    CHECK(plan_picks(PlanMode::regular, 0, 0, 0).empty());
}

TEST_CASE("silence jobs copy drawn picks under their own names; copies keep the clean file's suffix") {
    std::vector<Pick> picks = plan_picks(PlanMode::increment, 2, 1, 2);
    // The 2 by 1 by 2 increment plan has 4 picks; the three silence jobs appended after them copy
    // picks 3, 0 and 3, whose clean files are 1, 0 and 1.
    add_silence(picks, {3, 0, 3});
    REQUIRE(picks.size() == 7);
    CHECK((picks[4].silent && picks[4].clean == 1 && picks[5].clean == 0 && picks[6].clean == 1));
    const OutputNames bare(".", {"a.b", "c"}, {"x"}, {"0dB", "1dB"});
    CHECK(bare.leaf(picks[4]) == "cx_n00.wav");
    CHECK(bare(picks[5]) == "a.bx_n00.wav");  // the folder "." gives bare names
    // The clean name's inner dot stays, and the given suffix replaces ".wav".
    CHECK(bare.in_folder(copy_leaf("a.b", ".flac")) == "a.b_n0.flac");
}

TEST_CASE("a plan gets round(planned * p) silence jobs, half to even, for 0 < p < 1") {
    struct Case {
        std::size_t planned;
        double p;
        std::size_t want;
    };
    // Here 5 * 0.5 = 2.5 gives 2 and 7 * 0.5 = 3.5 gives 4, so ties go to even; p of 0, 1 or below
    // 0 gives no jobs.
    for (const Case &c : {Case{5, 0.5, 2}, Case{7, 0.5, 4}, Case{100, 0.02, 2}, Case{24, 0.02, 0}, Case{10, 0.0, 0},
                          Case{10, 1.0, 0}, Case{10, -0.5, 0}}) {
        CAPTURE(c.planned);
        CAPTURE(c.p);
        CHECK(silence_count(c.planned, c.p) == c.want);
    }
}
