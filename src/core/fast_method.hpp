// Methods for the hot paths of native classes, on CPython's vectorcall
// protocol (METH_FASTCALL | METH_KEYWORDS) instead of pybind11's dispatcher,
// which costs several times the work of a limiter check. Parameters bind by
// position or by name through the core's binder (the interpreter's own error
// texts), and the docstring carries a text signature, so inspect.signature
// reads the method as it would a Python one.
//
//     py::object check(py::handle self, PyObject* const* args);   // args[i]: i-th parameter
//     constexpr core::FastMethod check_method{"check", {"user_id"}, "doc", check, {"str"}, "None"};
//     core::add_fast_method<check_method>(cls);
//
// An implementation may also set a Python error and return a null object:
// for errors that are part of the normal flow (a limiter's refusal) that
// skips a C++ throw, which costs more than the whole check.
//
// The method is a descriptor of the core's own (CPython's method descriptor
// has no __annotations__): it publishes the declared types' texts, and is
// flagged as a method descriptor, so `obj.check(x)` calls it with `obj`
// prepended and makes no bound method.
#pragma once

#include <pybind11/pybind11.h>

#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/function.hpp"
#include "core/pybind_internals.hpp"

namespace zorvane::core {
namespace py = pybind11;

struct FastMethod {
    static constexpr size_t kMaxParams = 6;
    const char* name;
    std::array<const char*, kMaxParams> params;  // all required; unused slots nullptr
    const char* doc;
    py::object (*impl)(py::handle self, PyObject* const* args);
    // The declared types' texts, one per parameter, and the result's.
    std::array<const char*, kMaxParams> annotations = {};
    const char* returns = nullptr;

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

using Trampoline = PyObject* (*)(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// One method of a class: unbound, it takes the instance as its first argument.
struct MethodObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;  // __annotations__, __globals__, __module__
    PyObject* owner;
    const FastMethod* method;
    Trampoline call;
    Signature* signature;  // (self, parameters...), for the core's binder
};

inline MethodObject* as_method(PyObject* self) {
    return reinterpret_cast<MethodObject*>(self);
}

// A call with keywords or a wrong count binds through the core's binder
// (`args`: self, then the call's arguments); `bound` keeps the values.
inline bool bind(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 ArgValues& bound) {
    return as_method(callable)->signature->bind(callable, args, static_cast<size_t>(nargs), kwnames, bound,
                                                nullptr, nullptr);
}

template <const FastMethod& M>
PyObject* bind_then_call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// `args[0]` is self (checked by the caller).
template <const FastMethod& M>
PyObject* trampoline(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Every parameter given by position, the usual call, is already bound.
    if (kwnames != nullptr || nargs != static_cast<Py_ssize_t>(M.count() + 1))
        return bind_then_call<M>(callable, args, nargs, kwnames);
    py::handle self = args[0];
    PyObject* const* params = args + 1;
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
    } catch (...) {
        pass_forced_unwind();  // a thread ended at exit stops here; any other exception is an error
        internals::translate_exception();
    }
    return nullptr;
}

// Out of the usual call's way (the values' room is not even made there):
// binds, then calls with every parameter in place.
template <const FastMethod& M>
[[gnu::noinline]] PyObject* bind_then_call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    ArgValues bound(M.count() + 1);
    if (!bind(callable, args, nargs, kwnames, bound)) return nullptr;
    return trampoline<M>(callable, bound.data(), static_cast<Py_ssize_t>(M.count() + 1), nullptr);
}

// "($self, a, b)": the form inspect reads a native method's signature from.
inline std::string text_signature(const FastMethod& m) {
    std::string text = "($self";
    for (size_t i = 0; i < m.count(); ++i) text += std::string(", ") + m.params[i];
    return text + ")";
}

inline const char* short_name(PyObject* type) {
    const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

inline PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) {
    MethodObject* m = as_method(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %s.%s() needs an argument", short_name(m->owner),
                     m->method->name);
        return nullptr;
    }
    if (!PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(m->owner))) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                     m->method->name, short_name(m->owner), Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    return m->call(callable, args, nargs, kwnames);
}

inline PyObject* method_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

inline PyObject* method_repr(PyObject* self) {
    MethodObject* m = as_method(self);
    return PyUnicode_FromFormat("<method '%s' of '%s' objects>", m->method->name, short_name(m->owner));
}

