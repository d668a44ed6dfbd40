// Private binding of the DNSMOS input features: windows of 16 kHz samples in,
// the P.808 model's log-mel input out, computed with the GIL released.
#include "bind.h"
#include "melspec.h"

#include "pool.h"

#include <nanobind/ndarray.h>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::scorena {

namespace {

// windows: (count, samples) float32. Returns (count, frames, 120) float32.
nb::object p808_inputs(nb::handle windows, std::size_t threads) {
    nb::module_ np = nb::module_::import_("numpy");
    using In = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
    using Out = nb::ndarray<float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
    // Any array-like becomes a C-ordered float32 array, copied only when needed, so the cast to In
    // below meets its dtype and layout rules.
    nb::object arr = np.attr("ascontiguousarray")(windows, "dtype"_a = "float32");
    // The dimension count is checked first, so a wrong shape gets this readable ValueError rather
    // than the error of a failed ndarray cast.
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 2) {
        PyErr_SetString(PyExc_ValueError, "windows must be a two-dimensional array (windows, samples)");
        throw nb::python_error();
    }
    In in = nb::cast<In>(arr);
    const std::size_t count = in.shape(0), n = in.shape(1);
    const MelSettings s;
    // The frame count depends only on the window length and the default settings, so every window
    // shares it and the result is allocated once as one block.
    const std::size_t frames = mel_frames(n, s);
    nb::object result = np.attr("empty")(nb::make_tuple(count, frames, s.n_mels), "dtype"_a = "float32");
    Out out = nb::cast<Out>(result);
    const float *src = in.data();
    float *dst = out.data();
    {
        nb::gil_scoped_release unlocked;
        // Window i reads n samples from src + i*n and writes its own frames*n_mels block; with 100
        // frames and 120 mels, window 2 starts at offset 24000, so calls never overlap and need no
        // lock.
        auto one = [&](std::size_t i) { p808_features(src + i * n, n, dst + i * frames * s.n_mels); };
        if (threads > 1 && count > 1)
            vantor::parallel_for(count, threads, one, [](std::size_t) {});
        else
            for (std::size_t i = 0; i < count; ++i) one(i);
    }
    return result;
}

}  // namespace

void register_dnsmos(nb::module_ &m) {
    m.def("_p808_inputs", &p808_inputs, "windows"_a, "threads"_a = 1,
          nb::sig("def _p808_inputs(windows: numpy.ndarray, threads: int = 1) -> numpy.ndarray"),
          "The P.808 DNSMOS model's input of each window (rows of 16 kHz samples):\n"
          "(power_to_db(mel power, ref=max) + 40) / 40 of a centred 321-point STFT\n"
          "at a 160-sample hop through 120 Slaney mel bands, (windows, frames, 120).");
}

}  // namespace vantor::scorena
