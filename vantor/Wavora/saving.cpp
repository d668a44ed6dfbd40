// Samples to 16-bit PCM for save_wave: plain C++, run without the GIL.
#include "saving.h"

#include "audio_io.h"
#include "errors.h"
#include "resample.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <type_traits>
#include <vector>

namespace vantor::wavora {
namespace {

// One value to 16 bits, written so that the loops below vectorize: floats are
// truncated toward zero (after the 32767 scaling when `scale` is set), every
// type saturates at the 16-bit limits instead of wrapping, NaN is silence.
// Equals pcm16() for scaled float32.
template <class T>
inline int16_t to_i16(T v, [[maybe_unused]] bool scale = false) {
    if constexpr (std::is_floating_point_v<T>) {
        if (scale) v *= T(kPcm16Scale);
        v = v == v ? v : T(0);
        v = v < T(-32768) ? T(-32768) : v;
        v = v > T(32767) ? T(32767) : v;
        return static_cast<int16_t>(static_cast<int32_t>(v));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    } else {
        return static_cast<int16_t>(v > 32767u ? 32767u : v);
    }
}

template <class T>
void convert_flat(const T *p, std::size_t n, bool scale, int16_t *out) {
#if defined(__SSE2__)
    // float32, the common case, eight samples at a time (the same arithmetic
    // as to_i16: scale, NaN to 0, clamp, truncate, pack).
    if constexpr (std::is_same_v<T, float>) {
        const __m128 s = _mm_set1_ps(scale ? kPcm16Scale : 1.0f);
        const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            __m128 a = _mm_mul_ps(_mm_loadu_ps(p + i), s), b = _mm_mul_ps(_mm_loadu_ps(p + i + 4), s);
            a = _mm_and_ps(a, _mm_cmpeq_ps(a, a));
            b = _mm_and_ps(b, _mm_cmpeq_ps(b, b));
            a = _mm_min_ps(_mm_max_ps(a, lo), hi);
            b = _mm_min_ps(_mm_max_ps(b, lo), hi);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                             _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b)));
        }
        for (; i < n; ++i) out[i] = to_i16(p[i], scale);
        return;
    }
#endif
    if (scale)
        for (std::size_t i = 0; i < n; ++i) out[i] = to_i16(p[i], true);
    else
        for (std::size_t i = 0; i < n; ++i) out[i] = to_i16(p[i]);
}

template <class T>
void convert(const SampleArray &a, bool full_scale, int16_t *out) {
    const T *p = static_cast<const T *>(a.data);
    const std::size_t C = a.channels;
    const bool scale = std::is_floating_point_v<T> && full_scale;
    if ((a.frames <= 1 || a.frame_stride == static_cast<std::ptrdiff_t>(C)) && (C == 1 || a.channel_stride == 1)) {
        convert_flat(p, a.frames * C, scale, out);
        return;
    }
    for (std::size_t i = 0; i < a.frames; ++i) {
        const T *row = p + static_cast<std::ptrdiff_t>(i) * a.frame_stride;
        for (std::size_t c = 0; c < C; ++c)
            out[i * C + c] = to_i16(row[static_cast<std::ptrdiff_t>(c) * a.channel_stride], scale);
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

Pcm16 to_pcm16(const SampleArray &a, bool full_scale, int sr, int down_sample) {
    Pcm16 out;
    out.channels = static_cast<int>(a.channels);
    if (down_sample <= 0) {
        out.frames = a.frames;
        out.rate = sr;
        // int16 in native layout goes to the writer as it is.
        if (a.type == SampleType::I16 && (a.frames <= 1 || a.frame_stride == out.channels) &&
            (out.channels == 1 || a.channel_stride == 1)) {
            out.samples = static_cast<const int16_t *>(a.data);
            return out;
        }
        out.owned.resize(a.frames * a.channels);
        dispatch(a.type, [&](auto tag) { convert<decltype(tag)>(a, full_scale, out.owned.data()); });
        out.samples = out.owned.data();
        return out;
    }

    // Resampling works on float32 values as they are (int16 keeps its raw
    // magnitudes), channel by channel along the time axis.
    out.frames = resampled_length(a.frames, sr, down_sample);
    out.rate = down_sample;
    out.owned.resize(out.frames * a.channels);
    std::vector<float> x;
    for (std::size_t c = 0; c < a.channels; ++c) {
        dispatch(a.type, [&](auto tag) { gather<decltype(tag)>(a, c, x); });
        for (float v : x)
            if (!std::isfinite(v))
                throw BadValue("save_wave: wave is not finite everywhere, so it cannot be resampled");
        std::vector<float> y = resample_hq(x.data(), x.size(), sr, down_sample);
        for (std::size_t i = 0; i < out.frames; ++i) out.owned[i * a.channels + c] = to_i16(y[i], full_scale);
    }
    out.samples = out.owned.data();
    return out;
}

}  // namespace vantor::wavora
