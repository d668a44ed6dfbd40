// Synthesis plans (see plans.h).
#include "plans.h"

#include "checks.h"

#include <cmath>
#include <cstdio>

namespace vantor::mixara {

std::vector<Pick> plan_picks(PlanMode mode, std::size_t cleans, std::size_t noises, std::size_t snrs) {
    std::vector<Pick> picks;
    if (mode == PlanMode::regular) {
        picks.reserve(cleans);
        // Regular mode deals noises and SNRs cyclically by clean index: with 2 noises and 3 SNRs,
        // clean 4 gets noise 0 and SNR 1. `noises` and `snrs` must be nonzero whenever `cleans`
        // is, or the modulo divides by zero.
        for (std::size_t j = 0; j < cleans; ++j) picks.push_back({j, j % noises, j % snrs});
        return picks;
    }
    // Increment mode yields cleans × noises × snrs picks, with the SNR index changing fastest:
    // (0,0,0), (0,0,1), and so on.
    picks.reserve(cleans * noises * snrs);
    for (std::size_t c = 0; c < cleans; ++c)
        for (std::size_t n = 0; n < noises; ++n)
            for (std::size_t s = 0; s < snrs; ++s) picks.push_back({c, n, s});
    return picks;
}

std::string snr_text(const std::string &magnitude, bool negative) {
    return negative ? "n" + magnitude : magnitude + "dB";
}

std::size_t silence_count(std::size_t planned, double p) {
    // Written as a negated range test so that a NaN `p` also gives no silence jobs.
    if (!(p > 0 && p < 1)) return 0;
    // Under the default rounding mode, 6 jobs at p = 0.25 gives 1.5, which rounds to 2, while 10
    // jobs gives 2.5, which rounds to 2.
    const double k = std::nearbyint(double(planned) * p);  // the default mode rounds half to even
    return k < 1 ? 0 : static_cast<std::size_t>(k);
}

void add_silence(std::vector<Pick> &picks, const std::vector<std::size_t> &drawn) {
    picks.reserve(picks.size() + drawn.size());
    for (std::size_t i : drawn) {
        // The pick is copied before `push_back`, so growing `picks` cannot invalidate it. `at()`
        // throws `std::out_of_range` for an index past the vector's current size.
        Pick p = picks.at(i);
        p.silent = true;
        picks.push_back(p);
    }
}

std::string silence_leaf(const std::string &clean_stem, const std::string &noise_stem) {
    // Unlike mix names, the two stems are joined with no separator.
    return clean_stem + noise_stem + "_n00.wav";
}

std::string copy_leaf(const std::string &stem, const std::string &suffix) { return stem + "_n0" + suffix; }

OutputNames::OutputNames(const std::string &folder, std::vector<std::string> clean_stems,
                         std::vector<std::string> noise_stems, const std::vector<std::string> &snr_texts)
    : folder_(folder), clean_stems_(std::move(clean_stems)), noise_stems_(std::move(noise_stems)) {
    // "." becomes empty so names come out bare, and other non-empty folders gain a trailing '/',
    // so `operator()` is plain concatenation.
    if (folder_ == ".")
        folder_.clear();
    else if (!folder_.empty() && folder_.back() != '/')
        folder_ += '/';
    for (const std::string &stem : noise_stems_) {
        std::vector<std::string> row;
        row.reserve(snr_texts.size());
        // Tails are built once per noise and SNR, so `leaf()` only prepends the clean stem.
        for (const std::string &t : snr_texts) row.push_back("_" + stem + "_" + t + ".wav");
        tails_.push_back(std::move(row));
    }
}

std::vector<Job> jobs_not_reading_from(const std::vector<Job> &jobs, const std::string &dir) {
    // The trailing '/' keeps a dir "out" from matching a noise under "outer/".
    const std::string prefix = dir + "/";
    std::vector<Job> out;
    for (const Job &j : jobs)
        if (j.noise.rfind(prefix, 0) != 0) out.push_back(j);
    return out;
}

namespace {

// "a.wav + n.wav at 5 dB" for the collision message.
std::string describe(const Job &j) {
    if (j.noise.empty()) return "copy of " + j.clean;
    char snr[32];
    // `%g` prints 5 as "5" and 2.5 as "2.5".
    std::snprintf(snr, sizeof snr, "%g", j.snr);
    return j.clean + " + " + j.noise + (j.silent ? " (noise alone)" : " at " + std::string(snr) + " dB");
}

}  // namespace

std::string collision_refusal(const std::vector<Job> &jobs) {
    std::size_t total = 0;
    // At most 5 pairs come back, while `total` receives the full count of clashing names.
    const std::vector<Collision> found = find_collisions(jobs, 5, total);
    if (found.empty()) return {};
    std::string msg = "[Mixed] refusing to run: " + std::to_string(total) +
                      (total == 1 ? " output name is" : " output names are") +
                      " claimed by jobs of different content (rename the inputs that share a stem): ";
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Job &a = jobs[found[i].first], &b = jobs[found[i].second];
        msg += (i ? "; '" : "'") + a.out + "' by " + describe(a) + " and by " + describe(b);
    }
    // For example, with total 8 and 5 pairs named, this appends "; and 3 more".
    if (total > found.size()) msg += "; and " + std::to_string(total - found.size()) + " more";
    return msg;
}

}  // namespace vantor::mixara
