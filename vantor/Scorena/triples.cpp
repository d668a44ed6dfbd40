/*
 * Scores one clean, noisy and enhanced triple with STOI or SDR, and turns a scorer program's
 * printed output into one number. score_native reads all three files as stored and rejects rate
 * mismatches. It then lets mark_nonfinite stand the clean wave in for any non-finite file, so the
 * other pair can still be measured. Next it measures the baseline (clean vs noisy) and enhanced
 * (clean vs enhanced) pairs, moving `stage` along so a caught failure names the pair in progress.
 * parse_score_output turns CR and CRLF into LF, takes the last line and accepts only one plain
 * decimal number after its last "= ".
 */
#include "triples.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace vantor::scorena {

namespace {

std::string pair_note(const std::string &clean, const std::string &degraded) {
    return "while scoring '" + degraded + "' against the clean file '" + clean + "'";
}

// Stops at the first NaN or infinity; an empty wave counts as finite.
bool finite(const StoredWave &w) {
    for (double v : w.data)
        if (!std::isfinite(v)) return false;
    return true;
}

// NaN/inf samples measure as NaN or as nonsense: the pairs they touch are
// NaN with the reason, the file measured in their place only keeps the
// other pair going.
bool mark_nonfinite(const TriplePaths &t, StoredWave &c, StoredWave &nz, StoredWave &en, TripleRow &row) {
    // A non-finite clean file spoils both pairs, so both reasons are set and true tells the caller
    // to measure nothing.
    if (!finite(c)) {
        row.nonfinite[0] = row.nonfinite[1] = "reference holds NaN/inf samples: '" + t.clean + "'";
        return true;
    }
    if (!finite(nz)) {
        row.nonfinite[0] = "file holds NaN/inf samples: '" + t.noisy + "'";
        // The clean wave has the right rate and shape, so this pair passes its checks and the
        // other pair is measured; this pair's score is forced to NaN at the end of score_native.
        nz = c;
    }
    if (!finite(en)) {
        row.nonfinite[1] = "file holds NaN/inf samples: '" + t.enhanced + "'";
        en = c;
    }
    return false;
}

}  // namespace

void score_native(Native kind, const TriplePaths &t, TripleRow &row) {
    // Reassigned before each step, so the catch below reports what was being done when an
    // exception left the try.
    std::string stage =
        "while reading the triple clean '" + t.clean + "', noisy '" + t.noisy + "', enhanced '" + t.enhanced + "'";
    try {
        StoredWave c = read_stored(t.clean);
        StoredWave nz = read_stored(t.noisy);
        StoredWave en = read_stored(t.enhanced);
        // Scores of files at different rates would be measured at the clean
        // file's rate and mean nothing.
        for (const auto *w : {&nz, &en})
            if (w->rate != c.rate) {
                // Pointer comparison picks which path goes into the message.
                const std::string &name = w == &nz ? t.noisy : t.enhanced;
                throw MeasureError(Fault::Value, "Sample rate differs within a triple: '" + name + "' is at " +
                                                     std::to_string(w->rate) + " Hz, '" + t.clean + "' at " +
                                                     std::to_string(c.rate) + " Hz");
            }
        // Returns straight away, so base and enh stay at their NaN defaults.
        if (mark_nonfinite(t, c, nz, en, row)) return;
        if (kind == Native::Stoi) {
            // Every failure but the enhanced file's shape shows at the baseline pair.
            stage = pair_note(t.clean, t.noisy);
            const bool baseline_shape_ok = c.frames == nz.frames && c.channels == nz.channels;
            const bool enhanced_shape_ok = c.frames == en.frames && c.channels == en.channels;
            // A mono clean file whose baseline pair matches in shape but whose enhanced pair does
            // not will fail at the enhanced pair, so the note names that pair.
            if (c.ndim() == 1 && baseline_shape_ok && !enhanced_shape_ok) stage = pair_note(t.clean, t.enhanced);
            std::pair<double, double> scores;
            try {
                scores = stoi_pair(c, nz, en, c.rate, row.stoi_notes);
            } catch (const MeasureError &e) {
                // Only an Axis fault is reworded as the clean file being too short; every other
                // fault is rethrown unchanged.
                if (e.fault != Fault::Axis) throw;
                throw MeasureError(Fault::Value,
                                   "'" + t.clean + "' is too short to score: " + std::to_string(c.frames) +
                                       " samples at " + std::to_string(c.rate) + " Hz (STOI needs more than 25.6 ms)");
            }
            row.base = scores.first;
            row.enh = scores.second;
        } else {
            // One row of interleaved samples each; both pairs are checked
            // before either is measured.
            stage = pair_note(t.clean, t.noisy);
            // validate_pair may write notes for the pair; both pairs are validated before
            // SdrReference is built.
            validate_pair(c.size(), c.data.data(), nz.size(), nz.data.data(), &row.sdr_notes[0]);
            stage = pair_note(t.clean, t.enhanced);
            validate_pair(c.size(), c.data.data(), en.size(), en.data.data(), &row.sdr_notes[1]);
            // An empty clean file is reported as an Index fault against the baseline pair.
            if (c.size() == 0) {
                stage = pair_note(t.clean, t.noisy);
                throw MeasureError(Fault::Index, "index 0 is out of bounds for axis 0 with size 0");
            }
            // Built once from the clean samples and reused for both pairs; sdr gets only a
            // pointer, so it relies on the sizes validated above.
            SdrReference ref(c.data.data(), c.size());
            stage = pair_note(t.clean, t.noisy);
            row.base = ref.sdr(nz.data.data());
            stage = pair_note(t.clean, t.enhanced);
            row.enh = ref.sdr(en.data.data());
        }
    } catch (...) {
        // Catching everything is what keeps score_native from throwing.
        row.error = std::current_exception();
        row.note = stage;
    }
    if (!row.nonfinite[0].empty()) row.base = std::numeric_limits<double>::quiet_NaN();
    if (!row.nonfinite[1].empty()) row.enh = std::numeric_limits<double>::quiet_NaN();
}

