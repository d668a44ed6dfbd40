/*
 * Finds the entries below the working directory whose path ends in components that match a
 * slash-separated wildcard pattern. The pattern is split into its components first. walk_below
 * then hands each entry to a callback along with the folders leading to it. That callback matches
 * the last component against the entry's name and each earlier component against the folders
 * nearest the entry. Matching paths are collected, relative to the working directory, in the order
 * the walk visits them.
 */
#include "Setora.h"

#include "walk.h"

#include <fnmatch.h>

#include <stdexcept>

namespace vantor::setora {
namespace {

// Empty and "." components are dropped, so "a//./b/" gives {"a", "b"}. Running the loop up to
// start == size still takes in the final segment.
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

// Python's fnmatch wildcards: '*' also matches a leading dot, and a backslash
// is an ordinary character.
bool wild(const std::string &pattern, const std::string &text) {
    return fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0;
}

}  // namespace

std::vector<std::string> find_below_cwd(const std::string &pattern) {
    if (!pattern.empty() && pattern[0] == '/')
        throw std::invalid_argument("Non-relative patterns are unsupported: " + pattern);
    const std::vector<std::string> parts = split_components(pattern);
    if (parts.empty()) throw std::invalid_argument("Unacceptable pattern: '" + pattern + "'");

    std::vector<std::string> found;
    const std::size_t k = parts.size();
    walk_below(".", [&](const std::vector<std::string> &folders, const std::string &name) {
        // The last component names the entry, the ones before it its folders.
        if (folders.size() + 1 < k || !wild(parts[k - 1], name)) return;
        for (std::size_t j = 1; j < k; ++j)
            if (!wild(parts[k - 1 - j], folders[folders.size() - j])) return;
        std::string rel;
        for (const auto &c : folders) rel += c + "/";
        found.push_back(rel + name);
    });
    return found;
}

}  // namespace vantor::setora
