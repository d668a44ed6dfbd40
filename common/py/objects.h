// Object helpers of the Python edge: the module handle, paths, truth,
// checked C-API calls, raising with a message, arrays and console lines.
// Everything here needs the GIL.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vantor::py {

namespace nb = nanobind;

// The extension module this code is part of (each module is its own shared
// library, so each has its own). Module-level names (warn, CoreConfig,
// save_wave, ...) are looked up on it at each call, so a caller's replacement
// takes effect.
inline nb::handle g_module;

// Called first in every NB_MODULE body. The reference is kept for the life of
// the process: the module's functions may be called after sys.modules has let
// go of it.
inline void set_module(nb::module_ &m) { g_module = m.inc_ref(); }

inline nb::object module_attr(const char *name) { return g_module.attr(name); }

inline nb::module_ numpy() {
    static nb::handle np = nb::module_::import_("numpy").release();
    return nb::borrow<nb::module_>(np);
}

// A new reference from a C-API call, or the error it set.
inline nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// bool(v), letting its error through.
inline bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline nb::object make_path(nb::handle v) {
    static nb::handle path_type = nb::module_::import_("pathlib").attr("Path").inc_ref();
    return path_type(v);
}

// type(v).__name__
inline nb::str value_type_name(nb::handle v) {
    return nb::borrow<nb::str>(nb::handle((PyObject *)Py_TYPE(v.ptr())).attr("__name__"));
}

[[noreturn]] inline void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

[[noreturn]] inline void raise(PyObject *type, const std::string &message) { raise(type, message.c_str()); }

// `message` is raised as the object it is (usually a str).
[[noreturn]] inline void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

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
// and open another file. (PyUnicode_FSConverter is os.fsencode(os.fspath(p))
// with that check, in C.)
inline std::string fs_path(nb::handle p) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(p.ptr(), &raw)) throw nb::python_error();
    nb::object owner = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

// As fs_path, for a caller's argument: a value that is no path at all is
// refused with a TypeError naming `argument` ("file", "wav_list[3]").
inline std::string fs_path(nb::handle p, const std::string &argument) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(p.ptr(), &raw)) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a path (str, bytes or os.PathLike), not %s", argument.c_str(),
                         Py_TYPE(p.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object owner = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

// File-system bytes back to the str Python would show for them.
inline nb::str fs_text(const std::string &raw) {
    return nb::borrow<nb::str>(checked(PyUnicode_DecodeFSDefaultAndSize(raw.data(), (Py_ssize_t)raw.size())));
}

// Hands finished native results to numpy without copying: the array (and
// every view of it) keeps the storage alive, and the last one frees it. A
// vector comes out one-dimensional unless a shape is given; a unique_ptr
// block (any stateless deleter) needs its shape.
template <class T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T> &&v, std::initializer_list<std::size_t> shape = {}) {
    auto *heap = new std::vector<T>(std::move(v));
    nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    const std::size_t flat[1] = {heap->size()};
    if (shape.size() == 0) return nb::ndarray<nb::numpy, T>(heap->data(), 1, flat, owner);
    return nb::ndarray<nb::numpy, T>(heap->data(), shape.size(), shape.begin(), owner);
}

template <class T, class Deleter>
nb::ndarray<nb::numpy, T> to_numpy(std::unique_ptr<T[], Deleter> &&block, std::initializer_list<std::size_t> shape) {
    static_assert(std::is_empty_v<Deleter>, "the capsule can only call a stateless deleter");
    T *p = block.get();
    nb::capsule owner(p, [](void *q) noexcept { Deleter{}(static_cast<T *>(q)); });
    block.release();
    return nb::ndarray<nb::numpy, T>(p, shape.size(), shape.begin(), owner);
}

// One line on standard output through Python's print, so that redirection,
// notebooks and captured output all see it.
inline void print_line(const nb::handle &text) { nb::module_::import_("builtins").attr("print")(text); }

// The host's assertion switch: false under `python -O`.
inline bool assertions_enabled() {
    return nb::cast<int>(nb::module_::import_("sys").attr("flags").attr("optimize")) == 0;
}

// An `assert cond, message` that follows the host's switch.
inline void check(bool cond, const char *message) {
    if (!cond && assertions_enabled()) raise(PyExc_AssertionError, message);
}

}  // namespace vantor::py
