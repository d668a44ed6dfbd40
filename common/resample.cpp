#include "resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vantor {
namespace {

struct Resampler {
    soxr_t s = nullptr;
    double from = 0, to = 0;
    void reset() {
        if (s) soxr_delete(s);
        s = nullptr;
    }
    ~Resampler() { reset(); }
};

}  // namespace

std::size_t resampled_length(std::size_t n, double from_rate, double to_rate) {
    const double ratio = to_rate / from_rate;
    return static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio));
}

std::vector<float> resample_hq(const float *x, std::size_t n, double from_rate, double to_rate) {
    if (!(from_rate > 0) || !(to_rate > 0))
        throw std::invalid_argument("sample rates must be positive, got " + std::to_string(from_rate) + " and " +
                                    std::to_string(to_rate));
    if (from_rate == to_rate) return std::vector<float>(x, x + n);

    const std::size_t want = resampled_length(n, from_rate, to_rate);
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);  // parallelism comes from our own pools
    // One resampler per thread and rate pair, cleared between signals:
    // creating one costs about a sixth of resampling a 3 s clip. A few pairs
    // are kept, so that a band limit's way down and back up (two pairs in
    // turn) reuses both.
    constexpr std::size_t kPairs = 4;
    thread_local Resampler kept[kPairs];
    thread_local std::size_t next = 0;
    Resampler *found = nullptr;
    for (Resampler &r : kept)
        if (r.s && r.from == from_rate && r.to == to_rate) found = &r;
    if (!found) {
        found = &kept[next];
        next = (next + 1) % kPairs;
        found->reset();
        found->s = soxr_create(from_rate, to_rate, 1, &err, &io, &q, &rt);
        if (!found->s || err) {
            found->reset();
            throw std::runtime_error(std::string("soxr_create failed: ") + (err ? err : "?"));
        }
        found->from = from_rate;
        found->to = to_rate;
    } else if ((err = soxr_clear(found->s)) != nullptr) {
        found->reset();
        throw std::runtime_error(std::string("soxr_clear failed: ") + err);
    }
    Resampler &cached = *found;
    soxr_t s = cached.s;

    // Room for what soxr may emit beyond the nominal length while flushing.
    std::vector<float> y(want + 64);
    std::size_t have = 0;
    // Fed in cache-sized pieces: a third faster than one call with the whole
    // signal, and the output is the same.
    constexpr std::size_t kPiece = 4096;
    for (std::size_t at = 0; at < n && !err; at += kPiece) {
        const std::size_t len = std::min(kPiece, n - at);
        std::size_t idone = 0, odone = 0;
        if (have == y.size()) y.resize(y.size() * 2);
        err = soxr_process(s, x + at, len, &idone, y.data() + have, y.size() - have, &odone);
        have += odone;
        // The output buffer ran short (it never should): grow it, feed the rest.
        while (!err && idone < len) {
            y.resize(y.size() * 2);
            std::size_t more = 0;
            const std::size_t before = idone;
            err = soxr_process(s, x + at + before, len - before, &idone, y.data() + have, y.size() - have, &more);
            idone += before;
            have += more;
        }
    }
    // Flush the filter's tail: input NULL marks the end of the signal.
    while (!err) {
        if (have == y.size()) y.resize(y.size() * 2);
        std::size_t odone = 0;
        err = soxr_process(s, nullptr, 0, nullptr, y.data() + have, y.size() - have, &odone);
        have += odone;
        if (odone == 0) break;
    }
    if (err) {
        cached.reset();  // its state is unknown after a failure
        throw std::runtime_error(std::string("soxr_process failed: ") + err);
    }
    y.resize(have);
    y.resize(want, 0.0f);  // fit as the reference does: pad with zeros or cut
    return y;
}

}  // namespace vantor
