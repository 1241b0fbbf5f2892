// The end of a memory session, and turns that thread a replayable history
// (earlier messages plus the SDK's run items) from one turn to the next.
#include "core/imports.hpp"
#include "zorvane/memory/runner.hpp"

#include <utility>

namespace zorvane::memory::runner {
namespace {

using core::Check;
using core::Kind;

// ---- end of a session --------------------------------------------------------------

// Closing a session never raises: a failing hook is a warning.
core::Coro close_session(py::dict globals, py::object network, py::object store, py::dict kw) {
    // A store passed by the caller wins, and the network's own is the fallback. The parameter is
    // this frame's own copy, so rebinding it changes nothing outside.
    if (store.is_none()) store = core::getattr_or(network, "memory_backend", py::none());
    if (store.is_none()) co_return py::none();
    py::object hook = core::getattr_or(store, "on_session_end", py::none());
    // A store without the hook yields None from the lookup above, so an absent hook and one that
    // cannot be called both end quietly here, without a warning.
    if (!PyCallable_Check(hook.ptr())) co_return py::none();
    try {
        // Calling the hook and awaiting it are both inside the try, so a hook that raises at once
        // and one that fails later give the same warning.
        co_await core::await_(hook(**kw));
    } catch (...) {
        core::rethrow_unless_ordinary();
        core::Logger(core::late(globals, "logger"))
            .warning("memory_backend.on_session_end failed: %s", core::current_exception());
    }
    co_return py::none();
}

py::object end_session(core::Args& a) {
    // The keys are the hook's parameter names as session_end_spec in the backend declares them.
    // All three are sent on each call, with None for what the caller left out, so a store's hook
    // must accept them all.
    py::dict kw;
    kw["session_id"] = a["session_id"];
    kw["user_id"] = a["user_id"];
    kw["turns"] = a["turns"];
    return a.coroutine(close_session(a.globals(), a["network"], a["memory_backend"], kw));
}

const core::FunctionSpec end_session_spec{
    "end_session",
    {{"network", Check::Any, "Any"},
     {"session_id", Check::Str, "str", nullptr, Kind::KeywordOnly},
     {"user_id", Check::OptStr, "Optional[str]", "None", Kind::KeywordOnly},
     {"turns", Check::OptList, "Optional[List[Dict[str, Any]]]", "None", Kind::KeywordOnly},
     {"memory_backend", Check::Any, "Optional[MemoryBackend]", "None", Kind::KeywordOnly}},
    "None",
    "Tell the memory store that a session is over (its on_session_end hook).\n\n"
    "The store is `memory_backend`, else network.memory_backend. The library does\n"
    "not detect idle sessions: the host decides when one is finished. A store\n"
    "without the hook is passed over; a failing hook is logged, never raised.",
    true};

// ---- turns with history ---------------------------------------------------------------

// Marks, for the turn it hands on, which of the full input's messages are
// replayed history; put back however the turn ends.
class HistoryTurn {
  public:
    // Sets the context variable to the pair (full input, number of replayed messages) and keeps
    // the token that undoes it. turn_to_save in the runner reads this pair to tell old messages
    // from new ones.
    HistoryTurn(const py::object& var, const py::list& full_input, size_t replayed)
        : var_(var), token_(var.attr("set")(py::make_tuple(full_input, replayed))) {}
    // A copy would reset the same token a second time from its own destructor, and a context
    // variable's token can be used just once.
    HistoryTurn(const HistoryTurn&) = delete;
    HistoryTurn& operator=(const HistoryTurn&) = delete;
    ~HistoryTurn() {
        try {
            // Restores the earlier value instead of clearing the variable, so a turn started
            // inside another turn gives the outer one its mark back.
            var_.attr("reset")(token_);
        } catch (py::error_already_set&) {
            // A frame closed from another context cannot reset; its mark names a list nobody else holds.
        }
    }

  private:
    py::object var_, token_;
};

core::Coro history_turn(py::dict globals, py::object network, py::object agent, py::list messages,
                        py::object history, py::dict memory_kwargs) {
    // replayed and full_input have to be separate lists: the length of replayed is read after the
    // new messages were appended, and the new history starts from it again. A history of None, as
    // on the first turn, counts as empty.
    py::list replayed = history.is_none() ? py::list() : copy_list(history);
    py::list full_input = copy_list(replayed);
    for (py::handle message : messages) full_input.append(message);

    py::object result;
    {
        // The mark must be set before the call and last until the run ends, because the save
        // happens inside run_with_memory. With 4 replayed messages and 1 new one it holds a list
        // of 5 and the number 4, so the save begins at index 4. The enclosing block resets it on
        // success and on an exception alike.
        HistoryTurn mark(core::late(globals, kHistoryTurnAttr), full_input, py::len(replayed));
        py::object pending =
            core::late(globals, "run_with_memory")(network, agent, full_input, **memory_kwargs);
        result = co_await core::await_(std::move(pending));
    }

    py::object new_items = core::getattr_or(result, "new_items", py::none());
    // Starts from the replayed list and not from full_input, so entries that code inside the turn
    // adds to or removes from the input list do not reach the returned history.
    py::list new_history = copy_list(replayed);
    for (py::handle message : messages) new_history.append(message);
    // Result items are objects, not messages, so each is converted by its to_input_item before it
    // can be replayed. A result with no items leaves the history at the old and the new messages.
    if (!core::is_empty(new_items))
        for (py::handle item : new_items) new_history.append(item.attr("to_input_item")());
    co_return py::make_tuple(result, new_history);
}

py::object run_with_history(core::Args& a) {
    return a.coroutine(
        history_turn(a.globals(), a["network"], a["agent"], a.list("messages"), a["history"], a.varkw()));
}

const core::FunctionSpec run_with_history_spec{
    "run_with_history",
    {{"network", Check::Any, "_NetworkLike"},
     {"agent", Check::Any, "Any"},
     {"messages", Check::List, "List[Dict[str, Any]]"},
     {"history", Check::OptList, "Optional[List[Dict[str, Any]]]", "None", Kind::KeywordOnly},
     {"memory_kwargs", Check::Any, "Any", nullptr, Kind::VarKeywords}},
    "tuple[Any, List[Dict[str, Any]]]",
    "Run one turn through run_with_memory with `history` in front of `messages`.\n\n"
    "Returns (run result, new history): the history, the new messages and the\n"
    "run's items in their replayable input form; pass it back on the next turn\n"
    "(None on the first). Further keywords go to run_with_memory unchanged. The\n"
    "memory store is handed only this turn's messages and the reply: the\n"
    "replayed history was saved on the turns that produced it.",
    true};

}  // namespace

void define_history(core::Module& m) {
    m.function(end_session_spec, end_session);
    m.function(run_with_history_spec, run_with_history);
}

}  // namespace zorvane::memory::runner
