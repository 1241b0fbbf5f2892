// LiteLLM-style model strings ("provider/model") for callers that drive their
// own prompt optimiser and must route a (provider, model) pair the way the
// library does.
#include "core/core.hpp"

namespace zorvane::optim::modelid {
namespace {

// Lower-case provider name -> prefix. Providers outside the table take
// "openai/", which suits most OpenAI-compatible endpoints.
constexpr std::pair<const char*, const char*> kPrefixes[] = {
    {"openai", "openai/"}, {"azure", "azure/"},     {"anthropic", "anthropic/"},
    {"gemini", "gemini/"}, {"deepseek", "openai/"}, {"custom", "openai/"},
};

py::dict prefix_table() {
    py::dict table;
    for (const auto& [provider, prefix] : kPrefixes) table[provider] = prefix;
    return table;
}

py::str resolved_provider(const py::str& provider) {
    py::str name = py::len(provider) == 0 ? py::str("openai") : provider;
    return name.attr("lower")();  // the interpreter's full Unicode lower-casing
}

py::object compose_lm_model_string(core::Args& a) {
    py::str provider = resolved_provider(a.str("provider"));
    py::str model = a.str("model");
    if (provider.equal(py::str("azure"))) {
        // LiteLLM's Azure route keys on the deployment, not on the model id.
        auto deployment = a.opt_str("azure_deployment");
        py::str target = deployment && py::len(*deployment) > 0 ? *deployment : model;
        return py::str("azure/") + target;
    }
    py::object prefix = a.late("_LITELLM_PREFIX").attr("get")(provider, "openai/");
    return prefix + model;
}

const core::FunctionSpec compose_lm_model_string_spec{
    "compose_lm_model_string",
    {{"provider", core::Check::Str},
     {"model", core::Check::Str},
     {"azure_deployment", core::Check::OptStr, nullptr, "None"}},
    "str",
    "Compose a LiteLLM-style model string, e.g. 'openai/gpt-4o-mini'.\n\n"
    "An empty provider means openai. For azure the deployment name, when given,\n"
    "replaces the model, since LiteLLM routes Azure calls by deployment."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() = "Composition of provider/model strings for prompt optimisers.";
    m.constant("_LITELLM_PREFIX", prefix_table());
    m.function(compose_lm_model_string_spec, compose_lm_model_string);
}

}  // namespace zorvane::optim::modelid

ZORVANE_MODULE(_modelid, zorvane::optim::modelid::define)
