// Reading and writing files: non-files refused without waiting, temporary
// names, and their removal on SIGTERM.
#include "temp_folder.h"
#include <doctest/doctest.h>

#include "Wavora.h"
#include "audio_io.h"
#include "cleanup.h"
#include "files.h"
#include "walk.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;
namespace fs = std::filesystem;

namespace {

using TempDir = TempFolder;

// access with F_OK tests existence only, and because it follows links, a dangling symlink counts
// as absent.
bool exists(const std::string &p) { return ::access(p.c_str(), F_OK) == 0; }

}  // namespace

TEST_CASE("the reader refuses what is not a regular file, without waiting on it") {
    TempDir d;
    ::mkfifo((d / "pipe.wav").c_str(), 0600);
    fs::create_directory(d / "folder.wav");
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path instead of writing past it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (d / "sock.wav").c_str());
    ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // The link points at a file that is never made, so opening through it fails.
    fs::create_symlink(d / "nowhere.wav", d / "dangling.wav");

    struct Case {
        const char *name;
        const char *message;
        int err;  // the errno of an OpenError, 0 for a DecodeError
    };
    // Each case holds the expected outcome. A pipe and /dev/zero are refused by the decoder with a
    // message naming their kind, so the read does not block on them. A folder, a socket and a
    // dangling link fail at open with their errno; POSIX gives ENXIO when a socket is opened.
    for (const Case &c :
         {Case{"pipe.wav", "not a regular file (a named pipe)", 0}, Case{"folder.wav", "Is a directory", EISDIR},
          Case{"sock.wav", "", ENXIO}, Case{"dangling.wav", "No such file or directory", ENOENT},
          Case{"/dev/zero", "not a regular file (a character device)", 0}}) {
        CAPTURE(c.name);
        // Names that start with '/' are used as given, and the rest are placed in the temporary
        // folder.
        const std::string path = c.name[0] == '/' ? std::string(c.name) : d / c.name;
        try {
            read_wave(path);
            // This is reached only if read_wave returns, which none of these cases should allow.
            FAIL("read");
        } catch (const OpenError &e) {
            CHECK(e.err == c.err);
            // The open error's message must contain the full path it tried.
            CHECK(std::string(e.what()).find(path) != std::string::npos);
        } catch (const DecodeError &e) {
            CHECK(c.err == 0);
            // The decode error's message is matched whole: prefix, path and kind.
            CHECK(std::string(e.what()) == "Error opening '" + path + "': " + c.message);
        }
    }
    ::close(s);
}

TEST_CASE("written files: short temporary names, long final names, nothing left on failure") {
    TempDir d;
    // A final name of 250 characters plus a prefix could pass the usual 255-byte name limit, so
    // the temporary name must stay short while keeping the same folder.
    const std::string tmp = temp_name_beside(d / std::string(250, 'x'));
    CHECK(tmp.rfind((d.path / ".vantor-tmp.").native(), 0) == 0);
    CHECK(fs::path(tmp).filename().native().size() < 100);
    // A bare name gets a bare temporary name, in the working folder.
    CHECK(temp_name_beside("plain.wav").rfind(".vantor-tmp.", 0) == 0);

    const std::vector<int16_t> pcm{1, -2, 3};
    // Final names of 243 and 255 characters must still be written; the longer one sits right at
    // the usual name limit.
    for (std::size_t len : {243u, 255u}) {
        const std::string name = d / (std::string(len - 4, 'a') + ".wav");
        write_wav16(name, pcm.data(), pcm.size(), 1, 8000);
        // Three 16-bit samples add 6 bytes after the header.
        CHECK(fs::file_size(name) == kWavHeaderBytes + 6);
        const Wave w = read_wave(name);
        CHECK(w.samples.size() == 3);
        // The sample -2 is read back as exactly -2/32768.
        CHECK(w.samples[1] == -2.0f / 32768.0f);
        fs::remove(name);
    }
    try {
        write_wav16(d / "missing/x.wav", pcm.data(), pcm.size(), 1, 8000);
        FAIL("written");
    } catch (const WriteError &e) {
        // The missing parent folder makes the write fail, and errno_code carries ENOENT.
        CHECK(e.errno_code == ENOENT);
    }
    // The failed write leaves no temporary file behind.
    CHECK(fs::is_empty(d.path));
}

