// AudioEvaluate's binding. The class's state and workflow (construction,
// eval, the report, the PESQ program's runs) are vantor/evaluator.py's; its
// methods are called there. Here: the specified STOI and SDR scorers' native
// pass over the triples, on the thread pool with the GIL released, and the
// array and file entry points behind them.
#include "bind.h"
#include "triples.h"

#include "pool.h"
#include "py/edge.h"

#include <nanobind/stl/string.h>

#include <exception>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::scorena {

namespace {

using vantor::py::module_attr;
using vantor::py::Progress;
using vantor::py::Settings;
using vantor::py::tick_with_gil;

// The C++ object holds nothing; nb::dynamic_attr() at registration gives each instance a
// dictionary, where vantor.evaluator keeps every attribute, so each method below only forwards
// self.
struct AudioEvaluate {};  // all state lives in the instance dictionary

// Each call imports by name; after the first, Python returns the module from sys.modules, so
// calling these helpers inside every method is cheap.
nb::module_ import(const char *name) { return nb::module_::import_(name); }

// The Python module that keeps an evaluator's state and runs its workflow.
nb::object evaluator() { return import("vantor.evaluator"); }

// Hosts plot and from_manifest, reached through the class below.
nb::object scoring() { return import("vantor.scoring"); }

// Hosts the tables behind report, compare and to_markdown.
nb::object reports() { return import("vantor.reports"); }

}  // namespace

// ---------------------------------------------------------------- errors

// The exception a caller of the usual Python packages would catch, with a
// note naming the files that were being scored.
[[noreturn]] void raise_measure(const MeasureError &e, const std::string &note) {
    // The Python exception object is built first so the note can be attached before it is raised.
    nb::object exc = vantor::py::exception_of(e);
    if (!note.empty()) {
        nb::str text = vantor::py::fs_text(note);
        // BaseException.add_note exists from Python 3.11; where it is absent, __notes__ is set to
        // a one-element list, the same attribute add_note appends to.
        if (nb::hasattr(exc, "add_note")) {
            exc.attr("add_note")(text);
        } else {
            nb::list notes;
            notes.append(text);
            nb::setattr(exc, "__notes__", notes);
        }
    }
    // Raising is the only way out, as the [[noreturn]] declaration requires; callers such as
    // score_pairs rely on it and have no statement after the call.
    vantor::py::raise(exc);
}

