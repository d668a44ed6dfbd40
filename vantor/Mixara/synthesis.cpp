// The syn() workflow (see synthesis.h).
#include "synthesis.h"

#include "errors.h"
#include "files.h"
#include "folders.h"
#include "runner.h"

#include <system_error>

namespace vantor::mixara {

namespace {

// The picks of `mode` over `in` and their jobs, the names made once.
SynPlan make_plan(PlanMode mode, const PlanInputs &in) {
    const OutputNames names(in.folder, in.clean_stems, in.noise_stems, in.snr_texts);
    SynPlan plan;
    plan.picks = plan_picks(mode, in.cleans.size(), in.noises.size(), in.snrs.size());
    plan.planned = plan.picks.size();
    plan.leaves.reserve(plan.picks.size());
    plan.jobs.reserve(plan.picks.size());
    for (const Pick &p : plan.picks) {
        plan.leaves.push_back(names.leaf(p));
        plan.jobs.push_back(
            Job{names.in_folder(plan.leaves.back()), in.cleans[p.clean], in.noises[p.noise], in.snrs[p.snr], false});
    }
    return plan;
}

// round(planned * p) silence jobs, drawn by the edge.
void add_silence(SynPlan &plan, const PlanInputs &in, double p, SynEdge &edge) {
    const std::vector<std::size_t> drawn = edge.draw(plan.planned, silence_count(plan.planned, p));
    if (drawn.empty()) return;
    const std::size_t before = plan.picks.size();
    mixara::add_silence(plan.picks, drawn);
    const OutputNames names(in.folder, in.clean_stems, in.noise_stems, in.snr_texts);
    for (std::size_t i = before; i < plan.picks.size(); ++i) {
        const Pick &s = plan.picks[i];
        plan.leaves.push_back(names.leaf(s));
        plan.jobs.push_back(
            Job{names.in_folder(plan.leaves.back()), in.cleans[s.clean], in.noises[s.noise], 0.0, true});
    }
}

// The clean copies, "<stem>_n0<suffix>" beside the mixtures, as jobs
// without a noise.
std::vector<Job> clean_copies(const PlanInputs &in) {
    const OutputNames names(in.folder, in.clean_stems, in.noise_stems, in.snr_texts);
    std::vector<Job> copies;
    for (std::size_t i = 0; i < in.cleans.size(); ++i)
        copies.push_back(
            Job{names.in_folder(copy_leaf(in.clean_stems[i], in.clean_suffixes[i])), in.cleans[i], {}, 0.0, false});
    return copies;
}

// Two jobs writing different content under one name would leave only the
// last one while the job list claims both: refused before anything is
// written.
void refuse_collisions(const std::vector<Job> &jobs, const std::vector<Job> &copies = {}) {
    std::vector<Job> all = jobs;
    all.insert(all.end(), copies.begin(), copies.end());
    const std::string refusal = collision_refusal(all);
    if (!refusal.empty()) throw BadValue(refusal);
}

// Empties an occupied output folder of what vantor writes, after making sure
// that nothing of the user's is at stake there; the rest stays and is named
// in one warning.
void clear_folder(const std::string &folder, const std::vector<std::string> &inputs, SynEdge &edge) {
    std::string home, suffix;
    edge.folder_context(home, suffix);
    const Hazard hazard = output_hazard(folder, inputs, home);
    if (hazard) throw SynRefusal{SynRefusal::output_folder, hazard.why, hazard.file};
    const std::vector<std::string> kept = clear_output(folder, suffix, [&] { edge.poll(); });
    if (!kept.empty()) edge.warn_kept(name_list(kept, 10));
}

void create_folder(const std::string &folder) {
    if (std::error_code ec = make_dirs(folder)) throw Error(Fault::Os, ec.message(), ec.value(), folder);
}

void copy_cleans(const std::vector<Job> &copies, SynEdge &edge) {
    Run run(copies, 0, 1, false);
    run.execute([&](std::size_t) { edge.poll(); });
}

void execute(Run &run, std::size_t n, SynEdge &edge) {
    edge.begin(n);
    if (n > 0) run.execute([&](std::size_t done) { edge.advance(done); });
    edge.end();
}

// "tmp_mixed" is vantor's only while it carries vantor's marker: a folder of
// that name the user made is never deleted, nor one a running call uses.
// The output folder must not lie inside it, and a leftover of a killed run
// must not hold the inputs.
void check_temporary(const std::string &folder, const std::vector<std::string> &inputs) {
    const TempCheck found = check_temp_dir(kTempDir, folder, inputs);
    switch (found.why) {
        case TempRefusal::none: return;
        case TempRefusal::not_dir: throw Error(Fault::Os, "", static_cast<int>(std::errc::file_exists), kTempDir);
        case TempRefusal::holds_output: throw SynRefusal{SynRefusal::temp_holds_output, {}, {}};
        case TempRefusal::link: throw SynRefusal{SynRefusal::temp_link, {}, {}};
        case TempRefusal::foreign: throw SynRefusal{SynRefusal::temp_foreign, {}, {}};
        case TempRefusal::in_use: throw SynRefusal{SynRefusal::temp_in_use, {}, {}};
        case TempRefusal::holds_input: throw SynRefusal{SynRefusal::temp_holds_input, {}, found.file};
    }
}

[[noreturn]] void empty_snrs() {
    throw Error(Fault::Index, "snrRatio is empty: give the Synthesizer at least one SNR in dB");
}

}  // namespace

std::optional<std::string> synthesize(const SynOptions &opt, SynEdge &edge) {
    edge.say("[Mixed] ==== Synthesize Audio Processing ====");
    std::size_t available = 0;
    std::optional<std::vector<std::size_t>> drawn;
    if (const std::optional<std::size_t> k = edge.clean_draw(available)) drawn = edge.draw(available, *k);
    const std::size_t nc = drawn ? drawn->size() : available;
    const SynEdge::Counts counts = edge.counts();
    if (counts.snrs == 0) empty_snrs();
    edge.say("Clean: " + std::to_string(nc) + ", Noise: " + std::to_string(counts.noises) +
             ", SNR: " + counts.first_snr + " ~ " + counts.last_snr);
    if (opt.mode == SynMode::extra) return "Please use class function 'syn_extra_mode' to run extra mode.";
    if (opt.mode == SynMode::unknown) return "select the right mode";
    const bool regular = opt.mode == SynMode::regular;
    const std::string nn = std::to_string(counts.noises), ns = std::to_string(counts.snrs);
    if (regular)
        edge.say(ns + " SNRs * " + nn + " noises, generate " + std::to_string(nc) + " noisy.");
    else
        edge.say(std::to_string(nc * counts.noises * counts.snrs) + " noisy files generated by " + ns +
                 " kinds of SNR and " + nn + " noise files ");

    const PlanInputs in = edge.plan_inputs(drawn ? &*drawn : nullptr);
    if (regular && in.noises.empty()) throw SynRefusal{SynRefusal::no_noise, {}, {}};
    SynPlan plan = make_plan(regular ? PlanMode::regular : PlanMode::increment, in);
    if (plan.jobs.empty())
        throw BadValue(in.cleans.empty() ? "[Mixed] nothing to mix: cleanWaves is empty"
                                         : "[Mixed] nothing to mix: noiseWaves is empty");
    edge.publish(plan, 0);

    const bool occupied = is_dir(in.folder) && has_entries(in.folder);
    if (occupied && !opt.overwrite) {
        edge.warn_occupied();
        return std::nullopt;
    }

    // Everything that can be checked is checked before anything is deleted.
    if (opt.silence) {
        add_silence(plan, in, edge.p_silence(), edge);
        edge.publish(plan, 0);
    }
    std::vector<Job> copies;
    if (opt.add_clean) copies = clean_copies(in);
    refuse_collisions(plan.jobs, copies);
    const RunSettings settings = edge.settings(opt.pool, plan.jobs.size());
    Run run(plan.jobs, settings.rate, settings.workers, settings.use_pool);
    run.check([&] { edge.poll(); });

    if (occupied) {
        std::vector<std::string> inputs = edge.every_clean();
        inputs.insert(inputs.end(), in.noises.begin(), in.noises.end());
        clear_folder(in.folder, inputs, edge);
    }
    create_folder(in.folder);
    copy_cleans(copies, edge);
    execute(run, plan.jobs.size(), edge);
    return std::nullopt;
}

void synthesize_with_backgrounds(const PlanInputs &stage1_in, PlanInputs in, const std::vector<std::string> &inputs,
                                 SynEdge &edge) {
    // Both stages are planned and checked before anything on disk is deleted
    // or written; the silence draw stays the last random draw.
    if (in.snrs.empty()) empty_snrs();
    SynPlan stage1 = make_plan(PlanMode::increment, stage1_in);
    // Stage 2 mixes with the mixtures, the noises and the backgrounds.
    in.noises.clear();
    in.noise_stems.clear();
    for (std::size_t i = 0; i < stage1.jobs.size(); ++i) {
        in.noises.push_back(stage1.jobs[i].out);
        const std::string &leaf = stage1.leaves[i];
        in.noise_stems.push_back(leaf.substr(0, leaf.size() - 4));  // less ".wav"
    }
    for (const auto *list : {&stage1_in.cleans, &stage1_in.noises})
        in.noises.insert(in.noises.end(), list->begin(), list->end());
    for (const auto *list : {&stage1_in.clean_stems, &stage1_in.noise_stems})
        in.noise_stems.insert(in.noise_stems.end(), list->begin(), list->end());
    SynPlan stage2 = make_plan(PlanMode::increment, in);
    add_silence(stage2, in, 0.02, edge);

    const std::vector<Job> copies = clean_copies(in);
    refuse_collisions(stage1.jobs);
    refuse_collisions(stage2.jobs, copies);
    check_temporary(in.folder, inputs);
    const RunSettings settings1 = edge.settings(false, stage1.jobs.size());
    const RunSettings settings2 = edge.settings(true, stage2.jobs.size());
    Run run1(stage1.jobs, settings1.rate, settings1.workers, settings1.use_pool);
    run1.check([&] { edge.poll(); });
    // Stage 2 reads mixtures that do not exist yet: only its other jobs can
    // be checked now.
    const std::vector<Job> direct = jobs_not_reading_from(stage2.jobs, kTempDir);
    {
        Run check2(direct, settings2.rate, settings2.workers, settings2.use_pool);
        check2.check([&] { edge.poll(); });
    }

    if (is_dir(in.folder) && has_entries(in.folder)) clear_folder(in.folder, inputs, edge);
    create_folder(in.folder);
    copy_cleans(copies, edge);

    TempDir temporary(kTempDir);
    edge.publish(stage1, 1);
    execute(run1, stage1.jobs.size(), edge);
    edge.publish(stage2, 2);
    Run run2(stage2.jobs, settings2.rate, settings2.workers, settings2.use_pool);
    execute(run2, stage2.jobs.size(), edge);
}

}  // namespace vantor::mixara
