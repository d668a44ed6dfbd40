/*
 * Finds entries below a folder whose own name matches a glob, and splits them into regular files
 * and everything else as paths relative to that folder. ListFileChain keeps a stack of device and
 * inode ids with their names, filled by paired enter and leave calls, so cycle can spot a list
 * file that names one already open.
 */
#include "Wavora.h"

#include "walk.h"

#include <fnmatch.h>

namespace vantor::wavora {

Found glob_below(const std::string &dir, const std::string &pattern, const std::function<void()> &poll) {
    Found out;
    walk_below(
        dir,
        [&](const std::vector<std::string> &folders, const std::string &name, EntryKind kind) {
            // FNM_NOESCAPE makes a backslash match itself. Only the entry's own name is tested,
            // not its folder path.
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

std::optional<std::string> ListFileChain::cycle(const std::string &name, dev_t dev, ino_t ino) const {
    const auto id = std::make_pair(dev, ino);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i] != id) continue;
        std::string msg = "list files name each other in a cycle: ";
        // The message runs from the repeated file to the newest, then the new name, e.g. a -> b ->
        // a.
        for (std::size_t j = i; j < names_.size(); ++j) msg += names_[j] + " -> ";
        return msg + name;
    }
    return std::nullopt;
}

void ListFileChain::enter(const std::string &name, dev_t dev, ino_t ino) {
    ids_.emplace_back(dev, ino);
    names_.push_back(name);
}

void ListFileChain::leave() {
    // Undoes the latest enter, keeping ids_ and names_ the same length.
    ids_.pop_back();
    names_.pop_back();
}

}  // namespace vantor::wavora
