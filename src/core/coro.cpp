#include "core/coro.hpp"

#include "core/attrs.hpp"
#include "core/errors.hpp"
#include "core/pybind_internals.hpp"

namespace zorvane::core {
namespace {

// Outcome of one step of an awaited iterator.
enum class Step { Yielded, Returned, Raised };

// What one step of a coroutine gives: a value it yields to the loop, or the
// value it returns (an error leaves as an exception).
struct Sent {
    bool yielded;
    py::object value;
};

// Python-visible coroutine object owning one C++ frame.
class CoroutineObject {
  public:
    CoroutineObject(Coro::Handle h, std::string qualname) : handle_(h), qualname_(std::move(qualname)) {}
    CoroutineObject(const CoroutineObject&) = delete;
    CoroutineObject(CoroutineObject&& other) noexcept
        : handle_(other.handle_), qualname_(std::move(other.qualname_)), started_(other.started_) {
        other.handle_ = nullptr;
    }
    ~CoroutineObject() { drop(); }

    // The cycle collector's view: the Python objects the frame holds.
    int traverse(visitproc visit, void* arg) const {
        if (!handle_) return 0;
        return handle_.promise().visit_objects([&](PyObject* o) { return o ? visit(o, arg) : 0; });
    }

    // Breaks a cycle through the frame: as when the coroutine is dropped
    // (the never-awaited warning included), the frame and all it holds go.
    void clear() {
        if (!running_) drop();
    }

    // send() and throw() as Python calls them: a return is StopIteration.
    py::object send(py::object value) { return yielded_or_stop(send_step(std::move(value))); }
    py::object throw_(py::object type, py::object value, py::object traceback) {
        return yielded_or_stop(throw_step(std::move(type), std::move(value), std::move(traceback)));
    }

    Sent send_step(py::object value) {
        enter();
        if (!started_ && !value.is_none()) {
            leave();
            throw py::type_error("can't send non-None value to a just-started coroutine");
        }
        started_ = true;
        return run(std::move(value), py::object());
    }

    Sent throw_step(py::object type, py::object value, py::object traceback) {
        py::object error = make_exception(type, value, traceback);
        enter();
        if (!started_) {
            // Like a Python coroutine: thrown in before the first step, the
            // exception ends it without running the body. From 3.12 it
            // leaves as thrown, a StopIteration included (the body never
            // raised it); before, it counts as the body's error.
            release_frame();
#if PY_VERSION_HEX >= 0x030C0000
            throw thrown(error);
#else
            leave_body(std::make_exception_ptr(thrown(error)));
#endif
        }
        return run(py::object(), std::move(error));
    }

    void close() {
        if (!handle_) return;
        if (running_) throw py::value_error("coroutine already executing");
        py::object delegate = handle_.promise().delegate;
        release_frame();
        if (delegate && core::hasattr(delegate, "close")) delegate.attr("close")();
    }

    py::object cr_await() const {
        if (!handle_ || !handle_.promise().delegate) return py::none();
        return handle_.promise().delegate;
    }
    bool cr_running() const { return running_; }
    const std::string& qualname() const { return qualname_; }
    std::string name() const {
        auto dot = qualname_.rfind('.');
        return dot == std::string::npos ? qualname_ : qualname_.substr(dot + 1);
    }

  private:
    void enter() {
        if (!handle_) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            throw py::error_already_set();
        }
        if (running_) throw py::value_error("coroutine already executing");
    }
    void leave() { running_ = false; }

    static py::object yielded_or_stop(Sent step) {
        if (!step.yielded) raise_stop_iteration(step.value);
        return std::move(step.value);
    }

    // Drives the frame until it awaits something that yields, or finishes.
    Sent run(py::object value, py::object error) {
        running_ = true;
        try {
            Sent out = drive(std::move(value), std::move(error));
            running_ = false;
            return out;
        } catch (...) {
            pass_forced_unwind();
            running_ = false;
            throw;
        }
    }

