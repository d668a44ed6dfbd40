// The Python edge of the native code: paths, arrays, console lines, the
// assertion switch, error translation and the tqdm progress bridge.
// Everything here needs the GIL unless said otherwise.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "audio_io.h"
#include "errors.h"

namespace vantor::py {

namespace nb = nanobind;

using FloatArray = nb::ndarray<nb::numpy, float, nb::ndim<1>>;

inline nb::module_ os_module() { return nb::module_::import_("os"); }

// A str or path-like object as the bytes the OS uses for it, unchecked: for
// callers that refuse NUL bytes later themselves.
inline std::string fs_bytes(nb::handle p) {
    nb::module_ os = os_module();
    nb::bytes b = nb::borrow<nb::bytes>(os.attr("fsencode")(os.attr("fspath")(p)));
    return std::string(b.c_str(), b.size());
}

// A str or path-like object as the bytes the OS uses for it. A name with a
// NUL byte is refused, as Python's own file calls do: C would cut it short
// and open another file.
inline std::string fs_path(nb::handle p) {
    std::string raw = fs_bytes(p);
    if (raw.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw nb::python_error();
    }
    return raw;
}

// File-system bytes back to the str Python would show for them.
inline nb::str fs_text(const std::string &raw) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(raw.data(), (Py_ssize_t)raw.size());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// Hands a vector's storage to numpy without copying.
inline FloatArray to_numpy(std::vector<float> &&v) {
    auto *heap = new std::vector<float>(std::move(v));
    nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<float> *>(p); });
    std::size_t shape[1] = {heap->size()};
    return FloatArray(heap->data(), 1, shape, owner);
}

// One line on standard output through Python's print, so that redirection,
// notebooks and captured output all see it.
inline void print_line(const nb::handle &text) {
    nb::module_::import_("builtins").attr("print")(text);
}

// The host's assertion switch: false under `python -O`.
inline bool assertions_enabled() {
    return nb::cast<int>(nb::module_::import_("sys").attr("flags").attr("optimize")) == 0;
}

// An `assert cond, message` that follows the host's switch.
inline void check(bool cond, const char *message) {
    if (!cond && assertions_enabled()) {
        PyErr_SetString(PyExc_AssertionError, message);
        throw nb::python_error();
    }
}

// An integer setting such as CoreConfig.device["pool_max"]: an int (or
// anything with __index__); otherwise a TypeError naming the setting.
inline long long int_setting(nb::handle v, const char *name) {
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) {
        PyErr_Clear();
        std::string kind = nb::cast<std::string>(nb::type_name(v.type()));
        PyErr_SetString(PyExc_TypeError, (std::string(name) + " must be an integer, not " + kind).c_str());
        throw nb::python_error();
    }
    long long r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// The number of pool threads: CoreConfig.device["cpu_cores"], at least 1.
inline std::size_t worker_count(nb::handle cpu_cores) {
    long long c = int_setting(cpu_cores, "CoreConfig.device['cpu_cores']");
    if (c < 1) {
        PyErr_SetString(PyExc_ValueError, "CoreConfig.device['cpu_cores'] must be at least 1");
        throw nb::python_error();
    }
    return static_cast<std::size_t>(c);
}

// True when `n` items exceed CoreConfig.device["pool_max"].
inline bool above_pool_max(std::size_t n, nb::handle pool_max) {
    long long m = int_setting(pool_max, "CoreConfig.device['pool_max']");
    return m < 0 || n > static_cast<unsigned long long>(m);
}

inline void raise_fs(PyObject *type, const char *what) {
    PyObject *msg = PyUnicode_DecodeFSDefault(what);
    if (!msg) return;  // the decode error is set instead
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

// Maps the shared C++ error types to Python exceptions. Messages may hold
// file names in the OS's bytes, so they are decoded as file names are.
inline void register_errors() {
    static bool done = false;
    if (done) return;
    done = true;
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const OpenError &e) {
            PyObject *name = PyUnicode_DecodeFSDefaultAndSize(e.path.data(), (Py_ssize_t)e.path.size());
            if (!name) return;  // the decode error is set instead
            errno = e.err;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
            Py_DECREF(name);
        } catch (const GeneralError &e) {
            raise_fs(PyExc_Exception, e.what());
        } catch (const BadValue &e) {
            raise_fs(PyExc_ValueError, e.what());
        } catch (const DecodeError &e) {
            raise_fs(PyExc_RuntimeError, e.what());
        } catch (const WriteError &e) {
            raise_fs(PyExc_OSError, e.what());
        }
    });
}

// A tqdm progress bar, driven from the thread that owns the call.
class Progress {
public:
    Progress(const char *title, std::size_t total) {
        nb::object tqdm = nb::module_::import_("tqdm.auto").attr("tqdm");
        bar_ = tqdm(nb::arg("total") = total, nb::arg("desc") = title);
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress() {
        if (bar_.is_valid()) {
            try {
                close();
            } catch (...) {
            }
        }
    }
    // Moves the bar to `done` finished items.
    void advance_to(std::size_t done) {
        if (done > shown_) {
            bar_.attr("update")(done - shown_);
            shown_ = done;
        }
    }
    void close() {
        if (!bar_.is_valid()) return;
        nb::object bar = std::move(bar_);
        bar.attr("close")();
    }

private:
    nb::object bar_;
    std::size_t shown_ = 0;
};

// For long native loops running with the GIL released: take the GIL, let
// Ctrl-C through, and move the bar.
inline void tick_with_gil(Progress &bar, std::size_t done) {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    bar.advance_to(done);
}

}  // namespace vantor::py