namespace {

// PyErr_WarnEx returns non-zero when a warning filter turns the warning into an error; that
// exception is already set, so throwing python_error carries it to the caller. A stacklevel of 1
// points at the Python line that called into the binding.
void warn_py(nb::handle category, const char *text, int stacklevel = 1) {
    if (PyErr_WarnEx(category.ptr(), text, stacklevel) != 0) throw nb::python_error();
}

// ------------------------------------------------------- native scorers

void show_notes(Native kind, const TripleRow &row, int stacklevel) {
    // Both notes of the row are checked, one per scored pair; each flagged note warns on its own,
    // so a row whose two pairs are both too short warns twice.
    for (int k = 0; k < 2; ++k) {
        // Only the notes of the metric being scored are looked at; a row's notes of the other kind
        // are ignored.
        if (kind == Native::Stoi && row.stoi_notes[k].too_few_frames)
            warn_py(PyExc_RuntimeWarning, kStoiFewFramesWarning, stacklevel);
        if (kind == Native::Sdr) {
            if (row.sdr_notes[k].empty_reference) warn_py(PyExc_UserWarning, kEmptyReferenceWarning, stacklevel);
            if (row.sdr_notes[k].empty_estimate) warn_py(PyExc_UserWarning, kEmptyEstimateWarning, stacklevel);
        }
    }
}

// The match is exact and case-sensitive: 'stoi' or 'SI-SDR' raises ValueError before any path is
// read.
Native native_kind(const std::string &metric) {
    if (metric == "STOI") return Native::Stoi;
    if (metric == "SDR") return Native::Sdr;
    PyErr_SetString(PyExc_ValueError, ("metric: expected 'STOI' or 'SDR', got '" + metric + "'").c_str());
    throw nb::python_error();
}

// triples: [(clean, noisy, enhanced), ...]. Returns (baselines, enhanced
// scores, reasons), one entry per triple; the first failing triple in input
// order raises, after the warnings of the triples before it. Warnings are
// issued `stacklevel` Python frames up.
nb::tuple score_triples(const std::string &metric, nb::handle triples, int stacklevel) {
    const Native kind = native_kind(metric);
    std::vector<TriplePaths> paths;
    // All paths are converted while the GIL is held and before scoring starts, so a path that
    // cannot be converted raises before any file is opened.
    for (nb::handle t : triples) {
        // NUL bytes are refused by the reader, with a note naming the triple.
        TriplePaths tr;
        tr.clean = vantor::py::fs_bytes(t[0]);
        tr.noisy = vantor::py::fs_bytes(t[1]);
        tr.enhanced = vantor::py::fs_bytes(t[2]);
        paths.push_back(std::move(tr));
    }
    const std::size_t n = paths.size();
    // One default-constructed row per triple, so each task writes only its own row and the rows
    // need no lock.
    std::vector<TripleRow> rows(n);
    // The worker count from Settings decides parallelism: ordered_for is told to run in parallel
    // only with more than one worker and more than one triple.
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
                score_native(kind, paths[i], rows[i]);
                // Rethrowing the stored error is how ordered_for learns this triple failed, which
                // lets it stop starting later triples; the copy in rows[i] remains for the
                // reporting loop.
                if (rows[i].error) std::rethrow_exception(rows[i].error);
            },
            [&](std::size_t done) { tick_with_gil(bar, done); });
    }
    // The bar is closed once the GIL is back and before any warning is shown or error raised.
    bar.close();

    nb::list base, enh, reasons;
    // Rows are walked in triple order with the GIL held; a row's warnings come before its own
    // error, so a failing triple still shows its own warnings and those of earlier triples, and no
    // later row is reached.
    for (const TripleRow &row : rows) {
        show_notes(kind, row, stacklevel);
        if (row.error) {
            try {
                // Rethrowing recovers the typed exception from the exception_ptr; only
                // MeasureError is caught here, so any other type leaves unchanged for nanobind to
                // translate.
                std::rethrow_exception(row.error);
            } catch (const MeasureError &e) {
                // row.note names the triple's files and becomes the exception's note.
                raise_measure(e, row.note);
            }
        }
        std::string why;
        // A too-short STOI on either pair gives this reason; per its text, 1e-5 was recorded
        // instead of a score.
        if (kind == Native::Stoi && (row.stoi_notes[0].too_few_frames || row.stoi_notes[1].too_few_frames))
            why = "fewer than 30 frames of speech: 1e-5 recorded";
        for (const std::string &what : row.nonfinite)
            if (!what.empty() && why.find(what) == std::string::npos) why += (why.empty() ? "" : "; ") + what;
        // The three lists grow together, one entry per triple in input order.
        base.append(row.base);
        enh.append(row.enh);
        reasons.append(why);
    }
    return nb::make_tuple(base, enh, reasons);
}

// A stored wave as the numpy array scipy.io.wavfile.read would give.
nb::object stored_array(StoredWave &&w) {
    // Indexed by the integer value of w.type, so the table's order must follow that enumeration's
    // declaration; the entries are numpy dtype names.
    static const char *types[] = {"uint8", "int8", "int16", "int32", "float32", "float64"};
    // astype gives the array the stored sample type named in the table.
    nb::object arr = nb::cast(vantor::py::to_numpy(std::move(w.data))).attr("astype")(types[static_cast<int>(w.type)]);
    // Only two-dimensional waves are reshaped; a C-order reshape to (frames, channels) puts
    // consecutive samples in one row, so the data must hold each frame's channels together.
    if (w.ndim() == 2) arr = arr.attr("reshape")(nb::make_tuple(w.frames, w.channels));
    return arr;
}

nb::object read_as_stored(nb::handle path) {
    // The path is converted with the GIL held; the file is then read with it released.
    std::string raw = vantor::py::fs_path(path);
    StoredWave w;
    try {
        nb::gil_scoped_release unlocked;
        w = read_stored(raw);
    } catch (const MeasureError &e) {
        // The empty note leaves the message alone, with no file note added.
        raise_measure(e, "");
    }
    // The rate is copied before w is handed to stored_array, so the tuple does not depend on the
    // order in which its arguments are evaluated.
    int rate = w.rate;
    return nb::make_tuple(rate, stored_array(std::move(w)));
}

