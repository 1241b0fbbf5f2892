// C++20 coroutines that Python sees as real coroutines.
//
//     core::Coro fetch(py::object client, py::str text) {   // parameters by value
//         py::object reply = co_await core::await_(client.attr("create")(text));
//         co_return reply.attr("data");
//     }
//     ... return core::start(fetch(client, text), "fetch");
//
// The Python object drives the frame with yield-from semantics: whatever the
// awaited object yields (an asyncio future) goes straight to the caller's
// Task, values and exceptions sent or thrown in are forwarded to the awaited
// object, and its result or error resumes the C++ frame. No threads, no
// polling and no extra Task are involved, so cancellation and contextvars
// behave exactly as for a coroutine written in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <coroutine>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/errors.hpp"

namespace zorvane::core {
namespace py = pybind11;

// A coroutine parameter of a type of one's own that holds Python objects
// shows them to the cycle collector through python_objects(), a std::tie of
// its py::object members:
//     auto python_objects() { return std::tie(client, model); }
template <class T>
concept HoldsPythonObjects = requires(T& value) { std::apply([](auto&...) {}, value.python_objects()); };

class Coro {
  public:
    struct promise_type {
        // The promise is built from the frame's own copies of the parameters
        // (as the language allows), so it learns where the Python objects
        // among them live: the coroutine object visits them for the cycle
        // collector. Locals are not visible: a Python object held across an
        // await that may lead back to the coroutine belongs in a parameter.
        // (Being user-provided, the constructor also keeps GCC from building
        // the promise from the arguments as an aggregate.)
        template <class... Params>
        explicit promise_type(Params&... params) {
            (hold(params), ...);
        }

        // Every Python object the frame holds between two steps: parameters,
        // the object being awaited and its result. (The error slots are
        // filled and emptied within one step.)
        template <class Visit>
        int visit_objects(Visit&& visit) const {
            for (const py::handle* held : parameters)
                if (int r = visit(held->ptr())) return r;
            for (const py::object* slot : {&result, &delegate, &resume_value})
                if (int r = visit(slot->ptr())) return r;
            return 0;
        }

        std::vector<const py::handle*> parameters;
        py::object result;
        std::exception_ptr error;
        py::object delegate;      // iterator of the object being awaited
        py::object resume_value;  // its result, handed to await_resume
        std::exception_ptr resume_error;

        Coro get_return_object() { return Coro(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::object value) { result = std::move(value); }
        void unhandled_exception() {
            pass_forced_unwind();  // a thread ended at interpreter exit stops here
            error = std::current_exception();
        }

      private:
        template <class T>
        void hold(T& value) {
            // Only owned references count: a borrowed py::handle is someone
            // else's to show to the collector.
            if constexpr (std::is_base_of_v<py::object, T>) {
                parameters.push_back(&value);
            } else if constexpr (HoldsPythonObjects<T>) {
                std::apply([this](auto&... objects) { (hold(objects), ...); }, value.python_objects());
            }
        }
    };
    using Handle = std::coroutine_handle<promise_type>;

    explicit Coro(Handle h) : handle_(h) {}
    Coro(Coro&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Coro& operator=(Coro&&) = delete;
    Coro(const Coro&) = delete;
    ~Coro();

    // Hands the frame to a new Python coroutine object named `qualname`.
    py::object into_python(const std::string& qualname) &&;

  private:
    Handle handle_;
};

}  // namespace zorvane::core

// The frame keeps a copy of each parameter, and the promise visits those for
// the cycle collector: a parameter holding Python objects taken by reference
// would outlive what it refers to after the first suspension.
template <class... Params>
struct std::coroutine_traits<zorvane::core::Coro, Params...> {
    static_assert(((!std::is_reference_v<Params> ||
                    !(std::is_base_of_v<pybind11::handle, std::remove_cvref_t<Params>> ||
                      zorvane::core::HoldsPythonObjects<std::remove_cvref_t<Params>>)) &&
                   ...),
                  "core::Coro parameters that hold Python objects are taken by value");
    using promise_type = zorvane::core::Coro::promise_type;
};

namespace zorvane::core {

// The awaiter behind `co_await core::await_(obj)`.
class PyAwait {
  public:
    explicit PyAwait(py::object iterator) : iterator_(std::move(iterator)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(Coro::Handle h) noexcept;
    py::object await_resume();

  private:
    py::object iterator_;
    Coro::promise_type* promise_ = nullptr;
};

// Awaits any Python awaitable (coroutine, future, task, object with
// __await__). Raises TypeError at once for an object that is not awaitable.
PyAwait await_(py::object awaitable);

// The Python coroutine object for a C++ coroutine.
inline py::object start(Coro coro, const std::string& qualname) {
    return std::move(coro).into_python(qualname);
}

// Registers the coroutine type of this module (called by Module).
void register_coroutine_type(py::module_& m, py::list& keep);

}  // namespace zorvane::core
