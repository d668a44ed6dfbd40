// vantor.Scorena: scoring enhanced speech against clean references.
//
// Python API:
//   AudioEvaluate(clean_list, noisy_list)   eval(method, enhanced_list), get_df()
//   measures (plain C++): measures.h — classic STOI, BSS-Eval SDR, samples as stored
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "measures.h"

namespace vantor::scorena {

// Adds AudioEvaluate (and the measures' private array entry points) to the module.
void register_evaluate(nanobind::module_ &m);

// The native pair scorer and the measures' array entry points behind the
// chosen-metrics mode.
void register_pairs(nanobind::module_ &m);

// A MeasureError as the Python exception callers of the usual packages
// catch, with `note` (when not empty) attached naming the files.
[[noreturn]] void raise_measure(const MeasureError &e, const std::string &note);

}  // namespace vantor::scorena
