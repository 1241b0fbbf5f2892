// A lock with the waiting discipline of the interpreter's own lock (what
// threading.Lock wraps): a free lock is taken at once with the GIL held, a
// busy one is waited for with the GIL released, so its holder can run and
// let go. No thread ever blocks on it while holding the GIL, so, like a
// threading.Lock, it may be held across Python calls (a replaced
// time.monotonic, say) and while taking the GIL back, without the deadlock a
// plain mutex would risk there. Uncontended it costs one atomic exchange
// each way; CPython 3.11's own lock reads the clock on every acquire, which
// costs a limiter check a tenth of its speed.
#pragma once

#include <Python.h>

#include <atomic>

namespace zorvane::core {

class GilYieldingLock {
  public:
    GilYieldingLock() = default;
    GilYieldingLock(const GilYieldingLock&) = delete;
    GilYieldingLock& operator=(const GilYieldingLock&) = delete;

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

// Holds an GilYieldingLock for a scope, exceptions included.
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
