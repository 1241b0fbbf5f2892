// getattr(obj, name, default) with the interpreter's semantics: only an
// AttributeError means "absent"; any other error from reading the attribute
// (a failing property, KeyboardInterrupt) propagates. pybind11's
// py::getattr(obj, name, default) swallows every error, so it is not used.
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

}  // namespace zorvane::core
