// Signal-to-distortion ratio of BSS Eval (Vincent et al., 2006) for one
// reference and one estimate, as mir_eval's bss_eval_sources computes it: the
// estimate is projected by least squares on the reference delayed by 0..511
// samples; SDR is the energy of that projection over the energy of the rest.
//
// The normal equations have a symmetric Toeplitz matrix (the reference's
// autocorrelation), so they are solved exactly by Levinson's recursion in
// O(512^2) rather than by a general O(512^3) factorisation; a dense solve with
// partial pivoting takes over should the recursion break down.
#include "fft.h"  // common/: the shared FFTW plans
#include "measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantor::scorena {

namespace {

constexpr std::size_t kTaps = kSdrFilterTaps;

// Solves toeplitz(r) x = b, r the first column (r[0] the diagonal).
// Returns false if the recursion breaks down (matrix not safely definite).
bool levinson(const std::vector<double> &r, const std::vector<double> &b, std::vector<double> &x) {
    const std::size_t n = r.size();
    if (!(r[0] > 0.0) || !std::isfinite(r[0])) return false;
    const double r0 = r[0];
    x.assign(n, 0.0);
    std::vector<double> y(n, 0.0), z(n, 0.0), v(n, 0.0);
    // Unit-diagonal form: rho[k] = r[k] / r0, rhs = b / r0.
    auto rho = [&](std::size_t k) { return r[k] / r0; };
    x[0] = b[0] / r0;
    if (n == 1) return std::isfinite(x[0]);
    y[0] = -rho(1);
    double beta = 1.0, alpha = -rho(1);
    for (std::size_t k = 1; k < n; ++k) {
        beta = (1.0 - alpha * alpha) * beta;
        if (!(beta > 0.0) || !std::isfinite(beta)) return false;
        double s = 0.0;
        for (std::size_t i = 0; i < k; ++i) s += rho(i + 1) * x[k - 1 - i];
        const double mu = (b[k] / r0 - s) / beta;
        for (std::size_t i = 0; i < k; ++i) v[i] = x[i] + mu * y[k - 1 - i];
        for (std::size_t i = 0; i < k; ++i) x[i] = v[i];
        x[k] = mu;
        if (k < n - 1) {
            double t = 0.0;
            for (std::size_t i = 0; i < k; ++i) t += rho(i + 1) * y[k - 1 - i];
            alpha = (-rho(k + 1) - t) / beta;
            for (std::size_t i = 0; i < k; ++i) z[i] = y[i] + alpha * y[k - 1 - i];
            for (std::size_t i = 0; i < k; ++i) y[i] = z[i];
            y[k] = alpha;
        }
    }
    for (double v2 : x)
        if (!std::isfinite(v2)) return false;
    return true;
}

// Gaussian elimination with partial pivoting on the full Toeplitz matrix.
void dense_solve(const std::vector<double> &r, const std::vector<double> &b, std::vector<double> &x) {
    const std::size_t n = r.size();
    std::vector<double> a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = r[i > j ? i - j : j - i];
    x = b;
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t piv = c;
        for (std::size_t i = c + 1; i < n; ++i)
            if (std::fabs(a[i * n + c]) > std::fabs(a[piv * n + c])) piv = i;
        if (piv != c) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[piv * n + j]);
            std::swap(x[c], x[piv]);
        }
        const double d = a[c * n + c];
        if (d == 0.0) continue;  // singular column: leave it, as least squares would
        for (std::size_t i = c + 1; i < n; ++i) {
            const double f = a[i * n + c] / d;
            if (f == 0.0) continue;
            for (std::size_t j = c; j < n; ++j) a[i * n + j] -= f * a[c * n + j];
            x[i] -= f * x[c];
        }
    }
    for (std::size_t c = n; c-- > 0;) {
        double s = x[c];
        for (std::size_t j = c + 1; j < n; ++j) s -= a[c * n + j] * x[j];
        const double d = a[c * n + c];
        x[c] = d == 0.0 ? 0.0 : s / d;
    }
}

bool all_zero(const double *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0.0) return false;
    return true;
}

}  // namespace

