// One conversation turn of a network's agent with the user's context and
// long-term memory around it: load the user, settle whose turn and which
// session it is, search the store with the last user message and inject what
// it finds (bounded), add the routing hint, apply the network's history
// window and pre-run hook, run the agent with the default turn limit and the
// agent-switch hooks, remember who answered and save the turn.
//
// The SDK, the history window, the network module and the turn limit are
// imported when a turn reaches them, so the module loads without the SDK.
#include "core/classes.hpp"
#include "core/imports.hpp"
#include "zorvane/memory/runner.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace zorvane::memory::runner {
namespace {

using core::Check;
using core::Kind;

constexpr const char* kUserMismatch =
    "user_id deve ser o mesmo do UserContext; não informe user_id em dois lugares ou use o mesmo valor.";
constexpr const char* kSessionSources =
    "session_id deve vir de uma única fonte: use apenas o parâmetro session_id ou apenas "
    "session_id_factory, com o mesmo valor.";
constexpr const char* kSessionNeedsUser =
    "Toda sessão deve estar associada a um usuário. Informe user_id ou garanta que o profiles retorne "
    "um UserContext com user_id preenchido.";
constexpr const char* kMemoryNeedsUser =
    "Memória exige identificação do usuário para isolar conversas. Passe user_id ou garanta que o "
    "profiles retorne um UserContext com user_id preenchido.";

// Kept as text because it stands in for the environment variable and goes through the same parsing
// as a value set there.
constexpr const char* kDefaultMaxMemoryChars = "8000";

// Expects text: None has no strip, so callers rule it out first. " \n" strips to length 0 and
// counts as blank.
bool is_blank(const py::object& text) {
    return py::len(py::str(text.attr("strip")())) == 0;
}

// ---- the last user message ------------------------------------------------------

py::object last_user_message(core::Args& a) {
    py::list messages = a.list("messages");
    // The index is signed so that the loop can end below zero; for an empty list it starts at -1
    // and the body is not entered.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(messages)) - 1; i >= 0; --i) {
        py::object message = messages[static_cast<size_t>(i)];
        // get lets a message without a role be passed over instead of raising KeyError.
        if (!message.attr("get")("role").equal(py::str("user"))) continue;
        py::object content = message.attr("get")("content");
        // The newest user message decides, even when it has no text. For a user "hi", an assistant
        // reply and then a user message whose content is a list, the result is "", and run_turn
        // then skips the search.
        return PyUnicode_Check(content.ptr()) ? py::str(content.attr("strip")()) : py::str("");
    }
    return py::str("");
}

const core::FunctionSpec last_user_message_spec{
    "_last_user_message",
    {{"messages", Check::List, "List[Dict[str, Any]]"}},
    "str",
    "The text of the last user message, stripped; \"\" when it has no text content\n"
    "or there is no user message (earlier user messages are never consulted)."};

// ---- one turn ---------------------------------------------------------------------

struct Turn {
    // The fields are filled by position in the braces of run_with_memory, so their order is part
    // of the contract between the two: a field added or moved here has to be added or moved there.
    py::dict globals;
    py::object network, agent;
    py::list messages;
    py::object backend, user_id, session_id, session_factory;
    py::object method, limit, threshold, header;
    bool strict;
    py::object run_config, injection;

    // A suspended turn shows what it holds to the cycle collector: a network
    // that refers back to the running turn must not keep both alive.
    auto python_objects() {
        // Any new field holding a Python object belongs in this list as well, or a cycle through
        // it stays hidden from the collector. strict is left out because it is a plain bool.
        return std::tie(globals, network, agent, messages, backend, user_id, session_id, session_factory,
                        method, limit, threshold, header, run_config, injection);
    }
};

// _norm_sid: stripped non-blank text, or None.
py::object norm_sid(const py::object& s, const char* source) {
    // source is the name under which a wrong type is reported, which tells the argument apart from
    // a factory's result. " s1 " becomes "s1", and "  " becomes None, so a blank key counts as no
    // key.
    py::object value = core::check_value(Check::OptStr, s, source);
    if (value.is_none() || is_blank(value)) return py::none();
    return value.attr("strip")();
}

