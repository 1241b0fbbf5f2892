// Asynchronous LLM clients: one cached default client for the configured
// provider, and per-agent clients cached by provider, base URL and a
// fingerprint of the API key (never the key itself).
//
// Loading the module also switches off, best effort, the trace export and
// telemetry of the API client library and of the agents SDK; for the Azure
// and custom providers it first writes the switches into os.environ, so
// that conversations meant for a private endpoint are not reported elsewhere.
#include "core/core.hpp"
#include "core/imports.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace zorvane::utils::llmlink {
namespace {

using core::Check;
using core::Kind;

// Trace and telemetry switches written only where absent, in this order.
constexpr std::pair<const char*, const char*> kDisableFlags[] = {
    {"OPENAI_TRACE_DISABLED", "true"},     {"OPENAI_TRACING_DISABLED", "true"},
    {"OPENAI_TELEMETRY_DISABLED", "true"}, {"OPENAI_TRACE", "false"},
    {"OPENAI_TELEMETRY", "false"},         {"OPENAI_TRACE_ENABLED", "false"},
    {"OPENAI_TRACING_ENABLED", "false"},   {"OPENAI_TELEMETRY_ENABLED", "false"},
    {"OPENAI_DISABLE_TRACING", "true"},    {"OPENAI_DISABLE_TELEMETRY", "true"},
    {"AGENTS_TRACE_DISABLED", "true"},     {"OPENAI_AGENTS_TRACE_DISABLED", "true"},
};

// SDK trace modules and the switches tried on each (every name on every module).
constexpr const char* kAgentTraceModules[] = {"agents.tracing", "agents.trace", "openai.agents.tracing",
                                              "openai.agents.trace"};

constexpr const char* kAzureFields[][2] = {
    {"AZURE_API_KEY", "azure_api_key"},
    {"AZURE_API_ENDPOINT", "azure_api_endpoint"},
    {"AZURE_API_VERSION", "azure_api_version"},
};

// Module attributes holding the module's state (hosts and tests read them).
constexpr const char* kDefaultClientAttr = "_default_client";
constexpr const char* kInstalledDefaultAttr = "_sdk_default_client";
constexpr const char* kProviderClientsAttr = "_provider_clients";

using core::text_equals;

bool is_azure_or_custom(py::handle provider) {
    return text_equals(provider, "azure") || text_equals(provider, "custom");
}

py::dict disable_flags_table() {
    py::dict table;
    for (const auto& [name, value] : kDisableFlags) table[name] = value;
    return table;
}

void write_disable_flags() {
    for (const auto& [name, value] : kDisableFlags)
        if (!core::env::contains(name)) core::env::set(name, py::str(value));
}

py::object disable_azure_tracing(core::Args&) {
    write_disable_flags();
    return py::none();
}

// Calls `fn()` and forgets any ordinary error: the trace switch-offs
// are best effort, and an SDK version without a switch must not matter.
template <class F>
void quietly(F&& fn) {
    try {
        fn();
    } catch (...) {
        core::rethrow_unless_ordinary();
    }
}

void switch_off_openai_traces() {
    quietly([] {
        py::object traces = core::from_import("openai", "traces");
        py::dict off;
        off["enabled"] = false;
        if (core::hasattr(traces, "configure"))
            traces.attr("configure")(**off);
        else if (core::hasattr(traces, "set_enabled"))
            traces.attr("set_enabled")(false);
        else if (core::hasattr(traces, "disable"))
            traces.attr("disable")();
    });
}

void call_trace_switch(const py::object& module, const char* name) {
    py::object fn = core::getattr_or(module, name, py::none());
    if (!PyCallable_Check(fn.ptr())) return;
    if (std::string_view(name) == "set_tracing_client") {
        fn(py::none());
    } else if (std::string_view(name) == "configure") {
        py::dict off;
        off["enabled"] = false;
        fn(**off);
    } else if (std::string_view(name) == "set_enabled") {
        fn(false);
    } else {
        fn();
    }
}

void switch_off_agents_traces() {
    py::object import_module = core::import_attr("importlib", "import_module");
    for (const char* dotted : kAgentTraceModules) {
        py::object module;
        try {
            module = import_module(dotted);
        } catch (...) {
            core::rethrow_unless_ordinary();
            continue;
        }
        for (const char* name : {"set_tracing_client", "configure", "set_enabled", "disable"})
            quietly([&] { call_trace_switch(module, name); });
    }
}

// ---- the default client -------------------------------------------------------

[[noreturn]] void raise_runtime(const char* text) {
    core::raise(PyExc_RuntimeError, py::str(text));
}

// Sets (or, with none, drops) the SDK's default client. The client's key is
// never handed to the SDK's trace exporter: that exporter uploads to OpenAI,
// and an Azure or custom key has no business there.
void set_sdk_default_client(const py::object& client) {
    py::object set_client = core::from_import("agents", "set_default_openai_client");
    py::dict kw;
    kw["use_for_tracing"] = false;
    set_client(client, **kw);
}

// Makes `client` the SDK's default client on the chat-completions interface.
void install_sdk_default(const py::dict& globals, const py::object& client) {
    py::object set_api = core::from_import("agents", "set_default_openai_api");
    set_sdk_default_client(client);
    set_api("chat_completions");
    globals[kInstalledDefaultAttr] = client;
}

py::object build_custom_client(const py::dict& globals, const py::object& config) {
    py::object base_url = config.attr("custom_base_url");
    if (core::is_empty(base_url)) raise_runtime("CUSTOM_BASE_URL não configurada.");
    py::object api_key = config.attr("custom_api_key");
    if (core::is_empty(api_key)) raise_runtime("CUSTOM_API_KEY não configurada.");
    py::dict kw;
    kw["api_key"] = api_key;
    kw["base_url"] = base_url;
    py::object client = globals["AsyncOpenAI"](**kw);
    install_sdk_default(globals, client);
    return client;
}

void switch_off_client_traces(const py::object& client) {
    quietly([&] {
        py::object traces = core::getattr_or(client, "traces", py::none());
        if (traces.is_none()) return;
        if (core::hasattr(traces, "disable")) traces.attr("disable")();
        if (core::hasattr(traces, "set_enabled")) traces.attr("set_enabled")(false);
        py::setattr(client, "traces", py::none());
    });
}

py::object build_azure_client(const py::dict& globals, const py::object& config) {
    py::list missing;
    for (const auto& field : kAzureFields)
        if (core::is_empty(config.attr(field[1]))) missing.append(field[0]);
    if (py::len(missing) > 0)
        core::raise(PyExc_RuntimeError,
                    py::str("Credenciais Azure OpenAI ausentes: ") + py::str(", ").attr("join")(missing));
    py::dict kw;
    kw["api_key"] = config.attr("azure_api_key");
    kw["azure_endpoint"] = config.attr("azure_api_endpoint");
    kw["api_version"] = config.attr("azure_api_version");
    py::object client = globals["AsyncAzureOpenAI"](**kw);
    py::object deployment = config.attr("azure_deployment_name");
    if (!core::is_empty(deployment)) py::setattr(client, "azure_deployment", deployment);
    install_sdk_default(globals, client);
    switch_off_client_traces(client);
    return client;
}

py::object build_openai_client(const py::dict& globals, const py::object& config) {
    py::object api_key = config.attr("openai_api_key");
    if (core::is_empty(api_key))
        raise_runtime("OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure.");
    py::dict kw;
    kw["api_key"] = api_key;
    return globals["AsyncOpenAI"](**kw);
}

py::object get_provider(core::Args& a) {
    py::object provider = a.late("get_config")().attr("provider");
    for (const char* known : {"azure", "openai", "custom"})
        if (text_equals(provider, known)) return provider;
    return py::str("openai");
}

py::object get_async_client(core::Args& a) {
    py::dict globals = a.globals();
    py::object cached = a.late(kDefaultClientAttr);
    if (!cached.is_none()) return cached;
    py::object config = a.late("get_config")();
    py::object provider = a.late("get_provider")();
    py::object client;
    if (text_equals(provider, "custom"))
        client = build_custom_client(globals, config);
    else if (text_equals(provider, "azure"))
        client = build_azure_client(globals, config);
    else
        client = build_openai_client(globals, config);
    globals[kDefaultClientAttr] = client;
    return client;
}

py::object clear_client_cache(core::Args& a) {
    a.globals()[kDefaultClientAttr] = py::none();
    return py::none();
}

// ---- per-agent clients --------------------------------------------------------

py::str fingerprint(const py::str& api_key) {
    py::bytes data(core::utf8(api_key));
    py::str digest = core::import_attr("hashlib", "sha256")(data).attr("hexdigest")();
    return digest[py::slice(0, 16, 1)];
}

py::object api_key_fingerprint(core::Args& a) {
    return fingerprint(a.str("api_key"));
}

// The base URL as a log line may show it: no user info (user:password@),
// no query string and no fragment, where tokens are sometimes carried.
std::string loggable_url(std::string url) {
    const size_t tail = url.find_first_of("?#");
    if (tail != std::string::npos) url.resize(tail);
    const size_t scheme = url.find("//");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 2;
    size_t end = url.find('/', start);
    if (end == std::string::npos) end = url.size();
    const size_t at = std::string_view(url).substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) url.erase(start, at + 1);
    return url;
}

