// Python binding of wave discovery and loading: check_input, load_waves,
// __wave2waveform, wave_separate_by_channels, _decode.
#include "Wavora.h"

#include "audio_io.h"
#include "pool.h"
#include "py/edge.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

using vantor::py::fs_path;
using vantor::py::fs_text;
using vantor::py::make_path;

namespace {

bool is_path_like(nb::handle v) {
    static nb::handle pure_path = nb::module_::import_("pathlib").attr("PurePath").inc_ref();
    return nb::isinstance<nb::str>(v) || PyObject_IsInstance(v.ptr(), pure_path.ptr()) == 1;
}

bool is_list_or_tuple(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// One level of nesting. The interpreter's recursion count goes up by one
// while it is held, as a recursive call would raise it, so deep nesting ends
// with Python's RecursionError at the usual depth, whatever the native stack.
struct Level {
    explicit Level(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
    }
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
    ~Level() { Py_LeaveRecursiveCall(); }
};

// A stack of nested containers being walked, innermost last, unwound from
// the innermost on the way out (an error included). Nesting lives here, not
// in native calls: a list 20,000 levels deep takes 20,000 entries, not 20,000
// C++ frames.
template <class Frame>
class Nesting {
public:
    Nesting() = default;
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;
    ~Nesting() {
        while (!frames_.empty()) frames_.pop_back();
    }
    bool empty() const { return frames_.empty(); }
    Frame &top() { return *frames_.back(); }
    template <class... A>
    Frame &push(A &&...a) {
        return *frames_.emplace_back(std::make_unique<Frame>(std::forward<A>(a)...));
    }
    void pop() { frames_.pop_back(); }

private:
    std::vector<std::unique_ptr<Frame>> frames_;
};

// The next item of `it`, or an invalid object at its end.
nb::object next_of(const nb::object &it) {
    PyObject *item = PyIter_Next(it.ptr());
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}

// ---------------------------------------------------------------- discovery

constexpr const char *kDiscoveryDepth = " while reading a wave list input";

struct Discovery {
    vantor::py::Settings config = vantor::py::Settings::of_module();
    nb::list right, wrong;
    // Catches list files that name each other (or themselves) before the
    // nesting runs away.
    vantor::wavora::ListFileChain open_lists;

    // A list or tuple, or the lines of a list file, whose items are visited
    // one level deeper.
    struct Frame {
        Frame(nb::handle items, bool list_file)
            : level(kDiscoveryDepth), items(nb::iter(items)), list_file(list_file) {}
        Level level;
        nb::object items;
        bool list_file;
    };

    void walk(nb::handle input) {
        Nesting<Frame> stack;
        nb::object item = nb::borrow(input);
        for (;;) {
            if (item.is_valid()) {
                nb::object lines = visit(item);
                if (lines.is_valid()) stack.push(lines, !is_list_or_tuple(item));
            }
            if (stack.empty()) return;
            Frame &f = stack.top();
            item = next_of(f.items);
            if (!item.is_valid()) {
                if (f.list_file) open_lists.leave();
                stack.pop();
            }
        }
    }

    // Sorts one input; returns the items of a list, tuple or list file, whose
    // frame the caller pushes.
    nb::object visit(nb::handle input) {
        if (is_list_or_tuple(input)) return nb::borrow(input);
        Level level(kDiscoveryDepth);
        if (!(is_path_like(input) && PyObject_IsTrue(input.ptr()) == 1)) {
            wrong.append(input);
            return {};
        }
        nb::object p = make_path(input);
        std::string raw = fs_path(p);
        struct stat st;
        const bool exists = ::stat(raw.c_str(), &st) == 0;
        if (exists && S_ISREG(st.st_mode)) {
            std::string suffix = vantor::path_suffix(raw);
            if (suffix == ".txt") return read_list_file(p, raw, st);
            if (suffix == config.wave_suffix()) {
                right.append(p);
            } else {
                wrong.append(nb::str(p));
            }
        } else if (exists && S_ISDIR(st.st_mode)) {
            std::string pattern = "*" + fs_path(nb::str(config.waveform("type")));
            vantor::wavora::Found found;
            {
                nb::gil_scoped_release unlocked;
                // A large tree on a slow disk takes a while: Ctrl-C ends the search.
                found = vantor::wavora::glob_below(raw, pattern, [] {
                    nb::gil_scoped_acquire gil;
                    if (PyErr_CheckSignals() != 0) throw nb::python_error();
                });
            }
            // Joined as pathlib joins: "." adds nothing, "/" adds no second slash.
            std::string prefix = raw == "." ? "" : (raw.back() == '/' ? raw : raw + "/");
            for (const auto &rel : found.files) right.append(make_path(fs_text(prefix + rel)));
            // Named like waves but not files (FIFOs, folders, dangling links):
            // refused as a named non-file is.
            for (const auto &rel : found.others) wrong.append(nb::str(make_path(fs_text(prefix + rel))));
        } else {
            wrong.append(nb::str(p));
        }
        return {};
    }

    // The non-blank lines of list file `p`, stripped; the file counts as open
    // until its frame is popped. The file itself is closed once read, so a
    // long chain of list files holds no descriptors.
    nb::list read_list_file(const nb::object &p, const std::string &raw, const struct stat &st) {
        if (auto cycle = open_lists.cycle(raw, st.st_dev, st.st_ino))
            vantor::py::raise(PyExc_RecursionError, fs_text(*cycle));
        nb::object f = nb::module_::import_("builtins").attr("open")(p);
        nb::list lines;
        try {
            nb::object text = f.attr("read")().attr("strip")();
            for (nb::handle line : text.attr("splitlines")()) {
                nb::object s = line.attr("strip")();
                if (PyObject_IsTrue(s.ptr()) == 1) lines.append(s);
            }
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        open_lists.enter(raw, st.st_dev, st.st_ino);
        return lines;
    }
};

nb::tuple check_input(nb::handle input) {
    Discovery d;
    d.walk(input);
    return nb::make_tuple(d.right, d.wrong);
}

// ------------------------------------------------------------------ loading

[[noreturn]] void unexpected_file(nb::handle v) {
    nb::str msg = nb::str(nb::str("Found unexpected file ") + nb::str(v));
    vantor::py::raise(PyExc_Exception, msg);
}

// Checks one path as the loader requires and decodes it. Runs without the GIL.
vantor::Wave load_checked(const std::string &path, const std::optional<std::string> &suffix) {
    if (!suffix || !vantor::is_regular_file(path) || vantor::path_suffix(path) != *suffix)
        throw vantor::GeneralError("Found unexpected file " + path);
    return vantor::read_wave(path);
}

nb::object loaded_pair(vantor::Wave &&w) {
    int rate = w.rate;
    return nb::make_tuple(vantor::py::to_numpy(std::move(w.samples)), rate);
}

// One file as the loader requires it: a path with the configured suffix
// naming a regular file; anything else raises "Found unexpected file ...".
nb::object load_one(nb::handle item) {
    if (!is_path_like(item)) unexpected_file(item);
    std::string path = fs_path(item);
    std::optional<std::string> suffix = vantor::py::Settings::of_module().wave_suffix();
    if (!suffix || !vantor::is_regular_file(path) || vantor::path_suffix(path) != *suffix) unexpected_file(item);
    vantor::Wave w;
    {
        nb::gil_scoped_release unlocked;
        w = vantor::read_wave(path);
    }
    return loaded_pair(std::move(w));
}

constexpr const char *kLoadingDepth = " while loading nested wave lists";

// A list or tuple being loaded: its results so far and its progress bar.
struct LoadFrame {
    explicit LoadFrame(nb::handle items)
        : level(kLoadingDepth), items(nb::iter(items)), bar("Loading audio:", nb::len(items)) {}
    Level level;
    nb::object items;
    vantor::py::Progress bar;
    nb::list out;
    std::size_t done = 0;
};

nb::object wave2waveform(nb::handle wave, nb::handle num) {
    nb::object item = num.is_none() ? nb::borrow(wave) : nb::object(wave[num]);
    Nesting<LoadFrame> stack;
    nb::object result;  // the value the innermost finished item gave
    for (;;) {
        if (item.is_valid()) {
            if (is_list_or_tuple(item)) {
                stack.push(item);
            } else {
                Level level(kLoadingDepth);
                result = load_one(item);
            }
        }
        if (stack.empty()) return result;
        LoadFrame &f = stack.top();
        if (result.is_valid()) {
            f.out.append(result);
            f.bar.advance_to(++f.done);
            result = nb::object();
        }
        item = next_of(f.items);
        if (!item.is_valid()) {
            f.bar.close();
            result = f.out;
            stack.pop();
        }
    }
}

nb::list load_waves(nb::handle waves, nb::handle is_pool) {
    nb::list files = nb::borrow<nb::list>(check_input(waves)[0]);
    const std::size_t n = nb::len(files);
    const int pool_allowed = PyObject_IsTrue(is_pool.ptr());
    if (pool_allowed < 0) throw nb::python_error();
    const vantor::py::Settings config = vantor::py::Settings::of_module();
    if (!pool_allowed || !config.above_pool_max(n)) return nb::borrow<nb::list>(wave2waveform(files, nb::none()));

    const std::size_t cores = config.workers();
    std::vector<std::string> paths;
    paths.reserve(n);
    for (nb::handle f : files) paths.push_back(fs_path(f));
    const std::optional<std::string> suffix = config.wave_suffix();

    std::vector<vantor::Wave> results(n);
    {
        vantor::py::Progress bar("Loading audio", n);
        nb::gil_scoped_release unlocked;
        vantor::parallel_for(
            n, cores, [&](std::size_t i) { results[i] = load_checked(paths[i], suffix); },
            [&](std::size_t done) { vantor::py::tick_with_gil(bar, done); });
    }
    nb::list out;
    for (auto &w : results) out.append(loaded_pair(std::move(w)));
    return out;
}

// The shared reader as the other modules use it: decode, mix down and
// optionally resample with soxr HQ.
nb::object decode(nb::handle path, std::optional<int> sr) {
    std::string raw = fs_path(path);
    vantor::Wave w;
    {
        nb::gil_scoped_release unlocked;
        w = vantor::read_wave(raw, sr.value_or(0));
    }
    return loaded_pair(std::move(w));
}

nb::list wave_separate_by_channels(nb::handle wave, nb::handle channels) {
    Py_ssize_t c = nb::cast<Py_ssize_t>(channels);
    nb::list out;
    for (Py_ssize_t k = 0; k < c; ++k) {
        nb::object sl = nb::steal(PySlice_New(nb::int_(k).ptr(), Py_None, nb::int_(c).ptr()));
        if (!sl.is_valid()) throw nb::python_error();
        out.append(wave[sl]);
    }
    return out;
}

}  // namespace

void bind_loading(nb::module_ &m) {
    m.def("check_input", &check_input, "input"_a.none(),
          nb::sig("def check_input(input: object) -> tuple[list[pathlib.Path], list]"),
          R"(Turn a wave list input into (rightList, wrongList).

``input`` may be a path (str or pathlib object), a folder (searched at every
depth for names ending in ``CoreConfig.waveform["type"]``), a ".txt" list file
naming further inputs one per line (relative names are taken from the working
directory), or lists and tuples of these nested to any depth.

``rightList`` holds the wave files found, as ``pathlib.Path`` objects in input
order. ``wrongList`` holds what cannot be used: names of missing entries or of
files with another suffix (as str), and values that are not paths at all
(unchanged). Missing names never raise; list files that name each other in a
cycle raise RecursionError naming the files.)");

    m.def("load_waves", &load_waves, "waves"_a.none(), "is_pool"_a.none() = false,
          nb::sig("def load_waves(waves: object, is_pool: bool = False) -> list[tuple[numpy.ndarray, int]]"),
          R"(Load every wave file named by a wave list input.

Returns one (waveform, rate) pair per file that ``check_input`` accepts, in
order: a one-dimensional float32 array at full scale 1.0 (channels averaged)
and the file's own sample rate. Nothing is resampled.

With ``is_pool`` and more than ``CoreConfig.device["pool_max"]`` files, the
files are decoded by ``CoreConfig.device["cpu_cores"]`` threads; the result
order is the same. A file that cannot be decoded fails the whole call with an
error naming it.)");

    m.def("__wave2waveform", &wave2waveform, "wave"_a.none(), "num"_a.none() = nb::none(),
          nb::sig("def __wave2waveform(wave: object, num: int | None = None) -> tuple[numpy.ndarray, int] | list"),
          "Load one wave file, or a (nested) list of them, as (waveform, rate) pairs.\n\n"
          "With ``num``, loads ``wave[num]``. Anything that is not an existing file\n"
          "with the configured suffix raises Exception(\"Found unexpected file ...\").");

    m.def("wave_separate_by_channels", &wave_separate_by_channels, "wave"_a, "channels"_a,
          nb::sig("def wave_separate_by_channels(wave: numpy.ndarray, channels: int) -> list[numpy.ndarray]"),
          "Split interleaved samples into one strided view per channel.\n\n"
          "View k holds samples k, k + channels, ... and shares the storage of ``wave``.\n"
          "A ``channels`` of 0 or less gives an empty list.");

    m.def("_decode", &decode, "path"_a, "sr"_a = nb::none(),
          nb::sig("def _decode(path: str | os.PathLike, sr: int | None = None) -> tuple[numpy.ndarray, int]"),
          "Decode one audio file to (float32 mono waveform, rate), resampled to ``sr``\n"
          "with soxr's HQ recipe when given. No suffix check; used by the other modules.");
}
