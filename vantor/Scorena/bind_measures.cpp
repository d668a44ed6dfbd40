// Binding of the native pair scorer: path lists in, scores and reasons out;
// the work runs on the pool with the GIL released.
#include "bind.h"
#include "bind_sets.h"
#include "pairs.h"

#include "audio_io.h"
#include "pool.h"
#include "py/edge.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::scorena {

namespace {

// Each name must equal one of kNativeNames exactly; an unknown name raises ValueError naming it, a
// repeated name sets the same flag once, and an empty list leaves every flag false.
std::array<bool, kNativeMetrics> metric_flags(const std::vector<std::string> &names) {
    std::array<bool, kNativeMetrics> wanted{};
    for (const std::string &name : names) {
        bool known = false;
        for (std::size_t m = 0; m < kNativeMetrics; ++m)
            if (name == kNativeNames[m]) wanted[m] = known = true;
        if (!known) {
            PyErr_SetString(PyExc_ValueError, ("metrics: no native metric named '" + name + "'").c_str());
            throw nb::python_error();
        }
    }
    return wanted;
}

// sets: [(reference, [degraded, ...]), ...]. Returns, for every degraded
// file in order, (scores, reasons), each a tuple in the order of `metrics`.
nb::list score_pairs(nb::handle sets, const std::vector<std::string> &metrics, std::size_t threads, nb::object progress,
                     const std::string &length) {
    // Names are checked before any path is read, so a bad name raises with nothing scored.
    const auto wanted = metric_flags(metrics);
    const LengthMode mode = length_mode(length);
    // order keeps the caller's order and repeats: ["SDR", "STOI"] gives SDR's index then STOI's,
    // so results come back in that order while wanted only says what to compute.
    std::vector<std::size_t> order;
    for (const std::string &name : metrics)
        for (std::size_t m = 0; m < kNativeMetrics; ++m)
            if (name == kNativeNames[m]) order.push_back(m);

    // The earliest failing set in input order is the one reported.
    try {
        // Only MeasureError becomes a Python error here, with no file note; other exceptions pass
        // through unchanged.
        return score_sets(pair_sets(sets), threads, progress, order,
                          [&](const PairSet &set) { return score_set(set, wanted, mode); });
    } catch (const MeasureError &e) {
        raise_measure(e, "");
    }
}

// Paths are converted as bytes with the GIL held; the result keeps the input's grouping, one
// (frames, channels) tuple per file.
nb::list check_rates_py(nb::handle groups) {
    std::vector<std::vector<std::string>> plain;
    for (nb::handle g : groups) {
        std::vector<std::string> paths;
        for (nb::handle p : g) paths.push_back(vantor::py::fs_bytes(p));
        plain.push_back(std::move(paths));
    }
    std::vector<std::vector<Shape>> shapes;
    try {
        nb::gil_scoped_release unlocked;
        // All files are checked with the GIL released; a failure raises with the message alone.
        shapes = check_rates(plain);
    } catch (const MeasureError &e) {
        raise_measure(e, "");
    }
    nb::list out;
    for (const auto &group : shapes) {
        nb::list these;
        // Each Shape becomes a (frames, channels) tuple, in the group's file order.
        for (const Shape &s : group) these.append(nb::make_tuple(s.frames, s.channels));
        out.append(these);
    }
    return out;
}

double array_si_sdr(nb::ndarray<const double, nb::c_contig, nb::device::cpu> reference,
                    nb::ndarray<const double, nb::c_contig, nb::device::cpu> estimate) {
    // Total element counts are compared, so shapes (2, 3) and (6,) pass and both are scored as
    // flat sequences of six samples.
    if (reference.size() != estimate.size()) {
        PyErr_SetString(PyExc_ValueError, ("reference and estimate differ in size: " +
                                           std::to_string(reference.size()) + " and " + std::to_string(estimate.size()))
                                              .c_str());
        throw nb::python_error();
    }
    double v = 0.0;
    try {
        nb::gil_scoped_release unlocked;
        // The size check above ensures both pointers cover reference.size() samples.
        v = si_sdr(reference.data(), estimate.data(), reference.size());
    } catch (const MeasureError &e) {
        raise_measure(e, "");
    }
    return v;
}

// A file as PESQ takes it: one channel (channels averaged), float32, at
// `rate` through the soxr HQ resampler when its own rate differs.
nb::tuple pesq_input(nb::handle path, int rate) {
    // The path is converted with the GIL held; reading then runs with it released.
    std::string raw = vantor::py::fs_path(path);
    vantor::Wave w;
    {
        nb::gil_scoped_release unlocked;
        w = vantor::read_wave(raw, rate);
    }
    // The rate returned is the one the read wave reports.
    return nb::make_tuple(vantor::py::to_numpy(std::move(w.samples)), w.rate);
}

}  // namespace

void register_pairs(nb::module_ &m) {
    // threads defaults to 1 and progress to None; length must be given by keyword.
    m.def("_score_pairs", &score_pairs, "sets"_a, "metrics"_a, "threads"_a = 1, "progress"_a = nb::none(),
          nb::kw_only(), "length"_a = "error",
          nb::sig("def _score_pairs(sets: typing.Sequence[tuple[str | os.PathLike, "
                  "typing.Sequence[str | os.PathLike]]], "
                  "metrics: typing.Sequence[str], threads: int = 1, "
                  "progress: typing.Callable[[int], None] | None = None, *, "
                  "length: typing.Literal['error', 'trim', 'pad'] = 'error') "
                  "-> list[tuple[tuple[float, ...], tuple[str, ...]]]"),
          "Native metrics (STOI, ESTOI, SDR, SI-SDR) of every degraded file against its\n"
          "reference: ``(scores, reasons)`` per degraded file, in order; a reason is empty\n"
          "when the score was measured. ``length``: a file of another length than its\n"
          "reference is NaN with the reason (\"error\"), or both are cut to the shorter\n"
          "(\"trim\") or the shorter is extended with zeros (\"pad\").");
    m.def("_check_rates", &check_rates_py, "groups"_a,
          nb::sig("def _check_rates(groups: typing.Sequence[typing.Sequence[str | os.PathLike]]) "
                  "-> list[list[tuple[int, int]]]"),
          "Raises naming the first file that is missing, not audio, or at another rate than\n"
          "the first file of its group; returns (frames, channels) of every file, by group.");
    // No nb::sig here, so nanobind writes the signature from the ndarray parameter types.
    m.def("_si_sdr", &array_si_sdr, "reference"_a, "estimate"_a,
          "Scale-invariant SDR (dB) of two float64 sample arrays.");
    m.def("_pesq_input", &pesq_input, "path"_a, "rate"_a,
          nb::sig("def _pesq_input(path: str | os.PathLike, rate: int) -> tuple[numpy.ndarray, int]"),
          "(samples, rate): one float32 channel at ``rate`` (soxr HQ when resampled).");
}

}  // namespace vantor::scorena