py::object loggable_base_url(const py::object& base_url) {
    if (base_url.is_none()) return base_url;
    return py::str(loggable_url(core::utf8(py::str(base_url))));
}

py::str provider_cache_key(const py::object& provider, const py::object& base_url, const py::str& key_fp) {
    py::str url_part = core::is_empty(base_url) ? py::str("default") : py::str(base_url);
    return py::str("{}::{}::{}").format(py::str(provider), url_part, key_fp);
}

py::object get_provider_client(core::Args& a) {
    py::object record = a["provider_config"];
    py::object resolve = core::from_import("zorvane.providers.registry", "resolve_client_for_provider");
    py::object base_url = record.attr("get_base_url")();
    py::object api_key = record.attr("get_api_key")();
    py::object provider = record.attr("provider");
    if (core::is_empty(api_key)) {
        py::str name(provider);
        core::raise(PyExc_RuntimeError,
                    py::str("API key não encontrada para provider '") + name +
                        py::str("'. Defina api_key no ProviderConfig ou a variável de ambiente ") +
                        py::str(name.attr("upper")()) + py::str("_API_KEY."));
    }
    py::str key_fp = fingerprint(core::expect_str(api_key, "api_key"));
    py::str cache_key = provider_cache_key(provider, base_url, key_fp);
    py::dict clients = a.late(kProviderClientsAttr);
    if (clients.contains(cache_key)) return clients[cache_key];

    core::Logger log(a.logger());
    py::object adapter = resolve(record);
    if (!adapter.is_none()) {
        clients[cache_key] = adapter;
        log.info("Using native adapter for provider '%s'", provider);
        return adapter;
    }
    py::dict kw;
    kw["api_key"] = api_key;
    if (!core::is_empty(base_url)) kw["base_url"] = base_url;
    py::object client = a.late("AsyncOpenAI")(**kw);
    clients[cache_key] = client;
    log.info("Created AsyncOpenAI client for provider '%s' (base_url=%s, key_fp=%s)", provider,
             loggable_base_url(base_url), key_fp);
    return client;
}

