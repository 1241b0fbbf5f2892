// A lock for native state that is only ever touched with the GIL held, with
// the discipline of the interpreter's own lock (what threading.Lock wraps):
// a free lock is taken at once with the GIL held, a busy one is waited for
// with the GIL released, so its holder can run and let go. No thread ever
// blocks on it while holding the GIL, so, like a threading.Lock, it may be
// held across Python calls (a replaced time.monotonic, say) and while taking
// the GIL back; a native mutex must never be held there.
//
// Since every acquire and release runs with the GIL held, the GIL already
// orders them: the lock itself is a flag. Only a waiter needs more, a wake-up
// (the interpreter's lock, used as a semaphore, made on the first wait), so
// the uncontended path costs no atomic operation and no clock reading (the
// interpreter's lock reads the monotonic clock on every acquire).
#pragma once

#include <Python.h>
#include <pythread.h>

#include <new>

#include "core/gil.hpp"

namespace zorvane::core {

class GilYieldingLock {
  public:
    GilYieldingLock() = default;
    ~GilYieldingLock() {
        if (wakeup_ != nullptr) PyThread_free_lock(wakeup_);
    }
    GilYieldingLock(const GilYieldingLock&) = delete;
    GilYieldingLock& operator=(const GilYieldingLock&) = delete;

    // Called with the GIL held; returns with it held and the lock taken.
    // True when the lock was busy: the GIL was released meanwhile, so other
    // threads (and Python code) may have run.
    bool acquire() {
        if (!held_) {
            held_ = true;
            return false;
        }
        wait_until_free();
        held_ = true;
        return true;
    }

    // Called with the GIL held, by the thread that took the lock.
    void release() {
        held_ = false;
        // At most one wake-up outstanding: the interpreter's lock must not be
        // released twice. The woken waiter takes the flag or waits again;
        // either way some later release (or its own) wakes the next one.
        if (waiters_ > 0 && !posted_) {
            posted_ = true;
            PyThread_release_lock(wakeup_);
        }
    }

  private:
    void wait_until_free() {
        if (wakeup_ == nullptr) {
            wakeup_ = PyThread_allocate_lock();
            if (wakeup_ == nullptr) throw std::bad_alloc();
            PyThread_acquire_lock(wakeup_, WAIT_LOCK);  // taken: no wake-up pending
        }
        ++waiters_;
        while (held_) {
            without_gil([this] { PyThread_acquire_lock(wakeup_, WAIT_LOCK); });
            posted_ = false;
        }
        --waiters_;
    }

    bool held_ = false;
    bool posted_ = false;
    int waiters_ = 0;
    PyThread_type_lock wakeup_ = nullptr;
};

// Holds a GilYieldingLock for a scope, exceptions included.
class Holding {
  public:
    explicit Holding(GilYieldingLock& lock) : lock_(lock), waited_(lock_.acquire()) {}
    ~Holding() { lock_.release(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

    // Whether taking the lock released the GIL.
    bool waited() const { return waited_; }

  private:
    GilYieldingLock& lock_;
    bool waited_;
};

}  // namespace zorvane::core
