// What the binding files of vantor.Scorena share.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "measures.h"

namespace vantor::scorena {

// AudioEvaluate and the specified scorers' array entry points.
void register_evaluate(nanobind::module_ &m);

// The native pair scorer and the entry points behind chosen metrics.
void register_pairs(nanobind::module_ &m);

// The composite measures and the log-spectral distance on arrays.
void register_quality(nanobind::module_ &m);

// The DNSMOS model inputs (private).
void register_dnsmos(nanobind::module_ &m);

// A MeasureError as the Python exception callers of the usual packages
// catch, with `note` (when not empty) attached naming the files.
[[noreturn]] void raise_measure(const MeasureError &e, const std::string &note);

}  // namespace vantor::scorena
