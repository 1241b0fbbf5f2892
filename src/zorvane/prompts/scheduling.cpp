// Instructions of the scheduling agent, which books, reschedules and cancels
// appointments and lists free slots through its tools.
//
// Beside the fixed sections the text may carry two blocks built from the
// tenant's scheduling settings: a restrictions block when some (not all) write
// actions are switched off, naming both the available and the unavailable
// actions, and a locations block when the tenant attends at two or more
// sites, so the agent settles the site before asking about type, date or time.
//
// Location entries are the template manager's records or plain mappings; the
// template manager is named in annotations only and never imported here.
#include "core/core.hpp"

#include <utility>

namespace zorvane::prompts::scheduling {
using core::Check;

namespace {

// Published by define() as SCHEDULING_MODULES and fetched back by that name through a.late, like
// the step texts below it. The tags listed here name the step sections, so adding, renaming or
// reordering a step means changing this line, the section's own heading and the name list in
// get_scheduling_prompt together.
constexpr const char* kSchedulingModules =
    "\n"
    "Etapas (raciocínio interno; não exponha ao usuário):\n"
    "[READ] - [INTENT] - [GATHER] - [TOOL] - [CONFIRM] - [OUTPUT]\n";

constexpr const char* kSchedulingRead =
    "\n"
    "[READ]\n"
    "- Leia a mensagem do usuário e identifique se trata de marcar, remarcar, cancelar ou consultar "
    "horários.\n";

// The four intents are spelled as tool names. Three of them are also the entries of
// kAllToggleable, so a renamed write action has to change here too, or the intent and the
// restriction tables would name different things.
constexpr const char* kSchedulingIntent =
    "\n"
    "[INTENT]\n"
    "- Classifique a intenção em uma de: list_available_slots, create_appointment, cancel_appointment, "
    "reschedule_appointment.\n"
    "- Se a intenção for ambígua, peça ao usuário que esclareça ANTES de chamar qualquer ferramenta.\n";

constexpr const char* kSchedulingGather =
    "\n"
    "[GATHER]\n"
    "- Reúna apenas os campos NECESSÁRIOS para a operação identificada (por exemplo: datas, horários, "
    "identificador do agendamento, profissional).\n"
    "- NUNCA invente identificadores ou datas; se faltar um campo crítico, peça-o de forma objetiva.\n";

// The pending status sets the tone of the later steps: a write has been registered, not completed.
// [CONFIRM], [OUTPUT] and the default format use the same "requested" wording, so they have to
// change together if the tool's answer ever means completion.
constexpr const char* kSchedulingTool =
    "\n"
    "[TOOL]\n"
    "- Quando todos os campos críticos estiverem preenchidos, chame a ferramenta correspondente UMA vez.\n"
    "- A resposta vem como um objeto JSON {\"status\": \"pending_client_persist\", ...}, o que significa que "
    "a "
    "solicitação foi registrada e que o sistema do cliente vai processá-la.\n"
    "- NÃO confirme uma operação como concluída antes de chamar a ferramenta.\n";

constexpr const char* kSchedulingConfirm =
    "\n"
    "[CONFIRM]\n"
    "- Depois que a ferramenta retornar, transforme a resposta em uma mensagem natural para o usuário (por "
    "exemplo: \"agendamento solicitado\", \"vou cancelar agora\").\n"
    "- Se a operação foi um list_available_slots, repasse os horários ao usuário em linguagem clara.\n";

// Placed after the [TEMPLATE] and [FORMAT] blocks, not directly after [CONFIRM], so these fixed
// output rules follow whatever text the caller supplied.
constexpr const char* kSchedulingOutput =
    "\n"
    "[OUTPUT]\n"
    "- A mensagem ao usuário deve ser em português, direta e profissional.\n"
    "- Nunca mencione \"ferramentas\", \"tools\", \"stubs\" ou outros termos técnicos.\n"
    "- Se a operação envolveu escrita (create/cancel/reschedule), informe que o sistema confirmará a "
    "operação "
    "em breve.\n";

constexpr const char* kDefaultSchedulingAbout =
    "Agente especializado em agendamentos. Identifica a intenção do usuário (consultar horários, marcar, "
    "cancelar "
    "ou remarcar) e dispara a ferramenta correspondente apenas após reunir os dados necessários.";

constexpr const char* kDefaultSchedulingTemplate =
    "1. Identifique a intenção (consultar/marcar/cancelar/remarcar).\n"
    "2. Reúna os campos críticos antes de qualquer ferramenta.\n"
    "3. Dispare a ferramenta correspondente UMA vez.\n"
    "4. Resuma o resultado ao usuário em linguagem natural.";

constexpr const char* kDefaultSchedulingFormat =
    "Mensagens curtas e claras. Em consultas de horários, liste os slots em bullets. Em ações de escrita, "
    "confirme "
    "o pedido sem prometer conclusão imediata.";

// The write actions a tenant can switch off, named as the write tools are, in
// the order every list of actions is written.
constexpr const char* kAllToggleable[] = {"create_appointment", "reschedule_appointment",
                                          "cancel_appointment"};

// The keys decide which names recognised_actions accepts. They must match kAllToggleable: an
// action missing here could not be switched off, and the all-off case could not be reached. An
// extra one here would count as disabled yet appear in neither list of the restrictions block.
constexpr std::pair<const char*, const char*> kActionLabels[] = {
    {"create_appointment", "marcar novos agendamentos"},
    {"reschedule_appointment", "remarcar agendamentos existentes"},
    {"cancel_appointment", "cancelar agendamentos existentes"},
};

// Indexed by action name for each action left on, so every entry of kAllToggleable needs a row; a
// missing one raises KeyError while the prompt is built.
constexpr std::pair<const char*, const char*> kEnabledBullets[] = {
    {"create_appointment", "Marcar novos agendamentos."},
    {"reschedule_appointment", "Remarcar agendamentos existentes."},
    {"cancel_appointment", "Cancelar agendamentos existentes."},
};

// Each row carries its own redirection to the establishment, so the agent has an answer to give
// along with the refusal. As with the enabled table, every toggleable action needs a row.
constexpr std::pair<const char*, const char*> kDisabledBullets[] = {
    {"create_appointment",
     "Marcar novos agendamentos: oriente o usuário a entrar em contato direto com o estabelecimento "
     "responsável "
     "para abrir um agendamento."},
    {"reschedule_appointment",
     "Remarcar agendamentos existentes: oriente o usuário a entrar em contato direto com o estabelecimento "
     "responsável para remarcar."},
    {"cancel_appointment",
     "Cancelar agendamentos existentes: oriente o usuário a entrar em contato direto com o estabelecimento "
     "responsável para cancelar."},
};

// Stands in for the two-sided block when all three write actions are off. Consulting slots stays
// allowed, since that action is not toggleable.
constexpr const char* kFallbackAllOff =
    "\n"
    "[INDISPONÍVEL]\n"
    "Nenhuma operação de escrita (marcar, remarcar ou cancelar) está habilitada neste atendimento.\n"
    "- Você pode consultar os horários disponíveis quando o usuário solicitar.\n"
    "- Para qualquer outra ação de agendamento, oriente o usuário a entrar em contato direto com o "
    "estabelecimento responsável.\n"
    "- NUNCA prometa realizar uma ação de escrita e NUNCA chame ferramentas de escrita, mesmo que estejam "
    "disponíveis.\n";

constexpr const char* kIntro =
    "\n"
    "Você é um agente de agendamento especializado.\n"
    "Você atende às solicitações do usuário para marcar, remarcar, cancelar ou consultar horários "
    "disponíveis.\n"
    "Quando a solicitação não for sobre agendamento, peça ao triage_agent que a encaminhe ao agente "
    "adequado.\n"
    "\n"
    "Escopo de atuação:\n";

// The marker ends with a newline and the caller's text follows directly, which keeps the heading
// on its own line even if that text has no leading break.
constexpr const char* kTemplateMarker = "\n[TEMPLATE]\n";
constexpr const char* kFormatMarker = "\n[FORMAT]\n";

// Ends with the consult bullet because listing slots cannot be switched off. The bullets of the
// enabled write actions continue the same list, so the text must end in exactly one newline.
constexpr const char* kAvailablePart =
    "\n"
    "[AÇÕES PERMITIDAS]\n"
    "As seguintes ações de agendamento ESTÃO habilitadas neste atendimento e você DEVE atendê-las "
    "normalmente "
    "quando solicitadas:\n"
    "- Consultar horários disponíveis.\n";

constexpr const char* kUnavailablePart =
    "\n\n"
    "[AÇÕES NÃO DISPONÍVEIS]\n"
    "As seguintes ações NÃO estão habilitadas neste atendimento:\n";

// Refers to the two lists by their bracketed headings. Those must stay identical to the ones in
// kAvailablePart and kUnavailablePart, or the rules would point at lists that do not exist in the
// prompt.
constexpr const char* kRulesPart =
    "\n\n"
    "[REGRAS DE RESTRIÇÃO]\n"
    "- NUNCA recuse uma ação listada em [AÇÕES PERMITIDAS] alegando que ela está indisponível — ela DEVE ser "
    "realizada normalmente.\n"
    "- Recuse SOMENTE as ações listadas em [AÇÕES NÃO DISPONÍVEIS] e, ao recusar, oriente o usuário a entrar "
    "em "
    "contato com o estabelecimento.\n"
    "- NUNCA chame a ferramenta correspondente a uma ação que NÃO está disponível, mesmo que ela apareça por "
    "engano.\n"
    "- A indisponibilidade de uma ação NÃO se estende às demais — trate cada solicitação individualmente.\n";

// Relies on what add_location_lines prints: the choice by number uses its numbering,
// ``location_id`` is the value shown as "(id: ...)", and rules 4 and 5 use the address, map and
// window lines. cancel_appointment is not among the calls that take the location.
constexpr const char* kLocationsHeader =
    "\n"
    "[LOCAIS]\n"
    "Este atendimento opera em mais de um local. Antes de qualquer pergunta sobre tipo/data/horário, você "
    "DEVE:\n"
    "1. Listar TODOS os locais abaixo (nome + cidade) e pedir que o usuário escolha pelo número, pelo nome "
    "ou "
    "pela cidade.\n"
    "2. Aguardar a escolha do usuário e fixar o ``location_id`` correspondente pelo resto da conversa.\n"
    "3. Passar o ``location_id`` escolhido em todas as chamadas de ferramenta seguintes "
    "(list_available_slots, "
    "create_appointment, reschedule_appointment).\n"
    "4. Ao confirmar um agendamento, incluir o endereço completo e o link do mapa, quando disponíveis.\n"
    "5. Se o usuário pedir um local fora da janela declarada desse local, recusar com clareza e oferecer os "
    "locais "
    "elegíveis na data desejada.\n"
    "\n"
    "Locais disponíveis:\n";

// The parameter is a reference to an array of exactly three rows, so a table with a row too many
// or too few does not compile. A fourth action needs this size changed as well.
py::dict table(const std::pair<const char*, const char*> (&rows)[3]) {
    py::dict out;
    for (const auto& [name, text] : rows) out[py::str(name)] = py::str(text);
    return out;
}

// A tuple, so the shared order of actions cannot be altered in place by code that reads it from
// the module.
py::tuple all_toggleable() {
    py::tuple out(std::size(kAllToggleable));
    for (size_t i = 0; i < std::size(kAllToggleable); ++i) out[i] = py::str(kAllToggleable[i]);
    return out;
}

// The distinct recognised write-action names of `names`, iterated once. Only
// text can name an action; anything else is ignored like an unknown name.
py::set recognised_actions(const py::object& names, const py::dict& labels) {
    // A set drops repeats, which lets the caller compare counts: "cancel_appointment" given three
    // times is one disabled action, not three.
    py::set found;
    // The text check comes before the lookup because a dict lookup hashes its argument, and an
    // unhashable item such as a list would raise instead of being ignored. A bare string passed as
    // `names` is walked character by character and so matches no action.
    for (py::handle name : names)
        if (PyUnicode_Check(name.ptr()) && labels.contains(name)) found.add(name);
    return found;
}

// Splits the toggleable actions into two lists by membership in the disabled set. With only
// "cancel_appointment" disabled, the create and reschedule bullets go under the allowed heading
// and the cancel bullet under the unavailable one.
py::object build_restrictions_block(core::Args& a) {
    // Filters again although get_scheduling_prompt already passes clean names, because this
    // function is also exposed by the module and can be called with a raw sequence.
    py::set disabled = recognised_actions(a["disabled"], a.late("_ACTION_LABELS"));
    py::object enabled_texts = a.late("_ENABLED_BULLETS");
    py::object disabled_texts = a.late("_DISABLED_BULLETS");
    py::list enabled_lines, disabled_lines;
    // Walks the fixed order rather than the set, whose iteration order is not defined, so equal
    // settings give the same text.
    for (py::handle name : a.late("_ALL_TOGGLEABLE")) {
        if (disabled.contains(name))
            disabled_lines.append(core::concat_of("- ", disabled_texts[name]));
        else
            enabled_lines.append(core::concat_of("- ", enabled_texts[name]));
    }
    return core::concat_of(kAvailablePart, core::join_lines(enabled_lines), kUnavailablePart,
                           core::join_lines(disabled_lines), kRulesPart);
}

// Reads a mapping through get() and anything else through its attributes, so both kinds of
// location entry look alike to add_location_lines. The result is text in every case.
py::object location_field(core::Args& a) {
    py::object entry = a["entry"];
    py::str key = a.str("key");
    py::object empty = py::str("");
    py::object value = py::isinstance(entry, core::import_attr("collections.abc", "Mapping"))
                           ? entry.attr("get")(key, empty)
                           : core::getattr_or(entry, key, empty);
    // The default given to get() covers only an absent key; a key or attribute present with None
    // arrives here and must not be printed as "None".
    if (value.is_none()) return empty;
    if (PyUnicode_Check(value.ptr())) return value;
    // Only None counts as missing, so a numeric id of 0 becomes "0" and is still shown, while an
    // id of 12 becomes "12".
    return py::str(value);
}

// "   Janela: <start> até <end>", without trailing blanks when an end is missing.
py::str window_line(const py::str& start, const py::str& end) {
    // With start "08:00" and no end this gives "   Janela: 08:00 até". Only the right side is
    // trimmed, as the leading indent places the line under its entry.
    return core::concat_of("   Janela: ", start, " até ", end).attr("rstrip")();
}

// One entry's header line and its optional window, address and map lines.
// `field` is the module's _location_field, looked up once per block.
void add_location_lines(py::list& lines, size_t number, const py::object& entry, const py::object& field) {
    py::str name = field(entry, "name");
    // A site without a name is shown by its id, so the user still has something to choose. With id
    // "7" and city "Recife", entry 1 reads "1. 7 — Recife (id: 7)".
    if (py::len(name) == 0) name = field(entry, "id");
    py::str city = field(entry, "city");
    py::str window_start = field(entry, "window_start");
    py::str window_end = field(entry, "window_end");
    py::str address = field(entry, "address_full");
    py::str maps_url = field(entry, "maps_url");
    py::str id = field(entry, "id");

    // Number and name are always written; city and id bring their own separators, so an absent one
    // leaves no stray dash or empty parentheses. Name "Centro", city "Recife" and id "7" give "1.
    // Centro — Recife (id: 7)".
    py::list header;
    header.append(py::str(std::to_string(number) + ". "));
    header.append(name);
    if (py::len(city) > 0) header.append(core::concat_of(" — ", city));
    if (py::len(id) > 0) header.append(core::concat_of(" (id: ", id, ")"));
    lines.append(py::str("").attr("join")(header));
    // One end is enough to print the window; only when both are empty is the line left out.
    if (py::len(window_start) > 0 || py::len(window_end) > 0)
        lines.append(window_line(window_start, window_end));
    if (py::len(address) > 0) lines.append(core::concat_of("   Endereço: ", address));
    if (py::len(maps_url) > 0) lines.append(core::concat_of("   Mapa: ", maps_url));
}

// Does not check how many entries there are: the rule of two or more sites belongs to
// get_scheduling_prompt, and an empty iterable here yields the header with nothing listed.
py::object build_locations_block(core::Args& a) {
    py::object field = a.late("_location_field");
    py::list lines;
    size_t number = 0;
    // Counting starts at 1 and includes each entry, even one whose fields are all empty, so the
    // numbers follow the caller's order without gaps.
    for (py::handle entry : a["locations"])
        add_location_lines(lines, ++number, py::reinterpret_borrow<py::object>(entry), field);
    return core::concat_of(kLocationsHeader, core::join_lines(lines), "\n");
}

// The caller's text, or the module's default when the caller's is empty.
// Blanks are text: only the empty string falls back.
py::object text_or_default(core::Args& a, const char* param, const char* default_name) {
    py::str given = a.str(param);
    // The default is looked up only when it is needed. The cast gives both branches of the
    // conditional the same type.
    return py::len(given) > 0 ? py::object(given) : a.late(default_name);
}

// Collects the sections in reading order and joins them once at the end. The tenant's blocks come
// last, restrictions before locations, so the fixed steps read the same for every tenant.
py::object get_scheduling_prompt(core::Args& a) {
    py::object about = text_or_default(a, "scheduling_about", "DEFAULT_SCHEDULING_ABOUT");
    py::object templ = text_or_default(a, "scheduling_template", "DEFAULT_SCHEDULING_TEMPLATE");
    py::object fmt = text_or_default(a, "scheduling_format", "DEFAULT_SCHEDULING_FORMAT");

    py::list sections;
    sections.append(core::concat_of(kIntro, about, "\n"));
    // Fetched by module name instead of from the constants above, so each string must match a name
    // registered in define(); the intro and the two markers are not registered and are used
    // directly.
    for (const char* name : {"SCHEDULING_MODULES", "SCHEDULING_READ", "SCHEDULING_INTENT",
                             "SCHEDULING_GATHER", "SCHEDULING_TOOL", "SCHEDULING_CONFIRM"})
        sections.append(a.late(name));
    sections.append(core::concat_of(kTemplateMarker, templ, "\n"));
    sections.append(core::concat_of(kFormatMarker, fmt, "\n"));
    sections.append(a.late("SCHEDULING_OUTPUT"));

    py::set disabled = recognised_actions(a["disabled_actions"], a.late("_ACTION_LABELS"));
    // Tests the filtered set, not the argument: a sequence holding only unknown names adds no
    // block at all.
    if (!disabled.empty()) {
        py::list ordered;
        for (py::handle name : a.late("_ALL_TOGGLEABLE"))
            if (disabled.contains(name)) ordered.append(name);
        // Both lengths count distinct known actions, so the three names in any order, with repeats
        // or unknown names among them, select the all-off text, while one or two select the
        // two-sided block.
        if (py::len(ordered) == py::len(a.late("_ALL_TOGGLEABLE")))
            sections.append(a.late("_FALLBACK_ALL_OFF"));
        else
            sections.append(a.late("_build_restrictions_block")(ordered));
    }

    py::object locations = a["locations"];
    // Needs an object with a length, so a generator raises here although _build_locations_block
    // itself could iterate one. Entries are counted, not distinct sites: the same site listed
    // twice still brings in the block.
    if (py::len(locations) >= 2) sections.append(a.late("_build_locations_block")(locations));
    return core::join_lines(sections);
}

// Reads the fields at each call, so changes made to the builder after construction take effect.
// They are passed by keyword, which means every field name must equal a parameter name of
// get_scheduling_prompt.
py::object build(core::Args& a) {
    py::object self = a["self"];
    py::dict kw;
    for (const char* field :
         {"scheduling_about", "scheduling_template", "scheduling_format", "disabled_actions", "locations"})
        kw[field] = self.attr(field);
    return a.late("get_scheduling_prompt")(**kw);
}

const core::FunctionSpec build_spec{
    "build", {{"self", Check::Any, ""}}, "str", "Build the complete scheduling agent prompt."};

const core::FunctionSpec build_restrictions_block_spec{
    "_build_restrictions_block",
    {{"disabled", Check::Any, "Sequence[str]"}},
    "str",
    "Build the partial-disable prompt block.\n\n"
    "Lists explicitly which write actions remain enabled and which are disabled:\n"
    "enumerating both sides keeps the model from generalising one disabled action\n"
    "into a refusal of every scheduling request."};

const core::FunctionSpec location_field_spec{
    "_location_field",
    {{"entry", Check::Any, "Union[Location, LocationDict, Mapping[str, Any], Any]"},
     {"key", Check::Str, "str"}},
    "str",
    "Read `key` from a mapping or an attribute object; empty text when missing."};

const core::FunctionSpec build_locations_block_spec{
    "_build_locations_block",
    {{"locations", Check::Any, "Iterable[Union[Location, LocationDict, Mapping[str, Any]]]"}},
    "str",
    "Build the multi-location proactive prompt block.\n\n"
    "Each entry is rendered with its name, city and optional details, so the agent\n"
    "can list the sites to the user and settle the chosen ``location_id`` before\n"
    "asking about type, date or time."};

// The defaults are written as Python source text: "''" is the empty string, which selects the
// module's default text, and "()" an empty sequence, which adds no block.
const core::FunctionSpec get_scheduling_prompt_spec{
    "get_scheduling_prompt",
    {{"scheduling_about", Check::Str, "str", "''"},
     {"scheduling_template", Check::Str, "str", "''"},
     {"scheduling_format", Check::Str, "str", "''"},
     {"disabled_actions", Check::Any, "Sequence[str]", "()"},
     {"locations", Check::Any, "Sequence[Union[Location, LocationDict, Mapping[str, Any]]]", "()"}},
    "str",
    "Build the scheduling agent prompt.\n\n"
    "Args:\n"
    "    scheduling_about: Scope of the agent; empty uses DEFAULT_SCHEDULING_ABOUT.\n"
    "    scheduling_template: Reasoning template; empty uses DEFAULT_SCHEDULING_TEMPLATE.\n"
    "    scheduling_format: Output-format guidance; empty uses DEFAULT_SCHEDULING_FORMAT.\n"
    "    disabled_actions: Write actions switched off for the tenant (create_appointment,\n"
    "        reschedule_appointment, cancel_appointment); other names are ignored.\n"
    "    locations: The tenant's attendance locations (records or mappings); with two or\n"
    "        more, the agent has the user choose one first.\n\n"
    "Returns:\n"
    "    Complete scheduling agent prompt."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() = "Scheduling Agent prompts.";
    // Can be registered before get_scheduling_prompt exists, because build() looks that function
    // up only when it is called. `locations` uses a default factory since a dataclass refuses a
    // plain list as a default, and each builder thus gets its own list.
    m.constant("SchedulingPromptBuilder",
               core::dataclass(m, "SchedulingPromptBuilder",
                               {{"scheduling_about", "str", "''"},
                                {"scheduling_template", "str", "''"},
                                {"scheduling_format", "str", "''"},
                                {"disabled_actions", "Sequence[str]", "()"},
                                {"locations", "Sequence[Mapping[str, Any]]", "field(default_factory=list)"}},
                               "Builder for Scheduling Agent prompts.",
                               {{"build", m.callable(build_spec, build, "SchedulingPromptBuilder.build")}}));
    m.constant("SCHEDULING_MODULES", py::str(kSchedulingModules));
    m.constant("SCHEDULING_READ", py::str(kSchedulingRead));
    m.constant("SCHEDULING_INTENT", py::str(kSchedulingIntent));
    m.constant("SCHEDULING_GATHER", py::str(kSchedulingGather));
    m.constant("SCHEDULING_TOOL", py::str(kSchedulingTool));
    m.constant("SCHEDULING_CONFIRM", py::str(kSchedulingConfirm));
    m.constant("SCHEDULING_OUTPUT", py::str(kSchedulingOutput));
    m.constant("DEFAULT_SCHEDULING_ABOUT", py::str(kDefaultSchedulingAbout));
    m.constant("DEFAULT_SCHEDULING_TEMPLATE", py::str(kDefaultSchedulingTemplate));
    m.constant("DEFAULT_SCHEDULING_FORMAT", py::str(kDefaultSchedulingFormat));
    // This name and the others registered below are the exact strings passed to a.late above, so
    // renaming one means changing its lookups too; a mismatch shows only when a prompt is built.
    m.constant("_ACTION_LABELS", table(kActionLabels));
    m.constant("_ENABLED_BULLETS", table(kEnabledBullets));
    m.constant("_DISABLED_BULLETS", table(kDisabledBullets));
    m.constant("_ALL_TOGGLEABLE", all_toggleable());
    m.function(build_restrictions_block_spec, build_restrictions_block);
    m.constant("_FALLBACK_ALL_OFF", py::str(kFallbackAllOff));
    m.function(location_field_spec, location_field);
    m.function(build_locations_block_spec, build_locations_block);
    m.function(get_scheduling_prompt_spec, get_scheduling_prompt);
}

}  // namespace zorvane::prompts::scheduling

ZORVANE_MODULE(scheduling, zorvane::prompts::scheduling::define)
