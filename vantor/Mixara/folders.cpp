// What the synthesizer may delete (see folders.h).
#include "folders.h"

#include "Mixara.h"
#include "audio_io.h"
#include "errors.h"
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace vantor::mixara {

namespace fs = std::filesystem;

namespace {

std::string strip_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The path made absolute and normalised without touching the disk.
std::string lexical(const std::string &p) {
    // Any failure to make the path absolute yields an empty string, and inside() never treats an
    // empty string as containing or contained.
    std::error_code ec;
    fs::path a = fs::absolute(fs::path(p), ec);
    if (ec) return {};
    return strip_slashes(a.lexically_normal().native());
}

// Strict containment: the path must be longer than the folder and have a '/' right after it, so
// "/data2/x" is not inside "/data", and a folder is not inside itself. For the root, any absolute
// path other than "/" counts.
bool inside(const std::string &path, const std::string &dir) {
    if (path.empty() || dir.empty()) return false;
    if (dir == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// An input file as named, with its folder resolved (the file itself may be
// a link into another folder) and fully resolved.
std::vector<std::string> file_forms(const std::string &f) {
    // The fully resolved form is pushed last because input_inside hands forms.back() to
    // below_folder. The middle form is left out when resolving the folder gives an empty string.
    std::vector<std::string> forms;
    forms.push_back(lexical(f));
    const fs::path p(f);
    const std::string parent = real_path(p.has_parent_path() ? p.parent_path().native() : std::string("."));
    if (!parent.empty()) forms.push_back(strip_slashes(parent + "/" + p.filename().native()));
    forms.push_back(real_path(f));
    return forms;
}

std::vector<std::string> dir_forms(const std::string &d) {
    // forms[0] is always present, even if empty; the resolved form is added only when it is
    // non-empty and differs, so callers never compare the same string twice.
    std::vector<std::string> forms{lexical(d)};
    const std::string r = real_path(d);
    if (!r.empty() && r != forms[0]) forms.push_back(r);
    return forms;
}

// Whether the fully resolved path `real` lies below the folder `dir`, by
// the device and inode of each folder above it. `known` remembers the
// folders already looked at: inputs mostly share a few.
bool below_folder(const struct stat &dir, std::string real, std::unordered_map<std::string, bool> &known) {
    // Only absolute resolutions are walked; an empty one, from a failed resolve, answers false.
    if (real.empty() || real[0] != '/') return false;
    std::vector<std::string> seen;
    bool below = false;
    // The walk climbs the parents only, never stat-ing `real` itself: "/a/b/c" checks "/a/b", then
    // "/a", then "/".
    while (real != "/") {
        const std::size_t slash = real.find_last_of('/');
        real = slash == 0 ? std::string("/") : real.substr(0, slash);
        // A folder already answered ends the walk with its answer, so inputs sharing a folder cost
        // one stat chain.
        if (auto it = known.find(real); it != known.end()) {
            below = it->second;
            break;
        }
        seen.push_back(real);
        struct stat st;
        if (::stat(real.c_str(), &st) == 0 && st.st_dev == dir.st_dev && st.st_ino == dir.st_ino) {
            below = true;
            break;
        }
    }
    // Every folder looked at lies below `dir` (or is it) exactly when the
    // answer is yes: they are the answer's folder and those under it.
    for (const std::string &f : seen) known.emplace(f, below);
    return below;
}

// An empty range is not a number, so "manifest--of-3" is rejected.
bool all_digits(const std::string &s, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool ends_with(const std::string &s, const std::string &tail) {
    // `s` must be strictly longer than the tail, so a name that is only ".wav" does not match, and
    // an empty wave_suffix matches nothing.
    return !tail.empty() && s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "manifest", or "manifest-I-of-N".
bool is_manifest_stem(const std::string &stem) {
    if (stem == "manifest") return true;
    if (stem.rfind("manifest-", 0) != 0) return false;
    // 9 is the length of "manifest-". For "manifest-2-of-8", `of` is 10, the digits 9..10 are "2"
    // and 14..end are "8".
    const std::size_t of = stem.find("-of-", 9);
    return of != std::string::npos && all_digits(stem, 9, of) && all_digits(stem, of + 4, stem.size());
}

// "<name>.part-<pid>-<n>", the name earlier writers used.
bool is_old_part(const std::string &name) {
    // The last ".part-" is used, and one at position 0 is rejected so the name has a stem. For
    // "a.wav.part-123-4", `at` is 5, the pid is "123" and the count is "4".
    const std::size_t at = name.rfind(".part-");
    if (at == std::string::npos || at == 0) return false;
    const std::size_t dash = name.find('-', at + 6);
    return dash != std::string::npos && all_digits(name, at + 6, dash) && all_digits(name, dash + 1, name.size());
}

bool pid_alive(long pid) {
    if (pid <= 0) return false;
    // Signal 0 only probes; EPERM means the process exists under another user, so it still counts
    // as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string host_name() {
    char buf[256] = {0};
    // One byte is held back and the buffer starts zeroed, so the name stays terminated even when
    // truncated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "?";
    return buf;
}

}  // namespace

std::string input_inside(const std::string &dir, const std::vector<std::string> &inputs) {
    const std::vector<std::string> dirs = dir_forms(dir);
    // A folder reached by a name no path comparison can tie to it (a bind
    // mount, a case-insensitive file system) is still the same device and
    // inode.
    struct stat here;
    // The inode fallback is used only when `dir` exists as a folder; otherwise only the string
    // comparisons apply.
    const bool by_inode = ::stat(dir.c_str(), &here) == 0 && S_ISDIR(here.st_mode);
    std::unordered_map<std::string, bool> known;
    for (const std::string &f : inputs) {
        const std::vector<std::string> forms = file_forms(f);
        for (const std::string &form : forms)
            for (const std::string &d : dirs)
                if (inside(form, d)) return f;
        // The input is reported as the caller named it, not in a resolved form.
        if (by_inode && below_folder(here, forms.back(), known)) return f;
    }
    return {};
}

Hazard output_hazard(const std::string &out, const std::vector<std::string> &inputs, const std::string &home) {
    const std::string named = strip_slashes(out);
    // A link is refused before anything is resolved, since its other forms would be those of the
    // target.
    if (is_symlink(named)) return {"it is a symbolic link; point noisyPath at a real folder", {}};
    const std::vector<std::string> outs = dir_forms(named);
    const std::vector<std::string> homes = home.empty() ? std::vector<std::string>{} : dir_forms(home);
    const std::string cwd = real_path(".");
    for (const std::string &o : outs) {
        if (o == "/") return {"it is the file-system root", {}};
        if (std::find(homes.begin(), homes.end(), o) != homes.end()) return {"it is the home folder", {}};
        // Both the named and the resolved output folder must avoid equalling, or lying above, the
        // resolved working directory.
        if (cwd == o || inside(cwd, o)) return {"it is the working directory or one of its ancestors", {}};
    }
    const std::string hit = input_inside(named, inputs);
    if (!hit.empty()) return {"it holds the input file", hit};
    return {};
}

bool is_own_file(const std::string &name, const std::string &wave_suffix) {
    if (ends_with(name, ".wav") || ends_with(name, wave_suffix)) return true;
    if (name.rfind(".vantor-", 0) == 0) return true;  // temporaries, run journals, the render lock
    if (is_old_part(name)) return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    // The extension starts at the last dot, so "manifest-1-of-2.csv" splits into the stem
    // "manifest-1-of-2" and ".csv".
    const std::string ext = name.substr(dot);
    return ext == ".csv" && is_manifest_stem(name.substr(0, dot));
}

std::vector<std::string> clear_output(const std::string &dir, const std::string &wave_suffix,
                                      const std::function<void()> &poll) {
    std::vector<std::string> kept;
    DIR *d = ::opendir(dir.c_str());
    if (!d) throw OpenError(dir, errno);
    // All names are read before anything is unlinked, so deleting never disturbs the readdir walk.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    std::size_t seen = 0;
    for (const std::string &name : names) {
        // `poll` runs once per 256 entries. An exception from it leaves the folder partly cleared.
        if (++seen % 256 == 0) poll();
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat classifies a link as a link, so only the link is unlinked and its target is never
        // followed.
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        const bool file_or_link = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
        if (file_or_link && is_own_file(name, wave_suffix)) {
            // A file that vanished between lstat and unlink is not an error.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw WriteError("Cannot remove '" + path + "': " + std::strerror(errno));
        } else {
            // Anything not removed is reported, including sockets, pipes and own-named folders.
            kept.push_back(S_ISDIR(st.st_mode) ? name + "/" : name);
        }
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

TempState temp_state(const std::string &dir) {
    struct stat st;
    // lstat makes a link named `dir` come back as `link` before anything is followed into it.
    if (::lstat(dir.c_str(), &st) != 0) return TempState::absent;
    if (S_ISLNK(st.st_mode)) return TempState::link;
    if (!S_ISDIR(st.st_mode)) return TempState::not_dir;
    FILE *f = std::fopen((dir + "/" + kTempMarker).c_str(), "r");
    if (!f) return TempState::foreign;
    char host[256] = {0};
    long pid = 0;
    // The marker must hold a host name and a pid, as make_temp_dir writes them; anything else
    // makes the folder foreign.
    const int got = std::fscanf(f, "%255s %ld", host, &pid);
    std::fclose(f);
    if (got != 2) return TempState::foreign;
    // A run on another machine sharing this folder cannot be asked: it
    // counts as running.
    if (host_name() != host || pid_alive(pid)) return TempState::ours_live;
    return TempState::ours_stale;
}

void make_temp_dir(const std::string &dir) {
    if (std::error_code ec = make_dir(dir)) throw OpenError(dir, ec.value());
    const std::string marker = dir + "/" + kTempMarker;
    FILE *f = std::fopen(marker.c_str(), "w");
    // A failing fclose counts as a failed write, since buffered bytes may not have reached the
    // file.
    bool ok = f && std::fprintf(f, "%s %ld\n", host_name().c_str(), static_cast<long>(::getpid())) > 0;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
        // errno is saved before the cleanup calls, which may overwrite it.
        const int err = errno;
        ::unlink(marker.c_str());
        ::rmdir(dir.c_str());
        throw WriteError("Cannot write '" + marker + "': " + std::strerror(err));
    }
}

bool remove_temp_dir(const std::string &dir) noexcept {
    struct stat st;
    // Both checks answer false quietly, which keeps the destructor's call noexcept; a link or a
    // folder without the marker is left alone.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::access((dir + "/" + kTempMarker).c_str(), F_OK) != 0) return false;
    return !remove_tree(dir);
}

std::string name_list(const std::vector<std::string> &names, std::size_t shown) {
    std::string line;
    // For {a, b, c, d} with shown 2, this gives "a, b, and 2 more".
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) line += (i ? ", " : "") + names[i];
    if (names.size() > shown) line += ", and " + std::to_string(names.size() - shown) + " more";
    return line;
}

TempCheck check_temp_dir(const std::string &dir, const std::string &out, const std::vector<std::string> &inputs) {
    std::error_code ec1, ec2, ec3, ec4;
    // weakly_canonical resolves the existing prefix, so an output folder not yet created is still
    // compared. Any error skips this check.
    const fs::path tmp = fs::weakly_canonical(fs::absolute(fs::path(dir), ec1), ec2);
    const fs::path o = fs::weakly_canonical(fs::absolute(fs::path(out), ec3), ec4);
    if (!ec1 && !ec2 && !ec3 && !ec4) {
        const fs::path rel = o.lexically_relative(tmp);
        // A non-empty relative path not starting with ".." means `out` is `dir` itself ("."), or
        // below it, e.g. "x" for tmp_mixed/x.
        if (!rel.empty() && *rel.begin() != "..") return {TempRefusal::holds_output, {}};
    }
    switch (temp_state(dir)) {
        // An absent folder has nothing to delete, so it needs no input check.
        case TempState::absent: return {};
        case TempState::not_dir: return {TempRefusal::not_dir, {}};
        case TempState::link: return {TempRefusal::link, {}};
        case TempState::foreign: return {TempRefusal::foreign, {}};
        case TempState::ours_live: return {TempRefusal::in_use, {}};
        case TempState::ours_stale: break;
    }
    // Only a stale leftover reaches this point, because only it will be deleted.
    std::string hit = input_inside(dir, inputs);
    if (!hit.empty()) return {TempRefusal::holds_input, std::move(hit)};
    return {};
}

TempDir::TempDir(std::string dir) : dir_(std::move(dir)) {
    // A stale leftover that cannot be removed ends construction, rather than building on top of
    // it.
    if (temp_state(dir_) == TempState::ours_stale && !remove_temp_dir(dir_))
        throw Error(Fault::Os, dir_, ENOTEMPTY, dir_);
    try {
        make_temp_dir(dir_);
    } catch (const OpenError &e) {
        throw Error(Fault::Os, dir_, e.err, dir_);
    }
    // The real path is taken after the folder exists, since resolving needs it on disk.
    registered_.emplace(real_path(dir_), kTempMarker);
}

}  // namespace vantor::mixara
