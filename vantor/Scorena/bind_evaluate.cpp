// AudioEvaluate: pairing, the three scorers and the report table. The STOI
// and SDR measures run natively on the thread pool with the GIL released;
// PESQ runs the reference program once per (reference, degraded) pair.
#include "bind.h"
#include "triples.h"

#include "pool.h"
#include "py/edge.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::scorena {

namespace {

using vantor::py::module_attr;
using vantor::py::Progress;
using vantor::py::Settings;
using vantor::py::tick_with_gil;
using vantor::py::truth;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct AudioEvaluate {};  // all state lives in the instance dictionary

nb::module_ import(const char *name) { return nb::module_::import_(name); }

// ---------------------------------------------------------------- errors

}  // namespace

// The exception a caller of the usual Python packages would catch, with a
// note naming the files that were being scored.
[[noreturn]] void raise_measure(const MeasureError &e, const std::string &note) {
    nb::object exc = vantor::py::exception_of(e);
    if (!note.empty()) {
        nb::str text = vantor::py::fs_text(note);
        if (nb::hasattr(exc, "add_note")) {
            exc.attr("add_note")(text);
        } else {
            nb::list notes;
            notes.append(text);
            nb::setattr(exc, "__notes__", notes);
        }
    }
    vantor::py::raise(exc);
}

namespace {

void warn_py(nb::handle category, const char *text) {
    if (PyErr_WarnEx(category.ptr(), text, 1) != 0) throw nb::python_error();
}

// ----------------------------------------------------------- small pieces

double round4(double v) { return std::nearbyint(v * 1e4) / 1e4; }  // ties to even

struct Triple : TriplePaths {
    nb::object clean_obj, noisy_obj, enhanced_obj;
};

std::vector<Triple> triples_of(nb::handle self) {
    std::vector<Triple> out;
    nb::object zipped =
        import("builtins").attr("zip")(self.attr("clean_list"), self.attr("noisy_list"), self.attr("enhanced_list"));
    for (nb::handle t : zipped) {
        Triple tr;
        tr.clean_obj = t[0];
        tr.noisy_obj = t[1];
        tr.enhanced_obj = t[2];
        // NUL bytes are refused by the reader, with a note naming the triple.
        tr.clean = vantor::py::fs_bytes(tr.clean_obj);
        tr.noisy = vantor::py::fs_bytes(tr.noisy_obj);
        tr.enhanced = vantor::py::fs_bytes(tr.enhanced_obj);
        out.push_back(std::move(tr));
    }
    return out;
}

nb::object scoring() { return import("vantor.scoring"); }

// Per-file scores of the latest scorer run of `metric`, for the per-file
// table: (clean paths, baseline scores, enhanced scores, reasons).
void keep_file_scores(nb::handle self, const char *metric, const std::vector<nb::object> &clean,
                      const std::vector<double> &base, const std::vector<double> &enh,
                      const std::vector<std::string> &reasons) {
    nb::object store = nb::getattr(self, "_AudioEvaluate__file_scores", nb::none());
    if (store.is_none() || !PyDict_Check(store.ptr())) return;  // not inside eval
    nb::list c, b, e, r;
    for (std::size_t i = 0; i < base.size(); ++i) {
        c.append(clean[i]);
        b.append(base[i]);
        e.append(enh[i]);
        r.append(i < reasons.size() ? reasons[i] : std::string());
    }
    store[metric] = nb::make_tuple(c, b, e, r);
}

// The printed means: a two-row pandas Series, as the report's users know it.
nb::tuple summarise(const std::vector<double> &base, const std::vector<double> &enh, const char *metric,
                    const char *template_head, const char *printer) {
    double sb = 0.0, se = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (std::isnan(base[i]) || std::isnan(enh[i])) continue;  // rows with a missing cell
        sb += base[i];
        se += enh[i];
        ++n;
    }
    const double mb = n ? sb / double(n) : kNaN, me = n ? se / double(n) : kNaN;
    nb::module_ pd = import("pandas");
    nb::list index;
    index.append(nb::str("Baseline-") + nb::str(metric));
    index.append(nb::str("Enhance-") + nb::str(metric));
    nb::list values;
    values.append(mb);
    values.append(me);
    nb::object series = pd.attr("Series")(values, "index"_a = index, "dtype"_a = "float64");
    module_attr(printer)(nb::str(template_head) + nb::str(series));
    return nb::make_tuple(mb, me);
}

