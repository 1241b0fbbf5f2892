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
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <memory>
#include <unordered_map>

#include "core/args.hpp"
#include "core/gil_yielding_lock.hpp"
#include "core/monotonic.hpp"

namespace zorvane::core {
namespace py = pybind11;

// Exact str keys: the hash is cached in the object and comparing runs no
// Python code. Lookups take a borrowed handle (heterogeneous lookup), so the
// hot paths take no reference until a key is stored.
struct StrKeyHash {
    using is_transparent = void;
    size_t operator()(py::handle s) const { return static_cast<size_t>(PyObject_Hash(s.ptr())); }
};
struct StrKeyEqual {
    using is_transparent = void;
    bool operator()(py::handle a, py::handle b) const { return PyUnicode_Compare(a.ptr(), b.ptr()) == 0; }
};

// A key argument, which must be exactly str, borrowed from the call.
inline py::handle key_arg(PyObject* value, const char* param) {
    if (!PyUnicode_CheckExact(value)) raise_arg_type(param, "str", value);
    return value;
}

// A Python int as a C++ count, saturated at the ends of long long (a cap of
// 10**30 behaves as "never reached", as it would in Python).
inline long long saturated(const py::int_& value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// max(0, cap - used) in the interpreter's integers (a cap may exceed long long).
inline py::int_ remaining(const py::int_& cap, long long used) {
    PyObject* left = PyNumber_Subtract(cap.ptr(), py::int_(used).ptr());
    if (left == nullptr) throw py::error_already_set();
    py::int_ value = py::reinterpret_steal<py::int_>(left);
    return value < py::int_(0) ? py::int_(0) : value;
}

template <class State>
class KeyTable {
  public:
    struct Entry {
        GilYieldingLock lock;
        State state;
    };
    using EntryPtr = std::shared_ptr<Entry>;

    // window_seconds: keys idle for twice this long are dropped by a pass.
    // max_keys: at or above this many keys, every lookup runs a pass.
    KeyTable(double window_seconds, long long max_keys) : window_(window_seconds), max_keys_(max_keys) {}

    const MonotonicClock& clock() const { return clock_; }

    // The entry lookup: under the table lock, the eviction decision (before
    // the caller's own key is made or stamped, so it may drop that key's
    // idle entry, which is then made anew), the key's entry made when absent,
    // its last access stamped now. `owner` is the limiter: its
    // _EVICT_INTERVAL is read through the instance at every decision, so a
    // derived class may set another interval.
    EntryPtr lookup(py::handle owner, py::handle key) {
        Holding hold(lock_);
        maybe_evict_locked(owner);
        auto it = entries_.find(key);
        if (it == entries_.end())
            it = entries_.emplace(py::reinterpret_borrow<py::str>(key), Slot{std::make_shared<Entry>(), 0.0})
                     .first;
        it->second.last_access = clock_.now();
        return it->second.entry;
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
        EntryPtr entry;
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
        const double cutoff = clock_.now() - 2.0 * window_;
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
    py::str interval_name_{"_EVICT_INTERVAL"};
    double window_;
    long long max_keys_;
    GilYieldingLock lock_;
    std::unordered_map<py::str, Slot, StrKeyHash, StrKeyEqual> entries_;
    long long call_count_ = 0;
};

// The table-wide private methods of a limiter class, on the fast calling
// path (core/fast_method.hpp); `self_of` gives the native limiter, whose
// table() is a KeyTable.
template <auto& self_of>
py::object maybe_evict_method(py::handle self, PyObject* const*) {
    self_of(self).table().maybe_evict(self);
    return py::none();
}

template <auto& self_of>
py::object evict_stale_method(py::handle self, PyObject* const*) {
    self_of(self).table().evict_stale();
    return py::none();
}

}  // namespace zorvane::core
