// Exceptions across the C++/Python boundary.
//
// `catch (...)` and `catch (py::error_already_set&)` also catch
// CancelledError, GeneratorExit, KeyboardInterrupt and SystemExit. A guard
// meant for "ordinary errors" calls rethrow_unless_ordinary() first, so that
// cancellation always passes through.
//
// At interpreter exit a thread that takes the GIL back is ended by
// pthread_exit, a forced unwind. Swallowed by a `catch (...)` it aborts the
// process; let through, the destructors of native frames would release
// Python references without the GIL while the main thread finalizes. So the
// thread parks for good (as CPython 3.14 does with such threads) at the
// first native frame the unwind reaches: the core's personality routine
// (errors.cpp) stops it there. Every `catch (...)` still starts with
// rethrow_unless_ordinary() or pass_forced_unwind(), which park it as well
// and let any other forced unwind (a pthread_cancel) through.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zorvane::core {
namespace py = pybind11;

// Inside a catch block: rethrows the current exception unless it belongs to
// the Exception family (C++ exceptions that are not Python errors count as
// ordinary, since they reach Python as RuntimeError and its kin).
void rethrow_unless_ordinary();

// Inside a catch (...) block: when the current exception is a thread's
// forced unwind, deals with it (on_forced_unwind) before the handler runs
// any code of its own.
void pass_forced_unwind();

// Inside a handler of a forced unwind: parks the thread for good while the
// interpreter is finalizing (its GIL is gone); any other forced unwind (a
// pthread_cancel) is rethrown.
[[noreturn]] void on_forced_unwind();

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
