#include "lsd.h"

#include "lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fftw3.h>

namespace vantor::scorena {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kEps = 1e-8;

// Floats from FFTW's allocator, aligned as its plans expect.
struct Buffer {
    float *p;
    explicit Buffer(std::size_t n) : p(fftwf_alloc_real(n)) {
        if (!p) throw std::bad_alloc();
    }
    ~Buffer() { fftwf_free(p); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

// ln x on eight float lanes, for normal positive x (NaN and +inf pass
// through), within a few float ulp: x = 2^k m with m in [sqrt(1/2),
// sqrt(2)), ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172, whose odd
// series is exact to float precision after five terms.
__attribute__((always_inline)) inline f32x8 log_lanes(f32x8 x) {
    constexpr std::int32_t kHalfRoot2 = 0x3f3504f3;
    const i32x8 u = std::bit_cast<i32x8>(x) + (0x3f800000 - kHalfRoot2);
    const f32x8 k = __builtin_convertvector((u >> 23) - 127, f32x8);
    const f32x8 m = std::bit_cast<f32x8>((u & 0x007fffff) + kHalfRoot2);
    const f32x8 s = (m - 1.0f) / (m + 1.0f);
    const f32x8 z = s * s;
    const f32x8 p = ((z * (1.0f / 9) + 1.0f / 7) * z + 1.0f / 5) * z + 1.0f / 3;
    // ln 2 split so that k ln2_hi is exact for every exponent.
    const f32x8 r = k * 0.693145751953125f + ((2.0f * s + 2.0f * s * (z * p)) + k * 1.428606765330187e-06f);
    return x <= std::numeric_limits<float>::max() ? r : x;
}

// d = ln(nx / (sqrt(ny) + eps)^2 + eps) on eight lanes. (Inlined wherever
// used: the clones pass 32-byte vectors differently.)
__attribute__((always_inline)) inline f32x8 log_ratio_lanes(f32x8 nx, f32x8 ny) {
    const float eps = float(kEps);
    f32x8 y;
    for (int j = 0; j < 8; ++j) y[j] = std::sqrt(ny[j]);
    y += eps;
    return log_lanes(nx / (y * y) + eps);
}

// The two power spectra of one transform of z = a + i b (a and b real) at
// bins k .. k + 3 (0 < k, k + 3 < size): A_k = (Z_k + conj Z_{N-k}) / 2 and
// B_k = (Z_k - conj Z_{N-k}) / 2i, so |A_k|^2 = |Z_k + conj Z_{N-k}|^2 / 4
// and |B_k|^2 = |Z_k - conj Z_{N-k}|^2 / 4.
__attribute__((always_inline)) inline void powers4(const float *z, std::size_t k, std::size_t size, f32x4 &pa,
                                                   f32x4 &pb) {
    const f32x8 zk = load<f32x8>(z + 2 * k);
    const f32x8 back = load<f32x8>(z + 2 * (size - k - 3));
    // conj Z_{N-k}, ..., conj Z_{N-k-3}: the four in reverse, imaginary parts negated.
    const f32x8 flip = {1, -1, 1, -1, 1, -1, 1, -1};
    const f32x8 zm = __builtin_shufflevector(back, back, 6, 7, 4, 5, 2, 3, 0, 1) * flip;
    const f32x8 s = zk + zm, d = zk - zm;
    const f32x8 s2 = s * s, d2 = d * d;
    pa = 0.25f * (__builtin_shufflevector(s2, s2, 0, 2, 4, 6) + __builtin_shufflevector(s2, s2, 1, 3, 5, 7));
    pb = 0.25f * (__builtin_shufflevector(d2, d2, 0, 2, 4, 6) + __builtin_shufflevector(d2, d2, 1, 3, 5, 7));
}

// sum_k d_k^2 over the bins 0 .. size / 2 of one frame's transform z (see
// powers4), d_k = ln(|A_k|^2 / (|B_k| + eps)^2 + eps): the logs on float
// lanes, their squares summed in double.
__attribute__((target_clones("avx2", "default"))) double frame_sum(const float *z, std::size_t size) {
    const std::size_t bins = size / 2 + 1;
    f64x4 lo = {0, 0, 0, 0}, hi = {0, 0, 0, 0};
    std::size_t k = 1;
    for (; k + 8 <= bins && k + 7 + 3 < size; k += 8) {
        f32x4 a0, b0, a1, b1;
        powers4(z, k, size, a0, b0);
        powers4(z, k + 4, size, a1, b1);
        const f32x8 d = log_ratio_lanes(__builtin_shufflevector(a0, a1, 0, 1, 2, 3, 4, 5, 6, 7),
                                        __builtin_shufflevector(b0, b1, 0, 1, 2, 3, 4, 5, 6, 7));
        const f64x4 d0 = __builtin_convertvector(__builtin_shufflevector(d, d, 0, 1, 2, 3), f64x4);
        const f64x4 d1 = __builtin_convertvector(__builtin_shufflevector(d, d, 4, 5, 6, 7), f64x4);
        lo += d0 * d0;
        hi += d1 * d1;
    }
    // Bin 0 and the bins left over, a lane each.
    double rest = 0;
    auto one = [&](std::size_t j, f32x8 &pa, f32x8 &pb, int lane) {
        const std::size_t m = j ? size - j : 0;
        const float re = z[2 * j], im = z[2 * j + 1], mre = z[2 * m], mim = -z[2 * m + 1];
        const float ar = re + mre, ai = im + mim, br = re - mre, bi = im - mim;
        pa[lane] = 0.25f * (ar * ar + ai * ai);
        pb[lane] = 0.25f * (br * br + bi * bi);
    };
    // At most nine: the loop stops with fewer than eight bins to go, or (at
    // sizes below 7) with four bins in all.
    std::size_t left[16] = {0}, n_left = 1;
    for (; k < bins; ++k) left[n_left++] = k;
    for (std::size_t at = 0; at < n_left; at += 8) {
        f32x8 pa = {}, pb = {};
        const std::size_t count = std::min<std::size_t>(8, n_left - at);
        for (std::size_t j = 0; j < count; ++j) one(left[at + j], pa, pb, int(j));
        const f32x8 d = log_ratio_lanes(pa, pb);
        for (std::size_t j = 0; j < count; ++j) rest += double(d[j]) * double(d[j]);
    }
    return ((lo[0] + lo[1]) + (lo[2] + lo[3])) + ((hi[0] + hi[1]) + (hi[2] + hi[3])) + rest;
}

// sum x y and sum y^2 in four lanes each.
__attribute__((target_clones("avx2", "default"))) void dots(const double *x, const double *y, std::size_t n, double &xy,
                                                            double &yy) {
    f64x4 a = {0, 0, 0, 0}, b = {0, 0, 0, 0}, c = {0, 0, 0, 0}, d = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const f64x4 x0 = load<f64x4>(x + i), x1 = load<f64x4>(x + i + 4);
        const f64x4 y0 = load<f64x4>(y + i), y1 = load<f64x4>(y + i + 4);
        a += x0 * y0;
        b += x1 * y1;
        c += y0 * y0;
        d += y1 * y1;
    }
    a += b;
    c += d;
    xy = (a[0] + a[1]) + (a[2] + a[3]);
    yy = (c[0] + c[1]) + (c[2] + c[3]);
    for (; i < n; ++i) {
        xy += x[i] * y[i];
        yy += y[i] * y[i];
    }
}

// z = w x + i w (g y) over one frame, interleaved.
__attribute__((target_clones("avx2", "default"))) void window_pair(const double *w, const double *x, const double *y,
                                                                   double g, std::size_t size, float *z) {
    std::size_t k = 0;
    for (; k + 4 <= size; k += 4) {
        const f64x4 wk = load<f64x4>(w + k);
        const f32x4 a = __builtin_convertvector(wk * load<f64x4>(x + k), f32x4);
        const f32x4 b = __builtin_convertvector(wk * (g * load<f64x4>(y + k)), f32x4);
        const f32x8 v = __builtin_shufflevector(a, b, 0, 4, 1, 5, 2, 6, 3, 7);
        std::memcpy(z + 2 * k, &v, sizeof v);
    }
    for (; k < size; ++k) {
        z[2 * k] = float(w[k] * x[k]);
        z[2 * k + 1] = float(w[k] * (g * y[k]));
    }
}

// The process-wide single-precision complex forward plan of one size, made
// once with FFTW_ESTIMATE (the same algorithm on every run).
fftwf_plan complex_plan(std::size_t n) {
    static std::mutex lock;
    static std::map<std::size_t, fftwf_plan> plans;
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
    std::lock_guard<std::mutex> guard(lock);
    auto it = plans.find(n);
    if (it != plans.end()) return it->second;
    Buffer in(2 * n), out(2 * n);
    fftwf_plan p = fftwf_plan_dft_1d(int(n), reinterpret_cast<fftwf_complex *>(in.p),
                                     reinterpret_cast<fftwf_complex *>(out.p), FFTW_FORWARD, FFTW_ESTIMATE);
    if (!p) throw std::runtime_error("FFTW could not plan a transform of size " + std::to_string(n));
    plans.emplace(n, p);
    return p;
}

}  // namespace

double log_spectral_distance(const double *reference, const double *enhanced, std::size_t n, long fs) {
    if (fs <= 0) throw BadValue("rate must be positive, got " + std::to_string(fs));
    if (n == 0) throw BadValue("log-spectral distance of empty signals");
    // The same products as the published code, so odd rates truncate alike.
    const std::size_t size = std::size_t(double(fs) * 0.032);
    const std::size_t hop = std::size_t(double(fs) * 0.016);
    if (size < 2 || hop < 1) throw BadValue("rate " + std::to_string(fs) + " Hz is too low for 32 ms frames");

    double cross = 0, energy = 0;
    dots(reference, enhanced, n, cross, energy);
    const double gain = cross / (energy + kEps);

    std::vector<double> window(size);
    for (std::size_t k = 0; k < size; ++k) window[k] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(k) / double(size));