// Calls the loader; a truthy context replaces the network's. Failures are
// tolerated: the turn goes on with whatever context the network holds.
core::Coro load_user_context(py::object logger, py::object network, py::list messages) {
    // A network without a loader is normal and ends the step without a warning. The result is left
    // on the network for context_user_id to read, not returned.
    py::object profiles = core::getattr_or(network, "profiles", py::none());
    if (core::is_empty(profiles)) co_return py::none();
    try {
        py::object context = profiles(messages);
        // A loader written as a coroutine function is awaited, never stored as a coroutine.
        if (py::bool_(core::import_attr("inspect", "isawaitable")(context)))
            context = co_await core::await_(std::move(context));
        // Storing is still inside the try, so a network that refuses the attribute also gives a
        // warning, and the turn continues.
        if (!core::is_empty(context)) py::setattr(network, "loaded_user_context", context);
    } catch (...) {
        core::rethrow_unless_ordinary();
        core::Logger(logger).warning("profiles failed (continuing without user context): %s",
                                     core::current_exception());
    }
    co_return py::none();
}

// The loaded context's user id: None, or non-blank text (unstripped).
py::object context_user_id(const py::object& network) {
    // Has to run after load_user_context, which may have just replaced the attribute. The type
    // check has no handler around it, so a user_id of the wrong type stops the turn, unlike a
    // failing loader.
    py::object context = core::getattr_or(network, "loaded_user_context", py::none());
    if (core::is_empty(context)) return py::none();
    py::object user_id =
        core::check_value(Check::OptStr, core::getattr_or(context, "user_id", py::none()), "user_id");
    if (user_id.is_none() || is_blank(user_id)) return py::none();
    return user_id;
}

// With one side None the other is used, and with both None the result is None. Two given values
// must be equal exactly: "ana" and "ana " raise ValueError, since neither side is stripped.
py::object reconcile_user_id(const py::object& argument, const py::object& from_context) {
    if (from_context.is_none() || argument.is_none()) return from_context.is_none() ? argument : from_context;
    if (!argument.equal(from_context)) core::raise(PyExc_ValueError, py::str(kUserMismatch));
    return argument;
}

py::object factory_session_id(const py::object& factory, const Turn& t) {
    return norm_sid(factory(t.network, t.messages), "session_id_factory");
}

// The network's factory is asked first; the argument only when it gives no key.
py::object resolve_session_id(const Turn& t) {
    // Both sources are normalised before they are compared, so a parameter " s1 " and a factory
    // result "s1" agree. Different non-blank keys raise ValueError, and two missing ones give
    // None, a turn without a session.
    py::object from_param = norm_sid(t.session_id, "session_id");
    py::object from_factory = py::none();
    py::object network_factory = core::getattr_or(t.network, "session_id_factory", py::none());
    // A network attribute that cannot be called is ignored. The factory given as an argument is
    // tested for None alone, so calling it is what shows whether it can be called.
    if (PyCallable_Check(network_factory.ptr())) from_factory = factory_session_id(network_factory, t);
    if (from_factory.is_none() && !t.session_factory.is_none())
        from_factory = factory_session_id(t.session_factory, t);
    if (!from_param.is_none() && !from_factory.is_none() && !from_param.equal(from_factory))
        core::raise(PyExc_ValueError, py::str(kSessionSources));
    return from_param.is_none() ? from_factory : from_param;
}

// The None test must come first, because is_blank calls strip on its argument.
bool lacks_user(const py::object& user_id) {
    return user_id.is_none() || is_blank(user_id);
}

// int(ZORVANE_MEMORY_MAX_CHARS), refusing a negative limit like a malformed
// one: a negative slice would keep almost everything instead of bounding it.
py::int_ max_memory_chars() {
    py::str raw = core::env::get_or("ZORVANE_MEMORY_MAX_CHARS", kDefaultMaxMemoryChars);
    // PyNumber_Long returns a new reference, which the steal below takes over without adding
    // another; null means a Python error is already set and is thrown on. " 500 " gives 500 and
    // "abc" raises ValueError.
    PyObject* parsed = PyNumber_Long(raw.ptr());  // int(text): base 10, blanks and a sign allowed
    if (parsed == nullptr) throw py::error_already_set();
    py::int_ limit = py::reinterpret_steal<py::int_>(parsed);
    if (limit < py::int_(0))
        core::raise(PyExc_ValueError,
                    py::str("ZORVANE_MEMORY_MAX_CHARS must be a non-negative integer, got {!r}").format(raw));
    // Zero is a valid limit: the slice keeps no context, and the block is then just the header and
    // a line feed.
    return limit;
}

