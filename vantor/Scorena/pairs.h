// Scoring (reference, degraded) file pairs with the native measures: each
// file read once, the reference's share of the work done once for all the
// files measured against it. Plain C++, no Python.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace vantor::scorena {

enum class NativeMetric { Stoi, Estoi, Sdr, SiSdr };
inline constexpr std::size_t kNativeMetrics = 4;

// The metric names of the report, in NativeMetric order.
inline constexpr const char *kNativeNames[kNativeMetrics] = {"STOI", "ESTOI", "SDR", "SI-SDR"};

// A score, or NaN and why the pair could not be measured.
struct Cell {
    double value = std::numeric_limits<double>::quiet_NaN();
    std::string reason;
};

// One reference and the files measured against it.
struct PairSet {
    std::string reference;
    std::vector<std::string> degraded;
};

// What to do when a degraded file and its reference differ in frames:
// leave the pair unmeasured with the reason, cut both to the shorter, or
// extend the shorter with zeros.
enum class LengthMode { Error, Trim, Pad };

// cells[k][m]: degraded file k, metric m (unrequested metrics stay NaN with
// no reason).
using SetScores = std::vector<std::array<Cell, kNativeMetrics>>;

// Throws MeasureError for a file that cannot be read and for a degraded file
// whose rate differs from its reference's, naming the file; anything a
// metric cannot measure (NaN/inf samples included) is a NaN cell with its
// reason.
SetScores score_set(const PairSet &set, const std::array<bool, kNativeMetrics> &wanted,
                    LengthMode length = LengthMode::Error);

// A file's shape as its header gives it.
struct Shape {
    std::size_t frames = 0;
    int channels = 1;
};

// Only the headers: every file exists and is audio, and the files of each
// group share one rate. Throws MeasureError naming the first file at fault;
// returns the shape of every file, group by group.
std::vector<std::vector<Shape>> check_rates(const std::vector<std::vector<std::string>> &groups);

}  // namespace vantor::scorena
