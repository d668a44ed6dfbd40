// The Python side of the error table in errors.h: each Fault becomes the
// exception users of the usual Python packages already catch. Messages may
// hold file names in the OS's bytes, so they are decoded as file names are.
#pragma once

#include <cstring>
#include <exception>

#include "../errors.h"
#include "objects.h"

namespace vantor::py {

// The exception object for a native error (not yet raised).
inline nb::object exception_of(const Error &e) {
    switch (e.fault) {
        case Fault::General: return nb::handle(PyExc_Exception)(fs_text(e.what()));
        case Fault::Value: return nb::handle(PyExc_ValueError)(fs_text(e.what()));
        case Fault::Index: return nb::handle(PyExc_IndexError)(e.what());
        case Fault::Axis: {
            nb::module_ np = numpy();
            nb::object axis_error = nb::hasattr(np, "exceptions") && nb::hasattr(np.attr("exceptions"), "AxisError")
                                        ? np.attr("exceptions").attr("AxisError")
                                        : np.attr("AxisError");
            return axis_error(e.what());
        }
        case Fault::Runtime: return nb::handle(PyExc_RuntimeError)(fs_text(e.what()));
        case Fault::NotFound:
        case Fault::Os:
            // OSError picks the subclass (FileNotFoundError, ...) from errno.
            if (!e.path2.empty())
                return nb::handle(PyExc_OSError)(e.errno_code, std::string(std::strerror(e.errno_code)),
                                                 fs_text(e.path), nb::none(), fs_text(e.path2));
            return nb::handle(PyExc_OSError)(e.errno_code, std::string(std::strerror(e.errno_code)),
                                             fs_text(e.path.empty() ? std::string(e.what()) : e.path));
        case Fault::Write: break;
    }
    nb::object exc = nb::handle(PyExc_OSError)(fs_text(e.what()));
    // The message stays whole; errno is there for callers that test it (ENOSPC).
    if (e.errno_code != 0) exc.attr("errno") = e.errno_code;
    return exc;
}

[[noreturn]] inline void raise(const nb::object &exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// Registers the translation of every native error type. Once per module.
inline void register_errors() {
    static bool done = false;
    if (done) return;
    done = true;
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const Error &e) {
            try {
                nb::object exc = exception_of(e);
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
            } catch (nb::python_error &failed) {
                failed.restore();  // e.g. a message that does not decode
            }
        }
    });
}

}  // namespace vantor::py
