// LLM tokens per key within a sliding window: a cost ceiling per tenant or
// user that the request limiter cannot give, since a few huge messages stay
// under any request rate.
//
// The cap is soft: a run's cost is known only after it ran, so `check` comes
// before the run and records nothing, `record` charges the run afterwards,
// and the run that crosses the cap still passed. Per key the native state is
// the window of (time, tokens) entries, oldest first, and their running
// total, guarded by the key's lock; the table hands out both together.
#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "core/core.hpp"
#include "core/fast_method.hpp"
#include "core/field_exception.hpp"
#include "core/key_table.hpp"
#include "core/native_self.hpp"
#include "core/python_init.hpp"

namespace zorvane::utils::quota {
namespace {

// Tokens are exact at any size, as the interpreter's integers are.
struct Spending {
    // Entries are appended at the back with the time of the hold that guards them, so times ascend
    // as long as hold.now() never goes back for a key. Trimming depends on this order, because it
    // stops at the first entry still inside the window.
    std::deque<std::pair<double, core::ExactInt>> window;
    // Equals the sum of the tokens in window after each operation: record adds to both, trimming
    // takes from both, and a reset replaces both at once. New code that touches one must touch the
    // other, or check will judge by a wrong sum.
    core::ExactInt total;
};
using Table = core::KeyTable<Spending>;

// Reaches Python as the class attribute _EVICT_INTERVAL, set in define. The table's constructor is
// not given it.
constexpr long long kEvictInterval = 100;

// Drops the entries that left the window (one recorded at t is gone from
// t + window on) and takes their tokens off the total, which never goes
// below 0.
void trim_window(Spending& s, double now, double window_seconds) {
    // With a window of 60 and now at 100 the cutoff is 40: an entry recorded at 40 is dropped,
    // while one at 40.5 stays and ends the loop.
    const double cutoff = core::minus(now, window_seconds);
    while (!s.window.empty() && s.window.front().first <= cutoff) {
        // The subtraction has to come before the pop, which destroys the entry. Each entry is
        // popped once, so a long trim only pays for earlier records.
        s.total -= s.window.front().second;
        s.window.pop_front();
    }
    if (s.total.is_negative()) s.total = core::ExactInt(0);
}

// The settings stay as the constructor set them, so the getters read them without a lock. What
// changes between calls is in table_ and is reached through a hold, for_each or snapshot. New
// settings mean a whole new object, which renew puts in place.
class QuotaLimiter {
  public:
    // Expects a cap and a window already found positive by make_limiter, and tests neither again.
    // The settings are kept as Python integers for stats and errors, and the cap and window also
    // in native form for the arithmetic under the lock.
    QuotaLimiter(py::dict module_ns, py::object own_error, py::int_ max_tokens, py::int_ window_seconds,
                 py::int_ max_keys)
        : module_ns_(std::move(module_ns)),
          own_error_(std::move(own_error)),
          max_tokens_obj_(std::move(max_tokens)),
          window_obj_(std::move(window_seconds)),
          max_keys_obj_(std::move(max_keys)),
          max_tokens_(core::ExactInt::of(max_tokens_obj_)),
          window_(core::float_seconds(window_obj_)),
          table_(window_, core::saturated(max_keys_obj_)) {}

    // None when under the cap; else the error to raise, already set.
    py::object check(py::handle self, py::handle key) {
        // Filled under the lock and used after it, so the error reports the total that caused the
        // refusal even if another thread records meanwhile.
        core::ExactInt current;
        // Example with a window of 60 and a cap of 100: entries (10, 20) and (40, 120) at time 45
        // give 60 - (45 - 10) = 25. At 70 the first entry leaves, but the total is still 120, so a
        // check is refused again and now reports 30.
        double retry_after = 0.0;
        {
            // The hold lives only in this block. The error is built after it ends, because that
            // calls a Python class, which may run arbitrary code and even come back to this
            // limiter for the same key.
            Table::Hold hold = table_.hold(self, key);
            Spending& s = hold.state();
            const double now = hold.now();
            trim_window(s, now, window_);
            // Strictly below the cap passes: with a cap of 1000, a total of 999 is admitted
            // whatever the run will cost, and 1000 is refused. Since the cap is positive, an empty
            // window, whose total is 0, passes here.
            if (s.total < max_tokens_) return py::none();
            current = s.total;
            // When the oldest entry leaves; the key may still be over the cap then.
            if (!s.window.empty()) retry_after = std::max(0.0, window_ - (now - s.window.front().first));
        }
        return exceeded(key, current, retry_after);
    }

