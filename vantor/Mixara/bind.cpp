// Python binding of vantor.Mixara.
#include "Mixara.h"

#include "py/edge.h"

namespace nb = nanobind;

namespace vantor::mixara {
void register_synthesizer(nb::module_ &m);
void register_render(nb::module_ &m);
void register_reverb(nb::module_ &m);
void register_degrade(nb::module_ &m);
void register_plan(nb::module_ &m);
}  // namespace vantor::mixara

NB_MODULE(Mixara, m) {
    m.doc() = "vantor.Mixara: noisy speech data sets from clean speech and noise.";
    vantor::py::set_module(m);
    vantor::py::register_errors();
    // These attributes re-export objects from other vantor modules, importing them as Mixara
    // loads; if one of those imports fails, importing Mixara raises.
    m.attr("warn") = nb::module_::import_("vantor.tools").attr("warn");
    nb::module_ wavora = nb::module_::import_("vantor.Wavora");
    m.attr("check_input") = wavora.attr("check_input");
    m.attr("load_waves") = wavora.attr("load_waves");
    m.attr("CoreConfig") = nb::module_::import_("vantor.Setora").attr("CoreConfig");
    vantor::mixara::register_synthesizer(m);
    vantor::mixara::register_render(m);
    vantor::mixara::register_reverb(m);
    vantor::mixara::register_degrade(m);
    vantor::mixara::register_plan(m);

    nb::list all;
    all.append("Synthesizer");
    // Only Synthesizer is listed, so a star import leaves out the underscore functions and the
    // re-exported names.
    m.attr("__all__") = all;
}
