// The C++ object behind `self` of a native (pybind11) class. An instance
// made by __new__ alone, whose __init__ never ran, has only raw memory
// behind it (pybind11 hands that out as if it were the object), so using it
// would crash the interpreter: such a call raises TypeError instead.
#pragma once

#include <pybind11/pybind11.h>

#include "core/pybind_internals.hpp"

namespace zorvane::core {
namespace py = pybind11;

// The object when `self` is an instance of T's class whose __init__ ran;
// nullptr otherwise.
template <class T>
T* built_native(py::handle self) {
    return internals::built_value<T>(self.ptr());
}

template <class T>
T& native_self(py::handle self) {
    if (T* built = built_native<T>(self)) return *built;
    PyTypeObject* type = internals::registered_type<T>();
    if (type == nullptr || !PyObject_TypeCheck(self.ptr(), type)) return self.cast<T&>();
    PyErr_Format(PyExc_TypeError, "%s.__init__() was not called", type->tp_name);
    throw py::error_already_set();
}

}  // namespace zorvane::core
