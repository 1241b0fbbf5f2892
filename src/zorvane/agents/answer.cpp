// Factory of the answer agent, the specialist that writes the final reply from
// what the conversation collected and then hands the case back to triage.
#include "core/core.hpp"
#include "core/factory.hpp"

namespace zorvane::agents::answer {
namespace {
using core::Check;

// The names in the two brace lists repeat parameters of the signature further down, so a rename
// has to be made in both places. The first list holds what shapes the prompt text; the second uses
// the keyword names _build_agent accepts. The name and custom_instructions parameters stand in
// neither list. The hand-back to triage promised in the description needs a triage agent in
// handoffs, because the builder turns None into a new empty list. The description is runtime text
// that models read when choosing a handoff, so rewording it can change routing.
const core::ThinFactory kAnswer{
    "Answer Agent for Zorvane.",
    "AnswerAgent",
    "zorvane.prompts",
    "get_answer_prompt",
    {"answer_template", "context_defaults_values", "context_defaults_announce_template"},
    {"handoffs", "guardrails", "style_instructions", "single_reply", "model"},
    "Agente responsável por sintetizar a resposta técnica final usando os dados coletados. Após concluir a "
    "orientação, deve acionar o handoff para o Triage Agent a fim de encerrar o caso.",
    {"create_answer_agent",
     {{"answer_template", Check::Str, "str", "''"},
      {"handoffs", Check::OptList, "Optional[List[Any]]", "None"},
      {"guardrails", Check::OptList, "Optional[List['GuardrailCallable']]", "None"},
      {"name", Check::Str, "str", "'Answer Agent'"},
      {"custom_instructions", Check::OptStr, "Optional[str]", "None"},
      {"context_defaults_values", Check::OptDict, "Optional[Dict[str, Any]]", "None"},
      {"context_defaults_announce_template", Check::OptStr, "Optional[str]", "None"},
      {"style_instructions", Check::Str, "str", "''"},
      {"single_reply", Check::Bool, "bool", "False"},
      {"model", Check::OptStr, "Optional[str]", "None"}},
     "AnswerAgent",
     "Create the answer agent.\n\n"
     "The answer agent synthesises the final response from the collected data and\n"
     "the configured answer template; after answering it hands the case back to\n"
     "the triage agent, which closes it.\n\n"
     "Args:\n"
     "    answer_template: Template for formatting the "
     "answer.\n" ZORVANE_FACTORY_DOC_HANDOFFS ZORVANE_FACTORY_DOC_GUARDRAILS_TO_CUSTOM
     "    context_defaults_values: Default values to assume when fields are\n"
     "        missing from the user context's metadata (user_context.metadata);\n"
     "        the prompt renders them as an explicit section. Ignored when\n"
     "        custom_instructions is given.\n"
     "    context_defaults_announce_template: One-line message the model puts in\n"
     "        front of its answer when any default is applied; the model fills its\n"
     "        {field} placeholders with the values actually assumed. Ignored when\n"
     "        custom_instructions is given.\n" ZORVANE_FACTORY_DOC_STYLE ZORVANE_FACTORY_DOC_SINGLE_REPLY
         ZORVANE_FACTORY_DOC_MODEL_RETURNS("answer")}};

}  // namespace

void define(core::Module& m) {
    // kAnswer has static storage duration, so a reference to it stays valid after define returns;
    // a local table would not give that guarantee.
    core::define_thin_factory(m, kAnswer);
}

}  // namespace zorvane::agents::answer

// The macro stands outside the namespace, so define is named in full. The sibling agents declare a
// define with the same signature, and only their separate namespaces keep those from clashing at
// link time.
ZORVANE_MODULE(answer, zorvane::agents::answer::define)
