// Reverberation by room impulse responses (RIRs): linear convolution through
// FFTW, cut to the dry signal's length, and the two training targets that
// line up with it ("early" and "dry"). Plain C++.
//
// The convolution is uniformly partitioned: signal and RIR are cut into
// partitions of one length, each pair multiplied as spectra and the results
// overlap-added. The transform size depends on the RIR's length alone
// (convolution_fft_size), every block runs in order on the calling thread,
// every sum in a fixed order, and all in double precision (an RIR's partition
// spectra are kept for its next use, process-wide, up to 64 MB):
// the same input gives the same bits whatever the number of workers. Across
// machines too, as long as FFTW picks the same codelets: Debian's
// double-precision FFTW has SSE2 ones only, which every x86-64 runs.
#pragma once

#include <cstddef>
#include <vector>

namespace vantor {

// The transform size the convolution of a signal of n samples with an RIR of
// m uses: twice the partition length, which is the power of two at or above
// m, at least 64 and at most 2048 (an RIR longer than that comes in several
// partitions). n does not enter.
std::size_t convolution_fft_size(std::size_t n, std::size_t m);

// y[i] = sum_k x[i - k] h[k] for i < n: the signal convolved with h and cut to
// its own length. y must not overlap x. Nothing is written for n = 0; m = 0
// gives zeros.
void convolve_cut(const float *x, std::size_t n, const float *h, std::size_t m, float *y);

// The direct path: the index of the RIR's largest absolute sample (the first
// of equals). Throws BadValue for an empty RIR, an all-zero one or one with a
// non-finite sample: none has a direct path.
std::size_t direct_path_index(const float *rir, std::size_t m);

// Length of the early part of an RIR whose direct path is at d:
// d + round(early_ms * rate / 1000) + 1 samples (halves to even), at most m.
// Throws BadValue for a negative or non-finite early_ms or a rate < 1.
std::size_t early_length(std::size_t d, std::size_t m, int rate, double early_ms);

// y[i] = x[i - d] for i >= d, 0 before: the signal delayed by d samples, cut
// to its own length. y must not overlap x.
void delay_cut(const float *x, std::size_t n, std::size_t d, float *y);

// The reverberant signal and its targets, each n samples:
//   reverberant = x * rir, cut to n
//   early       = x * rir[0 : early_length(d, m, rate, early_ms)], cut to n
//   dry         = x delayed by d, cut to n
// where d = direct_path_index(rir). `early` and `dry` may be null (not made);
// the early part shares the signal's block spectra with the reverberant one.
// Returns d. Throws as direct_path_index and early_length do.
std::size_t reverberate(const float *x, std::size_t n, const float *rir, std::size_t m, int rate, double early_ms,
                        float *reverberant, float *early, float *dry);

// One channel (counted from 0) of `frames` interleaved frames of `channels`
// channels: a multichannel RIR file's chosen microphone. Throws BadValue when
// `channel` is not one of them.
std::vector<float> take_channel(const float *interleaved, std::size_t frames, int channels, int channel);

}  // namespace vantor
