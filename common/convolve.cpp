#include "convolve.h"

#include "errors.h"
#include "fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

namespace vantor {

std::size_t convolution_fft_size(std::size_t n, std::size_t m) {
    const std::size_t whole = n + (m > 0 ? m - 1 : 0);
    // Two RIR lengths, the least that lets a block hold the m - 1 samples of
    // tail it hands to the next (see convolve_blocks). Longer blocks would
    // take fewer operations per output sample, but measured on 3 s at 16 kHz
    // with a 0.5 s RIR the small transforms win: their buffers (about 400 KB
    // for the two targets) stay in the core's cache, where those of larger
    // blocks or of one transform of the whole signal do not (the reverberant
    // and early targets together: 0.96 ms at size 16000, 1.16 ms at 32000,
    // 1.35 ms in one transform of 56250).
    const std::size_t partitioned = std::max<std::size_t>(2 * m, 1024);
    return smooth_fft_size(std::max<std::size_t>(std::min(whole, partitioned), 1));
}

namespace {

// The spectrum of h zero-padded to the transform's size, scaled by 1/size so
// that the unscaled inverse gives the convolution itself.
std::vector<std::complex<double>> filter_spectrum(RealFft<double> &fft, const float *h, std::size_t m) {
    double *s = fft.signal();
    std::fill(s, s + fft.size(), 0.0);
    for (std::size_t i = 0; i < m; ++i) s[i] = h[i];
    fft.forward();
    const double scale = 1.0 / static_cast<double>(fft.size());
    std::vector<std::complex<double>> spec(fft.spectrum(), fft.spectrum() + fft.bins());
    for (auto &c : spec) c *= scale;
    return spec;
}

// One filter's share of the overlap-add: the output and the tail of the last
// block still to be added to the next.
struct Lane {
    const float *h;
    std::size_t m;
    float *y;
    std::vector<std::complex<double>> spec;
    std::vector<double> tail;
};

// Written out as plain products: std::complex's operator* checks for NaN and
// infinity on every call and would not vectorise.
void multiply(const std::complex<double> *a, const std::complex<double> *b, std::complex<double> *out,
              std::size_t bins) {
    const double *pa = reinterpret_cast<const double *>(a);
    const double *pb = reinterpret_cast<const double *>(b);
    double *po = reinterpret_cast<double *>(out);
    for (std::size_t k = 0; k < bins; ++k) {
        const double ar = pa[2 * k], ai = pa[2 * k + 1], br = pb[2 * k], bi = pb[2 * k + 1];
        po[2 * k] = ar * br - ai * bi;
        po[2 * k + 1] = ar * bi + ai * br;
    }
}

// Overlap-add of x with every lane's filter, cut to n. Each block of the
// signal is transformed once and shared by the lanes. The blocks are at least
// m - 1 long (the fft size rule), so a block's tail only ever reaches into the
// next one.
void convolve_blocks(const float *x, std::size_t n, std::vector<Lane> &lanes, std::size_t size) {
    RealFft<double> fft(size);
    std::size_t longest = 0;
    for (Lane &lane : lanes) {
        lane.spec = filter_spectrum(fft, lane.h, lane.m);
        lane.tail.assign(lane.m > 0 ? lane.m - 1 : 0, 0.0);
        longest = std::max(longest, lane.m);
    }
    const std::size_t block = size - (longest > 0 ? longest - 1 : 0);
    std::vector<std::complex<double>> xs(fft.bins());
    double *s = fft.signal();
    for (std::size_t at = 0; at < n; at += block) {
        const std::size_t b = std::min(block, n - at);
        for (std::size_t i = 0; i < b; ++i) s[i] = x[at + i];
        std::fill(s + b, s + size, 0.0);
        fft.forward();
        std::copy(fft.spectrum(), fft.spectrum() + fft.bins(), xs.begin());
        for (Lane &lane : lanes) {
            multiply(xs.data(), lane.spec.data(), fft.spectrum(), fft.bins());
            fft.inverse();
            // The head of this block plus the tail carried from the last.
            const std::size_t carried = std::min(lane.tail.size(), b);
            float *y = lane.y + at;
            for (std::size_t i = 0; i < carried; ++i) y[i] = static_cast<float>(s[i] + lane.tail[i]);
            for (std::size_t i = carried; i < b; ++i) y[i] = static_cast<float>(s[i]);
            for (std::size_t i = 0; i < lane.tail.size(); ++i) lane.tail[i] = s[b + i];
        }
    }
}

}  // namespace

void convolve_cut(const float *x, std::size_t n, const float *h, std::size_t m, float *y) {
    if (n == 0) return;
    if (m == 0) {
        std::fill(y, y + n, 0.0f);
        return;
    }
    std::vector<Lane> lanes(1);
    lanes[0].h = h;
    lanes[0].m = m;
    lanes[0].y = y;
    convolve_blocks(x, n, lanes, convolution_fft_size(n, m));
}

std::size_t direct_path_index(const float *rir, std::size_t m) {
    if (m == 0) throw BadValue("the RIR holds no samples");
    std::size_t best = 0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        const float a = std::fabs(rir[i]);
        if (!std::isfinite(a))
            throw BadValue("the RIR holds a non-finite sample (NaN or infinity) at index " + std::to_string(i));
        if (a > peak) {
            peak = a;
            best = i;
        }
    }
    if (peak == 0.0f) throw BadValue("the RIR is silent: it has no direct path");
    return best;
}

