// vantor.Setora: the process-wide configuration record.
//
// Python API:
//   AuConfig(**values)          open record; class-level `waveform` and `device`
//   load_config(config_file_dir="CoreConfig.yaml") -> AuConfig
//   CoreConfig                  the record built once, at first import
#pragma once

#include <string>
#include <vector>

namespace vantor::setora {

// Every entry below the current working directory (at any depth, hidden
// folders included) whose relative path ends in components matching the
// '/'-separated wildcard `pattern` (*, ?, [set] per component). Symbolic
// links to folders are not followed, unreadable folders are skipped, and each
// folder is listed once. Paths are returned relative to the working directory.
std::vector<std::string> find_below_cwd(const std::string &pattern);

}  // namespace vantor::setora
