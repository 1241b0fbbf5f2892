// What the agent factories share: functions whose truth-valued switches are
// taken before any other argument is checked, the agent type name a factory
// declares as its result, the call of the shared builder, and the table-driven
// "thin" specialist factory that only chooses a base instruction text.
//
// The shared builder itself is `_build_agent` of zorvane.agents._factory; the
// factories reach it through their own module namespace (imported at load,
// looked up at every call), never through C++, so a host that replaces it on
// a factory module changes that factory's later calls.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

#include "core/function.hpp"
#include "core/module.hpp"
#include "core/text.hpp"

// Docstring lines of the parameters the specialist factories share, joined
// by the compiler into each factory's help text.
#define ZORVANE_FACTORY_DOC_HANDOFFS "    handoffs: Agents this agent may hand off to.\n"
#define ZORVANE_FACTORY_DOC_GUARDRAILS_TO_CUSTOM                                \
    "    guardrails: Input guardrails (GuardrailCallable functions).\n"         \
    "    name: The agent's display name.\n"                                     \
    "    custom_instructions: Text that replaces the default prompt entirely\n" \
    "        (the empty text counts as not given).\n"
#define ZORVANE_FACTORY_DOC_STYLE \
    "    style_instructions: Style and tone block appended to the instructions.\n"
#define ZORVANE_FACTORY_DOC_SINGLE_REPLY                                           \
    "    single_reply: When true the agent answers once and then transfers back\n" \
    "        to the triage agent.\n"
#define ZORVANE_FACTORY_DOC_MODEL_RETURNS(what)                                \
    "    model: Model name for this agent; None leaves the SDK's default.\n\n" \
    "Returns:\n"                                                               \
    "    The configured " what " agent."

namespace zorvane::core {
namespace py = pybind11;

// The arguments of one call after the checks: parameter name -> value, in
// declaration order; every truth-valued parameter is already True or False.
using CheckedImpl = std::function<py::object(const Args&, const py::dict& values)>;

// Defines the function on the module with its checks run in the factories' order
// (CheckOrder::TruthFirst: every Check::Bool parameter is turned into True or
// False first, since its __bool__ may raise and that error leaves the call
// before any type error, then the rest in declaration order). The checks are
// the function object's own; the implementation gets the checked values by
// name as well.
py::object define_checked(Module& m, const FunctionSpec& spec, CheckedImpl impl);

// Defines the function on the module with its declared CheckOrder; the
// implementation gets the checked values by name as well.
py::object define_by_name(Module& m, const FunctionSpec& spec, CheckedImpl impl);

// What a factory hands the SDK's Agent[ContextNote]. A None or empty tool,
// handoff or guardrail list becomes a new empty list; the model is passed
// only when it is a non-empty text.
struct AgentParts {
    py::object name, handoff_description, instructions, tools, handoffs, guardrails, model;
};

// Builds Agent[ContextNote] (both read from the module now) from `parts`,
// logging "Created agent: name=..., tools=..., handoffs=...": the one place
// where the factories assemble an agent.
py::object assemble_agent(const Args& a, const AgentParts& parts);

// The names a factory module imports when it loads, in this order: the SDK's
// `Agent` and `ContextNote` from zorvane.models.
void import_agent_types(Module& m);

// Sets `type_name` on the module to Agent[ContextNote] (both read from the
// module's namespace), the declared result type of the module's factory.
void define_agent_type(Module& m, const char* type_name);

// Calls the module's `_build_agent` (looked up now) with keywords only:
// `name` from values, `instructions`, `handoff_description`, then each name
// of `keywords` with its value from values, in that order.
py::object call_builder(const Args& a, const py::dict& values, const py::object& instructions,
                        const char* handoff_description, const std::vector<const char*>& keywords);

// A specialist factory that decides only its base instruction text: a
// non-empty `custom_instructions` as given, else the prompt getter called with
// `getter_keywords` (each taking the factory argument of the same name).
struct ThinFactory {
    const char* module_doc;
    const char* type_name;                      // e.g. "InterviewAgent"
    const char* getter_module;                  // where the prompt getter lives
    const char* getter;                         // e.g. "get_interview_prompt"
    std::vector<const char*> getter_keywords;   // in call order
    std::vector<const char*> builder_keywords;  // besides name, instructions, handoff_description
    const char* handoff_description;
    FunctionSpec spec;  // the factory's signature, checks and help text
};

// Loads everything a thin factory module holds, in the order a factory
// module defines it: docstring, Agent, ContextNote, the getter, _build_agent,
// the type name, then the factory. `factory` must outlive the module (a
// namespace-scope constant).
void define_thin_factory(Module& m, const ThinFactory& factory);

}  // namespace zorvane::core
