// Opening and reading sound files through libsndfile without trusting what a
// file claims: the open does not block on FIFOs or devices, only regular
// files are read, and a header's frame count bounds nothing but a first
// reservation. Plain C++, shared by every reader of the package.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "pool.h"

namespace vantor {

struct SndFile {
    SNDFILE *f = nullptr;
    SndFile() = default;
    SndFile(const SndFile &) = delete;
    SndFile &operator=(const SndFile &) = delete;
    ~SndFile() {
        if (f) sf_close(f);
    }
};

// Opens `path` for reading without waiting on it (a FIFO with no writer
// would block a plain open forever) and refuses anything but a regular file
// (links followed): OpenError with the errno (EISDIR for a folder), or
// DecodeError naming the kind. Returns a blocking descriptor; `bytes` gets
// the file's size.
int open_regular(const std::string &path, long long &bytes);

// The frames worth reserving before decoding: the header's count, believed
// only as far as a file of `file_bytes` could hold it at one byte a sample.
inline std::size_t trusted_frames(const SF_INFO &info, long long file_bytes) {
    if (info.frames <= 0 || file_bytes <= 0 || info.channels < 1) return 0;
    const unsigned long long by_size =
        static_cast<unsigned long long>(file_bytes) / static_cast<unsigned>(info.channels);
    return static_cast<std::size_t>(
        std::min<unsigned long long>(static_cast<unsigned long long>(info.frames), by_size));
}

// libsndfile's own message for the last error of `f` (never "No Error." for
// a failure).
std::string decoder_error(SNDFILE *f);

// Reads the rest of `f` in blocks with `read` (sf_read_short, sf_read_int,
// sf_read_float or sf_read_double), growing by what was actually read: a
// header claiming more than the file holds costs nothing. Stops at the first
// read that fails; the failure is left in sf_error for the caller to report
// with decoder_error.
// Ends early with Stopped once a pool running it stops.
template <class T>
std::vector<T> read_blocks(SNDFILE *f, const SF_INFO &info, std::size_t reserve_frames,
                           sf_count_t (*read)(SNDFILE *, T *, sf_count_t)) {
    const std::size_t ch = static_cast<std::size_t>(info.channels);
    const std::size_t block = std::size_t(1 << 16) * ch;
    std::vector<T> out;
    out.reserve(reserve_frames * ch);
    std::size_t have = 0;
    for (;;) {
        throw_if_stopped();
        if (out.capacity() < have + block) out.reserve(std::max(out.capacity() * 2, have + block));
        out.resize(have + block);
        const sf_count_t got = read(f, out.data() + have, static_cast<sf_count_t>(block));
        if (got > 0) have += static_cast<std::size_t>(got);
        // Each read clears the last one's error: a decoder that lost its way
        // returns short with an error, then nothing without one.
        if (got <= 0 || sf_error(f) != SF_ERR_NO_ERROR) break;
    }
    out.resize(have - have % ch);
    // Room a header over-claimed (or doubling left) is given back.
    if (out.capacity() > out.size() + out.size() / 4 + block) out.shrink_to_fit();
    return out;
}

}  // namespace vantor
