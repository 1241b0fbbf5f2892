// Factory of the confirmation agent, the specialist that confirms or denies
// the user's specific hypotheses from the configured rules and policies.
#include "core/core.hpp"
#include "core/factory.hpp"

namespace zorvane::agents::confirmation {
namespace {
using core::Check;

// The rows carry no Kind::KeywordOnly, unlike those of _build_agent, so their order is part of the
// interface: handoffs is the fourth positional argument here but the second in the answer and
// farewell factories. A row inserted in the middle would shift existing positional calls. An
// omitted text is '' for the three confirmation fields, while an omitted custom_instructions or
// model is None.
const core::ThinFactory kConfirmation{
    "Confirmation Agent for Zorvane.",
    "ConfirmationAgent",
    "zorvane.prompts",
    "get_confirmation_prompt",
    {"confirmation_about", "confirmation_template", "confirmation_format"},
    {"handoffs", "guardrails", "style_instructions", "single_reply", "model"},
    "Agente especializado em confirmar ou negar hipóteses específicas do usuário, explicando o motivo da "
    "decisão com base nas regras e políticas conhecidas do produto ou processo.",
    {"create_confirmation_agent",
     {{"confirmation_about", Check::Str, "str", "''"},
      {"confirmation_template", Check::Str, "str", "''"},
      {"confirmation_format", Check::Str, "str", "''"},
      {"handoffs", Check::OptList, "Optional[List[Any]]", "None"},
      {"guardrails", Check::OptList, "Optional[List['GuardrailCallable']]", "None"},
      {"name", Check::Str, "str", "'Confirmation Agent'"},
      {"custom_instructions", Check::OptStr, "Optional[str]", "None"},
      {"style_instructions", Check::Str, "str", "''"},
      {"single_reply", Check::Bool, "bool", "False"},
      {"model", Check::OptStr, "Optional[str]", "None"}},
     "ConfirmationAgent",
     "Create the confirmation agent.\n\n"
     "The confirmation agent confirms or denies specific hypotheses of the user\n"
     "(yes/no answers) and explains the decision from the configured rules and\n"
     "policies.\n\n"
     "Args:\n"
     "    confirmation_about: Scope of the confirmations.\n"
     "    confirmation_template: Template of the confirmation logic.\n"
     "    confirmation_format: Template of the response format.\n" ZORVANE_FACTORY_DOC_HANDOFFS
         ZORVANE_FACTORY_DOC_GUARDRAILS_TO_CUSTOM ZORVANE_FACTORY_DOC_STYLE ZORVANE_FACTORY_DOC_SINGLE_REPLY
             ZORVANE_FACTORY_DOC_MODEL_RETURNS("confirmation")}};

}  // namespace

void define(core::Module& m) {
    // With style_instructions left at '' and single_reply at False, the builder adds nothing after
    // the prompt: the text is the recommended prefix, one space and the prompt. A style text is
    // appended without a separator, so it must bring its own leading line breaks.
    core::define_thin_factory(m, kConfirmation);
}

}  // namespace zorvane::agents::confirmation

ZORVANE_MODULE(confirmation, zorvane::agents::confirmation::define)
