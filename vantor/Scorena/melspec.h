// Mel power spectrograms with librosa's conventions (centred frames padded
// with zeros, the periodic Hann window, Slaney's mel scale and area
// normalisation), and the log-mel input of the P.808 DNSMOS model built on
// them. Plain C++, no Python; the transforms in double precision.
#pragma once

#include <cstddef>
#include <vector>

namespace vantor::scorena {

struct MelSettings {
    double rate = 16000.0;
    std::size_t n_fft = 321;
    std::size_t hop = 160;
    std::size_t n_mels = 120;
};

// The n_mels x (n_fft/2 + 1) triangular filters of the Slaney mel scale from
// 0 Hz to rate/2, each scaled to unit area (2 / bandwidth), rounded to float
// as the reference stores them.
std::vector<float> slaney_mel_filters(double rate, std::size_t n_fft, std::size_t n_mels);

// Frames of the centred transform of n samples.
std::size_t mel_frames(std::size_t n, const MelSettings &s);

// |STFT|^2 through the mel filters: mel_frames(n) x n_mels values, time
// major, written to out (resized).
void mel_power(const float *y, std::size_t n, const MelSettings &s, std::vector<double> &out);

// The P.808 model's input for one window of n samples at 16 kHz:
// (power_to_db(mel power, ref = its maximum, amin 1e-10, top_db 80) + 40) / 40,
// frames x 120 values in float, time major, written to out (which must hold
// mel_frames(n) * 120 values).
void p808_features(const float *y, std::size_t n, float *out);

}  // namespace vantor::scorena