TEST_CASE("the 16-bit header, and a file that holds it whole") {
    // 3 mono frames at 8 kHz: RIFF size 36 + 6, byte rate 16000, align 2, data 6.
    // clang-format off
    const unsigned char expected[kWavHeaderBytes] = {
        'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E',
        'f', 'm', 't', ' ', 16, 0, 0, 0,
        1, 0,              // PCM
        1, 0,              // channels
        0x40, 0x1f, 0, 0,  // 8000 Hz
        0x80, 0x3e, 0, 0,  // 16000 bytes a second
        2, 0, 16, 0,       // block align, bits
        'd', 'a', 't', 'a', 6, 0, 0, 0};
    // clang-format on
    const auto h = wav16_header(3, 1, 8000);
    // The header is compared with the table byte for byte.
    CHECK(std::equal(h.begin(), h.end(), expected));
    // Byte 32 is the low byte of the block align: 2 channels × 2 bytes = 4.
    CHECK(wav16_header(3, 2, 8000)[32] == 4);  // block align of two channels

    TempDir d;
    const std::vector<int16_t> pcm{1, -2, 3};
    const std::string name = d / "x.wav";
    write_wav16(name, pcm.data(), pcm.size(), 1, 8000);
    // The check passes only when the file matches the given frames, channels and rate.
    CHECK(is_whole_wav16(name, 3, 1, 8000));
    CHECK_FALSE(is_whole_wav16(name, 2, 1, 8000));   // another length
    CHECK_FALSE(is_whole_wav16(name, 3, 1, 16000));  // another rate
    CHECK_FALSE(is_whole_wav16(name, 3, 2, 8000));
    // A negative frame count matches no file.
    CHECK_FALSE(is_whole_wav16(name, -1, 1, 8000));
    // A missing file gives false instead of throwing.
    CHECK_FALSE(is_whole_wav16(d / "missing.wav", 3, 1, 8000));
    // The same size with one header byte changed.
    {
        int fd = ::open(name.c_str(), O_WRONLY);
        REQUIRE(fd >= 0);
        // Offset 0 is the 'R' of "RIFF", so the size stays the same while the header no longer
        // matches.
        CHECK(::pwrite(fd, "X", 1, 0) == 1);
        ::close(fd);
    }
    CHECK_FALSE(is_whole_wav16(name, 3, 1, 8000));
    // Cut short: the header says more than the file holds.
    write_wav16(name, pcm.data(), pcm.size(), 1, 8000);
    // The header plus 4 bytes holds only two of the three samples the header claims.
    fs::resize_file(name, kWavHeaderBytes + 4);
    CHECK_FALSE(is_whole_wav16(name, 3, 1, 8000));
    // A FIFO is not waited on.
    REQUIRE(::mkfifo((d / "fifo.wav").c_str(), 0600) == 0);
    // Opening a FIFO for reading blocks while it has no writer, so returning here shows the check
    // does not wait on it.
    CHECK_FALSE(is_whole_wav16(d / "fifo.wav", 0, 1, 8000));
}

