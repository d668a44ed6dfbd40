// AudioDataManager: named clips in memory.
//
// The class is built as an ordinary Python class (base `object`, instance
// attributes in the instance __dict__) whose methods are native functions, so
// it behaves as notebook users expect of a Python object: attributes can be
// read and replaced, entries are plain dicts handed out by reference, it
// pickles and subclasses like any class. Calls between methods go through
// attribute lookup, and the module's own functions (save_wave, load_waves,
// warn, play_audio, ...) are looked up on the module at each call, so a
// caller's replacement takes effect.
#include "py/edge.h"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using vantor::py::checked;
using vantor::py::make_path;
using vantor::py::module_attr;
using vantor::py::numpy;
using vantor::py::raise;
using vantor::py::truth;
using vantor::py::value_type_name;

// copy.deepcopy is looked up once and kept alive for the process by the extra reference. Each new
// entry then gets its own "wave" list rather than sharing default_dict's.
nb::object deepcopy(nb::handle v) {
    static nb::handle f = nb::module_::import_("copy").attr("deepcopy").inc_ref();
    return f(v);
}

void say(const nb::handle &text) { vantor::py::print_line(text); }

// The prefix followed by str(v), used to build the printed messages.
nb::str concat(const char *prefix, nb::handle v) { return nb::str(nb::str(prefix) + nb::str(v)); }

// Python's a > b, so the operands' own comparison rules decide the result; comparing a number with
// None, for one, is not ordered.
bool greater(nb::handle a, nb::handle b) { return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT))); }

