// The mixture degradations and the format-aware writer, on cases whose
// results are known by hand.
#include <doctest/doctest.h>

#include "audio_formats.h"
#include "audio_io.h"
#include "degrade.h"
#include "errors.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace vantor;
using namespace vantor::mixara;
namespace fs = std::filesystem;

// The values here are known by hand, so equality is tested exactly: clipping either keeps a sample
// or replaces it with the signed threshold.
TEST_CASE("clipping: at a threshold, at dBFS and at a quantile of |x| interpolated as numpy does") {
    const std::vector<float> x{0.5f, -0.9f, 0.2f, -0.1f};
    // At a threshold of 0.25, 0.5 and -0.9 are cut to 0.25 and -0.25 with their signs kept, while
    // 0.2 and -0.1 lie inside and pass unchanged.
    CHECK(clip(x.data(), x.size(), 0.25) == std::vector<float>{0.25f, -0.25f, 0.2f, -0.1f});
    CHECK(dbfs_threshold(0) == 1.0);
    // -20 dBFS is 10^(-20/20) = 0.1, and it is compared with Approx because 0.1 has no exact
    // binary form.
    CHECK(dbfs_threshold(-20) == doctest::Approx(0.1).epsilon(1e-12));
    // |x| sorted: 1 2 3 4; q = 0.5 sits half way between 2 and 3, q = 0.25
    // three quarters of the way from 1 to 2.
    const std::vector<float> y{-1, 4, -3, 2};
    CHECK(abs_quantile(y.data(), 4, 0.5) == 2.5);
    CHECK(abs_quantile(y.data(), 4, 0.25) == 1.75);
    // With a count of 1 only the first sample, -1, is taken, so every quantile is its magnitude,
    // 1.
    CHECK(abs_quantile(y.data(), 1, 0.9) == 1.0);
    // q = 1.0 is refused, so accepted quantiles stay below 1.
    CHECK_THROWS_AS(abs_quantile(y.data(), 4, 1.0), BadValue);
    // A negative clipping threshold is refused.
    CHECK_THROWS_AS(clip(x.data(), x.size(), -1), BadValue);
}

TEST_CASE("best_lag finds how late one impulse runs against another, within the range") {
    std::vector<float> x(16, 0.0f), y(20, 0.0f);
    x[3] = 1;
    y[7] = 1;
    // The impulse is at index 3 in x and at index 7 in y, so y runs 4 samples late, and a range of
    // 10 admits that lag.
    CHECK(best_lag(x.data(), x.size(), y.data(), y.size(), 10) == 4);
    // With a range of 3 the true lag of 4 is out of reach, so some other lag is returned.
    CHECK(best_lag(x.data(), x.size(), y.data(), y.size(), 3) != 4);
    y.assign(20, 0.0f);
    y[1] = 1;
    // An impulse at index 1 in y against index 3 in x means y runs 2 samples early, which gives a
    // negative lag.
    CHECK(best_lag(x.data(), x.size(), y.data(), y.size(), 10) == -2);
    y.assign(20, 0.0f);
    CHECK(best_lag(x.data(), x.size(), y.data(), y.size(), 10) == 0);  // silence: no delay
}

TEST_CASE("band limit and codecs keep the input's length; the band limit at the own rate is the input") {
    std::vector<float> x(16000);
    // 0.0628 rad per sample at 16 kHz is 0.0628*16000/(2π) ≈ 160 Hz, which is the tone the codec
    // check below relies on.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * static_cast<float>(std::sin(0.0628 * double(i)));
    // When the band limit equals the input rate, the samples come back unchanged, bit for bit.
    CHECK(bandlimit(x.data(), x.size(), 16000, 16000) == x);
    // Only 999 samples are passed, and the output length follows that count, not the vector's
    // size.
    CHECK(bandlimit(x.data(), 999, 16000, 8000).size() == 999);
    // A limit of 32000, above the 16000 input rate, is refused.
    CHECK_THROWS_AS(bandlimit(x.data(), x.size(), 16000, 32000), BadValue);
    // A 160 Hz tone survives vorbis at the default quality, on time.
    const CodecResult r = codec_round_trip(x.data(), x.size(), 16000, CodecParams{Codec::Vorbis});
    CHECK(r.samples.size() == x.size());
    // A zero delay means the decoded samples line up with the input with no shift.
    CHECK(r.delay == 0);
    double err = 0, energy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        err += (r.samples[i] - x[i]) * (r.samples[i] - x[i]);
        energy += x[i] * x[i];
    }
    // The squared error must stay under 0.1% of the energy, that is, a signal-to-error ratio above
    // 10*log10(1000) = 30 dB.
    CHECK(err < 1e-3 * energy);
    // A codec name outside the supported set is refused.
    CHECK_THROWS_AS(codec_named("aac"), BadValue);
    CHECK_THROWS_AS(check_codec(CodecParams{Codec::Opus, 300}, 16000), BadValue);
}

