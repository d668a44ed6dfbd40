// Python binding of vantor.Scorena: the module and its names.
#include "bind.h"

#include "py/edge.h"

namespace nb = nanobind;

NB_MODULE(Scorena, m) {
    m.doc() = "vantor.Scorena: PESQ, STOI and SDR scores of enhanced speech.";
    vantor::py::set_module(m);
    vantor::py::register_errors();
    nb::module_ tools = nb::module_::import_("vantor.tools");
    // The four names are taken from vantor.tools and set on this module; if vantor.tools cannot be
    // imported, importing this module fails.
    for (const char *name : {"blu", "cya", "pur", "warn"}) m.attr(name) = tools.attr(name);
    vantor::scorena::register_evaluate(m);
    vantor::scorena::register_pairs(m);
    vantor::scorena::register_quality(m);
    vantor::scorena::register_dnsmos(m);
    // Only AudioEvaluate goes in __all__, so a star import leaves out the underscore entry points
    // registered above.
    nb::list all;
    all.append("AudioEvaluate");
    m.attr("__all__") = all;
}
