#include "cleanup.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace vantor {
namespace {

// Enough for every worker thread of a large machine writing at once; a name
// that finds no slot is simply not cleaned up on SIGTERM.
constexpr int kSlots = 512;
constexpr std::size_t kNameBytes = 4096;

// A slot's name is valid while `gen` is odd; the handler copies it and keeps
// the copy only if `gen` did not move meanwhile. `creator` is the thread id
// of a writer that may be creating the file right now (0: none): the handler
// waits for it, since a process that ends between the writer's open and its
// check in created() would leave the new file behind.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<unsigned> gen{0};
    std::atomic<pid_t> creator{0};
    char name[kNameBytes];
};

Slot g_slots[kSlots];
std::atomic<unsigned> g_hint{0};

// How long the handler waits for writers in the middle of creating a file: a
// creation is one open() (or one copy), so this is only reached by a thread
// that cannot run (stopped, or starved).
constexpr long kCreatorWaitNs = 1000L * 1000 * 1000;

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long long now_ns() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// In the handler: returns once no other thread is creating a registered file
// (the handler's own thread, if it was, cannot go on until the handler ends).
void wait_for_creators() {
    const pid_t self = thread_id();
    const long long deadline = now_ns() + kCreatorWaitNs;
    for (Slot &s : g_slots) {
        for (;;) {
            const pid_t c = s.creator.load();
            if (c == 0 || c == self || now_ns() > deadline) break;
        }
    }
}

// Set by the handler before it removes the registered names: the process is
// ending, and a writer that created its file after the handler looked at the
// slots removes that file itself (see created()).
std::atomic<bool> g_dying{false};

std::mutex g_mutex;  // guards the install count and the saved action
int g_users = 0;
bool g_installed = false;
struct sigaction g_previous;  // written only while our handler is not installed

void remove_registered() {
    for (Slot &s : g_slots) {
        const unsigned g = s.gen.load(std::memory_order_acquire);
        if (!(g & 1u)) continue;
        char local[kNameBytes];
        std::size_t i = 0;
        for (; i + 1 < kNameBytes && s.name[i]; ++i) local[i] = s.name[i];
        local[i] = 0;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.gen.load(std::memory_order_relaxed) != g) continue;
        ::unlink(local);
    }
}

extern "C" void on_term(int sig, siginfo_t *info, void *context) {
    const struct sigaction &prev = g_previous;
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // The default action ends the process: nothing in flight will finish.
    const int saved = errno;
    g_dying.store(true);
    wait_for_creators();
    remove_registered();
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered once this handler returns
    errno = saved;
}

bool is_ours(const struct sigaction &a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_term; }

}  // namespace

TermCleanup::TermCleanup() {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (g_users++ > 0) return;
    struct sigaction current;
    if (::sigaction(SIGTERM, nullptr, &current) != 0) return;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return;
    if (is_ours(current)) return;
    g_previous = current;
    struct sigaction ours;
    std::memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = on_term;
    ours.sa_mask = current.sa_mask;
    ours.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
    g_installed = ::sigaction(SIGTERM, &ours, nullptr) == 0;
}

TermCleanup::~TermCleanup() {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (--g_users > 0 || !g_installed) return;
    g_installed = false;
    struct sigaction replaced;
    if (::sigaction(SIGTERM, &g_previous, &replaced) != 0) return;
    // Someone installed their own handler meanwhile: theirs stays.
    if (!is_ours(replaced)) ::sigaction(SIGTERM, &replaced, nullptr);
}

TempRegistration::TempRegistration(const std::string &path) {
    if (path.size() >= kNameBytes) return;
    const unsigned start = g_hint.fetch_add(1, std::memory_order_relaxed);
    for (int k = 0; k < kSlots; ++k) {
        Slot &s = g_slots[(start + k) % kSlots];
        bool expected = false;
        if (s.taken.load(std::memory_order_relaxed) ||
            !s.taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        std::memcpy(s.name, path.c_str(), path.size() + 1);
        s.gen.fetch_add(1);  // odd: valid
        slot_ = static_cast<int>((start + k) % kSlots);
        // Announced before looking at g_dying, which the handler sets before
        // looking at the creators: one of the two sees the other.
        static thread_local const pid_t self = thread_id();
        s.creator.store(self);
        if (g_dying.load()) {
            // The process is ending: create nothing.
            s.creator.store(0);
            for (;;) ::pause();
        }
        return;
    }
}

void TempRegistration::created(const std::string &path) const {
    if (g_dying.load()) {
        // The handler may have looked at the slots before this file existed;
        // other threads go on for a moment before the process ends.
        ::unlink(path.c_str());
        if (slot_ >= 0) g_slots[slot_].creator.store(0);
        for (;;) ::pause();
    }
    if (slot_ >= 0) g_slots[slot_].creator.store(0);
}

TempRegistration::~TempRegistration() {
    if (slot_ < 0) return;
    Slot &s = g_slots[slot_];
    // Also when the file could not be created and created() was not called.
    s.creator.store(0);
    s.gen.fetch_add(1, std::memory_order_release);  // even: gone
    s.taken.store(false, std::memory_order_release);
}

std::string temp_name_beside(const std::string &path) {
    static const std::string host = [] {
        char buf[256] = {0};
        if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return std::string("host");
        std::string h(buf);
        for (char &c : h)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
        return h;
    }();
    static std::atomic<unsigned long> counter{0};
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name += ".vantor-tmp.";
    name += host;
    name += '.';
    name += std::to_string(::getpid());
    name += ".w";
    name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return name;
}

}  // namespace vantor
