// Logging set-up from the environment: plain lines by default, one JSON
// object per line with ZORVANE_LOG_FORMAT=json.
#include "core/core.hpp"

namespace zorvane::utils::journal {
namespace {

// This attribute marks the handler that configure_logging installs, and already_configured looks
// for it. Both use this C++ constant, so rebinding _HANDLER_ATTR in the module changes neither.
constexpr const char* kHandlerAttr = "_zorvane_logging";
constexpr const char* kPlainFormat = "%(asctime)s %(levelname)s %(name)s: %(message)s";

// The logging facility's level names; anything else means INFO (a value
// that is not even UTF-8, given by the environment as lone surrogates,
// included: it is compared as a str, never encoded).
constexpr std::pair<const char*, int> kLevels[] = {
    {"CRITICAL", 50}, {"FATAL", 50}, {"ERROR", 40}, {"WARNING", 30},
    {"WARN", 30},     {"INFO", 20},  {"DEBUG", 10}, {"NOTSET", 0},
};

// The match is exact, so the caller must pass a stripped, upper-case name: " debug " arrives as
// "DEBUG" and gives 10. Numbers are not parsed, so "10" gives 20 like any unknown word.
int level_named(const py::str& name) {
    for (const auto& [level_name, level] : kLevels)
        if (name.equal(py::str(level_name))) return level;
    return 20;
}

py::str normalised_env(const char* name, const char* fallback, const char* case_method) {
    return core::env::get_or(name, fallback).attr("strip")().attr(case_method)();
}

// Handlers installed by others lack the mark and count as false, so they do not stop the set-up;
// ours is then added beside them.
bool already_configured(const py::object& root) {
    for (py::handle handler : root.attr("handlers")) {
        if (py::bool_(core::getattr_or(handler, kHandlerAttr, py::bool_(false)))) return true;
    }
    return false;
}

py::object configure_logging(core::Args& a) {
    py::str format = normalised_env("ZORVANE_LOG_FORMAT", "text", "lower");
    const int level = level_named(normalised_env("ZORVANE_LOG_LEVEL", "INFO", "upper"));
    py::object logging = core::import("logging");
    py::object root = logging.attr("getLogger")();
    // Leaving before a handler is built keeps a repeated call from attaching a second one, which
    // would print each record twice. A level or format changed in the environment since then is
    // not applied either.
    if (already_configured(root)) return py::none();

    py::object handler = logging.attr("StreamHandler")();
    // Any format other than "json", a misspelt one included, gives plain lines.
    py::object formatter =
        format.equal(py::str("json")) ? a.late("JSONFormatter")() : logging.attr("Formatter")(kPlainFormat);
    handler.attr("setFormatter")(formatter);
    // The mark goes on before the handler is attached, so a marked handler is what later calls
    // find on the root.
    py::setattr(handler, kHandlerAttr, py::bool_(true));
    root.attr("addHandler")(handler);
    root.attr("setLevel")(level);
    return py::none();
}

py::object format_record(core::Args& a) {
    py::object self = a["self"];
    py::object record = a["record"];
    // An explicit zone makes the timestamp independent of the host's local time: created = 0 gives
    // "1970-01-01T00:00:00+00:00".
    py::object utc = core::import_attr("datetime", "timezone").attr("utc");
    py::object created =
        core::import_attr("datetime", "datetime").attr("fromtimestamp")(record.attr("created"), utc);
    py::dict entry;
    entry["ts"] = created.attr("isoformat")();
    entry["level"] = record.attr("levelname");
    entry["logger"] = record.attr("name");
    entry["msg"] = record.attr("getMessage")();
    py::object exc_info = record.attr("exc_info");
    // Logging with exc_info=True outside an except block yields (None, None, None), a tuple that
    // is true although it holds no exception; hence the test of its second item.
    if (py::bool_(exc_info) && !exc_info[py::int_(1)].is_none())
        entry["exception"] = self.attr("formatException")(exc_info);
    py::dict kw;
    // Non-ASCII text stays readable, while line breaks inside a message or traceback are still
    // escaped, which keeps the record on one line.
    kw["ensure_ascii"] = false;
    return core::import_attr("json", "dumps")(entry, **kw);
}

const core::FunctionSpec configure_logging_spec{
    "configure_logging",
    {},
    "None",
    "Apply the log set-up from ZORVANE_LOG_FORMAT and ZORVANE_LOG_LEVEL.\n\n"
    "Call once at application start-up. Safe to call several times: once a\n"
    "handler installed here is attached to the root logger, later calls\n"
    "change nothing."};

const core::FunctionSpec format_spec{
    "format",
    {{"self", core::Check::Any, ""}, {"record", core::Check::Any, "logging.LogRecord"}},
    "str",
    "Render one record as a JSON object on a single line."};

// Only format is overridden; the constructor and the formatException that format_record calls come
// from logging.Formatter.
py::object json_formatter_class(core::Module& m) {
    py::object base = core::import_attr("logging", "Formatter");
    py::dict ns;
    ns["__module__"] = m.name();
    ns["__qualname__"] = "JSONFormatter";
    ns["__doc__"] = "Emit each log record as a single JSON line.";
    ns["format"] = m.callable(format_spec, format_record, "JSONFormatter.format");
    return core::import_attr("builtins", "type")("JSONFormatter", py::make_tuple(base), ns);
}

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Logging set-up for zorvane hosts.\n\n"
        "Set ZORVANE_LOG_FORMAT=json for JSON-formatted log lines; plain text,\n"
        "the standard library's behaviour, is the default.";
    for (const char* name : {"json", "logging", "os"}) m.constant(name, core::import(name));
    m.import_from("datetime", "datetime");
    m.import_from("datetime", "timezone");
    // configure_logging looks the class up by this name, so the two strings must agree.
    m.constant("JSONFormatter", json_formatter_class(m));
    m.constant("_HANDLER_ATTR", py::str(kHandlerAttr));
    m.function(configure_logging_spec, configure_logging);
}

}  // namespace zorvane::utils::journal

ZORVANE_MODULE(journal, zorvane::utils::journal::define)