// The memory block: header, line feed, the stripped context cut to the limit.
py::dict memory_block(const py::object& logger, const py::object& header, const py::object& context) {
    // The variable is read each time a block is built, so a change applies from the next one.
    // run_turn calls this outside search_memory's handler, so a malformed value raises even when
    // strict is false.
    py::int_ limit = max_memory_chars();
    py::str stripped = context.attr("strip")();
    py::int_ length(py::len(stripped));
    // PySlice_New returns a new reference, hence the steal. The limit stays a Python integer, so a
    // huge value needs no conversion that could overflow, and a limit beyond the end keeps the
    // whole text.
    py::object kept = stripped[py::reinterpret_steal<py::object>(PySlice_New(nullptr, limit.ptr(), nullptr))];
    // The header does not count towards the limit. With a limit of 10 and 12 stripped characters,
    // the first 10 are kept and the warning reports 12 and 10; at exactly 10 nothing is cut or
    // logged.
    if (length > limit)
        core::Logger(logger).warning("Memory context truncated from %d to %d chars", length, limit);
    return chat_message("system", core::concat_of(header, py::str("\n"), kept));
}

// Gives run_turn text in each case it returns: the store's answer, or "" for an empty answer or a
// tolerated failure. Turn is taken by value so that this coroutine's frame holds its own
// references while suspended.
core::Coro search_memory(py::object logger, Turn t, py::object query, py::object user_id,
                         py::object session_id) {
    py::dict kw;
    // These keys and the positional query match search_spec in the backend, so a store that
    // follows the contract accepts the call as it stands.
    kw["user_id"] = user_id;
    kw["session_id"] = session_id;
    kw["method"] = t.method;
    kw["limit"] = t.limit;
    kw["threshold"] = t.threshold;
    try {
        py::object context = co_await core::await_(t.backend.attr("search_async")(query, **kw));
        if (core::is_empty(context)) co_return py::str("");
        // Checked inside the try, so an ordinary exception over an answer that is not text follows
        // the same strict or tolerant path as a failed search.
        co_return core::expect_str(context, "context_str");
    } catch (...) {
        core::rethrow_unless_ordinary();
        // A bare throw passes on the exception being handled unchanged, so the caller of a strict
        // turn sees the store's own error.
        if (t.strict) throw;
        core::Logger(logger).warning("Memory search failed: %s", core::current_exception());
    }
    co_return py::str("");
}

// The working list handed on by the history window or the pre-run hook.
py::list expect_message_list(const py::object& value, const char* source) {
    // The exact check refuses subclasses of list as well. The handle is borrowed from value, so
    // the new list object takes a reference of its own.
    if (PyList_CheckExact(value.ptr())) return py::reinterpret_borrow<py::list>(value);
    core::raise(PyExc_TypeError, py::str("{} must return a list (expected list, got {})")
                                     .format(source, py::type::of(value).attr("__name__")));
}

// Runs a step that lives in another module and insists that it hand back a list. The two char
// pointers are kept across suspension, so they must outlive the coroutine; the string literals
// passed by run_turn do.
core::Coro apply_outside_step(const char* module, const char* name, py::object network, py::list messages) {
    py::object step = core::from_import(module, name);
    py::object result = co_await core::await_(step(network, messages));
    co_return expect_message_list(result, name);
}

// A new list: the items of `front`, then those of `rest`.
py::list prepend(const py::handle& front, const py::list& rest) {
    // Leaves both inputs untouched, which matters because rest may be the caller's own messages.
    // front can be any iterable: run_turn passes a one-element tuple or the context_injection
    // list.
    py::list joined;
    for (py::handle item : front) joined.append(item);
    for (py::handle item : rest) joined.append(item);
    return joined;
}

