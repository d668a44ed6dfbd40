// Binding of the composite measures and the log-spectral distance on sample
// arrays: private entry points for the evaluator, the GIL released while
// they run.
#include "bind.h"
#include "bind_sets.h"
#include "composite.h"
#include "lsd.h"
#include "quality_pairs.h"

#include "pool.h"
#include "py/edge.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::scorena {

namespace {

using Samples = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Raises ValueError with both sample counts when the arrays differ in length. Each caller runs it
// before releasing the GIL, so the Python error is raised while the GIL is held.
void same_length(const Samples &reference, const Samples &degraded) {
    if (reference.size() != degraded.size())
        vantor::py::raise(PyExc_ValueError,
                          "reference and degraded differ in length: " + std::to_string(reference.size()) + " and " +
                              std::to_string(degraded.size()) + " samples");
}

// One frame measure of two equal-length arrays.
template <double (*Measure)(const double *, const double *, std::size_t, long)>
double measure(Samples reference, Samples degraded, long rate) {
    // The length check comes first because the measures take a single count, `reference.size()`,
    // for both pointers.
    same_length(reference, degraded);
    // The arrays are read-only, contiguous float64 on the CPU, so the raw pointers stay valid
    // while other Python threads run. A BadValue from the measure (a rate too low, or too few
    // samples) leaves this scope, and the guard's destructor takes the GIL back before the error
    // reaches Python.
    nb::gil_scoped_release unlocked;
    return Measure(reference.data(), degraded.data(), reference.size(), rate);
}

nb::dict composite_py(Samples reference, Samples degraded, long rate, double pesq) {
    same_length(reference, degraded);
    CompositeScores s;
    {
        // All three frame measures and the composites are computed in this one released block. The
        // scope closes before the dict is built, because creating Python objects needs the GIL.
        nb::gil_scoped_release unlocked;
        s = composite(reference.data(), degraded.data(), reference.size(), rate, pesq);
    }
    nb::dict out;
    out["llr"] = s.llr;
    out["wss"] = s.wss;
    out["ssnr"] = s.ssnr;
    out["csig"] = s.csig;
    out["cbak"] = s.cbak;
    out["covl"] = s.covl;
    return out;
}

// Pure arithmetic on four floats, with no arrays and no GIL release. For example, pesq 3.0, llr
// 0.5, wss 30 and ssnr 5 give CSIG 4.1175, CBAK 3.173 and COVL 3.543, all inside [1, 5] and so
// unclamped.
nb::tuple composite_scores(double pesq, double llr, double wss, double ssnr) {
    const CompositeScores s = composite_from(pesq, llr, wss, ssnr);
    return nb::make_tuple(s.csig, s.cbak, s.covl);
}

// sets: [(reference, [degraded, ...]), ...]. For every degraded file in
// order, (scores, reasons), each a tuple in the order of `parts`.
nb::list quality_pairs(nb::handle sets, const std::vector<std::string> &parts, std::size_t threads, nb::object progress,
                       const std::string &length) {
    // `wanted` marks the parts to compute for each set. `order` keeps the caller's order, and a
    // repeated name repeats its cell in every output tuple.
    std::array<bool, kQualityParts> wanted{};
    std::vector<std::size_t> order;
    for (const std::string &name : parts) {
        std::size_t p = 0;
        while (p < kQualityParts && name != kQualityNames[p]) ++p;
        if (p == kQualityParts) vantor::py::raise(PyExc_ValueError, "parts: no quality part named '" + name + "'");
        wanted[p] = true;
        order.push_back(p);
    }
    // Any string other than 'error', 'trim' or 'pad' raises here, also before any file is read.
    const LengthMode mode = length_mode(length);
    // The lambda captures `wanted` and `mode` by reference. This is valid because score_sets
    // finishes every set before it returns.
    return score_sets(pair_sets(sets), threads, progress, order,
                      [&](const PairSet &set) { return score_quality_set(set, wanted, mode); });
}

// The shared signature prefix leaves its parameter list open: each `rest` passed to sig closes it
// with ")" and the return type.
constexpr const char *kPair =
    "(reference: numpy.typing.NDArray[numpy.float64], "
    "degraded: numpy.typing.NDArray[numpy.float64], rate: int";

std::string sig(const char *name, const char *rest) { return std::string("def ") + name + kPair + rest; }

}  // namespace

