// Short-time Fourier analysis and synthesis with centred frames, computed in
// double precision whatever the sample type (the reference tools transform
// float32 audio in float64 too, then round the result).
#pragma once

#include "fft.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace vantor {

enum class WindowKind { hamming, hann };

// The periodic ("FFT bins") window of `win_length` samples, centred in
// `n_fft` samples with floor((n_fft - win_length) / 2) zeros before it.
// Requires 1 <= win_length <= n_fft.
std::vector<double> stft_window(WindowKind kind, std::size_t win_length, std::size_t n_fft);

// Frames of a centred transform of n samples: the signal is extended by
// n_fft/2 zeros at each end and cut into frames every `hop` samples.
inline std::size_t stft_frame_count(std::size_t n, std::size_t n_fft, std::size_t hop) {
    const std::size_t padded = n + 2 * (n_fft / 2);
    return padded < n_fft ? 0 : 1 + (padded - n_fft) / hop;
}

struct StftSettings {
    std::size_t n_fft = 512;
    std::size_t hop = 256;
    std::size_t win_length = 512;
    WindowKind window = WindowKind::hamming;
};

// Forward transform, one frame at a time. One object per thread.
class Stft {
public:
    explicit Stft(const StftSettings &s);
    std::size_t bins() const { return fft_.bins(); }
    std::size_t frames(std::size_t n) const { return stft_frame_count(n, s_.n_fft, s_.hop); }

    // The one-sided, unscaled spectrum of frame t of y[0, n): the windowed
    // n_fft samples starting at t*hop - n_fft/2, zeros outside the signal.
    // The pointer stays valid until the next call.
    template <class S>
    const std::complex<double> *frame(const S *y, std::size_t n, std::size_t t);

private:
    StftSettings s_;
    const std::vector<double> &window_;  // shared, never freed
    RealFft<double> fft_;
};

// Inverse transform by overlap-add of windowed frames, divided by the sum of
// the squared windows wherever that sum exceeds `tiny`, with the n_fft/2
// samples of centring cut from both ends: the inverse of Stft when the window
// overlaps itself. One object per thread.
class Istft {
public:
    Istft(const StftSettings &s, std::size_t frames);
    std::size_t bins() const { return fft_.bins(); }
    // Fill the n_fft/2 + 1 bins of the next frame here, then call add_frame.
    std::complex<double> *spectrum() { return fft_.spectrum(); }
    void add_frame(std::size_t t);
    // Samples left once the centring is cut: hop*(frames - 1) for an even n_fft.
    std::size_t length() const { return out_.size() - 2 * (s_.n_fft / 2); }
    // Writes exactly n samples of the signal to out: the first length() ones,
    // then (when n is longer) the last of them repeated. Requires length() > 0.
    template <class T>
    void finish(T *out, std::size_t n, double tiny) const;

private:
    StftSettings s_;
    std::size_t frames_;
    const std::vector<double> &window_;  // shared, never freed
    std::vector<double> out_;
    RealFft<double> fft_;
};

}  // namespace vantor
