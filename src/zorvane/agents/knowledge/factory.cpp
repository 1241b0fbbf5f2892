// The knowledge agent factory: the specialist that answers from the client's
// documents (through its own retrieval tool) and from structured data
// sources (through tools the host passes in).
//
// Unlike the simple specialists it composes its instructions itself: they
// are not reshaped for the model family and no optimised prompt replaces
// them, and it has its own single-reply text.
#include "zorvane/agents/knowledge/knowledge.hpp"

#include "core/factory.hpp"

namespace zorvane::agents::knowledge {
namespace {
using core::Check;

constexpr const char* kDataSourcesHeading = "\n\nFontes de dados estruturados disponíveis:\n";
constexpr const char* kSingleReplyText =
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. Você só pode "
    "dar "
    "UMA resposta antes de transferir.";
constexpr const char* kHandoffOpening = "Agente voltado a ";
constexpr const char* kHandoffClosing = " quando é preciso descobrir ou contextualizar algo novo.";
constexpr const char* kSearchDocuments = "pesquisar documentos";
constexpr const char* kQueryData = "consultar dados estruturados";
constexpr const char* kCapabilityJoiner = " e ";
constexpr const char* kNoCapability = "recuperar informações";

// Checks in the factory's order: the two numeric settings are converted,
// then the truth values taken, then every declared type enforced.
constexpr std::pair<const char*, Check> kConversions[] = {
    {"rag_max_results", Check::OptInt},
    {"rag_similarity_threshold", Check::OptFloat},
    {"include_rag_tool", Check::Bool},
    {"single_reply", Check::Bool},
};
constexpr std::pair<const char*, Check> kDeclaredTypes[] = {
    {"knowledge_about", Check::Str},
    {"knowledge_template", Check::Str},
    {"knowledge_format", Check::Str},
    {"knowledge_instructions", Check::Str},
    {"data_sources_description", Check::Str},
    {"handoffs", Check::OptList},
    {"tools", Check::OptList},
    {"guardrails", Check::OptList},
    {"name", Check::Str},
    {"custom_instructions", Check::OptStr},
    {"style_instructions", Check::Str},
    {"model", Check::OptStr},
    {"rag_override_model", Check::OptStr},
};

bool non_empty_list(const py::object& value) {
    return !value.is_none() && py::len(value) > 0;
}

py::dict checked_values(core::Args& a) {
    py::dict v;
    for (const char* name :
         {"knowledge_about", "knowledge_template", "knowledge_format", "knowledge_instructions",
          "embeddings_path", "data_sources_description", "rag_max_results", "rag_similarity_threshold",
          "include_rag_tool", "handoffs", "tools", "guardrails", "name", "custom_instructions",
          "style_instructions", "single_reply", "model", "rag_override_client", "rag_override_model"})
        v[name] = a[name];
    for (const auto& [name, check] : kConversions) v[name] = core::check_value(check, v[name], name);
    for (const auto& [name, check] : kDeclaredTypes) v[name] = core::check_value(check, v[name], name);
    return v;
}

py::object full_about(const py::dict& v) {
    py::str about = v["knowledge_about"];
    py::str sources = v["data_sources_description"];
    if (py::len(sources) == 0) return about;
    return about + py::str(kDataSourcesHeading) + sources;
}

py::str instructions_for(const core::Args& a, const py::dict& v, bool has_rag) {
    py::object prefix = core::import_attr("zorvane.config", "RECOMMENDED_PROMPT_PREFIX");
    py::object custom = v["custom_instructions"];
    py::object body;
    if (!custom.is_none() && py::len(custom) > 0) {
        body = custom;
    } else {
        py::dict kw;
        kw["knowledge_about"] = full_about(v);
        kw["knowledge_template"] = v["knowledge_template"];
        kw["knowledge_format"] = v["knowledge_format"];
        kw["knowledge_instructions"] = v["knowledge_instructions"];
        kw["has_rag"] = py::bool_(has_rag);
        body = a.late("get_knowledge_prompt")(**kw);
    }
    py::str instructions = py::str(prefix) + py::str(" ") + py::str(body);
    py::str style = v["style_instructions"];
    if (py::len(style) > 0) instructions = instructions + style;
    if (truthy(v["single_reply"])) instructions = instructions + py::str(kSingleReplyText);
    return instructions;
}

py::object retrieval_tool(const core::Args& a, const py::dict& v) {
    py::dict kw;
    kw["override_client"] = v["rag_override_client"];
    kw["override_model"] = v["rag_override_model"];
    kw["embeddings_path"] = v["embeddings_path"];
    kw["top_k"] = v["rag_max_results"];
    kw["min_similarity"] = v["rag_similarity_threshold"];
    return a.late("make_go_to_rag")(**kw);
}

py::str handoff_description(bool searches_documents, bool queries_data) {
    py::list capabilities;
    if (searches_documents) capabilities.append(kSearchDocuments);
    if (queries_data) capabilities.append(kQueryData);
    py::str what = py::len(capabilities) > 0 ? py::str(py::str(kCapabilityJoiner).attr("join")(capabilities))
                                             : py::str(kNoCapability);
    return py::str(kHandoffOpening) + what + py::str(kHandoffClosing);
}

py::object create_knowledge_agent(core::Args& a) {
    py::dict v = checked_values(a);
    // Document search is offered (in the prompt and the handoff description)
    // only when the retrieval tool is really attached.
    const bool attach_rag = truthy(v["include_rag_tool"]) && truthy(v["embeddings_path"]);
    py::str instructions = instructions_for(a, v, attach_rag);

    py::list agent_tools;
    if (attach_rag) agent_tools.append(retrieval_tool(a, v));
    const bool has_tools = non_empty_list(v["tools"]);
    if (has_tools)
        for (py::handle tool : v["tools"]) agent_tools.append(tool);

    py::dict kwargs;
    kwargs["name"] = v["name"];
    kwargs["handoff_description"] = handoff_description(attach_rag, has_tools);
    kwargs["instructions"] = instructions;
    kwargs["tools"] = agent_tools;
    kwargs["handoffs"] = non_empty_list(v["handoffs"]) ? py::object(v["handoffs"]) : py::object(py::list());
    kwargs["input_guardrails"] =
        non_empty_list(v["guardrails"]) ? py::object(v["guardrails"]) : py::object(py::list());
    py::object model = v["model"];
    if (!model.is_none() && py::len(model) > 0) kwargs["model"] = model;

    core::Logger(a.logger())
        .info("Created agent: name=%s, tools=%d, handoffs=%d", kwargs["name"], py::len(kwargs["tools"]),
              py::len(kwargs["handoffs"]));
    py::object agent_type = a.late("Agent")[a.late("ContextNote")];
    return agent_type(**kwargs);
}

const core::FunctionSpec create_knowledge_agent_spec{
    "create_knowledge_agent",
    {{"knowledge_about", Check::Any, "str", "''"},
     {"knowledge_template", Check::Any, "str", "''"},
     {"knowledge_format", Check::Any, "str", "''"},
     {"knowledge_instructions", Check::Any, "str", "''"},
     {"embeddings_path", Check::Any, "Optional[Union[str, Path]]", "None"},
     {"data_sources_description", Check::Any, "str", "''"},
     {"rag_max_results", Check::Any, "Optional[int]", "None"},
     {"rag_similarity_threshold", Check::Any, "Optional[float]", "None"},
     {"include_rag_tool", Check::Any, "bool", "True"},
     {"handoffs", Check::Any, "Optional[List[Any]]", "None"},
     {"tools", Check::Any, "Optional[List[Any]]", "None"},
     {"guardrails", Check::Any, "Optional[List[GuardrailCallable]]", "None"},
     {"name", Check::Any, "str", "'Knowledge Agent'"},
     {"custom_instructions", Check::Any, "Optional[str]", "None"},
     {"style_instructions", Check::Any, "str", "''"},
     {"single_reply", Check::Any, "bool", "False"},
     {"model", Check::Any, "Optional[str]", "None"},
     {"rag_override_client", Check::Any, "Optional[Any]", "None"},
     {"rag_override_model", Check::Any, "Optional[str]", "None"}},
    "KnowledgeAgent",
    "Create a Knowledge Agent instance.\n\n"
    "The knowledge agent answers questions from the client's documents, through\n"
    "a retrieval tool over its embeddings file, and from structured data\n"
    "sources, through the tools given.\n\n"
    "Args:\n"
    "    knowledge_about: What the available documents are about.\n"
    "    knowledge_template: Template of the documents' metadata.\n"
    "    knowledge_format: Template of the answer format.\n"
    "    knowledge_instructions: Extra instructions from the client's\n"
    "        knowledge_config.yaml.\n"
    "    embeddings_path: The embeddings file (.npz) of this agent's corpus, as\n"
    "        a path or a text.\n"
    "    data_sources_description: The structured data sources reached through\n"
    "        `tools`.\n"
    "    rag_max_results: The most chunks one retrieval returns\n"
    "        (rag_config.max_results).\n"
    "    rag_similarity_threshold: The lowest cosine similarity a retrieved\n"
    "        chunk may have (rag_config.similarity_threshold).\n"
    "    include_rag_tool: Whether to attach the retrieval tool when there is an\n"
    "        embeddings path.\n"
    "    handoffs: Agents this agent may hand the conversation to.\n"
    "    tools: Further tools, for structured data.\n"
    "    guardrails: Input guardrails (GuardrailCallable).\n"
    "    name: The agent's name.\n"
    "    custom_instructions: Replaces the generated prompt body when not empty.\n"
    "    style_instructions: Style and tone text appended to the instructions.\n"
    "    single_reply: The agent answers once and then hands back to triage.\n"
    "    model: The model name of this agent; None keeps the SDK's default.\n"
    "    rag_override_client: Client for the retrieval tool's answer synthesis.\n"
    "    rag_override_model: Model for that synthesis.\n\n"
    "Returns:\n"
    "    The configured knowledge agent.\n"};

}  // namespace

void define_factory(core::Module& m) {
    core::define_agent_type(m, "KnowledgeAgent");
    m.function(create_knowledge_agent_spec, create_knowledge_agent);
}

}  // namespace zorvane::agents::knowledge
