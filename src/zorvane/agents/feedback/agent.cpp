// The feedback agent factory: the agent that records users' questions,
// complaints, suggestions, compliments and problems as tickets.
//
// Each call configures the desk-wide settings (the last call wins) but hands
// its own prefix and mail settings to its own tools, so agents built for
// different tenants in one process keep theirs. The instructions go to the
// SDK exactly as composed here: no dialect, no optimised prompt.
#include "core/core.hpp"
#include "core/factory.hpp"

namespace zorvane::agents::feedback::agent {
namespace {
using core::Check;

// Fixed text, the same for every agent this factory builds. It goes to assemble_agent beside the
// instructions and is not part of them.
constexpr const char* kHandoffDescription =
    "Registra dúvidas, feedbacks, reclamações, sugestões e elogios dos usuários através de tickets com "
    "protocolo.";
// Opens with its own blank line because instructions appends it with no separator. It names
// triage_agent literally, and nothing here adds that agent: the caller has to supply it through
// handoffs.
constexpr const char* kSingleReplyText =
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. Você só pode "
    "dar UMA resposta antes de transferir.";

// Passes no storage_path on purpose. The store then keeps a path it already has, or settles its
// default if it has none, so building another agent does not move the tickets.
void configure_desk(const core::Args& a, const py::dict& v) {
    py::dict kw;
    kw["protocol_prefix"] = v["protocol_prefix"];
    kw["email_brand_color"] = v["email_brand_color"];
    kw["email_brand_name"] = v["email_brand_name"];
    kw["email_sla_message"] = v["email_sla_message"];
    // The parameter is called ticket_types here and allowed_ticket_types in the store and the
    // tools. None is passed on as it is and means that any type is accepted.
    kw["allowed_ticket_types"] = v["ticket_types"];
    a.late("configure_feedback_storage")(**kw);
}

// The keys lose their email_ prefix because the mail templates read brand_color, brand_name and
// sla_message. A new dict is built for each agent: configure_feedback_storage changes the
// desk-wide mapping in place, so an agent holding that one would take on the branding of the next
// agent built.
py::dict tenant_email_config(const py::dict& v) {
    py::dict config;
    config["brand_color"] = v["email_brand_color"];
    config["brand_name"] = v["email_brand_name"];
    config["sla_message"] = v["email_sla_message"];
    return config;
}

// Joins the parts in a fixed order: recommended prefix, main text, yaml_instructions,
// style_instructions, single-reply rule.
py::str instructions(const core::Args& a, const py::dict& v) {
    py::str prefix(a.late("RECOMMENDED_PROMPT_PREFIX"));
    py::str text;
    // Custom text replaces the generated prompt altogether, so the ticket types, protocol prefix,
    // brand and service-level message reach the model only if that text states them itself.
    if (core::non_empty_text(v["custom_instructions"])) {
        text = core::concat_of(prefix, " ", v["custom_instructions"]);
    } else {
        py::dict kw;
        kw["ticket_types"] = v["ticket_types"];
        kw["protocol_prefix"] = v["protocol_prefix"];
        kw["brand_name"] = v["email_brand_name"];
        kw["sla_message"] = v["email_sla_message"];
        text = core::concat_of(prefix, "\n", a.late("get_feedback_prompt")(**kw));
    }
    // Only this part gets a blank line in front. style_instructions is joined as it stands and
    // must bring its own separator: main text A, yaml B and style C give A, a blank line, then BC.
    if (py::len(v["yaml_instructions"]) > 0) text = core::concat_of(text, "\n\n", v["yaml_instructions"]);
    if (py::len(v["style_instructions"]) > 0) text = core::concat_of(text, v["style_instructions"]);
    // Comes last so that no later text follows the order to transfer after one answer.
    if (py::bool_(v["single_reply"])) text = core::concat_of(text, kSingleReplyText);
    return text;
}

// The desk's tools come first and the caller's after them. They are appended to the list
// make_feedback_tools returned, so that function has to hand out a new list on each call, or one
// agent's extra tools would show up in another's.
py::list agent_tools(const core::Args& a, const py::dict& v, const py::dict& email_config) {
    py::dict kw;
    kw["protocol_prefix"] = v["protocol_prefix"];
    kw["email_config"] = email_config;
    kw["allowed_ticket_types"] = v["ticket_types"];
    py::list tools = a.late("make_feedback_tools")(**kw);
    // tools may be None, which cannot be iterated.
    if (!core::is_empty(v["tools"]))
        for (py::handle tool : v["tools"]) tools.append(tool);
    return tools;
}

// The desk is configured before the prompt and tools are built, so both are made with the new
// settings in force. If a later step raises, the desk-wide settings stay changed although no agent
// comes back.
py::object create_feedback_agent(const core::Args& a, const py::dict& v) {
    configure_desk(a, v);
    py::dict email_config = tenant_email_config(v);
    py::str text = instructions(a, v);
    py::list tools = agent_tools(a, v, email_config);

    // These entries are matched by position, so the order has to follow the field order of the
    // type assemble_agent takes.
    return core::assemble_agent(a, {v["name"], py::str(kHandoffDescription), text, tools, v["handoffs"],
                                    v["guardrails"], v["model"]});
}

// The names are the keys the functions above read from v, so a rename has to be made in both
// places. Defaults are written as Python source text, which is why 'TKT' carries its own quotes
// inside the C++ string.
const core::FunctionSpec create_feedback_agent_spec{
    "create_feedback_agent",
    {{"protocol_prefix", Check::Str, nullptr, "'TKT'"},
     {"email_brand_color", Check::Str, nullptr, "'#4A90D9'"},
     {"email_brand_name", Check::Str, nullptr, "'Atendimento'"},
     {"email_sla_message", Check::Str, nullptr, "'Retornaremos em até 24h úteis.'"},
     {"ticket_types", Check::OptList, "Optional[List[str]]", "None"},
     {"handoffs", Check::OptList, "Optional[List[Any]]", "None"},
     {"tools", Check::OptList, "Optional[List[Any]]", "None"},
     // GuardrailCallable is named, not loaded: the annotation stays a forward reference.
     {"guardrails", Check::OptList, "Optional[List[GuardrailCallable]]", "None"},
     {"name", Check::Str, nullptr, "'Feedback Agent'"},
     {"custom_instructions", Check::OptStr, nullptr, "None"},
     {"yaml_instructions", Check::Str, nullptr, "''"},
     {"style_instructions", Check::Str, nullptr, "''"},
     {"single_reply", Check::Bool, nullptr, "False"},
     {"model", Check::OptStr, nullptr, "None"}},
    "FeedbackAgent",
    "Create a Feedback Agent instance.\n\n"
    "The feedback agent collects user feedback, questions and complaints. It\n"
    "handles questions that need research (dúvidas), product or service\n"
    "feedback, formal complaints (reclamações), improvement suggestions,\n"
    "compliments (elogios) and technical problems. Every interaction is tracked\n"
    "with a unique protocol number.\n\n"
    "Args:\n"
    "    protocol_prefix: Prefix of this agent's protocol numbers.\n"
    "    email_brand_color: Brand colour of the e-mails (hex colour).\n"
    "    email_brand_name: Brand name shown in the e-mails.\n"
    "    email_sla_message: Service-level message of the confirmation e-mail.\n"
    "    ticket_types: Custom list of allowed ticket types (default: all).\n" ZORVANE_FACTORY_DOC_HANDOFFS
    "    tools: Further tools, after the desk's own.\n" ZORVANE_FACTORY_DOC_GUARDRAILS_TO_CUSTOM
    "    yaml_instructions: Further instructions appended after the main text.\n" ZORVANE_FACTORY_DOC_STYLE
    "    single_reply: Give one answer, then transfer to the triage agent.\n" ZORVANE_FACTORY_DOC_MODEL_RETURNS(
        "feedback") "\n\n"
    "Example:\n"
    "    agent = create_feedback_agent(\n"
    "        protocol_prefix=\"SAC\",\n"
    "        email_brand_color=\"#660099\",\n"
    "        email_brand_name=\"Minha Empresa\",\n"
    "    )\n"};

void define(core::Module& m) {
    m.py().doc() = "Feedback agent factory: create_feedback_agent.";
    m.logger();
    core::import_agent_types(m);
    // The names bound from here on include those the factory fetches through a.late, so each
    // string must match its use above.
    m.import_from("zorvane.config", "RECOMMENDED_PROMPT_PREFIX");
    m.import_from("zorvane.prompts.feedback", "get_feedback_prompt");
    m.import_from("zorvane.agents.feedback.storage", "configure_feedback_storage");
    m.import_from("zorvane.agents.feedback.tools", "FEEDBACK_TOOLS");
    m.import_from("zorvane.agents.feedback.tools", "make_feedback_tools");
    core::define_agent_type(m, "FeedbackAgent");
    m.constant("__annotations__", core::declared_types(m.ns(), {{"FeedbackAgent", "TypeAlias"}}));
    core::define_checked(m, create_feedback_agent_spec, create_feedback_agent);
}

}  // namespace
}  // namespace zorvane::agents::feedback::agent

ZORVANE_MODULE(agent, zorvane::agents::feedback::agent::define)
