#include "pairs.h"

#include "measures.h"
#include "sound_file.h"

#include <sndfile.h>

#include <algorithm>

namespace vantor::scorena {

namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

[[noreturn]] void rate_mismatch(const std::string &file, int rate, const std::string &ref, int ref_rate) {
    throw MeasureError(Fault::Value, "Sample rate differs within a triple: " + quoted(file) + " is at " +
                                         std::to_string(rate) + " Hz, " + quoted(ref) + " at " +
                                         std::to_string(ref_rate) + " Hz");
}

bool silent(const std::vector<double> &x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
}

std::string shape_text(const StoredWave &w) {
    return std::to_string(w.frames) + " frames" + (w.channels > 1 ? " x " + std::to_string(w.channels) : "");
}

}  // namespace

SetScores score_set(const PairSet &set, const std::array<bool, kNativeMetrics> &wanted) {
    const StoredWave ref = read_stored(set.reference);
    std::vector<StoredWave> degs;
    degs.reserve(set.degraded.size());
    for (const std::string &path : set.degraded) {
        degs.push_back(read_stored(path));
        if (degs.back().rate != ref.rate) rate_mismatch(path, degs.back().rate, set.reference, ref.rate);
    }
    SetScores out(degs.size());
    const auto want = [&](NativeMetric m) { return wanted[std::size_t(m)]; };
    auto fail = [&](std::size_t k, NativeMetric m, const std::string &why) { out[k][std::size_t(m)].reason = why; };

    // Which degraded files can be measured at all: same shape as the reference.
    std::vector<std::size_t> comparable;
    for (std::size_t k = 0; k < degs.size(); ++k) {
        if (degs[k].frames == ref.frames && degs[k].channels == ref.channels) {
            comparable.push_back(k);
            continue;
        }
        const std::string why =
            "length differs: " + shape_text(degs[k]) + " against the reference's " + shape_text(ref);
        for (std::size_t m = 0; m < kNativeMetrics; ++m)
            if (wanted[m]) out[k][m].reason = why;
    }
    if (comparable.empty()) return out;

    const bool ref_silent = silent(ref.data);
    if (want(NativeMetric::Stoi) || want(NativeMetric::Estoi)) {
        if (ref_silent || ref.channels != 1) {
            // Silence has no speech frames to correlate with.
            const std::string why =
                ref_silent ? "silent reference" : std::to_string(ref.channels) + " channels: STOI measures one";
            for (std::size_t k : comparable)
                for (NativeMetric m : {NativeMetric::Stoi, NativeMetric::Estoi})
                    if (want(m)) fail(k, m, why);
        } else {
            std::vector<const double *> ys;
            for (std::size_t k : comparable) ys.push_back(degs[k].data.data());
            const auto cells = stoi_set(ref.data.data(), ys, ref.frames, ref.rate, want(NativeMetric::Stoi),
                                        want(NativeMetric::Estoi));
            for (std::size_t j = 0; j < comparable.size(); ++j) {
                auto &row = out[comparable[j]];
                const StoiCells &c = cells[j];
                if (want(NativeMetric::Stoi)) row[std::size_t(NativeMetric::Stoi)] = {c.classic, c.reason};
                if (want(NativeMetric::Estoi)) row[std::size_t(NativeMetric::Estoi)] = {c.extended, c.reason};
            }
        }
    }

    if (want(NativeMetric::Sdr)) {
        // BSS Eval takes the samples as one row, channels interleaved.
        if (ref.size() == 0 || ref_silent) {
            for (std::size_t k : comparable)
                fail(k, NativeMetric::Sdr, ref.size() ? "silent reference" : "empty files");
        } else {
            const SdrReference sdr_ref(ref.data.data(), ref.size());
            for (std::size_t k : comparable) {
                if (silent(degs[k].data))
                    fail(k, NativeMetric::Sdr, "silent estimate");
                else
                    out[k][std::size_t(NativeMetric::Sdr)].value = sdr_ref.sdr(degs[k].data.data());
            }
        }
    }
    if (want(NativeMetric::SiSdr)) {
        for (std::size_t k : comparable) {
            try {
                out[k][std::size_t(NativeMetric::SiSdr)].value =
                    si_sdr(ref.data.data(), degs[k].data.data(), ref.size());
            } catch (const MeasureError &e) {
                fail(k, NativeMetric::SiSdr, e.what());
            }
        }
    }
    return out;
}

void check_rates(const std::vector<std::vector<std::string>> &groups) {
    for (const auto &group : groups) {
        int first_rate = 0;
        for (std::size_t i = 0; i < group.size(); ++i) {
            const std::string &path = group[i];
            if (path.find('\0') != std::string::npos) throw MeasureError(Fault::Value, "embedded null byte");
            SF_INFO info{};
            long long bytes = 0;
            SndFile f;  // opened without waiting on a FIFO, which is refused
            f.f = sf_open_fd(open_regular(path, bytes), SFM_READ, &info, SF_TRUE);
            if (!f.f) {
                read_stored(path);  // the reader's own error for this file
                throw MeasureError(Fault::Value, "File format not understood: " + quoted(path));
            }
            if (i == 0)
                first_rate = info.samplerate;
            else if (info.samplerate != first_rate)
                rate_mismatch(path, info.samplerate, group[0], first_rate);
        }
    }
}

}  // namespace vantor::scorena
