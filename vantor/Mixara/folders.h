// What the synthesizer may delete: the guards of its output folder, the rule
// for emptying it and its own temporary folder. Plain C++; paths are the
// bytes the OS uses.
#pragma once

#include "cleanup.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantor::mixara {

// Why deleting in `out` could lose a user's data. `file` names the input
// found inside, when that is the reason; `why` is empty when it is safe.
struct Hazard {
    std::string why;
    std::string file;
    explicit operator bool() const { return !why.empty(); }
};

// `out` is checked as named and with its links resolved, against the root,
// `home`, the working directory and its ancestors; each input file is
// checked as named, with its folder resolved and fully resolved, so an
// output folder that is an input folder of symbolic links is found too.
Hazard output_hazard(const std::string &out, const std::vector<std::string> &inputs, const std::string &home);

// The first input file that lies inside `dir` (checked as for
// output_hazard), or empty.
std::string input_inside(const std::string &dir, const std::vector<std::string> &inputs);

// True for the names vantor writes into an output folder: wave files (".wav"
// or `wave_suffix`), run records (manifest.csv, manifest-I-of-N.csv) and its
// hidden working files (".vantor-*": temporaries, journals, the render lock;
// "<name>.part-<pid>-<n>" of earlier writers).
bool is_own_file(const std::string &name, const std::string &wave_suffix);

// Empties `dir` of vantor's own files (regular files or links to anything;
// a link is removed, never its target). Everything else stays: the names of
// what stayed are returned, folders with a trailing "/", sorted. Throws
// WriteError naming the file that could not be removed. `poll` is called
// now and then and may throw to stop.
std::vector<std::string> clear_output(const std::string &dir, const std::string &wave_suffix,
                                      const std::function<void()> &poll);

// The names kept by clear_output as one line for a warning: up to `shown`
// of them, then ", and N more".
std::string name_list(const std::vector<std::string> &names, std::size_t shown);

// The background mode's temporary folder, in the working directory. vantor
// marks its own with a file holding the owner's process id, so that a folder
// of that name the user made is never deleted, and a leftover of a killed
// run is.
inline constexpr const char *kTempDir = "tmp_mixed";
inline constexpr const char *kTempMarker = ".vantor-tmp-owner";

enum class TempState {
    absent,
    ours_stale,  // ours, its process gone: safe to remove
    ours_live,   // ours, its process (another run) still running
    foreign,     // a folder vantor did not make
    link,        // a symbolic link
    not_dir,     // something other than a folder
};
TempState temp_state(const std::string &dir);

// Creates `dir` (one level, must not exist) with the marker in it. Throws
// OpenError/WriteError naming the folder.
void make_temp_dir(const std::string &dir);

// Removes `dir` with its content when it carries vantor's marker; returns
// false (and leaves it) otherwise. Never throws.
bool remove_temp_dir(const std::string &dir) noexcept;

// Why a run writing into `out` from `inputs` may not use the temporary
// folder `dir`: `out` lies inside it, it is not a folder vantor may use
// (see TempState), or a leftover of a killed run holds an input (`file`).
enum class TempRefusal { none, holds_output, not_dir, link, foreign, in_use, holds_input };
struct TempCheck {
    TempRefusal why = TempRefusal::none;
    std::string file;
};
TempCheck check_temp_dir(const std::string &dir, const std::string &out, const std::vector<std::string> &inputs);

// vantor's own temporary folder for the length of one call: a stale leftover
// is removed first, and the folder is removed on every way out, an error or
// Ctrl-C included, and by a SIGTERM that ends the process (cleanup.h).
// Throws Error (Fault::Os) naming the folder.
class TempDir {
public:
    explicit TempDir(std::string dir);
    ~TempDir() { remove_temp_dir(dir_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

private:
    std::string dir_;
    TermCleanup on_term_;
    std::optional<TempFolderRegistration> registered_;
};

}  // namespace vantor::mixara
