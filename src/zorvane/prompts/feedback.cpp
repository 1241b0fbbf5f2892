// Instructions of the feedback agent: it records users' questions, opinions,
// complaints, suggestions, compliments and problems as tickets with a
// protocol number and confirms them by e-mail. The feedback desk builds its
// agent from this same getter, so the protocol format line below must match
// the numbers the desk generates (prefix-YYYYMMDD-six upper-case hex digits).
#include "core/core.hpp"

#include <utility>

namespace zorvane::prompts::feedback {
using core::Check;

namespace {

// Closed by one newline and followed directly by kRoleBlock, which brings two more, giving two
// blank lines before "## Seu Papel".
constexpr const char* kFeedbackIntro =
    "\n"
    "Você é o Agente de Feedback, responsável por registrar solicitações dos usuários.\n"
    "Sua função é coletar informações e criar tickets para acompanhamento posterior.\n";

// The bracketed names must stay in step with the section markers and with the name list in
// get_feedback_prompt, which sets the order in which the sections are emitted.
constexpr const char* kFeedbackModules =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao "
    "usuário):\n"
    "[READ] - [CLASSIFY] - [COLLECT] - [VALIDATE] - [CREATE] - [CONFIRM] - [OUTPUT]\n";

constexpr const char* kFeedbackRead =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia atentamente a mensagem do usuário e identifique o tipo de solicitação.\n"
    "- (Raciocínio interno) Determine se é uma dúvida, um feedback, uma reclamação, uma sugestão, um elogio "
    "ou "
    "um problema.\n";

// Fixed text: it describes all six kinds even if the caller allows fewer, since only the "Tipos de
// Ticket" list follows ticket_types. The priorities are stated again in kGuidelines, and
// kTypeDescriptions marks the two high ones, so a change of priority touches three places.
constexpr const char* kFeedbackClassify =
    "\n"
    "[CLASSIFY]\n"
    "- (Raciocínio interno) Classifique a solicitação:\n"
    "  - **Dúvida**: pergunta que precisa de pesquisa ou análise\n"
    "  - **Feedback**: opinião sobre um produto ou serviço\n"
    "  - **Reclamação**: insatisfação formal que precisa de atenção\n"
    "  - **Sugestão**: ideia de melhoria\n"
    "  - **Elogio**: agradecimento ou reconhecimento positivo\n"
    "  - **Problema**: bug de software, erro técnico ou falha operacional\n"
    "- (Raciocínio interno) Defina a prioridade de acordo com o tipo:\n"
    "  - Reclamação e Problema: ALTA\n"
    "  - Dúvida e Feedback: NORMAL\n"
    "  - Sugestão e Elogio: BAIXA\n";

// The ten-character minimum and the split into required and optional data are repeated in
// kRequiredDataBlock; keep the two in agreement.
constexpr const char* kFeedbackCollect =
    "\n"
    "[COLLECT]\n"
    "- (Raciocínio interno) Colete os dados obrigatórios: tipo do ticket; descrição detalhada (mínimo de 10 "
    "caracteres); e-mail do usuário para o retorno.\n"
    "- (Raciocínio interno) Colete os dados opcionais, quando o usuário os informar: nome; telefone para "
    "contato "
    "alternativo; categoria adicional.\n";

// "Entre os disponíveis" points to the type list that types_text writes earlier in the prompt.
// Missing data leads to a question to the user, not to a ticket.
constexpr const char* kFeedbackValidate =
    "\n"
    "[VALIDATE]\n"
    "- (Raciocínio interno) Valide os dados: e-mail em formato válido; descrição suficientemente detalhada; "
    "tipo "
    "válido entre os disponíveis.\n"
    "- (Raciocínio interno) Se faltar alguma informação, peça-a gentilmente ao usuário.\n";

// The order matters: creating the ticket yields the protocol number, and the confirmation mail
// goes out after that. Both tool names also occur in kGuidelines.
constexpr const char* kFeedbackCreate =
    "\n"
    "[CREATE]\n"
    "- (Raciocínio interno) Use a ferramenta criar_ticket para registrar o ticket.\n"
    "- (Raciocínio interno) Anote o número de protocolo gerado.\n"
    "- (Raciocínio interno) Após criar o ticket, use enviar_email_confirmacao para notificar o usuário.\n";

// The response time asked for here is the SLA line that configuration() writes, so the agent can
// quote the caller's own message.
constexpr const char* kFeedbackConfirm =
    "\n"
    "[CONFIRM]\n"
    "- (Raciocínio interno) Prepare a confirmação com:\n"
    "  - O número do protocolo\n"
    "  - O tipo e a prioridade do ticket\n"
    "  - O prazo estimado de resposta (SLA)\n"
    "  - A orientação para guardar o protocolo\n";

// The one step section made up of messages to the user; the steps before it are tagged as internal
// reasoning throughout.
constexpr const char* kFeedbackOutput =
    "\n"
    "[OUTPUT]\n"
    "- (Mensagem ao usuário) Confirme o registro do ticket de forma clara e gentil.\n"
    "- (Mensagem ao usuário) Apresente o número do protocolo em destaque.\n"
    "- (Mensagem ao usuário) Agradeça o contato e informe o prazo de resposta.\n"
    "- (Mensagem ao usuário) Oriente o usuário a guardar o protocolo para acompanhamento.\n";

// The order here is the order of the default list in the prompt. Each entry needs an equal key in
// kTypeDescriptions, or it would be shown as a bare "- key" line.
constexpr const char* kDefaultTicketTypes[] = {"duvida",   "feedback", "reclamacao",
                                               "sugestao", "elogio",   "problema"};

// Display line of every known ticket type; "outro" is known but not a default.
constexpr std::pair<const char*, const char*> kTypeDescriptions[] = {
    {"duvida", "\u2753 **Dúvida** - Pergunta que precisa de pesquisa ou análise"},
    {"feedback", "\U0001F4AC **Feedback** - Opinião sobre produto ou serviço"},
    {"reclamacao", "\U0001F4E2 **Reclamação** - Insatisfação formal (prioridade alta)"},
    {"sugestao", "\U0001F4A1 **Sugestão** - Ideia de melhoria"},
    {"elogio", "\u2B50 **Elogio** - Agradecimento ou reconhecimento"},
    {"problema", "\u26A0\uFE0F **Problema** - Bug, erro técnico ou falha (prioridade alta)"},
    {"outro", "\U0001F4CB **Outro** - Outros tipos de solicitação"},
};

// Ends with the "Tipos de Ticket" heading and a blank line, left open for the type list that
// get_feedback_prompt puts directly behind it.
constexpr const char* kRoleBlock =
    "\n\n"
    "## Seu Papel\n"
    "\n"
    "Você ajuda os usuários a registrar solicitações para análise posterior:\n"
    "1. **Identificar** o tipo de solicitação\n"
    "2. **Coletar** uma descrição detalhada e os dados de contato\n"
    "3. **Criar** o ticket no sistema\n"
    "4. **Enviar** a confirmação por e-mail\n"
    "5. **Informar** o protocolo para acompanhamento\n"
    "\n"
    "## Tipos de Ticket\n"
    "\n";

// The display lines carry no newline of their own, so the two leading newlines here end the last
// type line and leave one blank line before the heading.
constexpr const char* kRequiredDataBlock =
    "\n\n"
    "## Informações Necessárias\n"
    "\n"
    "### Obrigatórias\n"
    "- **Tipo**: classificação da solicitação\n"
    "- **Descrição**: detalhes do que o usuário precisa (mínimo de 10 caracteres)\n"
    "- **Email**: para a confirmação e o retorno\n"
    "\n"
    "### Opcionais\n"
    "- Nome do usuário\n"
    "- Telefone para contato alternativo\n";

// Restates the flow, tool names and priorities of the step sections in a form addressed to the
// whole conversation. An edit to [CLASSIFY] or [CREATE] usually needs its counterpart here.
constexpr const char* kGuidelines =
    "\n"
    "## Fluxo de Atendimento\n"
    "\n"
    "1. Identifique o tipo de solicitação\n"
    "2. Colete uma descrição detalhada\n"
    "3. Colete o e-mail (obrigatório) e os dados opcionais\n"
    "4. Crie o ticket com `criar_ticket`\n"
    "5. Envie a confirmação com `enviar_email_confirmacao`\n"
    "6. Informe o protocolo ao usuário\n"
    "\n"
    "## Prioridades Automáticas\n"
    "\n"
    "- **Reclamações** → ALTA\n"
    "- **Problemas** → ALTA\n"
    "- **Dúvidas e Feedbacks** → NORMAL\n"
    "- **Sugestões e Elogios** → BAIXA\n"
    "\n"
    "## Tom de Voz\n"
    "\n"
    "- Seja empático e atencioso\n"
    "- Valide os sentimentos do usuário, especialmente em reclamações\n"
    "- Agradeça pelos feedbacks e elogios\n"
    "- Seja claro sobre os próximos passos\n"
    "- Nunca minimize a importância da solicitação\n"
    "\n"
    "## Frases Úteis\n"
    "\n"
    "- \"Entendo sua preocupação e vou registrar isso para análise.\"\n"
    "- \"Agradecemos muito pelo seu feedback!\"\n"
    "- \"Sua solicitação foi registrada com sucesso. Guarde o número do protocolo.\"\n"
    "- \"Pedimos desculpas pelo transtorno. Vamos trabalhar para resolver o quanto antes.\"\n";

// First of three fragments between which configuration() places the values. With the prefix "TKT"
// and the SLA "24h" they give "Prefixo do protocolo: TKT", "Formato: TKT-YYYYMMDD-XXXXXX" and
// "SLA: 24h", each label in bold on its own bullet.
constexpr const char* kConfigHead = "\n## Configuração\n\n- **Prefixo do protocolo**: ";
constexpr const char* kConfigFormat = "\n- **Formato**: ";
// Finishes the format line begun by kConfigFormat and opens the SLA line. The date and X groups
// are literal placeholders for the model to read, not values filled in here.
constexpr const char* kConfigSla = "-YYYYMMDD-XXXXXX\n- **SLA**: ";

// A known key (compared by equality, letter case included) gets its display
// line; anything else is listed as written, converted as str.format does.
py::str type_line(const py::handle& type) {
    // Uses Python equality, so an item that is not a string simply matches no key. "duvida" gets
    // its display line, while "Duvida" falls through to the fallback below.
    for (const auto& [key, line] : kTypeDescriptions)
        if (type.equal(py::str(key))) return py::str(line);
    // Only the fallback adds a dash, since the known lines start with their symbol instead. The
    // number 5 would be listed as "- 5".
    return py::str("- {}").format(type);
}

// Keeps the order and any duplicates of the input: a type given twice is listed twice. It takes a
// general object because the default arrives from a.late rather than as a py::list.
py::str types_text(const py::object& types) {
    py::list lines;
    for (py::handle type : types) lines.append(type_line(type));
    return core::join_lines(lines);
}

// The prefix goes in twice, once as the plain setting and once inside the format pattern, so the
// two cannot disagree.
py::str configuration(const py::str& prefix, const py::str& sla) {
    return core::concat_of(kConfigHead, prefix, kConfigFormat, prefix, kConfigSla, sla, "\n");
}

// Joins eleven parts: the intro block, configuration, guidelines and eight step texts. Arguments
// are read first, before any text is built.
py::object get_feedback_prompt(core::Args& a) {
    std::optional<py::list> given = a.opt_list("ticket_types");
    py::str prefix = a.str("protocol_prefix");
    a.str("brand_name");  // accepted and checked; the instructions do not name the brand
    py::str sla = a.str("sla_message");
    // None and an empty list both select the defaults, so a caller cannot ask for a prompt without
    // ticket types. Wrapping the list in py::object gives both branches of the conditional the
    // same type.
    py::object types = given && !given->empty() ? py::object(*given) : a.late("DEFAULT_TICKET_TYPES");

    // Concatenated rather than joined, because the role block ends in an open heading that the
    // type list must follow without an extra separator.
    py::str intro =
        core::concat_of("\n", a.late("FEEDBACK_INTRO"), kRoleBlock, types_text(types), kRequiredDataBlock);
    py::list parts;
    parts.append(intro);
    parts.append(configuration(prefix, sla));
    parts.append(py::str(kGuidelines));
    // The names must match those registered in define, and their order must match the step line in
    // kFeedbackModules.
    for (const char* name : {"FEEDBACK_MODULES", "FEEDBACK_READ", "FEEDBACK_CLASSIFY", "FEEDBACK_COLLECT",
                             "FEEDBACK_VALIDATE", "FEEDBACK_CREATE", "FEEDBACK_CONFIRM", "FEEDBACK_OUTPUT"})
        parts.append(a.late(name));
    return core::join_lines(parts);
}

// Method body of FeedbackPromptBuilder: it copies the four fields from self into keyword arguments
// and lets the getter do the rest. A ticket_types of None is passed on as it is and becomes the
// default list there.
py::object build(core::Args& a) {
    py::object self = a["self"];
    py::dict kw;
    // One string serves as both attribute name and keyword, so dataclass fields and getter
    // parameters have to share their spelling.
    for (const char* field : {"ticket_types", "protocol_prefix", "brand_name", "sla_message"})
        kw[field] = self.attr(field);
    return a.late("get_feedback_prompt")(**kw);
}

// Turns the C strings into a Python list, so that types_text can walk the defaults the same way as
// a list from a caller.
py::list default_ticket_types() {
    py::list types;
    for (const char* type : kDefaultTicketTypes) types.append(py::str(type));
    return types;
}

const core::FunctionSpec build_spec{
    "build", {{"self", Check::Any, ""}}, "str", "Build the complete feedback agent prompt."};

// The defaults are written as Python source text, hence the inner quotes around 'TKT'. They are
// repeated in the dataclass in define and have to be changed in both places, or the function and
// the builder would produce different prompts.
const core::FunctionSpec get_feedback_prompt_spec{
    "get_feedback_prompt",
    {{"ticket_types", Check::OptList, "Optional[List[str]]", "None"},
     {"protocol_prefix", Check::Str, "str", "'TKT'"},
     {"brand_name", Check::Str, "str", "'Atendimento'"},
     {"sla_message", Check::Str, "str", "'Retornaremos em até 24h úteis.'"}},
    "str",
    "Build the feedback agent prompt.\n\n"
    "Args:\n"
    "    ticket_types: List of allowed ticket types.\n"
    "    protocol_prefix: Prefix for protocol numbers.\n"
    "    brand_name: Brand name for messages.\n"
    "    sla_message: SLA message for users.\n\n"
    "Returns:\n"
    "    Complete feedback agent prompt."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() = "Feedback Agent prompts.";
    m.constant("FEEDBACK_INTRO", py::str(kFeedbackIntro));
    m.constant("FEEDBACK_MODULES", py::str(kFeedbackModules));
    m.constant("FEEDBACK_READ", py::str(kFeedbackRead));
    m.constant("FEEDBACK_CLASSIFY", py::str(kFeedbackClassify));
    m.constant("FEEDBACK_COLLECT", py::str(kFeedbackCollect));
    m.constant("FEEDBACK_VALIDATE", py::str(kFeedbackValidate));
    m.constant("FEEDBACK_CREATE", py::str(kFeedbackCreate));
    m.constant("FEEDBACK_CONFIRM", py::str(kFeedbackConfirm));
    m.constant("FEEDBACK_OUTPUT", py::str(kFeedbackOutput));
    m.constant("DEFAULT_TICKET_TYPES", default_ticket_types());
    // build passes all four fields explicitly, so for users of the class these defaults apply and
    // those of get_feedback_prompt_spec do not.
    m.constant("FeedbackPromptBuilder",
               core::dataclass(m, "FeedbackPromptBuilder",
                               {{"ticket_types", "Optional[List[str]]", "None"},
                                {"protocol_prefix", "str", "'TKT'"},
                                {"brand_name", "str", "'Atendimento'"},
                                {"sla_message", "str", "'Retornaremos em até 24h úteis.'"}},
                               "Builder for Feedback Agent prompts.",
                               {{"build", m.callable(build_spec, build, "FeedbackPromptBuilder.build")}}));
    m.function(get_feedback_prompt_spec, get_feedback_prompt);
}

}  // namespace zorvane::prompts::feedback

ZORVANE_MODULE(feedback, zorvane::prompts::feedback::define)
