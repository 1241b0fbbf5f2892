// The C++ object behind `self` of a native (pybind11) class. An instance
// made by __new__ alone, whose __init__ never ran, has only raw memory
// behind it (pybind11 hands that out as if it were the object), so using it
// would crash the interpreter: such a call raises TypeError instead.
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace zorvane::core {
namespace py = pybind11;

template <class T>
T& native_self(py::handle self) {
    py::detail::type_info* info = py::detail::get_type_info(typeid(T));
    if (info == nullptr || !PyObject_TypeCheck(self.ptr(), info->type)) return self.cast<T&>();
    auto holder = reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(info, false);
    if (!holder || !holder.holder_constructed()) {
        PyErr_Format(PyExc_TypeError, "%s.__init__() was not called", info->type->tp_name);
        throw py::error_already_set();
    }
    return *holder.template value_ptr<T>();
}

}  // namespace zorvane::core
