// save_wave's core: a caller's samples as 16-bit PCM frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantor::wavora {

// Element types the saver reads directly; the binding converts the rest.
enum class SampleType { F32, F64, I8, I16, I32, I64, U8, U16, U32, U64 };

// A read-only view of a caller's 1-D or 2-D sample array (frames x channels),
// strides counted in elements so numpy views need no copy.
struct SampleArray {
    const void *data = nullptr;
    SampleType type = SampleType::F32;
    std::size_t frames = 0;
    std::size_t channels = 1;
    std::ptrdiff_t frame_stride = 1;
    std::ptrdiff_t channel_stride = 1;
};

// What save_wave stores for `a`: interleaved 16-bit frames and the header
// rate. `full_scale` marks floating-point input, which is scaled by 32767;
// integers are converted value for value. Both are truncated toward zero and
// saturated at the 16-bit limits. With down_sample > 0 each channel is first
// resampled from `sr` with soxr HQ (input that is not finite is refused with
// BadValue) and the rate is down_sample; otherwise it is `sr`.
struct Pcm16 {
    std::vector<int16_t> owned;  // empty when `samples` points into the input
    const int16_t *samples = nullptr;
    std::size_t frames = 0;
    int channels = 1;
    int rate = 0;
};
Pcm16 to_pcm16(const SampleArray &a, bool full_scale, int sr, int down_sample);

}  // namespace vantor::wavora
