// The syn() workflow and its background mode: plan, check, guard the output
// folder, copy, mix and write, in the order the first synthesizer did, each
// step at most once. Plain C++: what only the caller can do (the console, the
// arguments as Python holds them, numpy's draws, the settings, Ctrl-C) it
// asks of a SynEdge, whose methods may throw to stop the run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Mixara.h"
#include "plans.h"

namespace vantor::mixara {

// The files and SNRs of one plan, as the OS spells the paths; stems and
// suffixes as the caller's path type gives them.
struct PlanInputs {
    std::string folder;
    std::vector<std::string> cleans, clean_stems, clean_suffixes;
    std::vector<std::string> noises, noise_stems;
    std::vector<std::string> snr_texts;
    std::vector<double> snrs;
};

// A plan: its picks, the file name of each and the jobs the runner takes.
// The first `planned` picks are the mixes, the rest silence jobs.
struct SynPlan {
    std::vector<Pick> picks;
    std::vector<std::string> leaves;
    std::vector<Job> jobs;
    std::size_t planned = 0;
};

struct RunSettings {
    int rate = 0;
    std::size_t workers = 1;
    bool use_pool = false;
};

// A refusal whose words the caller writes (it shows paths as its users
// read them): the output folder or the temporary folder may not be used.
struct SynRefusal {
    enum Kind {
        no_noise,       // a regular plan without noises
        output_folder,  // deleting in it could lose the user's data (`why`, `file`)
        temp_holds_output,
        temp_link,
        temp_foreign,
        temp_in_use,
        temp_holds_input,  // `file`
    } kind;
    std::string why, file;
};

class SynEdge {
public:
    virtual ~SynEdge() = default;
    virtual void say(const std::string &line) = 0;
    // How many clean files to draw (rdn_choice), or none to take them all;
    // with the number there are.
    virtual std::optional<std::size_t> clean_draw(std::size_t &available) = 0;
    // `k` indices below `high` from numpy's global generator.
    virtual std::vector<std::size_t> draw(std::size_t high, std::size_t k) = 0;
    // The counts behind the console's second line: noises and SNRs, and the
    // first and last SNR as given.
    struct Counts {
        std::size_t noises = 0, snrs = 0;
        std::string first_snr, last_snr;
    };
    virtual Counts counts() = 0;
    // The inputs of the plan of the drawn clean files (every clean file when
    // `drawn` is null), the SNRs by the SNR rule.
    virtual PlanInputs plan_inputs(const std::vector<std::size_t> *drawn) = 0;
    // Every clean file, drawn or not (the inputs the folder guard protects).
    virtual std::vector<std::string> every_clean() = 0;
    // The plan so far is the caller's job list now (called again as it
    // grows). `stage`: 0 for syn(), 1 and 2 for the background mode.
    virtual void publish(const SynPlan &plan, int stage) = 0;
    virtual void warn_occupied() = 0;
    virtual double p_silence() = 0;
    virtual RunSettings settings(bool allow_pool, std::size_t jobs) = 0;
    // The user's home folder and the wave suffix of the configuration.
    virtual void folder_context(std::string &home, std::string &wave_suffix) = 0;
    virtual void warn_kept(const std::string &names) = 0;
    // Progress of a run of `total` jobs; also lets Ctrl-C through.
    virtual void begin(std::size_t total) = 0;
    virtual void advance(std::size_t done) = 0;
    virtual void end() = 0;
    virtual void poll() = 0;
};

enum class SynMode { regular, increment, extra, unknown };

struct SynOptions {
    SynMode mode = SynMode::regular;
    bool add_clean = false, overwrite = true, pool = true, silence = false;
};

// syn(): the texts it returns for the modes it does not run, or nothing
// (the job list is what was published).
std::optional<std::string> synthesize(const SynOptions &options, SynEdge &edge);

// syn_extra_mode(): every noise with every background at every background
// SNR into "tmp_mixed", then every clean file with those mixtures, the noises
// and the backgrounds at every SNR, plus 2 % silence jobs, with the clean
// files copied in. `stage1` pairs the noises (as cleans) with the
// backgrounds (as noises); `stage2` holds the clean files and the SNRs (its
// noises are made here). Publishes stage 1's plan, then stage 2's.
void synthesize_with_backgrounds(const PlanInputs &stage1, PlanInputs stage2, const std::vector<std::string> &inputs,
                                 SynEdge &edge);

}  // namespace vantor::mixara