void register_quality(nb::module_ &m) {
    m.def("_composite", &composite_py, "reference"_a, "degraded"_a, "rate"_a, "pesq"_a,
          nb::sig(sig("_composite", ", pesq: float) -> dict[str, float]").c_str()),
          "Hu and Loizou's composite measures of one pair of equal-length 1-D arrays:\n"
          "{'llr', 'wss', 'ssnr', 'csig', 'cbak', 'covl'}. ``pesq`` is the PESQ the\n"
          "composites are built from (wideband P.862.2 at 16 kHz, as published numbers\n"
          "use); CSIG, CBAK and COVL are limited to [1, 5], the LLR is unclamped and the\n"
          "LLR and WSS average their lowest 95 % of frames.");
    // Each instantiation of `measure` binds one frame measure of the same pointer, pointer, count,
    // rate shape, so all four share one length check and GIL handling.
    m.def("_llr", &measure<log_likelihood_ratio>, "reference"_a, "degraded"_a, "rate"_a,
          nb::sig(sig("_llr", ") -> float").c_str()),
          "Log-likelihood ratio as inside the composite measures (unclamped, lowest 95 %).");
    m.def("_wss", &measure<weighted_spectral_slope>, "reference"_a, "degraded"_a, "rate"_a,
          nb::sig(sig("_wss", ") -> float").c_str()), "Weighted-spectral-slope distance (lowest 95 % of frames).");
    m.def("_ssnr", &measure<segmental_snr>, "reference"_a, "degraded"_a, "rate"_a,
          nb::sig(sig("_ssnr", ") -> float").c_str()),
          "Segmental SNR (dB), 30 ms Hann frames at a 7.5 ms hop clamped to [-10, 35] dB.");
    m.def("_lsd", &measure<log_spectral_distance>, "reference"_a, "degraded"_a, "rate"_a,
          nb::sig(sig("_lsd", ") -> float").c_str()),
          "Log-spectral distance as the URGENT challenge defines it: the degraded signal\n"
          "scaled by its optimal gain, centred periodic-Hann frames of 32 ms at a 16 ms\n"
          "hop, per frame the RMS over bins of ln(|X|^2 / (|Y| + 1e-8)^2 + 1e-8), then\n"
          "the mean over frames. Spectra and logs are taken in single precision: within\n"
          "a relative 1e-6 of a float64 computation.");
    m.def("_composite_scores", &composite_scores, "pesq"_a, "llr"_a, "wss"_a, "ssnr"_a,
          nb::sig("def _composite_scores(pesq: float, llr: float, wss: float, ssnr: float) "
                  "-> tuple[float, float, float]"),
          "(CSIG, CBAK, COVL) from PESQ and the three parts, each limited to [1, 5]; NaN\n"
          "where an input it uses is NaN.");
    // `threads` defaults to 1, a serial run. score_sets uses its pool only when `threads` > 1 and
    // there is more than one set. `length` can be given only by keyword.
    m.def("_quality_pairs", &quality_pairs, "sets"_a, "parts"_a, "threads"_a = 1, "progress"_a = nb::none(),
          nb::kw_only(), "length"_a = "error",
          nb::sig("def _quality_pairs(sets: typing.Sequence[tuple[str | os.PathLike, "
                  "typing.Sequence[str | os.PathLike]]], "
                  "parts: typing.Sequence[str], threads: int = 1, "
                  "progress: typing.Callable[[int], None] | None = None, *, "
                  "length: typing.Literal['error', 'trim', 'pad'] = 'error') "
                  "-> list[tuple[tuple[float, ...], tuple[str, ...]]]"),
          "The composite parts (SSNR, LLR, WSS: on the 16 kHz samples wideband PESQ\n"
          "measures) and LSD (at the files' rate) of every degraded file against its\n"
          "reference, channels averaged: ``(scores, reasons)`` per degraded file, in order,\n"
          "as _score_pairs gives them.");
}

}  // namespace vantor::scorena
