// What the two pair-set scorers' bindings share: the sets from Python, the
// length mode, and the ordered scoring loop with its progress and Ctrl-C.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pairs.h"
#include "pool.h"
#include "py/edge.h"

namespace vantor::scorena {

inline LengthMode length_mode(const std::string &text) {
    if (text == "error") return LengthMode::Error;
    if (text == "trim") return LengthMode::Trim;
    if (text == "pad") return LengthMode::Pad;
    vantor::py::raise(PyExc_ValueError, "length: expected 'error', 'trim' or 'pad', got '" + text + "'");
}

// sets: [(reference, [degraded, ...]), ...].
inline std::vector<PairSet> pair_sets(nanobind::handle sets) {
    std::vector<PairSet> jobs;
    for (nanobind::handle item : sets) {
        PairSet job;
        job.reference = vantor::py::fs_bytes(item[0]);
        for (nanobind::handle d : item[1]) job.degraded.push_back(vantor::py::fs_bytes(d));
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Scores every set with `score(set)` (the GIL released; on `threads` workers
// when there is more than one set), calling `progress(done)` and letting
// Ctrl-C through; the earliest failing set in input order raises. Returns,
// for every degraded file in order, (values, reasons): tuples of the cells
// at `order`.
template <class Score>
nanobind::list score_sets(const std::vector<PairSet> &jobs, std::size_t threads, nanobind::object progress,
                          const std::vector<std::size_t> &order, Score score) {
    namespace nb = nanobind;
    const std::size_t n = jobs.size();
    std::vector<decltype(score(jobs[0]))> results(n);
    auto tick = [&](std::size_t done) {
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        if (!progress.is_none()) progress(done);
    };
    vantor::FirstFailure failed;
    {
        nb::gil_scoped_release unlocked;
        const bool pooled = threads > 1 && n > 1;
        failed = vantor::ordered_for(
            n, pooled, threads, [&](std::size_t i) { results[i] = score(jobs[i]); }, tick);
        // A serial run counts the failing set too before its error is raised.
        if (failed && !pooled) tick(failed.index + 1);
    }
    // The registered translator raises a native error as its Python type.
    failed.rethrow();
    nb::list out;
    for (const auto &set : results)
        for (const auto &cells : set) {
            nb::list values, reasons;
            for (std::size_t m : order) {
                values.append(cells[m].value);
                reasons.append(vantor::py::fs_text(cells[m].reason));
            }
            out.append(nb::make_tuple(nb::tuple(values), nb::tuple(reasons)));
        }
    return out;
}

}  // namespace vantor::scorena