py::object build_model_for_agent(core::Args& a) {
    py::object provider_class = core::from_import("agents", "OpenAIProvider");
    py::object record = a["provider_config"];
    py::object client = a.late("_get_provider_client")(record);
    py::dict kw;
    kw["openai_client"] = client;
    kw["use_responses"] = false;
    return provider_class(**kw).attr("get_model")(record.attr("model"));
}

py::object clear_provider_clients(core::Args& a) {
    py::dict(a.late(kProviderClientsAttr)).clear();
    return py::none();
}

// ---- credential rotation ------------------------------------------------------

bool is_dunder(const std::string& name) {
    return name.size() > 4 && name.rfind("__", 0) == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

// Only the configuration's data fields may be rotated: the dataclass or
// pydantic fields when the object declares them, otherwise any attribute
// that is neither a dunder name nor callable (methods, classmethods).
bool is_data_field(const py::object& config, const py::str& name) {
    if (is_dunder(core::utf8(name))) return false;
    py::object dataclasses = core::import("dataclasses");
    if (py::bool_(dataclasses.attr("is_dataclass")(config)) && !PyType_Check(config.ptr())) {
        for (py::handle field : dataclasses.attr("fields")(config))
            if (py::str(field.attr("name")).equal(name)) return true;
        return false;
    }
    py::object model_fields = core::getattr_or(py::type::of(config), "model_fields", py::none());
    if (PyDict_Check(model_fields.ptr())) return py::dict(model_fields).contains(name);
    if (!core::hasattr(config, name)) return false;
    return !PyCallable_Check(py::getattr(config, name).ptr());
}

// Sets every field or none: a refused assignment puts back the fields
// already set before its error goes to the caller.
void assign_fields(const py::object& config, const py::dict& values) {
    py::list previous;
    try {
        for (auto item : values) {
            py::object old = py::getattr(config, item.first);
            py::setattr(config, item.first, item.second);
            previous.append(py::make_tuple(item.first, old));
        }
    } catch (...) {
        core::pass_forced_unwind();
        for (py::handle entry : previous)
            quietly([&] { py::setattr(config, entry[py::int_(0)], entry[py::int_(1)]); });
        throw;
    }
}

bool provider_config_complete(const py::object& config, const py::object& provider) {
    if (text_equals(provider, "custom"))
        return !core::is_empty(config.attr("custom_base_url")) &&
               !core::is_empty(config.attr("custom_api_key"));
    if (text_equals(provider, "azure")) {
        for (const auto& field : kAzureFields)
            if (core::is_empty(config.attr(field[1]))) return false;
        return true;
    }
    return false;
}

py::object sdk_default_client() {
    py::object shared = core::import("agents.models._openai_shared");
    py::object getter = core::getattr_or(shared, "get_default_openai_client", py::none());
    return getter.is_none() ? core::getattr_or(shared, "_default_openai_client", py::none()) : getter();
}

// Agents without a model of their own run on the SDK's default client. If
// that is still the client an earlier Azure or custom build installed, it
// carries the old key: drop it, and install a fresh one when the rotated
// configuration is complete. A default installed by someone else is left alone.
void refresh_sdk_default(core::Args& a, const py::object& config) {
    py::dict globals = a.globals();
    py::object installed = a.late(kInstalledDefaultAttr);
    if (installed.is_none()) return;
    globals[kInstalledDefaultAttr] = py::none();
    if (!sdk_default_client().is(installed)) return;
    set_sdk_default_client(py::none());
    py::object provider = a.late("get_provider")();
    if (is_azure_or_custom(provider) && provider_config_complete(config, provider))
        a.late("get_async_client")();
}

py::object rotate_credentials(core::Args& a) {
    py::object config = core::from_import("zorvane.config.settings", "get_config")();
    const py::dict& fields = a.varkw();
    for (auto item : fields) {
        py::str name = py::reinterpret_borrow<py::str>(item.first);
        if (!is_data_field(config, name))
            core::raise(PyExc_ValueError, py::str("Unknown config field: ") + name);
    }
    assign_fields(config, fields);
    a.late("clear_client_cache")();
    py::list names;
    for (auto item : fields) names.append(item.first);
    core::Logger(a.logger()).info("Credentials rotated for fields: %s", py::str(", ").attr("join")(names));
    refresh_sdk_default(a, config);
    return py::none();
}

// ---- function tables ------------------------------------------------------------

const core::FunctionSpec disable_azure_tracing_spec{
    "_disable_azure_tracing",
    {},
    "None",
    "Write the trace and telemetry switches of _disable_flags into os.environ.\n\n"
    "A variable that is already set keeps its value, whatever it is."};

const core::FunctionSpec get_provider_spec{
    "get_provider",
    {},
    "Provider",
    "Return the configured provider: \"azure\", \"openai\" or \"custom\".\n\n"
    "Any other value (other capitals included) counts as \"openai\"."};

const core::FunctionSpec get_async_client_spec{
    "get_async_client",
    {},
    "AsyncClient",
    "Return the process-wide asynchronous client of the configured provider.\n\n"
    "The client is built on the first call and cached until clear_client_cache()\n"
    "or rotate_credentials(). For the \"azure\" and \"custom\" providers it also\n"
    "becomes the agents SDK's default client, on the chat-completions API, so\n"
    "agents without a model of their own run on it.\n\n"
    "Raises:\n"
    "    RuntimeError: the provider's credentials are not configured."};

const core::FunctionSpec clear_client_cache_spec{
    "clear_client_cache",
    {},
    "None",
    "Forget the cached default client; the next get_async_client() builds a new one."};

const core::FunctionSpec api_key_fingerprint_spec{
    "_api_key_fingerprint",
    {{"api_key", Check::Str}},
    "str",
    "First 16 hex digits of the SHA-256 of the key: stands in for the key in cache keys and logs."};

const core::FunctionSpec get_provider_client_spec{
    "_get_provider_client",
    {{"provider_config", Check::Any, "ProviderConfig"}},
    "Any",
    "Return the client for a ProviderConfig, cached by provider, base URL and key fingerprint.\n\n"
    "A native adapter from the provider registry is preferred; otherwise an\n"
    "AsyncOpenAI client is built.\n\n"
    "Raises:\n"
    "    RuntimeError: the record yields no API key."};

const core::FunctionSpec build_model_for_agent_spec{
    "build_model_for_agent",
    {{"provider_config", Check::Any, "ProviderConfig"}},
    "Any",
    "Return an SDK model for the record's model name, on the chat-completions API.\n\n"
    "The model talks through the cached client of _get_provider_client, so\n"
    "tenants with different keys on the same endpoint never share a client."};

const core::FunctionSpec clear_provider_clients_spec{
    "clear_provider_clients", {}, "None", "Forget every cached per-provider client."};

const core::FunctionSpec rotate_credentials_spec{
    "rotate_credentials",
    {{"kwargs", Check::Any, "str", nullptr, Kind::VarKeywords}},
    "None",
    "Change configuration fields at run time, e.g. rotate_credentials(custom_api_key=...).\n\n"
    "Every name must be a data field of the configuration; otherwise nothing is\n"
    "changed. The cached default client is dropped, and an SDK default client\n"
    "installed for the old credentials is rebuilt (or removed when the new\n"
    "configuration is incomplete). Per-provider clients keep their keys.\n"
    "Values are never logged.\n\n"
    "Raises:\n"
    "    ValueError: a name is not a field of the configuration."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Asynchronous clients of the OpenAI-compatible LLM API.\n\n"
        "get_async_client() serves the process-wide provider of the configuration\n"
        "(azure, openai or custom); build_model_for_agent() serves per-agent\n"
        "ProviderConfig records, with clients cached per provider, base URL and\n"
        "API-key fingerprint. API keys never appear in log lines or cache keys.";
    m.logger();
    py::object get_config = m.import_from("zorvane.config", "get_config");
    py::object config = get_config();
    m.constant("config", config);
    m.constant("_disable_flags", disable_flags_table());
    m.function(disable_azure_tracing_spec, disable_azure_tracing);
    if (is_azure_or_custom(config.attr("provider"))) write_disable_flags();
    m.import_from("openai", "AsyncAzureOpenAI");
    m.import_from("openai", "AsyncOpenAI");
    switch_off_openai_traces();
    switch_off_agents_traces();

    m.constant("Provider", m.eval("Literal['azure', 'openai', 'custom']"));
    m.constant("AsyncClient", m.eval("Union[AsyncAzureOpenAI, AsyncOpenAI]"));
    m.constant(kProviderClientsAttr, py::dict());
    m.constant(kDefaultClientAttr, py::none());
    m.constant(kInstalledDefaultAttr, py::none());

    m.function(get_provider_spec, get_provider);
    py::object get_client = m.function(get_async_client_spec, get_async_client);
    py::object clear_cache = m.function(clear_client_cache_spec, clear_client_cache);
    // The cache belongs to get_async_client, as with functools caches.
    get_client.attr("cache_clear") = clear_cache;
    m.function(api_key_fingerprint_spec, api_key_fingerprint);
    m.function(get_provider_client_spec, get_provider_client);
    m.function(build_model_for_agent_spec, build_model_for_agent);
    m.function(clear_provider_clients_spec, clear_provider_clients);
    m.function(rotate_credentials_spec, rotate_credentials);
}

}  // namespace zorvane::utils::llmlink

ZORVANE_MODULE(llmlink, zorvane::utils::llmlink::define)