// Example: "PESQ = 2.5\r\n" becomes "PESQ = 2.5\n", loses its final newline, and its last line
// "PESQ = 2.5" yields "2.5", which gives 2.5.
double parse_score_output(const std::string &raw, bool *had_line) {
    // Lines as a text-mode pipe gives them: \r\n and \r read as \n.
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            text += raw[i];
        }
    }
    *had_line = !text.empty();
    if (text.empty()) return std::numeric_limits<double>::quiet_NaN();
    // Only one trailing newline is dropped, so "x\n\n" leaves an empty last line and returns NaN.
    if (text.back() == '\n') text.pop_back();
    std::size_t nl = text.rfind('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    std::size_t eq = line.rfind("= ");
    // Without "= " the whole last line must be the number.
    std::string score = eq == std::string::npos ? line : line.substr(eq + 2);

    // One decimal or exponent-notation number, white space around it allowed.
    auto is_space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
    std::size_t a = 0, b = score.size();
    while (a < b && is_space(score[a])) ++a;
    while (b > a && is_space(score[b - 1])) --b;
    std::string s = score.substr(a, b - a);
    std::size_t i = 0;
    bool neg = false;
    // The sign is stripped and `start` points past it, so from_chars sees only digits; the sign is
    // applied at the end.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    std::size_t digits = 0, start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    // "." or a bare sign has no digits and gives NaN, while ".5" and "5." are accepted.
    if (digits == 0) return std::numeric_limits<double>::quiet_NaN();
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t k = j;
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
        // An exponent marker with no digits, as in "1e" or "1e+", gives NaN.
        if (k == j) return std::numeric_limits<double>::quiet_NaN();
        i = k;
    }
    // Trailing text such as "2.5x", as well as words like "nan" or "inf", fails here.
    if (i != s.size()) return std::numeric_limits<double>::quiet_NaN();
    double v = 0.0;
    auto res = std::from_chars(s.data() + start, s.data() + s.size(), v);
    // "1e999" overflows and becomes infinity, while "1e-999" underflows and becomes 0; the
    // exponent's sign decides which.
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves v alone here; overflow reads as infinity, underflow as zero
        bool big = false;
        std::size_t e = s.find_first_of("eE");
        if (e != std::string::npos) big = s[e + 1] != '-';
        v = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // "-0" returns negative zero.
    return neg ? -v : v;
}

}  // namespace vantor::scorena
