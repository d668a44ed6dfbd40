// Wave files in and out: decoding any format libsndfile reads to one channel of
// float32 at full scale 1.0, and writing 16-bit PCM RIFF/WAVE files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"

namespace vantor {

// Float samples are written as value * kPcm16Scale, truncated toward zero.
inline constexpr float kPcm16Scale = 32767.0f;
// The canonical RIFF/WAVE header: RIFF + fmt (16 bytes) + data chunk heads.
inline constexpr std::size_t kWavHeaderBytes = 44;

// A file that could not be opened or decoded. The message names the file.
struct DecodeError : Error {
    explicit DecodeError(const std::string &msg) : Error(Fault::Runtime, msg) {}

protected:
    using Error::Error;
};

// A file that could not be opened at all; raised in Python as the OSError
// subclass its errno names (FileNotFoundError, PermissionError, ...).
struct OpenError : DecodeError {
    OpenError(const std::string &path, int err);
    int err;
};

// A file could not be written. The message names the file; errno_code is the
// errno behind it, 0 when the system did not fail.
struct WriteError : Error {
    explicit WriteError(const std::string &msg, int err = 0) : Error(Fault::Write, msg, err) {}
};

struct Wave {
    std::vector<float> samples;  // one channel, full scale 1.0
    int rate = 0;                // Hz
};

// Decodes `path` (a file-system path, bytes as the OS sees them) and mixes
// its channels down to one by their arithmetic mean. Only a regular file (or a
// link to one) is read: anything else is refused without waiting on it.
// Inside parallel_for, a stop of the pool ends a long decode early (Stopped).
Wave read_wave(const std::string &path);

// As read_wave, then resampled to `target_rate` when that differs from the
// file's own rate (see resample.h); target_rate <= 0 keeps the own rate.
Wave read_wave(const std::string &path, int target_rate);

// One channel of `path` (counted from 0) as it is, not mixed with the others:
// a multichannel room impulse response's chosen microphone. Then resampled
// as read_wave does. Throws BadValue naming the file when it has no such
// channel.
Wave read_wave_channel(const std::string &path, int channel, int target_rate);

// One float sample to 16-bit PCM: x * 32767 truncated toward zero, saturated
// at the 16-bit limits (NaN becomes 0) so that loud input never wraps around.
inline int16_t pcm16(float x) {
    float v = x * kPcm16Scale;
    if (!(v == v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);  // conversion truncates toward zero
}

// What filling a file came to: `why` names a failure errno cannot (a codec's
// own message); otherwise `err` is the errno of the failing call, 0 for none.
struct FillResult {
    int err = 0;
    std::string why;
};

// Writes `path` whole or not at all: `fill` writes the file's bytes to a
// descriptor of a temporary file beside it, which is renamed into place only
// when filling and closing succeeded, and removed otherwise (also on SIGTERM).
// Throws WriteError naming `path`, with the errno where there is one.
void write_atomically(const std::string &path, const std::function<FillResult(int fd)> &fill);

// Writes interleaved 16-bit samples (`frames` x `channels`) as a 44-byte-header
// PCM WAVE file. The data goes to a temporary file in the same folder that is
// renamed into place, so readers never see a partial file and two writers of
// one path never interleave; a failed write leaves nothing behind, and a
// SIGTERM meanwhile removes the temporary file (cleanup.h).
void write_wav16(const std::string &path, const int16_t *samples, std::size_t frames, int channels, int rate);

// Float samples (full scale 1.0), converted with pcm16().
void write_wav16(const std::string &path, const float *samples, std::size_t frames, int channels, int rate);

// The header write_wav16 puts before `frames` x `channels` samples at `rate`.
// The arguments must be ones write_wav16 accepts.
std::array<unsigned char, kWavHeaderBytes> wav16_header(std::size_t frames, int channels, int rate);

// True when `path` is a regular file of the size and header write_wav16 gives
// `frames` x `channels` samples at `rate`; the samples are not read, and
// anything else at `path` (missing, a FIFO, other values) is false at once.
bool is_whole_wav16(const std::string &path, long long frames, int channels, int rate);

// The suffix of the last path component as pathlib defines it: from the last
// dot on, unless that dot starts the name or ends it.
std::string path_suffix(const std::string &path);

// True when `path` names an existing regular file (symbolic links followed).
bool is_regular_file(const std::string &path);

}  // namespace vantor
