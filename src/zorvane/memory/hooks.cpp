// The per-turn helpers of the memory runner: run hooks that forward each
// handoff to the history window's agent-switch callback, the routing hint
// towards the agent that answered last, and the once-per-network warning
// about a memory block that only the triage agent would read.
#include "core/classes.hpp"
#include "core/imports.hpp"
#include "zorvane/memory/runner.hpp"

#include <string>

namespace zorvane::memory::runner {
namespace {

using core::Check;

constexpr const char* kHooksQualname = "_build_run_hooks.<locals>._OnAgentSwitchHooks";

constexpr const char* kMemoryBlockWarning =
    "AgentNetwork has memory_backend configured but memory_context_block_tag is unset. "
    "Downstream agents will NOT automatically consume injected memory blocks (only Triage will, "
    "if its custom prompt reads it). Pass memory_context_block_tag=\"long_term_memory\" to "
    "create_standard_network / create_custom_network so every agent gets the canonical read "
    "directive. See docs/setup_passo_a_passo/21_long_term_memory_canonical_pattern.md. Silence "
    "with env var ZORVANE_SILENCE_MEMORY_BLOCK_WARN=1 if intentional.";

// The helper and the runner's turn are native code and have no Python
// frames, so the innermost frame when the warning is issued is already the
// code that awaited the runner: that is where the warning belongs.
constexpr int kWarningStacklevel = 1;

// ---- run hooks -----------------------------------------------------------------

py::object agent_name(const py::object& agent) {
    py::object name = core::getattr_or(agent, "name", py::none());
    return core::is_empty(name) ? py::object(py::str("")) : name;
}

core::Coro forward_handoff(py::dict globals, py::object callback, py::object inspect, py::object from_agent,
                           py::object to_agent) {
    py::object prev_name = agent_name(from_agent);
    py::object next_name = agent_name(to_agent);
    try {
        py::object ret = callback(prev_name, next_name);
        if (py::bool_(inspect.attr("isawaitable")(ret))) co_await core::await_(std::move(ret));
    } catch (...) {
        core::rethrow_unless_ordinary();
        core::Logger(core::late(globals, "logger"))
            .warning("history_window.on_agent_switch raised %s; continuing.", core::current_exception());
    }
    co_return py::none();
}

const core::FunctionSpec on_handoff_spec{"on_handoff",
                                         {{"self", Check::Any, ""},
                                          {"context", Check::Any, "Any"},
                                          {"from_agent", Check::Any, "Any"},
                                          {"to_agent", Check::Any, "Any"}},
                                         "None",
                                         nullptr,
                                         true};

// on_handoff of one hooks class: the callback it closes over is shown to the
// cycle collector (it may well lead back to the class or its instance).
struct HandoffForwarder {
    py::dict globals;
    py::object callback, inspect;
    py::object operator()(core::Args& a) const {
        return a.coroutine(forward_handoff(globals, callback, inspect, a["from_agent"], a["to_agent"]));
    }
    auto python_objects() { return std::tie(globals, callback, inspect); }
};

// A class of its own per call, closing over the callback the window holds now.
py::object hooks_class(const py::dict& globals, const py::object& callback) {
    py::object inspect = core::import("inspect");
    py::object run_hooks = core::from_import("agents", "RunHooks");
    py::dict body;
    body["on_handoff"] =
        core::make_function(globals, on_handoff_spec, HandoffForwarder{globals, callback, inspect},
                            std::string(kHooksQualname) + ".on_handoff");
    return core::new_class(core::utf8(globals["__name__"]), kHooksQualname, "_OnAgentSwitchHooks",
                           py::make_tuple(run_hooks), body);
}

py::object build_run_hooks(core::Args& a) {
    py::object window_class = core::from_import("zorvane._history", "HistoryWindow");
    py::object window = core::getattr_or(a["network"], "history_window", py::none());
    if (!py::isinstance(window, window_class)) return py::none();
    py::object callback = window.attr("on_agent_switch");
    if (callback.is_none() || !PyCallable_Check(callback.ptr())) return py::none();
    return hooks_class(a.globals(), callback)();
}

const core::FunctionSpec build_run_hooks_spec{
    "_build_run_hooks",
    {{"network", Check::Any, "Any"}},
    "Optional[Any]",
    "Run hooks that hand each handoff (the two agents' names) to the agent-switch\n"
    "callback of the network's HistoryWindow; None when there is no such callback."};

// ---- routing hint -------------------------------------------------------------

py::object build_sticky_agent_hint(core::Args& a) {
    py::object network = a["network"];
    if (core::is_empty(core::getattr_or(network, "sticky_agent_hint", py::bool_(false)))) return py::none();
    py::object last_agent = core::getattr_or(network, "last_agent_name", py::none());
    if (!PyUnicode_Check(last_agent.ptr())) return py::none();
    py::str name = last_agent.attr("strip")();
    if (py::len(name) == 0) return py::none();
    if (py::bool_(name.attr("lower")().attr("startswith")("triage"))) return py::none();
    return core::concat_of(py::str("[Roteamento] Agente ativo no turno anterior: "), name,
                           py::str(". Mantenha esse agente a menos que a intencao do usuario tenha mudado "
                                   "claramente."));
}

const core::FunctionSpec build_sticky_agent_hint_spec{
    "_build_sticky_agent_hint",
    {{"network", Check::Any, "Any"}},
    "Optional[str]",
    "A routing hint towards the agent that answered last, when the network opts\n"
    "in with sticky_agent_hint and that agent is not the triage agent; else None."};

// ---- memory-block warning -----------------------------------------------------

void mark_warned(const py::object& network) {
    try {
        py::setattr(network, "_warned_memory_block_missing", py::bool_(true));
    } catch (...) {
        core::rethrow_unless_ordinary();  // a network that takes no new attributes warns every turn
    }
}

py::object maybe_warn_memory_block_missing(core::Args& a) {
    py::object network = a["network"];
    if (a["backend"].is_none()) return py::none();
    if (!core::is_empty(core::getattr_or(network, "memory_context_block_tag", py::none()))) return py::none();
    if (!core::is_empty(core::getattr_or(network, "_warned_memory_block_missing", py::bool_(false))))
        return py::none();
    auto silence = core::env::get("ZORVANE_SILENCE_MEMORY_BLOCK_WARN");
    if (!(silence && silence->equal(py::str("1")))) {
        py::dict kw;
        kw["stacklevel"] = kWarningStacklevel;
        core::import_attr("warnings", "warn")(py::str(kMemoryBlockWarning), py::handle(PyExc_UserWarning),
                                              **kw);
    }
    mark_warned(network);
    return py::none();
}

const core::FunctionSpec maybe_warn_memory_block_missing_spec{
    "_maybe_warn_memory_block_missing",
    {{"network", Check::Any, "Any"}, {"backend", Check::Any, "Any"}},
    "None",
    "Warn once per network when a memory backend is used but the network has no\n"
    "memory_context_block_tag (only the triage agent would read the memory block).\n"
    "ZORVANE_SILENCE_MEMORY_BLOCK_WARN=1 silences it; the network is marked either way."};

}  // namespace

void define_hooks(core::Module& m) {
    m.function(build_run_hooks_spec, build_run_hooks);
    m.function(build_sticky_agent_hint_spec, build_sticky_agent_hint);
    m.function(maybe_warn_memory_block_missing_spec, maybe_warn_memory_block_missing);
}

}  // namespace zorvane::memory::runner