// ------------------------------------------------------- native scorers

void show_notes(Native kind, const TripleRow &row) {
    for (int k = 0; k < 2; ++k) {
        if (kind == Native::Stoi && row.stoi_notes[k].too_few_frames)
            warn_py(PyExc_RuntimeWarning, kStoiFewFramesWarning);
        if (kind == Native::Sdr) {
            if (row.sdr_notes[k].empty_reference) warn_py(PyExc_UserWarning, kEmptyReferenceWarning);
            if (row.sdr_notes[k].empty_estimate) warn_py(PyExc_UserWarning, kEmptyEstimateWarning);
        }
    }
}

[[noreturn]] void rethrow_row(const TripleRow &row) {
    try {
        std::rethrow_exception(row.error);
    } catch (const MeasureError &e) {
        raise_measure(e, row.note);
    }
}

nb::tuple run_native(nb::handle self, Native kind) {
    const bool stoi_kind = kind == Native::Stoi;
    module_attr("pur")(stoi_kind ? "==== Evaluate STOI ====" : "==== Evaluate SDR ====");
    std::vector<Triple> triples = triples_of(self);
    const std::size_t n = triples.size();
    std::vector<TripleRow> rows(n);
    const std::size_t workers = Settings::if_loaded().workers();

    Progress bar;
    {
        // Rows are scored out of order but kept in triple order; the first
        // failure in triple order is the one reported, and no triple after
        // it is started once it is known. Each failure stays in its row,
        // where it is reported from below.
        nb::gil_scoped_release unlocked;
        vantor::ordered_for(
            n, workers > 1 && n > 1, workers,
            [&](std::size_t i) {
                score_native(kind, triples[i], rows[i]);
                if (rows[i].error) std::rethrow_exception(rows[i].error);
            },
            [&](std::size_t done) { tick_with_gil(bar, done); });
    }
    bar.close();

    std::vector<double> base(n), enh(n);
    std::vector<nb::object> clean(n);
    std::vector<std::string> reasons(n);
    for (std::size_t i = 0; i < n; ++i) {
        show_notes(kind, rows[i]);
        if (rows[i].error) rethrow_row(rows[i]);
        base[i] = rows[i].base;
        enh[i] = rows[i].enh;
        clean[i] = triples[i].clean_obj;
        if (stoi_kind && (rows[i].stoi_notes[0].too_few_frames || rows[i].stoi_notes[1].too_few_frames))
            reasons[i] = "fewer than 30 frames of speech: 1e-5 recorded";
        for (const std::string &why : rows[i].nonfinite)
            if (!why.empty() && reasons[i].find(why) == std::string::npos)
                reasons[i] += (reasons[i].empty() ? "" : "; ") + why;
    }
    keep_file_scores(self, stoi_kind ? "STOI" : "SDR", clean, base, enh, reasons);
    return summarise(base, enh, stoi_kind ? "STOI" : "SDR", stoi_kind ? "stoi_mean:\n" : "sdr_mean:\n", "cya");
}

// ------------------------------------------------------------------ PESQ

nb::object pesq_program(nb::handle self) {
    nb::object prog = nb::getattr(self, "_AudioEvaluate__pesq_program", nb::none());
    if (prog.is_none()) prog = import("os").attr("path").attr("abspath")("pesq.exe");
    return prog;
}

nb::bytes run_pesq(nb::handle prog, nb::handle ref, nb::handle deg) {
    nb::module_ sp = import("subprocess");
    nb::list args;
    args.append(prog);
    args.append("+16000");
    args.append(ref);
    args.append(deg);
    // An argument list, no shell: names with blanks or shell characters
    // reach the program intact and are never executed.
    nb::object done = sp.attr("run")(args, "stdout"_a = sp.attr("PIPE"));
    return nb::borrow<nb::bytes>(done.attr("stdout"));
}

