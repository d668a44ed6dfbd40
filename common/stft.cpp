#include "stft.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vantor {

std::vector<double> stft_window(WindowKind kind, std::size_t win_length, std::size_t n_fft) {
    if (win_length < 1 || win_length > n_fft)
        throw std::invalid_argument("window length " + std::to_string(win_length) +
                                    " must be between 1 and the transform size " + std::to_string(n_fft));
    // A generalised cosine window a0 + a1*cos(phi) with phi running from -pi in
    // steps of 2*pi/win_length, the periodic form, evaluated in the same order
    // as the reference implementation so the values agree to the last bit.
    const double a0 = kind == WindowKind::hamming ? 0.54 : 0.5;
    const double a1 = 1.0 - a0;
    const double step = (M_PI - (-M_PI)) / static_cast<double>(win_length);
    std::vector<double> w(n_fft, 0.0);
    const std::size_t left = (n_fft - win_length) / 2;
    for (std::size_t i = 0; i < win_length; ++i) {
        const double phi = static_cast<double>(i) * step + (-M_PI);
        w[left + i] = a0 + a1 * std::cos(phi);
    }
    return w;
}

Stft::Stft(const StftSettings &s) : s_(s), window_(stft_window(s.window, s.win_length, s.n_fft)), fft_(s.n_fft) {
    if (s.hop < 1) throw std::invalid_argument("hop length must be at least 1");
}

Istft::Istft(const StftSettings &s, std::size_t frames)
    : s_(s), frames_(frames), window_(stft_window(s.window, s.win_length, s.n_fft)), fft_(s.n_fft) {
    if (s.hop < 1) throw std::invalid_argument("hop length must be at least 1");
    if (frames < 1) throw std::invalid_argument("an inverse transform needs at least one frame");
    out_.assign(s.n_fft + s.hop * (frames - 1), 0.0);
}

void Istft::add_frame(std::size_t t) {
    fft_.inverse();
    const double scale = 1.0 / static_cast<double>(s_.n_fft);
    const double *x = fft_.signal();
    const double *w = window_.data();
    double *o = out_.data() + t * s_.hop;
    for (std::size_t i = 0; i < s_.n_fft; ++i) o[i] += x[i] * scale * w[i];
}

std::vector<double> Istft::finish(double tiny) {
    const std::size_t n = out_.size();
    std::vector<double> wsum(n, 0.0);
    for (std::size_t t = 0; t < frames_; ++t) {
        double *o = wsum.data() + t * s_.hop;
        for (std::size_t i = 0; i < s_.n_fft; ++i) o[i] += window_[i] * window_[i];
    }
    const std::size_t cut = s_.n_fft / 2;
    std::vector<double> y(n - 2 * cut);
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double ws = wsum[i + cut];
        const double v = out_[i + cut];
        y[i] = ws > tiny ? v / ws : v;
    }
    return y;
}

}  // namespace vantor
