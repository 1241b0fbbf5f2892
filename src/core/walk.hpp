// Python's own `for` over a list, a tuple or a dict, for native loops whose
// body may run Python code (an attribute read, a `.get()`, a property, an
// `__eq__`, another thread while the GIL is released).
//
// pybind11's iterators over py::list and py::tuple keep the item array and
// its end from the start, and hand out borrowed items; its dict iterator
// hands out PyDict_Next's borrowed entries. A body that changes the
// container makes them read freed memory. These walk as the interpreter's
// iterators do: a list by index, re-reading its size at every step (items
// appended meanwhile are visited, a cleared list ends the walk), a dict
// raising RuntimeError once its size changed; each item is held by a new
// reference while the body runs. Header-only.
//
//   for (py::handle s : core::each(suggestions)) ...
//   for (auto [key, value] : core::each_entry(bucket)) ...
//
// A container that only the walking code holds (a fresh copy) may still be
// walked with pybind11's iterators.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zorvane::core {
namespace py = pybind11;

// A list or a tuple, by index.
class Each {
  public:
    struct End {};

    class Iterator {
      public:
        explicit Iterator(py::handle seq) : seq_(seq) {}
        bool operator!=(End) const { return index_ < PySequence_Fast_GET_SIZE(seq_.ptr()); }
        py::handle operator*() {
            current_ = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq_.ptr(), index_));
            return current_;
        }
        Iterator& operator++() {
            ++index_;
            return *this;
        }

      private:
        py::handle seq_;
        Py_ssize_t index_ = 0;
        py::object current_;
    };

    explicit Each(py::object seq) : seq_(std::move(seq)) {}
    Iterator begin() const { return Iterator(seq_); }
    End end() const { return {}; }

  private:
    py::object seq_;  // keeps the container alive for the whole walk
};

inline Each each(const py::list& list) {
    return Each(list);
}
inline Each each(const py::tuple& tuple) {
    return Each(tuple);
}
// Any iterable as PySequence_Fast takes it: a list or a tuple is walked as it
// is, anything else is first copied into a new list (TypeError `message`
// for a value that is not iterable).
inline Each each_fast(const py::handle& iterable, const char* message) {
    PyObject* fast = PySequence_Fast(iterable.ptr(), message);
    if (fast == nullptr) throw py::error_already_set();
    return Each(py::reinterpret_steal<py::object>(fast));
}

// A dict's (key, value) entries, in order.
class EachEntry {
  public:
    struct End {};

    class Iterator {
      public:
        explicit Iterator(py::handle dict) : dict_(dict), size_(PyDict_GET_SIZE(dict.ptr())) { fetch(); }
        bool operator!=(End) const { return static_cast<bool>(key_); }
        std::pair<py::handle, py::handle> operator*() const { return {key_, value_}; }
        Iterator& operator++() {
            fetch();
            return *this;
        }

      private:
        // The interpreter's dict iterator's checks, with its texts.
        void fetch() {
            if (PyDict_GET_SIZE(dict_.ptr()) != size_) fail("dictionary changed size during iteration");
            PyObject *key = nullptr, *value = nullptr;
            if (!PyDict_Next(dict_.ptr(), &pos_, &key, &value)) {
                key_ = value_ = py::object();
                return;
            }
            if (++seen_ > size_) fail("dictionary keys changed during iteration");
            key_ = py::reinterpret_borrow<py::object>(key);
            value_ = py::reinterpret_borrow<py::object>(value);
        }
        [[noreturn]] void fail(const char* text) {
            key_ = value_ = py::object();
            PyErr_SetString(PyExc_RuntimeError, text);
            throw py::error_already_set();
        }

        py::handle dict_;
        Py_ssize_t size_;
        Py_ssize_t pos_ = 0;
        Py_ssize_t seen_ = 0;
        py::object key_, value_;
    };

    explicit EachEntry(py::dict dict) : dict_(std::move(dict)) {}
    Iterator begin() const { return Iterator(dict_); }
    End end() const { return {}; }

  private:
    py::dict dict_;
};

inline EachEntry each_entry(const py::dict& dict) {
    return EachEntry(dict);
}

}  // namespace zorvane::core
