// Walking a folder tree the way a recursive glob does.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vantor {

// What an entry is, symbolic links followed: a regular file, a folder, or
// anything else (a FIFO, a socket, a device, a dangling or looping link).
enum class EntryKind { file, folder, other };

// Calls on_entry(folders, name) for every entry below `root` (not `root`
// itself), where `folders` are the path components from `root` to the entry's
// folder. A folder's own entries come first, in listing order, then each
// subfolder's, depth first in listing order. Every folder is listed once;
// symbolic links to folders are reported but not descended into; folders that
// cannot be read are skipped quietly. Entries of any kind are reported.
void walk_below(const std::string &root,
                const std::function<void(const std::vector<std::string> &, const std::string &)> &on_entry);

// As above, with each entry's kind (one stat for links and for entries whose
// kind the listing does not give). `poll`, when given, is called about every
// 50 ms of walking and may throw to end the walk (Ctrl-C on a large tree);
// nothing stays open after that.
void walk_below(const std::string &root,
                const std::function<void(const std::vector<std::string> &, const std::string &, EntryKind)> &on_entry,
                const std::function<void()> &poll = {});

}  // namespace vantor