namespace {

// Runs `body` in a child and returns its wait status.
template <class F>
int in_child(F body) {
    // Pending stdio output is flushed before fork so that no buffered text is written twice, once
    // by each process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit skips atexit handlers and static destructors, so the child does not run the
        // parent's teardown.
        _exit(0);
    }
    int status = 0;
    // The status is left for the caller to decode with WIFEXITED or WIFSIGNALED.
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST_CASE("SIGTERM removes the registered temporary files, then ends the process") {
    TempDir d;
    const std::string held = d / "held", released = d / "released", outside = d / "outside";
    struct Case {
        const char *name;
        void (*before)();
        bool dies;
        bool removed;
    };
    // Under the default action the process dies by SIGTERM after the cleanup. A handler set
    // earlier runs instead and calls _exit, which skips the destructors. SIG_IGN lets the child
    // run on to _exit(0).
    const Case cases[] = {
        {"default action", [] { ::signal(SIGTERM, SIG_DFL); }, true, true},
        // A program's own handler runs instead; its unwinding cleans up.
        {"own handler", [] { ::signal(SIGTERM, [](int) { _exit(7); }); }, false, false},
        {"ignored", [] { ::signal(SIGTERM, SIG_IGN); }, false, false},
    };
    for (const Case &c : cases) {
        CAPTURE(c.name);
        // Every case starts with all three files present, remaking any that an earlier case
        // removed.
        for (const std::string &p : {held, released, outside}) ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
        const int status = in_child([&] {
            c.before();
            TermCleanup scope;
            // held is still registered when the signal comes, released was registered and then
            // dropped, and outside was never registered.
            TempRegistration a(held);
            { TempRegistration b(released); }
            ::raise(SIGTERM);
        });
        if (c.dies) {
            REQUIRE(WIFSIGNALED(status));
            CHECK(WTERMSIG(status) == SIGTERM);
        } else {
            REQUIRE(WIFEXITED(status));
        }
        // Only the file still registered at the signal may have been removed.
        CHECK(exists(held) == !c.removed);
        CHECK(exists(released));
        CHECK(exists(outside));
    }
    // Once the last scope ends, the previous action is back.
    const int status = in_child([] {
        ::signal(SIGTERM, SIG_DFL);
        {
            TermCleanup outer;
            // These scopes nest, and the earlier action must be back after both have ended.
            TermCleanup inner;
        }
        struct sigaction now;
        ::sigaction(SIGTERM, nullptr, &now);
        // Exit 0 only when the handler is SIG_DFL again and no SA_SIGINFO handler remains.
        _exit(now.sa_handler == SIG_DFL && !(now.sa_flags & SA_SIGINFO) ? 0 : 5);
    });
    CHECK((WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

TEST_CASE("SIGTERM removes a registered folder of files, its marker only with it") {
    TempDir d;
    const std::string dir = d / "tmp";
    struct Case {
        const char *name;
        bool handled;     // a program's own handler: its unwinding cleans up
        bool with_child;  // a subfolder, which the handler does not remove
    };
    for (const Case &c :
         {Case{"files only", false, false}, Case{"a subfolder stays", false, true}, Case{"own handler", true, false}}) {
        CAPTURE(c.name);
        // The folder holds the marker "owner", two outputs and a file with a temporary-style name,
        // with 300 more files added below.
        fs::create_directory(dir);
        for (const char *f : {"owner", "a.wav", "b.wav", ".vantor-tmp.h.1.w0"})
            ::close(::open((dir + "/" + f).c_str(), O_CREAT | O_WRONLY, 0600));
        for (int i = 0; i < 300; ++i)  // more than one listing buffer
            ::close(::open((dir + "/" + std::string(40, 'x') + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
        if (c.with_child) fs::create_directory(dir + "/sub");
        const int status = in_child([&] {
            ::signal(SIGTERM, c.handled ? [](int) { _exit(7); } : SIG_DFL);
            TermCleanup scope;
            TempFolderRegistration registered(dir, "owner");
            { TempFolderRegistration released(d / "other", "owner"); }
            ::raise(SIGTERM);
        });
        // The child dies by the signal only when no handler of its own was set.
        CHECK(WIFSIGNALED(status) == !c.handled);
        if (c.handled) {
            // 4 named files plus 300 padding files: the handler's _exit left all 304.
            CHECK(std::distance(fs::directory_iterator(dir), fs::directory_iterator()) == 304);
        } else if (c.with_child) {
            std::vector<std::string> left;
            for (const auto &e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
            std::sort(left.begin(), left.end());
            // A subfolder keeps the folder from being removed, so the marker stays with it while
            // the files go.
            CHECK(left == std::vector<std::string>{"owner", "sub"});
        } else {
            // With files only, the folder and its marker are both gone.
            CHECK(!exists(dir));
        }
        // What a case left behind is cleared, so the next case starts fresh.
        fs::remove_all(dir);
    }
}

TEST_CASE("a walk ends when its poll throws, and keeps no folder open") {
    TempDir d;
    for (int i = 0; i < 20; ++i) {
        const std::string sub = d / ("s" + std::to_string(i));
        fs::create_directory(sub);
        for (int k = 0; k < 20; ++k)
            ::close(::open((sub + "/" + std::to_string(k) + ".wav").c_str(), O_CREAT | O_WRONLY, 0600));
    }
    // Open descriptors are counted through /proc/self/fd, and the listing's own descriptor adds
    // the same one to both counts.
    auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
    const auto fds = open_fds();
    std::size_t seen = 0, polls = 0;
    // 420 entries at 1 ms each: polled after about 50 ms, long before the end.
    auto on_entry = [&](const std::vector<std::string> &, const std::string &, EntryKind) {
        ++seen;
        // The 1 ms sleep per entry slows the walk enough for a poll to come before the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    CHECK_THROWS_AS(walk_below(d.path.native(), on_entry,
                               [&] {
                                   ++polls;
                                   throw std::runtime_error("interrupted");
                               }),
                    std::runtime_error);
    // The throwing poll is called once and ends the walk.
    CHECK(polls == 1);
    // Fewer than 200 of the 420 entries were seen.
    CHECK(seen < 200);
    // An equal count shows that each folder the walk opened was closed while unwinding.
    CHECK(open_fds() == fds);
    seen = 0;
    walk_below(d.path.native(), [&](const std::vector<std::string> &, const std::string &, EntryKind) { ++seen; });
    // With no poll, 20 folders holding 20 files each give 420 entries.
    CHECK(seen == 420);
}

TEST_CASE("a file's missing folders are made, and a folder that cannot be is named") {
    TempDir d;
    make_parent_folders(d / "a/b/c.wav");
    CHECK(is_dir(d / "a/b"));
    make_parent_folders(d / "a/b/c.wav");  // already there: nothing to do
    make_parent_folders("bare.wav");       // the working folder: nothing to make
    // A bare name needs no folder, and the file itself is not created.
    CHECK(!exists("bare.wav"));
    std::FILE *f = std::fopen((d / "file").c_str(), "w");
    std::fclose(f);
    // "file" is a regular file, so "file/x" cannot be made, and the message names that folder.
    const std::string expected = "Cannot create the folder '" + d / "file/x" + "': ";
    CHECK_THROWS_WITH_AS(make_parent_folders(d / "file/x/y.wav"), doctest::Contains(expected.c_str()), WriteError);
}

TEST_CASE("list files that name each other are caught by identity, naming the files from the repeated one") {
    vantor::wavora::ListFileChain chain;
    // An empty chain reports no cycle.
    CHECK(!chain.cycle("top.txt", 1, 10));
    chain.enter("top.txt", 1, 10);
    chain.enter("a.txt", 1, 11);
    chain.enter("b.txt", 1, 12);
    // ./a.txt is a.txt by its identity, whatever the spelling.
    CHECK(chain.cycle("./a.txt", 1, 11) == "list files name each other in a cycle: a.txt -> b.txt -> ./a.txt");
    // A repeat of the last entry is reported as a two-name cycle.
    CHECK(chain.cycle("self.txt", 1, 12) == "list files name each other in a cycle: b.txt -> self.txt");
    CHECK(!chain.cycle("other.txt", 2, 11));  // same inode on another device
    chain.leave();
    chain.leave();
    // After two calls to leave only top.txt remains, so a.txt no longer repeats.
    CHECK(!chain.cycle("a.txt", 1, 11));  // read again after it was left: no cycle
}

TEST_CASE("16-bit files decode whole across read chunks, and a cut file to what it holds") {
    // 150,000 frames take three of the reader's 65,536-frame chunks; each
    // sample is k/32768 exactly.
    TempDir d;
    std::vector<int16_t> x(150000);
    // Values run from -32768 to 32767 and wrap every 65536 frames, covering every 16-bit value.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(int(i % 65536) - 32768);
    write_wav16(d / "long.wav", x.data(), x.size(), 1, 16000);
    Wave w = read_wave(d / "long.wav");
    REQUIRE(w.samples.size() == x.size());
    bool exact = true;
    // Each k/32768 is exact in float, so exact equality is tested.
    for (std::size_t i = 0; i < x.size(); ++i) exact = exact && w.samples[i] == float(x[i]) / 32768.0f;
    CHECK(exact);

    // The header still claims 150,000 frames; the file holds 1,000.
    fs::resize_file(d / "long.wav", kWavHeaderBytes + 2000);
    w = read_wave(d / "long.wav");
    // 2000 bytes hold 1000 samples, and the reader returns those despite what the header claims.
    REQUIRE(w.samples.size() == 1000);
    CHECK(w.samples[999] == float(x[999]) / 32768.0f);
}

TEST_CASE("a folder search finds names matching at any depth, regular files apart from the rest") {
    TempDir d;
    fs::create_directories(d.path / "sub/deeper");
    for (const char *f : {"a.wav", "b.txt", "sub/c.wav", "sub/deeper/d.wav"}) std::ofstream(d / f) << "x";
    ::mkfifo((d / "sub/pipe.wav").c_str(), 0600);
    fs::create_directory(d / "folder.wav");
    const vantor::wavora::Found found = vantor::wavora::glob_below(d.path.native(), "*.wav");
    // The listing order is unspecified, so both lists are sorted before comparing.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Paths are relative to the searched folder, and only regular files count as found.
    CHECK(sorted(found.files) == std::vector<std::string>{"a.wav", "sub/c.wav", "sub/deeper/d.wav"});
    // The pipe and the folder with a .wav name are reported separately.
    CHECK(sorted(found.others) == std::vector<std::string>{"folder.wav", "sub/pipe.wav"});
}
