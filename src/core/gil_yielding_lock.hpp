// The interpreter's own lock (the one threading.Lock wraps), taken with its
// discipline: a free lock is taken at once with the GIL held, a busy one is
// waited for with the GIL released, so its holder can run and let go. No
// thread ever blocks on it while holding the GIL, so, like a threading.Lock,
// it may be held across Python calls (a replaced time.monotonic, say) and
// while taking the GIL back. A native mutex must never be held there; this
// one is the interpreter's, reached through its C API without the Python
// method call that threading.Lock.acquire costs.
#pragma once

#include <Python.h>
#include <pythread.h>

#include <new>

namespace zorvane::core {

class GilYieldingLock {
  public:
    GilYieldingLock() : lock_(PyThread_allocate_lock()) {
        if (lock_ == nullptr) throw std::bad_alloc();
    }
    ~GilYieldingLock() { PyThread_free_lock(lock_); }
    GilYieldingLock(const GilYieldingLock&) = delete;
    GilYieldingLock& operator=(const GilYieldingLock&) = delete;

    // Called with the GIL held; returns with it held and the lock taken.
    void acquire() {
        if (PyThread_acquire_lock(lock_, NOWAIT_LOCK)) return;
        Py_BEGIN_ALLOW_THREADS;
        PyThread_acquire_lock(lock_, WAIT_LOCK);
        Py_END_ALLOW_THREADS;
    }

    void release() { PyThread_release_lock(lock_); }

  private:
    PyThread_type_lock lock_;
};

// Holds a GilYieldingLock for a scope, exceptions included.
class Holding {
  public:
    explicit Holding(GilYieldingLock& lock) : lock_(lock) { lock_.acquire(); }
    ~Holding() { lock_.release(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

  private:
    GilYieldingLock& lock_;
};

}  // namespace zorvane::core
