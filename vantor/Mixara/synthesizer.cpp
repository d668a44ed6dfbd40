// class Synthesizer: setup, the regular/increment/background plans and the
// job runner. Planning builds the Python job list (paths and numbers only);
// running turns it into C++ jobs and mixes them without the GIL.
#include "Mixara.h"

#include "pool.h"
#include "py/edge.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace fs = std::filesystem;
using namespace nb::literals;

namespace vantor::mixara {
namespace {

using vantor::py::checked;
using vantor::py::fs_path;
using vantor::py::make_path;
using vantor::py::module_attr;
using vantor::py::raise;
using vantor::py::truth;

// Decoded inputs kept for one run, at most this much at once.
constexpr std::size_t kCacheBudgetBytes = std::size_t(256) << 20;

// Joins with Python's `/` operator, as pathlib does, so `folder` must support true division by a
// str.
nb::object join(nb::handle folder, nb::handle name) { return checked(PyNumber_TrueDivide(folder.ptr(), name.ptr())); }

// PyUnicode_Concat takes only str operands and raises TypeError for anything else.
nb::object concat(nb::handle a, nb::handle b) { return checked(PyUnicode_Concat(a.ptr(), b.ptr())); }

nb::str str_of(nb::handle v) { return nb::str(v); }

// OSError (or the subclass its errno selects) naming one or two files.
[[noreturn]] void raise_os(const std::error_code &ec, const std::string &path, const std::string &path2 = {}) {
    nb::str a = vantor::py::fs_text(path);
    // PyErr_SetFromErrno reads errno, so setting it from `ec` picks the OSError subclass that
    // matches, such as FileNotFoundError for ENOENT.
    errno = ec.value();
    if (path2.empty()) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, a.ptr());
    } else {
        nb::str b = vantor::py::fs_text(path2);
        // The two-name form puts both paths in the message, as a failed copy reports its source
        // and its destination.
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
    }
    throw nb::python_error();
}

// PySequence_List builds a new list, so appending to the result leaves the caller's sequence
// unchanged.
nb::list as_list(nb::handle seq) { return nb::borrow<nb::list>(checked(PySequence_List(seq.ptr()))); }

bool is_iterable(nb::handle v) {
    // The iterable test is iter() itself; the error of a failed attempt is cleared so no Python
    // exception stays pending.
    PyObject *it = PyObject_GetIter(v.ptr());
    if (it) {
        Py_DECREF(it);
        return true;
    }
    PyErr_Clear();
    return false;
}

nb::object stem_of(nb::handle p) { return make_path(p).attr("stem"); }

// ------------------------------------------------------------ SNR values

// The SNRs of a plan as one homogeneous sequence (all ints, or else all
// floats) with the text each contributes to file names: "n5" below zero,
// "5dB" otherwise; reals in their shortest form ("2.5", "5.0").
struct SnrList {
    std::vector<nb::object> values;
    std::vector<nb::object> texts;
};

SnrList snr_list(nb::handle seq) {
    nb::list items = as_list(seq);
    // float() would read "5" as 5.0, and a text SNR list ("10", as allowed
    // through under python -O) would become the SNRs 1 and 0.
    for (nb::handle x : items)
        if (PyUnicode_Check(x.ptr()) || PyBytes_Check(x.ptr()) || PyByteArray_Check(x.ptr()))
            raise(PyExc_TypeError, nb::str("SNR values must be numbers, got {!r}").format(x));
    // One value that is not an integer index makes the whole list float. Example: (-5, 0, 5) stays
    // ints with texts "n5", "0dB", "5dB"; (-5, 2.5) becomes -5.0 and 2.5, with texts "n5.0" and
    // "2.5dB".
    bool all_int = true;
    for (nb::handle x : items) all_int = all_int && PyIndex_Check(x.ptr());
    SnrList out;
    nb::object zero = nb::int_(0);
    for (nb::handle x : items) {
        nb::object v = checked(all_int ? PyNumber_Index(x.ptr()) : PyNumber_Float(x.ptr()));
        int below = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_LT);
        // A comparison that raises (result -1) becomes the pending Python error.
        if (below < 0) throw nb::python_error();
        // A negative SNR is negated before repr, so -2.5 gives "n2.5" rather than "n-2.5".
        nb::object text = below ? concat(nb::str("n"), nb::repr(checked(PyNumber_Negative(v.ptr()))))
                                : concat(nb::repr(v), nb::str("dB"));
        out.values.push_back(v);
        out.texts.push_back(text);
    }
    return out;
}

// --------------------------------------------------------------- plans

// "<clean stem>_<noise stem>_<snr text>.wav" in `folder`. The suffix is
// appended to the whole name, so a real SNR ("_2.5dB") or a dotted stem keeps
// every name distinct.
struct Namer {
    nb::object folder;
    std::vector<nb::object> clean_stems;
    // Precomputed once per noise and SNR, so naming a job costs one concat and one join.
    std::vector<std::vector<nb::object>> tails;  // [noise][snr]: "_<noise>_<snr>.wav"