double array_stoi(nb::handle clean, nb::handle degraded, long fs, bool extended) {
    nb::module_ np = import("numpy");
    using Arr = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
    // Both signals become C-ordered float64 arrays, copied only when needed, as Arr requires.
    nb::object xa = np.attr("ascontiguousarray")(clean, "dtype"_a = "float64");
    nb::object ya = np.attr("ascontiguousarray")(degraded, "dtype"_a = "float64");
    Arr x = nb::cast<Arr>(xa), y = nb::cast<Arr>(ya);
    // Collects the dimensions; a 0-d array gives an empty vector.
    auto shape = [](const Arr &a) {
        std::vector<std::size_t> s;
        for (std::size_t i = 0; i < a.ndim(); ++i) s.push_back(a.shape(i));
        return s;
    };
    std::vector<std::size_t> xs = shape(x), ys = shape(y);
    // Each signal must be 1-D or 2-D; a scalar or a 3-D array raises ValueError before any work.
    // The shapes go to stoi, which decides what two dimensions mean.
    if (xs.empty() || xs.size() > 2 || ys.empty() || ys.size() > 2) {
        PyErr_SetString(PyExc_ValueError, "signals must be one- or two-dimensional arrays");
        throw nb::python_error();
    }
    StoiNotes notes;
    double r = 0.0;
    try {
        nb::gil_scoped_release unlocked;
        // notes is filled during the call and read only after the GIL is back, since a warning
        // needs the interpreter.
        r = stoi(x.data(), y.data(), xs, ys, fs, &notes, extended);
    } catch (const MeasureError &e) {
        raise_measure(e, "");
    }
    // Reached only on success: when stoi throws, raise_measure leaves first and no too-few-frames
    // warning is shown.
    if (notes.too_few_frames) warn_py(PyExc_RuntimeWarning, kStoiFewFramesWarning);
    return r;
}

// No shape check here: size() is the total element count, so an array of any dimension is taken as
// one flat row.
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
        // The empty-signal notes become warnings on this path, ahead of the raised error.
        if (notes.empty_reference) warn_py(PyExc_UserWarning, kEmptyReferenceWarning);
        if (notes.empty_estimate) warn_py(PyExc_UserWarning, kEmptyEstimateWarning);
        raise_measure(err, "");
    }
    return v;
}

}  // namespace

