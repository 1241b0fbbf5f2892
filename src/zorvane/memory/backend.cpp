// The contract of a long-term memory store, and its adapter over the QELT
// memory service's client.
//
// The contract is a runtime-checkable Protocol, so a host's own store counts
// as a backend by having the three operations, without deriving from it or
// importing this module. The client library is imported only by the
// factory: the contract and the adapter class load and work without it.
#include "core/classes.hpp"
#include "core/core.hpp"
#include "core/imports.hpp"
#include "core/walk.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zorvane::memory::backend {
namespace {

using core::Check;
using core::Kind;

// ---- the three operations' signatures (shared by the contract and the adapter) ----

const core::FunctionSpec search_spec{
    "search_async",
    {{"self", Check::Any, ""},
     {"query", Check::Str, "str"},
     {"user_id", Check::OptStr, "Optional[str]", "None", Kind::KeywordOnly},
     {"session_id", Check::OptStr, "Optional[str]", "None", Kind::KeywordOnly},
     {"method", Check::Str, "str", "'graph'", Kind::KeywordOnly},
     {"limit", Check::Int, "int", "5", Kind::KeywordOnly},
     {"threshold", Check::Float, "float", "0.3", Kind::KeywordOnly}},
    "str",
    "Return the memories relevant to `query`, formatted for the prompt.\n\n"
    "The empty text means nothing relevant was found.",
    true};

// The same spec object describes both the contract's stub and the adapter's method, so an edit
// here changes both signatures together. The identifiers are keyword-only, which is why the
// adapter and the runner's save_turn hand them over by name.
const core::FunctionSpec save_spec{
    "save_conversation_async",
    {{"self", Check::Any, ""},
     {"messages", Check::List, "List[Dict[str, Any]]"},
     {"user_id", Check::OptStr, "Optional[str]", "None", Kind::KeywordOnly},
     {"session_id", Check::OptStr, "Optional[str]", "None", Kind::KeywordOnly}},
    "None",
    "Keep one turn (its messages, then the assistant's reply) for later searches.",
    true};

// A nullptr default marks session_id as required, whereas the text "None" makes user_id and turns
// optional. The runner's end_session passes these same three names as keywords, so renaming one
// here means renaming it there.
const core::FunctionSpec session_end_spec{
    "on_session_end",
    {{"self", Check::Any, ""},
     {"session_id", Check::Str, "str", nullptr, Kind::KeywordOnly},
     {"user_id", Check::OptStr, "Optional[str]", "None", Kind::KeywordOnly},
     {"turns", Check::OptList, "Optional[List[Dict[str, Any]]]", "None", Kind::KeywordOnly}},
    "None",
    "Hook called when the host decides a session is over; a store may\n"
    "consolidate or summarise the session here. Optional; may do nothing.",
    true};

// Gives the stubs something to await: the coroutine finishes at its first step with None, so a
// caller can await an inherited operation like a real one.
core::Coro nothing() {
    co_return py::none();
}

// The contract's own bodies: checked like any backend, then nothing.
py::object stub(core::Args& a) {
    return a.coroutine(nothing());
}

// Fills the class body by hand and lets runtime_protocol turn it into the class. The three
// operations share one native body, stub, and differ in the spec that checks their arguments.
py::object define_memory_backend(core::Module& m) {
    py::dict body;
    body["__doc__"] =
        "Contract of a long-term memory store, as the memory runner sees it.\n\n"
        "Structural: any object with search_async, save_conversation_async and\n"
        "on_session_end passes isinstance(obj, MemoryBackend). A class deriving\n"
        "from it explicitly inherits stubs that check their arguments and\n"
        "complete with None.";
    // The spec's name serves twice, as the attribute key and as the tail of the qualified name:
    // search_spec gives the key search_async and the name MemoryBackend.search_async. A new
    // operation of the contract needs its spec in this list.
    for (const core::FunctionSpec* spec : {&search_spec, &save_spec, &session_end_spec})
        body[spec->name] = m.callable(*spec, stub, std::string("MemoryBackend.") + spec->name);
    return core::runtime_protocol(m.name(), "MemoryBackend", body);
}

// ---- the adapter -------------------------------------------------------------------

py::dict keywords(std::initializer_list<std::pair<const char*, py::object>> items) {
    // Builds a new dictionary for each call, ready to be unpacked with ** into the client's
    // method. The keys must therefore be the client's own parameter names.
    py::dict kw;
    for (const auto& [name, value] : items) kw[name] = value;
    return kw;
}

py::object init_adapter(core::Args& a) {
    py::object self = a["self"];
    py::object client = a["qelt_instance"];
    // Two references are kept because they serve different ends: _qelt receives the searches and
    // saves, so a wrapper stays in the path, while _qelt_core is asked for the formatter alone.
    py::setattr(self, "_qelt", client);
    // An authenticated wrapper holds the plain client, which owns the formatter.
    py::object core_client = core::getattr_or(client, "qeltmemory");
    // The test is for a null handle, which is what a missing attribute gives here. A plain client
    // without a qeltmemory attribute thus becomes its own core.
    py::setattr(self, "_qelt_core", core_client ? core_client : client);
    return py::none();
}

// The client's own formatter, when it has a callable one. nullopt: use the
// fallback; a text (possibly empty): the answer.
std::optional<py::str> format_with_client(const core::Logger& log, const py::object& core_client,
                                          const py::object& results) {
    // None is the default because it is not callable, so a missing formatter and an attribute that
    // cannot be called both leave through the next line and reach the fallback.
    py::object formatter = core::getattr_or(core_client, "format_memory_context", py::none());
    if (!PyCallable_Check(formatter.ptr())) return std::nullopt;
    try {
        py::object text = formatter(results);
        // An empty answer from the formatter is final. Returning "" rather than nullopt keeps the
        // caller from trying the fallback on results the client chose to render as nothing.
        if (core::is_empty(text)) return py::str("");
        // The type check sits inside the try, so an ordinary exception from it is logged and leads
        // to the fallback, just as a failing formatter does.
        return core::expect_str(text, "format_memory_context");
    } catch (...) {
        core::rethrow_unless_ordinary();
        log.warning("format_memory_context failed, using fallback: %s", core::current_exception());
        return std::nullopt;
    }
}

// Awaits the client, then turns its results into prompt text by the client's formatter or the
// module's fallback. The parameters are taken by value because the coroutine may run after
// adapter_search has returned: its frame must own its references, and a reference parameter could
// dangle.
core::Coro qelt_search(py::dict globals, py::object self, py::str query, py::dict kw) {
    core::Logger log(core::late(globals, "logger"));
    py::object results;
    try {
        // The call is inside the try along with the await, so a client that raises before it hands
        // back an awaitable is treated like one that fails while awaited.
        py::object pending = self.attr("_qelt").attr("search_async")(query, **kw);
        results = co_await core::await_(std::move(pending));
    } catch (...) {
        // This has to come first in the handler: whatever it rethrows must leave the coroutine
        // before a warning is logged and an empty answer returned.
        core::rethrow_unless_ordinary();
        log.warning("QELTMemory search_async failed: %s", core::current_exception());
        co_return py::str("");
    }
    // No results means neither formatter is called, and the caller gets the empty text that stands
    // for nothing relevant found.
    if (core::is_empty(results)) co_return py::str("");
    // The condition tests whether the optional holds a value, not whether the text is non-empty. A
    // held "" therefore ends the search here, and nullopt alone goes on to the fallback.
    if (auto text = format_with_client(log, self.attr("_qelt_core"), results)) co_return *text;
    // The fallback is fetched by name from the module's globals when this line is reached, so the
    // name must stay equal to the one in format_qelt_results_spec.
    co_return core::late(globals, "_format_qelt_results")(results);
}

py::object adapter_search(core::Args& a) {
    py::dict kw = keywords({{"method", a["method"]},
                            {"limit", a["limit"]},
                            {"user_id", a["user_id"]},
                            {"session_id", a["session_id"]}});
    return a.coroutine(qelt_search(a.globals(), a["self"], a.str("query"), kw));
}

// Completes with None whether the save worked or failed, so the awaiting code learns of an
// ordinary failure from the log and not from the result. For the same reason strict_memory in the
// runner does not see such a failure.
core::Coro qelt_save(py::dict globals, py::object self, py::list messages, py::dict kw) {
    try {
        py::object pending = self.attr("_qelt").attr("save_conversation_async")(messages, **kw);
        co_await core::await_(std::move(pending));
    } catch (...) {
        core::rethrow_unless_ordinary();
        core::Logger(core::late(globals, "logger"))
            .warning("QELTMemory save_conversation_async failed: %s", core::current_exception());
    }
    co_return py::none();
}

py::object adapter_save(core::Args& a) {
    py::dict kw = keywords({{"user_id", a["user_id"]}, {"session_id", a["session_id"]}});
    return a.coroutine(qelt_save(a.globals(), a["self"], a.list("messages"), kw));
}

const core::FunctionSpec init_spec{
    "__init__", {{"self", Check::Any, ""}, {"qelt_instance", Check::Any, "Any"}}, "None"};

// Assembles the class by calling type with a name, no bases and a namespace. It does not derive
// from MemoryBackend; having the three operations is what makes it pass as a backend.
py::object define_adapter(core::Module& m) {
    py::dict ns;
    // type() would otherwise take the module name from whichever Python frame is current and the
    // qualified name from the bare class name, so both are set explicitly.
    ns["__module__"] = m.name();
    ns["__qualname__"] = "QELTMemoryBackend";
    ns["__doc__"] =
        "MemoryBackend over a QELT memory client (plain or authenticated).\n\n"
        "Client failures become a warning and an empty answer; the end of a\n"
        "session does nothing here (subclasses may consolidate there).";
    ns["__init__"] = m.callable(init_spec, init_adapter, "QELTMemoryBackend.__init__");
    ns["search_async"] = m.callable(search_spec, adapter_search, "QELTMemoryBackend.search_async");
    ns["save_conversation_async"] =
        m.callable(save_spec, adapter_save, "QELTMemoryBackend.save_conversation_async");
    // The end of a session reuses the contract's stub: arguments are checked against the spec,
    // then the coroutine completes with None.
    ns["on_session_end"] = m.callable(session_end_spec, stub, "QELTMemoryBackend.on_session_end");
    return core::import_attr("builtins", "type")("QELTMemoryBackend", py::make_tuple(), ns);
}

// ---- fallback formatting ------------------------------------------------------------

// The memory's text: a truthy summary, else a truthy content, else "".
py::object memory_text(const py::object& memory) {
    // get yields None for a missing key, so an absent summary and an empty one both lead to the
    // content. {"summary": "", "content": "likes tea"} gives "likes tea". The result need not be
    // text; format_qelt_results checks that before it strips.
    py::object summary = memory.attr("get")("summary");
    if (!core::is_empty(summary)) return summary;
    py::object content = memory.attr("get")("content");
    return core::is_empty(content) ? py::object(py::str("")) : content;
}

// Keeps the usable entries in their order and passes over malformed ones instead of raising. With
// [{"memoria": {"summary": " A "}}, 7, {"memoria": {"content": "B"}}] the number is skipped and
// the result is "A", an empty line and "B". An empty list joins to "".
py::object format_qelt_results(core::Args& a) {
    py::list kept;
    for (py::handle item : core::each(a.list("results"))) {
        if (!PyDict_Check(item.ptr())) continue;
        py::object memory = item.attr("get")("memoria");
        // A missing "memoria" key gives None, which fails this test too, so memory_text can rely
        // on having a dictionary with get.
        if (!PyDict_Check(memory.ptr())) continue;
        py::object text = memory_text(memory);
        // A truthy summary that is not text drops the entry as a whole, because memory_text has
        // already preferred it over the content.
        if (!PyUnicode_Check(text.ptr())) continue;
        py::str stripped = text.attr("strip")();
        // Texts made of blanks alone are left out; joined, they would show up as extra empty lines
        // between memories.
        if (py::len(stripped) > 0) kept.append(stripped);
    }
    return py::str("\n\n").attr("join")(kept);
}

const core::FunctionSpec format_qelt_results_spec{
    "_format_qelt_results",
    {{"results", Check::List, "List[Dict[str, Any]]"}},
    "str",
    "Join the summaries (or contents) of the search results, two line feeds apart."};

// ---- the factory --------------------------------------------------------------------

py::list dataclass_field_names(const py::object& cls) {
    // Asks is_dataclass first because dataclasses.fields raises TypeError for anything else. For a
    // class that is no dataclass the list stays empty, and client_config then drops each key it is
    // given.
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::list names;
    if (!py::bool_(dataclasses.attr("is_dataclass")(cls))) return names;
    for (py::handle field : dataclasses.attr("fields")(cls)) names.append(field.attr("name"));
    return names;
}

// A dictionary keeps only the configuration's field names; anything else
// (None, a configuration object, another mapping) is used as it is.
py::object client_config(const py::object& config, const py::object& config_class) {
    if (!PyDict_Check(config.ptr())) return config;
    py::list names = dataclass_field_names(config_class);
    py::dict kept;
    for (py::handle entry : config.attr("items")()) {
        py::object key = entry[py::int_(0)];
        // Filtering prevents a TypeError from the constructor over an unexpected keyword. If the
        // class has a field a but no field b, {"a": 1, "b": 2} becomes config_class(a=1).
        if (names.contains(key)) kept[key] = entry[py::int_(1)];
    }
    // An empty dictionary, or one with no known key, still builds a configuration with the class's
    // defaults; it does not turn into None.
    return config_class(**kept);
}

// An empty api_key counts as not given, so the environment is consulted. An unset variable and an
// empty one both end as None, which tells the factory to leave the client unwrapped.
py::object service_key(const py::object& api_key) {
    if (!core::is_empty(api_key)) return api_key;
    auto from_env = core::env::get("QELTMEMORY_API_KEY");
    if (!from_env || py::len(*from_env) == 0) return py::none();
    return *from_env;
}

py::object create_qelt_backend(core::Args& a) {
    // The spec takes any value for these parameters, so the checks happen here, use_auth before
    // api_key. Both precede the imports: a bad argument is reported even where the client library
    // is absent.
    const bool use_auth = py::bool_(core::check_value(Check::Bool, a["use_auth"], "use_auth"));
    py::object api_key = core::check_value(Check::OptStr, a["api_key"], "api_key");
    // All three names are resolved before anything is built, including the wrapper class when
    // use_auth is false, so a failed import leaves no half-made client behind.
    py::object authenticated_class = core::from_import("qeltmemory", "AuthenticatedQELT");
    py::object client_class = core::from_import("qeltmemory", "QELTMemory");
    py::object config_class = core::from_import("qeltmemory.core.config", "MemoryConfig");

    py::dict kw;
    kw["config"] = client_config(a["config"], config_class);
    py::object client = client_class(**kw);
    py::object key = service_key(api_key);
    // Wrapping needs both the flag and a key. With use_auth true but no key found, the plain
    // client goes on to the adapter.
    if (use_auth && !key.is_none()) client = authenticated_class(client, key);
    // The class is looked up in the module when the factory runs, so this text must match the
    // constant registered in define.
    return a.late("QELTMemoryBackend")(client);
}

const core::FunctionSpec create_qelt_backend_spec{
    "create_qelt_backend",
    {{"api_key", Check::Any, "Optional[str]", "None"},
     {"config", Check::Any, "Optional[Any]", "None"},
     {"use_auth", Check::Any, "bool", "True"}},
    "'QELTMemoryBackend'",
    "Build a QELTMemoryBackend over a new QELT memory client.\n\n"
    "`config` may be None, a dict of MemoryConfig fields (unknown keys are\n"
    "dropped) or a configuration object. The key is `api_key`, else the\n"
    "QELTMEMORY_API_KEY environment variable; with a key and `use_auth` the\n"
    "client is wrapped in AuthenticatedQELT. The key is never logged.\n\n"
    "Raises:\n"
    "    ImportError: the qeltmemory client library is not installed."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Long-term memory stores: the MemoryBackend contract and the QELT memory\n"
        "service adapter (QELTMemoryBackend, create_qelt_backend).";
    // The coroutines above look up "logger" in the module's globals when they have a failure to
    // report.
    m.logger();
    m.constant("MemoryBackend", define_memory_backend(m));
    m.constant("QELTMemoryBackend", define_adapter(m));
    m.function(format_qelt_results_spec, format_qelt_results);
    m.function(create_qelt_backend_spec, create_qelt_backend);
}

}  // namespace zorvane::memory::backend

ZORVANE_MODULE(backend, zorvane::memory::backend::define)