void validate_pair(std::size_t ref_size, const double *ref, std::size_t est_size, const double *est, SdrNotes *notes) {
    if (ref_size != est_size)
        throw MeasureError(Fault::Value,
                           "The shape of estimated sources and the true sources should match.  "
                           "reference_sources.shape = (1, " +
                               std::to_string(ref_size) + "), estimated_sources.shape = (1, " +
                               std::to_string(est_size) + ")");
    if (ref_size == 0) {
        if (notes) notes->empty_reference = true;
    } else if (all_zero(ref, ref_size)) {
        throw MeasureError(Fault::Value,
                           "All the reference sources should be non-silent (not all-zeros), but at least one of the "
                           "reference sources is all 0s, which introduces ambiguity to the evaluation. (Otherwise we "
                           "can add infinitely many all-zero sources.)");
    }
    if (est_size == 0) {
        if (notes) notes->empty_estimate = true;
    } else if (all_zero(est, est_size)) {
        throw MeasureError(Fault::Value,
                           "All the estimated sources should be non-silent (not all-zeros), but at least one of the "
                           "estimated sources is all 0s. Since we require each reference source to be non-silent, "
                           "having a silent estimated source will result in an underdetermined system.");
    }
}

SdrReference::SdrReference(const double *ref, std::size_t n) : n_(n), ref_(ref, ref + n) {
    // Correlations up to lag 511 and the 512-tap filtering, without wrap-around.
    nfft_ = smooth_fft_size(n + kTaps - 1);
    RealFft<double> fft(nfft_);
    const std::size_t nb = fft.bins();
    double *buf = fft.signal();
    std::complex<double> *spectrum = fft.spectrum();
    std::fill(buf + n, buf + nfft_, 0.0);
    std::copy(ref, ref + n, buf);
    fft.forward();
    ref_spectrum_.assign(spectrum, spectrum + nb);
    for (std::size_t k = 0; k < nb; ++k) spectrum[k] = std::norm(ref_spectrum_[k]);
    fft.inverse();
    lags_.resize(kTaps);
    for (std::size_t k = 0; k < kTaps; ++k) lags_[k] = buf[k] / double(nfft_);
}

double SdrReference::sdr(const double *est) const {
    RealFft<double> fft(nfft_);
    const std::size_t nb = fft.bins();
    const double scale = 1.0 / double(nfft_);
    double *buf = fft.signal();
    std::complex<double> *spectrum = fft.spectrum();

    // Inner products of the estimate with the delayed reference.
    std::fill(buf + n_, buf + nfft_, 0.0);
    std::copy(est, est + n_, buf);
    fft.forward();
    for (std::size_t k = 0; k < nb; ++k) spectrum[k] = std::conj(ref_spectrum_[k]) * spectrum[k];
    fft.inverse();
    std::vector<double> rhs(kTaps);
    for (std::size_t k = 0; k < kTaps; ++k) rhs[k] = buf[k] * scale;

    std::vector<double> filt;
    if (!levinson(lags_, rhs, filt)) dense_solve(lags_, rhs, filt);

    // The energies without forming the projection P = filt * ref:
    //   |P|^2 = filt' G filt,  <est, P> = filt . rhs,
    //   |est - P|^2 = |est|^2 - 2 <est, P> + |P|^2,
    // exact identities for any filter. Only when the distortion is a tiny
    // difference of large terms (SDR beyond about 50 dB) is P formed explicitly.
    double pp = 0.0, ep = 0.0, ee = 0.0;
    for (std::size_t i = 0; i < kTaps; ++i) {
        double gi = 0.0;
        for (std::size_t j = 0; j < kTaps; ++j) gi += lags_[i > j ? i - j : j - i] * filt[j];
        pp += filt[i] * gi;
        ep += filt[i] * rhs[i];
    }
    for (std::size_t i = 0; i < n_; ++i) ee += est[i] * est[i];
    const double rest = ee - 2.0 * ep + pp;
    if (rest > 1e-5 * ee) return 10.0 * std::log10(pp / rest);

    // The projection: the reference through the distortion filter.
    std::fill(buf, buf + nfft_, 0.0);
    std::copy(filt.begin(), filt.end(), buf);
    fft.forward();
    for (std::size_t k = 0; k < nb; ++k) spectrum[k] *= ref_spectrum_[k];
    fft.inverse();

    // Energies as BSS Eval forms them from its four components (the
    // interference term is exactly zero with one source).
    const std::size_t len = n_ + kTaps - 1;
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
        const double s_true = i < n_ ? ref_[i] : 0.0;
        const double proj = buf[i] * scale;
        const double e_spat = proj - s_true;
        const double s_filt = s_true + e_spat;
        double e_artif = -s_true - e_spat;
        if (i < n_) e_artif += est[i];
        num += s_filt * s_filt;
        den += e_artif * e_artif;
    }
    if (den == 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(num / den);
}

double sdr(const double *ref, std::size_t ref_size, const double *est, std::size_t est_size, SdrNotes *notes) {
    validate_pair(ref_size, ref, est_size, est, notes);
    if (ref_size == 0 || est_size == 0)
        throw MeasureError(Fault::Index, "index 0 is out of bounds for axis 0 with size 0");
    return SdrReference(ref, ref_size).sdr(est);
}

}  // namespace vantor::scorena
