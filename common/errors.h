// Error types shared by the native code. The bindings turn each into the
// Python exception users expect (see pyglue.h).
#pragma once

#include <stdexcept>

namespace vantor {

// Raised as Python's plain `Exception`: the system's own fixed-message errors
// such as "Found unexpected file ".
struct GeneralError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raised as Python's ValueError.
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace vantor