    Sent drive(py::object value, py::object error) {
        auto& p = handle_.promise();
        for (;;) {
            if (p.delegate) {
                py::object out;
                Step step = error ? throw_into(p.delegate, error, out) : send_into(p.delegate, value, out);
                if (step == Step::Yielded) return {true, std::move(out)};
                p.delegate = py::object();
                if (step == Step::Returned) {
                    p.resume_value = std::move(out);
                } else {
                    p.resume_error = std::make_exception_ptr(py::error_already_set());
                }
            } else if (error) {
                release_frame();
                leave_body(std::make_exception_ptr(thrown(error)));
            }
            value = py::object();
            error = py::object();
            handle_.resume();
            if (handle_.done()) return {false, finish()};
        }
    }

    static Step send_into(const py::object& it, const py::object& value, py::object& out) {
        PyObject* result = nullptr;
        PySendResult status = PyIter_Send(it.ptr(), value ? value.ptr() : Py_None, &result);
        if (status == PYGEN_ERROR) return Step::Raised;
        out = py::reinterpret_steal<py::object>(result);
        return status == PYGEN_NEXT ? Step::Yielded : Step::Returned;
    }

    // yield-from's throw: GeneratorExit closes the awaited object and comes
    // back out; anything else goes into it when it can take it.
    static Step throw_into(const py::object& it, const py::object& error, py::object& out) {
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_GeneratorExit)) {
            if (core::hasattr(it, "close")) {
                try {
                    it.attr("close")();
                } catch (py::error_already_set& e) {
                    e.restore();
                    return Step::Raised;
                }
            }
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            return Step::Raised;
        }
        PyObject* thrower = PyObject_GetAttrString(it.ptr(), "throw");
        if (thrower == nullptr) {
            PyErr_Clear();
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            return Step::Raised;
        }
        PyObject* result = PyObject_CallOneArg(thrower, error.ptr());
        Py_DECREF(thrower);
        if (result != nullptr) {
            out = py::reinterpret_steal<py::object>(result);
            return Step::Yielded;
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            out = stop_iteration_value();
            return Step::Returned;
        }
        return Step::Raised;
    }

    static py::object stop_iteration_value() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        py::object exc = py::reinterpret_steal<py::object>(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        return exc ? py::object(exc.attr("value")) : py::object(py::none());
    }

    // The frame is freed before the result or error leaves, so no frame
    // outlives the step that ended it.
    py::object finish() {
        auto& p = handle_.promise();
        py::object result = std::move(p.result);
        std::exception_ptr error = std::move(p.error);
        release_frame();
        if (error) leave_body(error);
        return result ? result : py::object(py::none());
    }

    // An exception instance as the error a frame raises.
    static py::error_already_set thrown(const py::object& error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        return py::error_already_set();
    }

    // The body's error leaves the coroutine, except that a StopIteration
    // becomes RuntimeError, with the original as cause (PEP 479): otherwise
    // the caller would take it for the coroutine's return.
    [[noreturn]] static void leave_body(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_StopIteration)) throw;
            raise_from(PyExc_RuntimeError, py::str("coroutine raised StopIteration"), current_exception());
        } catch (py::stop_iteration&) {
            raise_from(PyExc_RuntimeError, py::str("coroutine raised StopIteration"), current_exception());
        }
    }

    [[noreturn]] static void raise_stop_iteration(const py::object& result) {
        set_stop_iteration(result.ptr());
        throw py::error_already_set();
    }

  public:
    // StopIteration(result) as the error indicator; a tuple or an exception
    // stays one value, as a generator's return sets it.
    static void set_stop_iteration(PyObject* result) {
        if (result == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
            return;
        }
        PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, result);
        if (exc == nullptr) return;
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }

  private:
    static py::object make_exception(const py::object& type, const py::object& value, const py::object& tb) {
        py::object exc;
        if (PyExceptionInstance_Check(type.ptr())) {
            if (!value.is_none()) throw py::type_error("instance exception may not have a separate value");
            exc = type;
        } else if (PyExceptionClass_Check(type.ptr())) {
            if (PyObject_IsInstance(value.ptr(), type.ptr()) == 1) {
                exc = value;
            } else if (value.is_none()) {
                exc = type();
            } else if (PyTuple_Check(value.ptr())) {
                exc = type(*value);
            } else {
                exc = type(value);
            }
        } else {
            PyErr_Format(PyExc_TypeError,
                         "exceptions must be classes or instances deriving from BaseException, not %.200s",
                         Py_TYPE(type.ptr())->tp_name);
            throw py::error_already_set();
        }
        if (!tb.is_none()) exc = exc.attr("with_traceback")(tb);
        return exc;
    }

    void release_frame() {
        if (handle_) {
            Coro::Handle h = handle_;
            handle_ = nullptr;
            h.destroy();
        }
    }

    // Dropped without ever being awaited: warn as CPython does, then free.
    void drop() {
        if (!handle_) return;
        if (!started_) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited",
                                 qualname_.c_str()) < 0) {
                PyErr_WriteUnraisable(nullptr);
            }
            PyErr_Restore(type, value, tb);
        }
        release_frame();
    }

    Coro::Handle handle_;
    std::string qualname_;
    bool started_ = false;
    bool running_ = false;
};

