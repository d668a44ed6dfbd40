// Speech levels for setting SNRs: the ITU-T P.56 active level. Plain C++.
#pragma once

#include <cstddef>

namespace vantor::mixara {

// Active speech level of ITU-T P.56 (method B) as a mean square (full scale
// 1.0); 0 for a signal with no activity.
double active_level(const float *x, std::size_t n, int rate);

}  // namespace vantor::mixara
