// Wave files read with their samples as stored, the way scipy.io.wavfile
// hands them out: no scaling to [-1, 1] and no channel mixing.
#include "measures.h"

#include "files.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantor::scorena {

namespace {

struct SndFile {
    SNDFILE *f = nullptr;
    ~SndFile() {
        if (f) sf_close(f);
    }
};

}  // namespace

StoredWave read_stored(const std::string &path) {
    // The C calls below would stop at the NUL and open some other file.
    if (path.find('\0') != std::string::npos) throw MeasureError(Fault::Value, "embedded null byte");
    // Tell a missing or forbidden file from one that is not audio.
    if (FILE *probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        int e = errno;
        throw MeasureError(e == ENOENT ? Fault::NotFound : Fault::Os, path, e);
    }
    if (vantor::is_dir(path)) throw MeasureError(Fault::Os, path, EISDIR);
    SF_INFO info{};
    SndFile sf;
    sf.f = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf.f)
        throw MeasureError(Fault::Value, "File format not understood: '" + path + "' (" + sf_strerror(nullptr) + ")");
    if (info.channels < 1) throw MeasureError(Fault::Value, "No channels in '" + path + "'");

    StoredWave w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.frames = static_cast<std::size_t>(info.frames);
    const std::size_t count = w.frames * std::size_t(w.channels);
    w.data.resize(count);

    const int sub = info.format & SF_FORMAT_SUBMASK;
    std::size_t got = 0;
    auto read_ints = [&](int shift, int offset) {
        std::vector<int> tmp(count);
        got = static_cast<std::size_t>(sf_read_int(sf.f, tmp.data(), static_cast<sf_count_t>(count)));
        for (std::size_t i = 0; i < got; ++i) w.data[i] = double((tmp[i] >> shift) + offset);
    };
    switch (sub) {
        case SF_FORMAT_PCM_U8:
            w.type = SampleType::U8;
            read_ints(24, 128);
            break;
        case SF_FORMAT_PCM_S8:
            w.type = SampleType::I8;
            read_ints(24, 0);
            break;
        case SF_FORMAT_PCM_16:
            w.type = SampleType::I16;
            read_ints(16, 0);
            break;
        case SF_FORMAT_PCM_24:  // left-justified in 32 bits, as scipy gives it
        case SF_FORMAT_PCM_32:
            w.type = SampleType::I32;
            read_ints(0, 0);
            break;
        case SF_FORMAT_FLOAT: {
            w.type = SampleType::F32;
            std::vector<float> tmp(count);
            got = static_cast<std::size_t>(sf_read_float(sf.f, tmp.data(), static_cast<sf_count_t>(count)));
            for (std::size_t i = 0; i < got; ++i) w.data[i] = double(tmp[i]);
            break;
        }
        default:  // doubles, and compressed encodings decoded to full scale 1.0
            w.type = SampleType::F64;
            got = static_cast<std::size_t>(sf_read_double(sf.f, w.data.data(), static_cast<sf_count_t>(count)));
            break;
    }
    if (got != count)
        throw MeasureError(Fault::Value, "Error reading '" + path + "': " + std::string(sf_strerror(sf.f)));
    return w;
}

}  // namespace vantor::scorena