// The coroutine protocol's slots. The event loop and an awaiting coroutine
// step this one through am_send, so a step is no method call and a return
// is no StopIteration raised and caught (nor a C++ exception across
// pybind11, which costs a coroutine several microseconds).
PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    *presult = nullptr;
    try {
        Sent step =
            py::cast<CoroutineObject&>(py::handle(self)).send_step(py::reinterpret_borrow<py::object>(arg));
        *presult = step.value.release().ptr();
        return step.yielded ? PYGEN_NEXT : PYGEN_RETURN;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        pass_forced_unwind();
        internals::translate_exception();
    }
    return PYGEN_ERROR;
}

PyObject* coroutine_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult status = coroutine_am_send(self, Py_None, &result);
    if (status == PYGEN_NEXT) return result;
    if (status == PYGEN_RETURN) {
        CoroutineObject::set_stop_iteration(result);
        Py_DECREF(result);
    }
    return nullptr;
}

PyObject* coroutine_am_await(PyObject* self) {
    return Py_NewRef(self);
}

// Set after the methods are defined: defining __await__ or __next__ on the
// class would point the slots back at the (slower) methods.
void install_protocol_slots(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
    type->tp_as_async = &heap->as_async;
    heap->as_async.am_await = coroutine_am_await;
    heap->as_async.am_send = coroutine_am_send;
    type->tp_iter = PyObject_SelfIter;
    type->tp_iternext = coroutine_iternext;
    PyType_Modified(type);
}

// A generator-based coroutine (types.coroutine): awaitable, its own iterator.
bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    py::object flags = py::handle(o).attr("gi_code").attr("co_flags");
    return (flags.cast<long>() & CO_ITERABLE_COROUTINE) != 0;
}

// What `await` drives, by the interpreter's rules: a coroutine itself (unless
// another await is already driving it), else what __await__ returns, which
// must be an iterator and not a coroutine.
py::object iterator_of(py::object awaitable) {
    PyObject* o = awaitable.ptr();
    if (PyCoro_CheckExact(o)) {
        if (!py::object(awaitable.attr("cr_await")).is_none()) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            throw py::error_already_set();
        }
        return awaitable;
    }
    if (is_iterable_coroutine(o)) return awaitable;
    py::object iterator;
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (am != nullptr && am->am_await != nullptr) {
        PyObject* it = am->am_await(o);
        if (it == nullptr) throw py::error_already_set();
        iterator = py::reinterpret_steal<py::object>(it);
    } else if (!PyGen_CheckExact(o) && core::hasattr(awaitable, "__await__")) {
        iterator = awaitable.attr("__await__")();
    } else {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(o)->tp_name);
        throw py::error_already_set();
    }
    if (PyCoro_CheckExact(iterator.ptr()) || is_iterable_coroutine(iterator.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw py::error_already_set();
    }
    if (!PyIter_Check(iterator.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.ptr())->tp_name);
        throw py::error_already_set();
    }
    return iterator;
}

}  // namespace

