// vantor.Wavora's module: its companions, its configuration and the bindings
// of each concern (bind_*.cpp).
#include "Wavora.h"

#include "py/edge.h"

namespace nb = nanobind;

void bind_loading(nb::module_ &m);   // bind_loading.cpp: check_input, load_waves, ...
void bind_saving(nb::module_ &m);    // bind_saving.cpp: save_wave
void bind_manager(nb::module_ &m);   // bind_manager.cpp: AudioDataManager
void bind_spectral(nb::module_ &m);  // bind_spectral.cpp: spectrograms and MFCCs

NB_MODULE(Wavora, m) {
    m.doc() =
        "vantor.Wavora: audio tools. Finding, loading and saving wave files; log-power\n"
        "spectrograms and their resynthesis; MFCC features; the AudioDataManager.";
    vantor::py::set_module(m);
    vantor::py::register_errors();

    // The companions first, then the configuration (whose import prints its line).
    m.attr("play_audio") = nb::module_::import_("vantor.stream").attr("play_audio");
    nb::module_ tools = nb::module_::import_("vantor.tools");
    nb::object names = nb::hasattr(tools, "__all__") ? nb::object(tools.attr("__all__")) : nb::object(nb::list());
    if (!nb::hasattr(tools, "__all__")) {
        for (nb::handle name : nb::module_::import_("builtins").attr("dir")(tools))
            if (!nb::cast<std::string>(name).starts_with("_")) nb::borrow<nb::list>(names).append(name);
    }
    for (nb::handle name : names) nb::setattr(m, name, tools.attr(name));
    m.attr("CoreConfig") = nb::module_::import_("vantor.Setora").attr("CoreConfig");

    bind_loading(m);
    bind_saving(m);
    bind_manager(m);
    bind_spectral(m);

    // The public list, in its fixed order, of the names this build defines.
    nb::list all;
    for (const char *name :
         {"wave_separate_by_channels", "save_wave", "load_waves", "concat_mfcc_", "concat_logspec_", "wav2spec",
          "spec2wav", "wavform2spec", "spec2wavform", "wav2mfcc", "check_input", "AudioDataManager"})
        if (nb::hasattr(m, name)) all.append(name);
    m.attr("__all__") = all;
}