nb::tuple pesq_score(nb::handle self) {
    module_attr("pur")("==== Evaluate PESQ ====");
    nb::object prog = pesq_program(self);
    nb::object os = import("os");
    std::vector<double> base, enh;
    std::vector<nb::object> clean;
    std::vector<std::string> reasons;
    nb::object zipped =
        import("builtins").attr("zip")(self.attr("clean_list"), self.attr("noisy_list"), self.attr("enhanced_list"));
    Progress bar;
    for (nb::handle t : zipped) {
        clean.push_back(nb::borrow(t[0]));
        nb::object c = os.attr("fspath")(t[0]), nz = os.attr("fspath")(t[1]), en = os.attr("fspath")(t[2]);
        nb::bytes out_base = run_pesq(prog, c, nz);
        nb::bytes out_enh = run_pesq(prog, c, en);
        bool line_b = false, line_e = false;
        double b = parse_score_output(std::string(out_base.c_str(), out_base.size()), &line_b);
        double e = parse_score_output(std::string(out_enh.c_str(), out_enh.size()), &line_e);
        if (!line_b || !line_e) {
            nb::object deg = line_b ? en : nz;
            nb::str msg = nb::str("pesq.exe printed nothing for the clean file {} and {}").format(c, deg);
            PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
            throw nb::python_error();
        }
        reasons.push_back(std::isnan(b) || std::isnan(e) ? "pesq.exe printed no score" : "");
        if (std::isnan(b) || std::isnan(e)) b = e = kNaN;
        base.push_back(b);
        enh.push_back(e);
        bar.advance_to(base.size());
    }
    bar.close();
    keep_file_scores(self, "PESQ", clean, base, enh, reasons);
    return summarise(base, enh, "PESQ", "pesq_mean:\n", "cya");
}

// A stored wave as the numpy array scipy.io.wavfile.read would give.
nb::object stored_array(StoredWave &&w) {
    static const char *types[] = {"uint8", "int8", "int16", "int32", "float32", "float64"};
    nb::object arr = nb::cast(vantor::py::to_numpy(std::move(w.data))).attr("astype")(types[static_cast<int>(w.type)]);
    if (w.ndim() == 2) arr = arr.attr("reshape")(nb::make_tuple(w.frames, w.channels));
    return arr;
}

nb::object read_as_stored(nb::handle path) {
    std::string raw = vantor::py::fs_path(path);
    StoredWave w;
    try {
        nb::gil_scoped_release unlocked;
        w = read_stored(raw);
    } catch (const MeasureError &e) {
        raise_measure(e, "");
    }
    int rate = w.rate;
    return nb::make_tuple(rate, stored_array(std::move(w)));
}

nb::tuple pesq_score_v2(nb::handle self) {
    nb::object pesq = import("pypesq").attr("pesq");
    std::vector<double> base, enh;
    nb::object zipped =
        import("builtins").attr("zip")(self.attr("clean_list"), self.attr("noisy_list"), self.attr("enhanced_list"));
    Progress bar;
    for (nb::handle t : zipped) {
        nb::tuple c = nb::borrow<nb::tuple>(read_as_stored(t[0]));
        nb::object nz = read_as_stored(t[1])[1], en = read_as_stored(t[2])[1];
        base.push_back(nb::cast<double>(import("builtins").attr("float")(pesq(c[1], nz, c[0], "wb"))));
        enh.push_back(nb::cast<double>(import("builtins").attr("float")(pesq(c[1], en, c[0], "wb"))));
        bar.advance_to(base.size());
    }
    bar.close();
    return summarise(base, enh, "PESQ", "pesq_mean:\n", "blu");
}

// ------------------------------------------------------------ the class

const char *const kMetrics[3] = {"PESQ", "STOI", "SDR"};
const char *const kStatus[3] = {"pesq_status", "stoi_status", "sdr_status"};
const char *const kScorer[3] = {"_AudioEvaluate__pesq_score", "_AudioEvaluate__stoi_score",
                                "_AudioEvaluate__sdr_score"};
const char *const kBase[3] = {"base_pesq", "base_stoi", "base_sdr"};

