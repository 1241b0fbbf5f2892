// The running interpreter's limits for the native JSON reader.
#include "core/json_reader.hpp"

#include <Python.h>

#include <algorithm>

namespace zorvane::core::json {
namespace {

// The frames json.loads takes before its scanner opens the first container
// (loads, decode, raw_decode, the scanner's call: three to six, depending
// on the interpreter), with room to spare: a document this close to the
// limit goes to json.loads, which then gives its own answer.
constexpr long kCallMargin = 16;

// Where the interpreter keeps no count to read (its limit is the C stack
// itself), a depth any thread's stack takes.
constexpr long kUnknownBudget = 200;

// How many more containers json.loads could open from here before raising
// RecursionError: it counts each one with Py_EnterRecursiveCall.
long recursion_budget() {
    PyThreadState* t = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030E0000
    (void)t;
    return kUnknownBudget;
#elif PY_VERSION_HEX >= 0x030C0000
    return t->c_recursion_remaining;  // from 3.12 the C calls have a count of their own
#elif PY_VERSION_HEX >= 0x030B0000
    return t->recursion_remaining;
#else
    return Py_GetRecursionLimit() - t->recursion_depth;
#endif
}

// sys.get_int_max_str_digits(): 0 for no limit (as on interpreters without it).
size_t int_max_str_digits() {
    PyObject* get = PySys_GetObject("get_int_max_str_digits");  // borrowed
    if (get == nullptr) return 0;
    PyObject* value = PyObject_CallNoArgs(get);
    if (value == nullptr) {
        PyErr_Clear();
        return 1;  // unknown: every integer of more than one digit goes to json.loads
    }
    const long long digits = PyLong_AsLongLong(value);
    Py_DECREF(value);
    if (digits < 0) {
        PyErr_Clear();
        return 1;
    }
    return static_cast<size_t>(digits);
}

}  // namespace

Limits interpreter_limits() {
    Limits limits;
    limits.depth = static_cast<size_t>(std::max(0L, recursion_budget() - kCallMargin));
    limits.int_digits = int_max_str_digits();
    return limits;
}

}  // namespace zorvane::core::json
