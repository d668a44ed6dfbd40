// Checks of a job list made before anything is deleted or written, so that
// a run that cannot succeed fails with the old data set still in place.
// Plain C++; runs without the GIL.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Mixara.h"

namespace vantor::mixara {

// Two jobs that would write different content under one output name. A job
// whose `noise` is empty stands for a copy of `clean`.
struct Collision {
    std::size_t first, second;  // job indices, first < second
};

// Every output name claimed by jobs of different content (at most `limit`
// of them; `total` gets how many there are). Exact repeats (the same clean,
// noise, SNR and silence) write the same bytes and are not collisions.
std::vector<Collision> find_collisions(const std::vector<Job> &jobs, std::size_t limit, std::size_t &total);

// The inputs of `jobs` as far as they can be checked without mixing: every
// clean file opens, is a regular file and keeps at least two samples at
// `rate` (0: its own rate); every noise file decodes and varies over the
// shortest clean file it is mixed with; without a target rate, the two
// rates of each job agree. Noises are decoded on `workers` threads and
// handed to `cache` for the run; with `prefetch`, so are the clean files
// more than one job reads, while the cache's budget lasts. Throws the error
// of the first failing file in the order the jobs first use them. `poll` is
// called now and then from the calling thread and may throw to stop.
void check_inputs(const std::vector<Job> &jobs, int rate, SourceCache &cache, std::size_t workers, bool prefetch,
                  const std::function<void()> &poll);

// The header of a wave file: its frame count and rate. Opened without
// blocking, and only when it is a regular file.
struct WaveHeader {
    long long frames = 0;
    int rate = 0;
};
WaveHeader read_header(const std::string &path);

}  // namespace vantor::mixara
