// The process's worker threads for native retrieval work, in plain C++.
//
// Threads are started once, when work first needs them, and then wait for
// more: a question costs no thread start-up. Work is posted as a batch of
// parts; the workers and the posting thread take parts from one counter, so
// the posting thread always makes progress by itself, even with every worker
// busy (or none started). A thread that runs out of work watches for more
// for a fraction of a millisecond before it sleeps, so that back-to-back
// work does not wait for the scheduler to wake anyone. The pool is never
// destroyed: at interpreter exit its threads are still waiting and the
// process ends them; a forked child forgets the parent's pool (its threads
// do not exist there) and starts its own when it needs one.
#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "zorvane/agents/knowledge/corpus.hpp"

namespace zorvane::agents::knowledge {

// Shared by the posting thread and the workers that took it (each holds a
// reference, so a worker that comes too late to find a part may still look).
struct Batch::Shared {
    size_t parts;
    void (*fn)(void*, size_t);
    void* context;
    std::atomic<size_t> next{0};      // the next part to claim
    std::atomic<size_t> finished{0};  // parts done; all of them before the poster returns
    std::vector<std::exception_ptr> errors;

    void run_parts() {
        for (size_t part; (part = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
            try {
                fn(context, part);
            } catch (abi::__forced_unwind&) {
                throw;  // the thread is being ended: no part's error
            } catch (...) {
                errors[part] = std::current_exception();
            }
            finished.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    bool done() const { return finished.load(std::memory_order_acquire) == parts; }
};

namespace {

// How long a thread out of work keeps looking before it sleeps.
constexpr auto kWatchFor = std::chrono::microseconds(200);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Watches `ready` for up to kWatchFor; whether it turned true.
template <class Ready>
bool watch(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kWatchFor;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
    }
}

class Pool {
  public:
    // Starts workers until `wanted` exist; a thread that cannot be started
    // leaves its share to the others (and to the posting thread).
    void ensure_workers(size_t wanted) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (workers_ >= wanted) return;
        // Workers take no signals: the interpreter's handlers belong to its own threads.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        while (workers_ < wanted) {
            try {
                std::thread(&Pool::work, this).detach();
            } catch (const std::system_error&) {
                break;
            }
            ++workers_;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void post(const std::shared_ptr<Batch::Shared>& batch) {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back(batch);
        queued_.store(queue_.size(), std::memory_order_release);
        if (sleeping_ == 0) return;  // the watching workers see it
        if (batch->parts == 1)
            work_.notify_one();
        else
            work_.notify_all();
    }

    // Ends `batch` on the posting thread: runs what is left, then waits for
    // the workers still on their parts.
    void finish(const std::shared_ptr<Batch::Shared>& batch) {
        batch->run_parts();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            withdraw(batch.get());
        }
        if (watch([&] { return batch->done(); })) return;
        std::unique_lock<std::mutex> hold(mutex_);
        finished_.wait(hold, [&] { return batch->done(); });
    }

  private:
    void withdraw(const Batch::Shared* batch) {
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& b) { return b.get() == batch; });
        if (it != queue_.end()) queue_.erase(it);
        queued_.store(queue_.size(), std::memory_order_release);
    }

    [[noreturn]] void work() {
        pthread_setname_np(pthread_self(), "zorvane-worker");  // how tools such as top show it
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            if (queue_.empty()) {
                hold.unlock();
                watch([&] { return queued_.load(std::memory_order_acquire) > 0; });
                hold.lock();
                ++sleeping_;
                work_.wait(hold, [&] { return !queue_.empty(); });
                --sleeping_;
            }
            std::shared_ptr<Batch::Shared> batch = queue_.front();
            hold.unlock();
            batch->run_parts();
            hold.lock();
            withdraw(batch.get());  // every part is claimed by now
            // The poster may be asleep waiting for the last part.
            if (batch->done()) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<std::shared_ptr<Batch::Shared>> queue_;
    std::atomic<size_t> queued_{0};  // queue_.size(), for watching workers
    size_t sleeping_ = 0;
    size_t workers_ = 0;
};

// Read and replaced under pool_mutex. A forked child drops the parent's pool
// without freeing it: its mutex may be held by a thread that does not exist
// there.
Pool* pool = nullptr;
std::mutex pool_mutex;

void hold_pool_for_fork() {
    pool_mutex.lock();
}
void release_pool_after_fork() {
    pool_mutex.unlock();
}
void forget_pool_after_fork() {
    pool = nullptr;
    pool_mutex.unlock();
}

Pool& the_pool(size_t wanted_workers) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        pthread_atfork(hold_pool_for_fork, release_pool_after_fork, forget_pool_after_fork);
    });
    Pool* current;
    {
        std::lock_guard<std::mutex> hold(pool_mutex);
        if (pool == nullptr) pool = new Pool();
        current = pool;
    }
    current->ensure_workers(wanted_workers);
    return *current;
}

}  // namespace

Batch::Batch(size_t parts, size_t threads, void (*fn)(void*, size_t), void* context)
    : shared_(std::make_shared<Shared>(parts, fn, context)) {
    shared_->errors.resize(parts);
    if (threads > 1) {
        pool_ = &the_pool(threads - 1);
        static_cast<Pool*>(pool_)->post(shared_);
    }
}

Batch::~Batch() {
    if (!finished_) wait_all();
}

void Batch::wait_all() {
    finished_ = true;
    if (pool_ != nullptr)
        static_cast<Pool*>(pool_)->finish(shared_);
    else
        shared_->run_parts();
}

void Batch::wait() {
    wait_all();
    for (const std::exception_ptr& e : shared_->errors)
        if (e) std::rethrow_exception(e);
}

size_t worker_threads() {
    // Counted once: the count reads a system file each time.
    static const size_t threads = [] {
        const unsigned hw = std::thread::hardware_concurrency();
        return std::clamp<size_t>(hw == 0 ? 1 : hw, 1, 8);
    }();
    return threads;
}

namespace {
struct Ranges {
    void (*fn)(void*, size_t, size_t);
    void* context;
    size_t n, step;
};

void run_range(void* context, size_t part) {
    const Ranges& r = *static_cast<const Ranges*>(context);
    const size_t b = part * r.step, e = std::min(r.n, b + r.step);
    if (b < e) r.fn(r.context, b, e);
}
}  // namespace

void parallel_for(size_t n, size_t grain, size_t threads, void (*fn)(void*, size_t, size_t), void* context) {
    if (n == 0) return;
    grain = std::max<size_t>(grain, 1);
    // A few parts per thread, taken as threads come free: a worker that
    // starts late (woken late, or busy elsewhere) takes fewer of them.
    constexpr size_t kPartsPerThread = 4;
    const size_t parts = std::min(threads * kPartsPerThread, (n + grain - 1) / grain);
    if (parts <= 1) {
        fn(context, 0, n);
        return;
    }
    Ranges ranges{fn, context, n, (n + parts - 1) / parts};
    Batch batch(parts, threads, run_range, &ranges);
    batch.wait();
}

}  // namespace zorvane::agents::knowledge
