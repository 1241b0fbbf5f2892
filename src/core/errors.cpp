#include "core/errors.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace zorvane::core {

void rethrow_unless_ordinary() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        on_forced_unwind();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (...) {
        // C++ errors (pybind11's builtin exceptions, std::exception) are ordinary.
    }
}

void on_forced_unwind() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    if (!finalizing) throw;
    for (;;) ::pause();
}

void pass_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        on_forced_unwind();
    } catch (...) {
        // Any other exception stays with the handler that called.
    }
}

py::object current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        // The fetched traceback travels beside the value; put it on the
        // exception so that it survives as a cause or a logged error.
        py::object value = e.value();
        if (e.trace() && value.attr("__traceback__").is_none())
            PyException_SetTraceback(value.ptr(), e.trace().ptr());
        return value;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return py::error_already_set().value();
    } catch (std::exception& e) {
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what());
    } catch (abi::__forced_unwind&) {
        on_forced_unwind();
    } catch (...) {
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("unknown C++ exception");
    }
}

py::str current_exception_text() {
    return py::str(current_exception());
}

void raise_instance(const py::object& exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle type, const py::object& message, const py::object& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());  // steals the new reference
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    raise_instance(exc);
}

void raise(py::handle type, const py::object& message) {
    raise_instance(py::reinterpret_borrow<py::object>(type)(message));
}

}  // namespace zorvane::core