    Namer(nb::handle folder_, const nb::list &cleans, const nb::list &noises, const SnrList &snrs)
        : folder(nb::borrow(folder_)) {
        for (nb::handle c : cleans) clean_stems.push_back(stem_of(c));
        nb::str sep("_"), wav(".wav");
        for (nb::handle n : noises) {
            // `head` is "_<noise stem>_"; the clean stem goes in front of it per job.
            nb::object head = concat(sep, concat(stem_of(n), sep));
            std::vector<nb::object> row;
            for (const auto &t : snrs.texts) row.push_back(concat(head, concat(t, wav)));
            tails.push_back(std::move(row));
        }
    }
    nb::object operator()(std::size_t c, std::size_t n, std::size_t s) const {
        // Example: clean "a.wav", noise "b.wav", text "5dB" gives folder / "a_b_5dB.wav".
        return join(folder, concat(clean_stems[c], tails[n][s]));
    }
};

// Every clean with every noise at every SNR, clean by clean, then noise by
// noise, then SNR by SNR.
nb::list plan_increment(nb::handle folder, const nb::list &cleans, const nb::list &noises, const SnrList &snrs) {
    Namer name(folder, cleans, noises, snrs);
    nb::list jobs;
    const std::size_t nc = nb::len(cleans), nn = nb::len(noises), ns = snrs.values.size();
    // With nc=2, nn=2 and ns=3 this yields 12 jobs, job (c, n, s) at index (c*nn + n)*ns + s. An
    // empty list of cleans, noises or SNRs yields no jobs.
    for (std::size_t c = 0; c < nc; ++c)
        for (std::size_t n = 0; n < nn; ++n)
            for (std::size_t s = 0; s < ns; ++s)
                jobs.append(nb::make_tuple(name(c, n, s), cleans[c], noises[n], snrs.values[s]));
    return jobs;
}

// Each clean once; noises and SNRs dealt out cyclically.
nb::list plan_regular(nb::handle folder, const nb::list &cleans, const nb::list &noises, const SnrList &snrs) {
    const std::size_t nc = nb::len(cleans), nn = nb::len(noises), ns = snrs.values.size();
    // Raised before any name is built, with the message Python's modulo gives for a zero divisor.
    if (nn == 0) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    Namer name(folder, cleans, noises, snrs);
    nb::list jobs;
    // Example: nc=5, nn=2, ns=3: clean 4 gets noise 4 % 2 = 0 and SNR index 4 % 3 = 1.
    for (std::size_t j = 0; j < nc; ++j)
        jobs.append(nb::make_tuple(name(j, j % nn, j % ns), cleans[j], noises[j % nn], snrs.values[j % ns]));
    return jobs;
}

// ------------------------------------------------------------ the runner

// One job of a job list, unpacked as Python unpacks a 4-sequence.
Job to_job(nb::handle item) {
    PyObject *it = PyObject_GetIter(item.ptr());
    // Raises the TypeError Python raises when unpacking a value that is not iterable.
    if (!it) {
        PyErr_Clear();
        nb::str msg = nb::str("cannot unpack non-iterable {} object").format(nb::handle(Py_TYPE(item.ptr())).attr("__name__"));
        raise(PyExc_TypeError, msg);
    }
    nb::object iter = nb::steal(it);
    nb::object parts[4];
    std::size_t got = 0;
    while (PyObject *x = PyIter_Next(iter.ptr())) {
        // Iteration stops at the fifth item, so an endless iterator does not loop forever.
        if (got == 4) {
            Py_DECREF(x);
            raise(PyExc_ValueError, "too many values to unpack (expected 4)");
        }
        parts[got++] = nb::steal(x);
    }
    // PyIter_Next returns null both at the end and on error; only a pending error tells the two
    // apart.
    if (PyErr_Occurred()) throw nb::python_error();
    if (got < 4) {
        std::string msg = "not enough values to unpack (expected 4, got " + std::to_string(got) + ")";
        raise(PyExc_ValueError, msg.c_str());
    }
    Job job;
    job.out = fs_path(parts[0]);
    job.clean = fs_path(parts[1]);
    job.noise = fs_path(parts[2]);
    // Accepts anything with __float__ or __index__; a result of -1.0 is a real error only when a
    // Python error is pending.
    job.snr = PyFloat_AsDouble(parts[3].ptr());
    if (job.snr == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return job;
}

// Inputs are loaded at CoreConfig.waveform["resample_rate"] when set, else
// at each file's own rate.
void run_jobs(const std::vector<Job> &jobs, bool use_pool) {
    vantor::py::Progress bar("Audio synthesis", jobs.size());
    // With no jobs the bar is closed at once; no rate is read and no cache is built.
    if (jobs.empty()) {
        bar.close();
        return;
    }
    const int rate = vantor::py::Settings::of_module().resample_rate();
    SourceCache cache(rate, kCacheBudgetBytes);
    // Every read is counted before any job runs, so the cache knows how many jobs read each file
    // and frees it after the last; a file used as a clean by one job and as a noise by another
    // shares one count.
    for (const Job &j : jobs) {
        cache.expect(j.clean);
        cache.expect(j.noise);
    }
    if (use_pool) {
        const std::size_t cores = vantor::py::Settings::of_module().workers();
        // The GIL stays released for the whole pool run; progress is reported through
        // tick_with_gil, which takes it back for each tick.
        nb::gil_scoped_release unlocked;
        // Decoding ahead of the jobs reports progress 0, since no job has finished yet.
        cache.prefetch(cores, [&] { vantor::py::tick_with_gil(bar, 0); });
        vantor::parallel_for(
            jobs.size(), cores,
            [&](std::size_t i) { run_job(jobs[i], rate, &cache); },
            [&](std::size_t done) { vantor::py::tick_with_gil(bar, done); });
    } else {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            {
                // The GIL is released per job and taken back between jobs for the bar and the
                // signal check.
                nb::gil_scoped_release unlocked;
                run_job(jobs[i], rate, &cache);
            }
            bar.advance_to(i + 1);
            // A pending Ctrl-C stops the run between jobs, with the jobs already made left on
            // disk.
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        }
    }
    bar.close();
}

