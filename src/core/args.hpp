// Argument checks shared by every public function of the package.
//
// Declared types are enforced exactly: a parameter declared as str, list or
// dict refuses instances of subclasses; integers and floats accept any number
// (an integer truncates toward zero); truth values accept anything.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace zorvane::core {
namespace py = pybind11;

enum class Check {
    Any,
    Str,
    OptStr,
    Int,
    OptInt,
    Float,
    OptFloat,
    Bool,
    List,
    OptList,
    Dict,
    OptDict,
    Callable,
    OptCallable,
};

// Raises TypeError with the system's wording:
// "Argument 'x' has incorrect type (expected str, got MyStr)".
[[noreturn]] void raise_arg_type(std::string_view param, std::string_view expected, py::handle got);

// Checks (and for numbers converts) one value; returns the value to use.
py::object check_value(Check check, py::handle value, std::string_view param);

// The name used after "expected" in the TypeError for a check.
const char* expected_name(Check check);

// The annotation expression a check implies when a parameter declares none.
const char* implied_annotation(Check check);

// "Empty" as the interpreter's truth test has it: None, "", 0, [] and any
// other value whose __bool__/__len__ says false (their errors propagate).
inline bool is_empty(py::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 0;
}

// The interpreter's truth test, `bool(value)` (errors propagate).
inline bool truthy(py::handle value) {
    return !is_empty(value);
}

// Text helpers: exact-type tests and UTF-8 conversion of a str.
bool is_exact_str(py::handle value);
std::string utf8(py::handle str);

// Exact-type conveniences for values that come from outside calls.
py::str expect_str(py::handle value, std::string_view param);
py::int_ to_int(py::handle value, std::string_view param);
py::float_ to_float(py::handle value, std::string_view param);

}  // namespace zorvane::core