std::size_t early_length(std::size_t d, std::size_t m, int rate, double early_ms) {
    if (rate < 1) throw BadValue("the sample rate must be positive, got " + std::to_string(rate));
    if (!std::isfinite(early_ms) || early_ms < 0)
        throw BadValue("early_ms must be a finite number of milliseconds >= 0, got " + std::to_string(early_ms));
    // nearbyint rounds halves to even under the default rounding mode, as
    // Python's round() does.
    const double extra = std::nearbyint(early_ms * static_cast<double>(rate) / 1000.0);
    if (extra >= static_cast<double>(m)) return m;
    return std::min(m, d + static_cast<std::size_t>(extra) + 1);
}

void delay_cut(const float *x, std::size_t n, std::size_t d, float *y) {
    const std::size_t zeros = std::min(d, n);
    std::fill(y, y + zeros, 0.0f);
    std::copy(x, x + (n - zeros), y + zeros);
}

std::size_t reverberate(const float *x, std::size_t n, const float *rir, std::size_t m, int rate, double early_ms,
                        float *reverberant, float *early, float *dry) {
    const std::size_t d = direct_path_index(rir, m);
    const std::size_t e = early_length(d, m, rate, early_ms);
    if (dry) delay_cut(x, n, d, dry);
    if (n == 0) return d;
    std::vector<Lane> lanes(1);
    lanes[0].h = rir;
    lanes[0].m = m;
    lanes[0].y = reverberant;
    // An early part as long as the RIR is the reverberant signal itself.
    if (early && e < m) {
        lanes.emplace_back();
        lanes[1].h = rir;
        lanes[1].m = e;
        lanes[1].y = early;
    }
    convolve_blocks(x, n, lanes, convolution_fft_size(n, m));
    if (early && e == m) std::copy(reverberant, reverberant + n, early);
    return d;
}

std::vector<float> take_channel(const float *interleaved, std::size_t frames, int channels, int channel) {
    if (channels < 1 || channel < 0 || channel >= channels)
        throw BadValue("channel " + std::to_string(channel) + " is not one of the " + std::to_string(channels) +
                       " channels (counted from 0)");
    std::vector<float> out(frames);
    const auto c = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < frames; ++i) out[i] = interleaved[i * c + static_cast<std::size_t>(channel)];
    return out;
}

}  // namespace vantor
