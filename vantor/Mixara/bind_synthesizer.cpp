// Python binding of class Synthesizer. Only converts: the caller's values
// become plan inputs and jobs, the workflows of syn() and syn_extra_mode()
// (synthesis.h) and the runner (runner.h) work on those without the GIL and
// ask the edge below for what only Python can give (the console, numpy's
// draws, the SNR rule of vantor.checks, the settings, Ctrl-C), and their
// results and refusals become the Python job list, warnings and exceptions.
#include "Mixara.h"
#include "checks.h"
#include "files.h"
#include "folders.h"
#include "plans.h"
#include "runner.h"
#include "synthesis.h"
#include "usage.h"

#include "py/edge.h"

#include <cerrno>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::mixara {
namespace {

using vantor::py::checked;
using vantor::py::fs_path;
using vantor::py::make_path;
using vantor::py::module_attr;
using vantor::py::raise;
using vantor::py::truth;

// Uses Python's / operator, so a pathlib.Path folder joined with a str name gives a Path. A null
// result carries the Python error into checked.
nb::object join(nb::handle folder, nb::handle name) { return checked(PyNumber_TrueDivide(folder.ptr(), name.ptr())); }

// PyUnicode_Concat needs two str objects; anything else fails with the TypeError that checked
// receives.
nb::object concat(nb::handle a, nb::handle b) { return checked(PyUnicode_Concat(a.ptr(), b.ptr())); }

nb::str str_of(nb::handle v) { return nb::str(v); }

// PySequence_List always builds a new list, so the caller's sequence is never mutated through the
// result.
nb::list as_list(nb::handle seq) { return nb::borrow<nb::list>(checked(PySequence_List(seq.ptr()))); }

// A failed iterator probe leaves a pending TypeError, and it is cleared so the false answer raises
// nothing later.
bool is_iterable(nb::handle v) {
    PyObject *it = PyObject_GetIter(v.ptr());
    if (it) {
        Py_DECREF(it);
        return true;
    }
    PyErr_Clear();
    return false;
}

// pathlib's stem drops the folder and the last suffix, so "a/b.wav" gives "b".
nb::object stem_of(nb::handle p) { return make_path(p).attr("stem"); }

// ------------------------------------------------------------ SNR values

// The SNRs of a plan as one homogeneous sequence (all ints, or else all
// floats) with the text each contributes to file names: "n5" below zero,
// "5dB" otherwise; the numbers as Python writes them ("2.5", "5.0", any
// size of int). `name` is the argument the values came from, for the
// messages.
struct SnrList {
    // The three vectors are parallel: index i holds the Python value, its file-name text and its
    // value in dB.
    std::vector<nb::object> values;
    std::vector<std::string> texts;
    std::vector<double> db;
};

// An SNR argument as given: a text is refused (its letters are no SNRs), a
// single number stands for a list of one.
nb::object snr_sequence(nb::handle v) {
    // A str is iterable, so this test must come before the iterable test; otherwise "5" would pass
    // as a sequence of one letter.
    vantor::py::check(!nb::isinstance<nb::str>(v), "type error: snr_ratio can't be str");
    // An iterable is passed on as the same object; only a scalar is wrapped into a new one-item
    // list.
    if (is_iterable(v)) return nb::borrow(v);
    nb::list one;
    one.append(v);
    return one;
}

// The SNR rule is vantor.checks.snr_values, shared with plans, renders and
// run files; here its values get their file-name texts.
SnrList snr_list(nb::handle seq, const char *name) {
    // The values are validated by vantor.checks.snr_values. This function only iterates over what
    // that call returns.
    nb::object values = nb::module_::import_("vantor.checks").attr("snr_values")(seq, name);
    SnrList out;
    nb::object zero = nb::int_(0);
    for (nb::handle v : values) {
        // PyFloat_AsDouble signals failure with -1.0, which is also a valid SNR, so the pending
        // error decides whether it failed.
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        // The sign test and the negation are done by Python, so ints of any size keep their exact
        // repr. For example, -5 gives magnitude repr "5" with below set, and -2.5 gives "2.5".
        int below = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        nb::object magnitude = below ? checked(PyNumber_Negative(v.ptr())) : nb::borrow(v);
        out.values.push_back(nb::borrow(v));
        out.texts.push_back(snr_text(nb::cast<std::string>(nb::repr(magnitude)), below));
        out.db.push_back(d);
    }
    return out;
}

// `k` indices below `high` from a numpy-style draw(low, high, size=k).
std::vector<std::size_t> draw_with(nb::handle draw, std::size_t high, std::size_t k) {
    std::vector<std::size_t> out;
    // With k zero the draw is never called, so numpy's random state does not move.
    if (k == 0) return out;
    // tolist turns the drawn array into Python ints. randint draws with replacement, so an index
    // can repeat: draw(0, 10, size=3) might give [4, 4, 7].
    nb::object drawn = draw(0, high, "size"_a = k).attr("tolist")();
    for (nb::handle i : drawn) out.push_back(nb::cast<std::size_t>(i));
    return out;
}

// This is numpy's global randint, so numpy.random.seed governs every draw made through it.
nb::object global_draw() { return nb::module_::import_("numpy.random").attr("randint"); }

// --------------------------------------------------------------- plans

// Input files as Python holds them, as the OS spells them, and their stems.
struct Files {
    // The list py and the vectors raw and stems are parallel, all in the order of the caller's
    // sequence.
    nb::list py;
    std::vector<std::string> raw, stems;
};

Files files_of(nb::handle seq) {
    // The sequence is copied once by as_list, so raw and stems are built from the same items that
    // py holds.
    Files f{as_list(seq), {}, {}};
    f.raw.reserve(nb::len(f.py));
    f.stems.reserve(nb::len(f.py));
    for (nb::handle p : f.py) {
        f.raw.push_back(fs_path(p));
        f.stems.push_back(fs_path(stem_of(p)));
    }
    return f;
}

// The rows of vantor.runs.plan from the same planner: the clean copies first
// (noise and SNR index -1), then the planned mixes, then the silence jobs
// `draw(0, planned, size=k)` picks (p_silence None: none). Returns the
// output names, the clean, noise and SNR indices, the silence flags and the
// SNRs by the rule.
nb::tuple plan_rows(const std::string &mode, nb::handle cleans, nb::handle noises, nb::handle snrs, nb::handle folder,
                    bool add_clean, nb::handle p_silence, nb::handle draw) {
    const Files clean_files = files_of(cleans), noise_files = files_of(noises);
    const SnrList snr = snr_list(snrs, "snrRatio");
    const OutputNames names(fs_path(folder), clean_files.stems, noise_files.stems, snr.texts);
    // Any mode other than "regular" plans as increment.
    std::vector<Pick> picks = plan_picks(mode == "regular" ? PlanMode::regular : PlanMode::increment,
                                         clean_files.raw.size(), noise_files.raw.size(), snr.values.size());
    if (!p_silence.is_none()) {
        // The count of planned mixes is taken before silence is added, so the drawn indices only
        // pick planned mixes.
        const std::size_t planned = picks.size();
        add_silence(picks, draw_with(draw, planned, silence_count(planned, nb::cast<double>(p_silence))));
    }
    nb::list outputs, ci, ni, si, silent, values;
    // Each call appends one row to the five parallel result lists.
    auto row = [&](const std::string &out, std::size_t c, long long n, long long s, bool quiet) {
        outputs.append(vantor::py::fs_text(out));
        ci.append(c);
        ni.append(n);
        si.append(s);
        silent.append(quiet);
    };
    // Clean copy rows come first, with noise and SNR index -1. Their names come from copy_leaf,
    // built from the stem and the pathlib suffix of each clean file.
    if (add_clean)
        for (std::size_t i = 0; i < clean_files.raw.size(); ++i)
            row(names.in_folder(copy_leaf(clean_files.stems[i], fs_path(make_path(clean_files.py[i]).attr("suffix")))),
                i, -1, -1, false);
    for (const Pick &p : picks)
        row(names(p), p.clean, static_cast<long long>(p.noise), static_cast<long long>(p.snr), p.silent);
    for (const nb::object &v : snr.values) values.append(v);
    return nb::make_tuple(outputs, ci, ni, si, silent, values);
}

// ------------------------------------------------------------ the runner

// One job of a caller's job list, unpacked as Python unpacks a 4-sequence.
Job to_job(nb::handle item) {
    // The messages below copy Python's own tuple-unpacking errors, so a bad job fails as "a, b, c,
    // d = job" would.
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        PyErr_Clear();
        nb::str msg =
            nb::str("cannot unpack non-iterable {} object").format(nb::handle(Py_TYPE(item.ptr())).attr("__name__"));
        raise(PyExc_TypeError, msg);
    }
    nb::object iter = nb::steal(it);
    nb::object parts[4];
    std::size_t got = 0;
    while (PyObject *x = PyIter_Next(iter.ptr())) {
        // A fifth item raises at once and the iterator is not exhausted, as in Python's unpacking.
        if (got == 4) {
            Py_DECREF(x);
            raise(PyExc_ValueError, "too many values to unpack (expected 4)");
        }
        parts[got++] = nb::steal(x);
    }
    // PyIter_Next returns null both at the end and on error, and this line tells the two apart.
    if (PyErr_Occurred()) throw nb::python_error();
    if (got < 4) {
        std::string msg = "not enough values to unpack (expected 4, got " + std::to_string(got) + ")";
        raise(PyExc_ValueError, msg.c_str());
    }
    Job job;
    job.out = fs_path(parts[0]);
    job.clean = fs_path(parts[1]);
    job.noise = fs_path(parts[2]);
    // Any object with a float value is accepted as the SNR. The -1.0 check separates a real -1 dB
    // from a failed conversion.
    job.snr = PyFloat_AsDouble(parts[3].ptr());
    if (job.snr == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return job;
}

// What a run reads from CoreConfig: pool_max only when the pool is allowed,
// cpu_cores only on the pool path.
RunSettings run_settings(const vantor::py::Settings &config, bool allow_pool, std::size_t jobs) {
    RunSettings s;
    // The pool is only considered when it is allowed, and then only above pool_max for this job
    // count.
    if (allow_pool) s.use_pool = config.above_pool_max(jobs);
    // The worker count is read only on the pool path.
    if (s.use_pool) s.workers = config.workers();
    s.rate = config.resample_rate();
    return s;
}

// For native loops running with the GIL released: lets Ctrl-C through.
void poll_signals() {
    // Called from loops that run without the GIL, so it takes the GIL first. A pending
    // KeyboardInterrupt becomes a C++ exception that unwinds the native loop.
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void execute(Run &run, std::size_t n) {
    // The bar is created and closed while the GIL is held. With zero jobs, execute is skipped but
    // the bar is still closed.
    vantor::py::Progress bar("Audio synthesis", n);
    if (n > 0) {
        nb::gil_scoped_release unlocked;
        // Each progress tick takes the GIL on its own, because the run works without it.
        run.execute([&](std::size_t done) { vantor::py::tick_with_gil(bar, done); });
    }
    bar.close();
}

// Two jobs writing different content under one name would leave only the
// last one while the job list claims both: refused before anything is written.
void refuse_collisions(const std::vector<Job> &jobs) {
    std::string refusal;
    {
        // The collision check reads only the Job vector, so it runs without the GIL. An empty
        // refusal means no two jobs collide.
        nb::gil_scoped_release unlocked;
        refusal = collision_refusal(jobs);
    }
    if (!refusal.empty()) raise(PyExc_ValueError, vantor::py::fs_text(refusal));
}

// ------------------------------------------------------------- the class

struct Synthesizer {
    // These are plain Python objects. synWavesList is None until a plan or a caller sets it.
    nb::object cleanWaves, noiseWaves, noisyPath, snrRatio, synWavesList;
};

// The silence jobs of a caller's job list: each writes the noise of a drawn
// job alone beside that job's output.
void add_silence(nb::list &py, std::size_t planned, nb::handle p_silence) {
    double p = PyFloat_AsDouble(p_silence.ptr());
    if (p == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // Drawn indices lie below planned, so silence jobs are only made from jobs that were in the
    // list before any appends.
    for (std::size_t i : draw_with(global_draw(), planned, silence_count(planned, p))) {
        nb::object job = py[i];
        nb::list parts = as_list(job);
        // Any entry that is not four items long is sent to to_job purely so that it raises
        // Python's exact unpacking error.
        if (nb::len(parts) != 4) to_job(job);  // raises the unpacking error
        const std::string leaf = silence_leaf(fs_path(stem_of(parts[1])), fs_path(stem_of(parts[2])));
        // The silence output goes into the same folder as the drawn job's output, under a leaf
        // built from the clean and noise stems, and its SNR is 0.
        nb::object out = join(make_path(parts[0]).attr("parent"), vantor::py::fs_text(leaf));
        py.append(nb::make_tuple(out, parts[1], parts[2], 0));
    }
}

void syn_pool(Synthesizer &self, nb::handle is_pool, nb::handle is_silence, nb::handle p_silence) {
    // This length is taken before any silence job is appended; later it marks every entry at or
    // past it as silent.
    const std::size_t planned = nb::len(self.synWavesList);
    if (truth(is_silence)) {
        // jobs is a copy. It is stored back only when something was appended, so otherwise
        // synWavesList keeps the caller's own object.
        nb::list jobs = as_list(self.synWavesList);
        const std::size_t before = nb::len(jobs);
        add_silence(jobs, planned, p_silence);
        if (nb::len(jobs) != before) self.synWavesList = jobs;
    }

    // A malformed entry fails the run where it stands: the jobs before it
    // are still made, as they would be one after the other.
    nb::object seq = checked(PySequence_Fast(self.synWavesList.ptr(), "synWavesList must be a sequence of jobs"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<Job> jobs;
    jobs.reserve(static_cast<std::size_t>(n));
    // The first bad entry is saved and the loop stops. The jobs before it are still checked and
    // run, then the saved error is rethrown.
    std::exception_ptr bad_entry;
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            jobs.push_back(to_job(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
            jobs.back().silent = static_cast<std::size_t>(i) >= planned;  // only appended jobs are silent
        } catch (...) {
            bad_entry = std::current_exception();
            break;
        }
    }
    refuse_collisions(jobs);
    // The pool threshold is judged against n, the number of entries in the list.
    const RunSettings s = run_settings(vantor::py::Settings::of_module(), truth(is_pool), static_cast<std::size_t>(n));
    Run run(jobs, s.rate, s.workers, s.use_pool);
    execute(run, jobs.size());
    if (bad_entry) std::rethrow_exception(bad_entry);
}

void syn_waves(nb::handle job_list, nb::handle is_silence, nb::handle num) {
    // With num None the argument itself is one job; otherwise entry num is taken with Python
    // indexing, so negative values count from the end.
    nb::object item = num.is_none() ? nb::borrow(job_list) : nb::object(job_list[num]);
    Job job = to_job(item);
    job.silent = truth(is_silence);
    const std::vector<Job> one{job};
    // A single job runs on one worker without the pool and shows no progress bar.
    Run run(one, vantor::py::Settings::of_module().resample_rate(), 1, false);
    nb::gil_scoped_release unlocked;
    run.execute([](std::size_t) {});
}

// ------------------------------------------------------------ the edge

[[noreturn]] void refuse(const SynRefusal &r, nb::handle shown) {
    nb::object why;
    switch (r.kind) {
        // A plan with no noise files is reported as Python's modulo-by-zero error.
        case SynRefusal::no_noise: raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        case SynRefusal::output_folder:
            why = nb::str(r.why.c_str());
            // The offending file is appended in repr form when the refusal names one.
            if (!r.file.empty()) why = nb::str("{} {}").format(why, nb::repr(vantor::py::fs_text(r.file)));
            raise(
                PyExc_ValueError,
                nb::str("[Mixed] refusing to delete in the output folder {}: {}").format(nb::repr(str_of(shown)), why));
        case SynRefusal::temp_holds_output:
            why = nb::str("the output folder {} lies inside it").format(nb::repr(str_of(shown)));
            break;
        case SynRefusal::temp_link: why = nb::str("it is a symbolic link"); break;
        case SynRefusal::temp_foreign:
            why = nb::str("it exists and vantor did not make it; move it away or rename it");
            break;
        case SynRefusal::temp_in_use:
            why = nb::str("another run that is still going uses it; remove it if that run has ended");
            break;
        case SynRefusal::temp_holds_input:
            why = nb::str("it holds the input file {}").format(nb::repr(vantor::py::fs_text(r.file)));
            break;
    }
    raise(PyExc_ValueError, nb::str("[Mixed] refusing to use the temporary folder 'tmp_mixed': {}").format(why));
}

// One plan's Python side: its folder, the clean files, noises and SNRs its
// picks index, and the job list built from them.
struct PyStage {
    nb::object folder;
    nb::list cleans, noises;
    std::vector<nb::object> snrs;
    nb::list jobs;
};

// Builds the native inputs of one plan. For example, the suffix of "a/b.wav" is ".wav", and
// snrs.db carries the numeric SNRs beside their texts.
PlanInputs inputs_of(nb::handle folder, const Files &cleans, const Files &noises, const SnrList &snrs) {
    PlanInputs in;
    in.folder = fs_path(folder);
    in.cleans = cleans.raw;
    in.clean_stems = cleans.stems;
    for (nb::handle c : cleans.py) in.clean_suffixes.push_back(fs_path(make_path(c).attr("suffix")));
    in.noises = noises.raw;
    in.noise_stems = noises.stems;
    in.snr_texts = snrs.texts;
    in.snrs = snrs.db;
    return in;
}

// What the syn() workflow asks of Python. The workflow runs without the
// GIL; every method takes it.
class PyEdge final : public SynEdge {
public:
    // rdn_choice and p_silence are borrowed handles, valid while the call that builds the edge is
    // still running.
    PyEdge(Synthesizer &self, nb::handle rdn_choice, nb::handle p_silence, bool pool)
        : self_(self), rdn_choice_(rdn_choice), p_silence_(p_silence), pool_(pool) {}
    // bar_ holds Python objects, so it is dropped with the GIL held.
    ~PyEdge() override {
        nb::gil_scoped_acquire gil;
        bar_.reset();
    }

    void say(const std::string &line) override {
        nb::gil_scoped_acquire gil;
        vantor::py::print_line(nb::str(line.c_str(), line.size()));
    }
    // Snapshots cleanWaves for plan_inputs and every_clean, and reports its length through
    // available. A falsy rdn_choice (None or 0) returns no count, which means all files.
    std::optional<std::size_t> clean_draw(std::size_t &available) override {
        nb::gil_scoped_acquire gil;
        all_cleans_ = as_list(self_.cleanWaves);
        available = nb::len(all_cleans_);
        if (!truth(rdn_choice_)) return std::nullopt;
        // PyNumber_Index accepts only integer-like objects, so a float count such as 2.5 fails
        // here with Python's TypeError.
        nb::object k = checked(PyNumber_Index(rdn_choice_.ptr()));
        // A negative count would plan nothing and still empty the folder.
        if (nb::cast<long long>(k) < 0)
            raise(PyExc_ValueError,
                  nb::str("rdn_choice must be a number of clean files to draw (None or 0 for all), got {!r}")
                      .format(rdn_choice_));
        return nb::cast<std::size_t>(k);
    }
    std::vector<std::size_t> draw(std::size_t high, std::size_t k) override {
        nb::gil_scoped_acquire gil;
        return draw_with(global_draw(), high, k);
    }
    Counts counts() override {
        nb::gil_scoped_acquire gil;
        // Snapshots noiseWaves; plan_inputs later reads this same list.
        noises_ = as_list(self_.noiseWaves);
        Counts c;
        c.noises = nb::len(noises_);
        c.snrs = nb::len(self_.snrRatio);
        if (c.snrs > 0) {
            // The first and last SNRs are kept as Python prints them, for the workflow's messages;
            // snrRatio[-1] uses Python's negative indexing.
            c.first_snr = nb::cast<std::string>(str_of(self_.snrRatio[0]));
            c.last_snr = nb::cast<std::string>(str_of(self_.snrRatio[-1]));
        }
        return c;
    }
    PlanInputs plan_inputs(const std::vector<std::size_t> *drawn) override {
        nb::gil_scoped_acquire gil;
        // Reads all_cleans_ and noises_ as clean_draw and counts left them. Drawn indices may
        // repeat, so a clean file can appear more than once.
        nb::list cleans = all_cleans_;
        if (drawn) {
            cleans = nb::list();
            for (std::size_t i : *drawn) cleans.append(all_cleans_[i]);
        }
        stages_[0].folder = make_path(self_.noisyPath);
        const Files clean_files = files_of(cleans), noise_files = files_of(noises_);
        const SnrList snrs = snr_list(self_.snrRatio, "snrRatio");
        stages_[0].cleans = clean_files.py;
        stages_[0].noises = noise_files.py;
        stages_[0].snrs = snrs.values;
        return inputs_of(stages_[0].folder, clean_files, noise_files, snrs);
    }
    std::vector<std::string> every_clean() override {
        nb::gil_scoped_acquire gil;
        // Every clean file found is returned, drawn or not.
        return files_of(all_cleans_).raw;
    }
    void publish(const SynPlan &plan, int stage) override {
        nb::gil_scoped_acquire gil;
        PyStage &s = stages_[stage];
        // Starts from the jobs already published, so a repeated call only appends the tail that
        // the plan has gained.
        for (std::size_t i = nb::len(s.jobs); i < plan.picks.size(); ++i) {
            const Pick &p = plan.picks[i];
            nb::object out = join(s.folder, vantor::py::fs_text(plan.leaves[i]));
            s.jobs.append(
                nb::make_tuple(out, s.cleans[p.clean], s.noises[p.noise], p.silent ? nb::int_(0) : s.snrs[p.snr]));
        }
        // synWavesList always refers to the list of the stage that was published last.
        self_.synWavesList = s.jobs;
        // Stage 2 mixes with stage 1's mixtures first, then the noises and
        // the backgrounds.
        if (stage == 1) {
            nb::list noises;
            // Pick indices of stage 2 follow this order. For example, 2 noises x 1 background x 1
            // SNR gives 2 mixtures, so stage 2 sees 2 + 2 + 1 = 5 noises.
            for (nb::handle job : s.jobs) noises.append(nb::borrow<nb::tuple>(job)[0]);
            for (nb::handle x : s.cleans) noises.append(x);
            for (nb::handle x : s.noises) noises.append(x);
            stages_[2].noises = noises;
        }
    }
    void warn_occupied() override {
        nb::gil_scoped_acquire gil;
        module_attr("warn")(concat(nb::str("[Mixed] 路徑已存在 -> "), str_of(self_.noisyPath)));
    }
    double p_silence() override {
        nb::gil_scoped_acquire gil;
        const double p = PyFloat_AsDouble(p_silence_.ptr());
        if (p == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return p;
    }
    RunSettings settings(bool allow_pool, std::size_t jobs) override {
        nb::gil_scoped_acquire gil;
        // The pool is used only when both the workflow and the caller's is_pool allow it.
        return run_settings(vantor::py::Settings::of_module(), allow_pool && pool_, jobs);
    }
    void folder_context(std::string &home, std::string &wave_suffix) override {
        nb::gil_scoped_acquire gil;
        home = fs_path(nb::module_::import_("os.path").attr("expanduser")("~"));
        // An unset wave suffix is passed on as an empty string.
        wave_suffix = vantor::py::Settings::of_module().wave_suffix().value_or(std::string());
    }
    void warn_kept(const std::string &names) override {
        nb::gil_scoped_acquire gil;
        module_attr("warn")(nb::str("[Mixed] left in place in {} (not written by vantor): {}")
                                .format(str_of(self_.noisyPath), vantor::py::fs_text(names)));
    }
    void begin(std::size_t total) override {
        nb::gil_scoped_acquire gil;
        // Resetting first drops any earlier bar before the new one is made.
        bar_.reset();
        bar_.emplace("Audio synthesis", total);
    }
    // tick_with_gil takes the GIL for the tick, so this method does not take it itself.
    void advance(std::size_t done) override { vantor::py::tick_with_gil(*bar_, done); }
    void end() override {
        nb::gil_scoped_acquire gil;
        bar_->close();
    }
    void poll() override { poll_signals(); }

    // The background mode's two stages, read before the run.
    void stages(nb::object tmp, const Files &noises, const Files &backgrounds, const SnrList &bg_snrs, nb::object noisy,
                const Files &cleans, const SnrList &snrs) {
        // Stage 1 mixes the noises, as its cleans, with the backgrounds, as its noises. The noise
        // list of stage 2 stays empty until publish of stage 1 fills it.
        stages_[1] = PyStage{tmp, noises.py, backgrounds.py, bg_snrs.values, nb::list()};
        stages_[2] = PyStage{noisy, cleans.py, nb::list(), snrs.values, nb::list()};
    }

private:
    Synthesizer &self_;
    nb::handle rdn_choice_, p_silence_;
    bool pool_;
    nb::list all_cleans_, noises_;
    PyStage stages_[3];
    std::optional<vantor::py::Progress> bar_;
};

// ------------------------------------------------------------- methods

void init(Synthesizer *self, nb::handle clean, nb::handle noise, nb::handle out_path, nb::handle snr_ratio) {
    // The folder and count checks run only when assertions_enabled reports true.
    const bool asserting = vantor::py::assertions_enabled();
    if (asserting) {
        bool clean_dir = truth(make_path(clean).attr("is_dir")());
        bool noise_dir = truth(make_path(noise).attr("is_dir")());
        vantor::py::check(clean_dir && noise_dir, "input path error");
    }
    nb::object check_input = module_attr("check_input");
    // Only the first item of each check_input result is kept, as the list of files found.
    nb::object clean_waves = check_input(clean)[0];
    nb::object noise_waves = check_input(noise)[0];
    if (asserting) {
        for (auto [given, found] : {std::pair{clean, clean_waves}, std::pair{noise, noise_waves}}) {
            const std::size_t count = nb::len(found);
            if (count == 0) {
                nb::str msg = nb::str("Error input {}, found {} files.").format(str_of(given), count);
                raise(PyExc_AssertionError, msg);
            }
        }
    }
    // The comparison uses Python's ==, so only a value equal to "" is replaced by "mixed".
    int empty = PyObject_RichCompareBool(out_path.ptr(), nb::str("").ptr(), Py_EQ);
    if (empty < 0) throw nb::python_error();
    nb::object noisy = make_path(empty ? nb::object(nb::str("mixed")) : nb::borrow(out_path));
    nb::object snrs = snr_sequence(snr_ratio);
    // Builds the object in the storage given to __init__. synWavesList starts as None.
    new (self) Synthesizer{clean_waves, noise_waves, noisy, snrs, nb::none()};
}

nb::object syn(Synthesizer &self, nb::handle mode, nb::handle add_clean, nb::handle rdn_choice, nb::handle is_overwrite,
               nb::handle is_pool, nb::handle is_silence, nb::handle p_silence) {
    // Exact, case-sensitive names; anything that is not a str matches none.
    const std::string m = nb::isinstance<nb::str>(mode) ? nb::cast<std::string>(mode) : std::string();
    SynOptions options;
    // Mode names are matched exactly, and any other name becomes unknown so the workflow decides
    // what happens.
    options.mode = m == "reg" || m == "regular"     ? SynMode::regular
                   : m == "inc" || m == "increment" ? SynMode::increment
                   : m == "max" || m == "extra"     ? SynMode::extra
                                                    : SynMode::unknown;
    options.add_clean = truth(add_clean);
    options.overwrite = truth(is_overwrite);
    options.pool = truth(is_pool);
    options.silence = truth(is_silence);
    // The edge is made with the GIL held and outlives the released section, because synthesize
    // calls back into it.
    PyEdge edge(self, rdn_choice, p_silence, options.pool);
    std::optional<std::string> text;
    try {
        nb::gil_scoped_release unlocked;
        text = synthesize(options, edge);
    } catch (const SynRefusal &r) {
        // The catch runs after the released section has ended, so the GIL is held again when the
        // refusal becomes a Python error.
        refuse(r, self.noisyPath);
    }
    // A text from the workflow is returned in place of the job list.
    if (text) return nb::str(text->c_str(), text->size());
    return self.synWavesList;
}

nb::object syn_extra_mode(Synthesizer &self, nb::handle background_path, nb::handle background_snr) {
    nb::object bg_snr = snr_sequence(background_snr);
    nb::list backgrounds_py = as_list(module_attr("check_input")(background_path)[0]);
    if (nb::len(backgrounds_py) == 0 && vantor::py::assertions_enabled())
        raise(PyExc_AssertionError, concat(nb::str("Error input "), str_of(background_path)));

    // Every Python read happens here, before the GIL is released: file lists, SNRs, the output
    // folder and the temporary path.
    const Files cleans = files_of(self.cleanWaves), noises = files_of(self.noiseWaves),
                backgrounds = files_of(backgrounds_py);
    nb::object noisy = make_path(self.noisyPath);
    const SnrList bg_snrs = snr_list(bg_snr, "background_snr"), snrs = snr_list(self.snrRatio, "snrRatio");
    nb::object tmp = make_path(nb::str(kTempDir));
    const PlanInputs stage1 = inputs_of(tmp, noises, backgrounds, bg_snrs);
    // Stage 2 starts with no noise files; its noises come from stage 1 through publish.
    const PlanInputs stage2 = inputs_of(noisy, cleans, Files{}, snrs);
    std::vector<std::string> inputs;
    // The inputs of all three kinds are gathered for the workflow's check that the temporary
    // folder holds no input file.
    for (const Files *f : {&cleans, &noises, &backgrounds}) inputs.insert(inputs.end(), f->raw.begin(), f->raw.end());
    // No clean draw and no silence probability are given here, and the pool is allowed.
    PyEdge edge(self, nb::none(), nb::none(), true);
    edge.stages(tmp, noises, backgrounds, bg_snrs, noisy, cleans, snrs);
    try {
        nb::gil_scoped_release unlocked;
        synthesize_with_backgrounds(stage1, stage2, inputs, edge);
    } catch (const SynRefusal &r) {
        refuse(r, self.noisyPath);
    }
    return self.synWavesList;
}

nb::object wave_syn(Synthesizer &self) {
    // Any value can be assigned to the attribute, so the type is checked when it is read, and
    // Python's message names the type found.
    if (!self.synWavesList.is_none() && !PyList_Check(self.synWavesList.ptr()))
        raise(PyExc_TypeError, nb::str("synWavesList must be one of (list, NoneType); got {} instead")
                                   .format(nb::handle(Py_TYPE(self.synWavesList.ptr())).attr("__name__")));
    return self.synWavesList;
}

nb::tuple waveform(Synthesizer &self, nb::handle is_pool) {
    nb::object load = module_attr("load_waves");
    // Both loads get the same is_pool flag.
    nb::object clean = load(self.cleanWaves, "is_pool"_a = is_pool);
    nb::object noise = load(self.noiseWaves, "is_pool"_a = is_pool);
    return nb::make_tuple(clean, noise);
}

}  // namespace

// The type of a job list in the stubs.
#define VANTOR_JOB_LIST "list[tuple[pathlib.Path, pathlib.Path, pathlib.Path, float]]"

void register_synthesizer(nb::module_ &m) {
    // The attributes are plain Python values, None included: any value may be
    // set, and the stubs give the type each holds after __init__ or syn.
    const auto any_value = nb::for_setter(nb::arg("value").none());

    m.def("_plan", &plan_rows, "mode"_a, "cleans"_a, "noises"_a, "snrs"_a, "folder"_a, "add_clean"_a,
          "p_silence"_a.none(), "draw"_a,
          nb::sig("def _plan(mode: str, cleans: collections.abc.Sequence[str], noises: collections.abc.Sequence[str], "
                  "snrs: collections.abc.Sequence[float], folder: str, add_clean: bool, p_silence: float | None, "
                  "draw: collections.abc.Callable[..., numpy.ndarray]) -> tuple[list[str], list[int], list[int], "
                  "list[int], list[bool], list[float]]"),
          "The rows of a plan, from the planner syn() uses (see vantor.runs.plan).");

    // dynamic_attr lets instances carry extra attributes beyond the five fields, as a Python class
    // instance can.
    nb::class_<Synthesizer>(m, "Synthesizer", nb::dynamic_attr(),
                            "Mixes clean speech with noise at chosen SNRs into folders of 16-bit wave files.\n\n"
                            "``repr()`` of an instance shows the usage text.")
        .def("__repr__", [](Synthesizer &) { return nb::str(usage_text().c_str(), usage_text().size()); })
        .def("__init__", &init, "clean"_a.none(), "noise"_a.none(), "out_path"_a.none() = nb::str(""),
             "snr_ratio"_a.none() = nb::make_tuple(-5, 0, 5),
             nb::sig("def __init__(self, clean: str | os.PathLike, noise: str | os.PathLike, "
                     "out_path: str | os.PathLike = '', "
                     "snr_ratio: float | collections.abc.Sequence[float] = (-5, 0, 5)) -> None"),
             R"(Find the clean and noise wave files of two folders.

``clean`` and ``noise`` must be folders (searched at every depth);
``out_path`` is the output folder ("" means "mixed"); ``snr_ratio`` is one
SNR in dB or several. Nothing is loaded, created or written here.)")
        .def_rw("cleanWaves", &Synthesizer::cleanWaves, any_value,
                nb::for_getter(nb::sig("def cleanWaves(self) -> list[pathlib.Path]")),
                "The clean wave files found, in discovery order.")
        .def_rw("noiseWaves", &Synthesizer::noiseWaves, any_value,
                nb::for_getter(nb::sig("def noiseWaves(self) -> list[pathlib.Path]")),
                "The noise wave files found, in discovery order.")
        .def_rw("noisyPath", &Synthesizer::noisyPath, any_value,
                nb::for_getter(nb::sig("def noisyPath(self) -> pathlib.Path")), "The output folder.")
        .def_rw("snrRatio", &Synthesizer::snrRatio, any_value,
                nb::for_getter(nb::sig("def snrRatio(self) -> collections.abc.Sequence[float]")),
                "The SNRs in dB, in the caller's order.")
        .def_rw("synWavesList", &Synthesizer::synWavesList, any_value,
                nb::for_getter(nb::sig("def synWavesList(self) -> " VANTOR_JOB_LIST " | None")),
                "The job list of the latest planned run, or None: [(out, clean, noise, snr), ...].")
        .def(
            "wave_input", [](Synthesizer &s) { return nb::make_tuple(s.cleanWaves, s.noiseWaves); },
            nb::sig("def wave_input(self) -> tuple[list[pathlib.Path], list[pathlib.Path]]"),
            "The pair (cleanWaves, noiseWaves), the instance's own lists.")
        .def("wave_syn", &wave_syn, nb::sig("def wave_syn(self) -> " VANTOR_JOB_LIST " | None"),
             "The job list of the latest planned run, or None before the first.")
        .def("waveform", &waveform, "is_pool"_a.none() = false,
             nb::sig("def waveform(self, is_pool: bool = False) -> tuple[list[tuple[numpy.ndarray, int]], "
                     "list[tuple[numpy.ndarray, int]]]"),
             "Load the clean and the noise files at their own rates with ``load_waves``.")
        .def("syn", &syn, "mode"_a.none() = nb::str("regular"), "add_clean"_a.none() = false,
             "rdn_choice"_a.none() = nb::none(), "is_overwrite"_a.none() = true, "is_pool"_a.none() = true,
             "is_silence"_a.none() = false, "p_silence"_a.none() = 0.02,
             nb::sig("def syn(self, mode: str = 'regular', add_clean: bool = False, rdn_choice: int | None = None, "
                     "is_overwrite: bool = True, is_pool: bool = True, is_silence: bool = False, "
                     "p_silence: float = 0.02) -> " VANTOR_JOB_LIST " | str"),
             R"(Plan and write one noisy data set; returns the job list.

mode "reg"/"regular": each clean file once, noises and SNRs dealt out in turn.
mode "inc"/"increment": every clean file with every noise at every SNR.
Files are named "<clean stem>_<noise stem>_<snr>.wav" (snr "n5" for -5 dB,
"5dB" for 5 dB) in ``noisyPath``. ``rdn_choice=k`` draws k clean files with
replacement from ``numpy.random`` (None or 0: all of them). ``add_clean``
copies the clean files in as "<stem>_n0<suffix>". ``is_silence`` appends
round(N * p_silence) jobs that write noise alone
("<clean stem><noise stem>_n00.wav"). Above ``CoreConfig.device["pool_max"]``
jobs, ``is_pool`` runs them on ``cpu_cores`` threads.

An occupied output folder is left alone with a warning unless
``is_overwrite``. With ``is_overwrite`` it is emptied of what vantor writes
and nothing else: wave files, manifest.csv / manifest-I-of-N.csv and
vantor's hidden ".vantor-*" files (temporaries, journals) are removed (a
symbolic link is removed, never its target); every other file and subfolder
stays where it is and is named in one warning. It is never touched when it
is the root, the home folder, the working directory or one of its
ancestors, a symbolic link, or holds an input file.

Everything that can be checked is checked before anything is deleted or
written: the SNRs (finite numbers), ``rdn_choice``, an empty plan, output
names that jobs of different content share, every clean file's header and
length, and every noise file's samples.)")
        .def("syn_extra_mode", &syn_extra_mode, "background_path"_a.none() = nb::str("../data/backgroundnoise"),
             "background_snr"_a.none() = nb::make_tuple(5),
             nb::sig("def syn_extra_mode(self, background_path: str | os.PathLike = '../data/backgroundnoise', "
                     "background_snr: float | collections.abc.Sequence[float] = (5,)) -> " VANTOR_JOB_LIST),
             R"(Mix the noises with background noises first, then the clean files with all of them.

Stage 1 writes every noise + background at every ``background_snr`` into
"tmp_mixed" (removed at the end); stage 2 mixes every clean file with those
mixtures, the noises and the backgrounds at every ``snrRatio``, plus 2 %
silence jobs. The output folder is emptied by the rule of ``syn`` (its
other files and subfolders stay) and the clean files are copied in. A
"tmp_mixed" that vantor did not make stops the call before anything is
written; vantor's own one is removed on every way out, Ctrl-C included.)")
        .def("_Synthesizer__syn_pool", &syn_pool, "is_pool"_a.none(), "is_silence"_a.none(),
             "p_silence"_a.none() = 0.02,
             nb::sig("def _Synthesizer__syn_pool(self, is_pool: bool, is_silence: bool, p_silence: float = 0.02) "
                     "-> None"),
             "Run ``synWavesList`` (with silence jobs appended when asked).")
        .def_static(
            "syn_waves", &syn_waves, "synWavesList"_a.none(), "isSilence"_a.none(), "num"_a.none() = nb::none(),
            nb::sig("def syn_waves(synWavesList: collections.abc.Sequence, isSilence: bool, num: int | None = None) "
                    "-> None"),
            "synWavesList = [[save_dir, clean_file, noise_file, snr], ... ]");
}

}  // namespace vantor::mixara
