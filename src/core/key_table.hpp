// Per-key state of the sliding-window limiters (requests per user, tokens
// per key) behind two levels of locking.
//
// The table lock guards membership, the lookup counter and every last-access
// stamp; each key's own lock guards that key's state. No thread holds both at
// once, except the whole-table passes (reset, snapshot), which take the table
// lock first and then each key's lock in turn: one fixed order, so no
// deadlock. Both wait with the GIL released (core/gil_yielding_lock.hpp),
// since a replaced time.monotonic may be called under either. The lookup
// hands out the key's lock and state together (one shared entry), so a key
// evicted meanwhile cannot strand a request: it finishes on the entry it
// looked up.
//
// Everything here is touched with the GIL held only, which is what orders
// it: the locks are flags, the shared entries are counted without atomic
// operations, and a call on a free key with the builtin clock runs no
// Python code from its lookup to its end, so it reads the clock once.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/args.hpp"
#include "core/gil_yielding_lock.hpp"
#include "core/monotonic.hpp"

namespace zorvane::core {
namespace py = pybind11;

// A shared owner whose count is touched with the GIL held only (native
// limiter state), so copying one costs no atomic operation.
template <class T>
class GilShared {
  public:
    GilShared() = default;
    template <class... A>
    static GilShared make(A&&... args) {
        GilShared p;
        p.box_ = new Box(std::forward<A>(args)...);
        return p;
    }
    GilShared(const GilShared& o) : box_(o.box_) {
        if (box_ != nullptr) ++box_->refs;
    }
    GilShared(GilShared&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    GilShared& operator=(GilShared o) noexcept {
        std::swap(box_, o.box_);
        return *this;
    }
    ~GilShared() {
        if (box_ != nullptr && --box_->refs == 0) delete box_;
    }

    T* operator->() const { return &box_->value; }
    T& operator*() const { return box_->value; }
    explicit operator bool() const { return box_ != nullptr; }

  private:
    struct Box {
        template <class... A>
        explicit Box(A&&... args) : value(std::forward<A>(args)...) {}
        long refs = 1;
        T value;
    };
    Box* box_ = nullptr;
};

// What a limiter instance holds: its native limiter, replaced whole by a
// second __init__, as a Python class's __init__ sets every field anew. A
// call works on the limiter it found when it began, so one in progress on
// another thread finishes on the old state.
template <class Limiter>
struct LimiterHandle {
    GilShared<Limiter> current;
};

// An integer as exact as the interpreter's: a machine integer while it fits
// in a long long, the interpreter's int past that. Token counts, caps and
// totals stay exact however large they grow, and the usual sizes cost no
// Python object. Used with the GIL held.
class ExactInt {
  public:
    ExactInt() = default;
    explicit ExactInt(long long value) : small_(value) {}

    // An int object (or a subclass) as an ExactInt.
    static ExactInt of(py::handle value) {
        ExactInt out;
        out.set(value);
        return out;
    }

    py::int_ to_py() const {
        if (big_) return py::reinterpret_borrow<py::int_>(big_);
        return py::int_(small_);
    }

    bool is_negative() const {
        return big_ ? PyObject_RichCompareBool(big_.ptr(), zero().ptr(), Py_LT) == 1 : small_ < 0;
    }
    bool is_positive() const {
        return big_ ? PyObject_RichCompareBool(big_.ptr(), zero().ptr(), Py_GT) == 1 : small_ > 0;
    }

    ExactInt& operator+=(const ExactInt& o) {
        long long sum = 0;
        if (!big_ && !o.big_ && !__builtin_add_overflow(small_, o.small_, &sum)) {
            small_ = sum;
            return *this;
        }
        return apply(PyNumber_Add, o);
    }
    ExactInt& operator-=(const ExactInt& o) {
        long long difference = 0;
        if (!big_ && !o.big_ && !__builtin_sub_overflow(small_, o.small_, &difference)) {
            small_ = difference;
            return *this;
        }
        return apply(PyNumber_Subtract, o);
    }

    friend bool operator<(const ExactInt& a, const ExactInt& b) {
        if (!a.big_ && !b.big_) return a.small_ < b.small_;
        const int less = PyObject_RichCompareBool(a.to_py().ptr(), b.to_py().ptr(), Py_LT);
        if (less < 0) throw py::error_already_set();
        return less == 1;
    }

