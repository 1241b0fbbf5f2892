// Factory of the usage agent, the specialist that explains how to use the
// service: what it covers, the contact channels, the FAQ and how to order.
//
// Unlike the other specialists it has a built-in prompt for clients that
// describe nothing, and the extra instructions a client keeps in its
// usage_config.yaml are appended to whichever base text was chosen, the
// caller's own included.
#include "core/core.hpp"
#include "core/factory.hpp"

namespace zorvane::agents::usage {
namespace {
using core::Check;

// Used only when the caller gives neither custom instructions nor a usage text. The text begins
// and ends with a newline, which shows once something is appended to it.
constexpr const char* kDefaultUsageInstructions =
    "\n"
    "Voce e um agente de uso prestativo. Responda perguntas sobre como usar o sistema.\n"
    "Responda em linguagem natural e nunca mencione agentes internos, transferencias ou\n"
    "passos de raciocinio.\n";

constexpr const char* kHandoffDescription = "Agente de uso que responde perguntas sobre como usar o sistema.";
// Goes between the base text and the YAML text as is. A base "A" and a YAML text "B" give
// "A\n\nB"; the built-in default already ends in a newline, so there three newlines stand before
// the YAML text.
constexpr const char* kYamlSeparator = "\n\n";

// The usage texts in parameter order, each with the getter keyword it goes to.
constexpr std::pair<const char*, const char*> kUsageTexts[] = {
    {"usage_description", "description"},
    {"contact_channels_text", "contact_channels_text"},
    {"faq_text", "faq_text"},
    {"how_to_order", "how_to_order"},
    {"system_context", "system_context"},
};

// Spelled exactly as in the parameter table of create_usage_agent_spec. The usage texts,
// custom_instructions and yaml_instructions are absent because they are already folded into the
// instructions handed to call_builder.
const std::vector<const char*> kBuilderKeywords = {"handoffs", "guardrails", "style_instructions",
                                                   "single_reply", "model"};

// A text of blanks counts as given: nothing is trimmed.
bool has_usage_config(const py::dict& values) {
    // One non-empty text is enough: system_context alone, say, moves the agent off the built-in
    // default and onto the built prompt.
    for (const auto& [param, keyword] : kUsageTexts)
        if (core::non_empty_text(values[param])) return true;
    return false;
}

py::object usage_prompt(const core::Args& a, const py::dict& values) {
    py::dict kw;
    // All five texts are passed, empty ones included, so the getter sees the full set. Only the
    // first pair changes its name: usage_description arrives as description.
    for (const auto& [param, keyword] : kUsageTexts) kw[keyword] = values[param];
    return a.late("get_usage_prompt")(**kw);
}

py::object base_instructions(const core::Args& a, const py::dict& values) {
    py::object custom = values["custom_instructions"];
    // Custom instructions win outright: usage texts given alongside them are not used. None or an
    // empty text falls through to the next choice.
    if (core::non_empty_text(custom)) return custom;
    if (has_usage_config(values)) return usage_prompt(a, values);
    return a.late("DEFAULT_USAGE_INSTRUCTIONS");
}

py::object create_usage_agent(const core::Args& a, const py::dict& values) {
    py::object instructions = base_instructions(a, values);
    py::object yaml = values["yaml_instructions"];
    // Appending happens after the base is chosen, so it applies to all three choices alike. An
    // empty YAML text adds no separator either, leaving the base unchanged. The concatenation
    // makes a new string, so the shared default constant is never altered.
    if (core::non_empty_text(yaml)) instructions = instructions + py::str(kYamlSeparator) + yaml;
    return core::call_builder(a, values, instructions, kHandoffDescription, kBuilderKeywords);
}

// The parameter names are also the keys that the functions above read from values, so renaming one
// means changing kUsageTexts, kBuilderKeywords or the lookups too. Defaults are written as Python
// expressions, hence the inner quotes: "''" is the empty text.
const core::FunctionSpec create_usage_agent_spec{
    "create_usage_agent",
    {{"handoffs", Check::OptList, "Optional[List[Any]]", "None"},
     {"guardrails", Check::OptList, "Optional[List['GuardrailCallable']]", "None"},
     {"name", Check::Str, "str", "'Usage Agent'"},
     {"custom_instructions", Check::OptStr, "Optional[str]", "None"},
     {"usage_description", Check::Str, "str", "''"},
     {"contact_channels_text", Check::Str, "str", "''"},
     {"faq_text", Check::Str, "str", "''"},
     {"how_to_order", Check::Str, "str", "''"},
     {"system_context", Check::Str, "str", "''"},
     {"yaml_instructions", Check::Str, "str", "''"},
     {"style_instructions", Check::Str, "str", "''"},
     {"single_reply", Check::Bool, "bool", "False"},
     {"model", Check::OptStr, "Optional[str]", "None"}},
    "UsageAgent",
    "Create the usage agent.\n\n"
    "The usage agent answers questions about how to use the system, the contact\n"
    "channels, the FAQ and how to place an order. Its base instructions are\n"
    "``custom_instructions`` when given, else the usage prompt built from the\n"
    "usage texts when at least one is given, else DEFAULT_USAGE_INSTRUCTIONS;\n"
    "``yaml_instructions`` are appended to any of them.\n\n"
    "Args:\n"
    "    handoffs: Agents the usage agent may hand off to.\n"
    "    guardrails: Input guardrails (GuardrailCallable functions).\n"
    "    name: The agent's display name.\n"
    "    custom_instructions: Text that replaces the default prompt (the empty\n"
    "        text counts as not given).\n"
    "    usage_description: What the agent covers.\n"
    "    contact_channels_text: The contact channels, already formatted.\n"
    "    faq_text: The FAQ entries, already formatted.\n"
    "    how_to_order: How to place an order.\n"
    "    system_context: Additional business rules or system context.\n"
    "    yaml_instructions: Extra instructions from usage_config.yaml.\n"
    "    style_instructions: Style and tone block appended to the instructions.\n"
    "    single_reply: When true the agent answers once and then transfers back\n"
    "        to the triage agent.\n"
    "    model: Model name for this agent; None leaves the SDK's default.\n\n"
    "Returns:\n"
    "    The configured usage agent."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() = "Usage Agent for Zorvane.";
    core::import_agent_types(m);
    // Binds the name that usage_prompt looks up when an agent is created.
    m.import_from("zorvane.prompts.usage", "get_usage_prompt");
    m.import_from("zorvane.agents._factory", "_build_agent");
    core::define_agent_type(m, "UsageAgent");
    // The name must stay the same as the one base_instructions asks for, since the fallback is
    // fetched by name and not from the C++ constant.
    m.constant("DEFAULT_USAGE_INSTRUCTIONS", py::str(kDefaultUsageInstructions));
    core::define_checked(m, create_usage_agent_spec, create_usage_agent);
}

}  // namespace zorvane::agents::usage

ZORVANE_MODULE(usage, zorvane::agents::usage::define)
