// Running synthesis jobs (see runner.h).
#include "runner.h"

#include "checks.h"
#include "pool.h"

namespace vantor::mixara {

Run::Run(const std::vector<Job> &jobs, int rate, std::size_t workers, bool use_pool)
    : jobs_(jobs), rate_(rate), workers_(use_pool ? workers : 1), use_pool_(use_pool), cache_(rate, kCacheBudgetBytes) {
    for (const Job &j : jobs_) {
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
    if (use_pool_) {
        if (!prefetched_) cache_.prefetch(workers_, [&] { tick(0); });
        parallel_for(
            jobs_.size(), workers_, [&](std::size_t i) { run_job(jobs_[i], rate_, &cache_); }, tick);
    } else {
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            run_job(jobs_[i], rate_, &cache_);
            tick(i + 1);
        }
    }
}

}  // namespace vantor::mixara