// This is the `in` operator: for a dict it tests the keys, for a str it tests substrings. A result
// of -1 signals a raised error, which is rethrown.
bool contains(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Plain container[key]; a KeyError or IndexError reaches the caller.
nb::object get(nb::handle container, nb::handle key) { return checked(PyObject_GetItem(container.ptr(), key.ptr())); }

// Arguments declared as text take exactly str or None; str subclasses are
// refused too, so a name always hashes and prints as the text it shows.
void require_text(const char *method, const char *arg, nb::handle v) {
    // Only exact str or None passes; anything else raises a TypeError naming the method, the
    // argument and the value's type.
    if (v.is_none() || PyUnicode_CheckExact(v.ptr())) return;
    raise(PyExc_TypeError,
          nb::str("{}(): argument '{}' must be str or None, not {}").format(method, arg, value_type_name(v)));
}

// Read through attribute lookup on every call, so replacing audios_ on the instance takes effect
// at once.
nb::object audios(nb::handle self) { return self.attr("audios_"); }

// A fresh entry template: dir, wave, sr, ch, in that order.
nb::dict entry_template(nb::handle sr, nb::handle ch) {
    // Insertion order sets the key order that callers see when they iterate an entry.
    nb::dict d;
    d["dir"] = nb::none();
    d["wave"] = nb::list();
    d["sr"] = sr;
    d["ch"] = ch;
    return d;
}

// ------------------------------------------------------------ store, access

void init(nb::handle self) {
    self.attr("suffix") = ".wav";
    self.attr("rate_") = nb::none();
    // ch_ must be set before default_dict, because the template reads it back from the instance.
    self.attr("ch_") = 1;
    self.attr("default_dict") = entry_template(nb::none(), self.attr("ch_"));
    // Called through the attribute, so a subclass's reset_defaults runs here too.
    self.attr("reset_defaults")();
}

void reset_defaults(nb::handle self) { self.attr("audios_") = nb::dict(); }

void set_params(nb::handle self, nb::handle sr, nb::handle ch) {
    // The check runs only while assertions are enabled, like a Python assert. Under -O, a
    // non-positive sr is stored as given.
    if (vantor::py::assertions_enabled() && !greater(sr, nb::int_(0))) {
        vantor::py::raise(PyExc_AssertionError, "sr setting error");
    }
    // ch is kept only when 0 < ch < 3. For example, 2 stays 2, while 0 or 3 becomes 1.
    const bool ok = greater(nb::int_(3), ch) && greater(ch, nb::int_(0));
    self.attr("ch_") = ok ? nb::borrow(ch) : nb::object(nb::int_(1));
    self.attr("rate_") = sr;
    // The template is rebuilt from the new defaults; entries that already exist keep their own sr
    // and ch.
    self.attr("default_dict") = entry_template(sr, self.attr("ch_"));
}

nb::object get_item(nb::handle self, nb::handle name) {
    try {
        return get(audios(self), name);
    } catch (nb::python_error &e) {
        // Only Exception subclasses are reported. A missing name "x" prints "[AudioManager] 'x'"
        // and gives None, while KeyboardInterrupt and SystemExit pass through.
        if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C and exits pass
        say(concat("[AudioManager] ", e.value()));
        return nb::none();
    }
}

nb::object call(nb::handle self, nb::handle wave_name) { return self.attr("get_item")(wave_name); }

nb::object getitem(nb::handle self, nb::handle wave_name) {
    // str subclasses count as names here too.
    if (PyUnicode_Check(wave_name.ptr())) return self.attr("get_item")(wave_name);
    // bool is an int subclass, so True is taken as position 1.
    if (PyLong_Check(wave_name.ptr())) {
        // The keys are listed in insertion order, so list indexing applies: -1 is the newest
        // entry, and a position out of range raises IndexError.
        nb::object names = checked(PySequence_List(audios(self).attr("keys")().ptr()));
        return self.attr("get_item")(get(names, wave_name));  // out of range: IndexError
    }
    // Keys of any other type give None without a lookup.
    return nb::none();
}

Py_ssize_t length(nb::handle self) {
    Py_ssize_t n = PyObject_Length(audios(self).ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object get_field(nb::handle self, nb::handle name, const char *key) {
    // Goes through the instance's own [] operator, so both positions and names work. A missing
    // name gives None here, and an out-of-range position still raises.
    nb::object item = get(self, name);
    if (item.is_none()) return item;
    return get(item, nb::str(key));
}

nb::object get_wave(nb::handle self, nb::handle name) { return get_field(self, name, "wave"); }
nb::object get_sample(nb::handle self, nb::handle name) { return get_field(self, name, "sr"); }

void add_name(nb::handle self, nb::handle name) {
    require_text("add_name", "name", name);
    // A deep copy keeps the new entry's wave list apart from default_dict's. An existing entry of
    // that name is replaced without a warning.
    audios(self)[name] = deepcopy(self.attr("default_dict"));
}

void add_dir(nb::handle self, nb::handle name, nb::handle dir) {
    require_text("add_dir", "name", name);
    require_text("add_dir", "dir", dir);
    get(audios(self), name)["dir"] = dir;
}

void add_wave(nb::handle self, nb::handle name, nb::handle wave) {
    require_text("add_wave", "name", name);
    get(audios(self), name)["wave"].attr("append")(wave);
}

// Neither setter checks the value's type; a missing name raises KeyError.
void add_sr(nb::handle self, nb::handle name, nb::handle sr) { get(audios(self), name)["sr"] = sr; }
void add_ch(nb::handle self, nb::handle name, nb::handle ch) { get(audios(self), name)["ch"] = ch; }

// A failed delete prints only the error text, for example the missing key, and leaves the
// collection unchanged.
void del_element(nb::handle self, nb::handle name) {
    try {
        nb::object a = audios(self);
        if (PyObject_DelItem(a.ptr(), name.ptr()) != 0) throw nb::python_error();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        say(nb::str(e.value()));
    }
}

// These are live dict views, so they reflect later additions and removals.
nb::object get_names(nb::handle self) { return audios(self).attr("keys")(); }
nb::object get_values(nb::handle self) { return audios(self).attr("values")(); }

// ------------------------------------------------------------------- adding

nb::object add_local_file(nb::handle self, nb::handle dir, nb::handle name_in) {
    require_text("add_local_file", "name", name_in);
    nb::object p = make_path(dir);
    // The file check runs only while assertions are enabled.
    if (vantor::py::assertions_enabled() && !nb::cast<bool>(p.attr("is_file")()))
        raise(PyExc_AssertionError, concat("[AudioManager] (add_local_file) File not exists ->", p));
    // The default name is the file's stem: "/x/song.wav" becomes "song".
    nb::object name = name_in.is_none() ? nb::object(p.attr("stem")) : nb::borrow(name_in);
    if (contains(audios(self), name)) {
        module_attr("warn")("[AudioManager] (add_local_file) Name exist");
        return nb::none();
    }
    // Loaded before the entry is stored, so a file that fails to load leaves
    // the collection as it was.
    nb::object loaded = module_attr("load_waves")(p);
    // An empty result means check_input refused the path, for example because of another suffix or
    // a missing file. The message shows the configured wave type.
    if (nb::len(loaded) == 0)
        raise(PyExc_IndexError, nb::str("[AudioManager] (add_local_file) not a wave file: {} (wave files end in {!r})")
                                    .format(nb::str(p), vantor::py::Settings::of_module().waveform("type")));
    nb::object first = get(loaded, nb::int_(0));
    nb::object entry = deepcopy(self.attr("default_dict"));
    entry["dir"] = nb::str(p);
    entry["wave"].attr("append")(get(first, nb::int_(0)));
    entry["sr"] = get(first, nb::int_(1));
    // The channel count is set to 1, since the loader averages the channels into one array.
    entry["ch"] = 1;
    audios(self)[name] = entry;
    return nb::none();
}

nb::object add_new_file(nb::handle self, nb::handle name_in, nb::handle dir, nb::handle wave, nb::handle sr_in,
                        nb::handle ch_in) {
    require_text("add_new_file", "name", name_in);
    nb::object name = nb::borrow(name_in);
    if (name.is_none()) {
        // Gives back whatever the module's warn returns; nothing is stored.
        if (dir.is_none()) return module_attr("warn")("[AudioManager] (add_new_file) Please set a name or dir");
        // Without a name, the stem of dir names the entry, so "out/take1.wav" becomes "take1".
        name = make_path(dir).attr("stem");
    }
    if (contains(audios(self), name)) {
        module_attr("warn")("Name exist");
        return nb::none();
    }
    // None means using the manager's defaults, rate_ and ch_.
    nb::object sr = sr_in.is_none() ? nb::object(self.attr("rate_")) : nb::borrow(sr_in);
    nb::object ch = ch_in.is_none() ? nb::object(self.attr("ch_")) : nb::borrow(ch_in);
    // The channels are split before the entry is stored: a rejected or
    // unsplittable wave leaves nothing behind.
    nb::object channels;
    if (!wave.is_none()) {
        // wave must hold exactly one interleaved array. With ch = 2, samples [l0, r0, l1, r1]
        // become the views [l0, l1] and [r0, r1]. A ch of 0 or less, or more than one array, only
        // warns.
        if (nb::len(wave) == 1 && greater(ch, nb::int_(0)))
            channels = module_attr("wave_separate_by_channels")(get(wave, nb::int_(0)), ch);
        else
            return module_attr("warn")("[AudioManager] (add_new_file) Unexpected wave or ch");
    }
    nb::object entry = deepcopy(self.attr("default_dict"));
    if (!dir.is_none()) entry["dir"] = nb::str(dir);
    if (channels.is_valid()) {
        nb::object waves = entry["wave"];
        for (nb::handle c : channels) waves.attr("append")(c);
    }
    entry["sr"] = sr;
    // ch is stored as given, without the 1-or-2 clamp that set_params applies.
    entry["ch"] = ch;
    audios(self)[name] = entry;
    return nb::none();
}

// ------------------------------------------------------------------- saving

struct FileJob {
    // One file to write: its path, its sample array, its rate, and the entry name used in
    // messages.
    nb::object path, wave, sr, name;
};

// D / n with the manager's suffix. A name that already ends in a suffix of
// its own ("a.b") keeps it and gets `suffix` appended ("a.b.wav"): replacing
// it would send "a.b" and "a.c", or every channel of "a.b", to "a.wav".
nb::object name_file(nb::handle folder, nb::handle n, nb::handle suffix) {
    // A folder joined with a name through "/", as pathlib does. With the suffix ".wav", the name
    // "a" becomes out/a.wav and "a.b" becomes out/a.b.wav.
    nb::object base = checked(PyNumber_TrueDivide(folder.ptr(), n.ptr()));
    // Evaluated even when the name already has a suffix, so a malformed suffix always raises.
    nb::object replaced = base.attr("with_suffix")(suffix);  // also rejects a malformed suffix
    if (nb::len(nb::object(base.attr("suffix"))) == 0) return replaced;
    return base.attr("with_name")(checked(PyNumber_Add(base.attr("name").ptr(), suffix.ptr())));
}

// False for an entry name that, joined to a folder, would leave it ("..",
// "a/../../b", "/etc/x") or name the folder itself ("", "."). Names that are
// not text fail later, as pathlib refuses them.
bool stays_inside(nb::handle name) {
    // Values that are neither str nor PathLike pass here and are refused later by pathlib.
    static nb::handle path_like = nb::module_::import_("os").attr("PathLike").inc_ref();
    if (!PyUnicode_Check(name.ptr()) && !nb::isinstance(name, path_like)) return true;
    nb::object text = nb::module_::import_("os").attr("fspath")(name);
    // A PathLike whose fspath is not str, such as bytes, is not checked.
    if (!PyUnicode_Check(text.ptr())) return true;
    nb::str t = nb::borrow<nb::str>(text);
    // Any "/" is refused, which covers "a/../../b" and absolute paths. Only "/" is treated as a
    // separator.
    return nb::len(t) > 0 && !t.equal(nb::str(".")) && !t.equal(nb::str("..")) && !contains(t, nb::str("/"));
}

void check_down_sample(const char *method, nb::handle ds) {
    if (ds.is_none()) return;
    // Accepts int and objects with __index__, but not float. So 16000.0 raises TypeError, while 0
    // or -8000 raise ValueError.
    nb::object idx = nb::steal(PyNumber_Index(ds.ptr()));
    if (!idx.is_valid()) {
        PyErr_Clear();
        raise(PyExc_TypeError, nb::str("[AudioManager] ({}) down_sample must be an integer number of Hz, not {}")
                                   .format(method, value_type_name(ds)));
    }
    if (!greater(idx, nb::int_(0)))
        raise(PyExc_ValueError,
              nb::str("[AudioManager] ({}) down_sample must be a positive number of Hz, got {!r}").format(method, ds));
}

class SavePlan {
public:
    // suffix and the per-channel choice are read once, so every file of one call uses the same
    // values. Per-channel saving follows the manager's ch_, not the entry's ch.
    SavePlan(nb::handle self, const char *method, nb::handle dst_path)
        : method_(method),
          dst_(nb::borrow(dst_path)),
          suffix_(self.attr("suffix")),
          per_channel_(greater(self.attr("ch_"), nb::int_(1))) {}

    // The files of one entry, checked before anything is written so that a
    // bad entry stops the call with the folder untouched.
    void add(nb::handle name, nb::handle entry) {
        // The name is checked only when it becomes part of a file name, that is with dst_path or
        // per-channel files. Saving to the entry's own dir leaves the name out of the path.
        if ((!dst_.is_none() || per_channel_) && !stays_inside(name))
            fail(PyExc_ValueError, name,
                 "cannot name a file: a name is saved inside its folder, so it may not be empty, '.' or '..', "
                 "nor hold '/'");
        nb::object waves = get(entry, nb::str("wave"));
        nb::object target = dst_.is_none() ? get(entry, nb::str("dir")) : name_file(make_path(dst_), name, suffix_);
        nb::object sr = get(entry, nb::str("sr"));
        const std::size_t n = nb::len(waves);
        // The checks run in this order, so an entry that is empty and also lacks a dir reports the
        // missing channels.
        if (n == 0) fail(PyExc_IndexError, name, "has no channels to save");
        if (target.is_none()) fail(PyExc_TypeError, name, "has no dir; give dst_path to save it");
        if (sr.is_none()) fail(PyExc_TypeError, name, "has no sample rate (sr is None)");
        // The count comes from the wave list, not from ch. For a target out/a.wav holding two
        // arrays, the files are out/a_ch0.wav and out/a_ch1.wav.
        if (per_channel_) {
            nb::object folder = make_path(target).attr("parent");
            for (std::size_t k = 0; k < n; ++k) {
                nb::str file = nb::str("{}_ch{}").format(name, k);
                push(name, name_file(folder, file, suffix_), get(waves, nb::int_(k)), sr);
            }
        } else {
            // Without per-channel saving, only the first channel is written.
            push(name, target, get(waves, nb::int_(0)), sr);
        }
    }

    // Files are written one at a time in plan order, and earlier files are not removed when a
    // later one fails. down_sample is passed to save_wave as a keyword.
    void write(nb::handle down_sample) {
        nb::list written;
        for (FileJob &j : jobs_) {
            try {
                module_attr("save_wave")(j.path, j.wave, j.sr, "down_sample"_a = down_sample);
            } catch (nb::python_error &e) {
                // The note is added only where exceptions have add_note, and only after at least
                // one file was written. The original error is then rethrown.
                if (nb::len(written) > 0 && nb::hasattr(e.value(), "add_note")) {
                    nb::list names;
                    for (nb::handle p : written) names.append(nb::str(p));
                    e.value().attr("add_note")(nb::str("[AudioManager] ({}) written before this error: {}")
                                                   .format(method_, nb::str(", ").attr("join")(names)));
                }
                throw;
            }
            written.append(j.path);
        }
    }

private:
    [[noreturn]] void fail(PyObject *type, nb::handle name, const char *what) {
        raise(type, nb::str("[AudioManager] ({}) entry {!r} {}; nothing was written").format(method_, name, what));
    }

    // No two files of one call may share a path: the later would silently
    // replace the earlier.
    void push(nb::handle name, nb::object path, nb::object wave, nb::object sr) {
        // os.path.abspath makes "out/./a.wav" and "out/a.wav" the same key; it does not follow
        // symbolic links.
        static nb::handle abspath = nb::module_::import_("os.path").attr("abspath").inc_ref();
        nb::object key = abspath(path);
        if (contains(seen_, key))
            raise(PyExc_ValueError,
                  nb::str("[AudioManager] ({}) entries {!r} and {!r} would both be saved to {}; nothing was written")
                      .format(method_, get(seen_, key), name, nb::str(path)));
        // The first name to claim a path is remembered, so the error can name both entries.
        seen_[key] = name;
        jobs_.push_back({std::move(path), std::move(wave), std::move(sr), nb::borrow(name)});
    }

    const char *method_;
    nb::object dst_, suffix_;
    bool per_channel_;
    nb::dict seen_;
    std::vector<FileJob> jobs_;
};

void save_(nb::handle self, nb::handle name, nb::handle dst_path, nb::handle down_sample) {
    // down_sample is checked first, so a bad value raises even when the manager is empty.
    check_down_sample("save_", down_sample);
    if (nb::len(audios(self)) == 0) {
        say(nb::str("[AudioManager] (save_) Data empty!"));
        return;
    }
    // A missing name prints twice: first get_item's own error line, then "Data not found!".
    nb::object entry = self.attr("get_item")(name);
    if (entry.is_none()) {
        say(nb::str("[AudioManager] (save_) Data not found!"));
        return;
    }
    SavePlan plan(self, "save_", dst_path);
    plan.add(name, entry);
    plan.write(down_sample);
}

bool save_all(nb::handle self, nb::handle dst_path, nb::handle down_sample) {
    check_down_sample("save_all", down_sample);
    nb::object a = audios(self);
    if (nb::len(a) == 0) {
        say(nb::str("[AudioManager] (save_all) Data empty!"));
        return false;
    }
    SavePlan plan(self, "save_all", dst_path);
    bool missing = false;
    // The names are copied into a list before the loop. Planning can raise before anything is
    // written.
    for (nb::handle n : nb::list(a.attr("keys")())) {
        nb::object entry = self.attr("get_item")(n);
        // At the first missing entry, planning stops. The entries planned before it are still
        // written, and the call returns False.
        if (entry.is_none()) {  // the entries before it are still written
            missing = true;
            break;
        }
        plan.add(n, entry);
    }
    plan.write(down_sample);
    if (missing) {
        say(nb::str("[AudioManager] (save_all) Data not found!"));
        return false;
    }
    say(nb::str("[AudioManager] Save all wave success"));
    return true;
}

// ----------------------------------------------------------------- playback

// w * volume back in w's element type. Integer products are truncated toward
// zero and saturate at the type's limits instead of wrapping around.
nb::object scaled(nb::handle w, double volume) {
    nb::module_ np = numpy();
    nb::object arr = np.attr("asarray")(w);
    nb::object dt = arr.attr("dtype");
    // Multiplying by a Python float gives floating-point products for integer arrays.
    nb::object prod = np.attr("multiply")(arr, nb::float_(volume));
    const std::string kind = nb::cast<std::string>(dt.attr("kind"));
    if (kind == "i" || kind == "u") {
        nb::object info = np.attr("iinfo")(dt);
        // The limits as float64 values that still convert back into range.
        nb::object hi = np.attr("float64")(info.attr("max"));
        // For int64, float64(max) rounds up to 2**63, which is out of range. nextafter toward 0
        // steps it down to the largest float64 below that. For int16, the max of 32767 is exact
        // and stays.
        if (greater(nb::int_(hi), info.attr("max"))) hi = np.attr("nextafter")(hi, 0.0);
        nb::object lo = np.attr("float64")(info.attr("min"));
        // trunc rounds toward zero, and NaN becomes 0. Infinities turn into large finite values
        // that the clip then limits.
        prod = np.attr("nan_to_num")(np.attr("trunc")(prod), "nan"_a = 0.0);
        // For int16, a sample of 30000 with volume 2 gives 60000, which clips to 32767.
        prod = np.attr("clip")(prod, lo, hi);
    }
    // The result goes back to the input's dtype; float input keeps its own precision.
    return prod.attr("astype")(dt, "copy"_a = false);
}

void play_audio(nb::handle self, nb::handle name, nb::handle volume) {
    double v = PyFloat_AsDouble(volume.ptr());
    // -1.0 is also a valid volume, so only a pending Python error marks a failed conversion.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // Goes through the instance's [] operator: a str name or an int position. A name of another
    // type gives None and a printed line.
    nb::object entry = get(self, name);
    if (entry.is_none()) {
        say(concat("[AudioManager] Play audio error, wave:", name));
        return;
    }
    nb::object waves = get(entry, nb::str("wave"));
    if (nb::len(waves) == 0)
        raise(PyExc_IndexError, nb::str("[AudioManager] (play_audio) entry {!r} has no channels to play").format(name));
    nb::object w = scaled(get(waves, nb::int_(0)), v);
    // The module-level play_audio is looked up at each call and receives the wav and rate
    // keywords.
    module_attr("play_audio")("wav"_a = w, "rate"_a = get(entry, nb::str("sr")));
}

}  // namespace

void bind_manager(nb::module_ &m) {
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "AudioDataManager";
    ns["__doc__"] = R"(Named audio clips in memory, saved and played on request.

Each entry is a dict {"dir": path or None, "wave": [one array per channel],
"sr": rate, "ch": channel count}, stored in ``audios_`` under its name and
handed out by reference. ``rate_`` and ``ch_`` are the defaults new entries
get (``set_params``); ``ch_`` above 1 also saves one file per channel.
``suffix`` is the suffix of saved files.

Look entries up by name (``mgr("a")``, ``mgr["a"]``) or by position
(``mgr[0]``); a missing name prints an "[AudioManager] " line and gives None.)";
    // Calling type(name, bases, namespace) makes an ordinary heap class with an instance __dict__.
    // Its methods are attached to it below.
    nb::object cls = nb::handle((PyObject *)&PyType_Type)(
        "AudioDataManager", nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), ns);

    // Each native function becomes a method defined in the class's scope, so Python passes the
    // instance as self.
    auto def = [&](const char *name, auto &&f, auto &&...extra) {
        nb::cpp_function_def(std::forward<decltype(f)>(f), nb::scope(cls), nb::name(name), nb::is_method(),
                             std::forward<decltype(extra)>(extra)...);
    };

    def("__init__", &init, nb::sig("def __init__(self) -> None"),
        "An empty manager: suffix '.wav', rate_ None, ch_ 1.");
    def("reset_defaults", &reset_defaults, nb::sig("def reset_defaults(self) -> None"),
        "Empty the collection; rate_, ch_, suffix and default_dict stay.");
    // The alias points to the same function object. A subclass that overrides reset_defaults
    // leaves reset calling this one.
    nb::setattr(cls, "reset", cls.attr("reset_defaults"));
    def("set_params", &set_params, "sr"_a.none(), "ch"_a.none(),
        nb::sig("def set_params(self, sr: int, ch: int) -> None"),
        "Set the defaults of new entries: rate_ = sr (which must be > 0, \"sr setting error\"),\n"
        "ch_ = ch when it is 1 or 2, else 1; default_dict gets both. Existing entries stay.");
    def("__call__", &call, "wave_name"_a.none(), nb::sig("def __call__(self, wave_name: str | int) -> dict | None"),
        "Same as get_item(wave_name): an integer is a name here, not a position.");
    def("__getitem__", &getitem, "wave_name"_a.none(),
        nb::sig("def __getitem__(self, wave_name: str | int) -> dict | None"),
        "The entry named wave_name (str) or at position wave_name (int, negative from the end;\n"
        "IndexError when out of range). Any other key gives None.");
    def("get_item", &get_item, "name"_a.none(), nb::sig("def get_item(self, name: str) -> dict | None"),
        "The entry stored under name (by reference). A failed lookup prints\n"
        "\"[AudioManager] \" and the error text, and gives None.");
    def("__len__", &length, nb::sig("def __len__(self) -> int"), "Number of entries.");
    def("get_wave", &get_wave, "name"_a.none(),
        nb::sig("def get_wave(self, name: str | int) -> list[numpy.ndarray] | None"),
        "The channel list of the entry found as manager[name] does, or None.");
    def("get_sample", &get_sample, "name"_a.none(), nb::sig("def get_sample(self, name: str | int) -> int | None"),
        "The sample rate of the entry found as manager[name] does, or None.");
    def("add_local_file", &add_local_file, "dir"_a.none(), "name"_a.none() = nb::none(),
        nb::sig("def add_local_file(self, dir: str | os.PathLike, name: str | None = None) -> None"),
        "Read the wave file dir into a new entry (default name: the file's stem): one float32\n"
        "channel (channels averaged) at the file's own rate. An existing name only warns.");
    def("add_new_file", &add_new_file, "name"_a.none() = nb::none(), "dir"_a.none() = nb::none(),
        "wave"_a.none() = nb::none(), "sr"_a.none() = nb::none(), "ch"_a.none() = nb::none(),
        nb::sig("def add_new_file(self, name: str | None = None, dir: str | os.PathLike | None = None, "
                "wave: numpy.ndarray | collections.abc.Sequence[numpy.ndarray] | None = None, "
                "sr: int | None = None, ch: int | None = None) -> None"),
        "Add an entry from memory. wave holds exactly one interleaved sample array (a list of\n"
        "one array, or a 2-D array with one row); it is split into ch channels (views, not\n"
        "copies). sr and ch default to rate_ and ch_; the name defaults to the stem of dir.\n"
        "Problems are reported through warn and add nothing.");
    def("add_name", &add_name, "name"_a.none(), nb::sig("def add_name(self, name: str | None) -> None"),
        "Store a fresh copy of default_dict under name, replacing any entry of that name.");
    def("add_dir", &add_dir, "name"_a.none(), "dir"_a.none(),
        nb::sig("def add_dir(self, name: str | None, dir: str | None) -> None"),
        "Set the dir of entry name (KeyError when missing).");
    def("add_wave", &add_wave, "name"_a.none(), "wave"_a.none(),
        nb::sig("def add_wave(self, name: str | None, wave: numpy.ndarray) -> None"),
        "Append one channel array to entry name (KeyError when missing).");
    def("add_sr", &add_sr, "name"_a.none(), "sr"_a.none(), nb::sig("def add_sr(self, name: str, sr: int) -> None"),
        "Set the sample rate of entry name (KeyError when missing).");
    def("add_ch", &add_ch, "name"_a.none(), "ch"_a.none(), nb::sig("def add_ch(self, name: str, ch: int) -> None"),
        "Set the channel count of entry name (KeyError when missing).");
    def("del_element", &del_element, "name"_a.none(), nb::sig("def del_element(self, name: str) -> None"),
        "Remove entry name; a failure prints the error text and changes nothing.");
    def("get_names", &get_names, nb::sig("def get_names(self) -> collections.abc.KeysView"),
        "A live view of the names, in insertion order.");
    def("get_values", &get_values, nb::sig("def get_values(self) -> collections.abc.ValuesView"),
        "A live view of the entries, in insertion order.");
    def("save_", &save_, "name"_a.none(), "dst_path"_a.none() = nb::none(), "down_sample"_a.none() = nb::none(),
        nb::sig("def save_(self, name: str, dst_path: str | os.PathLike | None = None, "
                "down_sample: int | None = None) -> None"),
        "Write entry name with save_wave: to its dir, or to dst_path/<name><suffix>. With ch_ > 1\n"
        "each channel k goes to <folder>/<name>_ch<k><suffix>. A name with a dot keeps it\n"
        "(\"a.b\" -> a.b.wav). A name that makes a file name stays inside its folder: an empty\n"
        "name, \".\", \"..\" or one holding \"/\" is refused. down_sample is passed on to save_wave.");
    def("save_all", &save_all, "dst_path"_a.none() = nb::none(), "down_sample"_a.none() = nb::none(),
        nb::sig("def save_all(self, dst_path: str | os.PathLike | None = None, "
                "down_sample: int | None = None) -> bool"),
        "Write every entry as save_ does; True when all were written. Entries are checked\n"
        "before the first file is written, and no two files of the call may share a path.");
    def("play_audio", &play_audio, "name"_a.none(), "volume"_a.none(),
        nb::sig("def play_audio(self, name: str | int, volume: float) -> None"),
        "Play the first channel of the entry found as manager[name] does, times volume (kept in\n"
        "its element type; integers saturate), through vantor.stream's play_audio.");

    // The class is published on the module only after all its methods exist.
    m.attr("AudioDataManager") = cls;
}