void init(nb::handle self, nb::handle clean_list, nb::handle noisy_list) {
    nb::setattr(self, "enhanced_list", nb::none());
    nb::setattr(self, "clean_list", clean_list);
    nb::setattr(self, "noisy_list", noisy_list);
    // Both measures are part of this module: always available, nothing to install.
    nb::setattr(self, "sdr_status", nb::bool_(true));
    nb::setattr(self, "stoi_status", nb::bool_(true));
    nb::object program = nb::none();
    bool pesq = false;
    if (nb::str(import("platform").attr("system")()).equal(nb::str("Linux"))) {
        module_attr("warn")("PESQ only run on Windows platform.");
    } else {
        nb::object os = import("os");
        pesq = truth(os.attr("path").attr("isfile")("./pesq.exe"));
        // The program that runs later is the one found now, wherever the
        // working directory moves in between.
        if (pesq) program = os.attr("path").attr("abspath")("./pesq.exe");
    }
    nb::setattr(self, "pesq_status", nb::bool_(pesq));
    nb::dict scores;
    scores["Enh_method"] = nb::list();
    for (int k = 0; k < 3; ++k)
        if (truth(self.attr(kStatus[k]))) scores[kMetrics[k]] = nb::list();
    nb::setattr(self, "score_dict", scores);
    nb::setattr(self, "_AudioEvaluate__pesq_program", program);
    nb::setattr(self, "metrics", nb::none());
    nb::setattr(self, "_AudioEvaluate__rows", nb::list());
}

// The stem of item i of a list argument; a text or other object without one
// is refused naming the argument (pairing needs path objects).
nb::object stem_of(nb::handle p, const char *arg, std::size_t i) {
    if (!nb::hasattr(p, "stem")) {
        std::string kind = nb::cast<std::string>(nb::type_name(p.type()));
        std::string msg = std::string(arg) + "[" + std::to_string(i) + "] is a " + kind +
                          ", not a path object: pass pathlib.Path items (pairing uses their stem)";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        throw nb::python_error();
    }
    return p.attr("stem");
}

void eval(nb::handle self, nb::handle method, nb::handle enhanced) {
    if (!nb::getattr(self, "metrics", nb::none()).is_none()) {
        scoring().attr("eval_metrics")(self, method, enhanced);
        return;
    }
    nb::list given = nb::borrow<nb::list>(import("builtins").attr("list")(enhanced));
    nb::list stems;
    std::size_t idx = 0;
    for (nb::handle p : given) stems.append(stem_of(p, "enhanced_list", idx++));
    nb::object noisy = self.attr("noisy_list");
    vantor::py::check(nb::len(noisy) == nb::len(stems), "Check number of files");
    nb::list ordered, positions;
    idx = 0;
    for (nb::handle p : noisy) {
        nb::object pos = stems.attr("index")(stem_of(p, "noisy_list", idx++));
        positions.append(pos);
        ordered.append(given[nb::cast<std::size_t>(pos)]);
    }
    // The specified pairing leaves files out silently: say how many.
    {
        nb::object clean = self.attr("clean_list");
        const std::size_t n_noisy = nb::len(noisy);
        const std::size_t scored =
            std::min(n_noisy, PyObject_HasAttrString(clean.ptr(), "__len__") ? nb::len(clean) : n_noisy);
        nb::object message = scoring().attr("pairing_warning")(scored, n_noisy, nb::len(given), positions);
        if (!message.is_none()) module_attr("warn")(message);
    }

    // Score into temporaries: a failing call records nothing and leaves the
    // previous enhanced list, table and baselines in place.
    nb::object previous = self.attr("enhanced_list");
    nb::setattr(self, "enhanced_list", ordered);
    nb::dict file_scores;
    nb::setattr(self, "_AudioEvaluate__file_scores", file_scores);
    nb::object results[3];
    bool ran[3] = {false, false, false};
    try {
        for (int k = 0; k < 3; ++k) {
            if (!truth(self.attr(kStatus[k]))) continue;
            results[k] = self.attr(kScorer[k])();
            ran[k] = true;
        }
    } catch (...) {
        nb::setattr(self, "enhanced_list", previous);
        nb::setattr(self, "_AudioEvaluate__file_scores", nb::none());
        throw;
    }
    nb::setattr(self, "_AudioEvaluate__file_scores", nb::none());
    nb::object table = self.attr("score_dict");
    nb::object method_col = table["Enh_method"];
    nb::object cols[3];
    nb::object base_vals[3];
    double enh_vals[3] = {0, 0, 0};
    try {
        for (int k = 0; k < 3; ++k) {
            if (!ran[k]) continue;
            cols[k] = table[kMetrics[k]];
            base_vals[k] = results[k][0];
            enh_vals[k] = round4(nb::cast<double>(import("builtins").attr("float")(results[k][1])));
        }
    } catch (...) {
        nb::setattr(self, "enhanced_list", previous);
        throw;
    }
    for (int k = 0; k < 3; ++k) nb::setattr(self, kBase[k], ran[k] ? base_vals[k] : nb::object(nb::list()));
    method_col.attr("append")(method);
    for (int k = 0; k < 3; ++k)
        if (ran[k]) cols[k].attr("append")(enh_vals[k]);
    scoring().attr("record_default")(self, method, file_scores);
}

