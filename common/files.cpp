// Folder and file helpers for the cores: plain POSIX and std::filesystem.
#include "files.h"

#include "audio_io.h"
#include "cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vantor {

namespace fs = std::filesystem;

std::error_code make_dirs(const std::string &path) {
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    // Another job may have made it meanwhile; only a real folder counts.
    if (ec && is_dir(path)) ec.clear();
    struct stat st;
    if (!is_dir(path) && ::stat(path.c_str(), &st) == 0) ec = std::make_error_code(std::errc::file_exists);
    return ec;
}

void make_parent_folders(const std::string &path) {
    const fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw WriteError("Cannot create the folder '" + parent.string() + "': " + ec.message());
}

std::error_code make_dir(const std::string &path) {
    if (::mkdir(path.c_str(), 0777) != 0) return {errno, std::generic_category()};
    return {};
}

bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool has_entries(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return true;  // unreadable: treat as occupied, the caller's next step reports why
    bool any = false;
    while (dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        any = true;
        break;
    }
    ::closedir(d);
    return any;
}

std::error_code remove_tree(const std::string &dir) {
    std::error_code ec;
    fs::remove_all(fs::path(dir), ec);
    return ec;
}

std::error_code copy_file(const std::string &from, const std::string &to) {
    // Copied under a temporary name and renamed into place, like the wave
    // writer, so a reader never sees half a copy.
    TermCleanup on_term;
    const std::string tmp = temp_name_beside(to);
    TempRegistration registered(tmp);
    std::error_code ec;
    fs::copy_file(fs::path(from), fs::path(tmp), fs::copy_options::overwrite_existing, ec);
    registered.created(tmp);
    if (!ec) fs::rename(fs::path(tmp), fs::path(to), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(fs::path(tmp), ignored);
    }
    return ec;
}

std::string real_path(const std::string &path) {
    char *r = ::realpath(path.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    std::free(r);
    return out;
}

}  // namespace vantor
