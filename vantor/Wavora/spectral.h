// vantor.Wavora spectral features, plain C++ (no Python types):
//   log-power spectrograms of a Hamming-windowed STFT, per-bin normalisation,
//   context frames; resynthesis from a log-power spectrogram with the phase of
//   a noisy waveform; MFCC (Slaney mel bank, dB with an 80 dB floor, DCT-II).
// Bound to Python as wav2spec, wavform2spec, spec2wavform, spec2wav, wav2mfcc,
// concat_mfcc_ and concat_logspec_ (bind_spectral.cpp).
#pragma once

#include "stft.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vantor::wavora {

// Added to every transform value before its power or phase is taken, so that
// an exactly silent bin gives 2*log10(eps) instead of -inf.
inline constexpr double kSpecEps = 2.220446049250313e-16;

// Uninitialised memory for `bytes` (results are written once, in full: no
// zero-filling pass first), given back with free_output.
//
// Result blocks that numpy lets go of are kept for the next results of about
// their size (a few MB in all). Through plain malloc, a call that frees its
// decoded input and, soon after, its result leaves enough free memory at the
// top of the heap for it to be returned to the system, and the next call
// pays a page fault for every 4 KB of its result: a tenth of a short file's
// whole cost.
void *alloc_output_bytes(std::size_t bytes);
void free_output(void *p) noexcept;

// The index of the first NaN or infinity in y[0, n), or n when there is none.
template <class T>
std::size_t first_non_finite(const T *y, std::size_t n);

struct OutputDeleter {
    void operator()(void *p) const noexcept { free_output(p); }
};
template <class T>
using Owned = std::unique_ptr<T[], OutputDeleter>;

template <class T>
Owned<T> alloc_output(std::size_t count) {
    return Owned<T>(static_cast<T *>(alloc_output_bytes(count * sizeof(T))));
}

// Frames x bins (row-major, into out) log10 power of the Hamming STFT of
// y[0, n), frames = stft_frame_count(n, ...), bins = n_fft/2 + 1, computed at
// the precision of T (float32 audio: the transform is rounded to complex64
// as the reference does before the power is taken).
template <class T>
void log_power_spectrogram(const T *y, std::size_t n, const StftSettings &s, T *out);

// In place: every bin (column) minus its mean over the frames, divided by its
// population standard deviation + 1e-12.
template <class T>
void normalise_bins(T *spec, std::size_t frames, std::size_t bins);

// Row t of out (frames x (2m+1)*bins) holds rows t-m ... t+m of spec
// (frames x bins), a row of zeros standing in for each row outside the clip.
template <class Out, class In>
void with_context(const In *spec, std::size_t frames, std::size_t bins, std::size_t m, Out *out);

// The waveform whose STFT has the magnitudes sqrt(10^log_power) (frames x
// bins, row-major) and the phase of the float32 STFT of `noisy`; the inverse
// keeps hop*(frames-1) samples, then is cut or extended with its last sample
// to n samples (into out). The caller checks the shape: frames and bins must
// be those of the noisy transform, and n must be at least one hop.
template <class T>
void resynthesize(const float *noisy, std::size_t n, const T *log_power, const StftSettings &s, T *out);

// 40 MFCCs per frame (frames x 40, row-major) of y at rate sr: 2048/512 Hann
// power spectrogram, 128 Slaney mel filters up to sr/2, 10*log10 with a floor
// at 1e-10 and at 80 dB below the clip's peak, orthonormal DCT-II.
// Into out, mfcc_frames(n) x 40.
inline constexpr std::size_t kMfccCount = 40;
inline std::size_t mfcc_frames(std::size_t n) { return stft_frame_count(n, 2048, 512); }
template <class T>
void mfcc(const T *y, std::size_t n, double sr, float *out);

// log10 of positive doubles, rounded to float; vectorised, and within one
// float rounding of the exact value.
void log10_to_float(const double *x, float *out, std::size_t n);

}  // namespace vantor::wavora
