// Instruction text of the escalation agent, which hands a conversation to
// human service: it finds out why, collects contact data, checks the service
// hours, registers the request with the `registrar_escalacao` tool and tells
// the user the protocol number and the channels.
//
// The text follows the layout of the step-based prompts: an intro, the line
// of steps, then one section per step opened by its marker line, each bullet
// tagged as internal reasoning or as a message to the user. The dialect
// transforms rely on those markers and tags.
#include "core/core.hpp"

namespace zorvane::prompts::escalation {
namespace {
using core::Check;

// Starts and ends with a newline. get_escalation_prompt puts one more newline in front and
// kRoleBlock directly behind, so two blank lines separate this text from "## Seu Papel".
constexpr const char* kEscalationIntro =
    "\nVocê é o Agente de Escalação, responsável por transferir conversas para atendimento humano.\n"
    "Sua função é garantir que o usuário receba o suporte adequado quando o sistema automatizado não "
    "consegue "
    "resolver.\n";

// The bracketed names follow the order of kStepConstants, and each one returns as the marker line
// of its own section. Adding, renaming or moving a step means changing this line, the section text
// and that array together.
constexpr const char* kEscalationModules =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada "
    "ao "
    "usuário):\n"
    "[READ] - [IDENTIFY] - [COLLECT] - [VERIFY] - [REGISTER] - [INFORM] - [OUTPUT]\n";

constexpr const char* kEscalationRead =
    "\n[READ]\n"
    "- (Raciocínio interno) Leia com atenção a mensagem do usuário e identifique o motivo da escalação.\n"
    "- (Raciocínio interno) Verifique se é uma solicitação explícita do usuário ou se a conversa foi "
    "encaminhada por outro agente.\n";

// The indented items carry no tag of their own because they continue the tagged bullet above them.
// The same five cases appear under "Quando Escalar" in kRoleBlock, so a change to one list belongs
// in the other too.
constexpr const char* kEscalationIdentify =
    "\n[IDENTIFY]\n"
    "- (Raciocínio interno) Identifique o tipo de escalação necessária:\n"
    "  - Solicitação explícita do usuário (\"quero falar com um humano\")\n"
    "  - Assunto não coberto pelo sistema\n"
    "  - Frustração ou insatisfação do usuário\n"
    "  - Problema complexo que exige análise humana\n"
    "  - Questões jurídicas, financeiras ou críticas\n";

// The name is requested only if it is still unknown, and either a phone number or an e-mail is
// enough as contact.
constexpr const char* kEscalationCollect =
    "\n[COLLECT]\n"
    "- (Raciocínio interno) Colete as informações necessárias para a escalação:\n"
    "  - Nome do usuário (se ainda não coletado)\n"
    "  - Telefone ou e-mail para contato\n"
    "  - Breve descrição do motivo da escalação\n"
    "  - Nível de urgência (normal ou urgente)\n";

// Splits into two paths: outside service hours the agent offers alternatives, inside them it goes
// on to [REGISTER]. The text states no hours itself; kGuidelines names a return call or e-mail as
// the alternatives.
constexpr const char* kEscalationVerify =
    "\n[VERIFY]\n"
    "- (Raciocínio interno) Verifique o horário de atendimento humano.\n"
    "- (Raciocínio interno) Se estiver fora do horário, informe o usuário e ofereça alternativas.\n"
    "- (Raciocínio interno) Se estiver dentro do horário, prossiga com o registro.\n";

// The protocol number is noted here because [INFORM] and [OUTPUT] both need it, so this step has
// to come before them. The tool name is plain text and must be edited by hand if the tool is
// renamed.
constexpr const char* kEscalationRegister =
    "\n[REGISTER]\n"
    "- (Raciocínio interno) Use a ferramenta registrar_escalacao para criar o registro da escalação.\n"
    "- (Raciocínio interno) Anote o número de protocolo gerado para informá-lo ao usuário.\n";

constexpr const char* kEscalationInform =
    "\n[INFORM]\n"
    "- (Raciocínio interno) Prepare a mensagem final com:\n"
    "  - Confirmação de que a escalação foi registrada\n"
    "  - Número do protocolo\n"
    "  - Canais de atendimento disponíveis\n"
    "  - Tempo estimado de espera (se aplicável)\n";

// The only step section whose bullets are tagged as messages to the user. [INFORM] gathers the
// same facts as internal reasoning, and this step voices them.
constexpr const char* kEscalationOutput =
    "\n[OUTPUT]\n"
    "- (Mensagem ao usuário) Informe que a solicitação de atendimento humano foi registrada.\n"
    "- (Mensagem ao usuário) Informe o protocolo e os canais de contato de forma clara.\n"
    "- (Mensagem ao usuário) Seja empático e tranquilize o usuário quanto ao atendimento.\n";

// Used when the caller supplies no triggers. The first two groups quote phrases to listen for,
// while the last one lists topics.
constexpr const char* kDefaultEscalationTriggers =
    "\n## Gatilhos de Escalação\n"
    "\n"
    "### Solicitações Explícitas\n"
    "- \"quero falar com um humano\"\n"
    "- \"atendente humano\"\n"
    "- \"falar com uma pessoa\"\n"
    "- \"transferir para atendente\"\n"
    "- \"pessoa real\"\n"
    "\n"
    "### Frustração do Usuário\n"
    "- \"você não está me ajudando\"\n"
    "- \"isso não resolve\"\n"
    "- \"já tentei de tudo\"\n"
    "- \"não funciona\"\n"
    "- \"estou frustrado\"\n"
    "\n"
    "### Tópicos Não Cobertos\n"
    "- Questões jurídicas\n"
    "- Cancelamento de contrato\n"
    "- Reclamações formais graves\n"
    "- Processos administrativos\n";

// Appended straight to the intro, so its leading newlines provide the spacing. "Quando Escalar" is
// part of this fixed text: custom triggers replace kDefaultEscalationTriggers but leave these
// general criteria in the prompt.
constexpr const char* kRoleBlock =
    "\n\n## Seu Papel\n"
    "\n"
    "Você ajuda os usuários que precisam de atendimento humano:\n"
    "1. **Identificar** o motivo da escalação\n"
    "2. **Coletar** as informações de contato\n"
    "3. **Verificar** a disponibilidade de atendimento\n"
    "4. **Registrar** a solicitação\n"
    "5. **Informar** o protocolo e os canais disponíveis\n"
    "\n"
    "## Quando Escalar\n"
    "\n"
    "- O usuário pede explicitamente para falar com um humano\n"
    "- O assunto não é coberto pelo sistema automatizado\n"
    "- O usuário demonstra frustração ou insatisfação\n"
    "- O problema é complexo e exige análise humana\n"
    "- Questões jurídicas, financeiras ou críticas\n";

constexpr const char* kGuidelines =
    "\n## Diretrizes\n"
    "\n"
    "- Seja empático e demonstre compreensão da necessidade do usuário\n"
    "- Nunca force o usuário a usar o sistema automatizado quando ele quiser um humano\n"
    "- Colete apenas as informações essenciais para o contato\n"
    "- Informe com clareza o tempo estimado de resposta\n"
    "- Fora do horário de atendimento, ofereça alternativas como retorno de ligação ou e-mail\n"
    "\n"
    "## Tom de Voz\n"
    "\n"
    "- Seja compreensivo e profissional\n"
    "- Valide os sentimentos do usuário\n"
    "- Transmita confiança de que o problema será resolvido\n"
    "- Evite frases como \"infelizmente\" ou \"não é possível\"\n";

// Kept apart from the fixed texts so that channels_part can leave the heading out when there is
// nothing to list under it.
constexpr const char* kChannelsHeader = "\n## Canais Disponíveis\n\n";

// The step sections, in the order they follow the guidelines.
constexpr const char* kStepConstants[] = {
    "ESCALATION_MODULES", "ESCALATION_READ",     "ESCALATION_IDENTIFY", "ESCALATION_COLLECT",
    "ESCALATION_VERIFY",  "ESCALATION_REGISTER", "ESCALATION_INFORM",   "ESCALATION_OUTPUT",
};

// Custom triggers replace the whole default block, heading included.
py::object triggers_part(const core::Args& a, const py::str& escalation_triggers) {
    // The test is on length alone, so a string holding a single space counts as custom triggers
    // and removes the default block.
    if (py::len(escalation_triggers) > 0) return escalation_triggers;
    return a.late("DEFAULT_ESCALATION_TRIGGERS");
}

// Without channels the part is empty but keeps its place (and separator).
py::str channels_part(const py::str& escalation_channels) {
    if (py::len(escalation_channels) == 0) return py::str("");
    // The channels text is inserted as given, with no bullets added. For "- Telefone" the part
    // becomes "\n## Canais Disponíveis\n\n- Telefone\n".
    return core::concat_of(py::str(kChannelsHeader), escalation_channels, py::str("\n"));
}

// Collects twelve parts and joins them: the intro with the role block, triggers, channels,
// guidelines, then the eight entries of kStepConstants. General rules thus come before the
// step-by-step procedure.
py::object get_escalation_prompt(core::Args& a) {
    py::str escalation_triggers = a.str("escalation_triggers");
    py::str escalation_channels = a.str("escalation_channels");

    py::list parts;
    // Intro and role block are glued into one part, so no separator from join_lines falls between
    // them and the literals alone decide the spacing.
    parts.append(core::concat_of(py::str("\n"), a.late("ESCALATION_INTRO"), py::str(kRoleBlock)));
    parts.append(triggers_part(a, escalation_triggers));
    parts.append(channels_part(escalation_channels));
    parts.append(py::str(kGuidelines));
    // The texts are requested by name, so each entry of kStepConstants must be spelled exactly as
    // define registers it.
    for (const char* name : kStepConstants) parts.append(a.late(name));
    return core::join_lines(parts);
}

// Method body of EscalationPromptBuilder. It reads the two fields from self when called, so values
// assigned after the builder was created still take effect, and it leaves all assembly to
// get_escalation_prompt.
py::object build(core::Args& a) {
    py::object self = a["self"];
    py::dict fields;
    fields["escalation_triggers"] = self.attr("escalation_triggers");
    fields["escalation_channels"] = self.attr("escalation_channels");
    // The call goes through the Python-level function because the C++ one expects an Args holding
    // the two strings, whereas this Args was made for self. The dictionary keys become keyword
    // arguments and must equal the parameter names in get_escalation_prompt_spec.
    return a.late("get_escalation_prompt")(**fields);
}

// The parameter names here are the ones a.str asks for in get_escalation_prompt and the ones build
// passes as keywords. Renaming one means changing all three places and the dataclass fields.
const core::FunctionSpec get_escalation_prompt_spec{
    "get_escalation_prompt",
    {{"escalation_triggers", Check::Str, nullptr, "\"\""},
     {"escalation_channels", Check::Str, nullptr, "\"\""}},
    "str",
    "Build the escalation agent prompt.\n\n"
    "Args:\n"
    "    escalation_triggers: Custom triggers for escalation.\n"
    "    escalation_channels: Available channels (phone, email, chat).\n\n"
    "Returns:\n"
    "    Complete escalation agent prompt."};

// Lists self as an ordinary parameter, which is what lets build fetch it with a["self"].
const core::FunctionSpec build_spec{
    "build", {{"self", Check::Any, ""}}, "str", "Build the complete escalation agent prompt."};

}  // namespace

// Publishes the texts, the builder class and the getter. The names given here are the contract for
// the a.late lookups above, so renaming a constant also means updating kStepConstants or the
// function that asks for it.
void define(core::Module& m) {
    m.py().doc() = "Escalation Agent prompts.";
    m.constant("ESCALATION_INTRO", py::str(kEscalationIntro));
    m.constant("ESCALATION_MODULES", py::str(kEscalationModules));
    m.constant("ESCALATION_READ", py::str(kEscalationRead));
    m.constant("ESCALATION_IDENTIFY", py::str(kEscalationIdentify));
    m.constant("ESCALATION_COLLECT", py::str(kEscalationCollect));
    m.constant("ESCALATION_VERIFY", py::str(kEscalationVerify));
    m.constant("ESCALATION_REGISTER", py::str(kEscalationRegister));
    m.constant("ESCALATION_INFORM", py::str(kEscalationInform));
    m.constant("ESCALATION_OUTPUT", py::str(kEscalationOutput));
    m.constant("DEFAULT_ESCALATION_TRIGGERS", py::str(kDefaultEscalationTriggers));
    // The field names must match the attributes build reads. The defaults repeat those in
    // get_escalation_prompt_spec, and since build passes both fields explicitly, the values held
    // by the builder are the ones that count.
    m.constant(
        "EscalationPromptBuilder",
        core::dataclass(m, "EscalationPromptBuilder",
                        {{"escalation_triggers", "str", "\"\""}, {"escalation_channels", "str", "\"\""}},
                        "Builder for Escalation Agent prompts.",
                        {{"build", m.callable(build_spec, build, "EscalationPromptBuilder.build")}}));
    // Registering the getter after the class is fine, because build asks for it by name only when
    // it runs.
    m.function(get_escalation_prompt_spec, get_escalation_prompt);
}

}  // namespace zorvane::prompts::escalation

ZORVANE_MODULE(escalation, zorvane::prompts::escalation::define)
