// Optional tracing of agent runs: the Brindle Trace run hooks and
// Application Insights through OpenTelemetry.
//
// Neither integration is a hard dependency: every set-up answers true or
// false, and agent runs go on untraced when an integration is missing or
// broken. The SDK, brindle_trace and OpenTelemetry are imported at each call
// that needs them, never at load, so hosts without them pay nothing.
#include "core/core.hpp"
#include "core/imports.hpp"

#include <utility>

namespace zorvane::utils::tracing {
namespace {

using core::Check;
using core::Kind;

constexpr const char* kBrindleModule = "brindle_trace.integrations.openai_agents";
// Names the module global that holds the one hooks object shared by all tracked runs. define()
// starts it as None, configure_brindle_trace() replaces it, and the other functions treat an empty
// value as "not configured".
constexpr const char* kHooksAttr = "_BRINDLE_HOOKS";
// ContextVar holding, during a tracked run, the list that the agent-start
// observer appends to: each run (task) sees its own list.
constexpr const char* kStartedVarAttr = "_agent_started";
// Marks the observer put on a hooks object, so it is put there only once.
constexpr const char* kObserverMark = "_zorvane_start_observer";

// ModuleNotFoundError derives from ImportError, so a package that is absent and a package that
// lacks the requested name both count here.
bool is_import_error(const py::object& exc) {
    return py::isinstance(exc, py::handle(PyExc_ImportError));
}

// Every message of this module is finished text: no logging arguments.
void log_text(const py::object& logger, const char* level, const py::object& text) {
    logger.attr(level)(text);
}

// The token and the connection string are never logged, not even inside
// the text of an error that happens to quote them.
py::str without_secret(const py::str& text, const py::object& secret) {
    // An empty secret has to leave early: Python's replace with an empty pattern inserts the mask
    // around every character, turning "ab" into "***a***b***". A secret that is not a str would
    // make replace raise a TypeError instead.
    if (!PyUnicode_Check(secret.ptr()) || core::is_empty(secret)) return text;
    return text.attr("replace")(secret, "***");
}

py::str text_of(const py::object& exc) {
    return py::str(exc);
}

// ---- Brindle Trace --------------------------------------------------------------

py::object configure_brindle_trace(core::Args& a) {
    py::object logger = a.logger();
    py::object token = a["tracer_token"];
    // The argument wins over the environment. An empty string counts as not given, so passing ""
    // also falls back to the variable.
    if (core::is_empty(token)) token = core::env::get_or("BRINDLE_TRACER_TOKEN", "");
    if (core::is_empty(token)) {
        log_text(logger, "debug", py::str("No Brindle tracer token provided. Brindle Trace disabled."));
        return py::bool_(false);
    }
    py::str ns = core::is_empty(a["namespace"]) ? py::str("zorvane") : a.str("namespace");
    try {
        py::object hooks_class = core::from_import(kBrindleModule, "BrindleRunHooks");
        py::dict kw;
        kw["tracer_token"] = token;
        kw["namespace"] = ns;
        kw["inactivity_timeout"] = a["inactivity_timeout"];
        kw["batch_size"] = a["batch_size"];
        py::object hooks = hooks_class(**kw);
        // Stored only after the constructor has returned, so a failed set-up leaves earlier hooks
        // in place. A successful second set-up swaps in a new object, which gets its own start
        // observer on its first tracked run.
        a.globals()[kHooksAttr] = hooks;
        log_text(logger, "info",
                 py::str("Brindle Trace configured successfully (namespace: ") + ns + py::str(")"));
        return py::bool_(true);
    } catch (...) {
        core::rethrow_unless_ordinary();
        py::object exc = core::current_exception();
        if (is_import_error(exc)) {
            log_text(logger, "warning",
                     py::str("Brindle Trace not available. Install 'brindle-trace' for agent tracking: "
                             "pip install brindle-trace"));
        } else {
            // The constructor was handed the token, so its error text may quote it; the mask is
            // applied before the text reaches the log.
            log_text(logger, "error",
                     py::str("Failed to configure Brindle Trace: ") + without_secret(text_of(exc), token));
        }
        return py::bool_(false);
    }
}

py::object get_brindle_hooks(core::Args& a) {
    return a.late(kHooksAttr);
}

py::object set_brindle_user(core::Args& a) {
    py::object hooks = a.late(kHooksAttr);
    // The hooks are looked up on each call, so a set-up done later is picked up without any
    // registration here.
    if (!core::is_empty(hooks)) hooks.attr("set_user_id")(a["user_id"]);
    return py::none();
}

py::object set_brindle_input(core::Args& a) {
    py::object hooks = a.late(kHooksAttr);
    if (!core::is_empty(hooks)) hooks.attr("set_user_input")(a["user_input"]);
    return py::none();
}

// Hands back the awaitable made by Runner.run without waiting for it; the caller awaits it. No
// hooks are passed, which is what makes this the untraced path.
py::object plain_run(const py::object& agent, const py::str& user_input) {
    return core::from_import("agents", "Runner").attr("run")(agent, user_input);
}

// Records, for the tracked run in progress, that an agent has started.
core::Coro observe_start_run(py::object started_var, py::object original, py::tuple args, py::dict kwargs) {
    py::object started = started_var.attr("get")();
    // The start is recorded before the original hook is called, so a hook that fails still counts
    // as a started agent. Outside a tracked run the variable yields its None default and the call
    // is only forwarded. Several starts append several entries, which is harmless because
    // tracked_run() only asks whether the list is empty.
    if (!started.is_none()) started.attr("append")(true);
    co_return co_await core::await_(original(*args, **kwargs));
}

// Called through the partial built in observe_agent_start(): that binds the hook as "original",
// and whatever the SDK passes lands in the variable arguments and is forwarded unchanged.
py::object note_agent_start(core::Args& a) {
    return a.coroutine(observe_start_run(a.late(kStartedVarAttr), a["original"], a.varargs(), a.varkw()));
}

// Chains the observer in front of the hooks' own on_agent_start, once per
// hooks object. False when the object cannot take it (then the run's start
// cannot be seen).
bool observe_agent_start(const py::dict& globals, const py::object& hooks) {
    // Read from the instance, an ordinary method arrives already bound to the hooks object. The
    // partial can therefore call it without a self argument, and it is not bound a second time
    // when stored back on the instance.
    py::object current = core::getattr_or(hooks, "on_agent_start", py::none());
    if (!PyCallable_Check(current.ptr())) return false;
    // Without this test each tracked run would wrap the previous wrapper: after three runs, one
    // agent start would pass through three observers and append three entries.
    if (core::hasattr(current, kObserverMark)) return true;
    try {
        py::object observer =
            core::import_attr("functools", "partial")(globals["_note_agent_start"], current);
        // The mark goes on before the observer is installed, so an observer that cannot be marked
        // is never left on the hooks to be wrapped again by the next run.
        py::setattr(observer, kObserverMark, py::bool_(true));
        py::setattr(hooks, "on_agent_start", observer);
        return true;
    } catch (...) {
        core::rethrow_unless_ordinary();
        // An object that refuses the new attribute only costs the observation; tracked_run() still
        // goes on and judges a failure more cautiously.
        return false;
    }
}

// Gives the tracked run its own "agent started" list for as long as it lasts.
class StartWatch {
  public:
    // ContextVar.set returns a token that remembers the previous value; the destructor hands it
    // back, so a tracked run nested in another one restores the outer list.
    StartWatch(const py::object& var, const py::object& started)
        : var_(var), token_(var.attr("set")(started)) {}
    // A copy would reset the same token twice, and a ContextVar accepts each token only once.
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;
    ~StartWatch() {
        try {
            // reset raises a ValueError when the token was made in a different context. A
            // destructor must not let that escape, since it would end the process.
            var_.attr("reset")(token_);
        } catch (py::error_already_set&) {
            // A frame closed from another context cannot reset; nothing to undo there.
        }
    }

