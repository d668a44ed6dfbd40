// Writing audio in the output formats a data set can be asked for: 16-bit
// WAV (write_wav16's own bytes), 24-bit WAV, 32-bit float WAV, and 16- or
// 24-bit FLAC through libsndfile. Every write is atomic as write_wav16's is:
// a temporary name beside the final one, renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantor {

enum class AudioFormat { Wav16, Wav24, Float, Flac, Flac24 };

// "wav16", "wav24", "float", "flac" or "flac24"; anything else is BadValue
// naming it.
AudioFormat audio_format_named(const std::string &name);
const char *audio_format_name(AudioFormat f);
// ".wav" for the WAV formats, ".flac" for the FLACs.
const char *audio_format_suffix(AudioFormat f);

// Full scale of the 24-bit formats: x * 8388607 truncated toward zero,
// saturated, NaN as 0 (the rule pcm16() follows at 16 bits).
inline constexpr double kPcm24Scale = 8388607.0;
inline int32_t pcm24(float x) {
    const double v = static_cast<double>(x) * kPcm24Scale;
    if (!(v == v)) return 0;
    if (v >= 8388607.0) return 8388607;
    if (v <= -8388608.0) return -8388608;
    return static_cast<int32_t>(v);
}

// Writes interleaved float samples (`frames` x `channels`, full scale 1.0) to
// `path` in format `f`. The integer formats convert with pcm16() or pcm24(),
// so a 16-bit FLAC decodes to the very samples of the 16-bit WAV; "float"
// stores the values as they are. No chunk carries the time of writing, so
// the same samples give the same bytes. WriteError names the file.
void write_audio(const std::string &path, const float *samples, std::size_t frames, int channels, int rate,
                 AudioFormat f);

}  // namespace vantor
