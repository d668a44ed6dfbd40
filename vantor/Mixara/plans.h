// Synthesis plans: the order in which a plan pairs clean files, noises and
// SNRs, the names of the files it writes, and the refusal of a job list that
// would write different content under one name. Plain C++; the Python edge
// hands in the stems and SNR texts as the OS and Python spell them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Mixara.h"

namespace vantor::mixara {

// One planned job: indices into the plan's clean files, noises and SNRs. A
// silent job writes the scaled noise of its pair alone.
struct Pick {
    std::size_t clean, noise, snr;
    bool silent = false;
};

enum class PlanMode { regular, increment };

// regular: each clean once, noises and SNRs dealt out cyclically (`noises`
// and `snrs` must not be 0 unless `cleans` is). increment: every clean with
// every noise at every SNR, clean by clean, then noise by noise, then SNR by
// SNR.
std::vector<Pick> plan_picks(PlanMode mode, std::size_t cleans, std::size_t noises, std::size_t snrs);

// The text an SNR gives to file names: "n5" below zero, "5dB" otherwise.
// `magnitude` is the number's absolute value as Python writes it ("5",
// "2.5", "5.0", an int of any size).
std::string snr_text(const std::string &magnitude, bool negative);

// How many silence jobs a plan of `planned` jobs gets: round(planned * p),
// half to even as Python rounds, when 0 < p < 1; none otherwise.
std::size_t silence_count(std::size_t planned, double p);

// Appends to `picks` a silent copy of each drawn pick (indices into picks).
void add_silence(std::vector<Pick> &picks, const std::vector<std::size_t> &drawn);

// File names: a mix "<clean stem>_<noise stem>_<snr text>.wav", a silence job
// "<clean stem><noise stem>_n00.wav", a clean copy "<stem>_n0<suffix>".
std::string silence_leaf(const std::string &clean_stem, const std::string &noise_stem);
std::string copy_leaf(const std::string &stem, const std::string &suffix);

// The names of a plan's files in `folder`. The suffix is appended to the
// whole name, so a real SNR ("_2.5dB") or a dotted stem keeps every name
// distinct. The folder "." gives bare names, as Path(".") / name.
class OutputNames {
public:
    OutputNames(const std::string &folder, std::vector<std::string> clean_stems, std::vector<std::string> noise_stems,
                const std::vector<std::string> &snr_texts);
    // The file name alone, and with the folder.
    std::string leaf(const Pick &p) const {
        return p.silent ? silence_leaf(clean_stems_[p.clean], noise_stems_[p.noise])
                        : clean_stems_[p.clean] + tails_[p.noise][p.snr];
    }
    std::string operator()(const Pick &p) const { return folder_ + leaf(p); }
    std::string in_folder(const std::string &leaf) const { return folder_ + leaf; }

private:
    std::string folder_;  // "" or ending in "/"
    std::vector<std::string> clean_stems_, noise_stems_;
    std::vector<std::vector<std::string>> tails_;  // [noise][snr]: "_<noise>_<snr>.wav"
};

// The jobs whose noise is not a file in `dir` (named as the plan names it):
// those of the background mode's second stage that can be checked before the
// first stage has written its mixtures.
std::vector<Job> jobs_not_reading_from(const std::vector<Job> &jobs, const std::string &dir);

// The refusal of a job list in which jobs of different content claim one
// output name, naming up to five such pairs; empty when there is none.
std::string collision_refusal(const std::vector<Job> &jobs);

}  // namespace vantor::mixara
