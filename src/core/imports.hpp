// `from dotted import name` with the interpreter's own semantics.
//
// core::import_attr raises AttributeError when the module lacks the name;
// Python's from-import first tries a submodule of that name and otherwise
// raises ImportError. Callers that tell "not installed" apart from other
// failures (optional integrations) need the ImportError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/attrs.hpp"

namespace zorvane::core {
namespace py = pybind11;

inline py::object from_import(const char* dotted, const char* name) {
    py::module_ module = py::module_::import(dotted);
    if (py::object value = getattr_or(module, name)) return value;
    const std::string submodule = std::string(dotted) + "." + name;
    try {
        return py::module_::import(submodule.c_str());
    } catch (py::error_already_set& e) {
        // Only the absence of that very submodule means "no such name"; a
        // submodule that fails while loading keeps its own error.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = getattr_or(e.value(), "name", py::none());
        if (missing.is_none() || !missing.equal(py::str(submodule))) throw;
    }
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        py::str("cannot import name '{}' from '{}'").format(name, dotted));
    error.attr("name") = py::str(dotted);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

}  // namespace zorvane::core
