/*
 * Builds Slaney mel filterbanks, applies them to the power spectrum of a centred Hann STFT, and
 * turns that mel power into the P.808 model's log-mel input. slaney_mel_filters computes the
 * filters in float. cached_bank widens them to double and keeps them per (rate, n_fft, n_mels),
 * together with each band's range of non-zero bins, so mel_power sums only over those bins.
 * p808_features runs mel_power with the default settings and maps the result to decibels relative
 * to its own peak.
 */
#include "melspec.h"

#include "stft.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace vantor::scorena {

namespace {

// Slaney's scale: linear below 1 kHz (200/3 Hz a mel), logarithmic above.
constexpr double kMinLogHz = 1000.0;
constexpr double kHzPerMel = 200.0 / 3.0;
constexpr double kMinLogMel = kMinLogHz / kHzPerMel;

// Below 1 kHz a mel is 200/3 Hz, so 1000 Hz maps to 15; above that, each factor of 6.4 adds 27
// mels, so 6400 Hz maps to 15 + 27 = 42.
double hz_to_mel(double f) {
    const double logstep = std::log(6.4) / 27.0;
    return f >= kMinLogHz ? kMinLogMel + std::log(f / kMinLogHz) / logstep : f / kHzPerMel;
}

// This is the inverse of hz_to_mel, with the branch chosen on the mel value at the 15-mel break,
// so 42 mels gives back 6400 Hz.
double mel_to_hz(double m) {
    const double logstep = std::log(6.4) / 27.0;
    return m >= kMinLogMel ? kMinLogHz * std::exp(logstep * (m - kMinLogMel)) : kHzPerMel * m;
}

// The filters in double with each band's non-zero span, made once per
// (rate, size, bands): a triangle covers a few bins of the 161.
struct Bank {
    std::vector<double> weights;                             // n_mels x bins
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [first, last) per band
};

// One mutex serialises every lookup. The reference returned stays usable after the lock is
// released, because entries are never erased and each Bank is held behind its own unique_ptr.
const Bank &cached_bank(double rate, std::size_t n_fft, std::size_t n_mels) {
    static std::mutex lock;
    static std::map<std::tuple<double, std::size_t, std::size_t>, std::unique_ptr<const Bank>> cache;
    std::lock_guard<std::mutex> guard(lock);
    auto &slot = cache[{rate, n_fft, n_mels}];
    if (!slot) {
        const std::vector<float> f = slaney_mel_filters(rate, n_fft, n_mels);
        const std::size_t bins = n_fft / 2 + 1;
        auto bank = std::make_unique<Bank>();
        // The filters are widened from the float-rounded values, so the sums use exactly the
        // stored weights.
        bank->weights.assign(f.begin(), f.end());
        for (std::size_t m = 0; m < n_mels; ++m) {
            // first starts past the last bin and last starts at 0. A band with no non-zero weight
            // keeps first >= last and gets the empty span (0, 0), so mel_power adds nothing for
            // it.
            std::size_t first = bins, last = 0;
            for (std::size_t k = 0; k < bins; ++k)
                if (f[m * bins + k] != 0.0f) {
                    first = std::min(first, k);
                    last = k + 1;
                }
            bank->spans.emplace_back(first < last ? first : 0, last);
        }
        slot = std::move(bank);
    }
    return *slot;
}

}  // namespace

std::vector<float> slaney_mel_filters(double rate, std::size_t n_fft, std::size_t n_mels) {
    const std::size_t bins = n_fft / 2 + 1;
    // n_mels + 2 band edges spaced evenly in mels.
    std::vector<double> edges(n_mels + 2);
    const double lo = hz_to_mel(0.0), hi = hz_to_mel(rate / 2.0);
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i] = mel_to_hz(lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n_mels + 1));
    std::vector<float> w(n_mels * bins, 0.0f);
    for (std::size_t m = 0; m < n_mels; ++m) {
        const double rise = edges[m + 1] - edges[m], fall = edges[m + 2] - edges[m + 1];
        // The triangle peaks at 1, and scaling by 2 / (outer width) gives each filter unit area.
        const double norm = 2.0 / (edges[m + 2] - edges[m]);
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = static_cast<double>(k) * rate / static_cast<double>(n_fft);
            const double lower = (f - edges[m]) / rise, upper = (edges[m + 2] - f) / fall;
            // The rising and falling slopes meet at 1 on the centre edge, and the clamp at 0
            // leaves every bin outside the two outer edges at zero.
            const double v = std::max(0.0, std::min(lower, upper));
            w[m * bins + k] = static_cast<float>(v * norm);
        }
    }
    return w;
}

std::size_t mel_frames(std::size_t n, const MelSettings &s) { return vantor::stft_frame_count(n, s.n_fft, s.hop); }

void mel_power(const float *y, std::size_t n, const MelSettings &s, std::vector<double> &out) {
    const Bank &bank = cached_bank(s.rate, s.n_fft, s.n_mels);
    // The window is n_fft long. Indexing bank rows by stft.bins() relies on that count matching
    // the bank's n_fft/2 + 1.
    vantor::Stft stft({s.n_fft, s.hop, s.n_fft, vantor::WindowKind::hann});
    const std::size_t bins = stft.bins(), frames = stft.frames(n);
    out.assign(frames * s.n_mels, 0.0);
    std::vector<double> power(bins);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::complex<double> *X = stft.frame(y, n, t);
        for (std::size_t k = 0; k < bins; ++k) power[k] = std::norm(X[k]);
        double *row = out.data() + t * s.n_mels;
        for (std::size_t m = 0; m < s.n_mels; ++m) {
            const double *w = bank.weights.data() + m * bins;
            double acc = 0.0;
            for (std::size_t k = bank.spans[m].first; k < bank.spans[m].second; ++k) acc += w[k] * power[k];
            row[m] = acc;
        }
    }
}

void p808_features(const float *y, std::size_t n, float *out) {
    const MelSettings s;
    std::vector<double> mel;
    mel_power(y, n, s, mel);
    constexpr double amin = 1e-10, top_db = 80.0;
    // Starting at amin keeps the log finite. For all-zero input the peak is 1e-10, every value
    // then sits at 0 dB, and every output is 1.
    double peak = amin;
    for (double v : mel) peak = std::max(peak, v);
    // Relative to the peak the largest level is 0 dB, so the top_db floor
    // sits at -top_db.
    const double ref_db = 10.0 * std::log10(peak);
    const double floor_db = -top_db;
    for (std::size_t i = 0; i < mel.size(); ++i) {
        const double db = std::max(10.0 * std::log10(std::max(amin, mel[i])) - ref_db, floor_db);
        // Levels lie between -80 and 0 dB, so outputs lie in [-1, 1]. The peak gives 1, and a
        // value at 1e-4 of the peak gives (-40 + 40) / 40 = 0.
        out[i] = static_cast<float>((db + 40.0) / 40.0);
    }
}

}  // namespace vantor::scorena
