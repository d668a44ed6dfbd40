// Running synthesis jobs (see runner.h).
#include "runner.h"

#include "checks.h"
#include "pool.h"
#include "render.h"

namespace vantor::mixara {

Run::Run(const std::vector<Job> &jobs, int rate, std::size_t workers, bool use_pool)
    : jobs_(jobs), rate_(rate), workers_(use_pool ? workers : 1), use_pool_(use_pool), cache_(rate, kCacheBudgetBytes) {
    for (const Job &j : jobs_) {
        if (j.noise.empty()) continue;  // a copy decodes nothing
        cache_.expect(j.clean);
        cache_.expect(j.noise);
    }
}

void Run::check(const std::function<void()> &poll) {
    // The pool's decoding of shared files joins the check's own pass.
    check_inputs(jobs_, rate_, cache_, workers_, use_pool_, poll);
    prefetched_ = use_pool_;
}

void Run::execute(const std::function<void(std::size_t)> &tick) {
    if (use_pool_ && !prefetched_) cache_.prefetch(workers_, [&] { tick(0); });
    // The jobs as rows of the render kernel, mixed by syn()'s rules.
    std::vector<RenderRow> rows(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        const Job &j = jobs_[i];
        RenderRow &r = rows[i];
        r.out = j.out;
        r.clean = j.clean;
        r.noise = j.noise;
        r.snr = j.snr;
        r.silent = j.silent;
        r.index = static_cast<std::int64_t>(i);
    }
    RenderOptions options;
    options.rate = rate_;
    options.workers = workers_;
    options.use_pool = use_pool_;
    options.syn_rules = true;
    options.prefetched = true;
    render_rows(rows, options, cache_, tick);
}

}  // namespace vantor::mixara
