#include "Wavora.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::wavora {
namespace {

void glob_walk(const std::string &root, const std::string &rel, const std::string &pattern,
               std::vector<std::string> &out) {
    const std::string here = rel.empty() ? root : root + "/" + rel;
    int fd = open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) return;  // unreadable: skipped
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    std::vector<std::string> subdirs;
    while (dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        std::string child = rel.empty() ? std::string(n) : rel + "/" + n;
        if (fnmatch(pattern.c_str(), n, FNM_NOESCAPE) == 0) out.push_back(child);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) subdirs.push_back(std::move(child));
    }
    closedir(d);
    for (const auto &sub : subdirs) glob_walk(root, sub, pattern, out);
}

}  // namespace

std::vector<std::string> glob_below(const std::string &dir, const std::string &pattern) {
    std::vector<std::string> out;
    glob_walk(dir, "", pattern, out);
    return out;
}

}  // namespace vantor::wavora
