#include "resample.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vantor {

std::size_t resampled_length(std::size_t n, double from_rate, double to_rate) {
    const double ratio = to_rate / from_rate;
    return static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio));
}

std::vector<float> resample_hq(const float *x, std::size_t n, double from_rate, double to_rate) {
    if (!(from_rate > 0) || !(to_rate > 0))
        throw std::invalid_argument("sample rates must be positive, got " + std::to_string(from_rate) +
                                    " and " + std::to_string(to_rate));
    if (from_rate == to_rate) return std::vector<float>(x, x + n);

    const std::size_t want = resampled_length(n, from_rate, to_rate);
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);  // parallelism comes from our own pools
    soxr_t s = soxr_create(from_rate, to_rate, 1, &err, &io, &q, &rt);
    if (!s || err) throw std::runtime_error(std::string("soxr_create failed: ") + (err ? err : "?"));

    // Room for what soxr may emit beyond the nominal length while flushing.
    std::vector<float> y(want + 64);
    std::size_t have = 0;
    std::size_t idone = 0, odone = 0;
    err = soxr_process(s, x, n, &idone, y.data(), y.size(), &odone);
    have += odone;
    // Flush the filter's tail: input NULL marks the end of the signal.
    while (!err) {
        if (have == y.size()) y.resize(y.size() * 2);
        odone = 0;
        err = soxr_process(s, nullptr, 0, nullptr, y.data() + have, y.size() - have, &odone);
        have += odone;
        if (odone == 0) break;
    }
    soxr_delete(s);
    if (err) throw std::runtime_error(std::string("soxr_process failed: ") + err);
    y.resize(have);
    y.resize(want, 0.0f);  // fit as the reference does: pad with zeros or cut
    return y;
}

}  // namespace vantor
