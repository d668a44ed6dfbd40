// Classic short-time objective intelligibility (Taal et al., 2010/2011), the
// way pystoi computes it: Octave-compatible polyphase resampling to 10 kHz,
// removal of frames more than 40 dB below the loudest clean frame, a 256-point
// Hann STFT (512-point transform, hop 128), 15 one-third-octave bands from
// 150 Hz, and correlations over 30-frame segments with clipping at -15 dB SDR.
#include "fft.h"
#include "measures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTOR_X86_DISPATCH 1
#endif

namespace vantor::scorena {

namespace {

constexpr long kFs = 10000;
constexpr std::size_t kFrame = 256, kHop = 128, kNfft = 512, kBands = 15, kSegment = 30;
constexpr double kMinFreq = 150.0, kBeta = -15.0, kDynRange = 40.0;
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kPi = 3.14159265358979323846;

// Dot product of a multiple of 4 values in eight independent sums, so that
// no sum waits on the one before it.
inline double dot(const double *a, const double *b, std::size_t n) {
    double acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
    for (; i < n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) acc[k] += a[i + k] * b[i + k];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// numpy's hanning(M + 2)[1:-1]: a Hann window without its zero end points.
const std::vector<double> &hann_inner() {
    static const std::vector<double> w = [] {
        std::vector<double> v(kFrame);
        const double m = static_cast<double>(kFrame + 2);
        for (std::size_t i = 0; i < kFrame; ++i) v[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i + 1) / (m - 1));
        return v;
    }();
    return w;
}

// [low, high) transform bins of each band, matched to the nearest bin.
struct Bands {
    std::size_t lo[kBands], hi[kBands];
};

const Bands &third_octave_bands() {
    static const Bands b = [] {
        Bands out{};
        const std::size_t nbins = kNfft / 2 + 1;
        std::vector<double> f(nbins);
        const double step = double(kFs) / double(kNfft);
        for (std::size_t i = 0; i < nbins; ++i) f[i] = double(i) * step;
        auto nearest = [&](double target) {
            std::size_t best = 0;
            double best_d = std::numeric_limits<double>::infinity();
            for (std::size_t i = 0; i < nbins; ++i) {
                double d = (f[i] - target) * (f[i] - target);
                if (d < best_d) {  // the first of equals wins
                    best_d = d;
                    best = i;
                }
            }
            return best;
        };
        for (std::size_t k = 0; k < kBands; ++k) {
            double lo = kMinFreq * std::pow(2.0, (2.0 * double(k) - 1.0) / 6.0);
            double hi = kMinFreq * std::pow(2.0, (2.0 * double(k) + 1.0) / 6.0);
            out.lo[k] = nearest(lo);
            out.hi[k] = nearest(hi);
        }
        return out;
    }();
    return b;
}

// The Octave-compatible anti-aliasing filter for fs -> 10 kHz, laid out as
// polyphase branches of equal length (reversed, so each output sample is one
// contiguous dot product).
struct Polyphase {
    long up = 1, down = 1;
    long half_len = 0;
    long pre_remove = 0;
    std::size_t taps = 0;        // branch length
    std::vector<double> branch;  // up * taps, branch p at p * taps
};

double bessel_i0(double x) { return std::cyl_bessel_i(0.0, x); }

std::shared_ptr<const Polyphase> make_polyphase(long fs) {
    long p = kFs, q = fs;
    long g = std::gcd(p, q);
    if (g > 1) {
        p /= g;
        q /= g;
    }
    const double pd = double(p), qd = double(q);
    const double log10_rejection = -3.0;
    const double stopband = 1.0 / (2.0 * std::max(pd, qd));
    const double roll_off = stopband / 10.0;
    const double rejection_db = -20.0 * log10_rejection;
    const long L = static_cast<long>(std::ceil((rejection_db - 8.0) / (28.714 * roll_off)));
    double beta = 0.0;
    if (rejection_db >= 21.0 && rejection_db <= 50.0)
        beta = 0.5842 * std::pow(rejection_db - 21.0, 0.4) + 0.07886 * (rejection_db - 21.0);
    else if (rejection_db > 50.0)
        beta = 0.1102 * (rejection_db - 8.7);

    const std::size_t len = static_cast<std::size_t>(2 * L + 1);
    std::vector<double> h(len);
    const double alpha = double(len - 1) / 2.0;
    const double i0_beta = bessel_i0(beta);
    for (std::size_t i = 0; i < len; ++i) {
        double t = double(long(i) - L);
        double x = 2.0 * stopband * t;
        double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        double ideal = 2.0 * pd * stopband * sinc;
        double r = (double(i) - alpha) / alpha;
        double kaiser = bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta;
        h[i] = kaiser * ideal;
    }
    const double sum = std::accumulate(h.begin(), h.end(), 0.0);
    for (double &v : h) v = v / sum * pd;  // normalised window, times the up factor

    auto pp = std::make_shared<Polyphase>();
    pp->up = p;
    pp->down = q;
    pp->half_len = L;
    const long pre_pad = q - L % q;
    pp->pre_remove = (L + pre_pad) / q;
    // Padded filter hp[k] = h[k - pre_pad]; output m takes
    // sum_j hp[t - j*up] x[j] with t = (m + pre_remove) * down.
    const long hlen = pre_pad + long(len);
    std::size_t taps = static_cast<std::size_t>((hlen + p - 1) / p);
    taps = (taps + 3) / 4 * 4;  // zero taps in front fill the last vector
    pp->taps = taps;
    pp->branch.assign(static_cast<std::size_t>(p) * taps, 0.0);
    for (long ph = 0; ph < p; ++ph) {
        double *b = &pp->branch[static_cast<std::size_t>(ph) * taps];
        for (std::size_t k = 0; k < taps; ++k) {
            long idx = ph + long(k) * p - pre_pad;
            double v = (idx >= 0 && idx < long(len)) ? h[static_cast<std::size_t>(idx)] : 0.0;
            b[taps - 1 - k] = v;  // reversed: input index rises with position
        }
    }
    return pp;
}

std::shared_ptr<const Polyphase> polyphase_for(long fs) {
    static std::mutex m;
    static std::map<long, std::shared_ptr<const Polyphase>> cache;
    {
        std::lock_guard<std::mutex> lock(m);
        auto it = cache.find(fs);
        if (it != cache.end()) return it->second;
    }
    auto pp = make_polyphase(fs);  // long filters take a while: built unlocked
    std::lock_guard<std::mutex> lock(m);
    return cache.emplace(fs, pp).first->second;
}

std::size_t resampled_frames(std::size_t n, long fs) {
    if (fs == kFs) return n;
    long g = std::gcd(long(kFs), fs);
    std::size_t up = std::size_t(kFs / g), down = std::size_t(fs / g);
    std::size_t out = n * up;
    return out / down + (out % down ? 1 : 0);
}

// x windowed, frames [start, start + 256).
inline __attribute__((always_inline)) void windowed(const double *x, std::size_t start, double *out) {
    const auto &w = hann_inner();
    for (std::size_t i = 0; i < kFrame; ++i) out[i] = w[i] * x[start + i];
}

[[noreturn]] void axis_error() { throw MeasureError(Fault::Axis, "axis 1 is out of bounds for array of dimension 1"); }

std::string shape_text(const std::vector<std::size_t> &shape) {
    if (shape.size() == 1) return "(" + std::to_string(shape[0]) + ",)";
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
}

// ---------------------------------------------------------- resampling

// The first input sample that output m's branch meets.
inline long first_input(const Polyphase &pp, std::size_t m) {
    return ((long(m) + pp.pre_remove) * pp.down) / pp.up - (long(pp.taps) - 1);
}

// Outputs [from, to) of every signal, one dot product each; inputs must be in
// bounds for all of them.
void polyphase_plain(const Polyphase &pp, const double *const *x, double *const *out, int count, std::size_t from,
                     std::size_t to) {
    const long up = pp.up, down = pp.down, taps = long(pp.taps);
    for (std::size_t m = from; m < to; ++m) {
        const long t = (long(m) + pp.pre_remove) * down;
        const long ph = t % up, first = t / up - (taps - 1);
        const double *br = &pp.branch[std::size_t(ph * taps)];
        for (int s = 0; s < count; ++s) out[s][m] = dot(br, x[s] + first, std::size_t(taps));
    }
}

// Outputs near the ends, where the branch hangs over the signal: the samples
// beyond it count as zeros.
void polyphase_edge(const Polyphase &pp, const double *const *x, double *const *out, int count, std::size_t n,
                    std::size_t from, std::size_t to) {
    const long up = pp.up, down = pp.down, taps = long(pp.taps);
    for (std::size_t m = from; m < to; ++m) {
        const long t = (long(m) + pp.pre_remove) * down;
        const long ph = t % up, first = t / up - (taps - 1);
        const double *br = &pp.branch[std::size_t(ph * taps)];
        const long lo = std::max(0L, -first), hi = std::min(taps, long(n) - first);
        for (int s = 0; s < count; ++s) {
            double acc = 0.0;
            for (long i = lo; i < hi; ++i) acc += br[i] * x[s][first + i];
            out[s][m] = acc;
        }
    }
}

#ifdef VANTOR_X86_DISPATCH
// Outputs m, m+up, m+2up, ... share a branch and read inputs `down` apart:
// each branch load feeds several outputs of up to three signals, which keeps
// the FMA units busy instead of waiting on loads.
template <int S>
__attribute__((target("avx2,fma"))) void polyphase_avx2(const Polyphase &pp, const double *const *x, double *const *out,
                                                        std::size_t from, std::size_t to) {
    constexpr int G = S == 3 ? 4 : 6;  // accumulators and the branch fit the 16 vector registers
    const long up = pp.up, down = pp.down, taps = long(pp.taps);
    const std::size_t block = std::size_t(G * up);
    std::size_t m0 = from;
    for (; m0 + block <= to; m0 += block) {
        for (long r = 0; r < up; ++r) {
            const std::size_t m = m0 + std::size_t(r);
            const long t = (long(m) + pp.pre_remove) * down;
            const long ph = t % up, first = t / up - (taps - 1);
            const double *br = &pp.branch[std::size_t(ph * taps)];
            __m256d acc[G][S];
            for (int g = 0; g < G; ++g)
                for (int s = 0; s < S; ++s) acc[g][s] = _mm256_setzero_pd();
            for (long i = 0; i < taps; i += 4) {
                const __m256d b = _mm256_loadu_pd(br + i);
                for (int g = 0; g < G; ++g)
                    for (int s = 0; s < S; ++s)
                        acc[g][s] = _mm256_fmadd_pd(b, _mm256_loadu_pd(x[s] + first + g * down + i), acc[g][s]);
            }
            for (int g = 0; g < G; ++g)
                for (int s = 0; s < S; ++s) {
                    const __m128d lo = _mm256_castpd256_pd128(acc[g][s]), hi = _mm256_extractf128_pd(acc[g][s], 1);
                    const __m128d pair = _mm_add_pd(lo, hi);
                    out[s][m + std::size_t(g * up)] = _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
                }
        }
    }
    polyphase_plain(pp, x, out, S, m0, to);
}
#endif

// Per-thread scratch reused from call to call: signals of a few seconds would
// otherwise be fresh page-faulting allocations every time.
struct Scratch {
    std::vector<double> resampled[3], rebuilt;
};
Scratch &scratch() {
    static thread_local Scratch s;
    return s;
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Resamples `count` (1 to 3) signals of n samples at fs to 10 kHz into
// out[0..count), computing only the output samples in `only` (sorted,
// disjoint [from, to) runs) when given; the others are left unset.
void resample_many(const double *const *in, int count, std::size_t n, long fs, std::vector<double> *out,
                   const Ranges *only = nullptr) {
    if (fs == kFs) {
        for (int s = 0; s < count; ++s) out[s].assign(in[s], in[s] + n);
        return;
    }
    auto pp = polyphase_for(fs);
    const std::size_t n_out = resampled_frames(n, fs);
    double *os[3];
    for (int s = 0; s < count; ++s) {
        out[s].resize(n_out);
        os[s] = out[s].data();
    }
    // Outputs whose branch lies wholly inside the signal form one run [lo, hi).
    std::size_t lo = 0, hi = n_out;
    while (lo < n_out && first_input(*pp, lo) < 0) ++lo;
    while (hi > lo && first_input(*pp, hi - 1) + long(pp->taps) > long(n)) --hi;
    auto inner = [&](std::size_t from, std::size_t to) {
#ifdef VANTOR_X86_DISPATCH
        static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        if (wide) {
            if (count == 1)
                polyphase_avx2<1>(*pp, in, os, from, to);
            else if (count == 2)
                polyphase_avx2<2>(*pp, in, os, from, to);
            else
                polyphase_avx2<3>(*pp, in, os, from, to);
            return;
        }
#endif
        polyphase_plain(*pp, in, os, count, from, to);
    };
    const Ranges all{{0, n_out}};
    for (auto [from, to] : only ? *only : all) {
        to = std::min(to, n_out);
        if (from >= to) continue;
        const std::size_t a = std::clamp(lo, from, to), b = std::clamp(hi, a, to);
        polyphase_edge(*pp, in, os, count, n, from, a);
        inner(a, b);
        polyphase_edge(*pp, in, os, count, n, b, to);
    }
}

// ------------------------------------------------------------ the measure

// Band envelopes (bands x frames, band-major, rows `stride` long and padded
// with ones that only spare vector lanes read) of the first `frames` STFT
// frames of a silence-free signal.
void band_envelopes(const std::vector<double> &sig, std::size_t frames, std::size_t stride, std::vector<double> &tob) {
    const auto &bands = third_octave_bands();
    RealFft<double> fft(kNfft);
    double *in = fft.signal();
    const std::complex<double> *out = fft.spectrum();
    double power[kNfft / 2 + 1];
    tob.assign(kBands * stride, 1.0);
    for (std::size_t t = 0; t < frames; ++t) {
        windowed(sig.data(), t * kHop, in);
        for (std::size_t i = kFrame; i < kNfft; ++i) in[i] = 0.0;
        fft.forward();
        for (std::size_t k = 0; k <= kNfft / 2; ++k) power[k] = std::norm(out[k]);
        for (std::size_t b = 0; b < kBands; ++b) {
            double s = 0.0;
            for (std::size_t k = bands.lo[b]; k < bands.hi[b]; ++k) s += power[k];
            tob[b * stride + t] = std::sqrt(s);
        }
    }
}

// What the clean signal alone decides: which frames are speech, and its
// band envelopes over them. Shared by every degraded signal it is compared with.
struct CleanSide {
    std::vector<std::size_t> kept;  // frames within 40 dB of the loudest
    bool too_few = false;           // fewer than 30 STFT frames remain
    std::size_t T = 0, stride = 0;
    std::vector<double> env;
};

// The signal rebuilt from the kept windowed frames (hop 128).
const std::vector<double> &overlap_add(const std::vector<double> &x, const std::vector<std::size_t> &kept) {
    std::vector<double> &out = scratch().rebuilt;
    out.assign((kept.size() - 1) * kHop + kFrame, 0.0);
    double buf[kFrame];
    for (std::size_t j = 0; j < kept.size(); ++j) {
        windowed(x.data(), kept[j] * kHop, buf);
        for (std::size_t i = 0; i < kFrame; ++i) out[j * kHop + i] += buf[i];
    }
    return out;
}

CleanSide clean_side(const std::vector<double> &x) {
    const std::size_t len = x.size();
    if (len <= kFrame) axis_error();  // no frame at all to judge silence by
    const std::size_t nframes = (len - kFrame + kHop - 1) / kHop;
    std::vector<double> energy(nframes);
    double buf[kFrame];
    for (std::size_t f = 0; f < nframes; ++f) {
        windowed(x.data(), f * kHop, buf);
        double lane[8] = {};
        for (std::size_t i = 0; i < kFrame; i += 8)
            for (std::size_t k = 0; k < 8; ++k) lane[k] += buf[i + k] * buf[i + k];
        const double s = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
        energy[f] = 20.0 * std::log10(std::sqrt(s) + kEps);
    }
    // A not-a-number energy makes the maximum not-a-number and keeps nothing.
    double top = -std::numeric_limits<double>::infinity();
    bool has_nan = false;
    for (double e : energy) {
        if (std::isnan(e)) has_nan = true;
        top = std::max(top, e);
    }
    CleanSide c;
    if (!has_nan)
        for (std::size_t f = 0; f < nframes; ++f)
            if ((top - kDynRange - energy[f]) < 0) c.kept.push_back(f);
    const std::size_t K = c.kept.size();
    if (K == 0 || K - 1 < kSegment) {
        c.too_few = true;
        return c;
    }
    c.T = K - 1;
    c.stride = c.T + 8;
    band_envelopes(overlap_add(x, c.kept), c.T, c.stride, c.env);
    return c;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double
classic_score(const CleanSide &c, const std::vector<double> &yt) {
    const std::size_t T = c.T, stride = c.stride;
    const std::vector<double> &xt = c.env;

    const double clip = 1.0 + std::pow(10.0, -kBeta / 20.0);
    const std::size_t J = T - kSegment + 1;
    // Segments j .. j+7 of one band side by side: every lane does the same
    // arithmetic on its own segment, so the loops vectorise without changing
    // any sum's order.
    constexpr std::size_t W = 8;
    double total = 0.0;
    double yv[kSegment][W], xv[kSegment][W];
    for (std::size_t b = 0; b < kBands; ++b) {
        const double *xb = &xt[b * stride];
        const double *yb = &yt[b * stride];
        for (std::size_t j0 = 0; j0 < J; j0 += W) {
            const std::size_t lanes = std::min(W, J - j0);
            // Row i of the lanes: frames j0+i .. j0+i+7 (spare lanes read the padding).
            auto xr = [&](std::size_t i, std::size_t l) { return xb[j0 + i + l]; };
            auto yr = [&](std::size_t i, std::size_t l) { return yb[j0 + i + l]; };
            double xn[W] = {}, yn[W] = {};
            for (std::size_t i = 0; i < kSegment; ++i)
                for (std::size_t l = 0; l < W; ++l) {
                    xn[l] += xr(i, l) * xr(i, l);
                    yn[l] += yr(i, l) * yr(i, l);
                }
            double alpha[W], ym[W] = {}, xm[W] = {};
            for (std::size_t l = 0; l < W; ++l) alpha[l] = std::sqrt(xn[l]) / (std::sqrt(yn[l]) + kEps);
            for (std::size_t i = 0; i < kSegment; ++i)
                for (std::size_t l = 0; l < W; ++l) {
                    const double scaled = yr(i, l) * alpha[l], cap = xr(i, l) * clip;
                    yv[i][l] = cap < scaled ? cap : scaled;
                    ym[l] += yv[i][l];
                    xm[l] += xr(i, l);
                }
            for (std::size_t l = 0; l < W; ++l) {
                ym[l] /= double(kSegment);
                xm[l] /= double(kSegment);
            }
            double y2[W] = {}, x2[W] = {}, xy[W] = {};
            for (std::size_t i = 0; i < kSegment; ++i)
                for (std::size_t l = 0; l < W; ++l) {
                    yv[i][l] -= ym[l];
                    xv[i][l] = xr(i, l) - xm[l];
                    y2[l] += yv[i][l] * yv[i][l];
                    x2[l] += xv[i][l] * xv[i][l];
                    xy[l] += yv[i][l] * xv[i][l];
                }
            for (std::size_t l = 0; l < lanes; ++l)
                total += xy[l] / ((std::sqrt(y2[l]) + kEps) * (std::sqrt(x2[l]) + kEps));
        }
    }
    return total / double(J * kBands);
}

// One 30-frame segment of band envelopes, rows (bands) and then columns
// (frames) brought to zero mean and unit norm, as extended STOI defines it.
// A row or column with no variation stays zero rather than dividing by zero.
void normalise_segment(const double *env, std::size_t stride, std::size_t j, double (&out)[kBands][kSegment]) {
    for (std::size_t b = 0; b < kBands; ++b) {
        const double *row = env + b * stride + j;
        double m = 0.0;
        for (std::size_t i = 0; i < kSegment; ++i) m += row[i];
        m /= double(kSegment);
        double ss = 0.0;
        for (std::size_t i = 0; i < kSegment; ++i) {
            out[b][i] = row[i] - m;
            ss += out[b][i] * out[b][i];
        }
        const double inv = ss > 0.0 ? 1.0 / std::sqrt(ss) : 0.0;
        for (std::size_t i = 0; i < kSegment; ++i) out[b][i] *= inv;
    }
    for (std::size_t i = 0; i < kSegment; ++i) {
        double m = 0.0;
        for (std::size_t b = 0; b < kBands; ++b) m += out[b][i];
        m /= double(kBands);
        double ss = 0.0;
        for (std::size_t b = 0; b < kBands; ++b) {
            out[b][i] -= m;
            ss += out[b][i] * out[b][i];
        }
        const double inv = ss > 0.0 ? 1.0 / std::sqrt(ss) : 0.0;
        for (std::size_t b = 0; b < kBands; ++b) out[b][i] *= inv;
    }
}

// Extended STOI (Jensen and Taal, 2016): the mean correlation of the
// normalised segments.
double extended_score(const CleanSide &c, const std::vector<double> &yt) {
    const std::size_t J = c.T - kSegment + 1;
    double xs[kBands][kSegment], ys[kBands][kSegment];
    double total = 0.0;
    for (std::size_t j = 0; j < J; ++j) {
        normalise_segment(c.env.data(), c.stride, j, xs);
        normalise_segment(yt.data(), c.stride, j, ys);
        double d = 0.0;
        for (std::size_t b = 0; b < kBands; ++b)
            for (std::size_t i = 0; i < kSegment; ++i) d += xs[b][i] * ys[b][i];
        total += d / double(kSegment);
    }
    return total / double(J);
}

// The degraded signal's band envelopes over the clean signal's speech frames.
std::vector<double> degraded_envelopes(const CleanSide &c, const std::vector<double> &y) {
    std::vector<double> yt;
    band_envelopes(overlap_add(y, c.kept), c.T, c.stride, yt);
    return yt;
}

double degraded_score(const CleanSide &c, const std::vector<double> &y, StoiNotes *notes, bool extended = false) {
    if (c.too_few) {
        if (notes) notes->too_few_frames = true;
        return 1e-5;
    }
    const std::vector<double> yt = degraded_envelopes(c, y);
    return extended ? extended_score(c, yt) : classic_score(c, yt);
}

// The 10 kHz samples the kept frames cover, as merged runs.
Ranges kept_samples(const CleanSide &c) {
    Ranges runs;
    for (std::size_t f : c.kept) {
        const std::size_t a = f * kHop, b = a + kFrame;
        if (!runs.empty() && a <= runs.back().second)
            runs.back().second = std::max(runs.back().second, b);
        else
            runs.emplace_back(a, b);
    }
    return runs;
}

std::vector<std::size_t> shape_of(const StoredWave &w) {
    return w.ndim() == 1 ? std::vector<std::size_t>{w.frames}
                         : std::vector<std::size_t>{w.frames, std::size_t(w.channels)};
}

}  // namespace

std::vector<double> resample_to_10k(const double *x, std::size_t n, long fs) {
    const double *in[1] = {x};
    std::vector<double> out;
    resample_many(in, 1, n, fs, &out);
    return out;
}

double stoi(const double *clean, const double *degraded, const std::vector<std::size_t> &cs,
            const std::vector<std::size_t> &ds, long fs, StoiNotes *notes, bool extended) {
    if (cs != ds)
        throw MeasureError(Fault::General,
                           "x and y should have the same length,found " + shape_text(cs) + " and " + shape_text(ds));
    if (fs < 1) throw MeasureError(Fault::Value, "up and down must be >= 1");
    if (cs.size() == 2) {
        // Frames of several channels meet a one-channel window: the array
        // arithmetic fails once there is a frame to window.
        std::size_t len = resampled_frames(cs[0], fs);
        if (len <= kFrame) axis_error();
        throw MeasureError(Fault::Value, "operands could not be broadcast together with shapes (256,) (256," +
                                             std::to_string(cs[1]) + ") ");
    }
    std::vector<double> *r = scratch().resampled;
    const double *in_clean[1] = {clean}, *in_degraded[1] = {degraded};
    resample_many(in_clean, 1, cs[0], fs, &r[0]);
    const CleanSide c = clean_side(r[0]);
    if (!c.too_few) {
        // Only the speech frames of the degraded signal are ever looked at.
        const Ranges needed = kept_samples(c);
        resample_many(in_degraded, 1, cs[0], fs, &r[1], &needed);
    }
    return degraded_score(c, r[1], notes, extended);
}

double stoi(const StoredWave &clean, const StoredWave &degraded, long fs, StoiNotes *notes) {
    return stoi(clean.data.data(), degraded.data.data(), shape_of(clean), shape_of(degraded), fs, notes);
}

std::pair<double, double> stoi_pair(const StoredWave &clean, const StoredWave &noisy, const StoredWave &enhanced,
                                    long fs, StoiNotes notes[2]) {
    const auto cs = shape_of(clean);
    if (cs.size() != 1 || cs != shape_of(noisy) || cs != shape_of(enhanced) || fs < 1) {
        // Anything unusual: measure one after the other, failing where that fails.
        double b = stoi(clean, noisy, fs, &notes[0]);
        return {b, stoi(clean, enhanced, fs, &notes[1])};
    }
    std::vector<double> *r = scratch().resampled;
    const double *in_clean[1] = {clean.data.data()}, *in_degraded[2] = {noisy.data.data(), enhanced.data.data()};
    resample_many(in_clean, 1, clean.frames, fs, &r[0]);
    const CleanSide c = clean_side(r[0]);
    if (!c.too_few) {
        const Ranges needed = kept_samples(c);
        resample_many(in_degraded, 2, clean.frames, fs, &r[1], &needed);
    }
    double b = degraded_score(c, r[1], &notes[0]);
    return {b, degraded_score(c, r[2], &notes[1])};
}

std::vector<StoiCells> stoi_set(const double *clean, const std::vector<const double *> &degraded, std::size_t n,
                                long fs, bool classic, bool extended) {
    std::vector<StoiCells> out(degraded.size());
    auto all_fail = [&](const std::string &why) {
        for (auto &o : out) o.reason = why;
        return out;
    };
    if (fs < 1) return all_fail("sample rate below 1 Hz");
    if (resampled_frames(n, fs) <= kFrame)
        return all_fail("too short: " + std::to_string(n) + " samples at " + std::to_string(fs) +
                        " Hz (STOI needs more than 25.6 ms)");
    std::vector<double> *r = scratch().resampled;
    const double *in_clean[1] = {clean};
    resample_many(in_clean, 1, n, fs, &r[0]);
    const CleanSide c = clean_side(r[0]);
    if (c.too_few) return all_fail("no speech: fewer than 30 frames of the reference within 40 dB of its loudest");
    const Ranges needed = kept_samples(c);
    for (std::size_t k = 0; k < degraded.size(); k += 2) {
        const int count = degraded.size() - k >= 2 ? 2 : 1;
        const double *in[2] = {degraded[k], count == 2 ? degraded[k + 1] : nullptr};
        resample_many(in, count, n, fs, &r[1], &needed);
        for (int s = 0; s < count; ++s) {
            const std::vector<double> yt = degraded_envelopes(c, r[1 + s]);
            if (classic) out[k + s].classic = classic_score(c, yt);
            if (extended) out[k + s].extended = extended_score(c, yt);
        }
    }
    return out;
}

}  // namespace vantor::scorena