  private:
    py::object var_, token_;
};

// A failed tracked run is run again untraced only when it failed before any
// agent started: once an agent ran, its tools may have acted (tickets,
// e-mails) and its model calls cost money, so a second run would repeat them.
core::Coro tracked_run(py::dict globals, py::object agent, py::str user_input, py::object user_id) {
    py::object hooks = globals[kHooksAttr];
    if (core::is_empty(hooks)) co_return co_await core::await_(plain_run(agent, user_input));

    // The list is shared by reference. Tasks created during the run copy the context but still see
    // this same object, so their appends are visible here; a plain flag set in a child task's
    // context would not be.
    py::list started;
    // observed tells whether an empty list can be trusted; awaiting tells whether the tracked
    // awaitable was created, and so whether an agent could have run at all.
    bool observed = false, awaiting = false;
    py::object failure;
    {
        // Lives in an inner block so that the variable is reset before the untraced run below, and
        // also when the result is returned from inside the try.
        StartWatch watch(globals[kStartedVarAttr], started);
        try {
            py::object hooks_class = core::from_import(kBrindleModule, "BrindleRunHooks");
            if (!core::is_empty(user_id)) hooks.attr("set_user_id")(user_id);
            observed = observe_agent_start(globals, hooks);
            py::object run = hooks_class.attr("run_with_tracking")(agent, user_input, hooks);
            // Set only once the call above has returned an awaitable. An error from the import,
            // the user id or that call leaves it false, and the agent is run untraced.
            awaiting = true;
            py::object result = co_await core::await_(std::move(run));
            co_return result;
        } catch (...) {
            core::rethrow_unless_ordinary();
            // The failure is carried out of the handler because C++ does not allow co_await inside
            // a catch block.
            failure = core::current_exception();
        }
    }
    log_text(globals["logger"], "error", py::str("Error running with Brindle tracking: ") + text_of(failure));
    // With an entry in the list, the error is raised. With an empty list and a working observer,
    // no agent started and the run is repeated. With no observer, an empty list proves nothing:
    // once awaiting is true a start is assumed and the error is raised, while a failure before
    // that point still allows the second run.
    const bool agent_started = py::len(started) > 0 || (awaiting && !observed);
    if (agent_started) core::raise_instance(failure);
    co_return co_await core::await_(plain_run(agent, user_input));
}

py::object run_with_brindle_tracking(core::Args& a) {
    // The values are taken out of the argument object here and moved into the coroutine, which
    // therefore keeps no reference to it.
    return a.coroutine(tracked_run(a.globals(), a["agent"], a.str("user_input"), a["user_id"]));
}

// ---- Application Insights ---------------------------------------------------------

// What a failed or refused set-up built is shut down again, so no exporter
// or batch worker is left idle behind a false answer.
struct Pipeline {
    // Each member stays a null object until its step succeeds, so the filled ones show how far the
    // set-up got.
    py::object exporter, provider, processor;
    // True once the provider has accepted the processor; from then on, shutting down the provider
    // reaches the processor too.
    bool attached = false;

