// Hu and Loizou's composite quality measures (CSIG, CBAK, COVL) and the
// three frame measures they are built from: the log-likelihood ratio, the
// weighted-spectral-slope distance and segmental SNR. Plain C++, no Python;
// float64 throughout, safe to call from any number of threads at once.
//
// The frame rules are those of the community implementation the published
// numbers come from: Hann frames of round(0.03 fs) samples (the symmetric
// window 0.5 (1 - cos(2 pi k / (L + 1))), k = 1..L) every
// floor(0.0075 fs) samples, counted as the framing of a strided view does
// (whole frames only); the last frame of the LLR and SSNR is dropped; the
// WSS frames are floor(n / hop - L / hop) transforms of 2^ceil(log2 2L)
// points; the lowest round(0.95 frames) LLR and WSS values are averaged
// (round half to even, as Python rounds).
#pragma once

#include <cstddef>

#include "errors.h"

namespace vantor::scorena {

// Mean log-likelihood ratio of the degraded frames' LPC models (order 10
// below 10 kHz, else 16) against the reference's, unclamped as inside the
// composites, over the lowest 95 % of frames. Both signals are offset by
// float64's machine epsilon first, as the published code does: a digitally
// silent reference frame then has a finite (large, rounding-dominated)
// ratio, which the trimming mostly drops. A ratio that is not positive
// counts as 1000, an undefined one as infinite.
double log_likelihood_ratio(const double *reference, const double *degraded, std::size_t n, long fs);

// Weighted-spectral-slope distance over 25 critical bands (Klatt's weights,
// Kmax 20, Klocmax 1), the lowest 95 % of frames averaged.
double weighted_spectral_slope(const double *reference, const double *degraded, std::size_t n, long fs);

// Segmental SNR (dB): per frame 10 log10(S / (N + eps) + eps), with S the
// windowed reference energy, N that of the difference and eps float64's
// machine epsilon, clamped to [-10, 35] dB, then the mean.
double segmental_snr(const double *reference, const double *degraded, std::size_t n, long fs);

struct CompositeScores {
    double llr = 0.0, wss = 0.0, ssnr = 0.0;
    double csig = 0.0, cbak = 0.0, covl = 0.0;
};

// The three parts and the composites from them and `pesq` (the caller's
// PESQ: at 16 kHz the wideband P.862.2 MOS-LQO, as the published numbers
// use), each composite limited to [1, 5]:
//   CSIG = 3.093 - 1.029 LLR + 0.603 PESQ - 0.009 WSS
//   CBAK = 1.634 + 0.478 PESQ - 0.007 WSS + 0.063 SSNR
//   COVL = 1.594 + 0.805 PESQ - 0.512 LLR - 0.007 WSS
// A NaN part or PESQ gives NaN composites that depend on it.
CompositeScores composite(const double *reference, const double *degraded, std::size_t n, long fs, double pesq);

// The composites alone from their inputs (the csig, cbak, covl of the
// result; llr, wss, ssnr are copied).
CompositeScores composite_from(double pesq, double llr, double wss, double ssnr);

// Samples the frame measures need at `fs`: two LLR / SSNR frames (one is
// dropped) and one WSS frame. Shorter signals, and rates the frames cannot
// be made at, fail with BadValue.
std::size_t composite_min_samples(long fs);

}  // namespace vantor::scorena
