// Factory of the farewell agent, the specialist that closes the conversation
// with one short message when the user says goodbye.
#include "core/core.hpp"
#include "core/factory.hpp"

namespace zorvane::agents::farewell {
namespace {
using core::Check;

// No single_reply: the farewell is one message by nature, so the builder's
// default (no single-reply instruction) always applies.
const core::ThinFactory kFarewell{
    "Farewell Agent for Zorvane.\n\n"
    "Emits a short closing message when the user signals the end of the\n"
    "conversation (for example \"tchau\", \"até logo\") and stops. It is the handoff\n"
    "target for ``keywords.farewell`` in the client's ``triage_config.yaml``. One\n"
    "factory, no tools and, by default, no outgoing handoffs, so the conversation\n"
    "ends with its single response.",
    "FarewellAgent",
    "zorvane.prompts",
    "get_farewell_prompt",
    {"custom_message"},
    {"handoffs", "guardrails", "style_instructions", "model"},
    "Agente especializado em encerrar a conversa de forma cordial quando o usuário se despede. Não realiza "
    "outras ações.",
    {"create_farewell_agent",
     {{"custom_message", Check::OptStr, "Optional[str]", "None"},
      {"handoffs", Check::OptList, "Optional[List[Any]]", "None"},
      {"guardrails", Check::OptList, "Optional[List['GuardrailCallable']]", "None"},
      {"name", Check::Str, "str", "'Farewell Agent'"},
      {"custom_instructions", Check::OptStr, "Optional[str]", "None"},
      {"style_instructions", Check::Str, "str", "''"},
      {"model", Check::OptStr, "Optional[str]", "None"}},
     "FarewellAgent",
     "Create the farewell agent.\n\n"
     "The farewell agent emits a short closing message when the user signals the\n"
     "end of the conversation (for example \"tchau\", \"até logo\") and stops. It has\n"
     "no tools and, by default, no outgoing handoffs, so the conversation ends with\n"
     "its single response.\n\n"
     "Args:\n"
     "    custom_message: Short closing text used inside the default farewell\n"
     "        prompt in place of DEFAULT_FAREWELL_MESSAGE, for a branded closing\n"
     "        line. Ignored when custom_instructions is given.\n"
     "    handoffs: Agents this agent may hand off to; None gives an empty list,\n"
     "        so the conversation really ends after the farewell "
     "turn.\n" ZORVANE_FACTORY_DOC_GUARDRAILS_TO_CUSTOM ZORVANE_FACTORY_DOC_STYLE
         ZORVANE_FACTORY_DOC_MODEL_RETURNS("farewell")}};

}  // namespace

// Two settings decide what the finished agent receives. A non-empty model selects both the agent's
// model and the cached prompt or dialect its text is resolved for; None or '' resolves the text
// for the configured default_model. When prompt_optim_mode is "force", a prompt missing from the
// cache makes the builder raise RuntimeError, so even this short agent needs an optimised prompt
// for its exact text, and a changed custom_message gives a different text to look up.
void define(core::Module& m) {
    // Later calls to set_agent_instructions keep the old text only from the "## Estilo de
    // Comunicação" heading onward. A style passed without that heading is therefore replaced
    // together with the farewell prompt.
    core::define_thin_factory(m, kFarewell);
}

}  // namespace zorvane::agents::farewell

// The module name is a bare token here, while the function is passed with its full namespace
// because the macro is used at global scope.
ZORVANE_MODULE(farewell, zorvane::agents::farewell::define)
