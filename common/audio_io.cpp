#include "audio_io.h"
#include "cleanup.h"
#include "pool.h"
#include "resample.h"
#include "sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "the wave writer stores samples in host order");

namespace vantor {
namespace {

constexpr sf_count_t kChunkFrames = 1 << 16;

std::string file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a file";
}

}  // namespace

OpenError::OpenError(const std::string &p, int e)
    : DecodeError(Fault::Os, "Error opening '" + p + "': " + std::strerror(e), e, p), err(e) {}

int open_regular(const std::string &path, long long &bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw OpenError(path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw OpenError(path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) throw OpenError(path, EISDIR);
        throw DecodeError("Error opening '" + path + "': not a regular file (" + file_kind(st.st_mode) + ")");
    }
    if (::fcntl(fd, F_SETFL, 0) != 0) {  // only O_NONBLOCK was set among the status flags
        const int err = errno;
        ::close(fd);
        throw OpenError(path, err);
    }
    bytes = static_cast<long long>(st.st_size);
    return fd;
}

std::string decoder_error(SNDFILE *f) {
    const int code = sf_error(f);
    const char *text = sf_strerror(f);
    if (code != SF_ERR_NO_ERROR && (!text || std::strncmp(text, "No Error", 8) == 0)) text = sf_error_number(code);
    return text ? text : "unknown decoder error";
}

Wave read_wave(const std::string &path) {
    SF_INFO info{};
    SndFile sf;
    // Opened here first, so that failing to open reports this thread's errno
    // rather than libsndfile's process-wide error state.
    long long file_bytes = 0;
    int fd = open_regular(path, file_bytes);
    sf.f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd on failure too
    if (!sf.f) throw DecodeError("Error opening '" + path + "': " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1)
        throw DecodeError("Error opening '" + path + "': no channels or no sample rate");
    const std::size_t reserve_frames = trusted_frames(info, file_bytes);

    Wave w;
    w.rate = info.samplerate;
    const std::size_t ch = static_cast<std::size_t>(info.channels);

    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        // 16-bit PCM is read as integers and scaled here: v / 32768 is exact in
        // float32, and the mean of two channels (a + b) / 65536 is exact as well,
        // so this equals decoding to float and averaging, only faster. Chunks go
        // through one reused buffer per thread, straight into the output.
        thread_local std::vector<short> buf;
        buf.resize(static_cast<std::size_t>(kChunkFrames) * ch);
        w.samples.reserve(reserve_frames);
        // libsndfile never hands out more than info.frames frames, and it
        // zero-fills the rest of every request that asks for more (the whole
        // buffer on the read that finds the end): asking for no more than is
        // left, and not asking once nothing is, reads the same samples.
        sf_count_t left = info.frames;
        for (;;) {
            throw_if_stopped();
            if (left <= 0) break;
            sf_count_t got = sf_readf_short(sf.f, buf.data(), std::min(kChunkFrames, left));
            if (got > 0) left -= got;
            // Checked at once: the next read would clear the error (see read_blocks).
            if (got <= 0 || sf_error(sf.f) != SF_ERR_NO_ERROR) break;
            const std::size_t frames = static_cast<std::size_t>(got);
            const std::size_t at = w.samples.size();
            w.samples.resize(at + frames);
            float *y = w.samples.data() + at;
            const short *s = buf.data();
            if (ch == 1) {
                for (std::size_t i = 0; i < frames; ++i) y[i] = static_cast<float>(s[i]) * (1.0f / 32768.0f);
            } else if (ch == 2) {
                for (std::size_t i = 0; i < frames; ++i)
                    y[i] = static_cast<float>(int(s[2 * i]) + int(s[2 * i + 1])) * (1.0f / 65536.0f);
            } else {
                const float c = static_cast<float>(ch);
                for (std::size_t i = 0; i < frames; ++i) {
                    float acc = static_cast<float>(s[i * ch]) * (1.0f / 32768.0f);
                    for (std::size_t k = 1; k < ch; ++k) acc += static_cast<float>(s[i * ch + k]) * (1.0f / 32768.0f);
                    y[i] = acc / c;
                }
            }
        }
        if (sf_error(sf.f) != SF_ERR_NO_ERROR)
            throw DecodeError("Error reading '" + path + "': " + decoder_error(sf.f));
        return w;
    }

    // Every other format: libsndfile's own normalised float conversion.
    std::vector<float> raw = read_blocks<float>(sf.f, info, reserve_frames, sf_read_float);
    if (sf_error(sf.f) != SF_ERR_NO_ERROR) throw DecodeError("Error reading '" + path + "': " + decoder_error(sf.f));
    if (ch == 1) {
        w.samples = std::move(raw);
        return w;
    }
    const std::size_t frames = raw.size() / ch;
    w.samples.resize(frames);
    const float c = static_cast<float>(ch);
    // Channels are summed in order in float32 and divided by their count, the
    // order of operations of numpy's mean over the channel axis.
    for (std::size_t i = 0; i < frames; ++i) {
        float acc = raw[i * ch];
        for (std::size_t k = 1; k < ch; ++k) acc += raw[i * ch + k];
        w.samples[i] = acc / c;
    }
    return w;
}

Wave read_wave(const std::string &path, int target_rate) {
    Wave w = read_wave(path);
    if (target_rate > 0 && target_rate != w.rate) {
        w.samples = resample_hq(w.samples.data(), w.samples.size(), w.rate, target_rate);
        w.rate = target_rate;
    }
    return w;
}

