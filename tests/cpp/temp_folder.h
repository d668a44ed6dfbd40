// A folder under /tmp for tests that write files, removed with what it holds.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char tmpl[] = "/tmp/vantor-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    std::string operator/(const std::string &name) const { return (path / name).native(); }
};
