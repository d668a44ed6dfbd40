// vantor.Scorena: scoring enhanced speech against clean references.
#pragma once

#include <nanobind/nanobind.h>

namespace vantor::scorena {

// Adds AudioEvaluate (and the measures' private array entry points) to the module.
void register_evaluate(nanobind::module_ &m);

}  // namespace vantor::scorena
