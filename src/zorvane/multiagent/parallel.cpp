// The parallel network: one request fanned out to several specialist agents
// at once, each under its own time limit and all under a cap on how many run
// together, their typed verdicts merged by a coordinator agent into the final
// user-facing text. One slow agent times out alone instead of failing the
// batch; the coordinator never falls back to concatenating raw verdicts.
#include "core/checked_exception.hpp"
#include "core/core.hpp"
#include "core/imports.hpp"

#include <memory>

namespace zorvane::multiagent::parallel {
namespace {

using core::Check;
using core::Kind;

// Returns a new list; for a dict these are its sorted keys, which is how the error messages list
// agents and failures.
py::list sorted_list(const py::handle& items) {
    return py::module_::import("builtins").attr("sorted")(items);
}

// ---- configuration --------------------------------------------------------------

py::list missing_agents_of(const py::object& self) {
    py::object agents = self.attr("agents");
    py::list missing;
    // Names are collected in fan-out order with the coordinator last, so that one error reports
    // them all: agents {a}, fanout [a, b] and coordinator c give [b, c].
    for (py::handle name : self.attr("fanout"))
        if (!agents.contains(name)) missing.append(name);
    py::object coordinator = self.attr("coordinator");
    if (!agents.contains(coordinator)) missing.append(coordinator);
    return missing;
}

py::list missing_schemas_of(const py::object& self) {
    py::object metadata = self.attr("agent_metadata");
    py::list missing;
    for (py::handle name : self.attr("fanout")) {
        // A name without metadata and one whose output_schema is None or empty are treated alike.
        // Only fan-out names are looked at: the coordinator needs no schema, since its answer is
        // turned into text.
        py::object entry = metadata.attr("get")(name);
        if (entry.is_none() || core::is_empty(entry.attr("output_schema"))) missing.append(name);
    }
    return missing;
}

// The field argument becomes the keyword passed to the exception, so it must be one of those
// declared for ParallelNetworkConfigError in define_exceptions: missing_schema or missing_agents.
[[noreturn]] void raise_config_error(core::Args& a, const py::str& message, const char* field,
                                     const py::list& names) {
    py::dict kw;
    kw[field] = names;
    core::raise_instance(a.late("ParallelNetworkConfigError")(message, **kw));
}

// Runs at the end of the dataclass's generated constructor, so a network that fails a check is
// never handed to the caller. The checks are made once: later changes to the agents, the fan-out
// or the cap are not examined again.
py::object post_init(core::Args& a) {
    py::object self = a["self"];
    py::list missing = missing_agents_of(self);
    if (py::len(missing) > 0) {
        raise_config_error(
            a,
            core::concat_of("ParallelNetwork: agents missing from registry: ", py::repr(missing),
                            ". Known agents: ", py::repr(sorted_list(self.attr("agents"))), "."),
            "missing_agents", missing);
    }
    py::list schemaless = missing_schemas_of(self);
    if (py::len(schemaless) > 0) {
        raise_config_error(
            a,
            core::concat_of("ParallelNetwork: fanout agents missing output_schema in agent_metadata: ",
                            py::repr(schemaless),
                            ". Every fanout agent must declare a Pydantic schema so the coordinator "
                            "can reason over typed signals."),
            "missing_schema", schemaless);
    }
    // A run needs at least one slot: a semaphore of none would wait forever
    // (False counts as none, as the semaphore takes it). Other values are not
    // checked here, as for the other fields.
    py::object cap = self.attr("max_concurrency");
    // Limits the comparison to numbers, since comparing None or a string with 1 would raise a
    // TypeError. 0, -3 and 0.5 are refused.
    const bool is_count = PyLong_Check(cap.ptr()) || PyFloat_Check(cap.ptr());
    if (is_count && cap < py::int_(1)) {
        core::raise_instance(a.late("ParallelNetworkConfigError")(core::concat_of(
            "ParallelNetwork: max_concurrency must be at least 1, got ", py::repr(cap), ".")));
    }
    // Set only after every check has passed, and before the network is registered as built.
    py::setattr(self, "_validated", py::bool_(true));
    core::from_import("zorvane.config.settings", "_register_network_built")();
    return py::none();
}

// Converts only the top-level values: a record inside a plain list or dict stays as it is. The
// result is a new dict, so the caller's mapping keeps its record objects.
py::object serialise_signals(core::Args& a) {
    py::object base_model = a.late("BaseModel");
    py::dict out;
    // The dict's own iterator, so a mapping changed while walked raises.
    for (py::handle item : py::iter(a.dict("successes").attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object value = pair[1];
        out[pair[0]] = py::isinstance(value, base_model) ? py::object(value.attr("model_dump")()) : value;
    }
    return out;
}

// ---- the run -------------------------------------------------------------------

// The invocation of one fan-out agent, under its time limit. Built outside the
// frame that awaits it, which so holds nothing the cycle collector cannot see.
py::object timed_invocation(const py::dict& globals, const py::object& network, const py::object& state,
                            const py::list& messages, const py::object& name) {
    // The registry is read when the fan-out agent is about to run. A name removed from it since
    // construction raises a KeyError, which ends up as that agent's failure.
    py::object agent = network.attr("agents")[name];
    // Each invocation gets a payload dict of its own, but the messages list and the parent state
    // inside the call are the same objects for all agents of the run.
    py::dict payload;
    payload["messages"] = messages;
    py::object timeout = network.attr("timeout_s");
    py::object invocation = core::late(globals, "invoke_agent")(
        agent, py::arg("payload") = payload, py::arg("parent_state") = state, py::arg("network") = network,
        py::arg("hoplimit") = network.attr("per_agent_hoplimit"));
    // When the limit passes, wait_for cancels the invocation and raises a timeout error, which
    // becomes this agent's outcome while the others go on. A timeout_s of None means no limit.
    return core::late(globals, "asyncio").attr("wait_for")(invocation, timeout);
}

// sem.acquire(): a temporary of the awaiting expression would live in the
// frame until the slot is free, where the collector would not see it.
py::object acquire(const py::object& sem) {
    return sem.attr("acquire")();
}

// One fan-out invocation: it holds a slot of the run's semaphore for as long
// as it runs, and its time limit starts once it holds one.
core::Coro one(py::dict globals, py::object network, py::object sem, py::object state, py::list messages,
               py::object name) {
    // Acquired outside the try block: a cancellation while waiting leaves without a slot, so there
    // is nothing to release. With a cap of 2 and five names, two invocations run and three wait
    // here, and their waiting does not use up their time limit.
    co_await core::await_(acquire(sem));
    py::object result, failure;
    try {
        result = co_await core::await_(timed_invocation(globals, network, state, messages, name));
    } catch (py::error_already_set& e) {
        // GeneratorExit means the coroutine is being closed, so the slot is given back and the
        // exception rethrown at once from the handler.
        if (e.matches(PyExc_GeneratorExit)) {
            sem.attr("release")();
            throw;
        }
        // Every other exception, a cancellation included, is kept so that it can be raised again
        // once the slot is free.
        failure = core::current_exception();
    }
    // The single release for both success and kept failure. Each path through this function must
    // release exactly once: a missed release would shrink the cap for the rest of the run, and a
    // second one would raise it.
    sem.attr("release")();
    if (failure) core::raise_instance(failure);
    co_return result;
}

// Both dicts are keyed by agent name in fan-out order. A name listed twice in the fan-out has one
// entry per dict, the later outcome replacing the earlier one.
struct Outcomes {
    py::dict successes, failures;
};

// Pairs by position, which holds because gather returns results in the order of its arguments,
// whatever order they finish in.
Outcomes sort_outcomes(const py::list& names, const py::list& outcomes) {
    Outcomes sorted;
    for (size_t i = 0; i < names.size(); ++i) {
        py::object outcome = outcomes[i];
        // Under return_exceptions, failures arrive as ordinary values, so the type is the only
        // sign of one. The test covers all of BaseException, so the CancelledError of a single
        // invocation counts as a failure too.
        if (PyExceptionInstance_Check(outcome.ptr()))
            sorted.failures[names[i]] = outcome;
        else
            sorted.successes[names[i]] = outcome;
    }
    return sorted;
}

// Goes through the Python method rather than calling log_cost_impl, so an override in a subclass
// takes effect.
void log_cost(const py::object& self, const py::object& started, const Outcomes& o) {
    self.attr("_log_cost")(started, py::len(o.successes), py::len(o.failures));
}

// Hands over the successes along with the failures, so a caller can still use the verdicts that
// did arrive.
[[noreturn]] void raise_fanout_error(const py::dict& globals, const py::str& message, const Outcomes& o) {
    core::raise_instance(core::late(globals, "ParallelFanoutError")(message, py::arg("failures") = o.failures,
                                                                    py::arg("successes") = o.successes));
}

// Applies the failure policy; returns normally when the coordinator may run.
void apply_failure_policy(const py::dict& globals, const py::object& self, const py::object& started,
                          const Outcomes& o) {
    // An empty fan-out also returns here, having no failures, and the coordinator then runs with
    // no signals.
    if (py::len(o.failures) == 0) return;
    // With three agents of which one fails, the run stops here unless partial_ok is set; with it,
    // the failure is logged and the coordinator gets the two remaining verdicts.
    if (core::is_empty(self.attr("partial_ok"))) {
        // Logged before raising because the error leaves the run, whose own cost line would not be
        // reached.
        log_cost(self, started, o);
        raise_fanout_error(
            globals,
            core::concat_of("ParallelNetwork: ", py::str(py::int_(py::len(o.failures))),
                            " fanout agent(s) failed: ", py::repr(sorted_list(o.failures)), "."),
            o);
    }
    core::Logger log(core::late(globals, "logger"));
    for (auto item : o.failures)
        log.warning("ParallelNetwork: dropping fanout agent %r (partial_ok=True): %s: %s", item.first,
                    py::type::of(item.second).attr("__name__"), item.second);
    // Failures are known to exist at this point, so no successes means that every agent failed;
    // partial_ok does not cover that case.
    if (py::len(o.successes) == 0) {
        log_cost(self, started, o);
        raise_fanout_error(
            globals,
            py::str("ParallelNetwork: ALL fanout agents failed; coordinator has no signals to merge."), o);
    }
}

// Text passes unchanged, a pydantic record becomes its JSON and anything else goes through str(),
// so the run returns text in every case.
py::object as_result_text(const py::dict& globals, const py::object& answer) {
    if (PyUnicode_Check(answer.ptr())) return answer;
    if (py::isinstance(answer, core::late(globals, "BaseModel"))) return answer.attr("model_dump_json")();
    return py::str(answer);
}

// What one run holds across its awaits, kept in its frame where the cycle
// collector sees it.
struct Run {
    // The first three members are filled by position in run_impl, so their order matters. The
    // plain objects after them stay null until run assigns them.
    py::dict globals;
    py::object self;
    py::list messages;
    py::object state, sem, started;
    py::list names = py::list(), invocations = py::list();
    Outcomes outcomes;
    py::object coordinator;
    py::dict payload;

    // Must name every Python member of the struct. One that is added above but left out here would
    // be hidden from the cycle collector.
    auto python_objects() {
        return std::tie(globals, self, messages, state, sem, started, names, invocations, outcomes.successes,
                        outcomes.failures, coordinator, payload);
    }
};

// The fan-out coroutines, one per name of `fanout`, in its order; nothing runs yet.
void start_fanout(Run& r) {
    for (py::handle name : r.self.attr("fanout")) {
        // Copied now and later matched with the outcomes by index, so a change to the network's
        // fan-out during the run cannot shift names against results.
        r.names.append(name);
        r.invocations.append(core::start(
            one(r.globals, r.self, r.sem, r.state, r.messages, py::reinterpret_borrow<py::object>(name)),
            "ParallelNetwork.run.<locals>._one"));
    }
}

// With return_exceptions set, gather waits for all invocations and returns their exceptions as
// values; without it, the first failure would surface at once and the other outcomes would be
// lost.
py::object gather_all(const Run& r) {
    return core::late(r.globals, "asyncio")
        .attr("gather")(*r.invocations, py::arg("return_exceptions") = true);
}

// Fans out, sorts the outcomes, applies the failure policy and only then calls the coordinator. A
// run that ends in an answer, a fan-out error or a coordinator error logs one cost line, just
// before it returns or raises.
core::Coro run(Run r) {
    r.state = core::late(r.globals, "MultiAgentState")();
    // Created per run, so the cap holds within one run; two runs of the same network at the same
    // time each have their own slots.
    r.sem = core::late(r.globals, "asyncio").attr("Semaphore")(r.self.attr("max_concurrency"));
    // Taken before the fan-out starts, so the logged duration includes waiting for slots as well
    // as the coordinator's call.
    r.started = core::late(r.globals, "time").attr("monotonic")();
    start_fanout(r);
    r.outcomes = sort_outcomes(r.names, co_await core::await_(gather_all(r)));
    const Outcomes& o = r.outcomes;
    // Raises out of the run when the policy forbids going on, so below this line every recorded
    // failure has been accepted under partial_ok.
    apply_failure_policy(r.globals, r.self, r.started, o);

    r.coordinator = r.self.attr("agents")[r.self.attr("coordinator")];
    // The coordinator sees plain dicts in place of records, while the successes keep the record
    // objects; those are what CoordinatorError receives as signals.
    r.payload["signals"] = core::late(r.globals, "_serialise_signals")(o.successes);
    r.payload["messages"] = r.messages;

    // A cancellation is no coordinator failure: it leaves as itself, with no cost line.
    py::object answer, failure;
    // The coordinator is awaited directly, without wait_for or a semaphore slot, so timeout_s and
    // max_concurrency do not apply to it. The hop limit does.
    try {
        answer = co_await core::await_(core::late(r.globals, "invoke_agent")(
            r.coordinator, py::arg("payload") = r.payload, py::arg("parent_state") = r.state,
            py::arg("network") = r.self, py::arg("hoplimit") = r.self.attr("per_agent_hoplimit")));
    } catch (...) {
        core::rethrow_unless_ordinary();
        // Kept for after the handler, where the cost line is logged and the error is built around
        // it.
        failure = core::current_exception();
    }
    if (failure) {
        log_cost(r.self, r.started, o);
        py::object name = r.self.attr("coordinator");
        py::object error = core::late(r.globals, "CoordinatorError")(
            core::concat_of("ParallelNetwork coordinator ", py::repr(name),
                            " failed: ", py::type::of(failure).attr("__name__"), ": ", py::str(failure)),
            py::arg("signals") = o.successes, py::arg("cause") = failure);
        // SetCause takes over a reference, and the local variable still owns one, so an extra one
        // is made; without it the exception would be released once too often. The cause makes the
        // traceback show the coordinator's own failure.
        PyException_SetCause(error.ptr(), failure.inc_ref().ptr());  // steals the new reference
        core::raise_instance(error);
    }
    log_cost(r.self, r.started, o);
    co_return as_result_text(r.globals, answer);
}

// Only the network and the messages are passed on; run_config and the extra keywords are not read.
py::object run_impl(core::Args& a) {
    return a.coroutine(run(Run{a.globals(), a["self"], a.list("messages")}));
}

py::object log_cost_impl(core::Args& a) {
    py::object self = a["self"];
    // The started value must be a reading of the same monotonic clock, as run takes it; a
    // wall-clock time would give a meaningless duration.
    double elapsed = py::float_(a.late("time").attr("monotonic")()).cast<double>() - a.real("started");
    // The logging module turns these keys into attributes of the log record and raises a KeyError
    // for reserved ones such as "message" or "name", so a new key must avoid them.
    py::dict extra;
    extra["fanout_count"] = py::len(self.attr("fanout"));
    extra["success_count"] = a.int_("success_count");
    extra["failure_count"] = a.int_("failure_count");
    // Converted to whole milliseconds by dropping the fraction: 0.0129 seconds is logged as 12.
    extra["duration_ms"] = py::int_(py::float_(elapsed * 1000.0));
    a.logger().attr("info")("multiagent.parallel.cost", py::arg("extra") = extra);
    return py::none();
}

const core::FunctionSpec post_init_spec{
    "__post_init__",
    {{"self", Check::Any, ""}},
    "None",
    "Check that every referenced agent is registered and every fan-out agent declares an output_schema."};

// The run_config parameter is keyword-only, so messages is the only positional argument after
// self.
const core::FunctionSpec run_spec{
    "run",
    {{"self", Check::Any, ""},
     {"messages", Check::List, "List[Dict[str, Any]]"},
     {"run_config", Check::Any, "Optional[Any]", "None", Kind::KeywordOnly},
     {"kw", Check::Any, "Any", nullptr, Kind::VarKeywords}},
    "str",
    "Fan *messages* out to every fan-out agent, then merge their verdicts through the coordinator.\n\n"
    "Returns the coordinator's answer as text. Raises ParallelFanoutError when the\n"
    "failure policy stops the run and CoordinatorError when the coordinator fails.\n"
    "run_config and further keywords are accepted and ignored.",
    true,
};

const core::FunctionSpec log_cost_spec{
    "_log_cost",
    {{"self", Check::Any, ""},
     {"started", Check::Float, "float"},
     {"success_count", Check::Int, "int"},
     {"failure_count", Check::Int, "int"}},
    "None",
    "Log the run's cost line: counts and the duration since *started* (monotonic seconds).",
};

const core::FunctionSpec serialise_spec{
    "_serialise_signals",
    {{"successes", Check::Dict, "Dict[str, Any]"}},
    "Dict[str, Any]",
    "Return a new mapping with each pydantic record turned into its model_dump()."};

// Each class derives directly from Exception and they share no narrower base, so a caller has to
// name each one it handles. The field names declared here are the keywords used where the errors
// are raised, and the two must stay the same.
void define_exceptions(core::Module& m) {
    py::handle base = PyExc_Exception;
    m.constant(
        "ParallelNetworkConfigError",
        core::checked_exception_class(
            m, "ParallelNetworkConfigError", base,
            {{"missing_schema", Check::OptList, "Optional[List[str]]", "None", core::adopt_list_copy},
             {"missing_agents", Check::OptList, "Optional[List[str]]", "None", core::adopt_list_copy}},
            "A ParallelNetwork refused when built: unregistered agents or fan-out agents without a schema."));
    m.constant("ParallelFanoutError",
               core::checked_exception_class(
                   m, "ParallelFanoutError", base,
                   {{"failures", Check::OptDict, "Optional[Dict[str, BaseException]]", "None",
                     core::adopt_dict_copy},
                    {"successes", Check::OptDict, "Optional[Dict[str, Any]]", "None", core::adopt_dict_copy}},
                   "The fan-out failed and no coordinator call is safe; failures and successes hold every "
                   "outcome."));
    m.constant("CoordinatorError",
               core::checked_exception_class(
                   m, "CoordinatorError", base,
                   {{"signals", Check::OptDict, "Optional[Dict[str, Any]]", "None", core::adopt_dict_copy},
                    {"cause", Check::Any, "Optional[BaseException]", "None", core::adopt_exception_or_none}},
                   "The coordinator failed; signals holds the fan-out verdicts handed to it."));
}

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "ParallelNetwork: a fan-out to several specialist agents whose typed verdicts\n"
        "a coordinator agent merges into the final answer.";
    // The run looks up asyncio and time by these names in the module's globals, as it does
    // invoke_agent and MultiAgentState below, so removing a binding fails only when a run reaches
    // it.
    for (const char* name : {"asyncio", "logging", "time"}) m.constant(name, core::import(name));
    m.import_from("dataclasses", "dataclass");
    m.import_from("dataclasses", "field");
    for (const char* name : {"Any", "Callable", "Dict", "List", "Optional"}) m.import_from("typing", name);
    m.import_from("pydantic", "BaseModel");
    m.import_from("zorvane.multiagent.invoke", "invoke_agent");
    m.import_from("zorvane.multiagent.metadata", "AgentMetadata");
    m.import_from("zorvane.multiagent.signal", "AgentSignal");
    m.import_from("zorvane.multiagent.state", "MultiAgentState");
    // Provides the logger that apply_failure_policy looks up by name and that the cost line is
    // written to.
    m.logger();

    define_exceptions(m);
    m.function(serialise_spec, serialise_signals);
    // Fields without a default come first, as dataclasses require. The _validated field is
    // excluded from the constructor, so a caller cannot pass it in and __post_init__ is what sets
    // it to true.
    m.constant("ParallelNetwork",
               core::dataclass(
                   m, "ParallelNetwork",
                   {{"agents", "Dict[str, 'Agent']"},
                    {"fanout", "List[str]"},
                    {"coordinator", "str"},
                    {"agent_metadata", "Dict[str, AgentMetadata]"},
                    {"timeout_s", "float", "30.0"},
                    {"max_concurrency", "int", "10"},
                    {"partial_ok", "bool", "False"},
                    {"per_agent_hoplimit", "Optional[int]", "None"},
                    {"profiles", "Optional[Callable[..., Any]]", "None"},
                    {"history_window", "Optional[Any]", "None"},
                    {"last_agent_name", "Optional[str]", "None"},
                    {"_validated", "bool", "field(default=False, init=False, repr=False)"}},
                   "Fan-out to specialist agents, merged by a coordinator agent.\n\n"
                   "agents: the registry of agents by name; fanout: the names to fan out to,\n"
                   "in payload order; coordinator: the name of the merging agent;\n"
                   "agent_metadata: AgentMetadata by name (every fan-out agent declares an\n"
                   "output_schema); timeout_s: per-agent time limit; max_concurrency: cap on\n"
                   "invocations in flight; partial_ok: drop failed agents instead of failing;\n"
                   "per_agent_hoplimit: turn limit of every invocation. profiles,\n"
                   "history_window and last_agent_name mirror the sequential network.",
                   {{"__post_init__", m.callable(post_init_spec, post_init, "ParallelNetwork.__post_init__")},
                    {"run", m.callable(run_spec, run_impl, "ParallelNetwork.run")},
                    {"_log_cost", m.callable(log_cost_spec, log_cost_impl, "ParallelNetwork._log_cost")}}));
}

}  // namespace zorvane::multiagent::parallel

ZORVANE_MODULE(parallel, zorvane::multiagent::parallel::define)
