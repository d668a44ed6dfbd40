// Band-limited resampling with libsoxr's high-quality recipe.
#pragma once

#include <cstddef>
#include <vector>

namespace vantor {

// Number of samples a signal of n samples has after resampling from
// `from_rate` to `to_rate`: ceil(n * to/from), computed in double precision
// exactly as the reference tools compute it.
std::size_t resampled_length(std::size_t n, double from_rate, double to_rate);

// Resamples one channel with soxr's HQ recipe, then fits the result to
// resampled_length() (trailing zeros added or samples cut). Equal rates return
// the input unchanged.
std::vector<float> resample_hq(const float *x, std::size_t n, double from_rate, double to_rate);

}  // namespace vantor
