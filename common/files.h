// Folder and file helpers shared by the cores (beside walk.h, the folder
// walk). Plain C++, no Python.
#pragma once

#include <string>
#include <system_error>

namespace vantor {

// Folder helpers. Each returns an empty error_code on success.
std::error_code make_dirs(const std::string &path);
std::error_code make_dir(const std::string &path);  // one level, must not exist
bool is_dir(const std::string &path);               // symbolic links followed
bool is_symlink(const std::string &path);
bool has_entries(const std::string &dir);
std::error_code remove_tree(const std::string &dir);
std::error_code copy_file(const std::string &from, const std::string &to);
// The folder that is to hold the file `path`, with every missing ancestor
// (an existing folder is fine; a bare file name needs none). Throws
// WriteError naming the folder that could not be made.
void make_parent_folders(const std::string &path);
// The absolute path with links resolved; empty when it cannot be resolved.
std::string real_path(const std::string &path);

}  // namespace vantor