// The saved turn: this turn's messages, then the assistant's reply. For a
// run_with_history turn the replayed history was saved on earlier turns.
py::list turn_to_save(const Turn& t, const py::object& result) {
    // A result with no output is saved with an empty assistant reply, so the stored turn still
    // ends with one.
    py::object output = core::getattr_or(result, "final_output", py::none());
    py::object content = core::is_empty(output) ? py::object(py::str("")) : output;
    Py_ssize_t replayed = 0;
    py::object marker = core::late(t.globals, kHistoryTurnAttr).attr("get")();
    // Compared by identity, not equality: the mark counts only when this turn runs on the very
    // list run_with_history marked. A nested turn with another list keeps replayed at 0 and saves
    // all its messages. With 5 messages of which 4 are replayed, the last one and the reply are
    // saved.
    if (!marker.is_none() && py::object(marker[py::int_(0)]).is(t.messages))
        replayed = py::object(marker[py::int_(1)]).cast<Py_ssize_t>();
    py::list saved = copy_list(t.messages, replayed);
    saved.append(chat_message("assistant", content));
    return saved;
}

core::Coro save_turn(py::object logger, Turn t, py::object result, py::object user_id,
                     py::object session_id) {
    try {
        py::dict kw;
        kw["user_id"] = user_id;
        kw["session_id"] = session_id;
        // What is saved comes from t.messages and not from the working list, so the memory block,
        // the routing hint and the injected context do not flow back into the store. Building the
        // list inside the try puts its failures under the strict rule too.
        co_await core::await_(t.backend.attr("save_conversation_async")(turn_to_save(t, result), **kw));
    } catch (...) {
        core::rethrow_unless_ordinary();
        if (t.strict) throw;
        core::Logger(logger).warning("Memory save_conversation failed: %s", core::current_exception());
    }
    co_return py::none();
}

// The stored name is what _build_sticky_agent_hint reads on the next turn. A result without
// last_agent leaves the old name standing, while an agent without a name overwrites it with None.
void remember_last_agent(const py::object& network, const py::object& result) {
    py::object last_agent = core::getattr_or(result, "last_agent", py::none());
    if (last_agent.is_none()) return;
    try {
        py::setattr(network, "last_agent_name", core::getattr_or(last_agent, "name", py::none()));
    } catch (...) {
        // Ordinary failures end here without a log entry: a network that cannot take the attribute
        // merely goes without an updated name, and the finished run is still returned.
        core::rethrow_unless_ordinary();
    }
}

py::dict run_keywords(const py::object& hooks, const py::object& max_turns, const py::object& run_config) {
    py::dict kw;
    if (!hooks.is_none()) kw["hooks"] = hooks;
    kw["max_turns"] = max_turns;
    if (!run_config.is_none()) kw["run_config"] = run_config;
    return kw;
}

