/*
 * Scores degraded files against one reference with the log-spectral distance and with the
 * segmental SNR, LLR and WSS composite parts. score_quality_set reads every file as float samples
 * and throws on a read failure or a rate mismatch. Non-finite samples and, in Error mode, length
 * differences become reasons in the file's cells. Every other pair is widened to double at a
 * common length and passed to score_pair. score_pair computes LSD at the file rate and the other
 * three at kCompositeRate, resampling first when the rates differ.
 */
#include "quality_pairs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio_io.h"
#include "composite.h"
#include "lsd.h"
#include "measures.h"
#include "resample.h"

namespace vantor::scorena {

namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

bool finite(const std::vector<float> &x) {
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// Copies the first min(n, size) samples and zero-fills the rest, so one helper serves plain
// widening, trimming and padding. For example, 3 samples widened to 5 end in two zeros.
std::vector<double> widened(const std::vector<float> &x, std::size_t n) {
    std::vector<double> out(n, 0.0);
    std::copy_n(x.begin(), std::min(n, x.size()), out.begin());
    return out;
}

// One pair of equal-length signals at `rate`.
void score_pair(const std::vector<double> &ref, const std::vector<double> &deg, int rate,
                const std::array<bool, kQualityParts> &wanted, std::array<Cell, kQualityParts> &row) {
    // Unwanted parts stay NaN with no reason, and a MeasureError becomes the cell's reason. Any
    // other exception propagates out of score_quality_set.
    auto put = [&](QualityPart p, auto measure) {
        Cell &cell = row[std::size_t(p)];
        if (!wanted[std::size_t(p)]) return;
        try {
            cell.value = measure();
        } catch (const MeasureError &e) {
            cell.reason = e.what();
        }
    };
    const std::size_t n = ref.size();
    put(QualityPart::Lsd, [&] { return log_spectral_distance(ref.data(), deg.data(), n, rate); });
    // The resampling is skipped when only LSD is wanted.
    if (!(wanted[std::size_t(QualityPart::Ssnr)] || wanted[std::size_t(QualityPart::Llr)] ||
          wanted[std::size_t(QualityPart::Wss)]))
        return;
    std::vector<double> r = ref, d = deg;
    if (rate != kCompositeRate) {
        // Through float32, as the PESQ input is made.
        std::vector<float> rf(ref.begin(), ref.end()), df(deg.begin(), deg.end());
        const auto r16 = resample_hq(rf.data(), rf.size(), rate, kCompositeRate);
        const auto d16 = resample_hq(df.data(), df.size(), rate, kCompositeRate);
        r.assign(r16.begin(), r16.end());
        d.assign(d16.begin(), d16.end());
    }
    // d is read with the same count m, since both inputs had equal length and rate before
    // resampling.
    const std::size_t m = r.size();
    put(QualityPart::Ssnr, [&] { return segmental_snr(r.data(), d.data(), m, kCompositeRate); });
    put(QualityPart::Llr, [&] { return log_likelihood_ratio(r.data(), d.data(), m, kCompositeRate); });
    put(QualityPart::Wss, [&] { return weighted_spectral_slope(r.data(), d.data(), m, kCompositeRate); });
}

}  // namespace

QualityScores score_quality_set(const PairSet &set, const std::array<bool, kQualityParts> &wanted, LengthMode length) {
    const Wave ref = read_wave(set.reference);
    std::vector<Wave> degs;
    degs.reserve(set.degraded.size());
    for (const std::string &path : set.degraded) {
        degs.push_back(read_wave(path));
        // The first rate mismatch throws and ends the whole set before any later file is read.
        if (degs.back().rate != ref.rate)
            throw MeasureError(Fault::Value, "Sample rate differs within a triple: " + quoted(path) + " is at " +
                                                 std::to_string(degs.back().rate) + " Hz, " + quoted(set.reference) +
                                                 " at " + std::to_string(ref.rate) + " Hz");
    }
    QualityScores out(degs.size());
    auto fail_all = [&](std::size_t k, const std::string &why) {
        for (std::size_t p = 0; p < kQualityParts; ++p)
            if (wanted[p]) out[k][p].reason = why;
    };
    if (!finite(ref.samples)) {
        for (std::size_t k = 0; k < degs.size(); ++k)
            fail_all(k, "reference holds NaN/inf samples: " + quoted(set.reference));
        return out;
    }
    // The reference is widened once and reused for every file of its length.
    const std::vector<double> plain = widened(ref.samples, ref.samples.size());
    for (std::size_t k = 0; k < degs.size(); ++k) {
        const std::vector<float> &y = degs[k].samples;
        if (!finite(y)) {
            fail_all(k, "file holds NaN/inf samples: " + quoted(set.degraded[k]));
            continue;
        }
        const std::size_t nr = ref.samples.size(), nd = y.size();
        if (nd == nr) {
            score_pair(plain, widened(y, nr), ref.rate, wanted, out[k]);
            continue;
        }
        if (length == LengthMode::Error) {
            fail_all(k, "length differs: " + std::to_string(nd) + " frames against the reference's " +
                            std::to_string(nr) + " frames");
            continue;
        }
        // A 48000-sample reference and a 47000-sample file give 47000 samples of each under Trim.
        // Under Pad they give 48000, with the file's last 1000 samples zero.
        const std::size_t n = length == LengthMode::Trim ? std::min(nr, nd) : std::max(nr, nd);
        score_pair(widened(ref.samples, n), widened(y, n), ref.rate, wanted, out[k]);
    }
    return out;
}

}  // namespace vantor::scorena
