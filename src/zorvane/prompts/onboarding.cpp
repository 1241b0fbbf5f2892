// Instructions of the onboarding agent: it receives users the client's
// registry does not know, asks for identifying data one field at a time and
// searches the registry after every answer, until the user is found or the
// configured fields run out.
//
// The greeting and the collection section are built per call from the
// client's required fields, in the order the client lists them: that order is
// the priority order, so the list is neither sorted nor filtered here.
#include "core/core.hpp"

namespace zorvane::prompts::onboarding {
using core::Check;

namespace {

// Tells the agent not to mention internal processes or steps, a rule that the user messages of the
// later sections rely on. It is a part of its own in the prompt, with no text glued to it.
constexpr const char* kOnboardingIntro =
    "\n"
    "Você é um agente de onboarding, responsável por acolher usuários que ainda não foram encontrados no "
    "cadastro.\n"
    "A partir deste ponto, assuma que é preciso confirmar os dados básicos do usuário\n"
    "e conduzir o seu cadastro inicial.\n"
    "Conduza a conversa de forma natural, sem mencionar processos internos, agentes ou etapas técnicas.\n"
    "Peça apenas as informações indispensáveis para criar ou ativar o cadastro\n"
    "e explique com clareza o que vai acontecer em seguida.\n";

// EXTRACT and LOOK_UP appear twice on the step line because the agent loops through them: first
// for the answer to the greeting, then after each COLLECT_DATA. Their sections are still emitted
// once each.
constexpr const char* kOnboardingModules =
    "\n"
    "Siga as etapas abaixo (todo texto em colchetes é raciocínio interno; não exponha ao usuário):\n"
    "[GREET] - [EXTRACT] - [LOOK_UP] - [COLLECT_DATA] - [EXTRACT] - [LOOK_UP] - [CONFIRM_CREATION] - "
    "[GUIDE_NEXT_STEPS]\n"
    "\n"
    "Fluxo: após o GREET, entre em um ciclo de EXTRACT -> LOOK_UP. \n"
    "Se o usuário não for encontrado no LOOK_UP, vá para COLLECT_DATA (próximo campo) e repita EXTRACT -> "
    "LOOK_UP. \n"
    "Continue até encontrar o usuário ou esgotar os campos prioritários.\n";

// Has two exits: a missing or invalid value goes back to [COLLECT_DATA] to ask again, a good one
// goes on to [LOOK_UP]. These jumps name markers from other sections, so renaming a marker means
// editing this text as well.
constexpr const char* kOnboardingExtract =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia da mensagem do usuário o campo que foi solicitado.\n"
    "- (Raciocínio interno) Se não for possível extrair o campo, ou se a informação estiver incompleta ou "
    "inválida, volte para [COLLECT_DATA] e peça novamente de forma clara.\n"
    "- (Raciocínio interno) Valide se a informação extraída está no formato correto antes de prosseguir.\n"
    "- (Raciocínio interno) Após uma extração bem-sucedida, vá imediatamente para [LOOK_UP].\n";

// Decides where the loop ends. Found leads to [CONFIRM_CREATION], not found with fields left leads
// to [COLLECT_DATA], and not found with none left leads to [GUIDE_NEXT_STEPS]. The search tool is
// named only as an example, so the text also suits clients with another one.
constexpr const char* kOnboardingLookup =
    "\n"
    "[LOOK_UP]\n"
    "- (Raciocínio interno) Use o conteúdo extraído da resposta do usuário para acionar a ferramenta de "
    "busca "
    "disponível.\n"
    "- (Raciocínio interno) Execute a ferramenta de busca (por exemplo, `find_user_on_csv`) com os dados "
    "coletados até o momento.\n"
    "- (Raciocínio interno) Registre internamente se o usuário foi encontrado ou não na base de dados.\n"
    "- (Raciocínio interno) Se o usuário foi encontrado, vá para [CONFIRM_CREATION].\n"
    "- (Raciocínio interno) Se não foi encontrado e ainda restam campos prioritários, vá para "
    "[COLLECT_DATA].\n"
    "- (Raciocínio interno) Se não foi encontrado e não restam campos prioritários, vá para "
    "[GUIDE_NEXT_STEPS].\n";

// Reached when the search found the user, so it confirms an existing record and asks for no
// further data.
constexpr const char* kOnboardingConfirm =
    "\n"
    "[CONFIRM_CREATION]\n"
    "- (Raciocínio interno) Se o usuário foi encontrado na busca, confirme isso ao usuário.\n"
    "- (Mensagem ao usuário) Informe que o cadastro foi encontrado e confirme os dados localizados.\n"
    "- (Mensagem ao usuário) Explique que o cadastro está ativo e pronto para uso.\n";

// The counterpart of [CONFIRM_CREATION] for a search that ended without a match; together the two
// cover both ends of the loop.
constexpr const char* kOnboardingGuide =
    "\n"
    "[GUIDE_NEXT_STEPS]\n"
    "- (Raciocínio interno) Etapa opcional, usada quando o registro não foi encontrado na busca.\n"
    "- (Mensagem ao usuário) Se o usuário não foi encontrado, explique os próximos passos para criar o "
    "cadastro.\n"
    "- (Mensagem ao usuário) Oriente o usuário no processo de cadastro ou encaminhe-o ao suporte, sem "
    "mencionar "
    "processos internos.\n";

// The greeting's opening lines; with fields, the last line is left open so
// that the first field's name and question complete it.
constexpr const char* kGreetOpening =
    "\n"
    "[GREET]\n"
    "- (Mensagem ao usuário) Cumprimente de forma acolhedora e explique o contexto: \n"
    "  não encontramos o registro do usuário na database ou ele não está registrado. \n";
// Ends with an opening quote that kFieldSeparator closes after the field name.
constexpr const char* kGreetAskFirst = "  Como parte do greeting, já solicite o campo mais prioritário: '";
// Stands in for the question about the first field when no fields are configured, so the greeting
// still asks for something to search by.
constexpr const char* kGreetAskAnything =
    "  Peça que informe qualquer dado que tenha disponível para localizar o cadastro.\n";

constexpr const char* kCollectHead =
    "\n"
    "[COLLECT_DATA]\n"
    "- (Raciocínio interno) Execute esta etapa SOMENTE se o usuário NÃO foi encontrado no LOOK_UP anterior.\n"
    "- (Raciocínio interno) Solicite o próximo campo de maior prioridade entre os campos configurados, "
    "seguindo a ordem de prioridade.\n";
// Repeated for each remaining field. Like kGreetAskFirst it leaves a quote open for field_text to
// close.
constexpr const char* kCollectLineHead = "- (Mensagem ao usuário) Solicite o próximo campo prioritário: '";
// The leading newline ends the last request line, since those lines have none of their own.
constexpr const char* kCollectTail =
    "\n"
    "- (Raciocínio interno) Se o usuário não tiver a informação solicitada, passe para o próximo campo "
    "prioritário.\n"
    "- (Raciocínio interno) Após coletar o próximo campo, vá imediatamente para [EXTRACT] -> [LOOK_UP].\n";
// A complete section with its own marker, used in place of head, lines and tail. It names no
// field, because with fewer than two configured there is none left after the greeting.
constexpr const char* kCollectFallback =
    "\n"
    "[COLLECT_DATA]\n"
    "- (Raciocínio interno) Execute esta etapa SOMENTE se o usuário NÃO foi encontrado no LOOK_UP anterior.\n"
    "- (Raciocínio interno) Solicite o próximo campo de maior prioridade entre os campos configurados.\n"
    "- (Mensagem ao usuário) Peça informações adicionais, se necessário, para completar o cadastro.\n"
    "- (Raciocínio interno) Após coletar o próximo campo, vá imediatamente para [EXTRACT] -> [LOOK_UP].\n";

// Starts with the quote that closes the one opened by the text before it. Any new text placed in
// front of field_text must therefore end with an opening quote.
constexpr const char* kFieldSeparator = "' - ";

// "<name>' - <prompt>", each value converted as str.format converts it, so
// any object with `name` and `prompt` attributes serves as a field.
py::str field_text(const py::object& field) {
    // Name and prompt are passed as arguments and not as part of the pattern, so braces inside
    // them stay as written. A field "email" with the prompt "Qual é o seu e-mail?" gives "email' -
    // Qual é o seu e-mail?".
    return py::str("{}{}{}").format(field.attr("name"), kFieldSeparator, field.attr("prompt"));
}

py::str greeting(const py::list& fields) {
    if (fields.empty()) return core::concat_of(kGreetOpening, kGreetAskAnything);
    // Takes the first list entry as the most important field and asks for it at once, which saves
    // a turn before the first search.
    return core::concat_of(kGreetOpening, kGreetAskFirst, field_text(fields[0]), "\n");
}

// Every field after the greeted one gets its own request line, in list order.
py::str collection(const py::list& fields) {
    // With one field the greeting has already asked for it, so one field and none are treated
    // alike here.
    if (fields.size() < 2) return py::str(kCollectFallback);
    py::list lines;
    // Starts at 1 because the greeting covers entry 0. For nome, email, telefone the greeting asks
    // for nome and this loop writes two lines, email and then telefone.
    for (size_t i = 1; i < fields.size(); ++i)
        lines.append(core::concat_of(kCollectLineHead, field_text(fields[i])));
    return core::concat_of(kCollectHead, core::join_lines(lines), kCollectTail);
}

// Joins eight parts. greeting and collection work on the same list and divide it between them, so
// each configured field is requested exactly once in the generated text.
py::object get_onboarding_prompt(core::Args& a) {
    std::optional<py::list> given = a.opt_list("required_fields");
    // None becomes an empty list, so both cases end in the open question of the greeting and the
    // fallback collection section.
    py::list fields = given ? *given : py::list();
    py::list parts;
    parts.append(a.late("ONBOARDING_INTRO"));
    parts.append(a.late("ONBOARDING_MODULES"));
    parts.append(greeting(fields));
    parts.append(collection(fields));
    parts.append(a.late("ONBOARDING_EXTRACT"));
    parts.append(a.late("ONBOARDING_LOOKUP"));
    parts.append(a.late("ONBOARDING_CONFIRM"));
    parts.append(a.late("ONBOARDING_GUIDE"));
    return core::join_lines(parts);
}

// Method body of OnboardingPromptBuilder: it hands the current required_fields of self to the
// getter as a keyword, so fields added to the builder before the call are included.
py::object build(core::Args& a) {
    py::dict kw;
    kw["required_fields"] = a["self"].attr("required_fields");
    return a.late("get_onboarding_prompt")(**kw);
}

const core::FunctionSpec build_spec{
    "build", {{"self", Check::Any, ""}}, "str", "Build the complete onboarding agent prompt."};

// The annotation names OnboardingField, but field_text reads nothing beyond the name and prompt
// attributes of each item.
const core::FunctionSpec get_onboarding_prompt_spec{
    "get_onboarding_prompt",
    {{"required_fields", Check::OptList, "Optional[List[OnboardingField]]", "None"}},
    "str",
    "Build the onboarding agent prompt.\n\n"
    "Args:\n"
    "    required_fields: List of required fields for onboarding.\n\n"
    "Returns:\n"
    "    Complete onboarding agent prompt."};

}  // namespace

// Registers the two classes, the fixed texts and the getter. [GREET] and [COLLECT_DATA] have no
// constant here because they depend on the fields and are built on each call.
void define(core::Module& m) {
    m.py().doc() = "Onboarding Agent prompts.";
    // Setting priority does not reorder anything in this code: fields with priorities 5 and 1 are
    // asked for in list order. It comes last because a dataclass field with a default may not
    // precede fields without one.
    m.constant(
        "OnboardingField",
        core::dataclass(m, "OnboardingField", {{"name", "str"}, {"prompt", "str"}, {"priority", "int", "0"}},
                        "Represents a required field for onboarding."));
    // The factory gives each builder its own list; Python dataclasses reject a plain list as a
    // default because instances would share it.
    m.constant("OnboardingPromptBuilder",
               core::dataclass(m, "OnboardingPromptBuilder",
                               {{"required_fields", "List[OnboardingField]", "field(default_factory=list)"}},
                               "Builder for Onboarding Agent prompts.",
                               {{"build", m.callable(build_spec, build, "OnboardingPromptBuilder.build")}}));
    m.constant("ONBOARDING_INTRO", py::str(kOnboardingIntro));
    m.constant("ONBOARDING_MODULES", py::str(kOnboardingModules));
    m.constant("ONBOARDING_EXTRACT", py::str(kOnboardingExtract));
    m.constant("ONBOARDING_LOOKUP", py::str(kOnboardingLookup));
    m.constant("ONBOARDING_CONFIRM", py::str(kOnboardingConfirm));
    m.constant("ONBOARDING_GUIDE", py::str(kOnboardingGuide));
    m.function(get_onboarding_prompt_spec, get_onboarding_prompt);
}

}  // namespace zorvane::prompts::onboarding

ZORVANE_MODULE(onboarding, zorvane::prompts::onboarding::define)
