// The typed record of one tuning change: which client YAML file, what kind of
// change and the data it needs. Feedback analysis produces these records; the
// applier reads their fields by attribute.
//
// A real pydantic model, so the field descriptions reach its JSON schema and
// hosts validate records from mappings as usual. The payload default comes
// from a factory: no two records share one mapping.
#include "core/core.hpp"

namespace zorvane::tuning::suggestions {
namespace {
namespace core = zorvane::core;

void define(core::Module& m) {
    m.py().doc() = "Suggestion record for tuning a client's YAML configuration.";
    m.import_from("typing", "Any");
    m.import_from("typing", "Dict");
    m.import_from("pydantic", "BaseModel");
    m.import_from("pydantic", "Field");

    m.constant(
        "Suggestion",
        core::model(
            m, "Suggestion",
            {{"yaml_file", "str", "Field(description='Target YAML filename (e.g. triage_config.yaml)')"},
             {"agent_name", "str",
              "Field(default='', description='Agent name from feedback, if applicable')"},
             {"change_type", "str",
              "Field(description='Type of change, e.g. add_triage_keyword, add_escalation_trigger')"},
             {"payload", "Dict[str, Any]",
              "Field(default_factory=dict, "
              "description='Structured data for the change (e.g. keyword, agent key, trigger text)')"},
             {"reason", "str",
              "Field(default='', description='Human-readable reason, e.g. from feedback description')"}},
            "A suggested change to a client YAML config file."));
}

}  // namespace
}  // namespace zorvane::tuning::suggestions

ZORVANE_MODULE(suggestions, zorvane::tuning::suggestions::define)
