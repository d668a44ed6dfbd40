// Temporary files that must not outlive the process: the writers register the
// names they are filling, and a SIGTERM that would end the process removes
// them first.
#pragma once

#include <string>

namespace vantor {

// While any of these is alive (on any thread; they nest), SIGTERM runs a
// handler that removes the registered temporary files and then ends the
// process as the default action would. A handler installed before (a
// program's own, Python's) is called instead of ending the process, and the
// files are left to the unwinding that handler starts; an ignored SIGTERM
// stays ignored. Long calls hold one for their whole run so that single
// writes need no signal calls of their own.
class TermCleanup {
public:
    TermCleanup();
    ~TermCleanup();
    TermCleanup(const TermCleanup &) = delete;
    TermCleanup &operator=(const TermCleanup &) = delete;
};

// Registers `path` (a temporary file about to be created) for removal by the
// SIGTERM handler until this object ends. Best effort: when every slot is
// taken, or the name is too long to hold, the name is not registered.
class TempRegistration {
public:
    explicit TempRegistration(const std::string &path);
    ~TempRegistration();
    // Call once the file exists: when a SIGTERM is ending the process, the
    // file is removed here and the calling thread waits for the end.
    void created(const std::string &path) const;
    TempRegistration(const TempRegistration &) = delete;
    TempRegistration &operator=(const TempRegistration &) = delete;

private:
    int slot_ = -1;
};

// Registers the folder `dir` (an absolute path; a folder of files the caller
// made) for removal by the SIGTERM handler until this object ends: its files
// first, then the file named `last` (a marker saying whose folder it is), then
// the folder itself. Should anything stay, the marker stays with it, so the
// folder is still known as the caller's. Best effort, like TempRegistration.
class TempFolderRegistration {
public:
    TempFolderRegistration(const std::string &dir, const std::string &last);
    ~TempFolderRegistration();
    TempFolderRegistration(const TempFolderRegistration &) = delete;
    TempFolderRegistration &operator=(const TempFolderRegistration &) = delete;

private:
    int slot_ = -1;
};

// A short temporary name in the folder of `path`, so that final names close
// to the file system's limit still have room beside them:
// "<folder>/.vantor-tmp.<host>.<pid>.w<n>", the host without dots, so that a
// later run can tell a dead process's leftovers (host and pid) from live ones.
std::string temp_name_beside(const std::string &path);

}  // namespace vantor
