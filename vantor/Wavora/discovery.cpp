#include "Wavora.h"

#include "walk.h"

#include <fnmatch.h>

namespace vantor::wavora {

Found glob_below(const std::string &dir, const std::string &pattern, const std::function<void()> &poll) {
    Found out;
    walk_below(
        dir,
        [&](const std::vector<std::string> &folders, const std::string &name, EntryKind kind) {
            if (fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) != 0) return;
            std::string rel;
            for (const auto &c : folders) rel += c + "/";
            // Only regular files hold waves: a FIFO would hang its reader, and a
            // folder or a dangling link cannot be read at all.
            (kind == EntryKind::file ? out.files : out.others).push_back(rel + name);
        },
        poll);
    return out;
}

}  // namespace vantor::wavora
