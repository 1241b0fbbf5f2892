// time.monotonic as the host has it, looked up on the time module at every
// reading, so a host or a test that replaces it replaces the clock. While it
// is still the interpreter's own builtin, the reading is taken natively from
// the clock that builtin reads (CLOCK_MONOTONIC), without a Python call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <ctime>

#include "core/text.hpp"

namespace zorvane::core {
namespace py = pybind11;

class MonotonicClock {
  public:
    struct Reading {
        double seconds;
        bool native;  // read natively: no Python code ran for it
    };

    MonotonicClock()
        : time_(py::module_::import("time")),
          names_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(time_.ptr()))),
          name_(interned("monotonic")) {}

    // Seconds as a float; called with the GIL held. A replacement's error,
    // or a result that is not a real number, propagates.
    double now() const { return read().seconds; }

    Reading read() const {
        // The module's own dict, borrowed: this runs on every limiter call.
        PyObject* fn = PyDict_GetItemWithError(names_.ptr(), name_.ptr());
        if (fn == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return call(py::reinterpret_steal<py::object>(PyObject_GetAttr(time_.ptr(), name_.ptr())));
        }
        if (fn == builtin_.ptr()) return {native_now(), true};
        if (is_builtin(fn)) {
            builtin_ = py::reinterpret_borrow<py::object>(fn);
            return {native_now(), true};
        }
        return call(py::reinterpret_borrow<py::object>(fn));
    }

  private:
    static Reading call(const py::object& fn) {
        if (!fn) throw py::error_already_set();
        PyObject* result = PyObject_CallNoArgs(fn.ptr());
        if (result == nullptr) throw py::error_already_set();
        const double value = PyFloat_AsDouble(result);
        Py_DECREF(result);
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return {value, false};
    }

    bool is_builtin(PyObject* f) const {
        return PyCFunction_Check(f) && PyCFunction_GET_SELF(f) == time_.ptr() &&
               std::strcmp(reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_name, "monotonic") == 0;
    }

    static double native_now() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
        return static_cast<double>(ns) / 1e9;
    }

    py::module_ time_;
    py::dict names_;
    py::str name_;
    mutable py::object builtin_;  // the builtin last seen there (GIL held throughout)
};

}  // namespace zorvane::core
