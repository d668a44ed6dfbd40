#include "lsd.h"

#include <cmath>
#include <string>
#include <vector>

#include "fft.h"

namespace vantor::scorena {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kEps = 1e-8;
}  // namespace

double log_spectral_distance(const double *reference, const double *enhanced, std::size_t n, long fs) {
    if (fs <= 0) throw BadValue("rate must be positive, got " + std::to_string(fs));
    if (n == 0) throw BadValue("log-spectral distance of empty signals");
    // The same products as the published code, so odd rates truncate alike.
    const std::size_t size = std::size_t(double(fs) * 0.032);
    const std::size_t hop = std::size_t(double(fs) * 0.016);
    if (size < 2 || hop < 1) throw BadValue("rate " + std::to_string(fs) + " Hz is too low for 32 ms frames");

    double cross = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        cross += reference[i] * enhanced[i];
        energy += enhanced[i] * enhanced[i];
    }
    const double gain = cross / (energy + kEps);

    std::vector<double> window(size);
    for (std::size_t k = 0; k < size; ++k) window[k] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(k) / double(size));

    const std::size_t pad = size / 2;
    const std::size_t frames = 1 + (n + 2 * pad - size) / hop;
    const std::size_t bins = size / 2 + 1;
    RealFft<double> fx(size), fy(size);
    std::vector<double> px(bins);
    double total = 0.0;
    for (std::size_t t = 0; t < frames; ++t) {
        // Frame t covers padded samples [t hop, t hop + size): signal index
        // t hop - pad + k, zero outside [0, n).
        double *a = fx.signal();
        double *b = fy.signal();
        const std::ptrdiff_t start = std::ptrdiff_t(t * hop) - std::ptrdiff_t(pad);
        for (std::size_t k = 0; k < size; ++k) {
            const std::ptrdiff_t i = start + std::ptrdiff_t(k);
            const bool inside = i >= 0 && i < std::ptrdiff_t(n);
            a[k] = inside ? window[k] * reference[i] : 0.0;
            b[k] = inside ? window[k] * (gain * enhanced[i]) : 0.0;
        }
        fx.forward();
        fy.forward();
        const std::complex<double> *sx = fx.spectrum();
        const std::complex<double> *sy = fy.spectrum();
        double sum = 0.0;
        for (std::size_t k = 0; k < bins; ++k) {
            const double y = std::abs(sy[k]) + kEps;
            const double d = std::log(std::norm(sx[k]) / (y * y) + kEps);
            sum += d * d;
        }
        total += std::sqrt(sum / double(bins));
    }
    return total / double(frames);
}

}  // namespace vantor::scorena
