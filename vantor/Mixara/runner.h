// Running a list of synthesis jobs through the render kernel (render.h):
// in order on the calling thread, or on a pool of threads, with one cache of
// decoded inputs. A job without a noise copies its clean file. Plain C++;
// runs without the GIL.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "Mixara.h"

namespace vantor::mixara {

// Decoded inputs kept for one run, at most this much at once.
inline constexpr std::size_t kCacheBudgetBytes = std::size_t(256) << 20;

class Run {
public:
    // `rate`: the mixing rate (0: each file's own); `workers` threads when
    // `use_pool`, else the calling thread alone. `jobs` must outlive the run.
    Run(const std::vector<Job> &jobs, int rate, std::size_t workers, bool use_pool);

    // Checks the inputs before anything is written (see check_inputs).
    void check(const std::function<void()> &poll);

    // Makes every job. tick(done) is called from the calling thread after
    // each job (serial) or now and then (pool); it may throw to stop the
    // run, which then ends within the jobs already started. The first job
    // error is rethrown once every thread has stopped.
    void execute(const std::function<void(std::size_t)> &tick);

private:
    const std::vector<Job> &jobs_;
    int rate_;
    std::size_t workers_;
    bool use_pool_;
    bool prefetched_ = false;
    SourceCache cache_;
};

}  // namespace vantor::mixara
