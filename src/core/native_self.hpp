// The C++ object behind `self` of a native (pybind11) class. An instance
// made by __new__ alone, whose __init__ never ran, has only raw memory
// behind it (pybind11 hands that out as if it were the object), so using it
// would crash the interpreter: such a call raises TypeError instead.
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace zorvane::core {
namespace py = pybind11;

// pybind11's record of T's class, looked up once: the lookup by C++ type
// costs a good part of a limiter call, and the record lives as long as the
// module that registered the class (GIL held throughout).
template <class T>
py::detail::type_info* type_record() {
    static py::detail::type_info* record = nullptr;
    if (record == nullptr) record = py::detail::get_type_info(typeid(T));
    return record;
}

// The object when `self` is an instance of T's class whose __init__ ran;
// nullptr otherwise.
template <class T>
T* built_native(py::handle self) {
    py::detail::type_info* info = type_record<T>();
    if (info == nullptr || !PyObject_TypeCheck(self.ptr(), info->type)) return nullptr;
    auto holder = reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(info, false);
    if (!holder || !holder.holder_constructed()) return nullptr;
    return holder.template value_ptr<T>();
}

template <class T>
T& native_self(py::handle self) {
    if (T* built = built_native<T>(self)) return *built;
    py::detail::type_info* info = type_record<T>();
    if (info == nullptr || !PyObject_TypeCheck(self.ptr(), info->type)) return self.cast<T&>();
    PyErr_Format(PyExc_TypeError, "%s.__init__() was not called", info->type->tp_name);
    throw py::error_already_set();
}

}  // namespace zorvane::core
