// Levels of a mono signal for setting a data set's loudness: the RMS level in
// dBFS and the integrated loudness of ITU-R BS.1770-4 in LUFS. Plain C++.
#pragma once

#include <array>
#include <cstddef>

namespace vantor {

// One second-order section, a0 = 1:
// y[i] = b0 x[i] + b1 x[i-1] + b2 x[i-2] - a1 y[i-1] - a2 y[i-2].
struct Biquad {
    double b0, b1, b2, a1, a2;
};

// Two designs of the K-weighting at rates other than 48 kHz:
//   standard  the bilinear transform of the analog sections whose transform
//             at 48 kHz gives the coefficients BS.1770 lists (De Man's fit):
//             the same curve at every rate, and the standard's at 48 kHz.
//             libebur128 and pyloudnorm's "DeMan" filters measure so.
//   cookbook  the audio-EQ-cookbook shelf (+4 dB, 1500 Hz, Q 1/sqrt 2) and
//             high pass (38 Hz, Q 0.5): pyloudnorm's default filters, for
//             sets that must match levels measured by it. It departs from the
//             standard by up to a few tenths of an LU at low rates.
enum class KWeighting { standard, cookbook };

// The K-weighting at `rate` (Hz): the high shelf of the head's response, then
// the RLB high pass. Throws BadValue for a rate too low to hold the shelf
// (below 4 kHz).
std::array<Biquad, 2> k_weighting(int rate, KWeighting design = KWeighting::standard);

// Integrated loudness in LUFS of BS.1770-4 for one channel: K-weighted mean
// squares of 400 ms blocks that start every 100 ms (whole blocks only), gated
// at -70 LUFS and then at 10 LU below the loudness of what passed. -infinity
// when no block passes: silence, or a signal shorter than one block.
double integrated_loudness(const float *x, std::size_t n, int rate, KWeighting design = KWeighting::standard);

// 10 log10(mean of x^2): 0 dBFS for a full-scale square wave (full scale 1.0).
// -infinity for silence; throws BadValue for n = 0.
double rms_dbfs(const float *x, std::size_t n);

}  // namespace vantor
