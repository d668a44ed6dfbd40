// The user's configuration (vantor.Setora's CoreConfig) as one record read
// once per call. Each value is checked by one rule when a caller first asks
// for it, so a call that never pools is not failed by a bad pool setting; the
// cores receive only the plain C++ values.
#pragma once

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "objects.h"

namespace vantor::py {

class Settings {
public:
    // `config` is a CoreConfig, or None when the configuration module is not
    // loaded (then the defaults below apply).
    explicit Settings(nb::handle config) : config_(nb::borrow(config)) {}

    // The CoreConfig of the module being called (its `CoreConfig` attribute).
    static Settings of_module() { return Settings(module_attr("CoreConfig")); }

    // vantor.Setora's CoreConfig when that module is loaded, without importing it.
    static Settings if_loaded() {
        nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
        if (!modules.contains("vantor.Setora")) return Settings(nb::none());
        return Settings(modules["vantor.Setora"].attr("CoreConfig"));
    }

    nb::object waveform(const char *key) const { return config_.attr("waveform")[key]; }
    nb::object device(const char *key) const { return config_.attr("device")[key]; }

    // waveform["resample_rate"]: 0 when unset (each file keeps its own rate),
    // else a positive whole number of Hz.
    int resample_rate() const {
        nb::object r = waveform("resample_rate");
        if (!truth(r)) return 0;
        double v = PyFloat_AsDouble(r.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!(v >= 1) || v > INT_MAX || v != std::floor(v))
            raise(PyExc_ValueError, nb::str("CoreConfig.waveform['resample_rate'] must be a positive whole number "
                                            "of Hz, got {!r}")
                                        .format(r));
        return static_cast<int>(v);
    }

    // waveform["type"] (the wave suffix, ".wav") as file-system bytes; nullopt
    // when it is not a str (then no file can match it).
    std::optional<std::string> wave_suffix() const {
        nb::object t = waveform("type");
        if (!nb::isinstance<nb::str>(t)) return std::nullopt;
        return fs_path(t);
    }

    // True when `n` items exceed device["pool_max"] (a negative maximum pools
    // everything).
    bool above_pool_max(std::size_t n) const {
        long long m = int_setting(device("pool_max"), "CoreConfig.device['pool_max']");
        return m < 0 || n > static_cast<unsigned long long>(m);
    }

    // Pool threads: device["cpu_cores"], at least 1; without a configuration,
    // the machine's cores.
    std::size_t workers() const {
        if (config_.is_none()) {
            unsigned hw = std::thread::hardware_concurrency();
            return hw ? hw : 1;
        }
        long long c = int_setting(device("cpu_cores"), "CoreConfig.device['cpu_cores']");
        if (c < 1) raise(PyExc_ValueError, "CoreConfig.device['cpu_cores'] must be at least 1");
        return static_cast<std::size_t>(c);
    }

    // An integer setting: an int (or anything with __index__); otherwise a
    // TypeError naming the setting.
    static long long int_setting(nb::handle v, const char *name) {
        PyObject *i = PyNumber_Index(v.ptr());
        if (!i) {
            PyErr_Clear();
            std::string kind = nb::cast<std::string>(nb::type_name(v.type()));
            raise(PyExc_TypeError, std::string(name) + " must be an integer, not " + kind);
        }
        long long r = PyLong_AsLongLong(i);
        Py_DECREF(i);
        if (r == -1 && PyErr_Occurred()) throw nb::python_error();
        return r;
    }

private:
    nb::object config_;
};

}  // namespace vantor::py
