// Every use of pybind11's internals (its detail namespace) and of the
// interpreter's private type lookup, in one place: neither is a stable
// interface, so an upgrade is checked here, against the version below.
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>

static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1,
              "zorvane's core is tested with pybind11 3.1: check src/core/pybind_internals.hpp against this "
              "version, then widen this check and the pins in pyproject.toml and scripts/test.sh");

namespace zorvane::core::internals {
namespace py = pybind11;

// Sets the Python error for the C++ exception being handled, through
// pybind11's translators (as its own dispatcher does).
inline void translate_exception() {
    py::detail::try_translate_exceptions();
}

// Whether the C++ object behind an instance of a pybind11 class was built.
inline bool holder_constructed(PyObject* self) {
    return py::detail::is_holder_constructed(self);
}

// The class this module registered for T with py::module_local, or nullptr.
template <class T>
PyTypeObject* local_type() {
    py::detail::type_info* info = py::detail::get_local_type_info(typeid(T));
    return info != nullptr ? info->type : nullptr;
}

// pybind11's record of T's class, looked up once: the lookup by C++ type
// costs a good part of a limiter call, and the record lives as long as the
// module that registered the class (GIL held throughout).
template <class T>
py::detail::type_info* type_record() {
    static py::detail::type_info* record = nullptr;
    if (record == nullptr) record = py::detail::get_type_info(typeid(T));
    return record;
}

// The Python class of T, or nullptr when none is registered.
template <class T>
PyTypeObject* registered_type() {
    py::detail::type_info* info = type_record<T>();
    return info != nullptr ? info->type : nullptr;
}

// The T inside `self` when it is an instance of T's class whose C++ object
// was built; nullptr otherwise.
template <class T>
T* built_value(PyObject* self) {
    py::detail::type_info* info = type_record<T>();
    if (info == nullptr || !PyObject_TypeCheck(self, info->type)) return nullptr;
    auto holder = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(info, false);
    if (!holder || !holder.holder_constructed()) return nullptr;
    return holder.template value_ptr<T>();
}

// pybind11's per-interpreter state, and its rule that a multi-phase module
// is built once per interpreter.
inline void ensure_internals() {
    py::detail::ensure_internals();
}
inline bool module_built(const py::str& name) {
    return py::detail::get_cached_module(name) != nullptr;
}
inline void module_completed(const py::module_& m) {
    py::detail::cache_completed_module(m);
}

// `name` looked up along the type's MRO as attribute access does it, without
// calling anything: borrowed, nullptr when absent, no error set.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

}  // namespace zorvane::core::internals
