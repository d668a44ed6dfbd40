// The worker pool: ordering, errors, interruption and threads that cannot start.
#include <doctest/doctest.h>

#include "pool.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;
using namespace std::chrono_literals;

TEST_CASE("every item runs once and results land in input order") {
    for (std::size_t workers : {1u, 3u, 64u}) {
        CAPTURE(workers);
        std::vector<int> out(1000, -1);
        std::atomic<int> calls{0};
        std::size_t last_tick = 0;
        parallel_for(
            out.size(), workers,
            [&](std::size_t i) {
                ++calls;
                out[i] = int(i) * 2;
            },
            [&](std::size_t done) { last_tick = done; }, 1ms);
        CHECK(calls == 1000);
        CHECK(last_tick == 1000);
        for (std::size_t i = 0; i < out.size(); ++i) REQUIRE(out[i] == int(i) * 2);
    }
}

TEST_CASE("the first task error stops the hand-out and reaches the caller") {
    // Counted without timing, so a loaded machine cannot fail it: once the
    // pool is stopping, each of the other 3 threads may be inside at most the
    // one item it took just before. Each item sleeps, so the 100,000 would
    // take seconds: the call ends long before.
    std::atomic<int> started{0}, after_stop{0};
    CHECK_THROWS_WITH_AS(parallel_for(
                             100000, 4,
                             [&](std::size_t i) {
                                 ++started;
                                 try {
                                     vantor::throw_if_stopped();
                                 } catch (const vantor::Stopped &) {
                                     ++after_stop;
                                 }
                                 if (i == 10) throw std::runtime_error("item 10 failed");
                                 std::this_thread::sleep_for(std::chrono::microseconds(20));
                             },
                             [](std::size_t) {}),
                         "item 10 failed", std::runtime_error);
    CHECK(after_stop <= 3);
    CHECK(started < 100000);
}

TEST_CASE("a throwing tick (Ctrl-C) stops long tasks early and joins every thread") {
    std::atomic<int> stopped{0};
    const auto t0 = std::chrono::steady_clock::now();
    int ticks = 0;
    struct Interrupt {};
    CHECK_THROWS_AS(parallel_for(
                        8, 2,
                        [&](std::size_t) {
                            // A long decode: polls the pool's stop flag.
                            try {
                                for (;;) {
                                    throw_if_stopped();
                                    std::this_thread::sleep_for(1ms);
                                }
                            } catch (const Stopped &) {
                                ++stopped;
                                throw;
                            }
                        },
                        [&](std::size_t) {
                            if (++ticks == 3) throw Interrupt{};
                        },
                        10ms),
                    Interrupt);
    CHECK(stopped == 2);  // both running tasks ended; no further one started
    CHECK(std::chrono::steady_clock::now() - t0 < 2s);
    throw_if_stopped();  // outside a pool: never stops
}

TEST_CASE("a thread that cannot start names the count asked for; the started ones are joined") {
    // In a child: little address space left, so only a few thread stacks fit.
    std::fflush(nullptr);
    pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (48u << 20);
        rlimit rl{limit, RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &rl);
        std::atomic<int> ran{0};
        try {
            parallel_for(
                10000, 500, [&](std::size_t) { ++ran; }, [](std::size_t) {});
        } catch (const ThreadStartError &e) {
            const std::string what = e.what();
            const bool ok = what.find("of the 500 asked for (CoreConfig.device['cpu_cores'] sets the number)") !=
                                std::string::npos &&
                            what.rfind("cannot start worker thread ", 0) == 0;
            _exit(ok ? 0 : 2);
        } catch (...) {
            _exit(3);
        }
        _exit(4);  // every thread started: the limit did not bite
    }
    int status = 0;
    waitpid(pid, &status, 0);
    REQUIRE(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 0);
}

TEST_CASE("ordered_for reports the lowest failing item, serial or pooled") {
    // Item 3 fails late and item 40 at once: on the pool 40 is known first,
    // yet 3 is the one a serial run reports, and every item before it ran.
    for (bool pooled : {false, true}) {
        CAPTURE(pooled);
        std::vector<int> ran(200, 0);
        FirstFailure f = ordered_for(
            ran.size(), pooled, 4,
            [&](std::size_t i) {
                ran[i] = 1;
                if (i == 3) {
                    std::this_thread::sleep_for(20ms);
                    throw std::runtime_error("item 3");
                }
                if (i == 40) throw std::runtime_error("item 40");
            },
            [](std::size_t) {});
        REQUIRE(f);
        CHECK(f.index == 3);
        CHECK_THROWS_WITH_AS(f.rethrow(), "item 3", std::runtime_error);
        for (std::size_t i = 0; i < 3; ++i) CHECK(ran[i] == 1);
        if (!pooled) CHECK(std::count(ran.begin(), ran.end(), 1) == 4);  // nothing after the failure
    }
}

TEST_CASE("ordered_for runs serially on the calling thread, ticking after each success") {
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> ticks;
    std::vector<std::size_t> order;
    FirstFailure f = ordered_for(
        5, false, 8,
        [&](std::size_t i) {
            CHECK(std::this_thread::get_id() == caller);
            order.push_back(i);
            if (i == 2) throw std::runtime_error("no");
        },
        [&](std::size_t done) { ticks.push_back(done); });
    CHECK(order == std::vector<std::size_t>{0, 1, 2});
    CHECK(ticks == std::vector<std::size_t>{1, 2});  // not for the failing item
    CHECK(f.index == 2);

    FirstFailure ok = ordered_for(
        3, false, 1, [](std::size_t) {}, [](std::size_t) {});
    CHECK(!ok);
    CHECK(ok.index == 3);
    CHECK_NOTHROW(ok.rethrow());
}

TEST_CASE("ordered_for lets a throwing tick (Ctrl-C) through at once") {
    struct Interrupt {};
    for (bool pooled : {false, true}) {
        CAPTURE(pooled);
        std::atomic<int> ran{0};
        CHECK_THROWS_AS(ordered_for(
                            1000, pooled, 2,
                            [&](std::size_t) {
                                ++ran;
                                std::this_thread::sleep_for(1ms);
                            },
                            [](std::size_t done) {
                                if (done >= 1) throw Interrupt{};
                            }),
                        Interrupt);
        CHECK(ran < 1000);
    }
}
