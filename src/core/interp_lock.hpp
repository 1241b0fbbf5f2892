// A lock with the waiting discipline of the interpreter's own locks: a free
// lock is taken at once with the GIL held, a busy one is waited for with the
// GIL released, so its holder can run and let go. Since it never blocks
// while holding the GIL, it may be held across Python calls exactly as a
// threading.Lock may (a replaced time.monotonic, say). Uncontended it costs
// one atomic exchange each way: CPython 3.11's own lock reads the clock on
// every acquire, which would double the cost of a limiter check.
#pragma once

#include <Python.h>

#include <atomic>

namespace zorvane::core {

class InterpLock {
  public:
    InterpLock() = default;
    InterpLock(const InterpLock&) = delete;
    InterpLock& operator=(const InterpLock&) = delete;

    // Called with the GIL held; returns with it held and the lock taken.
    void acquire() {
        int seen = kFree;
        if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire)) return;
        Py_BEGIN_ALLOW_THREADS;
        // A futex lock: the state says whether a release must wake a waiter.
        if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
        while (seen != kFree) {
            state_.wait(kContended, std::memory_order_relaxed);
            seen = state_.exchange(kContended, std::memory_order_acquire);
        }
        Py_END_ALLOW_THREADS;
    }

    void release() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
    }

  private:
    static constexpr int kFree = 0, kHeld = 1, kContended = 2;
    std::atomic<int> state_{kFree};
};

// Holds an InterpLock for a scope, exceptions included.
class Holding {
  public:
    explicit Holding(InterpLock& lock) : lock_(lock) { lock_.acquire(); }
    ~Holding() { lock_.release(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

  private:
    InterpLock& lock_;
};

}  // namespace zorvane::core
