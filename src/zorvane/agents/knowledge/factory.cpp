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

// The heading brings its own blank line, because full_about joins the pieces with nothing in
// between.
constexpr const char* kDataSourcesHeading = "\n\nFontes de dados estruturados disponíveis:\n";
// Opens with a blank line since it is appended directly to whatever text comes before it. The name
// triage_agent is fixed in the wording, so renaming that agent means editing this text too.
constexpr const char* kSingleReplyText =
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. Você só pode "
    "dar "
    "UMA resposta antes de transferir.";
// The opening ends with a space and the closing starts with one; handoff_description adds none of
// its own, so trimming either would run words together.
constexpr const char* kHandoffOpening = "Agente voltado a ";
constexpr const char* kHandoffClosing = " quando é preciso descobrir ou contextualizar algo novo.";
constexpr const char* kSearchDocuments = "pesquisar documentos";
constexpr const char* kQueryData = "consultar dados estruturados";
constexpr const char* kCapabilityJoiner = " e ";
constexpr const char* kNoCapability = "recuperar informações";

// Builds the subject text for the generated prompt: the document subject alone, or followed by the
// heading and the data source description.
py::object full_about(const py::dict& v) {
    py::str about = v["knowledge_about"];
    py::str sources = v["data_sources_description"];
    // Only a zero-length description skips the heading; one made of spaces still gets it.
    if (py::len(sources) == 0) return about;
    return about + py::str(kDataSourcesHeading) + sources;
}

// Assembles the instructions in a fixed order: prefix, one space, body, style text, single-reply
// text. has_rag reaches only the generated body, so a custom body reads the same with or without
// the retrieval tool.
py::str instructions_for(const core::Args& a, const py::dict& v, bool has_rag) {
    // Looked up while an agent is being built, not when the module is defined, so zorvane.config
    // must be importable at that moment.
    py::object prefix = core::import_attr("zorvane.config", "RECOMMENDED_PROMPT_PREFIX");
    py::object custom = v["custom_instructions"];
    py::object body;
    // Custom text takes the place of the body only: the prefix, style and single-reply parts still
    // apply. The knowledge_* settings and data_sources_description are then left out of the
    // instructions, though the tools are still attached.
    if (core::non_empty_text(custom)) {
        body = custom;
    } else {
        py::dict kw;
        kw["knowledge_about"] = full_about(v);
        kw["knowledge_template"] = v["knowledge_template"];
        kw["knowledge_format"] = v["knowledge_format"];
        kw["knowledge_instructions"] = v["knowledge_instructions"];
        kw["has_rag"] = py::bool_(has_rag);
        // The entries of kw become keyword arguments, so their names must match the parameters of
        // get_knowledge_prompt.
        body = a.late("get_knowledge_prompt")(**kw);
    }
    py::str instructions = py::str(prefix) + py::str(" ") + py::str(body);
    py::str style = v["style_instructions"];
    // No separator is added, so style text that should start on a new line has to begin with its
    // own line break.
    if (py::len(style) > 0) instructions = instructions + style;
    // Stays last, so the order to transfer closes the instructions even when there is style text.
    if (truthy(v["single_reply"])) instructions = instructions + py::str(kSingleReplyText);
    return instructions;
}

// Translates this factory's setting names into those of make_go_to_rag: rag_max_results=5 arrives
// as top_k=5. Unset options are passed on as None rather than left out. The caller gets here only
// with a truthy embeddings_path.
py::object retrieval_tool(const core::Args& a, const py::dict& v) {
    py::dict kw;
    kw["override_client"] = v["rag_override_client"];
    kw["override_model"] = v["rag_override_model"];
    kw["embeddings_path"] = v["embeddings_path"];
    kw["top_k"] = v["rag_max_results"];
    kw["min_similarity"] = v["rag_similarity_threshold"];
    return a.late("make_go_to_rag")(**kw);
}

