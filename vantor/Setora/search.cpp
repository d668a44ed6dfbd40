#include "Setora.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace vantor::setora {
namespace {

std::vector<std::string> split_components(const std::string &pattern) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t slash = pattern.find('/', start);
        if (slash == std::string::npos) slash = pattern.size();
        std::string part = pattern.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

struct Walker {
    std::vector<std::string> pattern;   // components, last one matches the entry's name
    std::vector<std::string> rel;       // components of the folder being listed
    std::vector<std::string> found;

    bool matches(const std::string &name) const {
        // Same wildcards as Python's fnmatch: '*' also matches a leading dot,
        // backslash is an ordinary character.
        const std::size_t k = pattern.size();
        if (rel.size() + 1 < k) return false;
        if (fnmatch(pattern[k - 1].c_str(), name.c_str(), FNM_NOESCAPE) != 0) return false;
        for (std::size_t j = 1; j < k; ++j) {
            const std::string &comp = rel[rel.size() - j];
            if (fnmatch(pattern[k - 1 - j].c_str(), comp.c_str(), FNM_NOESCAPE) != 0) return false;
        }
        return true;
    }

    std::string joined(const std::string &name) const {
        std::string s;
        for (const auto &c : rel) {
            s += c;
            s += '/';
        }
        return s + name;
    }

    // Lists the folder open as `fd` (taken over and closed here).
    void walk(int fd) {
        DIR *d = fdopendir(fd);
        if (!d) {
            close(fd);
            return;
        }
        std::vector<std::string> subdirs;
        while (dirent *e = readdir(d)) {
            const char *n = e->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            std::string name(n);
            if (matches(name)) found.push_back(joined(name));
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) subdirs.push_back(std::move(name));  // DT_DIR never means a symlink
        }
        closedir(d);  // before descending, so deep trees do not pile up open folders
        for (const auto &sub : subdirs) {
            int sfd = open(joined(sub).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sfd < 0) continue;  // unreadable or vanished: skipped quietly
            rel.push_back(sub);
            walk(sfd);
            rel.pop_back();
        }
    }
};

}  // namespace

std::vector<std::string> find_below_cwd(const std::string &pattern) {
    if (!pattern.empty() && pattern[0] == '/')
        throw std::invalid_argument("Non-relative patterns are unsupported: " + pattern);
    Walker w;
    w.pattern = split_components(pattern);
    if (w.pattern.empty()) throw std::invalid_argument("Unacceptable pattern: '" + pattern + "'");
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    w.walk(fd);
    return std::move(w.found);
}

}  // namespace vantor::setora
