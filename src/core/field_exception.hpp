// Exception classes whose constructor takes the fields as ordinary
// parameters (by position or by name), keeps each as an attribute, in order,
// and hands the base one argument, a message built from them: the message
// is the exception's only argument and its text.
//
// The constructor is a fast method (core/fast_method.hpp), since a limiter
// builds one for every refusal:
//
//     py::object init(py::handle self, PyObject* const* args) {
//         ...check args, build the message...
//         core::init_fields(self, {{"key", key}, ...}, message);
//         return py::none();
//     }
//     constexpr core::FastMethod kInit{"__init__", {"key", ...}, "doc", init};
//     py::object cls = core::exception_type(m, "QuotaExceededError", doc);
//     core::add_fast_method<kInit>(cls);
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "core/module.hpp"
#include "core/records.hpp"

namespace zorvane::core {
namespace py = pybind11;

// A class derived from Exception, placed in the module.
inline py::object exception_type(Module& m, const char* name, const char* doc) {
    return new_type(m, name, PyExc_Exception, doc);
}

// Sets the fields in order, then Exception.__init__(self, message).
inline void init_fields(py::handle self, std::initializer_list<std::pair<const char*, py::handle>> fields,
                        const py::str& message) {
    for (const auto& [name, value] : fields)
        if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    py::tuple args = py::make_tuple(message);
    if (reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init(self.ptr(), args.ptr(), nullptr) < 0)
        throw py::error_already_set();
}

// format(value, ".1f"), by the interpreter's own float formatting.
inline py::str fixed1(double value) {
    char* text = PyOS_double_to_string(value, 'f', 1, 0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    py::str out(text);
    PyMem_Free(text);
    return out;
}

}  // namespace zorvane::core