inline int method_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_method(self)->dict);
    Py_VISIT(as_method(self)->owner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int method_clear(PyObject* self) {
    Py_CLEAR(as_method(self)->dict);
    Py_CLEAR(as_method(self)->owner);
    return 0;
}

inline void method_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    delete as_method(self)->signature;
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* get_name(PyObject* self, void*) {
    return PyUnicode_FromString(as_method(self)->method->name);
}
inline PyObject* get_qualname(PyObject* self, void*) {
    MethodObject* m = as_method(self);
    PyObject* owner = PyObject_GetAttrString(m->owner, "__qualname__");
    if (owner == nullptr) return nullptr;
    PyObject* out = PyUnicode_FromFormat("%U.%s", owner, m->method->name);
    Py_DECREF(owner);
    return out;
}
inline PyObject* get_doc(PyObject* self, void*) {
    return PyUnicode_FromString(as_method(self)->method->doc);
}
inline PyObject* get_text_signature(PyObject* self, void*) {
    return PyUnicode_FromString(text_signature(*as_method(self)->method).c_str());
}
inline PyObject* get_objclass(PyObject* self, void*) {
    return Py_NewRef(as_method(self)->owner);
}

// The type of the methods, one per extension module (each carries its own
// copy of the core). Made at the first use and kept for the life of the
// process, as the interpreter keeps its own built-in types.
inline PyTypeObject* method_type() {
    static PyTypeObject* type = [] {
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
            {"__dictoffset__", T_PYSSIZET, offsetof(MethodObject, dict), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyGetSetDef getset[] = {{"__name__", get_name, nullptr, nullptr, nullptr},
                                       {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
                                       {"__doc__", get_doc, nullptr, nullptr, nullptr},
                                       {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
                                       {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
                                      {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
                                      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                      {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
                                      {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
                                      {Py_tp_members, members},
                                      {Py_tp_getset, getset},
                                      {0, nullptr}};
        static PyType_Spec spec{"zorvane.method_descriptor", sizeof(MethodObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                    Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
                                    Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                slots};
        PyObject* made = PyType_FromSpec(&spec);
        if (made == nullptr) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(made);
    }();
    return type;
}

// __annotations__ of a method: the texts given, the typing names they use
// put in the namespace of the class's module (as for the core's functions).
inline py::dict method_annotations(const FastMethod& m, const py::dict& module_dict) {
    py::dict out;
    for (size_t i = 0; i < m.count(); ++i)
        if (m.annotations[i] != nullptr) out[m.params[i]] = declared_type(module_dict, m.annotations[i]);
    if (m.returns != nullptr) out["return"] = declared_type(module_dict, m.returns);
    return out;
}

inline py::object make_method(py::handle cls, const FastMethod& m, Trampoline call) {
    PyTypeObject* type = method_type();
    MethodObject* self = PyObject_GC_New(MethodObject, type);
    if (self == nullptr) throw py::error_already_set();
    self->vectorcall = method_vectorcall;
    self->dict = nullptr;
    self->owner = Py_NewRef(cls.ptr());
    self->method = &m;
    self->call = call;
    self->signature = nullptr;
    PyObject_GC_Track(self);
    py::object method = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
    const std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + m.name;
    auto signature = std::make_unique<Signature>(m.name, qualname);
    signature->add("self", Kind::PositionalOnly);  // as inspect reads "($self, ...)"
    for (size_t i = 0; i < m.count(); ++i) signature->add(m.params[i], Kind::Positional);
    self->signature = signature.release();
    py::object module = cls.attr("__module__");
    py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
    py::dict globals = modules.contains(module) ? py::dict(modules[module].attr("__dict__")) : py::dict();
    py::dict attrs;
    attrs["__module__"] = module;
    attrs["__annotations__"] = method_annotations(m, globals);
    attrs["__globals__"] = globals;  // where typing.get_type_hints resolves the texts
    self->dict = attrs.release().ptr();
    return method;
}

}  // namespace fast_method_detail

// Adds method M to a native class. An __init__ binds to whatever it is
// looked up on, as a Python function does (the method inside still checks
// `self` when called): inspect, from 3.13 on, binds a class's __init__ to
// the class itself to read the class's signature, which a bare method
// descriptor refuses.
template <const FastMethod& M>
void add_fast_method(py::handle cls) {
    py::object method = fast_method_detail::make_method(cls, M, &fast_method_detail::trampoline<M>);
    if (std::strcmp(M.name, "__init__") == 0) {
        method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(method.ptr()));
        if (!method) throw py::error_already_set();
    }
    py::setattr(cls, M.name, method);
}

}  // namespace zorvane::core
