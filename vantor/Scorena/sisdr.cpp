// Scale-invariant SDR (Le Roux et al., 2019): both signals made zero-mean,
// the estimate split into its projection on the reference and the rest.
#include "measures.h"

#include <cmath>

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

}  // namespace

double si_sdr(const double *ref, const double *est, std::size_t n) {
    if (n == 0) throw MeasureError(Fault::Value, "empty signals");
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
