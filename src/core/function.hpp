// Function-like objects for the public functions of a module.
//
// One declarative table per function gives its name, parameters (with the
// check, annotation and default of each), return annotation and docstring.
// The object built from it has a real __code__ (parameter names, flags,
// CO_COROUTINE for async functions), __name__, __qualname__, __module__,
// __doc__, __defaults__, __kwdefaults__, __annotations__ and __globals__, and
// binds as a method when stored on a class, so inspect.signature,
// typing.get_type_hints, inspect.iscoroutinefunction and the agents SDK's
// function_tool see exactly what a Python function would show.
//
// Arguments are bound by the core's one binder (binder.hpp: the running
// interpreter's error texts; __defaults__ and __kwdefaults__ as last
// assigned), then checked
// (in declaration order, or in the CheckOrder its FunctionSpec declares)
// before the implementation runs; an async function's implementation returns the
// coroutine only after the checks passed. This is the one place where
// arguments are checked.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/args.hpp"
#include "core/binder.hpp"
#include "core/coro.hpp"

namespace zorvane::core {
namespace py = pybind11;

struct Param {
    const char* name;
    Check check = Check::Any;
    // annotation: the declared type's text, published as such (as a Python
    // module with postponed evaluation shows it); nullptr takes the check's
    // implied text, "" leaves the parameter unannotated. default_: a Python
    // expression evaluated once in the module's namespace (typing names
    // available); nullptr makes the parameter required.
    const char* annotation = nullptr;
    const char* default_ = nullptr;
    Kind kind = Kind::Positional;
};

// The order in which a call runs its parameters' checks (the first failing
// check is the error the caller sees).
enum class CheckOrder {
    Declared,          // in declaration order
    TruthFirst,        // Check::Bool parameters first (their __bool__ may raise), then the rest
    NumbersThenTruth,  // number conversions (Int, Float), then truth values, then the rest
};

struct FunctionSpec {
    const char* name;
    std::vector<Param> params;
    const char* returns = nullptr;  // the declared result's text; nullptr: none
    const char* doc = nullptr;
    bool is_async = false;
    CheckOrder order = CheckOrder::Declared;  // each group keeps declaration order
};

class Args;

// The implementation behind a function object: anything callable with
// `Args&` that returns a py::object (a function, a lambda, an object with
// operator()). An object that holds Python objects of its own (settings
// fixed when a closure-like function is made) shows them to the cycle
// collector through python_objects(), a std::tie of its py::object members,
// as a coroutine parameter does (HoldsPythonObjects in coro.hpp).
class Impl {
  public:
    Impl() = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Impl> &&
                 std::is_invocable_r_v<py::object, F&, Args&>)
    Impl(F f) {  // NOLINT: converts like std::function
        auto stored = std::make_shared<F>(std::move(f));
        if constexpr (HoldsPythonObjects<F>)
            std::apply([this](auto&... objects) { (held_.push_back(&objects), ...); },
                       stored->python_objects());
        call_ = [stored](Args& a) -> py::object { return (*stored)(a); };
    }
    py::object operator()(Args& a) const { return call_(a); }
    // Where the implementation keeps its Python objects (stable addresses).
    const std::vector<py::object*>& held() const { return held_; }

  private:
    std::function<py::object(Args&)> call_;
    std::vector<py::object*> held_;
};

struct FunctionData;
class Binding;

// The bound, checked arguments of one call. It lives for the call only (the
// function object outlives it); a coroutine takes copies of what it needs.
class Args {
  public:
    explicit Args(const FunctionData& fn);
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    py::object operator[](std::string_view name) const;
    py::str str(std::string_view name) const;
    std::optional<py::str> opt_str(std::string_view name) const;
    long long integer(std::string_view name) const;
    py::int_ int_(std::string_view name) const;
    double real(std::string_view name) const;
    bool truth(std::string_view name) const;
    py::list list(std::string_view name) const;
    std::optional<py::list> opt_list(std::string_view name) const;
    py::dict dict(std::string_view name) const;
    std::optional<py::dict> opt_dict(std::string_view name) const;
    bool is_none(std::string_view name) const { return (*this)[name].is_none(); }
    const py::tuple& varargs() const;
    const py::dict& varkw() const;

    // The module's namespace, and late lookup of a name in it: a host or a
    // test that replaces a collaborator on the module changes later calls.
    // (`name`: text with static storage, a literal or a table entry; the
    // function keeps it as an interned str.)
    py::dict globals() const;
    py::object late(const char* name) const;
    py::object logger() const { return late("logger"); }

    // Wraps a C++ coroutine of this function as its Python coroutine object.
    py::object coroutine(Coro coro) const;
    const std::string& qualname() const;

  private:
    friend class Binding;
    size_t index(std::string_view name) const;
    PyObject* typed(std::string_view name, bool (*is)(PyObject*), const char* type,
                    bool or_none = false) const;
    const py::str& key(const char* name) const;
    const FunctionData* fn_;
    ArgValues values_;
    // Made only for a function with *args or **kwargs (or when asked for).
    mutable py::tuple varargs_;
    mutable py::dict varkw_;
};

// Late lookup of `name` in a module namespace (NameError when absent), for
// code that runs without an Args at hand, such as a coroutine's body.
py::object late(const py::dict& module_dict, const char* name);

// Builds the function object. `module_dict` is the namespace used for
// __globals__, __module__ and the evaluation of annotations and defaults;
// `qualname` defaults to the function's own name (pass "Class.method" for methods).
py::object make_function(const py::dict& module_dict, const FunctionSpec& spec, Impl impl,
                         const std::string& qualname = {});

// A declared type as published: its text, unevaluated. The typing names the
// text uses are put in the module's namespace when absent (what the
// module's `from typing import ...` gives a Python module), so that
// typing.get_type_hints resolves them there; any other name resolves only
// if the module binds it, as in Python.
py::str declared_type(const py::dict& module_dict, std::string_view text);

// Declared types of several names (class attributes, fields), as texts.
py::dict declared_types(const py::dict& module_dict,
                        std::initializer_list<std::pair<const char*, const char*>> types);

// Evaluates a Python expression with module names first, then typing names.
py::object eval_in(const py::dict& module_dict, std::string_view expr, const py::dict& extra = py::dict());

// Registers this shared object's function type (called by Module): called
// through CPython's vectorcall protocol, copied as itself and pickled by
// module and qualified name, as a Python function; not built from Python.
void register_function_type(py::module_& m, py::list& keep);

}  // namespace zorvane::core
