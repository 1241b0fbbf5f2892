// Text assembly with the interpreter's own str.join, so the result is one
// exact str built from str pieces (C++ literals convert as UTF-8), and the
// small text tests modules share.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zorvane::core {
namespace py = pybind11;

// An interned str: found by identity in a dict whose key is interned (as
// attribute names are), and the only kind the interpreter's attribute cache
// takes.
inline py::str interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

// "".join(pieces)
inline py::str concat(const py::handle& pieces) {
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), pieces.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

// "".join((a, b, ...)) for a fixed set of pieces.
template <class... Parts>
py::str concat_of(Parts&&... parts) {
    return concat(py::make_tuple(std::forward<Parts>(parts)...));
}

// "\n".join(lines)
inline py::str join_lines(const py::handle& lines) {
    return py::str("\n").attr("join")(lines);
}

// `value == text` as Python has it (a str subclass with that text is equal;
// a failing __eq__ propagates).
inline bool text_equals(py::handle value, const char* text) {
    return py::reinterpret_borrow<py::object>(value).equal(py::str(text));
}

// An exact str holding `text` (a subclass, or any other type, is not).
inline bool is_text(py::handle value, const char* text) {
    return PyUnicode_CheckExact(value.ptr()) && text_equals(value, text);
}

// A text argument that counts as given: not None and not "" (the factories'
// rule for custom_instructions and similar optional texts).
inline bool non_empty_text(const py::object& value) {
    return !value.is_none() && py::len(value) > 0;
}

// text[start:end] for indices counted in code points (an end past the text
// stops at its end).
inline py::str substring(const py::str& text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

}  // namespace zorvane::core
