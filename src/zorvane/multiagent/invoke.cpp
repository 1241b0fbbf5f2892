// Invocation of one sub-agent in isolation: the agent sees exactly one user
// message (its payload as JSON text), its answer is validated against the
// output schema its metadata declares (one retry), and the result is recorded
// in the caller's side-car state. The caller's history and user context are
// never touched. Tracing through brindle_trace is optional and best effort.
#include "core/checked_exception.hpp"
#include "core/core.hpp"
#include "core/imports.hpp"

namespace zorvane::multiagent::invoke {
namespace {

using core::Check;
using core::Kind;

constexpr int kAttempts = 2;

// What one invocation hands to each of its runs.
struct Invocation {
    py::dict globals;
    py::object agent_name;
    py::object parent_state;
    py::object runner_agent;
    py::list messages;
    py::object hoplimit;  // None: the SDK's own turn limit

    auto python_objects() {
        return std::tie(globals, agent_name, parent_state, runner_agent, messages, hoplimit);
    }
};

core::Logger logger_of(const py::dict& globals) {
    return core::Logger(core::late(globals, "logger"));
}

// The awaitable of one untraced run; the turn limit goes by keyword and only
// when one is set, so a replacement taking (agent, messages) keeps working.
py::object start_runner(const Invocation& inv) {
    py::object runner_run = core::late(inv.globals, "_runner_run");
    if (inv.hoplimit.is_none()) return runner_run(inv.runner_agent, inv.messages);
    return runner_run(inv.runner_agent, inv.messages, py::arg("hoplimit") = inv.hoplimit);
}

// One run's span, once open, and what the run gave, kept in the run's frame
// where the cycle collector sees them (a span may well refer to the task).
struct TracedRun {
    Invocation inv;
    py::object span, exit, result, failure;

