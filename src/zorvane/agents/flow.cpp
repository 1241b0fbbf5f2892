// Factory of the flow agent, the specialist that presents the available topics
// when the user's intent is unclear and routes the user to the interview agent.
#include "core/core.hpp"
#include "core/factory.hpp"

namespace zorvane::agents::flow {
namespace {
using core::Check;

// Describes one agent factory purely as data: define() hands this record to the shared
// thin-factory code, and the macro at the end names define() as the module's entry. Parameter rows
// pair a name and a check with the type and default as Python source text, so a string default
// carries its own quotes ('Flow Agent') while None and False do not. The names in the two lists
// above recur as parameter rows, so rename them together; name and custom_instructions appear only
// as rows.
const core::ThinFactory kFlow{
    "Flow Agent for Zorvane.",
    "FlowAgent",
    "zorvane.prompts",
    "get_flow_prompt",
    {"flow_template", "flow_keywords"},
    {"handoffs", "guardrails", "style_instructions", "single_reply", "model"},
    "Agente que apresenta os topicos disponiveis quando a intencao do usuario nao esta clara.",
    {"create_flow_agent",
     {{"flow_template", Check::Str, "str", "''"},
      {"flow_keywords", Check::Str, "str", "''"},
      {"handoffs", Check::OptList, "Optional[List[Any]]", "None"},
      {"guardrails", Check::OptList, "Optional[List['GuardrailCallable']]", "None"},
      {"name", Check::Str, "str", "'Flow Agent'"},
      {"custom_instructions", Check::OptStr, "Optional[str]", "None"},
      {"style_instructions", Check::Str, "str", "''"},
      {"single_reply", Check::Bool, "bool", "False"},
      {"model", Check::OptStr, "Optional[str]", "None"}},
     "FlowAgent",
     "Create the flow agent.\n\n"
     "The flow agent presents the available topics when the user's intent is\n"
     "unclear and routes the user to the interview agent.\n\n"
     "Args:\n"
     "    flow_template: Template with the available topics.\n"
     "    flow_keywords: Keywords for identifying the topic.\n" ZORVANE_FACTORY_DOC_HANDOFFS
         ZORVANE_FACTORY_DOC_GUARDRAILS_TO_CUSTOM ZORVANE_FACTORY_DOC_STYLE ZORVANE_FACTORY_DOC_SINGLE_REPLY
             ZORVANE_FACTORY_DOC_MODEL_RETURNS("flow")}};

}  // namespace

// Holds no logic of its own: a change to the signature, defaults or docstring belongs in kFlow.
void define(core::Module& m) {
    core::define_thin_factory(m, kFlow);
}

}  // namespace zorvane::agents::flow

// Stands at global scope, after the namespaces close, so the function is named with its full path.
ZORVANE_MODULE(flow, zorvane::agents::flow::define)
