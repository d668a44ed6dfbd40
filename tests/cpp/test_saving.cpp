// save_wave's conversion to 16-bit frames, on values whose results are
// known by hand.
#include <doctest/doctest.h>

#include "errors.h"
#include "saving.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace vantor::wavora;

namespace {

template <class T>
SampleArray view(const std::vector<T> &v, SampleType type, std::size_t channels = 1) {
    SampleArray a;
    a.data = v.data();
    a.type = type;
    a.channels = channels;
    a.frames = v.size() / channels;
    a.frame_stride = static_cast<std::ptrdiff_t>(channels);
    return a;
}

std::vector<int16_t> frames_of(const Pcm16 &p) {
    return std::vector<int16_t>(p.samples, p.samples + p.frames * std::size_t(p.channels));
}

}  // namespace

TEST_CASE("floats are scaled by 32767, truncated toward zero and saturated; NaN is silence") {
    // 0.5*32767 = 16383.5 -> 16383; -0.5 -> -16383; 1.5 and -2 beyond the
    // limits; 1e-5*32767 = 0.33 -> 0; -0.999*32767 = -32734.2 -> -32734. More
    // than eight values, so the vectorised float32 loop and its tail are both
    // used.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> x{0.5, -0.5, 1.5, -2.0, 1e-5, nan, 1.0, -1.0, 0.25, -0.999};
    const std::vector<int16_t> want{16383, -16383, 32767, -32768, 0, 0, 32767, -32767, 8191, -32734};
    CHECK(frames_of(to_pcm16(view(x, SampleType::F64), true, 8000, 0)) == want);
    const std::vector<float> xf(x.begin(), x.end());
    CHECK(frames_of(to_pcm16(view(xf, SampleType::F32), true, 8000, 0)) == want);
}

TEST_CASE("integers are kept value for value, saturated at the 16-bit limits") {
    const std::vector<int32_t> x{70000, -70000, 123, -32768, 32767};
    CHECK(frames_of(to_pcm16(view(x, SampleType::I32), false, 8000, 0)) ==
          std::vector<int16_t>{32767, -32768, 123, -32768, 32767});
    const std::vector<uint16_t> u{0, 40000, 32767};
    CHECK(frames_of(to_pcm16(view(u, SampleType::U16), false, 8000, 0)) == std::vector<int16_t>{0, 32767, 32767});
    // Two channels of int16 stay interleaved, in place.
    const std::vector<int16_t> st{1, -1, 2, -2};
    const Pcm16 p = to_pcm16(view(st, SampleType::I16, 2), false, 8000, 0);
    CHECK(p.frames == 2);
    CHECK(p.samples == st.data());
}

TEST_CASE("resampling: ceil(n * to / from) frames at the new rate, non-finite input refused") {
    // 1001 samples at 16 kHz to 8 kHz: ceil(500.5) = 501 frames.
    std::vector<float> x(1001);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(0.5 * std::sin(0.02 * double(i)));
    const Pcm16 p = to_pcm16(view(x, SampleType::F32), true, 16000, 8000);
    CHECK(p.frames == 501);
    CHECK(p.rate == 8000);
    // A slow sine survives halving the rate: sample 200 of the result is the
    // input's sample 400, 0.5*sin(8) * 32767 = 16209, within the filter's
    // ripple.
    CHECK(std::abs(p.owned[200] - 16209) < 40);
    x[7] = std::numeric_limits<float>::infinity();
    CHECK_THROWS_AS(to_pcm16(view(x, SampleType::F32), true, 16000, 8000), vantor::BadValue);
}
