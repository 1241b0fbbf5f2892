// Side-car metadata of agents, and the resolution of output-schema paths.
//
// Configuration files name an agent's output schema by a dotted path, so
// resolving it imports code. No module is imported for a schema unless its
// path lies under a prefix of the allow-list (taken from the environment at
// every use) or the operator has switched the check off.
#include "core/core.hpp"

namespace zorvane::multiagent::metadata {
namespace {

using core::Check;

constexpr const char* kDefaultPrefix = "client_resources.";

// An unset variable reads as the empty string, so callers treat unset and empty alike.
py::str env_text(const py::object& name) {
    return core::import_attr("os", "environ").attr("get")(name, "");
}

py::object allowed_output_schema_prefixes(core::Args& a) {
    // Blank pieces are dropped after trimming, so stray commas and spaces do no harm: " a.b. ,
    // ,c." gives ["a.b.", "c."]. Without that, an empty piece would become a prefix that every
    // path starts with.
    py::str raw = env_text(a.late("_OUTPUT_SCHEMA_PREFIX_ENV")).attr("strip")();
    py::list prefixes;
    if (py::len(raw) > 0) {
        for (py::handle piece : raw.attr("split")(",")) {
            py::str prefix = piece.attr("strip")();
            if (py::len(prefix) > 0) prefixes.append(prefix);
        }
    }
    // The default joins only when no piece survived, so an unset variable and a value such as " ,
    // " both give it, while a single valid entry replaces it. The returned list therefore has at
    // least one entry.
    if (py::len(prefixes) == 0) prefixes.append(a.late("_DEFAULT_OUTPUT_SCHEMA_PREFIX"));
    return prefixes;
}

py::object allow_any_via_env(core::Args& a) {
    // Trimmed and lower-cased first, so " TRUE " counts as a yes. Any other text, "on" included,
    // leaves the check in force.
    py::str value = env_text(a.late("_ALLOW_ANY_ENV")).attr("strip")().attr("lower")();
    for (const char* word : {"1", "true", "yes"})
        if (value.equal(py::str(word))) return py::bool_(true);
    return py::bool_(false);
}

// An entry admits the path itself less trailing dots, and every path that
// starts with it; no dot boundary is required, so an entry should end with one.
bool entry_admits(const py::str& path, py::handle entry) {
    // With the entry "client_resources.", this line admits the bare "client_resources" and the
    // next one admits "client_resources.forms.Answer"; "client_resources_x.Answer" meets neither.
    if (path.equal(entry.attr("rstrip")("."))) return true;
    return py::bool_(path.attr("startswith")(entry));
}

py::object is_dotted_path_allowed(core::Args& a) {
    py::str path = a.str("dotted_path");
    // An empty path is refused before the entries are looked at, so even a "*" entry does not
    // admit it.
    if (py::len(path) == 0) return py::bool_(false);
    // None means the active allow-list, read now; an empty list is taken as it stands and admits
    // nothing.
    py::object prefixes = a.is_none("prefixes") ? a.late("_allowed_output_schema_prefixes")() : a["prefixes"];
    // A "*" entry is a wildcard only here, as a whole entry. The prefix test below would take the
    // star literally, so something like "a.*" admits no ordinary path under "a.".
    for (py::handle entry : prefixes)
        if (py::str("*").equal(entry)) return py::bool_(true);
    for (py::handle entry : prefixes)
        if (entry_admits(path, entry)) return py::bool_(true);
    return py::bool_(false);
}

py::object check_output_schema_allowed(core::Args& a) {
    py::str path = a.str("dotted_path");
    // The switch is consulted first, and when it is on the path is not looked at: an empty or
    // dotless one passes here, though resolve_output_schema would still refuse it.
    if (core::is_empty(a.late("_allow_any_via_env")())) {
        if (!core::is_empty(a.late("_is_dotted_path_allowed")(path))) return py::none();
        // Sorted for the message alone, so that its text does not depend on the order of entries
        // in the environment; matching uses the unsorted list.
        py::list sorted =
            py::module_::import("builtins").attr("sorted")(a.late("_allowed_output_schema_prefixes")());
        core::raise(a.late("OutputSchemaNotAllowedError"),
                    core::concat_of("output_schema ", py::repr(path),
                                    " is not allowed by the configured allowlist (allowed prefixes: [",
                                    py::str(", ").attr("join")(sorted), "]). Set ", a.late("_ALLOW_ANY_ENV"),
                                    "=1 to bypass."));
    }
    return py::none();
}

// Takes the list that the failed check used instead of reading the environment again, so the
// message shows the prefixes that decided the refusal.
[[noreturn]] void raise_outside_allowlist(core::Args& a, const py::str& path, const py::object& prefixes) {
    core::raise(a.late("OutputSchemaNotAllowedError"),
                core::concat_of("output_schema=", py::repr(path), " is outside the allowlist prefixes ",
                                py::repr(prefixes), ". Either move the class under an allowed prefix, set ",
                                a.late("_OUTPUT_SCHEMA_PREFIX_ENV"),
                                " with a comma-separated list of additional prefixes, or set ",
                                a.late("_ALLOW_ANY_ENV"),
                                "=1 to disable the check entirely (NOT recommended in production)."));
}

// Importing runs the module's top-level code, so call this only once the path has passed the
// allow-list or the check is switched off.
py::object import_schema_module(const py::str& module_path, const py::str& path) {
    try {
        return core::import_attr("importlib", "import_module")(module_path);
    } catch (py::error_already_set& e) {
        // Only ImportError and its subclasses, such as ModuleNotFoundError, get the clearer
        // message. Anything else the module raises while loading, a SyntaxError for instance,
        // leaves unchanged. An ImportError from a nested import inside the module is caught here
        // too, which is why the cause's own text is part of the message.
        if (!e.matches(PyExc_ImportError)) throw;
        py::object cause = core::current_exception();
        core::raise_from(PyExc_ImportError,
                         core::concat_of("Could not import module ", py::repr(module_path),
                                         " for output_schema=", py::repr(path), ": ", py::str(cause),
                                         ". Verify the module is on PYTHONPATH and the spelling is correct."),
                         cause);
    }
}

// Runs in a fixed order: shape of the path, allow-list, import, lookup of the class, test of its
// type. The first two must stay ahead of the import, since they decide whether foreign code runs
// at all.
py::object resolve_output_schema(core::Args& a) {
    py::str path = a.str("dotted_path");
    // The dot is required even when the allow-list is switched off, because the split below needs
    // a module part and a class part.
    if (py::len(path) == 0 || !path.contains(".")) {
        core::raise(a.late("OutputSchemaNotAllowedError"),
                    core::concat_of("output_schema=", py::repr(path),
                                    " is not a valid dotted path (expected at least 'module.ClassName')."));
    }
    // Read once and used for both the check and the error text, so the two cannot disagree if the
    // environment changes in between.
    py::object prefixes = a.late("_allowed_output_schema_prefixes")();
    if (core::is_empty(a.late("_allow_any_via_env")()) &&
        core::is_empty(a.late("_is_dotted_path_allowed")(path, prefixes)))
        raise_outside_allowlist(a, path, prefixes);

    // Splits at the last dot: "client_resources.forms.Answer" gives the module
    // "client_resources.forms" and the class "Answer". A class nested in another cannot be named
    // this way, because its outer class would be taken for a module.
    py::tuple parts = path.attr("rpartition")(".");
    py::str module_path = parts[0], class_name = parts[2];
    py::object module = import_schema_module(module_path, path);
    // A name that is absent and a name bound to None are reported alike, as a class not found.
    py::object found = core::getattr_or(module, class_name, py::none());
    if (found.is_none()) {
        core::raise(PyExc_AttributeError,
                    core::concat_of("output_schema=", py::repr(path), ": class ", py::repr(class_name),
                                    " not found in module ", py::repr(module_path), "."));
    }
    // The type test comes first because a subclass test on something that is not a class raises an
    // error of its own. PyObject_IsSubclass returns 1 for yes, 0 for no and -1 with an exception
    // set, hence the comparison with 1. BaseModel itself passes, being a subclass of itself.
    if (!PyType_Check(found.ptr()) || PyObject_IsSubclass(found.ptr(), a.late("BaseModel").ptr()) != 1) {
        // Covers the -1 case: the pending exception is passed on instead of being overwritten by
        // the TypeError below.
        if (PyErr_Occurred()) throw py::error_already_set();
        core::raise(PyExc_TypeError,
                    core::concat_of("output_schema=", py::repr(path), " resolved to ", py::repr(found),
                                    " which is not a pydantic.BaseModel subclass."));
    }
    return found;
}

const core::FunctionSpec allowed_prefixes_spec{
    "_allowed_output_schema_prefixes",
    {},
    "List[str]",
    "The active allow-list: ZORVANE_OUTPUT_SCHEMA_PREFIX split at commas, or the default."};
const core::FunctionSpec allow_any_spec{
    "_allow_any_via_env", {}, "bool", "True when ZORVANE_ALLOW_ANY_OUTPUT_SCHEMA is 1, true or yes."};
// The default None stands for the active allow-list, which is how check_output_schema_allowed
// calls it; resolve_output_schema passes its own list.
const core::FunctionSpec is_allowed_spec{
    "_is_dotted_path_allowed",
    {{"dotted_path", Check::Str, "str"}, {"prefixes", Check::OptList, "Optional[List[str]]", "None"}},
    "bool",
    "True when *dotted_path* matches *prefixes* (the active allow-list when None)."};
const core::FunctionSpec check_allowed_spec{
    "check_output_schema_allowed",
    {{"dotted_path", Check::Str, "str"}},
    "None",
    "Raise OutputSchemaNotAllowedError unless *dotted_path* is allowed; imports nothing."};
const core::FunctionSpec resolve_spec{
    "resolve_output_schema",
    {{"dotted_path", Check::Str, "str"}},
    "Type[BaseModel]",
    "Return the pydantic model class named by *dotted_path* ('module.ClassName').\n\n"
    "The path is checked against the allow-list before anything is imported."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Side-car agent metadata and output-schema resolution behind an allow-list.\n\n"
        "ZORVANE_OUTPUT_SCHEMA_PREFIX (comma-separated prefixes, default\n"
        "'client_resources.') replaces the allow-list; ZORVANE_ALLOW_ANY_OUTPUT_SCHEMA=1\n"
        "switches it off. Both are read afresh at every call.";
    for (const char* name : {"List", "Optional", "Type"}) m.import_from("typing", name);
    m.import_from("dataclasses", "field");
    // resolve_output_schema looks this class up by name in the module, so the binding has to stay
    // even though nothing else here mentions it.
    m.import_from("pydantic", "BaseModel");

    // The list fields use a default factory so that each instance gets a list of its own;
    // dataclasses refuse a plain list as a default.
    m.constant("AgentMetadata",
               core::dataclass(m, "AgentMetadata",
                               {{"exposed_to_user", "bool", "True"},
                                {"can_call", "List[str]", "field(default_factory=list)"},
                                {"output_schema", "Optional[str]", "None"},
                                {"builtin_tools", "List[str]", "field(default_factory=list)"}},
                               "Side-car metadata of one agent, kept by a network under the agent's name.\n\n"
                               "exposed_to_user: whether the triage agent may route users to it;\n"
                               "can_call: agents it may invoke (empty: the handoff graph governs);\n"
                               "output_schema: dotted path of its pydantic answer record, or None;\n"
                               "builtin_tools: multi-agent built-in tools to bind (\"call_agent\")."));
    // Calls Python's three-argument type() to create the class. Deriving from RuntimeError means
    // that handlers for RuntimeError catch it as well.
    py::object error =
        py::module_::import("builtins")
            .attr("type")("OutputSchemaNotAllowedError",
                          py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)),
                          py::dict(py::arg("__doc__") = "An output-schema path outside the "
                                                        "allow-list, or not a dotted path."));
    core::place_class(m, error, "OutputSchemaNotAllowedError");
    m.constant("OutputSchemaNotAllowedError", error);

    // The functions read the variable names and the default prefix from these module constants.
    // The docstrings above spell the same names out, so a rename has to be made in both places.
    m.constant("_OUTPUT_SCHEMA_PREFIX_ENV", py::str("ZORVANE_OUTPUT_SCHEMA_PREFIX"));
    m.constant("_ALLOW_ANY_ENV", py::str("ZORVANE_ALLOW_ANY_OUTPUT_SCHEMA"));
    m.constant("_DEFAULT_OUTPUT_SCHEMA_PREFIX", py::str(kDefaultPrefix));

    m.function(allowed_prefixes_spec, allowed_output_schema_prefixes);
    m.function(allow_any_spec, allow_any_via_env);
    m.function(is_allowed_spec, is_dotted_path_allowed);
    m.function(check_allowed_spec, check_output_schema_allowed);
    m.function(resolve_spec, resolve_output_schema);
}

}  // namespace zorvane::multiagent::metadata

ZORVANE_MODULE(metadata, zorvane::multiagent::metadata::define)
