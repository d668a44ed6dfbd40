// Log-spectral distance of an enhanced signal against its reference. Plain
// C++, no Python; safe to call from many threads.
#pragma once

#include <cstddef>

#include "errors.h"

namespace vantor::scorena {

// The definition of the URGENT challenge's evaluation (eps = 1e-8):
//   the enhanced signal y is first scaled by its optimal gain
//     g = sum(x y) / (sum(y^2) + eps);
//   X, Y: magnitude spectra of x and g y in periodic Hann frames of
//     int(0.032 fs) samples every int(0.016 fs), centred (half a frame of
//     zeros at both ends), one-sided;
//   per frame sqrt(mean_k ln(X_k^2 / (Y_k + eps)^2 + eps)^2), then the mean
//     over frames.
// Natural log of power ratios, so 0 for identical signals and larger for
// worse ones. Throws BadValue for an empty signal or a rate below 63 Hz.
double log_spectral_distance(const double *reference, const double *enhanced, std::size_t n, long fs);

}  // namespace vantor::scorena
