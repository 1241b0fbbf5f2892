// The knowledge agent: its embeddings file, the legacy module-wide retrieval
// settings, chunk retrieval, the retrieval tool and the agent factory.
//
// The module is split into one source file per concern so that the parts
// compile in parallel; this file loads them in the module's order.
#include "zorvane/agents/knowledge/knowledge.hpp"

#include "core/factory.hpp"

namespace zorvane::agents::knowledge {

bool is_own_function(const py::dict& globals, const py::object& fn, const char* name) {
    // The module's own function objects are of the core's function type,
    // registered in __zorvane_core__; a replacement on the module is not.
    py::tuple own_types = late(globals, "__zorvane_core__");
    bool own_type = false;
    for (py::handle t : own_types) own_type = own_type || t.is(py::type::handle_of(fn));
    if (!own_type) return false;
    return core::getattr_or(fn, "__name__", py::none()).equal(py::str(name)) &&
           core::getattr_or(fn, "__module__", py::none()).equal(py::str(kModuleName));
}

namespace {

void define(core::Module& m) {
    m.py().doc() = "Knowledge Agent for Zorvane.";
    m.logger();
    m.import_from("pathlib", "Path");
    m.import_from("agents", "function_tool");
    core::import_agent_types(m);
    m.import_from("zorvane.models", "KnowledgeToolResult");
    m.import_from("zorvane.guardrails", "GuardrailCallable");
    m.import_from("zorvane.config", "get_config");
    m.import_from("zorvane.prompts", "get_knowledge_prompt");
    define_embeddings(m);
    define_settings(m);
    define_retrieval(m);
    define_tool(m);
    define_factory(m);
}

}  // namespace
}  // namespace zorvane::agents::knowledge

ZORVANE_MODULE(knowledge, zorvane::agents::knowledge::define)