nb::object get_df(nb::handle self) {
    if (!nb::getattr(self, "metrics", nb::none()).is_none()) return scoring().attr("get_df")(self);
    nb::object bases[3];
    bool set[3];
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        bases[k] = self.attr(kBase[k]);
        // Only the empty list means "did not run": a mean of zero is a score.
        set[k] = !(PyList_Check(bases[k].ptr()) && nb::len(bases[k]) == 0);
        any = any || set[k];
    }
    if (!any) return nb::list();
    nb::object table = self.attr("score_dict");
    nb::object cols[3];
    double vals[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        if (!set[k]) continue;
        cols[k] = table[kMetrics[k]];
        vals[k] = round4(nb::cast<double>(import("builtins").attr("float")(bases[k])));
    }
    nb::object method_col = table["Enh_method"];
    nb::object pd = import("pandas");  // imported on use: only numpy is there when stubs are made
    method_col.attr("append")("Baseline");
    for (int k = 0; k < 3; ++k)
        if (set[k]) cols[k].attr("append")(vals[k]);
    return scoring().attr("annotate")(self, pd.attr("DataFrame")(table));
}

double array_stoi(nb::handle clean, nb::handle degraded, long fs, bool extended) {
    nb::module_ np = import("numpy");
    using Arr = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
    nb::object xa = np.attr("ascontiguousarray")(clean, "dtype"_a = "float64");
    nb::object ya = np.attr("ascontiguousarray")(degraded, "dtype"_a = "float64");
    Arr x = nb::cast<Arr>(xa), y = nb::cast<Arr>(ya);
    auto shape = [](const Arr &a) {
        std::vector<std::size_t> s;
        for (std::size_t i = 0; i < a.ndim(); ++i) s.push_back(a.shape(i));
        return s;
    };
    std::vector<std::size_t> xs = shape(x), ys = shape(y);
    if (xs.empty() || xs.size() > 2 || ys.empty() || ys.size() > 2) {
        PyErr_SetString(PyExc_ValueError, "signals must be one- or two-dimensional arrays");
        throw nb::python_error();
    }
    StoiNotes notes;
    double r = 0.0;
    try {
        nb::gil_scoped_release unlocked;
        r = stoi(x.data(), y.data(), xs, ys, fs, &notes, extended);
    } catch (const MeasureError &e) {
        raise_measure(e, "");
    }
    if (notes.too_few_frames) warn_py(PyExc_RuntimeWarning, kStoiFewFramesWarning);
    return r;
}

double array_sdr(nb::handle reference, nb::handle estimate) {
    nb::module_ np = import("numpy");
    using Arr = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
    Arr r = nb::cast<Arr>(np.attr("ascontiguousarray")(reference, "dtype"_a = "float64"));
    Arr e = nb::cast<Arr>(np.attr("ascontiguousarray")(estimate, "dtype"_a = "float64"));
    SdrNotes notes;
    double v = 0.0;
    try {
        nb::gil_scoped_release unlocked;
        v = sdr(r.data(), r.size(), e.data(), e.size(), &notes);
    } catch (const MeasureError &err) {
        if (notes.empty_reference) warn_py(PyExc_UserWarning, kEmptyReferenceWarning);
        if (notes.empty_estimate) warn_py(PyExc_UserWarning, kEmptyEstimateWarning);
        raise_measure(err, "");
    }
    return v;
}

}  // namespace

