/*
 * Scores sets of degraded files against one reference with STOI, ESTOI, SDR and SI-SDR, and checks
 * the rates of groups of files from their headers alone. score_set reads every file as stored and
 * throws on a read failure or a rate mismatch; it records every other problem as a reason in that
 * file's cells. Files with the reference's exact shape are scored in a single score_group call, so
 * the reference-side work of STOI and SDR is done once. Files that differ only in frames are
 * resized according to the length mode and scored one by one against a reference resized to match.
 */
#include "pairs.h"

#include "measures.h"
#include "sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace vantor::scorena {

namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

[[noreturn]] void rate_mismatch(const std::string &file, int rate, const std::string &ref, int ref_rate) {
    throw MeasureError(Fault::Value, "Sample rate differs within a triple: " + quoted(file) + " is at " +
                                         std::to_string(rate) + " Hz, " + quoted(ref) + " at " +
                                         std::to_string(ref_rate) + " Hz");
}

// Only exact zeros count as silence. An empty vector also counts as silent, so an empty reference
// takes the STOI "silent reference" branch.
bool silent(const std::vector<double> &x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
}

std::string shape_text(const StoredWave &w) {
    return std::to_string(w.frames) + " frames" + (w.channels > 1 ? " x " + std::to_string(w.channels) : "");
}

}  // namespace

