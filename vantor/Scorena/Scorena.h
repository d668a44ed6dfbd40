// vantor.Scorena: scoring enhanced speech against clean references.
//
// Python API:
//   AudioEvaluate(clean_list, noisy_list)   eval(method, enhanced_list), get_df()
//   measures (plain C++): measures.h — classic STOI, BSS-Eval SDR, samples as stored
#pragma once

#include <nanobind/nanobind.h>

namespace vantor::scorena {

// Adds AudioEvaluate (and the measures' private array entry points) to the module.
void register_evaluate(nanobind::module_ &m);

}  // namespace vantor::scorena
