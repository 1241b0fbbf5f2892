// Instruction text of the triage agent, which finds out what the user wants
// and hands the conversation to the right specialist.
//
// Unlike the step-based prompts, the triage text has no sections: one
// paragraph of routing rules, then, when the client configured routing
// keywords, the keyword groups exactly as the caller formatted them.
#include "core/core.hpp"

namespace zorvane::prompts::triage {
namespace {
using core::Check;

constexpr const char* kTriageIntro =
    "\nVocê é um agente de triagem prestativo. \n"
    "Você pode usar suas ferramentas para delegar perguntas para outros agentes apropriados.\n";

// The paragraph states its own intro sentence, so neither TRIAGE_INTRO nor a
// custom intro is put in front of it.
constexpr const char* kBasePrompt =
    "Você é um agente de triagem. "
    "Seu papel é identificar a intenção do usuário e transferi-lo para o agente especializado adequado "
    "assim que houver informação suficiente para isso. "
    "Prefira a transferência (handoff) a prolongar o diálogo na triagem. "
    "Faça no máximo uma pergunta curta de esclarecimento, e somente quando sem ela não for possível "
    "escolher o agente correto; não tente resolver você mesmo o problema final. "
    "Responda em linguagem natural, sem mencionar agentes internos, processos ou etapas técnicas.";

constexpr const char* kKeywordHeader =
    "\nConsidere os seguintes grupos de palavras-chave como sinais do agente ideal:\n";

py::object get_triage_prompt(core::Args& a) {
    py::str keywords_text = a.str("keywords_text");
    // `custom_intro` is accepted (and type-checked at the call) so that
    // callers can pass it, but the paragraph already opens with its own intro
    // and no place for a custom one has been settled: it does not enter the text.
    if (py::len(keywords_text) == 0) return py::str(kBasePrompt);
    // The keywords go in as given: not trimmed, not reformatted, nothing after them.
    return py::str("{}{}{}").format(kBasePrompt, kKeywordHeader, keywords_text);
}

const core::FunctionSpec get_triage_prompt_spec{
    "get_triage_prompt",
    {{"keywords_text", Check::Str, nullptr, "\"\""}, {"custom_intro", Check::OptStr, nullptr, "None"}},
    "str",
    "Build the triage agent prompt.\n\n"
    "Args:\n"
    "    keywords_text: Formatted keywords text for agent routing.\n"
    "    custom_intro: Optional custom intro text.\n\n"
    "Returns:\n"
    "    Complete triage agent prompt."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() = "Triage Agent prompts.";
    m.constant("TRIAGE_INTRO", py::str(kTriageIntro));
    m.function(get_triage_prompt_spec, get_triage_prompt);
}

}  // namespace zorvane::prompts::triage

ZORVANE_MODULE(triage, zorvane::prompts::triage::define)
