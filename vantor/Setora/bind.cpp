// Python binding of vantor.Setora.
#include "Setora.h"

#include "audio_io.h"
#include "py/edge.h"
#include "sound_file.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Holds no C++ state; nb::dynamic_attr gives each instance a dict, and that dict holds the
// record's values.
struct AuConfig {};  // all of a record's values live in its instance dict

// Kept for the life of the process, like the module that owns the class.
nb::handle g_auconfig_type;

const char *kLoadConfigDoc = R"(Build a new configuration record.

Searches the current working directory and every folder below it (hidden
folders included, symbolic links to folders not followed, unreadable folders
skipped) for entries whose name matches the wildcard pattern
``config_file_dir``. With exactly one match, prints
"[Config] File Exist → <absolute path>" and returns an ``AuConfig`` holding the
top-level entries of that YAML file (read with PyYAML's safe loader). With no
match, or several, prints "[Config] File Not Found" and returns the default
database description built from the environment variables BASE_HOST,
BASE_USER, BASE_PASSWORD, BASE_PORT and BASE_DB.

Raises TypeError when ``config_file_dir`` is not a str or the file's top level
is not a mapping of named values; the file system's, the decoder's and the
YAML parser's errors propagate unchanged.)";

// A set variable is returned as its string even when it is empty; the fallback is used only when
// the variable is absent.
nb::object env_text(const nb::object &environ, const char *name, const char *fallback) {
    nb::object v = environ.attr("get")(name);
    if (v.is_none()) return nb::str(fallback);
    return v;
}

// Builds a nested dict of connection and app settings. Only host, user, password, port and
// database come from the environment; the other entries are fixed.
nb::object default_description() {
    nb::object environ = nb::module_::import_("os").attr("environ");
    nb::object host = env_text(environ, "BASE_HOST", "127.0.0.1");
    nb::object user = env_text(environ, "BASE_USER", "root");
    nb::object password = env_text(environ, "BASE_PASSWORD", "864209");
    nb::object port_text = environ.attr("get")("BASE_PORT");
    // BASE_PORT goes through int(text, 10), so a non-numeric value raises ValueError out of
    // load_config.
    nb::object port =
        port_text.is_none() ? nb::int_(3306) : nb::module_::import_("builtins").attr("int")(port_text, 10);
    nb::object database = env_text(environ, "BASE_DB", "base");

    nb::dict credentials;
    credentials["host"] = host;
    credentials["user"] = user;
    credentials["password"] = password;
    credentials["port"] = port;
    credentials["database"] = database;
    nb::dict base_conn;
    base_conn["engine"] = "tortoise.backends.mysql";
    base_conn["credentials"] = credentials;
    nb::dict connections;
    connections["base"] = base_conn;

    nb::list models;
    models.append("models.base");
    nb::dict base_app;
    base_app["models"] = models;
    base_app["default_connection"] = "base";
    nb::dict apps;
    apps["base"] = base_app;

    nb::dict d;
    d["connections"] = connections;
    d["apps"] = apps;
    d["use_tz"] = false;
    d["timezone"] = "Asia/Shanghai";
    return d;
}

// Opened without waiting (a FIFO would hang the import) and only when it is a
// regular file; a folder fails as Python's open fails on one.
nb::object open_config(const nb::object &path) {
    int fd = -1;
    try {
        long long bytes = 0;
        // The size returned through `bytes` is not used here.
        fd = vantor::open_regular(vantor::py::fs_path(path), bytes);
    } catch (const vantor::OpenError &e) {
        // errno is set from the error so that PyErr_SetFromErrnoWithFilenameObject raises the
        // matching OSError subclass, with the path as its filename.
        errno = e.err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    } catch (const vantor::DecodeError &e) {
        PyErr_SetObject(PyExc_OSError, vantor::py::fs_text(e.what()).ptr());
        throw nb::python_error();
    }
    try {
        // Once open succeeds, the file object owns fd and closing it closes fd; if open raises, fd
        // is still ours and is closed here.
        return nb::module_::import_("builtins").attr("open")(fd, "r", "encoding"_a = "utf-8");
    } catch (...) {
        ::close(fd);
        throw;
    }
}

nb::object read_yaml(const nb::object &path) {
    // The file is closed on both the success and failure paths; PyYAML's errors propagate.
    nb::object f = open_config(path);
    nb::object data;
    try {
        data = nb::module_::import_("yaml").attr("safe_load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    // An empty file loads as None and is rejected here as NoneType.
    if (!nb::isinstance<nb::dict>(data)) {
        std::string kind = nb::cast<std::string>(nb::type_name(data.type()));
        nb::str msg = nb::str(
                          "the top level of configuration file {!r} must be a mapping of named "
                          "values, not {}")
                          .format(path, kind);
        vantor::py::raise(PyExc_TypeError, msg);
    }
    return data;
}

nb::object make_record(const nb::object &values) {
    // PyObject_Call checks that every key is a str (TypeError otherwise).
    nb::tuple no_args;
    // Calling the class with the dict as keywords runs AuConfig.__init__; PyObject_Call returns a
    // new reference, which nb::steal adopts.
    PyObject *r = PyObject_Call(g_auconfig_type.ptr(), no_args.ptr(), values.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object load_config_said(nb::handle config_file_dir, bool say) {
    if (!nb::isinstance<nb::str>(config_file_dir)) {
        std::string kind = nb::cast<std::string>(nb::type_name(config_file_dir.type()));
        vantor::py::raise(PyExc_TypeError, "load_config(): config_file_dir must be a str, not " + kind);
    }
    std::string pattern = vantor::py::fs_path(config_file_dir);
    std::vector<std::string> found;
    try {
        // The GIL is released during the directory walk, which touches only the file system and
        // C++ data, so other Python threads run meanwhile.
        nb::gil_scoped_release unlocked;
        found = vantor::setora::find_below_cwd(pattern);
    } catch (const std::invalid_argument &e) {
        // An invalid pattern raises NotImplementedError when it is absolute and ValueError
        // otherwise.
        bool absolute = !pattern.empty() && pattern[0] == '/';
        vantor::py::raise(absolute ? PyExc_NotImplementedError : PyExc_ValueError, e.what());
    }

    // Zero matches and several matches both fall through to the default description.
    if (found.size() == 1) {
        nb::str path = vantor::py::fs_text(found[0]);
        // realpath is used only for the printed line; the file is read through the relative path.
        nb::object real = nb::module_::import_("os.path").attr("realpath")(path);
        if (say) vantor::py::print_line(nb::str("[Config] File Exist \u2192 ") + nb::str(real));
        return make_record(read_yaml(path));
    }
    if (say) vantor::py::print_line(nb::str("[Config] File Not Found"));
    return make_record(default_description());
}

nb::object load_config(nb::handle config_file_dir) { return load_config_said(config_file_dir, true); }

// Worker processes (Dask, process pools) build their own record at their
// first import; the line would repeat once per worker in their logs, so
// vantor's executors set this variable in them.
bool quiet_import() {
    // Quiet when the variable is set to anything other than empty or "0".
    const char *v = std::getenv("VANTOR_CONFIG_QUIET");
    return v != nullptr && *v != '\0' && std::string(v) != "0";
}

}  // namespace

NB_MODULE(Setora, m) {
    vantor::py::set_module(m);
    m.doc() =
        "vantor.Setora: the configuration record every vantor module reads.\n\n"
        "``CoreConfig`` is built once, at the first import, by ``load_config()``.\n"
        "Its class-level mappings ``waveform`` and ``device`` hold the audio and\n"
        "worker settings; change an entry at run time and the next call sees it.";

    nb::class_<AuConfig> cls(m, "AuConfig", nb::dynamic_attr(),
                             "Open configuration record.\n\n"
                             "``AuConfig(**values)`` stores each named value as an attribute. A name\n"
                             "not set on the record falls back to the class-level mappings\n"
                             "``waveform`` and ``device``; a record value of the same name hides the\n"
                             "class-level mapping whole.");
    cls.def(
        "__init__",
        [](AuConfig *self, nb::kwargs values) {
            // Placement new constructs the C++ part in nanobind's storage before nb::find
            // retrieves the Python object.
            new (self) AuConfig();
            nb::handle h = nb::find(self);
            for (auto [k, v] : values) nb::setattr(h, k, v);
        },
        nb::sig("def __init__(self, **kwargs: object) -> None"), "Store each keyword as an attribute.");
    cls.def("__repr__", [](nb::handle self) {
        // Shows only the instance dict, in insertion order; the class-level waveform and device
        // are left out.
        nb::dict own = nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
        nb::str out("AuConfig(");
        bool first = true;
        for (auto [k, v] : own) {
            if (!first) out = nb::str(out + nb::str(", "));
            first = false;
            out = nb::str(out + nb::str(k) + nb::str("=") + nb::repr(v));
        }
        return nb::str(out + nb::str(")"));
    });

    nb::list common_rate;
    for (int r : {192000, 96000, 88200, 64000, 48000, 44100, 32000, 22050, 16000, 11025, 8000, 6000})
        common_rate.append(r);
    nb::dict waveform;
    waveform["type"] = ".wav";
    waveform["default_rate"] = 44100;
    waveform["common_rate"] = common_rate;
    waveform["resample_rate"] = 16000;
    waveform["channels"] = "Mono";
    waveform["format"] = "16bit";
    nb::dict device;
    device["pool_max"] = 200;
    device["cpu_cores"] = 8;
    // One dict each, stored on the class and shared by every record, so a change to an entry is
    // seen through all records.
    nb::setattr(cls, "waveform", waveform);
    nb::setattr(cls, "device", device);
    // The strong reference is never released, so make_record can call the class at any later time.
    g_auconfig_type = cls.inc_ref();

    m.def("load_config", &load_config, "config_file_dir"_a = "CoreConfig.yaml",
          nb::sig("def load_config(config_file_dir: str = 'CoreConfig.yaml') -> AuConfig"), kLoadConfigDoc);

    nb::list all;
    all.append("CoreConfig");
    m.attr("__all__") = all;
    // Built while the module initialises, so an error from load_config makes the import itself
    // fail.
    m.attr("CoreConfig") = load_config_said(nb::str("CoreConfig.yaml"), !quiet_import());
}