    // Does not look at the cap, so a charge that goes past it is stored in full. Runs that were
    // checked before any of them recorded each add their cost: with a cap of 1000 and a total of
    // 900, two runs of 300 leave 1500.
    void record(py::handle self, py::handle key, const core::ExactInt& tokens) {
        Table::Hold hold = table_.hold(self, key);
        Spending& s = hold.state();
        const double now = hold.now();
        trim_window(s, now, window_);
        // Zero tokens (a cached answer) add no entry, but the lookup above
        // still made and stamped the key.
        if (tokens.is_positive()) {
            // Uses the same now as the trim above, so the new entry is never older than the cutoff
            // just applied. Entry and total change under one hold, and no other call on this key
            // sees one without the other.
            s.window.emplace_back(now, tokens);
            s.total += tokens;
        }
    }

    void reset(py::handle self, py::handle key) {
        Table::Hold hold = table_.hold(self, key);
        // Assigning a fresh value clears the entries and the total in one step. The key itself
        // stays in the table and counts in active_keys until it is evicted.
        hold.state() = Spending{};
    }

    // Under each key's lock too (after the table lock, the one order every
    // pass takes), so a record running meanwhile lands wholly before or
    // wholly after the reset: no total survives that no entry backs.
    void reset_all() {
        table_.for_each([](const py::str&, Spending& s) { s = Spending{}; });
    }

    // Trims first, so the figures match what a check at the same moment would decide. It charges
    // nothing, but it goes through the same lookup as record, so asking about an unknown key makes
    // that key.
    py::dict get_stats(py::handle self, py::handle key) {
        core::ExactInt tokens;
        {
            Table::Hold hold = table_.hold(self, key);
            trim_window(hold.state(), hold.now(), window_);
            // Copied out so that the dict is built after the lock is released.
            tokens = hold.state().total;
        }
        py::dict stats;
        stats["key"] = key;
        stats["tokens_in_window"] = tokens.to_py();
        stats["max_tokens"] = max_tokens_obj_;
        stats["window_seconds"] = window_obj_;
        stats["remaining"] = core::remaining(max_tokens_obj_, tokens);
        // The same strict comparison as in check; keep the two in step, or allowed would disagree
        // with what check does.
        stats["allowed"] = py::bool_(tokens < max_tokens_);
        return stats;
    }

    Table& table() { return table_; }
    const py::int_& max_tokens() const { return max_tokens_obj_; }
    const py::int_& window_seconds() const { return window_obj_; }
    const py::int_& max_keys() const { return max_keys_obj_; }
    const py::dict& module_ns() const { return module_ns_; }
    const py::object& own_error() const { return own_error_; }

    py::dict windows() {
        // Imported before the snapshot starts, so the callback only has to call it.
        py::object deque = core::import_attr("collections", "deque");
        // The copy is not trimmed: entries that have expired since the key's last operation still
        // show up, in agreement with totals(), which does not trim either.
        return table_.snapshot([&](const Spending& s) {
            py::list entries;
            for (const auto& [at, tokens] : s.window) entries.append(py::make_tuple(at, tokens.to_py()));
            return deque(entries);
        });
    }

    py::dict totals() {
        return table_.snapshot([](const Spending& s) { return s.total.to_py(); });
    }

  private:
    // Sets QuotaExceededError (looked up now) as the current error.
    py::object exceeded(py::handle key, const core::ExactInt& current, double retry_after) {
        // Looking the name up in the module namespace on each refusal means that a class put there
        // later under this name is the one raised.
        py::object error = core::late(module_ns_, "QuotaExceededError");
        // The module's own class takes the fields in this order; by position
        // it is built without a keyword dict.
        if (error.is(own_error_))
            return core::set_error(error(key, max_tokens_obj_, window_obj_, current.to_py(), retry_after));
        // A class that replaced the module's own may order its parameters differently, so it gets
        // them by name; it must accept exactly these five names.
        return core::set_error(error(py::arg("key") = key, py::arg("max_tokens") = max_tokens_obj_,
                                     py::arg("window_seconds") = window_obj_,
                                     py::arg("current_tokens") = current.to_py(),
                                     py::arg("retry_after") = retry_after));
    }

