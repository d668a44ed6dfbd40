// Error types shared by the native code, and the one table of which Python
// exception each becomes. Plain C++: the Python edge (py/translate.h) does the
// translation.
#pragma once

#include <stdexcept>
#include <string>

namespace vantor {

// The Python exception a native failure is raised as.
enum class Fault {
    General,   // Exception: the system's own fixed-message errors
    Value,     // ValueError
    Index,     // IndexError
    Axis,      // numpy's AxisError (a ValueError and an IndexError)
    Runtime,   // RuntimeError: a file that could not be decoded
    NotFound,  // OSError subclass chosen by errno (FileNotFoundError here)
    Os,        // OSError subclass chosen by errno, naming `path` (or the message)
    Write,     // OSError with the message alone: a file that could not be written
};

struct Error : std::runtime_error {
    Error(Fault f, const std::string &msg, int code = 0, std::string file = {}, std::string file2 = {})
        : std::runtime_error(msg), fault(f), errno_code(code), path(std::move(file)), path2(std::move(file2)) {}
    Fault fault;
    int errno_code;     // for NotFound and Os
    std::string path;   // for NotFound and Os: the file named; empty means the message is the name
    std::string path2;  // for Os: a second file named (a copy's destination), or empty
};

// Raised as Python's plain `Exception`, e.g. "Found unexpected file ".
struct GeneralError : Error {
    explicit GeneralError(const std::string &msg) : Error(Fault::General, msg) {}
};

// Raised as Python's ValueError.
struct BadValue : Error {
    explicit BadValue(const std::string &msg) : Error(Fault::Value, msg) {}
};

}  // namespace vantor
