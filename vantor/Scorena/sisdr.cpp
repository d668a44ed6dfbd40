// Scale-invariant SDR (Le Roux et al., 2019): both signals made zero-mean,
// the estimate split into its projection on the reference and the rest.
#include "measures.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTOR_X86_DISPATCH 1
#endif

namespace vantor::scorena {

namespace {

// Four independent sums so that the loop is not one long dependency chain.
inline double sum(const double *x, std::size_t n) {
    double a[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) a[k] += x[i + k];
    for (; i < n; ++i) a[0] += x[i];
    return (a[0] + a[1]) + (a[2] + a[3]);
}

// The raw moments of both signals in one pass, eight lanes wide. Sums run
// over blocks of 4096 samples that are then added up, so rounding grows with
// the block count rather than the signal's length.
struct Moments {
    double r = 0, e = 0, rr = 0, re = 0, ee = 0;
};

// Sums of one block, [i, stop), added to m; eight lanes in plain C++.
void block_plain(const double *ref, const double *est, std::size_t i, std::size_t stop, Moments &m) {
    constexpr std::size_t W = 8;
    double r[W] = {}, e[W] = {}, rr[W] = {}, re[W] = {}, ee[W] = {};
    for (std::size_t k = 0; i < stop; ++i, k = (k + 1) % W) {
        const double a = ref[i], b = est[i];
        r[k] += a;
        e[k] += b;
        rr[k] += a * a;
        re[k] += a * b;
        ee[k] += b * b;
    }
    for (std::size_t k = 0; k < W; ++k) {
        m.r += r[k];
        m.e += e[k];
        m.rr += rr[k];
        m.re += re[k];
        m.ee += ee[k];
    }
}

#ifdef VANTOR_X86_DISPATCH
__attribute__((target("avx2,fma"))) inline double total(__m256d x, __m256d y) {
    alignas(32) double v[4];
    _mm256_store_pd(v, _mm256_add_pd(x, y));
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// The same with the ten accumulators held in vector registers.
__attribute__((target("avx2,fma"))) void block_avx2(const double *ref, const double *est, std::size_t i,
                                                    std::size_t stop, Moments &m) {
    __m256d r0 = _mm256_setzero_pd(), r1 = r0, e0 = r0, e1 = r0, rr0 = r0, rr1 = r0, re0 = r0, re1 = r0, ee0 = r0,
            ee1 = r0;
    for (; i + 8 <= stop; i += 8) {
        const __m256d a0 = _mm256_loadu_pd(ref + i), a1 = _mm256_loadu_pd(ref + i + 4);
        const __m256d b0 = _mm256_loadu_pd(est + i), b1 = _mm256_loadu_pd(est + i + 4);
        r0 = _mm256_add_pd(r0, a0);
        r1 = _mm256_add_pd(r1, a1);
        e0 = _mm256_add_pd(e0, b0);
        e1 = _mm256_add_pd(e1, b1);
        rr0 = _mm256_fmadd_pd(a0, a0, rr0);
        rr1 = _mm256_fmadd_pd(a1, a1, rr1);
        re0 = _mm256_fmadd_pd(a0, b0, re0);
        re1 = _mm256_fmadd_pd(a1, b1, re1);
        ee0 = _mm256_fmadd_pd(b0, b0, ee0);
        ee1 = _mm256_fmadd_pd(b1, b1, ee1);
    }
    m.r += total(r0, r1);
    m.e += total(e0, e1);
    m.rr += total(rr0, rr1);
    m.re += total(re0, re1);
    m.ee += total(ee0, ee1);
    block_plain(ref, est, i, stop, m);
}
#endif

Moments moments(const double *ref, const double *est, std::size_t n) {
    constexpr std::size_t kBlock = 4096;
#ifdef VANTOR_X86_DISPATCH
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    Moments m;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t stop = std::min(n, start + kBlock);
#ifdef VANTOR_X86_DISPATCH
        if (wide) {
            block_avx2(ref, est, start, stop, m);
            continue;
        }
#endif
        block_plain(ref, est, start, stop, m);
    }
    return m;
}

}  // namespace

double si_sdr(const double *ref, const double *est, std::size_t n) {
    if (n == 0) throw MeasureError(Fault::Value, "empty signals");
    {
        // One pass when it is exact enough: means small against the signals
        // (centring from raw moments then loses almost nothing) and a
        // residual of at least 1% of the estimate (SI-SDR below 20 dB), so
        // that taking it as a difference of sums costs a few units in the
        // 13th digit. Otherwise the passes below, on centred samples.
        const Moments m = moments(ref, est, n);
        const double nd = double(n), mr = m.r / nd, me = m.e / nd;
        const double srr = m.rr - nd * mr * mr, sre = m.re - nd * mr * me, see = m.ee - nd * me * me;
        const bool centred = nd * mr * mr <= 1e-3 * m.rr && nd * me * me <= 1e-3 * m.ee;
        if (centred && srr > 0.0 && see > 0.0) {
            const double alpha = sre / srr;
            const double noise = see - alpha * sre;
            if (noise > 1e-2 * see) return 10.0 * std::log10(alpha * sre / noise);
        }
    }
    const double mr = sum(ref, n) / double(n), me = sum(est, n) / double(n);
    double rr[4] = {}, re[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            const double r = ref[i + k] - mr, e = est[i + k] - me;
            rr[k] += r * r;
            re[k] += r * e;
        }
    for (; i < n; ++i) {
        const double r = ref[i] - mr, e = est[i] - me;
        rr[0] += r * r;
        re[0] += r * e;
    }
    const double srr = (rr[0] + rr[1]) + (rr[2] + rr[3]), sre = (re[0] + re[1]) + (re[2] + re[3]);
    if (!(srr > 0.0)) throw MeasureError(Fault::Value, "silent reference");
    const double alpha = sre / srr;
    // The residual is summed directly: from the sums above it would be a
    // difference of near-equal terms whenever the estimate is good.
    double nn[4] = {};
    i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            const double d = (est[i + k] - me) - alpha * (ref[i + k] - mr);
            nn[k] += d * d;
        }
    for (; i < n; ++i) {
        const double d = (est[i] - me) - alpha * (ref[i] - mr);
        nn[0] += d * d;
    }
    const double noise = (nn[0] + nn[1]) + (nn[2] + nn[3]);
    const double target = alpha * alpha * srr;
    if (target == 0.0 && noise == 0.0) throw MeasureError(Fault::Value, "silent estimate");
    return 10.0 * std::log10(target / noise);
}

}  // namespace vantor::scorena
