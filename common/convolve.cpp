#include "convolve.h"

#include "errors.h"
#include "fft.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantor {

namespace {

std::size_t convolution_partition(std::size_t m) {
    // Small power-of-two transforms: FFTW's fastest per sample (4096 real
    // points: about 1.3 ns a sample each way, against 2 to 2.9 ns from 8192
    // up to 16384), and their buffers stay in the core's cache. For a 0.5 s
    // RIR at 16 kHz and 3 s of speech the reverberant and early targets
    // together take 0.67 ms in partitions of 2048, against 0.75 ms in
    // partitions of 1024, 0.91 ms of 4096 and 0.98 ms in one block of twice
    // the RIR (the overlap-add this replaces).
    return std::clamp<std::size_t>(std::bit_ceil(std::max<std::size_t>(m, 1)), 64, 2048);
}

}  // namespace

std::size_t convolution_fft_size(std::size_t, std::size_t m) { return 2 * convolution_partition(m); }

namespace {

using Spectrum = std::vector<std::complex<double>>;

// One filter's share of the convolution: the spectra of its partitions and
// the second half of the last block's result, still to be added to the next.
struct Lane {
    const float *h;
    std::size_t m;
    float *y;
    std::size_t parts = 0;
    const std::complex<double> *spec = nullptr;  // parts x bins, each scaled by 1/size
    double *tail = nullptr;
};

// Written out as plain products: std::complex's operator* checks for NaN and
// infinity on every call and would not vectorise. out = a b, or out += a b.
template <bool add>
__attribute__((always_inline)) inline void multiply_into(const std::complex<double> *a, const std::complex<double> *b,
                                                         std::complex<double> *out, std::size_t bins) {
    const double *pa = reinterpret_cast<const double *>(a);
    const double *pb = reinterpret_cast<const double *>(b);
    double *po = reinterpret_cast<double *>(out);
    for (std::size_t k = 0; k < bins; ++k) {
        const double ar = pa[2 * k], ai = pa[2 * k + 1], br = pb[2 * k], bi = pb[2 * k + 1];
        const double re = ar * br - ai * bi, im = ar * bi + ai * br;
        if constexpr (add) {
            po[2 * k] += re;
            po[2 * k + 1] += im;
        } else {
            po[2 * k] = re;
            po[2 * k + 1] = im;
        }
    }
}

__attribute__((target_clones("avx2", "default"))) void multiply(const std::complex<double> *a,
                                                                const std::complex<double> *b,
                                                                std::complex<double> *out, std::size_t bins) {
    multiply_into<false>(a, b, out, bins);
}

__attribute__((target_clones("avx2", "default"))) void multiply_add(const std::complex<double> *a,
                                                                    const std::complex<double> *b,
                                                                    std::complex<double> *out, std::size_t bins) {
    multiply_into<true>(a, b, out, bins);
}

// The transform and the buffers of the calling thread, kept from call to
// call: fresh ones of this size would cost page faults every time.
struct Scratch {
    std::unique_ptr<RealFft<double>> fft;
    Spectrum ring;  // the spectra of the last input blocks, a ring of `parts`
    Spectrum sum;
    std::vector<std::vector<double>> tails;
};

Scratch &scratch(std::size_t size) {
    thread_local Scratch s;
    if (!s.fft || s.fft->size() != size) s.fft = std::make_unique<RealFft<double>>(size);
    return s;
}

// The partition spectra of one filter, each scaled by 1/size, with the
// filter itself to tell it from another of the same hash.
struct Filter {
    std::vector<float> h;
    Spectrum spec;
};

// The spectra of the filters in use, shared by all threads: rows reuse a
// few RIRs many times over. Keyed by the partition length and the filter's
// samples (a hash, then compared in full), so the same samples give the same
// spectra, bit for bit, whether made now or earlier. Emptied whenever it
// would pass its budget.
class FilterCache {
public:
    std::shared_ptr<const Filter> get(const float *h, std::size_t m, std::size_t part, RealFft<double> &fft) {
        const std::uint64_t key = hash(h, m, part);
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto range = map_.equal_range(key);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second->h.size() == m && std::memcmp(h, it->second->h.data(), m * sizeof(float)) == 0 &&
                    it->second->spec.size() == parts(m, part) * (part + 1))
                    return it->second;
        }
        auto f = std::make_shared<Filter>();
        f->h.assign(h, h + m);
        f->spec = spectra(h, m, part, fft);
        const std::size_t bytes = f->h.size() * sizeof(float) + f->spec.size() * sizeof(std::complex<double>);
        std::lock_guard<std::mutex> guard(lock_);
        if (bytes_ + bytes > kBudget) {
            map_.clear();
            bytes_ = 0;
        }
        if (bytes <= kBudget) {
            map_.emplace(key, f);
            bytes_ += bytes;
        }
        return f;
    }

    static std::size_t parts(std::size_t m, std::size_t part) { return (m + part - 1) / part; }

