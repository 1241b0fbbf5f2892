#include "core/errors.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

namespace zorvane::core {
namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

[[noreturn]] void park_for_good() {
    for (;;) ::pause();
}

}  // namespace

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
    if (!interpreter_finalizing()) throw;
    park_for_good();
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

// The C++ personality routine of every frame of the shared object this core
// is linked into (hidden: each module's frames reach it, nobody else's). A
// thread that the interpreter ends at exit takes the GIL back anywhere: in a
// Python call made from native code as well as in without_gil. The unwind
// reaches here at the innermost native frame, before its cleanups would
// release Python references without the GIL, and the thread parks there.
// Everything else goes to the C++ runtime's own routine.
namespace {
using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception*,
                                            _Unwind_Context*);
std::atomic<Personality> runtime_personality{nullptr};
}  // namespace

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code
__gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class kind,
                     _Unwind_Exception* exc, _Unwind_Context* ctx) {
    if ((actions & _UA_FORCE_UNWIND) && zorvane::core::interpreter_finalizing())
        zorvane::core::park_for_good();
    Personality runtime = runtime_personality.load(std::memory_order_acquire);
    if (runtime == nullptr) {
        runtime = reinterpret_cast<Personality>(::dlsym(RTLD_NEXT, "__gxx_personality_v0"));
        if (runtime == nullptr) return _URC_FATAL_PHASE1_ERROR;
        runtime_personality.store(runtime, std::memory_order_release);
    }
    return runtime(version, actions, kind, exc, ctx);
}
