// The one progress bar of the native calls: tqdm, driven from the thread that
// owns the call.
#pragma once

#include "../cleanup.h"
#include "objects.h"

namespace vantor::py {

class Progress {
public:
    // A bar of `total` items.
    Progress(const char *title, std::size_t total) {
        nb::object tqdm = nb::module_::import_("tqdm.auto").attr("tqdm");
        bar_ = tqdm(nb::arg("total") = total, nb::arg("desc") = title);
    }
    // A counter without a total.
    Progress() { bar_ = nb::module_::import_("tqdm.auto").attr("tqdm")(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress() {
        if (bar_.is_valid()) {
            try {
                close();
            } catch (...) {}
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
    // A long call: a SIGTERM meanwhile removes the temporary files in flight.
    TermCleanup term_;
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
