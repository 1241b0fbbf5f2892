// The Python objects json.loads makes, built from the events of the core's
// JSON reader (json_reader.hpp): dicts, lists, str (strict UTF-8), int,
// float (as float() reads the literal), True, False, None. Keys that repeat
// are made once per reader, as json.loads shares them. Needs the GIL.
// Header-only; not in core.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/json_reader.hpp"

namespace zorvane::core::json {
namespace py = pybind11;

// The str of a decoded text; bytes that are no UTF-8 raise UnicodeDecodeError.
inline py::object text_object(const Text& text) {
    if (text.ascii) {
        py::object out = steal(PyUnicode_New(static_cast<Py_ssize_t>(text.utf8.size()), 127));
        std::memcpy(PyUnicode_DATA(out.ptr()), text.utf8.data(), text.utf8.size());
        return out;
    }
    return steal(PyUnicode_DecodeUTF8(text.utf8.data(), static_cast<Py_ssize_t>(text.utf8.size()), nullptr));
}

// An int (under the interpreter's int max str digits limit, as int() reads
// it), or a float as float() reads the same literal.
inline py::object number_object(std::string_view literal, bool is_integer) {
    if (!is_integer) return steal(PyFloat_FromDouble(literal_value(literal)));
    if (literal.size() <= 18) {
        long long small = 0;
        std::from_chars(literal.data(), literal.data() + literal.size(), small);
        return steal(PyLong_FromLongLong(small));
    }
    const std::string digits(literal);
    return steal(PyLong_FromString(digits.c_str(), nullptr, 10));
}

// A reader's handler that builds the value; take() hands over each whole
// value made outside any container.
class PythonValues {
  public:
    bool building() const { return !open_.empty(); }
    py::object take() { return std::move(made_); }

    void null_() { add(py::none()); }
    void boolean(bool value) { add(py::bool_(value)); }
    void number(std::string_view literal, bool is_integer) { add(number_object(literal, is_integer)); }
    void string(const Text& text) { add(text_object(text)); }
    void key(const Text& text) { keys_.back() = shared_key(text); }
    void begin_object() { open(steal(PyDict_New())); }
    void begin_array() { open(steal(PyList_New(0))); }
    void end_object(size_t) { close(); }
    void end_array(size_t) { close(); }

  private:
    void add(py::object value) {
        if (open_.empty()) {
            made_ = std::move(value);
        } else if (PyList_CheckExact(open_.back().ptr())) {
            if (PyList_Append(open_.back().ptr(), value.ptr()) != 0) throw py::error_already_set();
        } else if (PyDict_SetItem(open_.back().ptr(), keys_.back().ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    void open(py::object container) {
        add(container);
        open_.push_back(std::move(container));
        keys_.emplace_back();
    }
    void close() {
        open_.pop_back();
        keys_.pop_back();
    }
    // A key that is a view into the document is made once.
    py::object shared_key(const Text& text) {
        if (!text.stable) return text_object(text);
        auto found = shared_.find(text.utf8);
        if (found != shared_.end()) return found->second;
        py::object key = text_object(text);
        shared_.emplace(text.utf8, key);
        return key;
    }

    std::vector<py::object> open_;
    std::vector<py::object> keys_;
    py::object made_;
    std::unordered_map<std::string_view, py::object> shared_;
};

}  // namespace zorvane::core::json
