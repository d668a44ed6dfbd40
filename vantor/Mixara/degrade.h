// Degradations of a mixture: clipping, bandwidth limitation, lossy codecs and
// packet loss. Each is a pure function of (samples, rate, parameters): the
// same arguments give the same bytes on every machine with the same library
// versions (libsoxr for the band limit; libsndfile and its encoders for the
// codecs). One channel of float32 at full scale 1.0 in and out, the output
// as long as the input. Plain C++, no Python; bad parameters are BadValue
// errors naming the parameter (or the codec) and the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantor::mixara {

// ---- clipping

// The linear threshold of `dbfs` (10^(dbfs/20)); dbfs must be finite.
double dbfs_threshold(double dbfs);

// The q-quantile of |x| with linear interpolation between order statistics
// (numpy's default rule); q in (0, 1). 0 for an empty signal.
double abs_quantile(const float *x, std::size_t n, double q);

// x limited to [-threshold, threshold] (threshold >= 0). NaN stays NaN.
std::vector<float> clip(const float *x, std::size_t n, double threshold);

// ---- bandwidth limitation

// x resampled from `rate` down to `band_rate` and back up with the HQ recipe
// of resample.h, cut or padded to n samples: what survives is the band below
// band_rate / 2. band_rate must be positive and at most `rate` (equal gives x
// back unchanged).
std::vector<float> bandlimit(const float *x, std::size_t n, int rate, int band_rate);

// ---- codecs

enum class Codec { Mp3, Opus, Vorbis, Gsm };

// "mp3", "opus", "vorbis" or "gsm"; anything else is BadValue naming it.
Codec codec_named(const std::string &name);
const char *codec_name(Codec c);

// Not given: the codec's default (mp3 32 kbit/s, opus 16 kbit/s, vorbis
// quality 0.4). Only mp3 and opus take a bitrate, only vorbis a quality.
inline constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

struct CodecParams {
    Codec codec = Codec::Mp3;
    double bitrate_kbps = kUnset;  // mp3: a bitrate of the rate's MPEG table; opus: 6..256
    double quality = kUnset;       // vorbis: 0 (smallest) .. 1 (best)
};

// Refuses what the codec does not take at `rate` (BadValue naming the codec,
// the parameter and the value): a rate it cannot code, a bitrate off its
// table or out of range, a parameter it has no use for.
void check_codec(const CodecParams &p, int rate);

// The file bytes of x coded at `rate` (mono), made in memory.
std::vector<unsigned char> encode(const float *x, std::size_t n, int rate, const CodecParams &p);

// The samples of coded bytes (mono), decoded in memory; `rate` gets the
// stream's rate.
std::vector<float> decode(const std::vector<unsigned char> &bytes, int &rate);

// The lag d in [-max_lag, max_lag] at which sum_t x[t] * y[t + d] is
// largest: how many samples y runs late against x. Ties go to the smallest
// |d| (and then the earlier one); 0 when either signal is silent.
long best_lag(const float *x, std::size_t n, const float *y, std::size_t m, long max_lag);

// The lag range searched for a codec's delay: 100 ms at `rate`, at least
// 2048 samples (an mp3 stream decoded without its gapless tag runs 1105 late
// at any rate).
long codec_max_lag(int rate);

struct CodecResult {
    std::vector<float> samples;  // as long as the input, lined up with it
    long delay = 0;              // samples the decoded stream ran late (best_lag)
};

// x through the codec and back: encoded, decoded, its delay measured
// (best_lag over the first 10 s, up to codec_max_lag) and removed, then cut
// or padded (zeros) to n samples.
CodecResult codec_round_trip(const float *x, std::size_t n, int rate, const CodecParams &p);

// ---- packet loss

// The generator behind every random choice here: SplitMix64's output
// function applied to seed + (counter + 1) * golden gamma. Counter-based, so
// the k-th value needs no state and is the same on every machine.
uint64_t counter_random(uint64_t seed, uint64_t counter);

enum class LossFill { Zeros, Repeat };

// "zeros" or "repeat"; anything else is BadValue naming it.
LossFill loss_fill_named(const std::string &name);

struct PacketLossParams {
    double rate = 0;        // expected share of lost packets, in [0, 1)
    double packet_ms = 20;  // packet length; at least one sample at the rate
    int max_burst = 10;     // longest run of consecutive lost packets, >= 1
    LossFill fill = LossFill::Zeros;
    uint64_t seed = 0;
};

// Samples per packet at `rate`: round(packet_ms * rate / 1000).
std::size_t packet_samples(double packet_ms, int rate);

// Which of `packets` packets are lost (1) or kept (0). Each packet is lost
// with one probability p unless the run before it already holds max_burst
// lost ones; p is chosen so that the long-run share of lost packets is
// `rate` exactly. A rate the burst limit cannot reach (rate >= B / (B + 1))
// is BadValue.
std::vector<uint8_t> loss_pattern(std::size_t packets, double rate, int max_burst, uint64_t seed);

// x cut into packets on a grid from sample 0 (the last one may be shorter);
// a lost packet becomes zeros, or with Repeat a copy of the output packet
// before it (so a run of losses repeats the last kept packet; a lost first
// packet is zeroed).
std::vector<float> packet_loss(const float *x, std::size_t n, int rate, const PacketLossParams &p);

}  // namespace vantor::mixara