Coro::~Coro() {
    if (handle_) handle_.destroy();
}

py::object Coro::into_python(const std::string& qualname) && {
    Handle h = handle_;
    handle_ = nullptr;
    return py::cast(CoroutineObject(h, qualname));
}

void PyAwait::await_suspend(Coro::Handle h) noexcept {
    promise_ = &h.promise();
    promise_->delegate = std::move(iterator_);
}

py::object PyAwait::await_resume() {
    if (promise_->resume_error) {
        std::exception_ptr error = std::move(promise_->resume_error);
        promise_->resume_error = nullptr;
        std::rethrow_exception(error);
    }
    py::object value = std::move(promise_->resume_value);
    return value ? value : py::object(py::none());
}

PyAwait await_(py::object awaitable) {
    return PyAwait(iterator_of(std::move(awaitable)));
}

// The coroutine type takes part in the cycle collector: a cycle through a
// suspended frame (an awaited object that refers back to its coroutine, a
// Task abandoned on a closed loop) is found and freed, as for Python's own.
// Like CPython's own coroutine type, it is not made from Python: a coroutine
// object comes only from calling an async function.
void enable_gc(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        Py_VISIT(Py_TYPE(self));
        if (!internals::holder_constructed(self)) return 0;
        return py::cast<const CoroutineObject&>(py::handle(self)).traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (internals::holder_constructed(self)) py::cast<CoroutineObject&>(py::handle(self)).clear();
        return 0;
    };
}

void register_coroutine_type(py::module_& m, py::list& keep) {
    // A module whose load failed may be imported again: the type registered
    // by the first attempt serves.
    if (PyTypeObject* done = internals::local_type<CoroutineObject>()) {
        keep.append(py::handle(reinterpret_cast<PyObject*>(done)));
        return;
    }
    py::class_<CoroutineObject> cls(m, "_Coroutine", py::module_local(), py::custom_type_setup(enable_gc));
    cls.def("send", &CoroutineObject::send, py::arg("value"))
        .def("throw", &CoroutineObject::throw_, py::arg("typ"), py::arg("val") = py::none(),
             py::arg("tb") = py::none())
        .def("close", &CoroutineObject::close)
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](CoroutineObject& self) { return self.send(py::none()); })
        .def_property_readonly("cr_await", &CoroutineObject::cr_await)
        .def_property_readonly("cr_running", &CoroutineObject::cr_running)
        .def("__repr__", [](py::handle self) {
            const auto& me = self.cast<CoroutineObject&>();
            return py::reinterpret_steal<py::str>(
                PyUnicode_FromFormat("<coroutine object %s at %p>", me.qualname().c_str(), self.ptr()));
        });
    // Instances answer __name__ / __qualname__ like coroutines do; setattr on
    // the type would hit type.__qualname__, so the properties go in its dict.
    PyObject* type_dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    py::object property = py::module_::import("builtins").attr("property");
    py::object qualname = property(py::cpp_function([](const CoroutineObject& c) { return c.qualname(); }));
    py::object name = property(py::cpp_function([](const CoroutineObject& c) { return c.name(); }));
    // type(c).__new__ is object's, which refuses the type, as for CPython's.
    py::object object_new = py::module_::import("builtins").attr("object").attr("__new__");
    if (PyDict_SetItemString(type_dict, "__qualname__", qualname.ptr()) < 0 ||
        PyDict_SetItemString(type_dict, "__name__", name.ptr()) < 0 ||
        PyDict_SetItemString(type_dict, "__new__", object_new.ptr()) < 0)
        throw py::error_already_set();
    PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    cls.attr("__module__") = "zorvane";
    cls.attr("__name__") = "coroutine";
    install_protocol_slots(cls);
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
    keep.append(cls);
    py::delattr(m, "_Coroutine");
}

}  // namespace zorvane::core