    // Centred frames: frame t covers samples t hop - size / 2 onwards, zeros
    // outside the signal.
    const std::size_t pad = size / 2;
    const std::size_t frames = 1 + (n + 2 * pad - size) / hop;
    const std::size_t bins = size / 2 + 1;
    // Each frame's two signals go through one single-precision complex
    // transform, the reference as its real part and the scaled enhanced signal
    // as its imaginary part: one transform where two real ones would take
    // twice as long, and single precision's relative 1e-7 is far below the
    // two decimals an LSD is reported to.
    const fftwf_plan plan = complex_plan(size);
    Buffer z(2 * size), spectrum(2 * size);
    double total = 0.0;
    for (std::size_t t = 0; t < frames; ++t) {
        const std::ptrdiff_t start = std::ptrdiff_t(t * hop) - std::ptrdiff_t(pad);
        if (start >= 0 && std::size_t(start) + size <= n) {
            window_pair(window.data(), reference + start, enhanced + start, gain, size, z.p);
        } else {
            for (std::size_t k = 0; k < size; ++k) {
                const std::ptrdiff_t at = start + std::ptrdiff_t(k);
                const bool inside = at >= 0 && at < std::ptrdiff_t(n);
                z.p[2 * k] = inside ? float(window[k] * reference[at]) : 0.0f;
                z.p[2 * k + 1] = inside ? float(window[k] * (gain * enhanced[at])) : 0.0f;
            }
        }
        fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex *>(z.p), reinterpret_cast<fftwf_complex *>(spectrum.p));
        total += std::sqrt(frame_sum(spectrum.p, size) / double(bins));
    }
    return total / double(frames);
}

}  // namespace vantor::scorena