    void shut_down() const {
        // Picks the outermost object that owns the rest, because shutdown passes inward from
        // provider to processor to exporter. If building the provider fails, only the exporter
        // exists and is shut down; if add_span_processor fails, the processor is; once attached,
        // the provider is.
        const py::object& owner = attached ? provider : (processor ? processor : exporter);
        if (!owner) return;
        try {
            owner.attr("shutdown")();
        } catch (...) {
            // An ordinary error during shutdown is dropped so that it does not replace the failure
            // or refusal that led here.
            core::rethrow_unless_ordinary();
        }
    }
};

// The inner try covers the exporter and the assembly, the outer one the OpenTelemetry imports and
// everything passed on. This lets a missing exporter package and a missing SDK get different
// messages.
py::object install_azure_monitor(const py::object& logger, const py::object& connection_string) {
    Pipeline pipeline;
    try {
        py::object trace = core::from_import("opentelemetry", "trace");
        py::object tracer_provider_class = core::from_import("opentelemetry.sdk.trace", "TracerProvider");
        py::object processor_class =
            core::from_import("opentelemetry.sdk.trace.export", "BatchSpanProcessor");
        try {
            py::object exporter_class =
                core::from_import("azure.monitor.opentelemetry.exporter", "AzureMonitorTraceExporter");
            py::dict kw;
            kw["connection_string"] = connection_string;
            pipeline.exporter = exporter_class(**kw);
            pipeline.provider = tracer_provider_class();
            pipeline.processor = processor_class(pipeline.exporter);
            pipeline.provider.attr("add_span_processor")(pipeline.processor);
            pipeline.attached = true;
            // Comes last, so the process-wide provider is never a half-built one.
            trace.attr("set_tracer_provider")(pipeline.provider);
        } catch (...) {
            core::rethrow_unless_ordinary();
            py::object exc = core::current_exception();
            pipeline.shut_down();
            // Other errors go on to the outer handler, which logs them with the connection string
            // masked. The pipeline has already been shut down by then.
            if (!is_import_error(exc)) throw;
            log_text(
                logger, "warning",
                py::str(
                    "Azure Monitor exporter not available. Install 'azure-monitor-opentelemetry-exporter' "
                    "for Application Insights support."));
            return py::bool_(false);
        }
        // OpenTelemetry accepts one global provider per process and ignores
        // later ones: a second set-up has not taken effect.
        if (!trace.attr("get_tracer_provider")().is(pipeline.provider)) {
            pipeline.shut_down();
            log_text(
                logger, "warning",
                py::str("Application Insights tracing not configured: a tracer provider is already installed "
                        "and cannot be replaced."));
            return py::bool_(false);
        }
    } catch (...) {
        core::rethrow_unless_ordinary();
        py::object exc = core::current_exception();
        if (is_import_error(exc)) {
            log_text(
                logger, "warning",
                py::str("OpenTelemetry not available. Install 'opentelemetry-sdk' for tracing support."));
        } else {
            log_text(
                logger, "error",
                py::str("Failed to configure tracing: ") + without_secret(text_of(exc), connection_string));
        }
        return py::bool_(false);
    }
    log_text(logger, "info", py::str("Application Insights tracing configured successfully."));
    return py::bool_(true);
}

py::object configure_application_insights(core::Args& a) {
    py::object config = a.late("get_config")();
    py::object connection_string = a["connection_string"];
    // An empty argument counts as not given. The configured value may be empty too, hence the
    // second test below.
    if (core::is_empty(connection_string))
        connection_string = config.attr("application_insights_connection_string");
    py::object logger = a.logger();
    if (core::is_empty(connection_string)) {
        log_text(logger, "debug",
                 py::str("No Application Insights connection string provided. Tracing disabled."));
        return py::bool_(false);
    }
    return install_azure_monitor(logger, connection_string);
}

py::object configure_tracing(core::Args& a) {
    return a.late("configure_application_insights")(a["connection_string"]);
}

// ---- function tables ------------------------------------------------------------

const core::FunctionSpec configure_brindle_trace_spec{
    "configure_brindle_trace",
    {{"tracer_token", Check::OptStr, nullptr, "None"},
     {"namespace", Check::OptStr, nullptr, "None"},
     {"inactivity_timeout", Check::Int, nullptr, "120"},
     {"batch_size", Check::Int, nullptr, "1"}},
    "bool",
    "Configure Brindle Trace for full agent tracking (recommended).\n\n"
    "Brindle Trace records:\n"
    "    - automatic session management;\n"
    "    - token segmentation (input, output, process, memory);\n"
    "    - multi-agent handoff tracking;\n"
    "    - web search and tool tracking.\n\n"
    "Args:\n"
    "    tracer_token: Brindle tracer token; defaults to BRINDLE_TRACER_TOKEN.\n"
    "    namespace: Namespace of the traces; none or empty means \"zorvane\".\n"
    "    inactivity_timeout: Session inactivity timeout, in seconds.\n"
    "    batch_size: Upload batch size; 1 sends in real time.\n\n"
    "Returns:\n"
    "    True when the run hooks were built, False otherwise (no token, the\n"
    "    client library not installed, or an error while building them)."};

const core::FunctionSpec get_brindle_hooks_spec{
    "get_brindle_hooks",
    {},
    "Optional[Any]",
    "Return the configured Brindle run hooks, or None.\n\n"
    "Hosts that run agents themselves pass them to the SDK run:\n\n"
    "    hooks = get_brindle_hooks()\n"
    "    if hooks is not None:\n"
    "        result = await Runner.run(agent, text, hooks=hooks)"};

const core::FunctionSpec set_brindle_user_spec{
    "set_brindle_user",
    {{"user_id", Check::Str}},
    "None",
    "Set the user identifier for session tracking (a phone number, an e-mail address...).\n\n"
    "Does nothing when Brindle Trace is not configured."};

const core::FunctionSpec set_brindle_input_spec{"set_brindle_input",
                                                {{"user_input", Check::Str}},
                                                "None",
                                                "Set the user's message before the agent runs.\n\n"
                                                "Does nothing when Brindle Trace is not configured."};

const core::FunctionSpec run_with_brindle_tracking_spec{
    "run_with_brindle_tracking",
    {{"agent", Check::Any}, {"user_input", Check::Str}, {"user_id", Check::OptStr, nullptr, "None"}},
    "Any",
    "Run an agent with full Brindle tracking (recommended), built-in SDK tools included.\n\n"
    "Without configured hooks the agent simply runs through Runner.run. If the\n"
    "tracked run fails before the agent started, the agent runs once untraced;\n"
    "once it has started, the error reaches the caller, since a second run would\n"
    "repeat its tools' side effects.\n\n"
    "Args:\n"
    "    agent: The agent to run.\n"
    "    user_input: The user's message.\n"
    "    user_id: Optional user identifier for session tracking.\n\n"
    "Returns:\n"
    "    The SDK's run result.",
    true};

// "original" must stay the first parameter, because the partial binds the hook by position. The
// final true is set on the two specs whose functions return a coroutine.
const core::FunctionSpec note_agent_start_spec{
    "_note_agent_start",
    {{"original", Check::Any, ""},
     {"args", Check::Any, "", nullptr, Kind::VarArgs},
     {"kwargs", Check::Any, "", nullptr, Kind::VarKeywords}},
    nullptr,
    "Note that the tracked run's agent started, then call the hooks' own on_agent_start.",
    true};

const core::FunctionSpec configure_application_insights_spec{
    "configure_application_insights",
    {{"connection_string", Check::OptStr, nullptr, "None"}},
    "bool",
    "Send OpenTelemetry spans to Application Insights through the Azure Monitor exporter.\n\n"
    "Args:\n"
    "    connection_string: Application Insights connection string; defaults to\n"
    "        the configuration's application_insights_connection_string.\n\n"
    "Returns:\n"
    "    True when the tracer provider was installed, False otherwise (no\n"
    "    connection string, a package missing, an error, or a tracer provider\n"
    "    already installed in this process)."};

const core::FunctionSpec configure_tracing_spec{
    "configure_tracing",
    {{"connection_string", Check::OptStr, nullptr, "None"}},
    "bool",
    "Legacy alias of configure_application_insights.\n\n"
    "Deprecated: use configure_brindle_trace() or configure_application_insights()."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Tracing integrations for agent runs.\n\n"
        "Brindle Trace (recommended): full agent tracking with token segmentation,\n"
        "through configure_brindle_trace(), get_brindle_hooks() and\n"
        "run_with_brindle_tracking().\n\n"
        "Application Insights: OpenTelemetry spans exported through the Azure\n"
        "Monitor exporter, through configure_application_insights().";
    m.constant("logging", core::import("logging"));
    m.constant("os", core::import("os"));
    m.import_from("typing", "Any");
    m.import_from("typing", "Optional");
    m.import_from("zorvane.config", "get_config");
    m.logger();
    m.constant(kHooksAttr, py::none());
    // With a None default, get() outside a tracked run returns None; without it, ContextVar.get
    // would raise a LookupError inside the agent-start hook. The variable is created once at load
    // because the setter and the observer must share the same object.
    py::dict no_list;
    no_list["default"] = py::none();
    m.constant(kStartedVarAttr,
               core::import_attr("contextvars", "ContextVar")("zorvane_agent_started", **no_list));

    m.function(configure_brindle_trace_spec, configure_brindle_trace);
    m.function(get_brindle_hooks_spec, get_brindle_hooks);
    m.function(set_brindle_user_spec, set_brindle_user);
    m.function(set_brindle_input_spec, set_brindle_input);
    m.function(run_with_brindle_tracking_spec, run_with_brindle_tracking);
    // observe_agent_start() finds this function in the module globals by its Python name, so a
    // rename in the spec has to be matched there; otherwise the lookup fails and starts go
    // unobserved.
    m.function(note_agent_start_spec, note_agent_start);
    m.function(configure_application_insights_spec, configure_application_insights);
    m.function(configure_tracing_spec, configure_tracing);
}

}  // namespace zorvane::utils::tracing

ZORVANE_MODULE(tracing, zorvane::utils::tracing::define)