void register_evaluate(nb::module_ &m) {
    nb::class_<AudioEvaluate>(m, "AudioEvaluate", nb::dynamic_attr(),
                              "Scores enhancement methods against a clean test set with PESQ, STOI and SDR.\n\n"
                              "Build it from the clean reference files and the noisy files made from them\n"
                              "(position i of each belongs together); call ``eval`` once per method with\n"
                              "that method's enhanced files (paired to the noisy files by file stem), then\n"
                              "``get_df`` for the report: one row per method and a \"Baseline\" row.")
        .def(
            "__init__",
            [](AudioEvaluate *t, nb::handle clean_list, nb::handle noisy_list, nb::handle metrics, nb::handle executor,
               nb::handle chunk_size, nb::handle length) {
                new (t) AudioEvaluate();
                nb::object self = nb::find(t);
                if (metrics.is_none()) {
                    // The default report measures whole triples of one shape.
                    if (!(nb::isinstance<nb::str>(length) && nb::str(length).equal(nb::str("error")))) {
                        scoring().attr("check_length")(length);
                        PyErr_SetString(PyExc_ValueError, "length: only used with metrics=[...]");
                        throw nb::python_error();
                    }
                    init(self, clean_list, noisy_list);
                } else {
                    scoring().attr("init")(self, clean_list, noisy_list, metrics, length);
                }
                if (!executor.is_none() || !chunk_size.is_none())
                    scoring().attr("set_executor")(self, executor, chunk_size);
            },
            // Stored as given, None included: nothing is checked before use.
            "clean_list"_a.none(), "noisy_list"_a.none(), nb::kw_only(), "metrics"_a.none() = nb::none(),
            "executor"_a.none() = nb::none(), "chunk_size"_a.none() = nb::none(), "length"_a.none() = "error",
            nb::sig("def __init__(self, clean_list: typing.Sequence, noisy_list: typing.Sequence, *, "
                    "metrics: typing.Sequence[str] | None = None, "
                    "executor: concurrent.futures.Executor | None = None, chunk_size: int | None = None, "
                    "length: typing.Literal['error', 'trim', 'pad'] = 'error') -> None"),
            "Stores the clean and noisy file lists and finds the available measures.\n\n"
            "``metrics``: names from \"PESQ\", \"PESQ-NB\", \"STOI\", \"ESTOI\", \"SDR\", \"SI-SDR\";\n"
            "the report then has exactly those columns, in that order, on every system\n"
            "(PESQ through the ``pesq`` package, extra ``vantor[pesq]``). The lists must then\n"
            "be paths of equal, non-zero length. A pair a metric cannot measure is NaN with\n"
            "its reason in ``get_scores()``. None (the default) keeps PESQ/STOI/SDR as\n"
            "available.\n\n"
            "``executor`` (with ``metrics``): a Dask ``Client.get_executor()``, a submitit\n"
            "executor or a process pool scores the files there, in chunks of ``chunk_size``\n"
            "clean files (default: from the file count and its workers); same scores.\n\n"
            "``length`` (with ``metrics``): an enhanced or noisy file of another length than\n"
            "its clean file is NaN with the reason (\"error\"), or both are cut to the shorter\n"
            "(\"trim\") or the shorter is extended with zeros (\"pad\"); eval prints how many.")
        .def(
            "eval", [](nb::handle self, nb::handle method, nb::handle enhanced) { eval(self, method, enhanced); },
            "enhance_method"_a.none(), "enhanced_list"_a.none(),  // the label may be any value
            nb::sig("def eval(self, enhance_method: object, enhanced_list: typing.Sequence) -> None"),
            "Scores one method: pairs ``enhanced_list`` with the noisy files by stem, runs\n"
            "every available measure and records the method's mean scores (4 decimals)\n"
            "and the baselines. A failing call records nothing.")
        .def(
            "get_scores", [](nb::handle self) { return scoring().attr("get_scores")(self); },
            nb::sig("def get_scores(self) -> pandas.DataFrame"),
            "Per-file scores as a pandas DataFrame: one row per (method, clean wave) with\n"
            "``method``, ``wave``, ``Baseline-M`` and ``Enhance-M`` for each metric M, and\n"
            "``error`` (why a cell is NaN; empty when all were measured); built from a\n"
            "manifest, also ``snr`` and ``noise``.")
        .def(
            "plot", [](nb::handle self, nb::handle metrics) { return scoring().attr("plot")(self, metrics); },
            "metrics"_a.none() = nb::none(),
            nb::sig("def plot(self, metrics: typing.Sequence[str] | None = None) -> matplotlib.figure.Figure | None"),
            "A matplotlib Figure (extra ``vantor[plot]``): one panel per metric with the\n"
            "per-file distribution of the baseline and every method; built from a\n"
            "manifest, a second row with the mean improvement against input SNR.")
        .def_static(
            "from_manifest",
            [](nb::handle path, nb::kwargs kw) {
                return scoring().attr("from_manifest")(module_attr("AudioEvaluate"), path, **kw);
            },
            "path"_a, "kw"_a, nb::sig("def from_manifest(path: str | os.PathLike, **kw: typing.Any) -> AudioEvaluate"),
            "An evaluator of a rendered data set: the manifest's mixtures (``output``)\n"
            "against their clean targets (``clean_target``); failed rows are left out with\n"
            "a warning. ``kw`` goes to the constructor; get_scores() also carries the\n"
            "manifest's ``snr`` and ``noise``.")
        .def(
            "get_df", [](nb::handle self) { return get_df(self); },
            nb::sig("def get_df(self) -> pandas.DataFrame | list"),
            "The report as a pandas DataFrame (one row per method plus \"Baseline\"), or an\n"
            "empty list when no measure has run. ``attrs[\"left_out\"]`` lists, per method and\n"
            "metric, the files its mean leaves out (``k of n left out: reason (count)``) and\n"
            "infinite scores.")
        .def(
            "_AudioEvaluate__pesq_score", [](nb::handle self) { return pesq_score(self); },
            nb::sig("def _AudioEvaluate__pesq_score(self) -> tuple[float, float]"),
            "Mean (baseline, enhanced) PESQ through the reference program ./pesq.exe.")
        .def(
            "_AudioEvaluate__pesq_score_v2", [](nb::handle self) { return pesq_score_v2(self); },
            nb::sig("def _AudioEvaluate__pesq_score_v2(self) -> tuple[float, float]"),
            "Mean (baseline, enhanced) PESQ through the pypesq package.")
        .def(
            "_AudioEvaluate__stoi_score", [](nb::handle self) { return run_native(self, Native::Stoi); },
            nb::sig("def _AudioEvaluate__stoi_score(self) -> tuple[float, float]"),
            "Mean (baseline, enhanced) classic STOI of the current triples.")
        .def(
            "_AudioEvaluate__sdr_score", [](nb::handle self) { return run_native(self, Native::Sdr); },
            nb::sig("def _AudioEvaluate__sdr_score(self) -> tuple[float, float]"),
            "Mean (baseline, enhanced) BSS Eval SDR (dB) of the current triples.");

    m.def("_stoi", &array_stoi, "clean"_a, "degraded"_a, "fs"_a, nb::kw_only(), "extended"_a = false,
          nb::sig("def _stoi(clean: numpy.typing.ArrayLike, degraded: numpy.typing.ArrayLike, fs: int, *, "
                  "extended: bool = False) -> float"),
          "Classic (or extended) STOI of two sample arrays at ``fs`` Hz (the evaluator's measure).");
    m.def("_sdr", &array_sdr, "reference"_a, "estimate"_a,
          nb::sig("def _sdr(reference: numpy.typing.ArrayLike, estimate: numpy.typing.ArrayLike) -> float"),
          "BSS Eval SDR (dB) of one estimate against one reference, each taken as one row.");
    m.def(
        "_parse_pesq_output",
        [](nb::bytes out) {
            bool line = false;
            double v = parse_score_output(std::string(out.c_str(), out.size()), &line);
            if (!line) return nb::object(nb::none());
            return nb::object(nb::float_(v));
        },
        "output"_a, nb::sig("def _parse_pesq_output(output: bytes) -> float | None"),
        "The score the evaluator takes from pesq.exe's output; None when it printed nothing.");
    m.def("_read_stored", &read_as_stored, "path"_a,
          nb::sig("def _read_stored(path: str | os.PathLike) -> tuple[int, numpy.ndarray]"),
          "(rate, samples) of a wave file, samples as stored.");
}

}  // namespace vantor::scorena
