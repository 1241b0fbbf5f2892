// Methods for the hot paths of native classes, on CPython's vectorcall
// protocol (METH_FASTCALL | METH_KEYWORDS) instead of pybind11's dispatcher,
// which costs several times the work of a limiter check. Parameters bind by
// position or by name with the interpreter's own error texts, and the
// docstring carries a text signature, so inspect.signature reads the method
// as it would a Python one.
//
//     py::object check(py::handle self, PyObject* const* args);   // args[i]: i-th parameter
//     constexpr core::FastMethod check_method{"check", {"user_id"}, "doc", check};
//     core::add_fast_method<check_method>(cls);
//
// An implementation may also set a Python error and return a null object:
// for errors that are part of the normal flow (a limiter's refusal) that
// skips a C++ throw, which costs more than the whole check.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <exception>
#include <string>

namespace zorvane::core {
namespace py = pybind11;

struct FastMethod {
    static constexpr size_t kMaxParams = 6;
    const char* name;
    std::array<const char*, kMaxParams> params;  // all required; unused slots nullptr
    const char* doc;
    py::object (*impl)(py::handle self, PyObject* const* args);

    constexpr size_t count() const {
        size_t n = 0;
        while (n < kMaxParams && params[n] != nullptr) ++n;
        return n;
    }
};

// Sets `error` (an exception instance) as the current Python exception and
// returns the null result that reports it.
inline py::object set_error(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    return py::object();
}

namespace fast_method_detail {

inline bool fail(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

// Binds positional and keyword arguments to `out` (borrowed references).
inline bool bind(const FastMethod& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out) {
    const size_t count = m.count();
    const std::string fname = std::string(m.name) + "()";
    if (static_cast<size_t>(nargs) > count)
        return fail(fname + " takes " + std::to_string(count + 1) + " positional argument" +
                    (count == 0 ? "" : "s") + " but " + std::to_string(nargs + 1) + " were given");
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t slot = count;
        for (size_t i = 0; i < count; ++i)
            if (PyUnicode_CompareWithASCIIString(key, m.params[i]) == 0) slot = i;
        const std::string name = PyUnicode_AsUTF8(key) ? PyUnicode_AsUTF8(key) : "?";
        if (slot == count) return fail(fname + " got an unexpected keyword argument '" + name + "'");
        if (out[slot] != nullptr) return fail(fname + " got multiple values for argument '" + name + "'");
        out[slot] = args[nargs + k];
    }
    std::string missing;
    size_t n_missing = 0;
    for (size_t i = 0; i < count; ++i) {
        if (out[i] != nullptr) continue;
        missing += (n_missing ? " and '" : "'") + std::string(m.params[i]) + "'";
        ++n_missing;
    }
    if (n_missing)
        return fail(fname + " missing " + std::to_string(n_missing) + " required positional argument" +
                    (n_missing == 1 ? "" : "s") + ": " + missing);
    return true;
}

template <const FastMethod& M>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Every parameter given by position, the usual call, is already bound.
    PyObject* const* params = args;
    std::array<PyObject*, FastMethod::kMaxParams> bound;
    if (kwnames != nullptr || nargs != static_cast<Py_ssize_t>(M.count())) {
        bound.fill(nullptr);
        if (!bind(M, args, nargs, kwnames, bound.data())) return nullptr;
        params = bound.data();
    }
    try {
        PyObject* result = M.impl(self, params).release().ptr();
        if (result == nullptr && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "native method returned no result and no error");
        return result;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// "name($self, /, a, b)\n--\n\n" + doc: the form CPython reads __text_signature__ from.
inline const char* signed_doc(const FastMethod& m) {
    std::string doc = std::string(m.name) + "($self";
    for (size_t i = 0; i < m.count(); ++i) doc += std::string(", ") + m.params[i];
    doc += ")\n--\n\n";
    doc += m.doc;
    return (new std::string(std::move(doc)))->c_str();  // lives as long as the class
}

}  // namespace fast_method_detail

// Adds method M to a native class. An __init__ binds to whatever it is
// looked up on, as a Python function does (the method inside still checks
// `self` when called): inspect, from 3.13 on, binds a class's __init__ to
// the class itself to read the class's signature, which a bare method
// descriptor refuses.
template <const FastMethod& M>
void add_fast_method(py::handle cls) {
    static PyMethodDef def{
        M.name,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_method_detail::trampoline<M>)),
        METH_FASTCALL | METH_KEYWORDS, fast_method_detail::signed_doc(M)};
    auto descr = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
    if (!descr) throw py::error_already_set();
    if (std::strcmp(M.name, "__init__") == 0) {
        descr = py::reinterpret_steal<py::object>(PyInstanceMethod_New(descr.ptr()));
        if (!descr) throw py::error_already_set();
    }
    py::setattr(cls, M.name, descr);
}

}  // namespace zorvane::core