Wave read_wave_channel(const std::string &path, int channel, int target_rate) {
    SF_INFO info{};
    SndFile sf;
    long long file_bytes = 0;
    int fd = open_regular(path, file_bytes);
    sf.f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!sf.f) throw DecodeError("Error opening '" + path + "': " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1)
        throw DecodeError("Error opening '" + path + "': no channels or no sample rate");
    if (channel < 0 || channel >= info.channels)
        throw BadValue("'" + path + "' has " + std::to_string(info.channels) + " channel(s): channel " +
                       std::to_string(channel) + " (counted from 0) is not one of them");
    // libsndfile's float conversion gives 16-bit PCM as v / 32768, as the
    // integer path of read_wave does.
    std::vector<float> raw = read_blocks<float>(sf.f, info, trusted_frames(info, file_bytes), sf_read_float);
    if (sf_error(sf.f) != SF_ERR_NO_ERROR) throw DecodeError("Error reading '" + path + "': " + decoder_error(sf.f));
    Wave w;
    w.rate = info.samplerate;
    const auto ch = static_cast<std::size_t>(info.channels);
    if (ch == 1) {
        w.samples = std::move(raw);
    } else {
        w.samples.resize(raw.size() / ch);
        for (std::size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = raw[i * ch + std::size_t(channel)];
    }
    if (target_rate > 0 && target_rate != w.rate) {
        w.samples = resample_hq(w.samples.data(), w.samples.size(), w.rate, target_rate);
        w.rate = target_rate;
    }
    return w;
}

namespace {

void put_u32(unsigned char *p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u16(unsigned char *p, uint16_t v) { std::memcpy(p, &v, 2); }

// Writes all of `len` bytes; on failure returns false with errno set.
bool write_all(int fd, const void *buf, std::size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t k = ::write(fd, p, len);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (k == 0) {  // no progress on a regular file: no room left
            errno = ENOSPC;
            return false;
        }
        p += k;
        len -= static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace

std::array<unsigned char, kWavHeaderBytes> wav16_header(std::size_t frames, int channels, int rate) {
    const uint64_t data_bytes = uint64_t(frames) * uint64_t(channels) * 2u;
    std::array<unsigned char, kWavHeaderBytes> a{};
    unsigned char *h = a.data();
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, static_cast<uint32_t>(36 + data_bytes));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);  // fmt chunk size
    put_u16(h + 20, 1);   // PCM
    put_u16(h + 22, static_cast<uint16_t>(channels));
    put_u32(h + 24, static_cast<uint32_t>(rate));
    put_u32(h + 28, static_cast<uint32_t>(rate) * uint32_t(channels) * 2u);  // byte rate
    put_u16(h + 32, static_cast<uint16_t>(channels * 2));                    // block align
    put_u16(h + 34, 16);                                                     // bits per sample
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, static_cast<uint32_t>(data_bytes));
    return a;
}

bool is_whole_wav16(const std::string &path, long long frames, int channels, int rate) {
    if (frames < 0 || channels < 1 || channels > 65535 || rate < 1) return false;
    const uint64_t data_bytes = uint64_t(frames) * uint64_t(channels) * 2u;
    if (data_bytes > 0xFFFFFFFFull - 36) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    unsigned char h[kWavHeaderBytes];
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == kWavHeaderBytes + data_bytes &&
                 ::pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    ::close(fd);
    if (!whole) return false;
    const auto expected = wav16_header(static_cast<std::size_t>(frames), channels, rate);
    return std::memcmp(h, expected.data(), sizeof h) == 0;
}

void write_wav16(const std::string &path, const int16_t *samples, std::size_t frames, int channels, int rate) {
    if (channels < 1 || channels > 65535)
        throw WriteError("Cannot write '" + path + "': channel count " + std::to_string(channels) + " is out of range");
    if (rate < 1) throw WriteError("Cannot write '" + path + "': sample rate must be positive");
    const uint64_t data_bytes = uint64_t(frames) * uint64_t(channels) * 2u;
    if (data_bytes > 0xFFFFFFFFull - 36)
        throw WriteError("Cannot write '" + path + "': more audio than a WAVE file can hold");

    const auto h = wav16_header(frames, channels, rate);
    write_atomically(path, [&](int fd) {
        FillResult r;
        if (!write_all(fd, h.data(), h.size()) || !write_all(fd, samples, static_cast<std::size_t>(data_bytes)))
            r.err = errno;
        return r;
    });
}

void write_atomically(const std::string &path, const std::function<FillResult(int fd)> &fill) {
    // The temporary name is short and beside the final one: the final name may
    // be as long as the file system allows, and rename stays within one folder.
    TermCleanup on_term;
    const std::string tmp = temp_name_beside(path);
    TempRegistration registered(tmp);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int e = errno;
        throw WriteError("Cannot write '" + path + "': " + std::strerror(e), e);
    }
    registered.created(tmp);
    FillResult r;
    try {
        r = fill(fd);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // close reports what a delayed write could not store (a full disk, a lost server).
    if (::close(fd) != 0 && r.err == 0) r.err = errno;
    if (r.err == 0 && r.why.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) r.err = errno;
    if (r.err != 0 || !r.why.empty()) {
        ::unlink(tmp.c_str());
        throw WriteError("Cannot write '" + path + "': " + (r.why.empty() ? std::strerror(r.err) : r.why), r.err);
    }
}

void write_wav16(const std::string &path, const float *samples, std::size_t frames, int channels, int rate) {
    const std::size_t n = frames * static_cast<std::size_t>(channels < 1 ? 1 : channels);
    std::vector<int16_t> pcm(n);
    for (std::size_t i = 0; i < n; ++i) pcm[i] = pcm16(samples[i]);
    write_wav16(path, pcm.data(), frames, channels, rate);
}

std::string path_suffix(const std::string &path) {
    std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

bool is_regular_file(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vantor
