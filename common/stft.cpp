#include "stft.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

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

namespace {

// The hot loops, written so the compiler vectorises them and cloned for AVX2
// (scalar SSE conversions here would chain on false register dependencies).
template <class S>
__attribute__((target_clones("avx512f", "avx2", "default"))) void window_into(double *__restrict x,
                                                                              const S *__restrict src,
                                                                              const double *__restrict w,
                                                                              std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) x[i] = w[i] * static_cast<double>(src[i]);
}

__attribute__((target_clones("avx2", "default"))) void overlap_add(double *__restrict out, const double *__restrict x,
                                                                   const double *__restrict w, double scale,
                                                                   std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] += x[i] * scale * w[i];
}

}  // namespace

template <class S>
const std::complex<double> *Stft::frame(const S *y, std::size_t n, std::size_t t) {
    // Frame t covers samples [t*hop - n_fft/2, t*hop - n_fft/2 + n_fft).
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t * s_.hop) - static_cast<std::ptrdiff_t>(s_.n_fft / 2);
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(s_.n_fft);
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-start, 0, len);
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(n) - start, lo, len);
    double *x = fft_.signal();
    std::fill(x, x + lo, 0.0);
    window_into(x + lo, y + (start + lo), window_.data() + lo, static_cast<std::size_t>(hi - lo));
    std::fill(x + hi, x + len, 0.0);
    fft_.forward();
    return fft_.spectrum();
}

template const std::complex<double> *Stft::frame<float>(const float *, std::size_t, std::size_t);
template const std::complex<double> *Stft::frame<double>(const double *, std::size_t, std::size_t);

namespace {

// Windows by (kind, length, frame size), made once: a 2048-point window costs
// as much as a dozen frames of analysis.
const std::vector<double> &cached_window(WindowKind kind, std::size_t win_length, std::size_t n_fft) {
    static std::mutex lock;
    static std::map<std::tuple<int, std::size_t, std::size_t>, std::unique_ptr<const std::vector<double>>> cache;
    std::lock_guard<std::mutex> guard(lock);
    auto &slot = cache[{static_cast<int>(kind), win_length, n_fft}];
    if (!slot) slot = std::make_unique<const std::vector<double>>(stft_window(kind, win_length, n_fft));
    return *slot;
}

}  // namespace

Stft::Stft(const StftSettings &s) : s_(s), window_(cached_window(s.window, s.win_length, s.n_fft)), fft_(s.n_fft) {
    if (s.hop < 1) throw std::invalid_argument("hop length must be at least 1");
}

Istft::Istft(const StftSettings &s, std::size_t frames)
    : s_(s), frames_(frames), window_(cached_window(s.window, s.win_length, s.n_fft)), fft_(s.n_fft) {
    if (s.hop < 1) throw std::invalid_argument("hop length must be at least 1");
    if (frames < 1) throw std::invalid_argument("an inverse transform needs at least one frame");
    out_.assign(s.n_fft + s.hop * (frames - 1), 0.0);
}

void Istft::add_frame(std::size_t t) {
    fft_.inverse();
    const double scale = 1.0 / static_cast<double>(s_.n_fft);
    overlap_add(out_.data() + t * s_.hop, fft_.signal(), window_.data(), scale, s_.n_fft);
}

namespace {

// out[i] = v[i] / w[i] where w[i] > tiny, else v[i].
template <class T>
__attribute__((target_clones("avx2", "default"))) void divide_where(T *__restrict out, const double *__restrict v,
                                                                    const double *__restrict w, std::size_t count,
                                                                    double tiny) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<T>(w[i] > tiny ? v[i] / w[i] : v[i]);
}

}  // namespace

template <class T>
void Istft::finish(T *out, std::size_t n, double tiny) const {
    const std::size_t hop = s_.hop, nfft = s_.n_fft, cut = nfft / 2;
    const std::size_t len = length();
    if (len == 0) throw std::invalid_argument("an inverse transform of one frame leaves no samples");
    // The sum of the squared windows at sample m of the overlap buffer. Where
    // every frame that could cover m exists, it repeats with period hop.
    std::vector<double> period(hop, 0.0);
    for (std::size_t i = 0; i < nfft; ++i) period[i % hop] += window_[i] * window_[i];
    const std::size_t inner_lo = nfft > hop ? nfft - hop : 0;
    const std::size_t inner_hi = frames_ * hop;
    auto edge_sum = [&](std::size_t m) {
        double acc = 0.0;
        const std::size_t t_last = std::min(frames_ - 1, m / hop);
        for (std::size_t t = 0; t <= t_last; ++t)
            if (m - t * hop < nfft) acc += window_[m - t * hop] * window_[m - t * hop];
        return acc;
    };
    const std::size_t keep = std::min(n, len);
    std::size_t i = 0;
    while (i < keep) {
        const std::size_t m = i + cut;
        if (m >= inner_lo && m < inner_hi) {
            const std::size_t r = m % hop;
            const std::size_t run = std::min({hop - r, inner_hi - m, keep - i});
            divide_where(out + i, out_.data() + m, period.data() + r, run, tiny);
            i += run;
        } else {
            const double w = edge_sum(m);
            out[i] = static_cast<T>(w > tiny ? out_[m] / w : out_[m]);
            ++i;
        }
    }
    for (; i < n; ++i) out[i] = out[keep - 1];
}

template void Istft::finish<float>(float *, std::size_t, double) const;
template void Istft::finish<double>(double *, std::size_t, double) const;

}  // namespace vantor
