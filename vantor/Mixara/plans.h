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

// One planned mix: indices into the plan's clean files, noises and SNRs.
struct Pick {
    std::size_t clean, noise, snr;
};

// Every clean with every noise at every SNR: clean by clean, then noise by
// noise, then SNR by SNR.
std::vector<Pick> increment_picks(std::size_t cleans, std::size_t noises, std::size_t snrs);

// Each clean once; noises and SNRs dealt out cyclically. `noises` and `snrs`
// must not be 0 unless `cleans` is.
std::vector<Pick> regular_picks(std::size_t cleans, std::size_t noises, std::size_t snrs);

// "<clean stem>_<noise stem>_<snr text>.wav" in `folder`. The suffix is
// appended to the whole name, so a real SNR ("_2.5dB") or a dotted stem keeps
// every name distinct. The folder "." gives bare names, as Path(".") / name.
class OutputNames {
public:
    OutputNames(const std::string &folder, std::vector<std::string> clean_stems,
                const std::vector<std::string> &noise_stems, const std::vector<std::string> &snr_texts);
    // The file name alone, and with the folder.
    std::string leaf(const Pick &p) const { return clean_stems_[p.clean] + tails_[p.noise][p.snr]; }
    std::string operator()(const Pick &p) const { return folder_ + leaf(p); }

private:
    std::string folder_;  // "" or ending in "/"
    std::vector<std::string> clean_stems_;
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
