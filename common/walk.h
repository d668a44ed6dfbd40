// Walking a folder tree the way a recursive glob does.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vantor {

// Calls on_entry(folders, name) for every entry below `root` (not `root`
// itself), where `folders` are the path components from `root` to the entry's
// folder. A folder's own entries come first, in listing order, then each
// subfolder's, depth first in listing order. Every folder is listed once;
// symbolic links to folders are reported but not descended into; folders that
// cannot be read are skipped quietly. Entries of any kind are reported.
void walk_below(const std::string &root,
                const std::function<void(const std::vector<std::string> &, const std::string &)> &on_entry);

}  // namespace vantor
