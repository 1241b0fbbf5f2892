// The module-wide retrieval settings from before each agent carried its
// own: the fallback of every retrieval setting a tool leaves out. They are
// shared by every agent and tenant of the process, so setting them is
// deprecated; the question preparation that every retrieval applies lives
// here too.
#include "zorvane/agents/knowledge/knowledge.hpp"

namespace zorvane::agents::knowledge {
namespace {
using core::Check;
using core::Kind;

constexpr const char* kDeprecationText =
    " mutates module-global RAG state and is unsafe in multi-tenant deployments (issue #170). Build the "
    "agent "
    "with create_knowledge_agent(embeddings_path=...) instead \xe2\x80\x94 the path and search params are "
    "then "
    "captured in a per-agent closure.";

constexpr long kQuestionMaxChars = 2000;
constexpr const char* kQuestionStart = "--- PERGUNTA ---";
constexpr const char* kQuestionEnd = "--- FIM PERGUNTA ---";
constexpr long kDefaultTopK = 3;

// Issues the deprecation warning once per process. A setter's own frame
// does not exist on the Python stack (it is native code), so `stacklevel`
// counts from the frame that called into this module.
void warn_deprecated(const py::dict& globals, const py::str& api_name, int stacklevel) {
    if (py::bool_(late(globals, "_GLOBAL_RAG_DEPRECATION_EMITTED"))) return;
    globals["_GLOBAL_RAG_DEPRECATION_EMITTED"] = py::bool_(true);
    py::object message = api_name + py::str(kDeprecationText);
    core::import_attr("warnings", "warn")(message, py::handle(PyExc_DeprecationWarning), stacklevel);
}

// Stores one legacy setting under the lock.
void write_setting(const py::dict& globals, const char* name, const py::object& value) {
    SettingsLock hold(globals);
    globals[name] = value;
}

py::object set_embeddings_path(core::Args& a) {
    warn_deprecated(a.globals(), py::str("set_embeddings_path()"), 1);
    write_setting(a.globals(), "_EMBEDDINGS_PATH", a["path"]);
    return py::none();
}

py::object get_embeddings_path(core::Args& a) {
    return read_setting(a.globals(), "_EMBEDDINGS_PATH");
}

py::object set_rag_search_params(core::Args& a) {
    warn_deprecated(a.globals(), py::str("set_rag_search_params()"), 1);
    SettingsLock hold(a.globals());
    a.globals()["_RAG_TOP_K"] = a["top_k"];
    a.globals()["_RAG_MIN_SIMILARITY"] = a["min_similarity"];
    return py::none();
}

bool greater(const py::object& left, const py::object& right) {
    const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool positive(const py::object& value) {
    return !value.is_none() && greater(value, py::int_(0));
}

py::object as_int(const py::object& value) {
    PyObject* converted = PyNumber_Long(value.ptr());
    if (converted == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(converted);
}

py::object effective_rag_top_k(core::Args& a) {
    py::object top_k = a["top_k"];
    if (positive(top_k)) return as_int(top_k);
    py::object legacy = read_setting(a.globals(), "_RAG_TOP_K");
    if (positive(legacy)) return as_int(legacy);
    return py::int_(kDefaultTopK);
}

py::object load_embeddings(core::Args& a) {
    // The file is read outside the lock, so a slow file never holds up the setters.
    py::object path = read_setting(a.globals(), "_EMBEDDINGS_PATH");
    return a.late("_load_embeddings_from_path")(path);
}

py::object warn_global_rag_state_deprecated(core::Args& a) {
    // Called from Python, the caller's caller is the code to blame, as for
    // the setters (whose own frames are native).
    warn_deprecated(a.globals(), a.str("api_name"), 2);
    return py::none();
}

// Removes both markers, again and again until nothing changes, so that a
// marker split by another one cannot be rebuilt by the removal itself.
py::str without_markers(const py::dict& globals, py::str text) {
    const py::object start = late(globals, "RAG_QUESTION_START");
    const py::object end = late(globals, "RAG_QUESTION_END");
    const py::str empty("");
    for (;;) {
        py::str stripped = text.attr("replace")(start, empty).attr("replace")(end, empty);
        if (stripped.equal(text)) return text;
        text = stripped;
    }
}

py::object truncate_question_for_rag(core::Args& a) {
    py::str question = a.str("question").attr("strip")();
    question = without_markers(a.globals(), question);
    py::object max_chars = a["max_chars"];
    if (greater(py::int_(py::len(question)), max_chars)) {
        py::object cut = py::reinterpret_steal<py::object>(PySlice_New(nullptr, max_chars.ptr(), nullptr));
        if (!cut) throw py::error_already_set();
        return question[cut];
    }
    return question;
}

const core::FunctionSpec set_embeddings_path_spec{
    "set_embeddings_path",
    {{"path", Check::Any, "Optional[Union[str, Path]]"}},
    "None",
    "Set the module-wide embeddings file (deprecated).\n\n"
    "The path is shared by every knowledge agent of the process that has no\n"
    "path of its own. Give the path to create_knowledge_agent instead.\n"};

const core::FunctionSpec get_embeddings_path_spec{
    "get_embeddings_path",
    {},
    "Optional[Union[str, Path]]",
    "Return the module-wide embeddings file, as it was set (None until set).\n"};

const core::FunctionSpec set_rag_search_params_spec{
    "set_rag_search_params",
    {{"top_k", Check::OptInt, "Optional[int]", "None"},
     {"min_similarity", Check::OptFloat, "Optional[float]", "None"}},
    "None",
    "Set the module-wide retrieval parameters (deprecated).\n\n"
    "Both values are replaced; None clears a setting. Give the values to\n"
    "create_knowledge_agent instead.\n"};

const core::FunctionSpec effective_rag_top_k_spec{
    "_effective_rag_top_k",
    {{"top_k", Check::OptInt, "Optional[int]", "None"}},
    "int",
    "The number of chunks to retrieve: top_k when positive, else the\n"
    "module-wide value when positive, else 3.\n"};

const core::FunctionSpec load_embeddings_spec{
    "load_embeddings",
    {},
    "List[Dict[str, Any]]",
    "Read the chunk records of the module-wide embeddings file (deprecated).\n"};

const core::FunctionSpec warn_global_rag_state_deprecated_spec{
    "_warn_global_rag_state_deprecated",
    {{"api_name", Check::Str, "str"}},
    "None",
    "Issue the deprecation warning of the module-wide settings, once per process.\n"};

const core::FunctionSpec truncate_question_for_rag_spec{
    "_truncate_question_for_rag",
    {{"question", Check::Str, "str"}, {"max_chars", Check::Int, "int", "RAG_QUESTION_MAX_CHARS"}},
    "str",
    "Prepare a question for retrieval and synthesis.\n\n"
    "Strips surrounding white space, removes the question-block markers and\n"
    "keeps at most max_chars characters.\n"};

}  // namespace

SettingsLock::SettingsLock(const py::dict& globals) : lock_(late(globals, "_RAG_CONFIG_LOCK")) {
    lock_.attr("acquire")();
}

SettingsLock::~SettingsLock() {
    try {
        lock_.attr("release")();
    } catch (...) {
        core::pass_forced_unwind();
        // Releasing a lock this thread holds cannot fail; nothing to report.
    }
}

py::object read_setting(const py::dict& globals, const char* name) {
    SettingsLock hold(globals);
    return late(globals, name);
}

void define_settings(core::Module& m) {
    m.constant("_EMBEDDINGS_PATH", py::none());
    m.constant("_RAG_TOP_K", py::none());
    m.constant("_RAG_MIN_SIMILARITY", py::none());
    m.constant("_RAG_CONFIG_LOCK", core::import_attr("threading", "RLock")());
    m.constant("_GLOBAL_RAG_DEPRECATION_EMITTED", py::bool_(false));
    m.constant("RAG_QUESTION_MAX_CHARS", py::int_(kQuestionMaxChars));
    m.constant("RAG_QUESTION_START", py::str(kQuestionStart));
    m.constant("RAG_QUESTION_END", py::str(kQuestionEnd));
    m.function(set_embeddings_path_spec, set_embeddings_path);
    m.function(get_embeddings_path_spec, get_embeddings_path);
    m.function(set_rag_search_params_spec, set_rag_search_params);
    m.function(effective_rag_top_k_spec, effective_rag_top_k);
    m.function(load_embeddings_spec, load_embeddings);
    m.function(warn_global_rag_state_deprecated_spec, warn_global_rag_state_deprecated);
    m.function(truncate_question_for_rag_spec, truncate_question_for_rag);
}

}  // namespace zorvane::agents::knowledge