    auto python_objects() { return std::tie(inv, span, exit, result, failure); }
};

// Starts opening the run's span and gives its __aenter__ awaitable, or a null
// object for no span: no callable start_span, or a span that is no async
// context manager.
py::object begin_span(TracedRun& run, const py::object& tracer) {
    py::object start_span = core::getattr_or(tracer, "start_span", py::none());
    if (!PyCallable_Check(start_span.ptr())) return py::object();
    py::str name = core::concat_of("invoke_agent:", py::str(run.inv.agent_name));
    py::object span = start_span(py::arg("name") = name,
                                 py::arg("parent_call_id") = run.inv.parent_state.attr("parent_call_id"));
    py::object enter = core::getattr_or(span, "__aenter__");
    if (!enter) return py::object();
    run.exit = span.attr("__aexit__");
    run.span = span;
    return enter();
}

// Closes the span; an ordinary error of the close is logged at WARNING and
// does not replace what the run gave.
core::Coro close_span(py::dict globals, py::object exit, py::object failure) {
    try {
        if (failure)
            co_await core::await_(exit(py::type::of(failure), failure, failure.attr("__traceback__")));
        else
            co_await core::await_(exit(py::none(), py::none(), py::none()));
    } catch (...) {
        core::rethrow_unless_ordinary();
        logger_of(globals).warning("brindle_trace span could not be closed: %s", core::current_exception());
    }
    co_return py::none();
}

// One SDK run, inside a span when the tracing client is there. The span is
// opened before anything runs, so an ordinary error while opening it (logged
// at DEBUG) falls back to an untraced run that repeats nothing. A run that
// has started is never repeated: its tools may have acted and its model calls
// cost money. Its error goes through once the span is closed, whatever the
// span answers; its result is kept even when closing the span fails.
core::Coro run_once(TracedRun run) {
    if (py::object tracer = core::late(run.inv.globals, "_brindle_trace"); !tracer.is_none()) {
        try {
            if (py::object entering = begin_span(run, tracer)) co_await core::await_(std::move(entering));
        } catch (...) {
            core::rethrow_unless_ordinary();
            run.span = run.exit = py::object();
            logger_of(run.inv.globals)
                .debug("brindle_trace integration skipped: %s", core::current_exception());
        }
    }
    if (!run.span) co_return co_await core::await_(start_runner(run.inv));

    try {
        run.result = co_await core::await_(start_runner(run.inv));
    } catch (py::error_already_set& e) {
        // Any class: the span sees a cancellation too. A frame being closed
        // cannot await the span's exit, so GeneratorExit leaves at once.
        if (e.matches(PyExc_GeneratorExit)) throw;
        run.failure = core::current_exception();
    }
    co_await core::await_(
        core::start(close_span(run.inv.globals, run.exit, run.failure), "invoke_agent.<locals>._close_span"));
    if (run.failure) core::raise_instance(run.failure);
    co_return run.result;
}

// One attempt's awaitable. Without the tracing client it is the runner's own,
// which run_once would await at once: no frame of its own.
py::object run_once_coroutine(const Invocation& inv) {
    if (core::late(inv.globals, "_brindle_trace").is_none()) return start_runner(inv);
    return core::start(run_once(TracedRun{inv, {}, {}, {}, {}}), "invoke_agent.<locals>._run_once");
}

py::object final_output_of(const py::object& result) {
    py::object output = core::getattr_or(result, "final_output");
    return output ? output : result;
}

py::object as_text(const py::object& value) {
    return PyUnicode_Check(value.ptr()) ? value : py::object(py::str(value));
}

void record(const Invocation& inv, const py::object& answer) {
    inv.parent_state.attr("agent_calls")[inv.agent_name] = answer;
}

// The error's agent_name is exactly text: a name of a text subclass (a str
// enum member) gives its plain text value, any other object its text form.
py::str plain_text(const py::object& name) {
    if (!PyUnicode_Check(name.ptr())) return py::str(name);
    PyObject* text = PyUnicode_FromObject(name.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

[[noreturn]] void raise_schema_failure(const Invocation& inv, const py::object& schema_path,
                                       const py::object& last_error) {
    py::str message =
        core::concat_of("invoke_agent(", py::repr(inv.agent_name), "): output failed validation against ",
                        py::repr(schema_path), " on both attempts. Last error: ", py::str(last_error));
    py::object error = core::late(inv.globals, "AgentOutputSchemaError")(
        message, py::arg("agent_name") = plain_text(inv.agent_name),
        py::arg("schema_path") = core::is_empty(schema_path) ? py::str("") : py::str(schema_path),
        py::arg("last_error") = last_error);
    PyException_SetCause(error.ptr(), last_error.inc_ref().ptr());  // steals the new reference
    core::raise_instance(error);
}

// Validates one output; a ValidationError (kept in `last_error`) gives a null
// record, any other error goes through.
py::object validate(const Invocation& inv, const py::object& output, const py::object& schema_cls,
                    py::object& last_error) {
    try {
        return core::late(inv.globals, "_coerce_to_schema")(output, schema_cls);
    } catch (py::error_already_set& e) {
        if (!e.matches(core::late(inv.globals, "ValidationError"))) throw;
        last_error = core::current_exception();
        return py::object();
    }
}

// The output type handed to the SDK: the schema class itself, unless the SDK
// refuses it as a strict JSON schema (AgentSignal's open metadata mapping is
// one such case), which would fail every run; then the SDK's own wrapper of
// the class with the strict schema switched off, which still returns
// instances of the class.
py::object probe_output_type(const py::object& schema_cls) {
    py::object output_schema, user_error;
    try {
        output_schema = core::from_import("agents", "AgentOutputSchema");
        user_error = core::from_import("agents", "UserError");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return schema_cls;
    }
    try {
        output_schema(schema_cls);
        return schema_cls;
    } catch (py::error_already_set& e) {
        if (!e.matches(user_error)) throw;
    }
    return output_schema(schema_cls, py::arg("strict_json_schema") = false);
}

// Building the SDK's schema wrapper costs more than the rest of an
// invocation, so the answer is kept per class. The wrapper refers to its
// class, so an entry keeps the class alive: fine for schema classes, which
// live in modules for the whole process.
py::object sdk_output_type(const py::dict& globals, const py::object& schema_cls) {
    py::object known = core::late(globals, "_sdk_output_types");
    py::object cached = known.attr("get")(schema_cls);
    if (!cached.is_none()) return cached;
    py::object output_type = probe_output_type(schema_cls);
    known[schema_cls] = output_type;
    return output_type;
}

py::object runner_agent_for(const py::dict& globals, const py::object& agent, const py::object& schema_cls) {
    if (schema_cls.is_none()) return agent;
    py::object clone = core::getattr_or(agent, "clone", py::none());
    if (!PyCallable_Check(clone.ptr())) return agent;
    return clone(py::arg("output_type") = sdk_output_type(globals, schema_cls));
}

py::list one_shot_messages(const py::dict& globals, const py::dict& payload) {
    py::dict message;
    message["role"] = "user";
    message["content"] = core::late(globals, "json").attr("dumps")(payload);
    py::list messages;
    messages.append(message);
    return messages;
}

// An invocation once its agent, schema and messages are settled; the frame
// that runs it keeps it as a parameter, where the cycle collector sees it.
struct Answering {
    Invocation inv;
    py::object schema_path, schema_cls;
    py::object last_error;  // of the last attempt that failed validation

    auto python_objects() { return std::tie(inv, schema_path, schema_cls, last_error); }
};

Answering prepare(const py::dict& globals, const py::object& agent, const py::dict& payload,
                  const py::object& parent_state, const py::object& network, const py::object& hoplimit) {
    // The name is taken unchanged (any truthy object) and keys the record.
    py::object raw_name = core::getattr_or(agent, "name", py::none());
    py::object name = core::is_empty(raw_name) ? py::object(py::str("")) : raw_name;
    py::object metadata = core::is_empty(name) ? py::object(py::none())
                                               : py::object(network.attr("agent_metadata").attr("get")(name));
    py::object schema_path = metadata.is_none() ? py::object(py::none()) : metadata.attr("output_schema");
    py::object schema_cls = core::is_empty(schema_path)
                                ? py::object(py::none())
                                : py::object(core::late(globals, "resolve_output_schema")(schema_path));
    Invocation inv{globals,
                   name,
                   parent_state,
                   runner_agent_for(globals, agent, schema_cls),
                   one_shot_messages(globals, payload),
                   hoplimit};
    return Answering{inv, schema_path, schema_cls, {}};
}

core::Coro run_prepared(Answering job) {
    const Invocation& inv = job.inv;
    if (job.schema_cls.is_none()) {
        py::object answer = as_text(final_output_of(co_await core::await_(run_once_coroutine(inv))));
        record(inv, answer);
        co_return answer;
    }
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        py::object output = final_output_of(co_await core::await_(run_once_coroutine(inv)));
        py::object validated = validate(inv, output, job.schema_cls, job.last_error);
        if (validated) {
            record(inv, validated);
            co_return validated;
        }
        logger_of(inv.globals)
            .warning("invoke_agent(%s): output_schema validation failed on attempt %d/2", inv.agent_name,
                     attempt);
    }
    raise_schema_failure(inv, job.schema_path, job.last_error);
}

core::Coro invoke(py::dict globals, py::object agent, py::dict payload, py::object parent_state,
                  py::object network, py::object hoplimit) {
    co_return co_await core::await_(
        core::start(run_prepared(prepare(globals, agent, payload, parent_state, network, hoplimit)),
                    "invoke_agent.<locals>._run_prepared"));
}

py::object invoke_agent(core::Args& a) {
    return a.coroutine(
        invoke(a.globals(), a["agent"], a.dict("payload"), a["parent_state"], a["network"], a["hoplimit"]));
}

core::Coro runner_run(py::object agent, py::list messages, py::object hoplimit) {
    py::object runner = core::from_import("agents", "Runner");
    if (hoplimit.is_none()) co_return co_await core::await_(runner.attr("run")(agent, messages));
    co_return co_await core::await_(runner.attr("run")(agent, messages, py::arg("max_turns") = hoplimit));
}

py::object runner_run_impl(core::Args& a) {
    return a.coroutine(runner_run(a["agent"], a.list("messages"), a["hoplimit"]));
}

py::object coerce_to_schema(core::Args& a) {
    py::object raw = a["raw"], schema_cls = a["schema_cls"];
    const int is_instance = PyObject_IsInstance(raw.ptr(), schema_cls.ptr());
    if (is_instance < 0) throw py::error_already_set();
    if (is_instance) return raw;
    if (PyUnicode_Check(raw.ptr())) return schema_cls.attr("model_validate_json")(raw);
    return schema_cls.attr("model_validate")(raw);
}

const core::FunctionSpec invoke_agent_spec{
    "invoke_agent",
    {{"agent", Check::Any, "'Agent'"},
     {"payload", Check::Dict, "dict"},
     {"parent_state", Check::Any, "'MultiAgentState'", nullptr, Kind::KeywordOnly},
     {"network", Check::Any, "'HasAgentMetadata'", nullptr, Kind::KeywordOnly},
     {"hoplimit", Check::OptInt, "Optional[int]", "None", Kind::KeywordOnly}},
    "Union[AgentSignal, BaseModel, str]",
    "Run *agent* once on *payload* (sent as one JSON user message) and return its answer.\n\n"
    "When the agent's metadata in network.agent_metadata declares an output_schema,\n"
    "the answer is validated against that class, with one more run after a failed\n"
    "validation and AgentOutputSchemaError after a second; otherwise the answer is\n"
    "the text of the final output. The result is recorded in\n"
    "parent_state.agent_calls under the agent's name. hoplimit is the turn limit of\n"
    "each run (None: the SDK's default).",
    true,
};

const core::FunctionSpec runner_run_spec{
    "_runner_run",
    {{"agent", Check::Any, "Any"},
     {"messages", Check::List, "list"},
     {"hoplimit", Check::OptInt, "Optional[int]", "None"}},
    "Any",
    "The single seam to the SDK: Runner.run(agent, messages[, max_turns=hoplimit]).",
    true,
};

const core::FunctionSpec coerce_spec{
    "_coerce_to_schema",
    {{"raw", Check::Any, "Any"}, {"schema_cls", Check::Any, "Type[BaseModel]"}},
    "BaseModel",
    "Return *raw* as an instance of *schema_cls*: unchanged when it is one, from\n"
    "JSON when it is text, through model_validate otherwise.",
};

py::object import_tracer() {
    try {
        return core::import("brindle_trace");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Isolated invocation of one sub-agent with output-schema enforcement.\n\n"
        "The SDK is imported at the first run; brindle_trace, when installed, wraps\n"
        "each run in a span.";
    m.constant("json", core::import("json"));
    m.constant("logging", core::import("logging"));
    for (const char* name : {"Any", "Optional", "Type", "Union"}) m.import_from("typing", name);
    for (const char* name : {"BaseModel", "ValidationError"}) m.import_from("pydantic", name);
    m.import_from("zorvane.multiagent.metadata", "resolve_output_schema");
    m.import_from("zorvane.multiagent.signal", "AgentSignal");
    m.logger();
    m.constant("_brindle_trace", import_tracer());
    m.constant("_sdk_output_types", core::import_attr("weakref", "WeakKeyDictionary")());

    m.constant(
        "AgentOutputSchemaError",
        core::checked_exception_class(
            m, "AgentOutputSchemaError", PyExc_Exception,
            {{"agent_name", Check::Str, "str", "''"},
             {"schema_path", Check::Str, "str", "''"},
             {"last_error", Check::Any, "Optional[BaseException]", "None", core::adopt_exception_or_none}},
            "A sub-agent's output failed validation against its schema on both attempts.\n\n"
            "agent_name, schema_path and last_error (the last ValidationError) say which."));
    m.function(invoke_agent_spec, invoke_agent);
    m.function(runner_run_spec, runner_run_impl);
    m.function(coerce_spec, coerce_to_schema);
}

}  // namespace zorvane::multiagent::invoke

ZORVANE_MODULE(invoke, zorvane::multiagent::invoke::define)
