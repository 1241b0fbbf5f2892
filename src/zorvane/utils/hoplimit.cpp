// Default turn limits of agent runs.
//
// Every run gets an explicit limit instead of the SDK's own default: each
// turn is an LLM call, so cyclic handoffs (triage and knowledge handing back
// and forth; escalation and feedback reachable from everywhere) could run
// costs away under adversarial input; the SDK's default has changed between
// versions; and ten turns are too few for the full pipeline (triage, five
// specialists, escalation, feedback). Operators tune multi-turn runs through
// ZORVANE_HOPLIMIT; one-shot runs (validators, invokers) expect one tool call.
#include "core/core.hpp"

namespace zorvane::utils::hoplimit {
namespace {

constexpr long kDefaultHoplimit = 16;
constexpr long kOneShotHoplimit = 2;

// int(text, 10) as the interpreter does it (sign, digits, single underscores).
py::object parse_int(const py::str& text) {
    PyObject* value = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object get_default_hoplimit(core::Args& a) {
    core::Logger log(a.logger());
    py::str raw = core::env::get_or("ZORVANE_HOPLIMIT", "").attr("strip")();
    if (py::len(raw) == 0) return py::int_(kDefaultHoplimit);
    py::object value = parse_int(raw);
    if (value.is_none()) {
        log.warning("ZORVANE_HOPLIMIT=%r is not an integer \u2014 falling back to %d.", raw,
                    kDefaultHoplimit);
        return py::int_(kDefaultHoplimit);
    }
    if (value <= py::int_(0)) {
        log.warning("ZORVANE_HOPLIMIT=%d must be positive \u2014 falling back to %d.", value,
                    kDefaultHoplimit);
        return py::int_(kDefaultHoplimit);
    }
    return value;
}

const core::FunctionSpec get_default_hoplimit_spec{
    "get_default_hoplimit",
    {},
    "int",
    "Return the turn limit for multi-turn agent runs.\n\n"
    "Reads ZORVANE_HOPLIMIT on every call; an unset, empty, non-integer or\n"
    "non-positive value gives DEFAULT_HOPLIMIT (the last two with a warning)."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Turn limits passed explicitly to every agent run.\n\n"
        "Each turn calls the LLM, so cyclic handoffs could make costs run away;\n"
        "the SDK's own default has changed between versions; and its 10 turns are\n"
        "too few for the full pipeline. DEFAULT_HOPLIMIT (16) serves multi-turn\n"
        "runs and may be overridden with ZORVANE_HOPLIMIT; ONE_SHOT_HOPLIMIT (2)\n"
        "serves runs where a single tool call is expected.";
    m.logger();
    m.constant("DEFAULT_HOPLIMIT", py::int_(kDefaultHoplimit));
    m.constant("ONE_SHOT_HOPLIMIT", py::int_(kOneShotHoplimit));
    m.function(get_default_hoplimit_spec, get_default_hoplimit);
}

}  // namespace zorvane::utils::hoplimit

ZORVANE_MODULE(hoplimit, zorvane::utils::hoplimit::define)