private:
    static constexpr std::size_t kBudget = std::size_t(64) << 20;

    static std::uint64_t hash(const float *h, std::size_t m, std::size_t part) {
        // Four independent FNV-1a chains over the samples' bits, so that the
        // multiplications overlap; then mixed.
        std::uint64_t x[4] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9e3779b97f4a7c15ULL, part};
        std::size_t i = 0;
        for (; i + 4 <= m; i += 4) {
            std::uint32_t w[4];
            std::memcpy(w, h + i, sizeof w);
            for (int j = 0; j < 4; ++j) x[j] = (x[j] ^ w[j]) * 0x100000001b3ULL;
        }
        for (; i < m; ++i) {
            std::uint32_t w;
            std::memcpy(&w, h + i, sizeof w);
            x[0] = (x[0] ^ w) * 0x100000001b3ULL;
        }
        std::uint64_t r = m;
        for (std::uint64_t v : x) r = (r ^ v ^ (r >> 29)) * 0xbf58476d1ce4e5b9ULL;
        return r;
    }

    // Partition p of h, zero-padded to 2 part samples, transformed and scaled.
    static Spectrum spectra(const float *h, std::size_t m, std::size_t part, RealFft<double> &fft) {
        const std::size_t size = fft.size(), bins = fft.bins();
        const double scale = 1.0 / static_cast<double>(size);
        double *s = fft.signal();
        Spectrum spec(parts(m, part) * bins);
        for (std::size_t p = 0; p * part < m; ++p) {
            const std::size_t from = p * part, len = std::min(part, m - from);
            for (std::size_t i = 0; i < len; ++i) s[i] = h[from + i];
            std::fill(s + len, s + size, 0.0);
            fft.forward();
            std::complex<double> *out = spec.data() + p * bins;
            for (std::size_t k = 0; k < bins; ++k) out[k] = fft.spectrum()[k] * scale;
        }
        return spec;
    }

    std::mutex lock_;
    std::unordered_multimap<std::uint64_t, std::shared_ptr<const Filter>> map_;
    std::size_t bytes_ = 0;
};

FilterCache &filter_cache() {
    static FilterCache cache;
    return cache;
}

// Uniformly partitioned convolution of x with every lane's filter, cut to n.
// Filter and signal are cut into partitions of L samples; the transform of
// 2L takes one partition of each, so the product of input block b - p with
// filter part p lands at b L, and block b's result is
//   IFFT(sum_p X_{b-p} H_p)[0, L) + the second half of block b - 1's.
// Each input block is transformed once and shared by the lanes; every sum
// runs in a fixed order, so the bits depend on the inputs alone.
void convolve_partitioned(const float *x, std::size_t n, std::vector<Lane> &lanes, std::size_t part) {
    const std::size_t size = 2 * part;
    Scratch &sc = scratch(size);
    RealFft<double> &fft = *sc.fft;
    const std::size_t bins = fft.bins();
    double *s = fft.signal();
    std::size_t ring_parts = 1;
    std::vector<std::shared_ptr<const Filter>> filters;
    sc.tails.resize(std::max(sc.tails.size(), lanes.size()));
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        Lane &lane = lanes[l];
        filters.push_back(filter_cache().get(lane.h, lane.m, part, fft));
        lane.parts = FilterCache::parts(lane.m, part);
        lane.spec = filters.back()->spec.data();
        sc.tails[l].assign(part, 0.0);
        lane.tail = sc.tails[l].data();
        ring_parts = std::max(ring_parts, lane.parts);
    }
    sc.ring.resize(ring_parts * bins);
    sc.sum.resize(bins);
    const std::size_t blocks = (n + part - 1) / part;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t at = b * part, len = std::min(part, n - at);
        for (std::size_t i = 0; i < len; ++i) s[i] = x[at + i];
        std::fill(s + len, s + size, 0.0);
        fft.forward();
        std::copy(fft.spectrum(), fft.spectrum() + bins, sc.ring.data() + (b % ring_parts) * bins);
        for (Lane &lane : lanes) {
            const std::size_t last = std::min(lane.parts - 1, b);
            multiply(sc.ring.data() + (b % ring_parts) * bins, lane.spec, sc.sum.data(), bins);
            for (std::size_t p = 1; p <= last; ++p)
                multiply_add(sc.ring.data() + ((b - p) % ring_parts) * bins, lane.spec + p * bins, sc.sum.data(), bins);
            std::copy(sc.sum.begin(), sc.sum.end(), fft.spectrum());
            fft.inverse();
            float *y = lane.y + at;
            for (std::size_t i = 0; i < len; ++i) y[i] = static_cast<float>(s[i] + lane.tail[i]);
            std::copy(s + part, s + size, lane.tail);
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
    convolve_partitioned(x, n, lanes, convolution_partition(m));
}

namespace {

// The largest |rir[i]|, or NaN when some sample is not finite. One pass
// without branches, so that it vectorises.
__attribute__((target_clones("avx2", "default"))) float peak_or_nan(const float *rir, std::size_t m) {
    float peak = 0.0f;
    bool finite = true;
    for (std::size_t i = 0; i < m; ++i) {
        const float a = std::fabs(rir[i]);
        finite &= a <= std::numeric_limits<float>::max();
        peak = a > peak ? a : peak;
    }
    return finite ? peak : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

std::size_t direct_path_index(const float *rir, std::size_t m) {
    if (m == 0) throw BadValue("the RIR holds no samples");
    const float peak = peak_or_nan(rir, m);
    if (std::isnan(peak)) {
        std::size_t i = 0;
        while (std::isfinite(rir[i])) ++i;
        throw BadValue("the RIR holds a non-finite sample (NaN or infinity) at index " + std::to_string(i));
    }
    if (peak == 0.0f) throw BadValue("the RIR is silent: it has no direct path");
    std::size_t best = 0;
    while (std::fabs(rir[best]) != peak) ++best;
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
    convolve_partitioned(x, n, lanes, convolution_partition(m));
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
