// A worker pool of C++ threads that lives for one call, and the ordered loop
// (serial or pooled, first failure in input order) built on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vantor {

// Thrown by throw_if_stopped() inside a worker whose pool is stopping.
struct Stopped : std::exception {
    const char *what() const noexcept override { return "stopped"; }
};

// A worker thread could not be started. The message says how many were
// asked for and which setting decides that.
struct ThreadStartError : std::system_error {
    ThreadStartError(std::size_t started, std::size_t asked, std::error_code code)
        : std::system_error(code, "cannot start worker thread " + std::to_string(started + 1) + " of the " +
                                      std::to_string(asked) +
                                      " asked for (CoreConfig.device['cpu_cores'] sets the number)") {}
};

namespace detail {
// The stop flag of the pool the calling thread works for; null elsewhere.
inline thread_local const std::atomic<bool> *current_stop = nullptr;
}  // namespace detail

// For long loops inside a task (decoding a large file): ends the task once
// its pool is stopping, so that Ctrl-C or another task's failure need not
// wait for it. Costs one thread-local load outside a pool.
inline void throw_if_stopped() {
    const std::atomic<bool> *s = detail::current_stop;
    if (s && s->load(std::memory_order_relaxed)) throw Stopped();
}

// Runs task(i) for every i in [0, n) on `workers` threads (never more threads
// than items). Results are ordered by construction: task(i) writes slot i of
// whatever the caller prepared.
//
// The calling thread does no task work; it waits and calls tick(done) about
// every `tick_every` and once at the end, so a progress display can be
// updated from the caller's own thread. tick may throw (an interrupt): the
// remaining work is then abandoned and that exception propagates.
//
// The first exception thrown by a task stops the hand-out of further items;
// once every thread has been joined it is rethrown in the caller. No thread
// outlives the call. Tasks see a stop through throw_if_stopped(). A thread
// that cannot be started stops the others and raises ThreadStartError.
template <class Task, class Tick>
void parallel_for(std::size_t n, std::size_t workers, Task &&task, Tick &&tick,
                  std::chrono::milliseconds tick_every = std::chrono::milliseconds(100)) {
    if (n == 0) {
        tick(std::size_t(0));
        return;
    }
    workers = std::max<std::size_t>(1, std::min(workers, n));

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};
    std::exception_ptr first_error;
    std::mutex m;
    std::condition_variable cv;

    auto body = [&] {
        detail::current_stop = &stop;
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) break;
            std::size_t i = next.fetch_add(1);
            if (i >= n) break;
            try {
                task(i);
            } catch (...) {
                std::lock_guard<std::mutex> lk(m);
                if (!first_error) first_error = std::current_exception();
                stop = true;
            }
            std::size_t d = done.fetch_add(1) + 1;
            if (d == n || stop.load(std::memory_order_relaxed)) {
                std::lock_guard<std::mutex> lk(m);
                cv.notify_all();
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    auto join_all = [&] {
        for (auto &t : threads)
            if (t.joinable()) t.join();
    };
    try {
        for (std::size_t w = 0; w < workers; ++w) {
            try {
                threads.emplace_back(body);
            } catch (const std::system_error &e) {
                throw ThreadStartError(threads.size(), workers, e.code());
            }
        }
        std::unique_lock<std::mutex> lk(m);
        while (done.load() < n && !stop.load()) {
            cv.wait_for(lk, tick_every);
            lk.unlock();
            tick(done.load());
            lk.lock();
        }
    } catch (...) {
        stop = true;
        join_all();
        throw;
    }
    join_all();
    if (first_error) std::rethrow_exception(first_error);
    tick(done.load());
}

// The lowest failing item of an ordered_for run and what it threw; index is
// the item count when none failed.
struct FirstFailure {
    std::size_t index = 0;
    std::exception_ptr error;
    explicit operator bool() const { return error != nullptr; }
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
};

// Runs task(i) for every i in [0, n) and ends as a serial run would: no item
// after a failing one is started (on the pool: once that failure is known),
// and the failure reported is the lowest failing item's, whatever order the
// pool finished in. Every item before it has run to the end.
//
// Not `pooled`: in order on the calling thread, tick(i + 1) after each item
// that succeeds. `pooled`: on `workers` threads by parallel_for, which calls
// tick as it does. Either way tick runs on the calling thread and may throw
// (an interrupt), which propagates at once; a task's exception is returned,
// not thrown, so that the caller can finish what precedes it first.
template <class Task, class Tick>
FirstFailure ordered_for(std::size_t n, bool pooled, std::size_t workers, Task &&task, Tick &&tick) {
    FirstFailure first{n, nullptr};
    if (!pooled) {
        for (std::size_t i = 0; i < n; ++i) {
            try {
                task(i);
            } catch (...) {
                return {i, std::current_exception()};
            }
            tick(i + 1);
        }
        return first;
    }
    std::vector<std::exception_ptr> errors(n);
    std::atomic<std::size_t> lowest{n};
    parallel_for(
        n, workers,
        [&](std::size_t i) {
            if (i > lowest.load()) return;  // a serial run would never get here
            try {
                task(i);
            } catch (...) {
                errors[i] = std::current_exception();
                std::size_t cur = lowest.load();
                while (i < cur && !lowest.compare_exchange_weak(cur, i)) {}
            }
        },
        tick);
    first.index = lowest.load();
    if (first.index < n) first.error = errors[first.index];
    return first;
}

}  // namespace vantor
