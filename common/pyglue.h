// The Python edge of the native code: paths, arrays, console lines, the
// assertion switch, error translation and the tqdm progress bridge.
// Everything here needs the GIL unless said otherwise.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "audio_io.h"
#include "errors.h"

namespace vantor::py {

namespace nb = nanobind;

using FloatArray = nb::ndarray<nb::numpy, float, nb::ndim<1>>;

inline nb::module_ os_module() { return nb::module_::import_("os"); }

// A str or path-like object as the bytes the OS uses for it.
inline std::string fs_path(nb::handle p) {
    nb::module_ os = os_module();
    nb::bytes b = nb::borrow<nb::bytes>(os.attr("fsencode")(os.attr("fspath")(p)));
    return std::string(b.c_str(), b.size());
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
