// A worker pool of C++ threads that lives for one call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor {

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
// outlives the call.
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
        for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(body);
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

}  // namespace vantor