// Composes the sentence that describes this agent for a handoff. With both flags set, the middle
// reads "pesquisar documentos e consultar dados estruturados"; with one flag, that phrase stands
// alone without the joiner.
py::str handoff_description(bool searches_documents, bool queries_data) {
    py::list capabilities;
    if (searches_documents) capabilities.append(kSearchDocuments);
    if (queries_data) capabilities.append(kQueryData);
    // Joining an empty list would give an empty text and a sentence with a gap, hence the general
    // phrase when neither flag is set.
    py::str what = py::len(capabilities) > 0 ? py::str(py::str(kCapabilityJoiner).attr("join")(capabilities))
                                             : py::str(kNoCapability);
    return py::str(kHandoffOpening) + what + py::str(kHandoffClosing);
}

// Decides once whether retrieval is attached and passes that single flag to the prompt, the tool
// list and the handoff text, so the three agree. With the defaults, include_rag_tool is True but
// embeddings_path is None, so no retrieval tool is made and the handoff text uses the general
// phrase.
py::object create_knowledge_agent(const core::Args& a, const py::dict& v) {
    // Document search is offered (in the prompt and the handoff description)
    // only when the retrieval tool is really attached.
    const bool attach_rag = truthy(v["include_rag_tool"]) && truthy(v["embeddings_path"]);
    py::str instructions = instructions_for(a, v, attach_rag);

    // A fresh list, so adding the retrieval tool does not alter the list the host passed in.
    // Retrieval comes first, then the host's tools in their given order.
    py::list agent_tools;
    if (attach_rag) agent_tools.append(retrieval_tool(a, v));
    const bool has_tools = truthy(v["tools"]);
    // tools defaults to None, which cannot be iterated; the test skips that case as well as an
    // empty list.
    if (has_tools)
        for (py::handle tool : v["tools"]) agent_tools.append(tool);
    // The braces fill the values by position, so their order matters.
    return core::assemble_agent(a, {v["name"], handoff_description(attach_rag, has_tools), instructions,
                                    agent_tools, v["handoffs"], v["guardrails"], v["model"]});
}

// Each entry gives a parameter's name, its check, its type as text and its default as Python
// source, which is why 'Knowledge Agent' has inner quotes. The names are the keys that the
// functions above read from v, so a rename must be made in both places.
const core::FunctionSpec create_knowledge_agent_spec{
    "create_knowledge_agent",
    {{"knowledge_about", Check::Str, "str", "''"},
     {"knowledge_template", Check::Str, "str", "''"},
     {"knowledge_format", Check::Str, "str", "''"},
     {"knowledge_instructions", Check::Str, "str", "''"},
     {"embeddings_path", Check::Any, "Optional[Union[str, Path]]", "None"},
     {"data_sources_description", Check::Str, "str", "''"},
     {"rag_max_results", Check::OptInt, "Optional[int]", "None"},
     {"rag_similarity_threshold", Check::OptFloat, "Optional[float]", "None"},
     {"include_rag_tool", Check::Bool, "bool", "True"},
     {"handoffs", Check::OptList, "Optional[List[Any]]", "None"},
     {"tools", Check::OptList, "Optional[List[Any]]", "None"},
     {"guardrails", Check::OptList, "Optional[List[GuardrailCallable]]", "None"},
     {"name", Check::Str, "str", "'Knowledge Agent'"},
     {"custom_instructions", Check::OptStr, "Optional[str]", "None"},
     {"style_instructions", Check::Str, "str", "''"},
     {"single_reply", Check::Bool, "bool", "False"},
     {"model", Check::OptStr, "Optional[str]", "None"},
     {"rag_override_client", Check::Any, "Optional[Any]", "None"},
     {"rag_override_model", Check::OptStr, "Optional[str]", "None"}},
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
    "    rag_override_client: Client of the retrieval tool: it embeds the question\n"
    "        and writes the answer synthesis; None uses the default client.\n"
    "    rag_override_model: Model for that synthesis.\n\n"
    "Returns:\n"
    "    The configured knowledge agent.\n",
    false,
    // The factory's order: the two numeric settings are converted, then the
    // truth values taken, then every declared type enforced.
    core::CheckOrder::NumbersThenTruth};

}  // namespace

// The type name here is the same text as the one in create_knowledge_agent_spec; change the two
// together.
void define_factory(core::Module& m) {
    core::define_agent_type(m, "KnowledgeAgent");
    core::define_by_name(m, create_knowledge_agent_spec, create_knowledge_agent);
}

}  // namespace zorvane::agents::knowledge
