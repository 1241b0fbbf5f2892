// Exceptions across the C++/Python boundary.
//
// `catch (...)` and `catch (py::error_already_set&)` also catch
// CancelledError, GeneratorExit, KeyboardInterrupt and SystemExit. A guard
// meant for "ordinary errors" calls rethrow_unless_ordinary() first, so that
// cancellation always passes through.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zorvane::core {
namespace py = pybind11;

// Inside a catch block: rethrows the current exception unless it belongs to
// the Exception family (C++ exceptions that are not Python errors count as
// ordinary, since they reach Python as RuntimeError and its kin).
void rethrow_unless_ordinary();

// Inside a catch block: the current exception as a Python exception object.
py::object current_exception();

// Inside a catch block: str() of the current exception.
py::str current_exception_text();

// Raises an existing exception instance.
[[noreturn]] void raise_instance(const py::object& exc);

// Raises type(message), chained to `cause` (`raise type(message) from cause`).
[[noreturn]] void raise_from(py::handle type, const py::object& message, const py::object& cause);

// Raises type(message).
[[noreturn]] void raise(py::handle type, const py::object& message);

// A new reference from the C API as an object; a null one raises the error set.
inline py::object steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

}  // namespace zorvane::core
