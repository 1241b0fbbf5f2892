// Text assembly with the interpreter's own str.join, so the result is one
// exact str built from str pieces (C++ literals convert as UTF-8).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zorvane::core {
namespace py = pybind11;

// "".join(pieces)
inline py::str concat(const py::handle& pieces) {
    return py::str("").attr("join")(pieces);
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

}  // namespace zorvane::core
