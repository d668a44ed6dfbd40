#include "Wavora.h"

#include "walk.h"

#include <fnmatch.h>

namespace vantor::wavora {

std::vector<std::string> glob_below(const std::string &dir, const std::string &pattern) {
    std::vector<std::string> out;
    walk_below(dir, [&](const std::vector<std::string> &folders, const std::string &name) {
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) != 0) return;
        std::string rel;
        for (const auto &c : folders) rel += c + "/";
        out.push_back(rel + name);
    });
    return out;
}

}  // namespace vantor::wavora
