// Side-car state of a multi-agent orchestration. The SDK offers no public
// way to thread a call identifier through an agent call made inside another
// agent's turn, so the orchestrator holds this record and hands it to every
// sub-agent invocation, which records each answer in it.
#include "core/core.hpp"

namespace zorvane::multiagent::state {
namespace {

using core::Check;

py::object new_call_id(core::Args& a) {
    return py::str(a.late("uuid").attr("uuid4")());
}

// A child is a fresh state: the tracing client's span hierarchy, not a link
// between states, records which call is nested in which.
py::object new_child(core::Args& a) {
    return a.late("MultiAgentState")();
}

py::object new_state(core::Args& a) {
    return a.late("MultiAgentState")();
}

const core::FunctionSpec new_call_id_spec{
    "_new_call_id", {}, "str", "A new random UUID (version 4) as text."};
const core::FunctionSpec new_child_spec{
    "new_child",
    {{"self", Check::Any, ""}, {"agent_name", Check::Str, "str"}},
    "MultiAgentState",
    "Return a fresh state for a nested call; this state is neither read nor changed."};
const core::FunctionSpec new_state_spec{
    "new_state", {}, "MultiAgentState", "Return a new MultiAgentState with all defaults."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Side-car state of a multi-agent invocation: a lineage identifier, the\n"
        "result of each agent called keyed by agent name, and the start time.";
    m.constant("time", core::import("time"));
    m.constant("uuid", core::import("uuid"));
    for (const char* name : {"Dict", "Union"}) m.import_from("typing", name);
    m.import_from("dataclasses", "field");
    m.import_from("pydantic", "BaseModel");
    m.function(new_call_id_spec, new_call_id);

    m.constant(
        "MultiAgentState",
        core::dataclass(m, "MultiAgentState",
                        {{"parent_call_id", "str", "field(default_factory=_new_call_id)"},
                         {"agent_calls", "Dict[str, Union[BaseModel, str]]", "field(default_factory=dict)"},
                         {"started_at", "float", "field(default_factory=time.time)"}},
                        "Side-car state of one orchestration.\n\n"
                        "parent_call_id: this state's identifier, the parent call of its trace spans;\n"
                        "agent_calls: the validated record or text answer of each agent called;\n"
                        "started_at: wall-clock creation time (seconds since the epoch).",
                        {{"new_child", m.callable(new_child_spec, new_child, "MultiAgentState.new_child")}}));
    m.function(new_state_spec, new_state);
}

}  // namespace zorvane::multiagent::state

ZORVANE_MODULE(state, zorvane::multiagent::state::define)
