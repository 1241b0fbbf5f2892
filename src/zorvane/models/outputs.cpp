// Structured records the agents and the knowledge retrieval tool produce.
//
// They are real pydantic models: the field descriptions (Portuguese) and
// class docstrings (English) end up in the JSON schema a model reads when a
// record serves as an agent's output type. Every list or dict default comes
// from a factory, so no two records share a container.
#include "core/core.hpp"

namespace zorvane::models::outputs {
namespace {
namespace core = zorvane::core;
using core::Check;

// A label lower-cased, with blanks and hyphens turned into underscores
// (nothing trimmed), names the member whose value it equals; any other
// label is CUSTOM.
py::object from_label(core::Args& a) {
    py::object cls = a["cls"];
    // For example, "Account-Info Help" becomes "account_info_help" and "GENERIC" becomes
    // "generic". Only the plain space and the hyphen are replaced, so " generic" turns into
    // "_generic" and no longer matches GENERIC.
    py::object normalised =
        a.str("label").attr("lower")().attr("replace")(" ", "_").attr("replace")("-", "_");
    // Iterating an enum class yields its members. The loop variable is a bare handle that owns
    // nothing, so the match is returned through reinterpret_borrow, which takes a reference of its
    // own for the caller.
    for (py::handle member : cls)
        if (normalised.equal(member.attr("value"))) return py::reinterpret_borrow<py::object>(member);
    // An empty label ends up here too, since no member has an empty value. An unknown label
    // therefore raises nothing, and its text is not kept in the result.
    return cls.attr("CUSTOM");
}

// cls is declared like an ordinary first parameter because the classmethod wrapper applied in
// define_flow_topic supplies it; Python callers pass only the label.
const core::FunctionSpec from_label_spec{"from_label",
                                         {{"cls", Check::Any, ""}, {"label", Check::Str, "str"}},
                                         "FlowTopic",
                                         "Create a topic from a label string."};

void define_flow_topic(core::Module& m) {
    // Member values must stay lower-case with underscores: from_label compares them with a
    // normalised label, so a value such as "Order-Status" could never be matched.
    py::object cls = core::str_enum(m, "FlowTopic", {{"GENERIC", "generic"}, {"CUSTOM", "custom"}},
                                    "Enumeration of available flow topics.");
    m.constant("FlowTopic", cls);
    py::object fn = m.callable(from_label_spec, from_label, "FlowTopic.from_label");
    // Attached once the enum class exists, so from_label is a plain class attribute and not a
    // member; the loop in from_label never meets it.
    py::setattr(cls, "from_label", core::import_attr("builtins", "classmethod")(fn));
}

void define(core::Module& m) {
    // The field tables below refer to List, Optional and Field by name inside strings, so these
    // names are bound before the models are built.
    m.import_from("enum", "Enum");
    m.import_from("typing", "List");
    m.import_from("typing", "Optional");
    m.import_from("pydantic", "BaseModel");
    m.import_from("pydantic", "Field");

    // Comes before FlowOutput, whose topic field names FlowTopic in its annotation text.
    define_flow_topic(m);

    // topic has no default and must be given. The confidence bounds are inclusive: 0.0 and 1.0
    // pass, 1.2 fails validation.
    m.constant(
        "FlowOutput",
        core::model(m, "FlowOutput",
                    {{"topic", "FlowTopic",
                      "Field(description='O tópico identificado para o fluxo de atendimento.')"},
                     {"confidence", "float",
                      "Field(default=0.0, ge=0.0, le=1.0, "
                      "description='Nível de confiança na classificação do tópico (0-1).')"},
                     {"reasoning", "str",
                      "Field(default='', description='Explicação do raciocínio para a classificação.')"}},
                    "Output model for the Flow Agent."));

    // Only topic is required. No rule ties is_complete to missing_info, so a record may be
    // complete and still list missing items; the bare dict leaves answer keys and values
    // unconstrained.
    m.constant("InterviewOutput",
               core::model(m, "InterviewOutput",
                           {{"topic", "str", "Field(description='O tópico sendo entrevistado.')"},
                            {"questions_asked", "List[str]",
                             "Field(default_factory=list, description='Lista de perguntas já realizadas.')"},
                            {"answers_collected", "dict",
                             "Field(default_factory=dict, description='Respostas coletadas do usuário.')"},
                            {"is_complete", "bool",
                             "Field(default=False, description='Se a entrevista foi completada.')"},
                            {"missing_info", "List[str]",
                             "Field(default_factory=list, description='Informações ainda faltando.')"}},
                           "Output model for the Interview Agent."));

    m.constant(
        "KnowledgeToolResult",
        core::model(
            m, "KnowledgeToolResult",
            {{"answer", "str", "Field(description='Resposta sintetizada usando o contexto recuperado.')"},
             {"context", "str", "Field(description='Trechos dos documentos utilizados para resposta.')"},
             {"sources", "List[str]", "Field(default_factory=list, description='Documentos consultados.')"},
             {"confidence", "float",
              "Field(default=0.0, "
              "description='Confiança média estimada a partir da similaridade dos trechos.')"}},
            "Output model for Knowledge Agent RAG tool."));

    // Neither field has a default, so a verdict without its reasoning fails validation.
    m.constant(
        "GuardrailValidationOutput",
        core::model(
            m, "GuardrailValidationOutput",
            {{"is_in_scope", "bool", "Field(description='Se a mensagem está dentro do escopo do agente.')"},
             {"reasoning", "str", "Field(description='Explicação do raciocínio para a decisão.')"}},
            "Output model for guardrail validation."));

    // follow_up_reason may be omitted or null, whatever follow_up_needed says.
    m.constant(
        "AnswerOutput",
        core::model(m, "AnswerOutput",
                    {{"response", "str", "Field(description='Resposta final sintetizada para o usuário.')"},
                     {"sources_used", "List[str]",
                      "Field(default_factory=list, description='Fontes utilizadas para compor a resposta.')"},
                     {"follow_up_needed", "bool",
                      "Field(default=False, description='Se é necessário acompanhamento adicional.')"},
                     {"follow_up_reason", "Optional[str]",
                      "Field(default=None, description='Razão para o acompanhamento, se necessário.')"}},
                    "Output model for the Answer Agent."));
}

}  // namespace
}  // namespace zorvane::models::outputs

// define sits in an unnamed namespace and is visible only in this source file, so the registration
// has to stay here.
ZORVANE_MODULE(outputs, zorvane::models::outputs::define)