    py::dict module_ns_;
    // The class that define created, kept only for the identity test in exceeded().
    py::object own_error_;
    // Members are initialised in the order declared here, whatever the initialiser list says. The
    // native forms read these integers, and table_ reads window_, so each source must stay above
    // what is derived from it.
    py::int_ max_tokens_obj_, window_obj_, max_keys_obj_;
    core::ExactInt max_tokens_;
    double window_;  // float_seconds of window_obj_
    Table table_;
};

using Handle = core::LimiterHandle<QuotaLimiter>;

// Shared by the first construction and by renew, so both convert and refuse in the same way.
// Nothing is built until all three values have passed.
core::GilShared<QuotaLimiter> make_limiter(const py::dict& module_ns, const py::object& own_error,
                                           const py::object& max_tokens, const py::object& window_seconds,
                                           const py::object& max_keys) {
    py::int_ tokens = core::to_int(max_tokens, "max_tokens");
    py::int_ window = core::to_int(window_seconds, "window_seconds");
    py::int_ keys = core::to_int(max_keys, "max_keys");
    // Tested after conversion: a cap of 0.5 truncates to 0 and is refused. Comparing as Python
    // integers keeps the test right for values beyond any native type.
    if (tokens <= py::int_(0)) throw py::value_error("max_tokens must be positive");
    if (window <= py::int_(0)) throw py::value_error("window_seconds must be positive");
    return core::GilShared<QuotaLimiter>::make(module_ns, own_error, tokens, window, keys);
}

// The limiter the instance holds now, kept for the whole call.
core::GilShared<QuotaLimiter> self_of(py::handle self) {
    // Returned by value, so the caller's temporary holds a share until its full expression ends. A
    // second __init__ on another thread can then replace current without destroying the limiter in
    // use.
    return core::native_self<Handle>(self).current;
}

// A second __init__: a new limiter with the new settings, validated first,
// in place of the old one.
bool renew(py::handle self, const py::tuple& values) {
    // Null means that the instance has no native limiter yet; false reports that nothing was
    // replaced.
    Handle* handle = core::built_native<Handle>(self);
    if (handle == nullptr) return false;
    const QuotaLimiter& old = *handle->current;
    // The assignment happens only once make_limiter has returned, so a refused value leaves the
    // old limiter and its windows as they were. On success the new table starts empty: earlier
    // spending is not carried over.
    handle->current = make_limiter(old.module_ns(), old.own_error(), values[0], values[1], values[2]);
    return true;
}

// The per-key operations, on the fast calling path.
py::object check(py::handle self, PyObject* const* args) {
    py::handle key = core::key_arg(args[0], "key");
    return self_of(self)->check(self, key);
}
py::object record(py::handle self, PyObject* const* args) {
    py::handle key = core::key_arg(args[0], "key");
    // Converted and tested before the limiter is reached, so a negative amount raises without
    // making the key or changing its window.
    const core::ExactInt tokens = core::ExactInt::of(core::to_int(args[1], "tokens"));
    if (tokens.is_negative()) throw py::value_error("tokens must be non-negative");
    self_of(self)->record(self, key, tokens);
    return py::none();
}
py::object reset(py::handle self, PyObject* const* args) {
    py::handle key = core::key_arg(args[0], "key");
    self_of(self)->reset(self, key);
    return py::none();
}
py::object get_stats(py::handle self, PyObject* const* args) {
    py::handle key = core::key_arg(args[0], "key");
    return self_of(self)->get_stats(self, key);
}
py::object reset_all(py::handle self, PyObject* const*) {
    self_of(self)->reset_all();
    return py::none();
}

// In these descriptors the position of a parameter name is its index in the args array of the
// function, and the type names at the end follow the same order. Reordering one means reordering
// all three.
constexpr core::FastMethod kCheck{"check",
                                  {"key"},
                                  "Raise QuotaExceededError when the key's total within the window is at\n"
                                  "or above the cap. Records nothing: call it before the run.",
                                  check,
                                  {"str"},
                                  "None"};
constexpr core::FastMethod kRecord{"record",
                                   {"key", "tokens"},
                                   "Charge ``tokens`` (at least 0) to the key at the current time: call it\n"
                                   "after the run with the run's total token usage. Zero charges nothing.",
                                   record,
                                   {"str", "int"},
                                   "None"};
constexpr core::FastMethod kReset{"reset", {"key"}, "Empty the key's window and set its total to 0.",
                                  reset,   {"str"}, "None"};
constexpr core::FastMethod kGetStats{
    "get_stats",
    {"key"},
    "Snapshot of the key: tokens in the window, cap, window, remaining, and\n"
    "whether a check now would pass.",
    get_stats,
    {"str"},
    "Dict[str, Any]"};
constexpr core::FastMethod kResetAll{
    "reset_all", {}, "Empty every key's window and set every total to 0; the keys stay held.",
    reset_all,   {}, "None"};
// Instantiated on self_of, like the sweep below, so it works on the limiter the instance holds at
// the time of the call.
constexpr core::FastMethod kMaybeEvict{
    "_maybe_evict", {}, "Count one lookup and sweep when one is due.", core::maybe_evict_method<self_of>, {},
    "None"};
constexpr core::FastMethod kEvictStale{"_evict_stale",
                                       {},
                                       "Drop every key idle for twice the window or longer.",
                                       core::evict_stale_method<self_of>,
                                       {},
                                       "None"};

// The three settings after self reach renew as values[0] to values[2] and must keep the order of
// the constructor lambda in define. Only max_keys has a default.
const core::FunctionSpec kInitSpec{"__init__",
                                   {{"self", core::Check::Any, ""},
                                    {"max_tokens", core::Check::Int},
                                    {"window_seconds", core::Check::Int},
                                    {"max_keys", core::Check::Int, nullptr, "10000"}},
                                   "None",
                                   "Allow ``max_tokens`` per key every ``window_seconds`` seconds; at\n"
                                   "``max_keys`` keys held, every lookup sweeps for idle ones. Numbers\n"
                                   "truncate toward zero; the cap and the window must be positive."};

// QuotaExceededError(key, max_tokens, window_seconds, current_tokens, retry_after)
py::object error_init(py::handle self, PyObject* const* args) {
    py::handle key = core::key_arg(args[0], "key");
    py::int_ max_tokens = core::to_int(args[1], "max_tokens");
    py::int_ window_seconds = core::to_int(args[2], "window_seconds");
    py::int_ current_tokens = core::to_int(args[3], "current_tokens");
    py::float_ retry_after = core::to_float(args[4], "retry_after");
    // The format takes current before max, unlike the parameter order: 1200 used of 1000 in 3600
    // seconds reads "1200/1000 tokens used in the last 3600s". %U needs a str object and %S
    // applies str(). The call returns a new reference, which is why it is stolen, or null with a
    // Python error set.
    py::str message = py::reinterpret_steal<py::str>(PyUnicode_FromFormat(
        "Quota exceeded for '%U': %S/%S tokens used in the last %Ss. Retry in %Us.", key.ptr(),
        current_tokens.ptr(), max_tokens.ptr(), window_seconds.ptr(), core::fixed1(retry_after).ptr()));
    if (!message) throw py::error_already_set();
    core::init_fields(self,
                      {{"key", key},
                       {"max_tokens", max_tokens},
                       {"window_seconds", window_seconds},
                       {"current_tokens", current_tokens},
                       {"retry_after", retry_after}},
                      message);
    return py::none();
}

// This parameter order is the one exceeded() relies on when it passes the fields by position.
constexpr core::FastMethod kErrorInit{
    "__init__",
    {"key", "max_tokens", "window_seconds", "current_tokens", "retry_after"},
    "Store the fields and build the message.",
    error_init,
    {"str", "int", "int", "int", "float"},
    "None"};

const char* const kModuleDoc =
    "Token quota per key (tenant, user, any opaque text) within a sliding window.\n\n"
    "The request limiter counts requests; this counts the tokens the runs\n"
    "actually consumed, so a host can enforce a cost ceiling. The cap is soft:\n"
    "check before the run, record after it::\n\n"
    "    from agents import Runner\n"
    "    from zorvane import QuotaExceededError, QuotaLimiter\n\n"
    "    quota = QuotaLimiter(max_tokens=100_000, window_seconds=3600)\n\n"
    "    async def chat(tenant_id: str, message: str) -> str:\n"
    "        try:\n"
    "            quota.check(tenant_id)\n"
    "        except QuotaExceededError as exc:\n"
    "            return f\"Token quota reached. Try again in {int(exc.retry_after)}s.\"\n"
    "        result = await Runner.run(network.triage, message)\n"
    "        quota.record(tenant_id, result.context_wrapper.usage.total_tokens)\n"
    "        return result.final_output\n\n"
    "The run that crosses the cap still passes (its cost was unknown before);\n"
    "every later check within the window fails until enough spending has\n"
    "rolled out of it. State is in memory, per process.\n";

const char* const kErrorDoc =
    "Raised by ``QuotaLimiter.check`` when the key's tokens within the window\n"
    "reach the cap. ``retry_after`` is the time until the oldest entry leaves\n"
    "the window.";

const char* const kLimiterDoc =
    "Sliding-window token quota per key.\n\n"
    "Thread-safe (one lock per key, one for the table), cheap enough for every\n"
    "turn, and callable straight from coroutines. Keys idle for two windows are\n"
    "dropped; at ``max_keys`` keys every lookup sweeps for idle ones.";

}  // namespace

void define(core::Module& m) {
    m.py().doc() = kModuleDoc;
    py::dict ns = m.ns();

    // Created before the limiter class because the constructor lambda captures it. The same object
    // is published in the module and handed to each limiter, which is what makes the identity test
    // in exceeded() succeed.
    py::object error = core::exception_type(m, "QuotaExceededError", kErrorDoc);
    core::add_fast_method<kErrorInit>(error);
    m.constant("QuotaExceededError", error);

    // module_local keeps this binding out of the registry pybind11 shares between extension
    // modules, and dynamic_attr lets instances take extra Python attributes.
    py::class_<Handle> cls(m.py(), "QuotaLimiter", py::module_local(), py::dynamic_attr(), kLimiterDoc);
    cls.def(py::init([ns, error](const py::object& max_tokens, const py::object& window_seconds,
                                 const py::object& max_keys) {
        // If make_limiter throws, the unique_ptr frees the empty handle and the exception reaches
        // Python as the constructor's error.
        auto handle = std::make_unique<Handle>();
        handle->current = make_limiter(ns, error, max_tokens, window_seconds, max_keys);
        return handle;
    }));
    core::python_init(m, cls, kInitSpec, renew);
    cls.attr("_EVICT_INTERVAL") = kEvictInterval;
    core::add_fast_method<kCheck>(cls);
    core::add_fast_method<kRecord>(cls);
    core::add_fast_method<kReset>(cls);
    core::add_fast_method<kResetAll>(cls);
    core::add_fast_method<kGetStats>(cls);
    // Counts keys with empty windows too, such as those just reset or only asked about.
    cls.def_property_readonly(
        "active_keys", [](const py::object& self) { return self_of(self)->table().size(); },
        "The number of keys held in memory.");
    core::add_fast_method<kMaybeEvict>(cls);
    core::add_fast_method<kEvictStale>(cls);
    // The lambda's deduced return type drops the reference, so the integer is copied before the
    // temporary share from self_of goes away. An explicit reference return type would lose that.
    cls.def_property_readonly("_max_tokens",
                              [](const py::object& self) { return self_of(self)->max_tokens(); });
    cls.def_property_readonly("_window_seconds",
                              [](const py::object& self) { return self_of(self)->window_seconds(); });
    cls.def_property_readonly("_max_keys", [](const py::object& self) { return self_of(self)->max_keys(); });
    cls.def_property_readonly("_call_count",
                              [](const py::object& self) { return self_of(self)->table().call_count(); });
    cls.def_property_readonly(
        "_windows", [](const py::object& self) { return self_of(self)->windows(); },
        "A copy of the windows: key -> deque of (time, tokens) entries, oldest first.");
    cls.def_property_readonly(
        "_totals", [](const py::object& self) { return self_of(self)->totals(); },
        "A copy of the running totals.");
    cls.def_property_readonly(
        "_last_access", [](const py::object& self) { return self_of(self)->table().last_access(); },
        "A copy of each key's last lookup time.");
}

}  // namespace zorvane::utils::quota

// Stands outside the namespaces, so define is named in full; define is also kept out of the
// unnamed namespace for this.
ZORVANE_MODULE(quota, zorvane::utils::quota::define)
