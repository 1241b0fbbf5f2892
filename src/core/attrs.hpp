// getattr(obj, name, default) and hasattr(obj, name) with the interpreter's
// semantics: only an AttributeError means "absent"; any other error from
// reading the attribute (a failing property, KeyboardInterrupt) propagates.
// pybind11's py::getattr(obj, name, default) and py::hasattr swallow every
// error, so they are not used.
#pragma once

#include <pybind11/pybind11.h>

namespace zorvane::core {
namespace py = pybind11;

// The attribute, or `fallback` when reading it raises AttributeError. With no
// fallback, absence gives a null object (test it with `if (value)`).
inline py::object getattr_or(py::handle obj, py::handle name, py::object fallback = py::object()) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return fallback;
}

inline py::object getattr_or(py::handle obj, const char* name, py::object fallback = py::object()) {
    return getattr_or(obj, py::str(name), std::move(fallback));
}

// hasattr(obj, name): true when reading the attribute succeeds, false when it
// raises AttributeError; any other error propagates.
inline bool hasattr(py::handle obj, py::handle name) {
    return static_cast<bool>(getattr_or(obj, name));
}

inline bool hasattr(py::handle obj, const char* name) {
    return core::hasattr(obj, py::str(name));
}

}  // namespace zorvane::core
