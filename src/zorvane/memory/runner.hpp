// What the three source files of zorvane.memory.runner share.
#pragma once

#include "core/core.hpp"

namespace zorvane::memory::runner {

// Module attribute: a ContextVar naming, during a run_with_history turn, the
// full input it hands to run_with_memory and how many of its messages are
// replayed history, so that the turn saves only what is new.
inline constexpr const char* kHistoryTurnAttr = "_history_turn";

// A new list with the elements of `list` from `start` on (a shallow copy).
inline py::list copy_list(py::handle list, Py_ssize_t start = 0) {
    PyObject* copy = PyList_GetSlice(list.ptr(), start, PY_SSIZE_T_MAX);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// {"role": role, "content": content}
inline py::dict chat_message(const char* role, const py::object& content) {
    py::dict message;
    message["role"] = role;
    message["content"] = content;
    return message;
}

void define_hooks(core::Module& m);
void define_history(core::Module& m);

}  // namespace zorvane::memory::runner