core::Coro run_turn(Turn t) {
    py::object logger = core::late(t.globals, "logger");
    // Imported before the first await, so a missing SDK stops the turn before the user loader runs
    // or the store is queried.
    py::object runner = core::from_import("agents", "Runner");
    // Awaited to its end before going on, because the next line reads the user from the network
    // attribute this step may set.
    co_await core::await_(core::start(load_user_context(logger, t.network, t.messages), "load_user_context"));

    py::object user_id = reconcile_user_id(t.user_id, context_user_id(t.network));
    py::object session_id = resolve_session_id(t);
    // Written back into t because search_memory and save_turn receive copies of it and take the
    // store from there. An explicit backend is preferred over the network's.
    if (t.backend.is_none()) t.backend = core::getattr_or(t.network, "memory_backend", py::none());
    core::late(t.globals, "_maybe_warn_memory_block_missing")(t.network, t.backend);
    // A session key needs a user even when no store is in use. Both checks stand before the search
    // and the run, so a turn without an owner reaches neither the store nor the model.
    if (!session_id.is_none() && lacks_user(user_id))
        core::raise(PyExc_ValueError, py::str(kSessionNeedsUser));
    if (!t.backend.is_none() && lacks_user(user_id)) core::raise(PyExc_ValueError, py::str(kMemoryNeedsUser));

    // Later steps work on this copy. t.messages has to remain the original list object, since
    // turn_to_save recognises a replayed history by its identity.
    py::list working = copy_list(t.messages);
    if (!t.backend.is_none()) {
        py::object query = core::late(t.globals, "_last_user_message")(t.messages);
        py::object context = py::str("");
        // Without a text query the store is not asked at all; the context stays "" and no memory
        // block is added, but the turn is still saved later.
        if (!core::is_empty(query))
            context = co_await core::await_(
                core::start(search_memory(logger, t, query, user_id, session_id), "search_memory"));
        // The blank test keeps out a block that would consist of the header alone. Joining to
        // t.messages loses nothing, because working is still a plain copy of it here.
        if (!core::is_empty(context) && !is_blank(context))
            working = prepend(py::make_tuple(memory_block(logger, t.header, context)), t.messages);
    }
    py::object hint = core::late(t.globals, "_build_sticky_agent_hint")(t.network);
    // The hint goes in front of what is there, so the order at this point is hint, memory block,
    // then the messages. A missing hint or memory block simply closes the gap.
    if (!core::is_empty(hint)) working = prepend(py::make_tuple(chat_message("system", hint)), working);

    // The history window sees the hint and the memory block as part of the conversation and may
    // return a different list, which replaces the working one.
    working = co_await core::await_(
        core::start(apply_outside_step("zorvane._history", "apply_history_window", t.network, working),
                    "apply_history_window"));
    // Joined after the history window, so the window cannot cut the injected messages, and before
    // the pre-run hook, so the hook sees the complete input. They end up ahead of everything else.
    if (!t.injection.is_none() && py::len(t.injection) > 0) working = prepend(t.injection, working);
    working = co_await core::await_(
        core::start(apply_outside_step("zorvane.network", "apply_pre_run_hook", t.network, working),
                    "apply_pre_run_hook"));

    // Looked up on each turn, so the default limit is the one in force now and not the one from
    // when the module loaded.
    py::object max_turns = core::from_import("zorvane.utils.hoplimit", "get_default_hoplimit")();
    py::object hooks = core::late(t.globals, "_build_run_hooks")(t.network);
    // There is no handler around the run: if it raises, the error goes to the caller, no agent is
    // remembered and nothing is saved.
    py::object result = co_await core::await_(
        runner.attr("run")(t.agent, working, **run_keywords(hooks, max_turns, t.run_config)));

    // Done before the save, so that a strict turn whose save fails has still recorded who
    // answered.
    remember_last_agent(t.network, result);
    if (!t.backend.is_none())
        co_await core::await_(core::start(save_turn(logger, t, result, user_id, session_id), "save_turn"));
    co_return result;
}

// Conversions first, then the exact types, in the order callers are promised.
py::object run_with_memory(core::Args& a) {
    // These three conversions come ahead of the other checks, so with a bad limit and bad messages
    // the limit is reported. All checks run before the coroutine is created, and so before the
    // loader or the store is touched.
    py::object limit = core::check_value(Check::Int, a["memory_limit"], "memory_limit");
    py::object threshold = core::check_value(Check::Float, a["memory_threshold"], "memory_threshold");
    const bool strict = py::bool_(core::check_value(Check::Bool, a["strict_memory"], "strict_memory"));
    // Items in a braced initialiser are evaluated from left to right, so messages is checked
    // before user_id, session_id and the rest. That fixes which error a call with several bad
    // arguments gets.
    Turn t{a.globals(),
           a["network"],
           a["agent"],
           core::check_value(Check::List, a["messages"], "messages"),
           a["memory_backend"],
           core::check_value(Check::OptStr, a["user_id"], "user_id"),
           core::check_value(Check::OptStr, a["session_id"], "session_id"),
           a["session_id_factory"],
           core::check_value(Check::Str, a["search_method"], "search_method"),
           core::check_value(Check::Int, limit, "memory_limit"),
           threshold,
           core::check_value(Check::Str, a["memory_header"], "memory_header"),
           strict,
           a["run_config"],
           core::check_value(Check::OptList, a["context_injection"], "context_injection")};
    return a.coroutine(run_turn(std::move(t)));
}

