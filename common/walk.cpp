#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace vantor {
namespace {

using OnEntry = std::function<void(const std::vector<std::string> &, const std::string &, EntryKind)>;

EntryKind kind_of(const struct stat &st) {
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    return EntryKind::other;
}

struct CloseDir {
    void operator()(DIR *d) const { closedir(d); }
};

struct Walk {
    const OnEntry &on_entry;
    const std::function<void()> &poll;
    std::string root;
    std::vector<std::string> rel;
    // The clock is read every kPollEvery entries and folders, poll called
    // once kPollPeriod has passed: cheap on a fast disk, prompt on a slow one.
    static constexpr unsigned kPollEvery = 64;
    static constexpr std::chrono::milliseconds kPollPeriod{50};
    unsigned steps = 0;
    std::chrono::steady_clock::time_point polled = std::chrono::steady_clock::now();

    void step() {
        if (!poll || ++steps % kPollEvery != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - polled < kPollPeriod) return;
        polled = now;
        poll();
    }

    std::string path_of(const std::string &name) const {
        std::string s = root;
        for (const auto &c : rel) s += "/" + c;
        return s + "/" + name;
    }

    // Lists the folder open as `fd` (taken over and closed here).
    void list(int fd) {
        std::unique_ptr<DIR, CloseDir> dir(fdopendir(fd));
        if (!dir) {
            close(fd);
            return;
        }
        DIR *d = dir.get();
        std::vector<std::string> subdirs;
        while (dirent *e = readdir(d)) {
            step();
            const char *n = e->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            std::string name(n);
            bool is_dir = e->d_type == DT_DIR;  // DT_DIR never means a symbolic link
            bool is_link = e->d_type == DT_LNK;
            EntryKind kind = e->d_type == DT_REG ? EntryKind::file : is_dir ? EntryKind::folder : EntryKind::other;
            struct stat st;
            if (e->d_type == DT_UNKNOWN) {
                const bool ok = fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0;
                is_dir = ok && S_ISDIR(st.st_mode);
                is_link = ok && S_ISLNK(st.st_mode);
                kind = ok ? kind_of(st) : EntryKind::other;
            }
            if (is_link)  // what it points at; dangling or looping links are "other"
                kind = fstatat(dirfd(d), n, &st, 0) == 0 ? kind_of(st) : EntryKind::other;
            on_entry(rel, name, kind);
            if (is_dir) subdirs.push_back(std::move(name));
        }
        dir.reset();  // before descending, so deep trees do not pile up open folders
        for (const auto &sub : subdirs) {
            step();
            int sfd = open(path_of(sub).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sfd < 0) continue;  // unreadable or vanished
            rel.push_back(sub);
            list(sfd);
            rel.pop_back();
        }
    }
};

}  // namespace

void walk_below(const std::string &root,
                const std::function<void(const std::vector<std::string> &, const std::string &)> &on_entry) {
    walk_below(root, OnEntry([&](const std::vector<std::string> &folders, const std::string &name, EntryKind) {
                   on_entry(folders, name);
               }));
}

void walk_below(const std::string &root, const OnEntry &on_entry, const std::function<void()> &poll) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    Walk w{on_entry, poll, root, {}};
    w.list(fd);
}

}  // namespace vantor
