// Finding the user behind a conversation: identifiers in the first user
// message (phone, e-mail, labelled document number), a CSV lookup by digits,
// a loader that turns the host's user data into a UserContext, and agent
// runs with that context loaded onto the network.
//
// The patterns are the interpreter's regular expressions, compiled once at
// load and kept as module attributes.
#include "core/core.hpp"
#include "core/imports.hpp"
#include "core/walk.hpp"

#include <string>
#include <tuple>
#include <utility>

namespace zorvane::utils::profiles {
namespace {

using core::Check;
using core::Kind;

constexpr const char* kPhonePatterns[] = {
    R"(\+?55\s*\(?(\d{2})\)?\s*(\d{4,5})-?(\d{4}))",
    R"(\(?(\d{2})\)?\s*(\d{4,5})-?(\d{4}))",
    R"(\b([1-9]\d)(\d{4,5})(\d{4})\b)",
};
// The top-level part is letters only (a "|" there is no address).
constexpr const char* kEmailPattern = R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)";
constexpr const char* kLabelledIdPattern =
    R"((?:user[_\s]?id|id[_\s]?usuario|cpf|documento)[:\s]+([\d\.\-\/]+))";
// A company number (14 digits) is tried before an individual one (11), so it
// comes back whole rather than as its first eleven digits.
constexpr const char* kBareIdPatterns[] = {R"(([\d]{14}))", R"(([\d]{11}))"};

constexpr const char* kMissingUserId =
    "O profiles deve retornar um UserContext com user_id preenchido para evitar confusão entre usuários.";

// ---- identifiers from messages ----------------------------------------------------

// The content of the first user message whose content is truthy, or null.
py::object scanned_text(const py::list& messages) {
    for (py::handle message : core::each(messages)) {
        if (!message.attr("get")("role").equal(py::str("user"))) continue;
        if (!core::is_empty(message.attr("get")("content"))) return message["content"];
    }
    return py::object();
}

py::str digits_of(const py::dict& globals, const py::object& text) {
    return core::late(globals, "_NON_DIGIT").attr("sub")("", text);
}

// A Brazilian number: 10 or 11 digits (country code 55 dropped) with an area code from 11 to 99.
py::object acceptable_phone(const py::dict& globals, const py::object& match) {
    py::str digits = digits_of(globals, match.attr("group")(0));
    if (py::len(digits) > 11 && py::bool_(digits.attr("startswith")("55")))
        digits = digits[py::slice(2, static_cast<Py_ssize_t>(py::len(digits)), 1)];
    const size_t length = py::len(digits);
    if (length != 10 && length != 11) return py::object();
    const long area = py::int_(digits[py::slice(0, 2, 1)]).cast<long>();
    return area >= 11 && area <= 99 ? py::object(digits) : py::object();
}

py::object extract_phone(core::Args& a) {
    py::object text = scanned_text(a.list("messages"));
    if (!text) return py::none();
    // Only the leftmost match of each pattern counts; a refused one moves on to the next pattern.
    for (py::handle pattern : core::late(a.globals(), "_PHONE_PATTERNS")) {
        py::object match = pattern.attr("search")(text);
        if (match.is_none()) continue;
        if (py::object phone = acceptable_phone(a.globals(), match)) return phone;
    }
    return py::none();
}

py::object extract_email(core::Args& a) {
    py::object text = scanned_text(a.list("messages"));
    if (!text) return py::none();
    py::object match = a.late("_EMAIL_PATTERN").attr("search")(text);
    return match.is_none() ? py::object(py::none()) : match.attr("group")(0).attr("lower")();
}

py::object extract_user_id(core::Args& a) {
    py::object text = scanned_text(a.list("messages"));
    if (!text) return py::none();
    py::object labelled = a.late("_LABELLED_ID_PATTERN").attr("search")(text);
    if (!labelled.is_none()) return digits_of(a.globals(), labelled.attr("group")(1));
    for (py::handle pattern : a.late("_BARE_ID_PATTERNS")) {
        py::object match = pattern.attr("search")(text);
        if (!match.is_none()) return match.attr("group")(1);
    }
    return py::none();
}

core::FunctionSpec extractor_spec(const char* name, const char* doc) {
    return {name, {{"messages", Check::List, "List[Dict[str, Any]]"}}, "Optional[str]", doc};
}

// ---- CSV lookup -------------------------------------------------------------------------

// The first row whose identifier column has the same digits as the value sought.
py::object matching_row(const py::dict& globals, const py::object& file, const py::str& field,
                        const py::str& value) {
    py::object reader = core::import_attr("csv", "DictReader")(file);
    py::str wanted = digits_of(globals, value);
    for (py::handle row : reader) {
        py::str cell(row.attr("get")(field, py::str("")));
        py::str digits = digits_of(globals, cell);
        if (py::len(digits) > 0 && digits.equal(wanted))
            return py::reinterpret_steal<py::dict>(PyDict_Copy(row.ptr()));
    }
    return py::none();
}

py::object load_user_from_csv(core::Args& a) {
    py::object path = a["csv_path"];
    if (core::is_empty(path.attr("exists")())) return py::none();
    core::Logger log(a.logger());
    try {
        py::dict kw;
        kw["encoding"] = "utf-8";
        py::object file = core::import_attr("builtins", "open")(path, "r", **kw);
        try {
            py::object row =
                matching_row(a.globals(), file, a.str("identifier_field"), a.str("identifier_value"));
            file.attr("close")();
            return row;
        } catch (...) {
            core::pass_forced_unwind();
            file.attr("close")();
            throw;
        }
    } catch (py::error_already_set& e) {
        core::rethrow_unless_ordinary();
        if (e.matches(PyExc_UnicodeDecodeError)) {
            log.warning("Failed to decode CSV %s with UTF-8, skipping", path);
            return py::none();
        }
        log.error("Unexpected error loading CSV %s: %s", path, core::current_exception());
        throw;
    }
}

const core::FunctionSpec load_user_from_csv_spec{
    "load_user_from_csv",
    {{"csv_path", Check::Any, "Path"},
     {"identifier_field", Check::Str, "str"},
     {"identifier_value", Check::Str, "str"}},
    "Optional[Dict[str, Any]]",
    "Return the first row of the UTF-8 CSV file whose `identifier_field` cell has\n"
    "the same digits as `identifier_value` (so '(11) 98765-4321' finds\n"
    "'11987654321'), as a dict; None when the file is missing or nothing matches.\n"
    "A value without digits (an e-mail address) matches no row."};

// ---- the loader -------------------------------------------------------------------------

py::object find_identifier(const core::Args& a, const py::object& extractor, const py::list& messages) {
    if (!core::is_empty(extractor)) return extractor(messages);
    for (const char* name : {"extract_phone_from_messages", "extract_email_from_messages"}) {
        py::object found = a.late(name)(messages);
        if (!core::is_empty(found)) return found;
    }
    return a.late("extract_user_id_from_messages")(messages);
}

py::object load_user(core::Args& a, const py::object& loader, const py::object& extractor) {
    py::list messages = a.list("messages");
    py::object identifier = find_identifier(a, extractor, messages);
    if (core::is_empty(identifier)) return py::none();
    py::object data = loader(identifier);
    if (core::is_empty(data)) return py::none();
    py::object user_id = data.attr("get")("user_id");
    py::dict metadata;
    metadata.attr("update")(data);
    metadata["loaded_from"] = "profiles";
    py::dict kw;
    kw["user_id"] = core::is_empty(user_id) ? identifier : user_id;
    kw["role"] = data.attr("get")("role");
    kw["metadata"] = metadata;
    return a.late("UserContext")(**kw);
}

const core::FunctionSpec load_user_spec{
    "load_user",
    {{"messages", Check::List, "List[Dict[str, Any]]"}},
    "Optional[UserContext]",
    "Find the user's identifier in the messages, look the user up and return a\n"
    "UserContext (None when no identifier or no data is found)."};

// The loader's body, holding what create_profiles was given. A host's
// lookup often refers to the network that holds the loader: the cycle
// collector sees both objects, so such a network can be freed.
struct LoadUser {
    py::object loader, extractor;
    py::object operator()(core::Args& a) const { return load_user(a, loader, extractor); }
    auto python_objects() { return std::tie(loader, extractor); }
};

py::object create_profiles(core::Args& a) {
    return core::make_function(a.globals(), load_user_spec,
                               LoadUser{a["loader_func"], a["identifier_extractor"]},
                               "create_profiles.<locals>.load_user");
}

const core::FunctionSpec create_profiles_spec{
    "create_profiles",
    {{"loader_func", Check::Any, "Callable[[str], Optional[Dict[str, Any]]]"},
     {"identifier_extractor", Check::Any, "Optional[Callable[[List[Dict[str, Any]]], Optional[str]]]",
      "None"}},
    "Callable[[List[Dict[str, Any]]], Optional[UserContext]]",
    "Build a `profiles` loader for a network.\n\n"
    "The loader takes the conversation's messages, finds an identifier (with\n"
    "`identifier_extractor`, or else phone, e-mail, then user id), hands it to\n"
    "`loader_func` and builds a UserContext from the data returned: user_id (the\n"
    "data's, else the identifier), role, and the data as metadata with\n"
    "loaded_from='profiles'."};

// ---- runs with the user's context ----------------------------------------------------

// A falsy result keeps the network's earlier context; a context without a
// usable user id is stored, then refused.
core::Coro load_context(py::object network, py::object profiles, py::list messages) {
    try {
        py::object context = profiles(messages);
        // A coroutine-function loader is awaited, never stored as a coroutine.
        if (py::bool_(core::import_attr("inspect", "isawaitable")(context)))
            context = co_await core::await_(std::move(context));
        if (!core::is_empty(context)) {
            py::setattr(network, "loaded_user_context", context);
            py::object user_id = core::getattr_or(context, "user_id", py::none());
            if (user_id.is_none() || py::len(py::str(py::str(user_id).attr("strip")())) == 0)
                core::raise(PyExc_ValueError, py::str(kMissingUserId));
        }
    } catch (py::error_already_set& e) {
        core::rethrow_unless_ordinary();
        if (e.matches(PyExc_ValueError)) throw;
    } catch (...) {
        core::rethrow_unless_ordinary();
    }
    co_return py::none();
}

core::Coro user_context_run(py::object network, py::object agent, py::list messages, py::object context,
                            py::object run_config) {
    py::object runner = core::from_import("agents", "Runner");
    py::object profiles = core::getattr_or(network, "profiles", py::none());
    if (!core::is_empty(profiles))
        co_await core::await_(core::start(load_context(network, profiles, messages), "load_context"));
    py::dict kw;
    kw["max_turns"] = core::from_import("zorvane.utils.hoplimit", "get_default_hoplimit")();
    if (!context.is_none()) kw["context"] = context;
    if (!run_config.is_none()) kw["run_config"] = run_config;
    co_return co_await core::await_(runner.attr("run")(agent, messages, **kw));
}

py::object run_with_user_context(core::Args& a) {
    return a.coroutine(
        user_context_run(a["network"], a["agent"], a.list("messages"), a["context"], a["run_config"]));
}

const core::FunctionSpec run_with_user_context_spec{
    "run_with_user_context",
    {{"network", Check::Any, "Any"},
     {"agent", Check::Any, "Any"},
     {"messages", Check::List, "List[Dict[str, Any]]"},
     {"context", Check::Any, "Any", "None", Kind::KeywordOnly},
     {"run_config", Check::Any, "Optional[Any]", "None", Kind::KeywordOnly}},
    "Any",
    "Load the user through network.profiles onto network.loaded_user_context,\n"
    "then run `agent` with the default turn limit (no long-term memory).\n\n"
    "Raises:\n"
    "    ValueError: the loaded context has no user_id, or the loader raised one.",
    true};

// The patterns compiled, as a tuple tried in order.
template <size_t N>
py::tuple compile_all(const py::object& compile, const char* const (&patterns)[N], int flags = 0) {
    py::list compiled;
    for (const char* pattern : patterns) compiled.append(compile(pattern, flags));
    return py::tuple(compiled);
}

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "User data for a conversation: identifiers found in the messages, a CSV\n"
        "lookup, `profiles` loaders for networks (create_profiles) and agent runs\n"
        "with the user's context loaded (run_with_user_context).";
    m.logger();
    m.import_from("pathlib", "Path");
    m.import_from("zorvane.models", "UserContext");
    py::object re = core::import("re");
    py::object compile = re.attr("compile");
    const int ignore_case = re.attr("IGNORECASE").cast<int>();
    m.constant("_NON_DIGIT", compile(R"(\D)"));
    m.constant("_PHONE_PATTERNS", compile_all(compile, kPhonePatterns));
    m.constant("_EMAIL_PATTERN", compile(kEmailPattern));
    m.constant("_LABELLED_ID_PATTERN", compile(kLabelledIdPattern, ignore_case));
    m.constant("_BARE_ID_PATTERNS", compile_all(compile, kBareIdPatterns, ignore_case));

    m.function(extractor_spec("extract_phone_from_messages",
                              "A Brazilian phone number in the first user message, as its 10 or 11\n"
                              "digits without the country code; None when there is none."),
               extract_phone);
    m.function(extractor_spec("extract_email_from_messages",
                              "The first e-mail address in the first user message, lower-cased; or None."),
               extract_email);
    m.function(extractor_spec("extract_user_id_from_messages",
                              "A labelled identifier (user id, id usuario, CPF, documento) in the first\n"
                              "user message, as its digits; else a bare run of 14 or 11 digits; or None."),
               extract_user_id);
    m.function(load_user_from_csv_spec, load_user_from_csv);
    m.function(create_profiles_spec, create_profiles);
    m.function(run_with_user_context_spec, run_with_user_context);
}

}  // namespace zorvane::utils::profiles

ZORVANE_MODULE(profiles, zorvane::utils::profiles::define)