  private:
    static py::int_ zero() { return py::int_(0); }

    // Keeps `value` small when it fits, so the fast path comes back once
    // big values have left a total.
    void set(py::handle value) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0) {
            big_ = py::reinterpret_borrow<py::object>(value);
            return;
        }
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        small_ = v;
        big_ = py::object();
    }

    ExactInt& apply(PyObject* (*op)(PyObject*, PyObject*), const ExactInt& o) {
        PyObject* result = op(to_py().ptr(), o.to_py().ptr());
        if (result == nullptr) throw py::error_already_set();
        set(py::reinterpret_steal<py::object>(result));
        return *this;
    }

    long long small_ = 0;
    py::object big_;  // set exactly when the value is outside long long
};

// max(0, cap - used) in the interpreter's integers.
inline py::int_ remaining(const py::int_& cap, const ExactInt& used) {
    ExactInt left = ExactInt::of(cap);
    left -= used;
    return left.is_negative() ? py::int_(0) : left.to_py();
}

// A Python int as a C++ count, saturated at the ends of long long: exact
// for comparing with a count of things held (a cap of 10**30 is never
// reached, as in Python).
inline long long saturated(const py::int_& value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A window length in seconds as the float Python turns the int into in
// `now - window` (correctly rounded). Past the float range it is +inf, for
// which `minus` raises what Python's subtraction raises.
inline double float_seconds(const py::int_& seconds) {
    const double value = PyLong_AsDouble(seconds.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return HUGE_VAL;
    }
    return value;
}

// now - seconds, a float minus an int of float_seconds, as Python computes it.
inline double minus(double now, double seconds) {
    if (std::isinf(seconds)) {
        PyErr_SetString(PyExc_OverflowError, "int too large to convert to float");
        throw py::error_already_set();
    }
    return now - seconds;
}

// Exact str keys: the hash is cached in the object and comparing runs no
// Python code. Lookups take a borrowed handle (heterogeneous lookup), so the
// hot paths take no reference until a key is stored.
struct StrKeyHash {
    using is_transparent = void;
    size_t operator()(py::handle s) const { return static_cast<size_t>(PyObject_Hash(s.ptr())); }
};
struct StrKeyEqual {
    using is_transparent = void;
    bool operator()(py::handle a, py::handle b) const {
        return a.ptr() == b.ptr() || PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    }
};

// A key argument, which must be exactly str, borrowed from the call.
inline py::handle key_arg(PyObject* value, const char* param) {
    if (!PyUnicode_CheckExact(value)) raise_arg_type(param, "str", value);
    return value;
}

template <class State>
class KeyTable {
    struct Entry {
        GilYieldingLock lock;
        State state;
    };
    using EntryRef = GilShared<Entry>;

  public:
    // One operation on one key: the key's entry, looked up (made when
    // absent, its last access stamped), and the key's lock, held until the
    // hold ends; the table lock is already released.
    class Hold {
      public:
        State& state() { return entry_->state; }

        // The operation's clock reading, taken under the key's lock. When no
        // Python code can have run since the lookup's stamp (the builtin
        // clock, a free key lock), that stamp is the reading, as if both
        // were read in the same instant; else the clock is read again.
        double now() {
            if (!have_now_) {
                if (!reuse_stamp_) now_ = table_.clock_.now();
                have_now_ = true;
            }
            return now_;
        }

        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        friend class KeyTable;
        Hold(const KeyTable& table, EntryRef entry, MonotonicClock::Reading stamp)
            : table_(table),
              entry_(std::move(entry)),
              locked_(entry_->lock),
              reuse_stamp_(stamp.native && !locked_.waited()),
              now_(stamp.seconds) {}

        const KeyTable& table_;
        EntryRef entry_;
        Holding locked_;
        bool reuse_stamp_;
        bool have_now_ = false;
        double now_;
    };

    // window_seconds: keys idle for twice this long are dropped by a pass
    // (float_seconds of the window). max_keys: at or above this many keys,
    // every lookup runs a pass.
    KeyTable(double window_seconds, long long max_keys) : window_(window_seconds), max_keys_(max_keys) {}

    const MonotonicClock& clock() const { return clock_; }

    // The entry lookup: under the table lock, the eviction decision (before
    // the caller's own key is made or stamped, so it may drop that key's
    // idle entry, which is then made anew), the key's entry made when absent,
    // its last access stamped now; then the key's lock. `owner` is the
    // limiter: its _EVICT_INTERVAL is read through the instance at every
    // decision, so a derived class may set another interval.
    Hold hold(py::handle owner, py::handle key) {
        EntryRef entry;
        MonotonicClock::Reading stamp{};
        {
            Holding table(lock_);
            maybe_evict_locked(owner);
            auto it = entries_.find(key);
            if (it == entries_.end())
                it =
                    entries_.emplace(py::reinterpret_borrow<py::str>(key), Slot{EntryRef::make(), 0.0}).first;
            stamp = clock_.read();
            it->second.last_access = stamp.seconds;
            entry = it->second.entry;
        }
        return Hold(*this, std::move(entry), stamp);
    }

    // The eviction decision on its own, as the lookup makes it.
    void maybe_evict(py::handle owner) {
        Holding hold(lock_);
        maybe_evict_locked(owner);
    }

    // One eviction pass on its own.
    void evict_stale() {
        Holding hold(lock_);
        evict_locked();
    }

    // Runs fn(key, state) for every key under the table lock and that key's
    // lock; fn must not reach the table.
    template <class Fn>
    void for_each(Fn&& fn) {
        Holding hold(lock_);
        for (auto& [key, slot] : entries_) {
            Holding key_hold(slot.entry->lock);
            fn(key, slot.entry->state);
        }
    }

    // key -> to_py(state), a snapshot taken as for_each walks.
    template <class ToPy>
    py::dict snapshot(ToPy&& to_py) {
        py::dict out;
        for_each([&](const py::str& key, State& state) { out[key] = to_py(state); });
        return out;
    }

    // key -> last-access time, a snapshot.
    py::dict last_access() {
        Holding hold(lock_);
        py::dict out;
        for (auto& [key, slot] : entries_) out[key] = py::float_(slot.last_access);
        return out;
    }

    size_t size() {
        Holding hold(lock_);
        return entries_.size();
    }

    long long call_count() {
        Holding hold(lock_);
        return call_count_;
    }

  private:
    struct Slot {
        EntryRef entry;
        double last_access;
    };

    void maybe_evict_locked(py::handle owner) {
        ++call_count_;
        // Raw references: this runs on every lookup.
        PyObject* interval = PyObject_GetAttr(owner.ptr(), interval_name_.ptr());
        if (interval == nullptr) throw py::error_already_set();
        const bool due = at_least(call_count_, interval);
        Py_DECREF(interval);
        if (due || static_cast<long long>(entries_.size()) >= max_keys_) {
            evict_locked();
            call_count_ = 0;
        }
    }

    // Idle for two windows or more, exactly two included.
    void evict_locked() {
        const double cutoff = minus(clock_.now(), 2.0 * window_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.last_access <= cutoff)
                it = entries_.erase(it);
            else
                ++it;
        }
    }

    // count >= limit, with the interpreter's comparison for anything but an
    // int; an error leaves `limit` to the caller to release.
    static bool at_least(long long count, PyObject* limit) {
        if (PyLong_CheckExact(limit)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(limit, &overflow);
            if (overflow) return overflow < 0;
            return count >= v;
        }
        const int result = PyObject_RichCompareBool(py::int_(count).ptr(), limit, Py_GE);
        if (result < 0) {
            Py_DECREF(limit);
            throw py::error_already_set();
        }
        return result != 0;
    }

    MonotonicClock clock_;
    py::str interval_name_ = interned("_EVICT_INTERVAL");
    double window_;
    long long max_keys_;
    GilYieldingLock lock_;
    std::unordered_map<py::str, Slot, StrKeyHash, StrKeyEqual> entries_;
    long long call_count_ = 0;
};

// The table-wide private methods of a limiter class, on the fast calling
// path (core/fast_method.hpp); `self_of` gives the native limiter (a
// GilShared), whose table() is a KeyTable.
template <auto& self_of>
py::object maybe_evict_method(py::handle self, PyObject* const*) {
    self_of(self)->table().maybe_evict(self);
    return py::none();
}

template <auto& self_of>
py::object evict_stale_method(py::handle self, PyObject* const*) {
    self_of(self)->table().evict_stale();
    return py::none();
}

}  // namespace zorvane::core
