// Python binding of the reverberation and loudness cores, on numpy arrays:
// private functions the tests and the benchmarks call. Only converts.
#include "convolve.h"
#include "loudness.h"

#include "py/edge.h"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::mixara {
namespace {

using Samples = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;

// Any array-like of real samples as C-contiguous float32, the render's sample
// type; `ndims` lists the dimensions it may have.
Samples float_samples(nb::handle v, const char *name, std::initializer_list<int> ndims) {
    // Any array-like is accepted through numpy.asarray, so lists, tuples and arrays all reach the
    // same checks; the array's dtype kind must be float, signed int or unsigned int, which refuses
    // bool, complex, strings and objects.
    nb::module_ np = vantor::py::numpy();
    nb::object arr = np.attr("asarray")(v);
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u")
        vantor::py::raise(PyExc_ValueError, std::string(name) + " must hold real samples, got dtype " +
                                                nb::cast<std::string>(nb::str(arr.attr("dtype"))));
    // The dimension test runs on the array as given. For example, the rir allows {1, 2}, so a 2-D
    // frames x channels array passes and a 3-D one is refused with its count.
    const int ndim = nb::cast<int>(arr.attr("ndim"));
    bool fits = false;
    for (int d : ndims) fits = fits || d == ndim;
    if (!fits)
        vantor::py::raise(PyExc_ValueError, std::string(name) + " has " + std::to_string(ndim) +
                                                " dimensions, which is not a waveform's shape");
    // The float32 conversion comes after both checks, so the messages report the caller's own
    // dtype. Integers are cast by value, not rescaled: an int16 sample 16384 becomes 16384.0.
    arr = np.attr("ascontiguousarray")(arr, "dtype"_a = np.attr("float32"));
    // After ascontiguousarray the array is float32, C-contiguous and on the CPU, so it matches the
    // Samples constraints the cast requires.
    return nb::cast<Samples>(arr);
}

nb::tuple convolve_targets(nb::handle signal, nb::handle rir, int rate, double early_ms, int channel) {
    Samples x = float_samples(signal, "signal", {1});
    Samples h = float_samples(rir, "rir", {1, 2});
    // The signal is 1-D with n samples. The RIR has frames rows, and its column count is the
    // channel count; a 1-D RIR counts as one channel.
    const std::size_t n = x.shape(0);
    const std::size_t frames = h.shape(0);
    const int channels = h.ndim() == 2 ? static_cast<int>(h.shape(1)) : 1;
    // All three outputs are sized to the signal before the GIL is released, so reverberate writes
    // into preallocated memory and allocates no Python objects.
    std::vector<float> reverberant(n), early(n), dry(n);
    std::size_t d = 0;
    {
        // Only raw pointers are used inside this block. x and h keep their arrays alive, and
        // nothing here touches Python.
        nb::gil_scoped_release unlocked;
        // A file's frames x channels: its chosen microphone; one channel is
        // taken as it is.
        std::vector<float> chosen = take_channel(h.data(), frames, channels, channel);
        d = reverberate(x.data(), n, chosen.data(), chosen.size(), rate, early_ms, reverberant.data(), early.data(),
                        dry.data());
    }
    // The three vectors are moved into numpy arrays and returned together with d, the direct-path
    // index that reverberate returns.
    return nb::make_tuple(vantor::py::to_numpy(std::move(reverberant)), vantor::py::to_numpy(std::move(early)),
                          vantor::py::to_numpy(std::move(dry)), d);
}

}  // namespace

void register_reverb(nb::module_ &m) {
    m.def("_convolve_targets", &convolve_targets, "signal"_a, "rir"_a, "rate"_a, "early_ms"_a = 50.0, "channel"_a = 0,
          nb::sig("def _convolve_targets(signal: numpy.typing.ArrayLike, rir: numpy.typing.ArrayLike, rate: int, "
                  "early_ms: float = 50.0, channel: int = 0) -> tuple[numpy.ndarray, numpy.ndarray, "
                  "numpy.ndarray, int]"),
          "The signal convolved with the RIR (frames x channels: the chosen channel), its early and dry targets, "
          "each as long as the signal (float32), and the direct-path index.");
    m.def(
        "_loudness",
        [](nb::handle signal, int rate, const std::string &filters) {
            // The filter name is checked before the signal is converted, so a bad name fails
            // without any copying of samples.
            KWeighting design = KWeighting::standard;
            if (filters == "cookbook")
                design = KWeighting::cookbook;
            else if (filters != "standard")
                vantor::py::raise(PyExc_ValueError, "filters must be 'standard' or 'cookbook', got '" + filters + "'");
            Samples x = float_samples(signal, "signal", {1});
            // The GIL stays released until the lambda returns, and integrated_loudness only reads
            // the float buffer.
            nb::gil_scoped_release unlocked;
            return integrated_loudness(x.data(), x.shape(0), rate, design);
        },
        "signal"_a, "rate"_a, "filters"_a = "standard",
        nb::sig("def _loudness(signal: numpy.typing.ArrayLike, rate: int, filters: str = 'standard') -> float"),
        "Integrated loudness (ITU-R BS.1770-4, gated) of a mono signal in LUFS; -inf when no block passes. "
        "filters: 'standard' (the standard's curve at every rate) or 'cookbook' (pyloudnorm's default design).");
    m.def(
        "_rms_dbfs",
        [](nb::handle signal) {
            Samples x = float_samples(signal, "signal", {1});
            nb::gil_scoped_release unlocked;
            // This works the same way as _loudness: the signal is converted and checked while the
            // GIL is held, then the level is computed without it.
            return rms_dbfs(x.data(), x.shape(0));
        },
        "signal"_a, nb::sig("def _rms_dbfs(signal: numpy.typing.ArrayLike) -> float"),
        "RMS level of a signal in dBFS (full scale 1.0); -inf for silence.");
}

}  // namespace vantor::mixara
