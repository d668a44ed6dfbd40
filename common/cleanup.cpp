#include "cleanup.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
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

// Registered folders: few at a time (one per running call that has one).
constexpr int kFolderSlots = 16;
constexpr std::size_t kLastBytes = 256;

struct FolderSlot {
    std::atomic<bool> taken{false};
    std::atomic<unsigned> gen{0};
    char dir[kNameBytes];
    char last[kLastBytes];
};

FolderSlot g_folders[kFolderSlots];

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

// Copies `from` into `to` (`cap` bytes) and returns whether the slot's
// generation stayed `g` meanwhile, i.e. whether the copy is whole.
template <class S>
bool copy_stable(const S &s, const char *from, char *to, std::size_t cap, unsigned g) {
    std::size_t i = 0;
    for (; i + 1 < cap && from[i]; ++i) to[i] = from[i];
    to[i] = 0;
    std::atomic_thread_fence(std::memory_order_acquire);
    return s.gen.load(std::memory_order_relaxed) == g;
}

bool is_dots(const char *n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Unlinks every entry of the folder open as `fd` but `last`. Returns how
// many went, and in `left` how many could not. Only system calls: this runs
// inside the signal handler.
int unlink_entries(int fd, const char *last, int &left) {
    int removed = 0;
    left = 0;
    alignas(8) char buf[8192];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto *e = reinterpret_cast<const struct dirent64 *>(buf + off);
            off += e->d_reclen;
            if (is_dots(e->d_name) || std::strcmp(e->d_name, last) == 0) continue;
            if (::unlinkat(fd, e->d_name, 0) == 0)
                ++removed;
            else
                ++left;
        }
    }
    return removed;
}

void remove_registered_folders() {
    for (FolderSlot &s : g_folders) {
        const unsigned g = s.gen.load(std::memory_order_acquire);
        if (!(g & 1u)) continue;
        char dir[kNameBytes], last[kLastBytes];
        if (!copy_stable(s, s.dir, dir, kNameBytes, g) || !copy_stable(s, s.last, last, kLastBytes, g)) continue;
        const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Removing entries while listing may hide others from the listing:
        // passes repeat until one finds nothing to remove.
        int left = 0;
        for (int pass = 0; pass < 8 && unlink_entries(fd, last, left) > 0; ++pass) {}
        // The marker goes only with the folder: what could not be removed
        // stays in a folder still known as ours.
        if (left == 0 && ::unlinkat(fd, last, 0) == 0) ::rmdir(dir);
        ::close(fd);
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
    remove_registered_folders();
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

TempFolderRegistration::TempFolderRegistration(const std::string &dir, const std::string &last) {
    if (dir.size() >= kNameBytes || last.size() >= kLastBytes || dir.empty() || dir[0] != '/') return;
    for (int k = 0; k < kFolderSlots; ++k) {
        FolderSlot &s = g_folders[k];
        bool expected = false;
        if (s.taken.load(std::memory_order_relaxed) ||
            !s.taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        std::memcpy(s.dir, dir.c_str(), dir.size() + 1);
        std::memcpy(s.last, last.c_str(), last.size() + 1);
        s.gen.fetch_add(1);  // odd: valid
        slot_ = k;
        return;
    }
}

TempFolderRegistration::~TempFolderRegistration() {
    if (slot_ < 0) return;
    FolderSlot &s = g_folders[slot_];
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
