// Structured verdicts of sub-agents: the base record every fan-out agent
// emits, and the function by which an agent declares its own record with
// extra typed fields. Kept apart from the metadata module so that code that
// only needs the record type does not load the output-schema allow-list.
#include "core/core.hpp"

#include <string>

namespace zorvane::multiagent::signal {
namespace {

using core::Check;

// The field annotations are texts: pydantic resolves them in this module's
// namespace when the class is built, as it would under postponed annotations.
const std::vector<core::Field> kSignalFields{
    {"agent_name", "str"},
    {"verdict", "VerdictLiteral"},
    {"confidence", "int", "Field(ge=0, le=100)"},
    {"reasoning", "str"},
    {"metadata", "Dict[str, Any]", "Field(default_factory=dict)"},
};

// `name, spec = item` with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject* iterator = PyObject_GetIter(item.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(item.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::iterator it = py::reinterpret_steal<py::iterator>(iterator);
    py::object values[2];
    int got = 0;
    for (; got < 2; ++got) {
        PyObject* next = PyIter_Next(it.ptr());
        if (next == nullptr) break;
        values[got] = py::reinterpret_steal<py::object>(next);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (got < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
        throw py::error_already_set();
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {values[0], values[1]};
}

// A tuple is create_model's own (type, default) shape; a bare type is a
// required field of that type.
py::object normalise_spec(const py::object& spec) {
    if (PyTuple_Check(spec.ptr())) return spec;
    return py::make_tuple(spec, py::ellipsis());
}

// The TypeError the interpreter raises for `f(..., __base__=X, **{"__base__": ...})`.
[[noreturn]] void raise_base_given_twice(const py::object& create_model) {
    py::str where =
        py::str("{}.{}").format(create_model.attr("__module__"), create_model.attr("__qualname__"));
    core::raise(PyExc_TypeError,
                py::str("{}() got multiple values for keyword argument '__base__'").format(where));
}

py::object signal_subclass(core::Args& a) {
    py::str name = a.str("name");
    py::object extra_fields = a["extra_fields"];
    // An exact dict's items() is the dict's own; anything else answers for itself.
    py::dict fields;
    for (py::handle item : py::iter(extra_fields.attr("items")())) {
        auto [field_name, spec] = unpack_pair(item);
        fields[field_name] = normalise_spec(spec);
    }
    py::object create_model = a.late("create_model");
    py::dict kw;
    kw["__base__"] = a.late("AgentSignal");
    // create_model names the caller's module as the class's home; a call from
    // native code has no caller frame of its own, so name this module (a field
    // called __module__ still overrides it, as in a call from Python).
    kw["__module__"] = a.globals()["__name__"];
    for (auto entry : fields) {
        // What the interpreter refuses when it spreads a mapping into keywords.
        if (!PyUnicode_Check(entry.first.ptr()))
            core::raise(PyExc_TypeError, py::str("keywords must be strings"));
        if (py::str("__base__").equal(entry.first)) raise_base_given_twice(create_model);
        kw[entry.first] = entry.second;
    }
    return create_model(name, **kw);
}

const core::FunctionSpec signal_subclass_spec{
    "signal_subclass",
    {{"name", Check::Str, "str"}, {"extra_fields", Check::Any, "Mapping[str, FieldSpec]"}},
    "Type[AgentSignal]",
    "Return a new AgentSignal subclass named *name* with extra typed fields.\n\n"
    "*extra_fields* maps a field name to a bare type (a required field) or to\n"
    "a (type, default) pair, as pydantic's create_model takes it; the new\n"
    "fields follow the five base fields in the order the mapping yields them.",
};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Structured sub-agent verdicts: AgentSignal and signal_subclass.\n\n"
        "Every fan-out agent of a parallel network is meant to answer with an\n"
        "AgentSignal (or a subclass), so a coordinator can reason uniformly over\n"
        "its verdict and confidence.";
    for (const char* name : {"Any", "Dict", "Literal", "Mapping", "Tuple", "Type", "Union"})
        m.import_from("typing", name);
    for (const char* name : {"BaseModel", "Field", "create_model"}) m.import_from("pydantic", name);

    m.constant("VerdictLiteral", m.eval("Literal['approve', 'reject', 'neutral', 'escalate']"));
    m.constant("AgentSignal", core::model(m, "AgentSignal", kSignalFields,
                                          "The base record of a structured sub-agent verdict.\n\n"
                                          "agent_name mirrors the emitting agent's name; verdict is one of\n"
                                          "approve, reject, neutral, escalate; confidence is a whole number\n"
                                          "from 0 to 100; reasoning is free text; metadata holds extras."));
    m.constant("FieldSpec", m.eval("Union[Type[Any], Tuple[Type[Any], Any]]"));
    m.function(signal_subclass_spec, signal_subclass);
}

}  // namespace zorvane::multiagent::signal

ZORVANE_MODULE(signal, zorvane::multiagent::signal::define)
