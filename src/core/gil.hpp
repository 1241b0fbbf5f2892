// The one way native code lets other threads run.
//
// Once the interpreter is finalizing, a thread that takes the GIL back is
// ended by pthread_exit (CPython 3.10 to 3.13), a forced unwind. Taking the
// GIL back in a destructor (pybind11's gil_scoped_release, noexcept) turns
// that into std::terminate; here it is taken back in ordinary code, and the
// thread parks there (errors.hpp) before any native frame releases a
// Python reference without the GIL.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <type_traits>
#include <utility>

#include "core/errors.hpp"

namespace zorvane::core {

inline void retake_gil(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        on_forced_unwind();
    }
}

// Runs fn with the GIL released and returns what it returns; fn is native
// work only (no Python object is touched). When fn throws, the GIL is taken
// back before the exception goes on.
template <class Fn, class Result = std::invoke_result_t<Fn&>>
Result without_gil(Fn&& fn) {
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<Result>) {
        try {
            fn();
        } catch (...) {
            retake_gil(state);
            throw;
        }
        retake_gil(state);
    } else {
        // The retake after success stays outside the try, out of the
        // handler's reach.
        auto run = [&]() -> Result {
            try {
                return fn();
            } catch (...) {
                retake_gil(state);
                throw;
            }
        };
        Result result = run();
        retake_gil(state);
        return result;
    }
}

}  // namespace zorvane::core
