/*
 * Checks Python arguments and turns them into the objects to use, raising TypeError with the
 * parameter's name when the type does not fit. check_value is the dispatcher: it lets None through
 * for the Opt kinds, then tests the exact type or passes numbers to to_int_object and
 * to_float_object. expect_str, to_int and to_float do the same work for one fixed type and return
 * a typed pybind11 object. Failures leave as py::error_already_set with a Python error behind
 * them, so the GIL must be held throughout.
 */
#include "core/args.hpp"

namespace zorvane::core {

void raise_arg_type(std::string_view param, std::string_view expected, py::handle got) {
    // A string_view need not end in NUL, while %s reads up to one, so both are copied first.
    const std::string p(param), e(expected);
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 p.c_str(), e.c_str(), Py_TYPE(got.ptr())->tp_name);
    // The constructor picks up the pending Python error, so PyErr_Format has to run before it.
    throw py::error_already_set();
}

bool is_exact_str(py::handle value) {
    return PyUnicode_CheckExact(value.ptr());
}

std::string utf8(py::handle str) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it is copied out below; passing the size keeps
    // embedded NULs. A lone surrogate cannot be encoded and raises here.
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

namespace {

// Any real number: int, float, bool, Fraction, Decimal, NumPy scalars.
// Strings and bytes are refused although some of them define __int__ paths.
bool is_number(py::handle v) {
    PyObject* o = v.ptr();
    // Without this test PyNumber_Long would parse text, and "12" would pass as 12.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    if (PyComplex_Check(o)) return false;
    return PyNumber_Check(o) != 0;
}

py::object to_int_object(py::handle v, std::string_view param) {
    // An exact int is returned as it is. A bool is a subclass, so it goes on to the conversion and
    // True becomes 1.
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!is_number(v)) raise_arg_type(param, "int", v);
    PyObject* r = PyNumber_Long(v.ptr());  // truncates toward zero like int()
    // A NaN or an infinity passes is_number but has no integer value; the interpreter's own error
    // propagates.
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object to_float_object(py::handle v, std::string_view param) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!is_number(v)) raise_arg_type(param, "float", v);
    PyObject* r = PyNumber_Float(v.ptr());
    // An int too large for a double ends here with OverflowError.
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A new Opt kind must be listed here too, or check_value would put None through its type test.
bool optional(Check c) {
    switch (c) {
        case Check::OptStr:
        case Check::OptInt:
        case Check::OptFloat:
        case Check::OptList:
        case Check::OptDict:
        case Check::OptCallable:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Plain and Opt kinds share a name, so the message names the wanted type and does not mention
// None.
const char* expected_name(Check check) {
    switch (check) {
        case Check::Str:
        case Check::OptStr:
            return "str";
        case Check::Int:
        case Check::OptInt:
            return "int";
        case Check::Float:
        case Check::OptFloat:
            return "float";
        case Check::List:
        case Check::OptList:
            return "list";
        case Check::Dict:
        case Check::OptDict:
            return "dict";
        case Check::Callable:
        case Check::OptCallable:
            return "callable";
        case Check::Bool:
            return "bool";
        case Check::Any:
            break;
    }
    return "object";
}

// Keeps the Optional that expected_name drops.
const char* implied_annotation(Check check) {
    switch (check) {
        case Check::Str:
            return "str";
        case Check::OptStr:
            return "Optional[str]";
        case Check::Int:
            return "int";
        case Check::OptInt:
            return "Optional[int]";
        case Check::Float:
            return "float";
        case Check::OptFloat:
            return "Optional[float]";
        case Check::Bool:
            return "bool";
        case Check::List:
            return "list";
        case Check::OptList:
            return "Optional[list]";
        case Check::Dict:
            return "dict";
        case Check::OptDict:
            return "Optional[dict]";
        case Check::Callable:
            return "Callable";
        case Check::OptCallable:
            return "Optional[Callable]";
        case Check::Any:
            return "Any";
    }
    return "Any";
}

py::object check_value(Check check, py::handle value, std::string_view param) {
    // Settled before the switch, so each Opt case can share the code of its plain kind. Bool is
    // not among them: None becomes False there.
    if (optional(check) && value.is_none()) return py::none();
    PyObject* o = value.ptr();
    switch (check) {
        case Check::Any:
            break;
        case Check::Str:
        case Check::OptStr:
            if (!PyUnicode_CheckExact(o)) raise_arg_type(param, "str", value);
            break;
        case Check::Int:
        case Check::OptInt:
            return to_int_object(value, param);
        case Check::Float:
        case Check::OptFloat:
            return to_float_object(value, param);
        case Check::Bool: {
            // __bool__ or __len__ may raise, which is reported as -1.
            int truth = PyObject_IsTrue(o);
            if (truth < 0) throw py::error_already_set();
            return py::bool_(truth != 0);
        }
        case Check::List:
        case Check::OptList:
            if (!PyList_CheckExact(o)) raise_arg_type(param, "list", value);
            break;
        case Check::Dict:
        case Check::OptDict:
            if (!PyDict_CheckExact(o)) raise_arg_type(param, "dict", value);
            break;
        case Check::Callable:
        case Check::OptCallable:
            if (!PyCallable_Check(o)) raise_arg_type(param, "callable", value);
            break;
    }
    // The caller's own object with one more reference: a list or dict is not copied, so later
    // changes to it are seen on both sides.
    return py::reinterpret_borrow<py::object>(value);
}

py::str expect_str(py::handle value, std::string_view param) {
    if (!PyUnicode_CheckExact(value.ptr())) raise_arg_type(param, "str", value);
    return py::reinterpret_borrow<py::str>(value);
}

py::int_ to_int(py::handle value, std::string_view param) {
    // Takes its own reference before the temporary returned by to_int_object gives up its one.
    return py::reinterpret_borrow<py::int_>(to_int_object(value, param));
}

py::float_ to_float(py::handle value, std::string_view param) {
    return py::reinterpret_borrow<py::float_>(to_float_object(value, param));
}

}  // namespace zorvane::core
