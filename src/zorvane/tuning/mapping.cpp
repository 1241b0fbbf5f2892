// Which client YAML file configures which agent, by the agent's display name
// as feedback records it, and the client files that tuning may change.
//
// The lookup reads AGENT_TO_YAML from the module at each call, so a host that
// adds or replaces entries (or the whole table) is served by them.
#include "core/core.hpp"

#include <optional>
#include <utility>

namespace zorvane::tuning::mapping {
namespace {
namespace core = zorvane::core;
using core::Check;

// "Usage Agent" has no file: its behaviour is not tunable.
constexpr std::pair<const char*, const char*> kAgentToYaml[] = {
    {"Triage Agent", "triage_config.yaml"},
    {"Flow Agent", "flow_config.yaml"},
    {"Interview Agent", "interview_config.yaml"},
    {"Answer Agent", "answer_config.yaml"},
    {"Knowledge Agent", "knowledge_config.yaml"},
    {"Confirmation Agent", "confirmation_config.yaml"},
    {"Usage Agent", nullptr},
    {"Onboarding Agent", "onboarding_config.yaml"},
    {"Escalation Agent", "escalation_config.yaml"},
    {"Feedback Agent", "feedback_config.yaml"},
};

// The agents' files first, in the table's order, then the files of no agent.
constexpr const char* kFilesOfNoAgent[] = {"guardrails_config.yaml", "style_config.yaml",
                                           "single_reply_config.yaml", "access_config.yaml"};

py::dict agent_to_yaml() {
    py::dict table;
    for (const auto& [agent, file] : kAgentToYaml)
        table[py::str(agent)] = file ? py::object(py::str(file)) : py::object(py::none());
    return table;
}

py::list customizable_yaml_files() {
    py::list files;
    for (const auto& [agent, file] : kAgentToYaml)
        if (file) files.append(py::str(file));
    for (const char* file : kFilesOfNoAgent) files.append(py::str(file));
    return files;
}

py::object get_yaml_for_agent(core::Args& a) {
    py::object found = core::mapping_get(a.late("AGENT_TO_YAML"), a["agent_name"]);
    if (!found.is_none() && !PyUnicode_Check(found.ptr()))
        throw py::type_error("AGENT_TO_YAML entry for " + core::utf8(py::repr(a["agent_name"])) +
                             " must be a str or None, not " +
                             core::utf8(py::type::of(found).attr("__name__")));
    return found;
}

const core::FunctionSpec get_yaml_for_agent_spec{
    "get_yaml_for_agent",
    {{"agent_name", Check::Str, "str"}},
    "Optional[str]",
    "Return the YAML filename for the given agent, or None if not configurable."};

void define(core::Module& m) {
    m.py().doc() = "Mapping from agent display names to the client YAML files that configure them.";
    m.import_from("typing", "Optional");
    m.constant("AGENT_TO_YAML", agent_to_yaml());
    m.constant("CUSTOMIZABLE_YAML_FILES", customizable_yaml_files());
    m.function(get_yaml_for_agent_spec, get_yaml_for_agent);
}

}  // namespace
}  // namespace zorvane::tuning::mapping

ZORVANE_MODULE(mapping, zorvane::tuning::mapping::define)