TEST_CASE("packet loss: the generator, the packet grid and the burst limit") {
    CHECK(counter_random(0, 0) == 0xE220A8397B1DCDAFull);  // SplitMix64's first output from 0
    // 20 ms at 16 kHz is 0.020*16000 = 320 samples, and 10 ms at 44.1 kHz is 441.
    CHECK(packet_samples(20, 16000) == 320);
    CHECK(packet_samples(10, 44100) == 441);
    // 0.01 ms at 8 kHz comes to 0.08 of a sample, and that packet size is refused.
    CHECK_THROWS_AS(packet_samples(0.01, 8000), BadValue);
    // At a loss rate of zero, none of the 100 packets is lost.
    CHECK(loss_pattern(100, 0.0, 3, 7) == std::vector<uint8_t>(100, 0));
    CHECK_THROWS_AS(loss_pattern(10, 0.5, 1, 0), BadValue);  // one loss in a row reaches 1/2 at most
    // With a burst limit of 1, no two neighbouring packets may both be lost; this is checked over
    // 5000 packets at a rate of 0.4.
    const auto lost = loss_pattern(5000, 0.4, 1, 9);
    for (std::size_t i = 1; i < lost.size(); ++i) CHECK_FALSE((lost[i] && lost[i - 1]));
    // A short signal: three packets of 2 samples and a last one of 1.
    const std::vector<float> x{1, 2, 3, 4, 5, 6, 7};
    PacketLossParams p;
    p.rate = 0.0;
    p.packet_ms = 0.25;  // 2 samples at 8 kHz
    // At a rate of zero the signal comes back unchanged, including the short last packet.
    CHECK(packet_loss(x.data(), x.size(), 8000, p) == x);
}

TEST_CASE("written formats decode to the samples scaled by full scale - 1 and truncated") {
    // The process id in the folder name keeps concurrent runs apart.
    const fs::path dir = fs::temp_directory_path() / ("vantor-formats-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<float> x{0.5f, -0.5f, 1.5f, -2.0f, 0.0f};
    write_audio((dir / "a.flac").string(), x.data(), x.size(), 1, 8000, AudioFormat::Flac);
    write_audio((dir / "a.wav").string(), x.data(), x.size(), 1, 8000, AudioFormat::Wav24);
    write_audio((dir / "f.wav").string(), x.data(), x.size(), 1, 8000, AudioFormat::Float);
    const Wave flac = read_wave((dir / "a.flac").string());
    const Wave wav24 = read_wave((dir / "a.wav").string());
    const Wave fl = read_wave((dir / "f.wav").string());
    CHECK(flac.rate == 8000);
    // 16-bit FLAC: 0.5*32767 = 16383.5 truncates to 16383, 1.5 saturates at 32767 and -2.0 at
    // -32768, and each value is read back over 32768.
    CHECK(flac.samples ==
          std::vector<float>{16383 / 32768.0f, -16383 / 32768.0f, 32767 / 32768.0f, -32768 / 32768.0f, 0.0f});
    // 24-bit: 0.5*8388607 = 4194303.5 truncates to 4194303, and out-of-range values saturate at
    // 8388607 and -8388608.
    CHECK(wav24.samples == std::vector<float>{4194303 / 8388608.0f, -4194303 / 8388608.0f, 8388607 / 8388608.0f,
                                              -8388608 / 8388608.0f, 0.0f});
    // Float output keeps the samples as given, including those beyond ±1.
    CHECK(fl.samples == x);
    // flac24 maps to a format whose file suffix is .flac.
    CHECK(std::string(audio_format_suffix(audio_format_named("flac24"))) == ".flac");
    CHECK_THROWS_AS(audio_format_named("mp3"), BadValue);
    // The parent folder "no" does not exist, so the write fails with a WriteError.
    CHECK_THROWS_AS(write_audio((dir / "no" / "x.flac").string(), x.data(), x.size(), 1, 8000, AudioFormat::Flac),
                    WriteError);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir)) ++files;
    CHECK(files == 3);  // nothing left behind by the failed write
    fs::remove_all(dir);
}