void register_evaluate(nb::module_ &m) {
    // nb::dynamic_attr() gives each instance a dictionary for the evaluator's state. The methods
    // named _AudioEvaluate__x are the mangled form of __x inside a class named AudioEvaluate, so
    // Python code in that class can call them as self.__x.
    nb::class_<AudioEvaluate>(m, "AudioEvaluate", nb::dynamic_attr(),
                              "Scores enhancement methods against a clean test set with PESQ, STOI and SDR.\n\n"
                              "Build it from the clean reference files and the noisy files made from them\n"
                              "(position i of each belongs together); call ``eval`` once per method with\n"
                              "that method's enhanced files (paired to the noisy files by file stem), then\n"
                              "``get_df`` for the report: one row per method and a \"Baseline\" row.")
        .def(
            "__init__",
            [](AudioEvaluate *t, nb::handle clean_list, nb::handle noisy_list, nb::handle metrics, nb::handle executor,
               nb::handle chunk_size, nb::handle length, nb::handle personalized) {
                // nanobind's __init__ hands over uninitialised storage, so the empty C++ object is
                // placement-constructed first; nb::find(t) then returns the Python object around
                // it for the evaluator to fill.
                new (t) AudioEvaluate();
                // Arguments are forwarded positionally, in this order, so vantor.evaluator's init
                // must take them in the same order.
                evaluator().attr("init")(nb::find(t), clean_list, noisy_list, metrics, executor, chunk_size, length,
                                         personalized);
            },
            // Stored as given, None included: nothing is checked before use.
            "clean_list"_a.none(), "noisy_list"_a.none(), nb::kw_only(), "metrics"_a.none() = nb::none(),
            "executor"_a.none() = nb::none(), "chunk_size"_a.none() = nb::none(), "length"_a.none() = "error",
            "dnsmos_personalized"_a.none() = false,
            nb::sig(
                "def __init__(self, clean_list: typing.Sequence | None, noisy_list: typing.Sequence, *, "
                "metrics: typing.Sequence[str] | None = None, "
                "executor: concurrent.futures.Executor | None = None, chunk_size: int | None = None, "
                "length: typing.Literal['error', 'trim', 'pad'] = 'error', dnsmos_personalized: bool = False) -> None"),
            "Stores the clean and noisy file lists and finds the available measures.\n\n"
            "``metrics``: names from \"PESQ\", \"PESQ-NB\", \"STOI\", \"ESTOI\", \"SDR\", \"SI-SDR\",\n"
            "\"CSIG\", \"CBAK\", \"COVL\", \"SSNR\", \"LSD\", \"DNSMOS-SIG\", \"DNSMOS-BAK\",\n"
            "\"DNSMOS-OVRL\", \"DNSMOS-P808\"; the report then has exactly those\n"
            "columns, in that order, on every system (PESQ through the ``pesq`` package, extra\n"
            "``vantor[pesq]``). CSIG, CBAK and COVL are built from wideband PESQ (P.862.2) with\n"
            "their parts (SSNR, LLR, WSS) at 16 kHz, and need the ``pesq`` package too; LSD is\n"
            "the URGENT challenge's log-spectral distance, at the file's own rate. The lists must then\n"
            "be paths of equal, non-zero length. A pair a metric cannot measure is NaN with\n"
            "its reason in ``get_scores()``. None (the default) keeps PESQ/STOI/SDR as\n"
            "available.\n\n"
            "The DNSMOS scores (P.835 SIG, BAK, OVRL and P.808; extra ``vantor[dnsmos]``,\n"
            "without which they are left out after one warning) need no reference: each\n"
            "file is scored alone at 16 kHz (soxr HQ), equal to ``speechmos.dnsmos.run``\n"
            "within 1e-3 MOS; a clip under 1 s is repeated as the reference does, with a\n"
            "note in its ``error`` cell. Files are spread over ``cpu_cores`` worker threads,\n"
            "one ONNX thread each, with the models' sessions built once per process.\n"
            "``dnsmos_personalized=True`` uses the personalised P.835 model.\n\n"
            "``clean_list`` may be None when every metric needs no reference (the DNSMOS\n"
            "scores): each method's files are then scored alone, and the Baseline is the\n"
            "noisy files' own scores; a metric that needs a reference raises naming it.\n\n"
            "``executor`` (with ``metrics``): a Dask ``Client.get_executor()``, a submitit\n"
            "executor or a process pool scores the files there, in chunks of ``chunk_size``\n"
            "clean files (default: from the file count and its workers); same scores.\n\n"
            "``length`` (with ``metrics``): an enhanced or noisy file of another length than\n"
            "its clean file is NaN with the reason (\"error\"), or both are cut to the shorter\n"
            "(\"trim\") or the shorter is extended with zeros (\"pad\"); eval prints how many.")
        .def(
            "eval",
            [](nb::handle self, nb::handle method, nb::handle enhanced) {
                // The lambda returns nothing, so eval returns None whatever the evaluator's eval
                // returns.
                evaluator().attr("eval")(self, method, enhanced);
            },
            "enhance_method"_a.none(), "enhanced_list"_a.none(),  // the label may be any value
            nb::sig("def eval(self, enhance_method: object, enhanced_list: typing.Sequence) -> None"),
            "Scores one method: pairs ``enhanced_list`` with the noisy files by stem, runs\n"
            "every available measure and records the method's mean scores (4 decimals)\n"
            "and the baselines. A failing call records nothing.")
        .def(
            "get_scores", [](nb::handle self) { return evaluator().attr("get_scores")(self); },
            nb::sig("def get_scores(self) -> pandas.DataFrame"),
            "Per-file scores as a pandas DataFrame: one row per (method, clean wave) with\n"
            "``method``, ``wave``, ``Baseline-M`` and ``Enhance-M`` for each metric M, and\n"
            "``error`` (why a cell is NaN; empty when all were measured); built from a\n"
            "manifest, also ``snr`` and ``noise``.")
        .def(
            "plot",
            [](nb::handle self, nb::handle metrics, nb::handle width) {
                // metrics is passed by position and width by keyword.
                return scoring().attr("plot")(self, metrics, "width"_a = width);
            },
            "metrics"_a.none() = nb::none(), nb::kw_only(), "width"_a.none() = nb::none(),
            nb::sig("def plot(self, metrics: typing.Sequence[str] | None = None, *, width: float | None = None) "
                    "-> matplotlib.figure.Figure | None"),
            "A matplotlib Figure (extra ``vantor[plot]``): one panel per metric, at most\n"
            "three a row, with the per-file distribution of the baseline and every method\n"
            "(the whisker rule written on the figure); built from a manifest, panels of the\n"
            "mean improvement against input SNR with its bootstrap 95% interval shaded.\n"
            "``width``: the figure's width in inches (default: at most 7.5).")
        .def(
            "report",
            [](nb::handle self, nb::handle by, nb::handle ci, nb::handle n_boot, nb::handle seed, nb::handle bins) {
                // by, ci, n_boot and seed go by position, bins by keyword; to_markdown forwards
                // the same way.
                return reports().attr("report_table")(self, by, ci, n_boot, seed, "bins"_a = bins);
            },
            "by"_a.none() = nb::none(), "ci"_a.none() = 0.95, "n_boot"_a.none() = 10000, "seed"_a.none() = 0,
            nb::kw_only(), "bins"_a.none() = nb::none(),
            nb::sig("def report(self, by: typing.Sequence[str] | None = None, ci: float = 0.95, "
                    "n_boot: int = 10000, seed: int | None = 0, *, "
                    "bins: typing.Mapping[str, float | typing.Sequence[float]] | None = None) -> pandas.DataFrame"),
            "The mean scores with bootstrap confidence intervals, as a pandas DataFrame: one\n"
            "row per method (\"Baseline\" first), metric and group of the ``by`` columns\n"
            "(any get_scores() column, such as ``snr`` or ``noise``), with ``method``,\n"
            "``metric``, the ``by`` columns, ``mean``, ``n`` (files in the mean), ``left_out``\n"
            "and ``left_out_reasons`` (the reasons in get_scores()' words, counted),\n"
            "``ci_low``/``ci_high`` (the ``ci`` percentile interval of ``n_boot`` resamples of\n"
            "the row's files) and ``improvement`` (method - Baseline over the files both\n"
            "scored) with ``improvement_low``/``improvement_high``. A method evaluated twice\n"
            "counts with its latest eval. The same ``seed`` gives the same table.\n"
            "``bins``: ``{column: width}`` or ``{column: [edges]}`` groups a numeric ``by``\n"
            "column into bands, labelled \"[-5, 0)\" (a width: bands on its multiples;\n"
            "edges: rising, with \"< first\" and \">= last\" for values outside).")
        .def(
            "compare",
            [](nb::handle self, nb::handle a, nb::handle b, nb::handle n_boot, nb::handle seed, nb::handle ci) {
                // compare_table takes n_boot and seed by position and ci by keyword, an order
                // unlike report's.
                return reports().attr("compare_table")(self, a, b, n_boot, seed, "ci"_a = ci);
            },
            "method_a"_a.none(), "method_b"_a.none(), "n_boot"_a.none() = 10000, "seed"_a.none() = 0, nb::kw_only(),
            "ci"_a.none() = 0.95,
            nb::sig("def compare(self, method_a: object, method_b: object, n_boot: int = 10000, "
                    "seed: int | None = 0, *, ci: float = 0.95) -> pandas.DataFrame"),
            "A paired comparison of two methods (or a method and \"Baseline\"): one row per\n"
            "``metric`` with ``difference`` (the mean of b - a over the files both scored),\n"
            "``ci_low``/``ci_high`` (bootstrap percentile interval) and a two-sided\n"
            "``p_value`` (twice the share of resamples at or beyond zero, at most 1).")
        .def(
            "to_markdown",
            [](nb::handle self, nb::handle by, nb::handle ci, nb::handle n_boot, nb::handle seed, nb::handle bins) {
                return reports().attr("markdown")(self, by, ci, n_boot, seed, "bins"_a = bins);
            },
            "by"_a.none() = nb::none(), "ci"_a.none() = 0.95, "n_boot"_a.none() = 10000, "seed"_a.none() = 0,
            nb::kw_only(), "bins"_a.none() = nb::none(),
            nb::sig("def to_markdown(self, by: typing.Sequence[str] | None = None, ci: float = 0.95, "
                    "n_boot: int = 10000, seed: int | None = 0, *, "
                    "bins: typing.Mapping[str, float | typing.Sequence[float]] | None = None) -> str"),
            "``report(...)`` as Markdown text: a caption and one table per metric (``bins``\n"
            "as for ``report``).")
        .def_static(
            "from_manifest",
            [](nb::handle path, nb::kwargs kw) {
                // The class is fetched from the module rather than passed in, so calling
                // from_manifest on a subclass still builds an AudioEvaluate; kw is spread as
                // keyword arguments.
                return scoring().attr("from_manifest")(module_attr("AudioEvaluate"), path, **kw);
            },
            "path"_a, "kw"_a, nb::sig("def from_manifest(path: str | os.PathLike, **kw: typing.Any) -> AudioEvaluate"),
            "An evaluator of a rendered data set: the manifest's mixtures (``output``)\n"
            "against their clean targets (``clean_target``); failed rows are left out with\n"
            "a warning. ``kw`` goes to the constructor; get_scores() also carries the\n"
            "manifest's ``snr`` and ``noise``.")
        .def(
            "get_df", [](nb::handle self) { return evaluator().attr("get_df")(self); },
            nb::sig("def get_df(self) -> pandas.DataFrame | list"),
            "The report as a pandas DataFrame (one row per method plus \"Baseline\"), or an\n"
            "empty list when no measure has run. ``attrs[\"left_out\"]`` lists, per method and\n"
            "metric, the files its mean leaves out (``k of n left out: reason (count)``) and\n"
            "infinite scores.")
        .def(
            "_AudioEvaluate__pesq_score", [](nb::handle self) { return evaluator().attr("pesq_score")(self); },
            nb::sig("def _AudioEvaluate__pesq_score(self) -> tuple[float, float]"),
            "Mean (baseline, enhanced) PESQ through the reference program ./pesq.exe.")
        .def(
            "_AudioEvaluate__pesq_score_v2", [](nb::handle self) { return evaluator().attr("pesq_score_v2")(self); },
            nb::sig("def _AudioEvaluate__pesq_score_v2(self) -> tuple[float, float]"),
            "Mean (baseline, enhanced) PESQ through the pypesq package.")
        .def(
            "_AudioEvaluate__stoi_score",
            [](nb::handle self) { return evaluator().attr("native_score")(self, "STOI"); },
            nb::sig("def _AudioEvaluate__stoi_score(self) -> tuple[float, float]"),
            "Mean (baseline, enhanced) classic STOI of the current triples.")
        .def(
            "_AudioEvaluate__sdr_score", [](nb::handle self) { return evaluator().attr("native_score")(self, "SDR"); },
            nb::sig("def _AudioEvaluate__sdr_score(self) -> tuple[float, float]"),
            "Mean (baseline, enhanced) BSS Eval SDR (dB) of the current triples.");

    // stacklevel defaults to 1, so warnings point at the direct Python caller unless the evaluator
    // passes more.
    m.def("_score_triples", &score_triples, "metric"_a, "triples"_a, "stacklevel"_a = 1,
          nb::sig("def _score_triples(metric: typing.Literal['STOI', 'SDR'], "
                  "triples: typing.Sequence[tuple[str | os.PathLike, str | os.PathLike, str | os.PathLike]], "
                  "stacklevel: int = 1) -> tuple[list[float], list[float], list[str]]"),
          "Classic STOI or BSS Eval SDR (dB) of every (clean, noisy, enhanced) triple on\n"
          "the thread pool: (baseline scores, enhanced scores, reasons), one entry per\n"
          "triple, a reason saying why a score is NaN or was replaced. The first failing\n"
          "triple raises, naming its files. Warnings are issued ``stacklevel`` frames up.");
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
            // The bytes are copied with their explicit size, so a NUL byte in the output does not
            // cut the text short.
            double v = parse_score_output(std::string(out.c_str(), out.size()), &line);
            // line says whether a score line was found; without it the parsed value is ignored and
            // None returned. Both branches return nb::object so the lambda has one return type.
            if (!line) return nb::object(nb::none());
            return nb::object(nb::float_(v));
        },
        "output"_a, nb::sig("def _parse_pesq_output(output: bytes) -> float | None"),
        "The score the evaluator takes from pesq.exe's output; None when it printed nothing.");
    // Exposes read_as_stored, which releases the GIL while reading.
    m.def("_read_stored", &read_as_stored, "path"_a,
          nb::sig("def _read_stored(path: str | os.PathLike) -> tuple[int, numpy.ndarray]"),
          "(rate, samples) of a wave file, samples as stored.");
}

}  // namespace vantor::scorena
