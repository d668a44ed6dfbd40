// The composite measures' frame parts and the log-spectral distance of
// (reference, degraded) file pairs, for the evaluator. Plain C++, no Python.
//
// Files are read as PESQ reads them: channels averaged, full scale 1.0. The
// LLR, WSS and segmental SNR are measured on the samples wideband PESQ
// measures (16 kHz through soxr HQ), which is the rate the composites were
// fitted at; the LSD at the files' own rate.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "pairs.h"

namespace vantor::scorena {

enum class QualityPart { Ssnr, Llr, Wss, Lsd };
inline constexpr std::size_t kQualityParts = 4;
inline constexpr const char *kQualityNames[kQualityParts] = {"SSNR", "LLR", "WSS", "LSD"};

// The rate of the composite parts.
inline constexpr int kCompositeRate = 16000;

// cells[k][p]: degraded file k, part p (unrequested parts stay NaN, no reason).
using QualityScores = std::vector<std::array<Cell, kQualityParts>>;

// Throws MeasureError for a file that cannot be read and for a degraded file
// at another rate than its reference, naming the file. A pair a measure
// cannot judge (NaN/inf samples, another length under LengthMode::Error,
// too short for its frames) is a NaN cell with the reason.
QualityScores score_quality_set(const PairSet &set, const std::array<bool, kQualityParts> &wanted,
                                LengthMode length = LengthMode::Error);

}  // namespace vantor::scorena
