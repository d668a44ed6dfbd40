#include "manager.h"

#include "audio_io.h"
#include "errors.h"
#include "resample.h"

#include <cmath>
#include <type_traits>
#include <vector>

namespace vantor::wavora {
namespace {

// Unscaled conversion of a value to 16 bits: floats truncate toward zero,
// everything saturates instead of wrapping, NaN becomes silence.
template <class T>
int16_t to_i16(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!(v == v)) return 0;
        if (v >= T(32767)) return 32767;
        if (v <= T(-32768)) return -32768;
        return static_cast<int16_t>(v);
    } else if constexpr (std::is_signed_v<T>) {
        if (v > 32767) return 32767;
        if (v < -32768) return -32768;
        return static_cast<int16_t>(v);
    } else {
        return v > 32767u ? int16_t(32767) : static_cast<int16_t>(v);
    }
}

template <class T>
void convert(const SampleArray &a, bool full_scale, int16_t *out) {
    const T *p = static_cast<const T *>(a.data);
    const std::size_t C = a.channels;
    for (std::size_t i = 0; i < a.frames; ++i) {
        const T *row = p + static_cast<std::ptrdiff_t>(i) * a.frame_stride;
        for (std::size_t c = 0; c < C; ++c) {
            T v = row[static_cast<std::ptrdiff_t>(c) * a.channel_stride];
            if constexpr (std::is_same_v<T, float>)
                out[i * C + c] = full_scale ? pcm16(v) : to_i16(v);
            else
                out[i * C + c] = to_i16(v);
        }
    }
}

// Channel c as float32 values (no scaling), the resampler's input.
template <class T>
void gather(const SampleArray &a, std::size_t c, std::vector<float> &out) {
    const T *p = static_cast<const T *>(a.data) + static_cast<std::ptrdiff_t>(c) * a.channel_stride;
    out.resize(a.frames);
    for (std::size_t i = 0; i < a.frames; ++i)
        out[i] = static_cast<float>(p[static_cast<std::ptrdiff_t>(i) * a.frame_stride]);
}

template <class F>
void dispatch(SampleType t, F &&f) {
    switch (t) {
        case SampleType::F32: return f(float{});
        case SampleType::F64: return f(double{});
        case SampleType::I8: return f(int8_t{});
        case SampleType::I16: return f(int16_t{});
        case SampleType::I32: return f(int32_t{});
        case SampleType::I64: return f(int64_t{});
        case SampleType::U8: return f(uint8_t{});
        case SampleType::U16: return f(uint16_t{});
        case SampleType::U32: return f(uint32_t{});
        case SampleType::U64: return f(uint64_t{});
    }
}

}  // namespace

void save_pcm16(const std::string &path, const SampleArray &a, bool full_scale, int sr,
                int down_sample) {
    const int C = static_cast<int>(a.channels);
    if (down_sample <= 0) {
        // int16 in native layout goes to the writer as it is.
        if (a.type == SampleType::I16 &&
            (a.frames <= 1 || a.frame_stride == C) && (C == 1 || a.channel_stride == 1)) {
            write_wav16(path, static_cast<const int16_t *>(a.data), a.frames, C, sr);
            return;
        }
        std::vector<int16_t> pcm(a.frames * a.channels);
        dispatch(a.type, [&](auto tag) { convert<decltype(tag)>(a, full_scale, pcm.data()); });
        write_wav16(path, pcm.data(), a.frames, C, sr);
        return;
    }

    // Resampling works on float32 values as they are (int16 keeps its raw
    // magnitudes), channel by channel along the time axis.
    const std::size_t m = resampled_length(a.frames, sr, down_sample);
    std::vector<int16_t> pcm(m * a.channels);
    std::vector<float> x;
    for (std::size_t c = 0; c < a.channels; ++c) {
        dispatch(a.type, [&](auto tag) { gather<decltype(tag)>(a, c, x); });
        for (float v : x)
            if (!std::isfinite(v))
                throw BadValue("save_wave: wave is not finite everywhere, so it cannot be resampled");
        std::vector<float> y = resample_hq(x.data(), x.size(), sr, down_sample);
        for (std::size_t i = 0; i < m; ++i)
            pcm[i * a.channels + c] = full_scale ? pcm16(y[i]) : to_i16(y[i]);
    }
    write_wav16(path, pcm.data(), m, C, down_sample);
}

}  // namespace vantor::wavora
