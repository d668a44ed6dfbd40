#include "audio_io.h"
#include "resample.h"

#include <sndfile.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little,
              "the wave writer stores samples in host order");

namespace vantor {
namespace {

struct SndFile {
    SNDFILE *f = nullptr;
    ~SndFile() {
        if (f) sf_close(f);
    }
};

constexpr sf_count_t kChunkFrames = 1 << 16;

// Reads every frame with `readf`, growing `out` as needed: the frame count a
// header announces is not trusted (compressed formats only estimate it).
template <class T, class ReadF>
std::vector<T> read_all(SNDFILE *f, const SF_INFO &info, ReadF readf) {
    const std::size_t ch = static_cast<std::size_t>(info.channels);
    std::vector<T> out;
    if (info.frames > 0 && info.frames < (sf_count_t(1) << 40))
        out.reserve(static_cast<std::size_t>(info.frames) * ch);
    std::size_t have = 0;
    for (;;) {
        out.resize(have + static_cast<std::size_t>(kChunkFrames) * ch);
        sf_count_t got = readf(f, out.data() + have, kChunkFrames);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got) * ch;
    }
    out.resize(have);
    return out;
}

}  // namespace

OpenError::OpenError(const std::string &p, int e)
    : DecodeError(Fault::Os, "Error opening '" + p + "': " + std::strerror(e), e, p), err(e) {}

Wave read_wave(const std::string &path) {
    SF_INFO info{};
    SndFile sf;
    // Opened here first, so that failing to open reports this thread's errno
    // rather than libsndfile's process-wide error state.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OpenError(path, errno);
    sf.f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd on failure too
    if (!sf.f)
        throw DecodeError("Error opening '" + path + "': " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1)
        throw DecodeError("Error opening '" + path + "': no channels or no sample rate");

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
        if (info.frames > 0 && info.frames < (sf_count_t(1) << 40))
            w.samples.reserve(static_cast<std::size_t>(info.frames));
        for (;;) {
            sf_count_t got = sf_readf_short(sf.f, buf.data(), kChunkFrames);
            if (got <= 0) break;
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
                    for (std::size_t k = 1; k < ch; ++k)
                        acc += static_cast<float>(s[i * ch + k]) * (1.0f / 32768.0f);
                    y[i] = acc / c;
                }
            }
        }
        if (sf_error(sf.f) != SF_ERR_NO_ERROR)
            throw DecodeError("Error reading '" + path + "': " + sf_strerror(sf.f));
        return w;
    }

    // Every other format: libsndfile's own normalised float conversion.
    std::vector<float> raw = read_all<float>(sf.f, info, sf_readf_float);
    if (sf_error(sf.f) != SF_ERR_NO_ERROR)
        throw DecodeError("Error reading '" + path + "': " + sf_strerror(sf.f));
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

namespace {

void put_u32(unsigned char *p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u16(unsigned char *p, uint16_t v) { std::memcpy(p, &v, 2); }

std::string temp_name_for(const std::string &path) {
    static std::atomic<unsigned long> counter{0};
    return path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

void write_wav16(const std::string &path, const int16_t *samples, std::size_t frames, int channels,
                 int rate) {
    if (channels < 1 || channels > 65535)
        throw WriteError("Cannot write '" + path + "': channel count " + std::to_string(channels) +
                         " is out of range");
    if (rate < 1) throw WriteError("Cannot write '" + path + "': sample rate must be positive");
    const uint64_t data_bytes = uint64_t(frames) * uint64_t(channels) * 2u;
    if (data_bytes > 0xFFFFFFFFull - 36)
        throw WriteError("Cannot write '" + path + "': more audio than a WAVE file can hold");

    unsigned char h[kWavHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, static_cast<uint32_t>(36 + data_bytes));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);                                             // fmt chunk size
    put_u16(h + 20, 1);                                              // PCM
    put_u16(h + 22, static_cast<uint16_t>(channels));
    put_u32(h + 24, static_cast<uint32_t>(rate));
    put_u32(h + 28, static_cast<uint32_t>(rate) * uint32_t(channels) * 2u);  // byte rate
    put_u16(h + 32, static_cast<uint16_t>(channels * 2));            // block align
    put_u16(h + 34, 16);                                             // bits per sample
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, static_cast<uint32_t>(data_bytes));

    const std::string tmp = temp_name_for(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw WriteError("Cannot write '" + path + "': " + errno_text());
    auto write_all = [&](const void *buf, std::size_t len) {
        const char *p = static_cast<const char *>(buf);
        while (len > 0) {
            ssize_t k = ::write(fd, p, len);
            if (k < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            p += k;
            len -= static_cast<std::size_t>(k);
        }
        return true;
    };
    bool ok = write_all(h, sizeof h) && write_all(samples, static_cast<std::size_t>(data_bytes));
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        throw WriteError("Cannot write '" + path + "': " + std::strerror(saved));
    }
}

void write_wav16(const std::string &path, const float *samples, std::size_t frames, int channels,
                 int rate) {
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
