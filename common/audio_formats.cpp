/*
 * Maps the format names to AudioFormat and back, gives each format's file suffix, and writes audio
 * in any of the formats. write_audio hands Wav16 to write_wav16 and every other format to
 * write_atomically, whose callback fill opens the temporary descriptor through libsndfile and
 * writes the samples block by block: as floats, or as 16- or 24-bit integers from pcm16/pcm24.
 * fill returns a failure as text, which becomes FillResult::why, so the temporary file is removed
 * and WriteError quotes that text.
 */
#include "audio_formats.h"

#include <sndfile.h>

#include <algorithm>
#include <vector>

#include "audio_io.h"
#include "errors.h"

namespace vantor {

AudioFormat audio_format_named(const std::string &name) {
    if (name == "wav16") return AudioFormat::Wav16;
    if (name == "wav24") return AudioFormat::Wav24;
    if (name == "float") return AudioFormat::Float;
    if (name == "flac") return AudioFormat::Flac;
    if (name == "flac24") return AudioFormat::Flac24;
    // Any other spelling, case included, is refused with BadValue quoting the name.
    throw BadValue("unknown format '" + name + "' (choose wav16, wav24, float, flac or flac24)");
}

const char *audio_format_name(AudioFormat f) {
    switch (f) {
        case AudioFormat::Wav16: return "wav16";
        case AudioFormat::Wav24: return "wav24";
        case AudioFormat::Float: return "float";
        case AudioFormat::Flac: return "flac";
        case AudioFormat::Flac24: return "flac24";
    }
    // Reached only by a value outside the five enumerators.
    return "?";
}

const char *audio_format_suffix(AudioFormat f) {
    return f == AudioFormat::Flac || f == AudioFormat::Flac24 ? ".flac" : ".wav";
}

namespace {

int sndfile_format(AudioFormat f) {
    switch (f) {
        case AudioFormat::Wav16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        case AudioFormat::Wav24: return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        case AudioFormat::Float: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        case AudioFormat::Flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        case AudioFormat::Flac24: return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    }
    // No libsndfile format for a value outside the enum.
    return 0;
}

// Fills the open descriptor `fd` through libsndfile; "" on success, else
// the reason. Samples go in blocks so that a long file needs no full copy.
std::string fill(int fd, const float *samples, std::size_t frames, int channels, int rate, AudioFormat f) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = sndfile_format(f);
    // SF_FALSE leaves fd open after sf_close, so write_atomically's own close still runs and
    // reports delayed write errors.
    SNDFILE *sf = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!sf) return sf_strerror(nullptr);
    // libsndfile's PEAK chunk holds the time of writing: left out, the same
    // samples give the same bytes.
    sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const std::size_t ch = static_cast<std::size_t>(channels);
    constexpr std::size_t kBlockFrames = 1 << 14;
    std::vector<short> s16;
    std::vector<int> s24;
    std::string err;
    // Stops after the first block that fails, so err keeps the first reason.
    for (std::size_t at = 0; at < frames && err.empty(); at += kBlockFrames) {
        // 40000 frames go as blocks of 16384, 16384 and 7232.
        const std::size_t len = std::min(kBlockFrames, frames - at);
        const float *x = samples + at * ch;
        const std::size_t k = len * ch;
        sf_count_t wrote = 0;
        if (f == AudioFormat::Float) {
            wrote = sf_write_float(sf, x, static_cast<sf_count_t>(k));
        } else if (f == AudioFormat::Flac) {
            s16.resize(k);
            for (std::size_t i = 0; i < k; ++i) s16[i] = pcm16(x[i]);
            wrote = sf_write_short(sf, s16.data(), static_cast<sf_count_t>(k));
        } else {
            // libsndfile's int samples carry the 24 bits at the top.
            s24.resize(k);
            // The shift is done unsigned so negative samples keep their bits: pcm24 of 1.0 is
            // 8388607, giving 0x7FFFFF00, and -1 gives 0xFFFFFF00.
            for (std::size_t i = 0; i < k; ++i) s24[i] = static_cast<int>(static_cast<uint32_t>(pcm24(x[i])) << 8);
            wrote = sf_write_int(sf, s24.data(), static_cast<sf_count_t>(k));
        }
        // A short write takes libsndfile's message for this stream.
        if (wrote != static_cast<sf_count_t>(k)) err = sf_strerror(sf);
    }
    // Closing flushes what libsndfile still buffers; its failure counts only when no block failed
    // first.
    if (sf_close(sf) != 0 && err.empty()) err = "closing the stream failed";
    return err;
}

}  // namespace

void write_audio(const std::string &path, const float *samples, std::size_t frames, int channels, int rate,
                 AudioFormat f) {
    // Wav16 does not go through libsndfile; write_wav16 writes its own 44-byte header with the 1
    // to 65535 channel range.
    if (f == AudioFormat::Wav16) {
        write_wav16(path, samples, frames, channels, rate);
        return;
    }
    // The libsndfile formats accept 1 to 255 channels.
    if (channels < 1 || channels > 255)
        throw WriteError("Cannot write '" + path + "': channel count " + std::to_string(channels) + " is out of range");
    if (rate < 1) throw WriteError("Cannot write '" + path + "': sample rate must be positive");

    // errno stays 0 here: the failure is only libsndfile's text.
    write_atomically(path, [&](int fd) { return FillResult{0, fill(fd, samples, frames, channels, rate, f)}; });
}

}  // namespace vantor