// ------------------------------------------------------------- the class

struct Synthesizer {
    nb::object cleanWaves, noiseWaves, noisyPath, snrRatio, synWavesList;
};

void syn_pool(Synthesizer &self, nb::handle is_pool, nb::handle is_silence, nb::handle p_silence) {
    const std::size_t planned = nb::len(self.synWavesList);
    // The jobs already listed keep silent = false; only entries at index `planned` and beyond are
    // made as silent.
    std::size_t silent_from = planned;  // only appended silence jobs are silent
    if (truth(is_silence)) {
        double p = PyFloat_AsDouble(p_silence.ptr());
        if (p == -1.0 && PyErr_Occurred()) throw nb::python_error();
        // A p of 0, 1 or outside that range adds no silence jobs.
        if (p > 0 && p < 1) {
            // Rounded half to even, as Python's round() does.
            const double k = std::nearbyint(double(planned) * p);
            if (k >= 1) {
                // randint draws with replacement from numpy's global generator, so one planned job
                // can be the base of several silence jobs.
                nb::object drawn = nb::module_::import_("numpy.random")
                                       .attr("randint")(0, planned, "size"_a = static_cast<std::size_t>(k))
                                       .attr("tolist")();
                nb::list jobs = as_list(self.synWavesList);
                nb::str tail("_n00.wav");
                for (nb::handle i : drawn) {
                    // Draws index the planned list, whose first `planned` entries are the original
                    // jobs.
                    nb::object job = self.synWavesList[i];
                    nb::list parts = as_list(job);
                    // Called for its error only: an entry that is not a 4-sequence raises the same
                    // unpacking error here as when the jobs are run.
                    if (nb::len(parts) != 4) to_job(job);  // raises the unpacking error
                    // The two stems are joined with no separator: clean "a" and noise "b" give
                    // "ab_n00.wav", in the folder of the drawn job's output.
                    nb::object name = concat(concat(stem_of(parts[1]), stem_of(parts[2])), tail);
                    nb::object out = join(make_path(parts[0]).attr("parent"), name);
                    jobs.append(nb::make_tuple(out, parts[1], parts[2], 0));
                }
                // The extended list replaces the attribute, so callers see the silence jobs in
                // `synWavesList`.
                self.synWavesList = jobs;
            }
        }
    }

    // A malformed entry fails the run where it stands: the jobs before it
    // are still made, as they would be one after the other.
    nb::object seq = checked(PySequence_Fast(self.synWavesList.ptr(), "synWavesList must be a sequence of jobs"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<Job> jobs;
    jobs.reserve(static_cast<std::size_t>(n));
    std::exception_ptr bad_entry;
    // Conversion stops at the first bad entry; the jobs before it still run, and its error is
    // raised afterwards.
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            jobs.push_back(to_job(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
            jobs.back().silent = static_cast<std::size_t>(i) >= silent_from;
        } catch (...) {
            bad_entry = std::current_exception();
            break;
        }
    }
    bool use_pool = false;
    if (truth(is_pool)) {
        // The count includes entries past a bad one, so the pool threshold follows the list as
        // given.
        use_pool = vantor::py::Settings::of_module().above_pool_max(n);
    }
    run_jobs(jobs, use_pool);
    // Raised only when the run succeeds; an error from run_jobs propagates in its place.
    if (bad_entry) std::rethrow_exception(bad_entry);
}

void syn_waves(nb::handle job_list, nb::handle is_silence, nb::handle num) {
    // Without `num` the argument is itself one job; with `num` it is indexed by Python's rules, so
    // -1 picks the last job.
    nb::object item = num.is_none() ? nb::borrow(job_list) : nb::object(job_list[num]);
    Job job = to_job(item);
    job.silent = truth(is_silence);
    const int rate = vantor::py::Settings::of_module().resample_rate();
    nb::gil_scoped_release unlocked;
    // No cache is passed: the job decodes its own inputs, and nothing is shared.
    run_job(job, rate, nullptr);
}

// --------------------------------------------------------- output folder

// The first input file whose resolved path starts with `inside` (a resolved
// folder ending in "/"), or empty.
std::string input_inside(const std::string &inside, const std::vector<nb::list> &inputs) {
    // Paths are converted while the GIL is held; resolving them needs only the file system, so it
    // runs without the GIL.
    std::vector<std::string> files;
    for (const nb::list &list : inputs)
        for (nb::handle f : list) files.push_back(fs_path(f));
    nb::gil_scoped_release unlocked;
    for (const std::string &f : files)
        if (real_path(f).rfind(inside, 0) == 0) return f;
    return {};
}

// Deleting an output folder must never take the user's own files with it.
void guard_deletion(const std::string &raw, nb::handle shown, const std::vector<nb::list> &inputs) {
    auto refuse = [&](const char *why) {
        raise(PyExc_ValueError, nb::str("[Mixed] refusing to delete the output folder {}: {}").format(
                                    nb::repr(str_of(shown)), nb::str(why)));
    };
    // Tested before resolving, since real_path would follow the link to its target.
    if (is_symlink(raw)) refuse("it is a symbolic link; point noisyPath at a real folder");
    const std::string target = real_path(raw);
    if (target.empty()) return;  // cannot be resolved: removal reports why
    // For the root the prefix is "/", which every absolute path starts with.
    const std::string inside = target == "/" ? "/" : target + "/";
    if (target == "/") refuse("it is the file-system root");
    nb::object home = nb::module_::import_("os.path").attr("expanduser")("~");
    if (real_path(fs_path(home)) == target) refuse("it is the home folder");
    const std::string cwd = real_path(".");
    // The working directory lying inside the target means the target is one of its ancestors.
    if (cwd == target || cwd.rfind(inside, 0) == 0) refuse("it is the working directory or one of its ancestors");
    const std::string hit = input_inside(inside, inputs);
    if (!hit.empty()) {
        nb::str why = nb::str("it holds the input file {}").format(nb::repr(vantor::py::fs_text(hit)));
        raise(PyExc_ValueError, nb::str("[Mixed] refusing to delete the output folder {}: {}").format(
                                    nb::repr(str_of(shown)), why));
    }
}

// "tmp_mixed" is deleted before and after the background mode: an output
// folder inside it would vanish with it (the call still reporting success),
// and inputs kept in it would be lost.
void guard_temporary(const std::string &tmp_raw, const std::string &noisy_raw, nb::handle shown,
                     const std::vector<nb::list> &inputs) {
    auto refuse = [&](nb::handle why) {
        raise(PyExc_ValueError, nb::str("[Mixed] refusing to use the temporary folder 'tmp_mixed': {}").format(why));
    };
    std::error_code ec1, ec2, ec3, ec4;
    // weakly_canonical resolves the part of a path that exists, so the test also works for folders
    // not created yet.
    const fs::path tmp = fs::weakly_canonical(fs::absolute(fs::path(tmp_raw), ec1), ec2);
    const fs::path out = fs::weakly_canonical(fs::absolute(fs::path(noisy_raw), ec3), ec4);
    // Containment is tested only when all four resolutions succeed.
    if (!ec1 && !ec2 && !ec3 && !ec4) {
        const fs::path rel = out.lexically_relative(tmp);
        // Example: with tmp /w/tmp_mixed, out /w/tmp_mixed/o gives "o" and out /w/tmp_mixed gives
        // ".", both refused; out /w/mixed gives "../mixed" and is allowed.
        if (!rel.empty() && *rel.begin() != "..")
            refuse(nb::str("the output folder {} lies inside it").format(nb::repr(str_of(shown))));
    }
    // The input check applies only to an existing real folder; a link there is refused when the
    // folder is about to be deleted.
    if (!is_dir(tmp_raw) || is_symlink(tmp_raw)) return;  // nothing of it to delete, or refused later
    const std::string target = real_path(tmp_raw);
    if (target.empty()) return;
    const std::string hit = input_inside(target + "/", inputs);
    if (!hit.empty()) refuse(nb::str("it holds the input file {}").format(nb::repr(vantor::py::fs_text(hit))));
}

void delete_folder(const std::string &raw, nb::handle shown, const std::vector<nb::list> &inputs) {
    // Every guard runs before any deletion, so a refusal leaves the folder untouched.
    guard_deletion(raw, shown, inputs);
    if (std::error_code ec = remove_tree(raw)) raise_os(ec, raw);
}

void create_folder(const std::string &raw) {
    if (std::error_code ec = make_dirs(raw)) raise_os(ec, raw);
}

// "<stem>_n0<suffix>" in `folder`, the suffix appended to the whole name.
void copy_cleans(nb::handle folder, const nb::list &cleans) {
    nb::str mark("_n0");
    for (nb::handle c : cleans) {
        nb::object p = make_path(c);
        // Example: "a.b.wav" has stem "a.b" and suffix ".wav", giving "a.b_n0.wav".
        nb::object dst = join(folder, concat(concat(p.attr("stem"), mark), p.attr("suffix")));
        std::string from = fs_path(c), to = fs_path(dst);
        std::error_code ec;
        {
            nb::gil_scoped_release unlocked;
            // Only the copy runs without the GIL; a failure is raised with the GIL held, naming
            // both files.
            ec = copy_file(from, to);
        }
        if (ec) raise_os(ec, from, to);
    }
}

// ------------------------------------------------------------- methods

void init(Synthesizer *self, nb::handle clean, nb::handle noise, nb::handle out_path, nb::handle snr_ratio) {
    // The folder and count checks run only while Python assertions are enabled, as an assert
    // statement would.
    const bool asserting = vantor::py::assertions_enabled();
    if (asserting) {
        bool clean_dir = truth(make_path(clean).attr("is_dir")());
        bool noise_dir = truth(make_path(noise).attr("is_dir")());
        vantor::py::check(clean_dir && noise_dir, "input path error");
    }
    nb::object check_input = module_attr("check_input");
    // Only the first element of check_input's result is kept, as the list of files found.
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
    // Python equality: only a value equal to "" selects the default folder "mixed".
    int empty = PyObject_RichCompareBool(out_path.ptr(), nb::str("").ptr(), Py_EQ);
    if (empty < 0) throw nb::python_error();
    nb::object noisy = make_path(empty ? nb::object(nb::str("mixed")) : nb::borrow(out_path));
    // Refused even though a str is iterable, since it would be read as a sequence of characters.
    vantor::py::check(!nb::isinstance<nb::str>(snr_ratio), "type error: snr_ratio can't be str");
    nb::object snrs = nb::borrow(snr_ratio);
    // A single SNR that is not iterable becomes a list of one.
    if (!is_iterable(snr_ratio)) {
        nb::list one;
        one.append(snr_ratio);
        snrs = one;
    }
    // Constructs the object in nanobind's uninitialised storage; there is no job list until the
    // first plan.
    new (self) Synthesizer{clean_waves, noise_waves, noisy, snrs, nb::none()};
}

nb::object syn(Synthesizer &self, nb::handle mode, nb::handle add_clean, nb::handle rdn_choice,
               nb::handle is_overwrite, nb::handle is_pool, nb::handle is_silence, nb::handle p_silence) {
    vantor::py::print_line(nb::str("[Mixed] ==== Synthesize Audio Processing ===="));

    // The full list is kept so the folder guard protects every clean file, drawn or not.
    nb::list all_cleans = as_list(self.cleanWaves);
    nb::list cleans = all_cleans;
    if (truth(rdn_choice)) {
        // `rdn_choice` must be an integer index; a count of 0 or less leaves no clean files at
        // all.
        nb::object k = checked(PyNumber_Index(rdn_choice.ptr()));
        cleans = nb::list();
        if (nb::cast<long long>(k) > 0) {
            nb::object drawn = nb::module_::import_("numpy.random")
                                   .attr("randint")(0, nb::len(all_cleans), "size"_a = k)
                                   .attr("tolist")();
            // Draws with replacement: a clean file drawn twice gets two jobs with the same output
            // names.
            for (nb::handle i : drawn) cleans.append(all_cleans[nb::cast<std::size_t>(i)]);
        }
    }
    nb::list noises = as_list(self.noiseWaves);
    const std::size_t nc = nb::len(cleans), nn = nb::len(noises), ns = nb::len(self.snrRatio);
    // snrRatio[0] and snrRatio[-1] use Python indexing, so an empty SNR list raises IndexError
    // here.
    vantor::py::print_line(nb::str("Clean: {}, Noise: {}, SNR: {} ~ {}")
                               .format(nc, nn, self.snrRatio[0], self.snrRatio[-1]));

    // Exact, case-sensitive names; anything that is not a str matches none.
    const std::string m = nb::isinstance<nb::str>(mode) ? nb::cast<std::string>(mode) : std::string();
    nb::object noisy = make_path(self.noisyPath);
    nb::list jobs;
    if (m == "reg" || m == "regular") {
        vantor::py::print_line(nb::str("{} SNRs * {} noises, generate {} noisy.").format(ns, nn, nc));
        jobs = plan_regular(noisy, cleans, noises, snr_list(self.snrRatio));
    } else if (m == "inc" || m == "increment") {
        vantor::py::print_line(
            nb::str("{} noisy files generated by {} kinds of SNR and {} noise files ").format(nc * nn * ns, ns, nn));
        jobs = plan_increment(noisy, cleans, noises, snr_list(self.snrRatio));
    } else if (m == "max" || m == "extra") {
        // The mode texts are returned, not raised: nothing is planned, and synWavesList keeps its
        // previous value.
        return nb::str("Please use class function 'syn_extra_mode' to run extra mode.");
    } else {
        return nb::str("select the right mode");
    }
    // Stored before the folder check, so the early return below still hands back the plan.
    self.synWavesList = jobs;

    const std::string raw = fs_path(noisy);
    if (is_dir(raw) && has_entries(raw)) {
        // Without overwrite, an occupied folder gets a warning and the planned list; nothing is
        // deleted or written.
        if (!truth(is_overwrite)) {
            module_attr("warn")(concat(nb::str("[Mixed] 路徑已存在 -> "), str_of(self.noisyPath)));
            return self.synWavesList;
        }
        // The guard protects all clean files and the noises, not only the ones drawn.
        delete_folder(raw, self.noisyPath, {all_cleans, noises});
    }
    create_folder(raw);
    // Only the drawn clean files are copied, before any mixing.
    if (truth(add_clean)) copy_cleans(noisy, cleans);
    // syn_pool may append silence jobs and replace synWavesList, so the list returned includes
    // them.
    syn_pool(self, is_pool, is_silence, p_silence);
    return self.synWavesList;
}

nb::object syn_extra_mode(Synthesizer &self, nb::handle background_path, nb::handle background_snr) {
    vantor::py::check(!nb::isinstance<nb::str>(background_snr), "type error: snr_ratio can't be str");
    nb::object bg_snr = nb::borrow(background_snr);
    if (!is_iterable(background_snr)) {
        nb::list one;
        one.append(background_snr);
        bg_snr = one;
    }
    nb::list backgrounds = as_list(module_attr("check_input")(background_path)[0]);
    // An empty background folder is refused only while assertions are enabled; otherwise stage 1
    // plans no jobs.
    if (nb::len(backgrounds) == 0 && vantor::py::assertions_enabled())
        raise(PyExc_AssertionError, concat(nb::str("Error input "), str_of(background_path)));

    nb::list cleans = as_list(self.cleanWaves);
    nb::list noises = as_list(self.noiseWaves);
    nb::object noisy = make_path(self.noisyPath);
    const std::string raw = fs_path(noisy);
    // Both SNR lists are read before anything on disk is deleted or written.
    const SnrList bg_snrs = snr_list(bg_snr), snrs = snr_list(self.snrRatio);
    const std::string tmp_raw = "tmp_mixed";
    // Guards the temporary folder before the output folder is deleted, so a refusal leaves both
    // untouched.
    guard_temporary(tmp_raw, raw, self.noisyPath, {cleans, noises, backgrounds});
    if (is_dir(raw) && has_entries(raw)) delete_folder(raw, self.noisyPath, {cleans, noises, backgrounds});
    create_folder(raw);
    // In this mode the clean files are always copied in.
    copy_cleans(noisy, cleans);

    nb::object tmp = make_path(nb::str("tmp_mixed"));
    if (is_dir(tmp_raw)) {
        if (is_symlink(tmp_raw))
            raise(PyExc_ValueError, "[Mixed] refusing to delete 'tmp_mixed': it is a symbolic link");
        // A leftover "tmp_mixed" is removed, so make_dir starts from an empty folder.
        if (std::error_code ec = remove_tree(tmp_raw)) raise_os(ec, tmp_raw);
    }
    if (std::error_code ec = make_dir(tmp_raw)) raise_os(ec, tmp_raw);

    // Stage 1: every noise with every background noise at every background SNR.
    nb::list stage1 = plan_increment(tmp, noises, backgrounds, bg_snrs);
    self.synWavesList = stage1;
    // No pool and no silence, so the 0.02 is never read.
    syn_pool(self, nb::bool_(false), nb::bool_(false), nb::float_(0.02));

    // Stage 2: every clean with the mixtures, the noises and the backgrounds.
    nb::list enlarged;
    // Stage-1 outputs exist now that stage 1 has run. Continuing the example, 6 mixtures, 2 noises
    // and 3 backgrounds give 11 noises for stage 2.
    for (nb::handle job : stage1) enlarged.append(job[0]);
    for (nb::handle n : noises) enlarged.append(n);
    for (nb::handle b : backgrounds) enlarged.append(b);
    self.synWavesList = plan_increment(noisy, cleans, enlarged, snrs);
    // Stage 2 may use the pool and gets 2 % silence jobs; its list, with those jobs, is what the
    // call returns.
    syn_pool(self, nb::bool_(true), nb::bool_(true), nb::float_(0.02));

    // Removed only after both stages succeed; an exception leaves "tmp_mixed" behind, and the next
    // call removes it first.
    if (std::error_code ec = remove_tree(tmp_raw)) raise_os(ec, tmp_raw);
    return self.synWavesList;
}

nb::object wave_syn(Synthesizer &self) {
    // Only a list or None passes; a tuple or any other type raises TypeError.
    if (!self.synWavesList.is_none() && !PyList_Check(self.synWavesList.ptr()))
        raise(PyExc_TypeError,
              nb::str("synWavesList must be one of (list, NoneType); got {} instead")
                  .format(nb::handle(Py_TYPE(self.synWavesList.ptr())).attr("__name__")));
    return self.synWavesList;
}

nb::tuple waveform(Synthesizer &self, nb::handle is_pool) {
    nb::object load = module_attr("load_waves");
    // Both lists are loaded by `load_waves`, looked up in the module at call time.
    nb::object clean = load(self.cleanWaves, "is_pool"_a = is_pool);
    nb::object noise = load(self.noiseWaves, "is_pool"_a = is_pool);
    return nb::make_tuple(clean, noise);
}

// The fixed usage text: (leading blanks, text) per line.
nb::str usage_text() {
    // Each pair is (number of leading blanks, line text).
    static const std::pair<int, const char *> lines[] = {
        {0, ""},
        {8, "syx = Synthesizer(clean, noise, out_path='', snr_ratio=(-5, 0, 5))"},
        {12, "clean, noise: 音頻資料, 可以是 "},
        {18, "clean = 'data/clean' # str"},
        {18, "clean = ['data/clean', 'data/clean2'] # list"},
        {18, "clean = 'wave.txt' # .txt file"},
        {18, "clean = ['wave.txt', 'data/clean2'] # list"},
        {12, "out_path: 資料輸出路徑"},
        {0, ""},
        {12, "snr_ratio: 混音 SNR 值, 可以是任何整數值, 一個或多個 "},
        {18, "snr_ratio = [10]"},
        {18, "snr_ratio = [-5, 0, 5]"},
        {0, ""},
        {8, "syx.syn(mode='regular', add_clean=False, rdn_choice=None)"},
        {12, "mode: 混音方法"},
        {18, "mode = 'regular' 或 'increment'"},
        {22, "mode: 'reg' or 'regular'"},
        {26, "-> noiseWaves 按照 snrRatio & noise順序，循環加入cleanWaves(產生音檔數量與cleanWaves數量一樣)"},
        {22, "mode: 'inc' or 'increment'"},
        {26, "-> 產生音檔數量為 cleanWaves * noiseWaves * snrRatio"},
        {12, "add_clean: 是否將原始音檔輸出"},
        {12, "rdn_choice: 是否從輸入資料clean中隨機選取資料做為新的輸入資料clean"},
        {0, ""},
        {8, "syx.syn_backGround(background_path, background_snr=(5,), addClean, rdnChoice)"},
        {12, "將 noise 與 background_path的音檔 按照 background_snr 混合"},
        {12, "再 按照 snr_ratio 混入clean"},
        {12, "產生音檔數量為: clean*((1+noise)*(1+backgroundnoise)-1)*snr*(1+20%(silence))"},
        {12, "background_path: 輸入資料"},
        {12, "background_snr: 混音 SNR 值, 可以是任何整數值, 一個或多個"},
        {18, "snr_ratio = [10]"},
        {18, "snr_ratio = [-5, 0, 5]"},
        {12, "add_clean: 是否將原始音檔輸出"},
        {12, "rdn_choice: 是否從輸入資料clean中隨機選取資料做為新的輸入資料clean"},
        {0, ""},
        {8, "syn_waves(synWavesList, isSilence: bool, num=None)"},
        {12, "synWavesList = [[save_dir, clean_file, noise_file, snr], ... ]"},
        {8, ""},
    };
    std::string text;
    bool first = true;
    for (const auto &[blanks, line] : lines) {
        // Lines are joined with newlines, with none after the last; the final entry gives a line
        // of 8 blanks.
        if (!first) text += '\n';
        first = false;
        text.append(static_cast<std::size_t>(blanks), ' ');
        text += line;
    }
    // Built from the explicit size, so the UTF-8 text is taken whole.
    return nb::str(text.c_str(), text.size());
}

}  // namespace

void register_synthesizer(nb::module_ &m) {
    vantor::py::g_module = m;  // the module object outlives every call into it
    // The attributes are plain Python values: None included.
    const auto any_value = nb::for_setter(nb::arg("value").none());
    // dynamic_attr lets instances take attributes beyond the five declared.
    nb::class_<Synthesizer>(m, "Synthesizer", nb::dynamic_attr(),
                            "Mixes clean speech with noise at chosen SNRs into folders of 16-bit wave files.\n\n"
                            "``repr()`` of an instance shows the usage text.")
        .def("__repr__", [](Synthesizer &) { return usage_text(); })
        .def("__init__", &init, "clean"_a.none(), "noise"_a.none(), "out_path"_a.none() = nb::str(""),
             "snr_ratio"_a.none() = nb::make_tuple(-5, 0, 5),
             nb::sig("def __init__(self, clean: object, noise: object, out_path: object = '', "
                     "snr_ratio: object = (-5, 0, 5)) -> None"),
             R"(Find the clean and noise wave files of two folders.

``clean`` and ``noise`` must be folders (searched at every depth);
``out_path`` is the output folder ("" means "mixed"); ``snr_ratio`` is one
SNR in dB or several. Nothing is loaded, created or written here.)")
        .def_rw("cleanWaves", &Synthesizer::cleanWaves, any_value, "The clean wave files found, in discovery order.")
        .def_rw("noiseWaves", &Synthesizer::noiseWaves, any_value, "The noise wave files found, in discovery order.")
        .def_rw("noisyPath", &Synthesizer::noisyPath, any_value, "The output folder.")
        .def_rw("snrRatio", &Synthesizer::snrRatio, any_value, "The SNRs in dB, in the caller's order.")
        .def_rw("synWavesList", &Synthesizer::synWavesList, any_value,
                "The job list of the latest planned run, or None: [(out, clean, noise, snr), ...].")
        .def(
            "wave_input", [](Synthesizer &s) { return nb::make_tuple(s.cleanWaves, s.noiseWaves); },
            nb::sig("def wave_input(self) -> tuple[list[pathlib.Path], list[pathlib.Path]]"),
            "The pair (cleanWaves, noiseWaves), the instance's own lists.")
        .def("wave_syn", &wave_syn, nb::sig("def wave_syn(self) -> list | None"),
             "The job list of the latest planned run, or None before the first.")
        .def("waveform", &waveform, "is_pool"_a.none() = false,
             nb::sig("def waveform(self, is_pool: bool = False) -> tuple[list, list]"),
             "Load the clean and the noise files at their own rates with ``load_waves``.")
        .def("syn", &syn, "mode"_a.none() = nb::str("regular"), "add_clean"_a.none() = false, "rdn_choice"_a.none() = nb::none(),
             "is_overwrite"_a.none() = true, "is_pool"_a.none() = true, "is_silence"_a.none() = false, "p_silence"_a.none() = 0.02,
             nb::sig("def syn(self, mode: str = 'regular', add_clean: bool = False, rdn_choice: int | None = None, "
                     "is_overwrite: bool = True, is_pool: bool = True, is_silence: bool = False, "
                     "p_silence: float = 0.02) -> list | str"),
             R"(Plan and write one noisy data set; returns the job list.

mode "reg"/"regular": each clean file once, noises and SNRs dealt out in turn.
mode "inc"/"increment": every clean file with every noise at every SNR.
Files are named "<clean stem>_<noise stem>_<snr>.wav" (snr "n5" for -5 dB,
"5dB" for 5 dB) in ``noisyPath``. ``rdn_choice=k`` draws k clean files with
replacement from ``numpy.random``. An occupied output folder is deleted first
when ``is_overwrite`` (never the root, the home folder, the working directory,
one of its ancestors, or a folder holding the inputs), else left alone with a
warning. ``add_clean`` copies the clean files in as "<stem>_n0<suffix>".
``is_silence`` appends round(N * p_silence) jobs that write noise alone
("<clean stem><noise stem>_n00.wav"). Above ``CoreConfig.device["pool_max"]``
jobs, ``is_pool`` runs them on ``cpu_cores`` threads.)")
        .def("syn_extra_mode", &syn_extra_mode, "background_path"_a.none() = nb::str("../data/backgroundnoise"),
             "background_snr"_a.none() = nb::make_tuple(5),
             nb::sig("def syn_extra_mode(self, background_path: object = '../data/backgroundnoise', "
                     "background_snr: object = (5,)) -> list"),
             R"(Mix the noises with background noises first, then the clean files with all of them.

Stage 1 writes every noise + background at every ``background_snr`` into
"tmp_mixed" (removed at the end); stage 2 mixes every clean file with those
mixtures, the noises and the backgrounds at every ``snrRatio``, plus 2 %
silence jobs. The output folder is emptied and the clean files copied in.)")
        .def("_Synthesizer__syn_pool", &syn_pool, "is_pool"_a.none(), "is_silence"_a.none(), "p_silence"_a.none() = 0.02,
             nb::sig("def _Synthesizer__syn_pool(self, is_pool: bool, is_silence: bool, p_silence: float = 0.02) "
                     "-> None"),
             "Run ``synWavesList`` (with silence jobs appended when asked).")
        .def_static("syn_waves", &syn_waves, "synWavesList"_a.none(), "isSilence"_a.none(), "num"_a.none() = nb::none(),
                    nb::sig("def syn_waves(synWavesList: object, isSilence: bool, num: int | None = None) -> None"),
                    "synWavesList = [[save_dir, clean_file, noise_file, snr], ... ]");
}

}  // namespace vantor::mixara
