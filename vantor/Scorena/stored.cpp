// Wave files read with their samples as stored, the way scipy.io.wavfile
// hands them out: no scaling to [-1, 1] and no channel mixing.
#include "measures.h"

#include "sound_file.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantor::scorena {

StoredWave read_stored(const std::string &path) {
    // The C calls below would stop at the NUL and open some other file.
    if (path.find('\0') != std::string::npos) throw MeasureError(Fault::Value, "embedded null byte");
    // A missing, forbidden or non-regular file is told apart from one that is
    // not audio, and a FIFO is refused instead of waited on.
    long long bytes = 0;
    const int fd = open_regular(path, bytes);
    SF_INFO info{};
    SndFile sf;
    sf.f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd on failure too
    if (!sf.f)
        throw MeasureError(Fault::Value, "File format not understood: '" + path + "' (" + sf_strerror(nullptr) + ")");
    if (info.channels < 1) throw MeasureError(Fault::Value, "No channels in '" + path + "'");

    StoredWave w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    // What the file holds, not what its header claims.
    const std::size_t reserve = trusted_frames(info, bytes);
    auto take = [&](const auto &raw, auto convert) {
        w.data.resize(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) w.data[i] = convert(raw[i]);
    };
    auto read_ints = [&](int shift, int offset) {
        take(read_blocks<int>(sf.f, info, reserve, sf_read_int), [&](int v) { return double((v >> shift) + offset); });
    };
    switch (info.format & SF_FORMAT_SUBMASK) {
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
        case SF_FORMAT_FLOAT:
            w.type = SampleType::F32;
            take(read_blocks<float>(sf.f, info, reserve, sf_read_float), [](float v) { return double(v); });
            break;
        default:  // doubles, and compressed encodings decoded to full scale 1.0
            w.type = SampleType::F64;
            w.data = read_blocks<double>(sf.f, info, reserve, sf_read_double);
            break;
    }
    if (sf_error(sf.f) != SF_ERR_NO_ERROR)
        throw MeasureError(Fault::Value, "Error reading '" + path + "': " + decoder_error(sf.f));
    w.frames = w.data.size() / std::size_t(w.channels);
    return w;
}

}  // namespace vantor::scorena