// The parameters are declared with Check::Any because run_with_memory does the checking itself, in
// its own order; a stricter check here would run before that order could apply.
const core::FunctionSpec run_with_memory_spec{
    "run_with_memory",
    {{"network", Check::Any, "_NetworkLike"},
     {"agent", Check::Any, "Any"},
     {"messages", Check::Any, "List[Dict[str, Any]]"},
     {"memory_backend", Check::Any, "Optional[MemoryBackend]", "None", Kind::KeywordOnly},
     {"user_id", Check::Any, "Optional[str]", "None", Kind::KeywordOnly},
     {"session_id", Check::Any, "Optional[str]", "None", Kind::KeywordOnly},
     {"session_id_factory", Check::Any, "Optional[Callable[[Any, List[Dict[str, Any]]], Optional[str]]]",
      "None", Kind::KeywordOnly},
     {"search_method", Check::Any, "str", "'graph'", Kind::KeywordOnly},
     {"memory_limit", Check::Any, "int", "5", Kind::KeywordOnly},
     {"memory_threshold", Check::Any, "float", "0.3", Kind::KeywordOnly},
     {"memory_header", Check::Any, "str", "'Memória relevante (conversas anteriores):'", Kind::KeywordOnly},
     {"strict_memory", Check::Any, "bool", "False", Kind::KeywordOnly},
     {"run_config", Check::Any, "Optional[Any]", "None", Kind::KeywordOnly},
     {"context_injection", Check::Any, "Optional[List[Dict[str, Any]]]", "None", Kind::KeywordOnly}},
    "Any",
    "Run one conversation turn of `agent` with user context and long-term memory.\n\n"
    "Loads the user through network.profiles, reconciles user_id and the session\n"
    "key (argument, network.session_id_factory or the session_id_factory\n"
    "argument), searches the memory backend with the last user message and puts\n"
    "what it finds in front as a system message (at most ZORVANE_MEMORY_MAX_CHARS\n"
    "characters, 8000 by default), adds the routing hint, applies the history\n"
    "window, context_injection and the pre-run hook, runs the SDK's Runner.run\n"
    "with the default turn limit, records network.last_agent_name and saves the\n"
    "turn. Memory failures are warnings unless strict_memory is true.\n\n"
    "Returns the SDK's run result.\n\n"
    "Raises:\n"
    "    ValueError: conflicting user or session identifiers, a session or a\n"
    "        memory backend without a user, or a malformed ZORVANE_MEMORY_MAX_CHARS.",
    true};

// The body holds annotations and no methods. They describe the attributes a turn reads from or
// sets on the network, while getattr_or covers those that are absent.
py::object define_network_like(core::Module& m) {
    py::dict body;
    body["__doc__"] = "Structural type for the network parameter accepted by run_with_memory.";
    body["__annotations__"] = core::declared_types(m.ns(), {{"profiles", "Optional[Callable[..., Any]]"},
                                                            {"loaded_user_context", "Any"},
                                                            {"last_agent_name", "Any"}});
    return core::runtime_protocol(m.name(), "_NetworkLike", body);
}

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Conversation turns with user context and long-term memory: run_with_memory,\n"
        "run_with_history (a replayable history threaded through the turns) and\n"
        "end_session (tells the memory store a session is over).";
    m.logger();
    // Puts MemoryBackend into this module's namespace, where the annotation text
    // Optional[MemoryBackend] in the specs refers to it.
    m.import_from("zorvane.memory.backend", "MemoryBackend");
    // The default of None lets turn_to_save call get outside run_with_history without a
    // LookupError. A context variable, unlike a plain global, keeps the marks of concurrently
    // running tasks apart.
    m.constant(kHistoryTurnAttr, core::import_attr("contextvars", "ContextVar")(
                                     "zorvane.memory.runner.history_turn", py::arg("default") = py::none()));
    m.constant("_NetworkLike", define_network_like(m));
    // Registers the helpers that run_turn fetches from the module's globals by name, such as
    // _build_run_hooks. They are looked up at the time of the turn, so they need to be present by
    // then, not before run_with_memory is registered.
    define_hooks(m);
    m.function(last_user_message_spec, last_user_message);
    m.function(run_with_memory_spec, run_with_memory);
    define_history(m);
}

}  // namespace zorvane::memory::runner

ZORVANE_MODULE(runner, zorvane::memory::runner::define)