namespace {

bool finite(const std::vector<double> &x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// The first `frames` frames of w, zeros past its end.
StoredWave resized(const StoredWave &w, std::size_t frames) {
    StoredWave out;
    out.rate = w.rate;
    out.channels = w.channels;
    out.type = w.type;
    out.frames = frames;
    out.data.assign(frames * std::size_t(w.channels), 0.0);
    std::copy_n(w.data.begin(), std::min(w.data.size(), out.data.size()), out.data.begin());
    return out;
}

// The measures of degs[k] (k in `which`) against one reference of their shape.
void score_group(const StoredWave &ref, const std::vector<const StoredWave *> &degs,
                 const std::vector<std::size_t> &which, const std::array<bool, kNativeMetrics> &wanted,
                 SetScores &out) {
    const auto want = [&](NativeMetric m) { return wanted[std::size_t(m)]; };
    auto fail = [&](std::size_t k, NativeMetric m, const std::string &why) { out[k][std::size_t(m)].reason = why; };

    const bool ref_silent = silent(ref.data);
    if (want(NativeMetric::Stoi) || want(NativeMetric::Estoi)) {
        // STOI takes one channel, so a stereo reference gives every wanted STOI and ESTOI cell of
        // the group the reason "2 channels: STOI measures one".
        if (ref_silent || ref.channels != 1) {
            // Silence has no speech frames to correlate with.
            const std::string why =
                ref_silent ? "silent reference" : std::to_string(ref.channels) + " channels: STOI measures one";
            for (std::size_t k : which)
                for (NativeMetric m : {NativeMetric::Stoi, NativeMetric::Estoi})
                    if (want(m)) fail(k, m, why);
        } else {
            std::vector<const double *> ys;
            for (std::size_t k : which) ys.push_back(degs[k]->data.data());
            // Every file in a group has the reference's frame count, so ref.frames is each
            // degraded signal's length too. The cells come back in the order of which.
            const auto cells = stoi_set(ref.data.data(), ys, ref.frames, ref.rate, want(NativeMetric::Stoi),
                                        want(NativeMetric::Estoi));
            for (std::size_t j = 0; j < which.size(); ++j) {
                auto &row = out[which[j]];
                const StoiCells &c = cells[j];
                if (want(NativeMetric::Stoi)) row[std::size_t(NativeMetric::Stoi)] = {c.classic, c.reason};
                if (want(NativeMetric::Estoi)) row[std::size_t(NativeMetric::Estoi)] = {c.extended, c.reason};
            }
        }
    }

    if (want(NativeMetric::Sdr)) {
        // BSS Eval takes the samples as one row, channels interleaved.
        if (ref.size() == 0 || ref_silent) {
            for (std::size_t k : which) fail(k, NativeMetric::Sdr, ref.size() ? "silent reference" : "empty files");
        } else {
            // The reference is prepared once and reused for every estimate in the group.
            const SdrReference sdr_ref(ref.data.data(), ref.size());
            for (std::size_t k : which) {
                if (silent(degs[k]->data))
                    fail(k, NativeMetric::Sdr, "silent estimate");
                else
                    out[k][std::size_t(NativeMetric::Sdr)].value = sdr_ref.sdr(degs[k]->data.data());
            }
        }
    }
    if (want(NativeMetric::SiSdr)) {
        for (std::size_t k : which) {
            // SI-SDR runs even on a silent estimate. Its own failures, such as an empty or silent
            // reference, become the cell's reason.
            try {
                out[k][std::size_t(NativeMetric::SiSdr)].value =
                    si_sdr(ref.data.data(), degs[k]->data.data(), ref.size());
            } catch (const MeasureError &e) {
                fail(k, NativeMetric::SiSdr, e.what());
            }
        }
    }
}

}  // namespace

SetScores score_set(const PairSet &set, const std::array<bool, kNativeMetrics> &wanted, LengthMode length) {
    const StoredWave ref = read_stored(set.reference);
    std::vector<StoredWave> degs;
    degs.reserve(set.degraded.size());
    for (const std::string &path : set.degraded) {
        // Reading stops at the first unreadable file, or at the first rate mismatch, which throws
        // before any later file is read.
        degs.push_back(read_stored(path));
        if (degs.back().rate != ref.rate) rate_mismatch(path, degs.back().rate, set.reference, ref.rate);
    }
    SetScores out(degs.size());
    auto fail_all = [&](std::size_t k, const std::string &why) {
        for (std::size_t m = 0; m < kNativeMetrics; ++m)
            if (wanted[m]) out[k][m].reason = why;
    };
    // A NaN or inf sample makes every measure NaN without a word: say which file.
    if (!finite(ref.data)) {
        for (std::size_t k = 0; k < degs.size(); ++k)
            fail_all(k, "reference holds NaN/inf samples: " + quoted(set.reference));
        return out;
    }

    // Files of the reference's shape are measured together; others by the length mode.
    std::vector<const StoredWave *> plain;
    // plain is built only after degs has stopped growing, so its pointers stay valid. score_group
    // indexes it by each file's position in the set.
    for (const StoredWave &d : degs) plain.push_back(&d);
    std::vector<std::size_t> comparable;
    for (std::size_t k = 0; k < degs.size(); ++k) {
        if (!finite(degs[k].data)) {
            fail_all(k, "file holds NaN/inf samples: " + quoted(set.degraded[k]));
            continue;
        }
        if (degs[k].frames == ref.frames && degs[k].channels == ref.channels) {
            comparable.push_back(k);
            continue;
        }
        // A difference in channel count is reported as a length difference, whatever the mode.
        if (degs[k].channels != ref.channels || length == LengthMode::Error) {
            fail_all(k, "length differs: " + shape_text(degs[k]) + " against the reference's " + shape_text(ref));
            continue;
        }
        // Trim cuts both to the shorter and Pad zero-extends both to the longer. With 16000
        // reference frames and 15000 in the file, Trim scores 15000 frames, and Pad scores 16000
        // with the file's last 1000 frames zero.
        const std::size_t n =
            length == LengthMode::Trim ? std::min(ref.frames, degs[k].frames) : std::max(ref.frames, degs[k].frames);
        const StoredWave r = resized(ref, n), d = resized(degs[k], n);
        // A full-length pointer vector with only slot k set lets score_group use the same index k
        // for input and output. The resized reference redoes its share of the work for this one
        // file.
        std::vector<const StoredWave *> one(degs.size(), nullptr);
        one[k] = &d;
        score_group(r, one, {k}, wanted, out);
    }
    if (!comparable.empty()) score_group(ref, plain, comparable, wanted, out);
    return out;
}

std::vector<std::vector<Shape>> check_rates(const std::vector<std::vector<std::string>> &groups) {
    std::vector<std::vector<Shape>> shapes;
    shapes.reserve(groups.size());
    for (const auto &group : groups) {
        int first_rate = 0;
        std::vector<Shape> &these = shapes.emplace_back();
        for (std::size_t i = 0; i < group.size(); ++i) {
            const std::string &path = group[i];
            // The path is refused before anything is opened.
            if (path.find('\0') != std::string::npos) throw MeasureError(Fault::Value, "embedded null byte");
            SF_INFO info{};
            long long bytes = 0;
            SndFile f;  // opened without waiting on a FIFO, which is refused
            // SF_TRUE hands the descriptor to libsndfile to close along with the handle. Only the
            // header is parsed here.
            f.f = sf_open_fd(open_regular(path, bytes), SFM_READ, &info, SF_TRUE);
            if (!f.f) {
                // If libsndfile cannot open the file, reading it in full raises the reader's own
                // error, such as a missing file or a FIFO. The generic format error follows only
                // if that read succeeds.
                read_stored(path);  // the reader's own error for this file
                throw MeasureError(Fault::Value, "File format not understood: " + quoted(path));
            }
            // A group's rate is that of its first file. Each later file is compared against it,
            // and the first mismatch throws.
            if (i == 0)
                first_rate = info.samplerate;
            else if (info.samplerate != first_rate)
                rate_mismatch(path, info.samplerate, group[0], first_rate);
            // Frames and channels come straight from the header; no samples are read.
            these.push_back({std::size_t(info.frames), info.channels});
        }
    }
    return shapes;
}

}  // namespace vantor::scorena
