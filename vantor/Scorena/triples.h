// The specified scorers' native work: one (clean, noisy, enhanced) triple
// measured with classic STOI or BSS-Eval SDR on samples as stored, and the
// score read from the PESQ reference program's output. Plain C++, no Python.
#pragma once

#include <exception>
#include <limits>
#include <string>

#include "measures.h"

namespace vantor::scorena {

enum class Native { Stoi, Sdr };

struct TriplePaths {
    std::string clean, noisy, enhanced;  // file-system bytes
};

// One triple's baseline and enhanced score, or the error that stopped it and
// a note naming the pair being measured then.
struct TripleRow {
    double base = std::numeric_limits<double>::quiet_NaN();
    double enh = std::numeric_limits<double>::quiet_NaN();
    std::exception_ptr error;
    std::string note;
    // Why the baseline (0) or enhanced (1) score is NaN: a file of the pair
    // holds NaN/inf samples; empty otherwise.
    std::string nonfinite[2];
    StoiNotes stoi_notes[2];
    SdrNotes sdr_notes[2];
};

// Reads the three files and measures both pairs; never throws (the failure
// goes to row.error). Files at different rates are an error naming the file.
void score_native(Native kind, const TriplePaths &t, TripleRow &row);

// The number after the last "= " of the program's last output line, or NaN
// when that is not one number; *had_line is false when it printed nothing.
double parse_score_output(const std::string &raw, bool *had_line);

}  // namespace vantor::scorena
