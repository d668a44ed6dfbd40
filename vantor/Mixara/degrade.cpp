/*
 * Implements four signal degradations on mono float samples: clipping at a threshold taken from
 * dBFS or from a quantile of absolute values, bandwidth limiting by resampling down and back up, a
 * lossy codec round trip, and packet loss. The codec path runs check_codec, then encode writes
 * through libsndfile into an in-memory MemoryFile, decode reads those bytes back, and best_lag
 * measures the codec's delay by FFT cross-correlation so that codec_round_trip can shift the
 * decoded signal back into line with the input. Packet loss first sizes packets with
 * packet_samples, then draws a reproducible pattern from (seed, packet index) with capped bursts,
 * and zeroes or repeats the lost packets.
 */
#include "degrade.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <sstream>

#include "errors.h"
#include "fft.h"
#include "resample.h"

namespace vantor::mixara {
namespace {

// Formats with the stream defaults (six significant digits), used only inside error messages.
std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

// ---- clipping

double dbfs_threshold(double dbfs) {
    if (!std::isfinite(dbfs)) throw BadValue("clip dbfs must be a finite number, got " + number(dbfs));
    // Amplitude from decibels relative to full scale, for example -6 dBFS gives 10^(-0.3), about
    // 0.501.
    return std::pow(10.0, dbfs / 20.0);
}

double abs_quantile(const float *x, std::size_t n, double q) {
    // Written as a negated range test so that NaN fails too.
    if (!(q > 0.0 && q < 1.0)) throw BadValue("clip quantile must lie in (0, 1), got " + number(q));
    if (n == 0) return 0.0;
    std::vector<float> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = std::fabs(x[i]);
    // Linear interpolation between order statistics: for n = 5 and q = 0.3, pos is 1.2, lo is 1,
    // and the result lies 0.2 of the way from the second smallest value to the third.
    const double pos = q * static_cast<double>(n - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(lo), a.end());
    const double below = a[lo];
    // When lo is the last index (n = 1, for example) there is nothing above it to interpolate
    // towards.
    if (lo + 1 >= n) return below;
    // The next order statistic is the smallest of what nth_element left above.
    const double above = *std::min_element(a.begin() + static_cast<std::ptrdiff_t>(lo) + 1, a.end());
    const double t = pos - static_cast<double>(lo);
    // numpy's lerp: from the nearer end, so that t = 1 gives `above` exactly.
    return t >= 0.5 ? above - (above - below) * (1.0 - t) : below + (above - below) * t;
}

std::vector<float> clip(const float *x, std::size_t n, double threshold) {
    // The negated test also rejects a NaN threshold; NaN samples pass through, since both
    // comparisons below are false for them.
    if (!(threshold >= 0.0)) throw BadValue("clip threshold must be >= 0, got " + number(threshold));
    const float t = static_cast<float>(threshold);
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] > t ? t : (x[i] < -t ? -t : x[i]);
    return y;
}

// ---- bandwidth limitation

std::vector<float> bandlimit(const float *x, std::size_t n, int rate, int band_rate) {
    if (rate < 1) throw BadValue("bandwidth: the sample rate must be positive, got " + std::to_string(rate));
    if (band_rate < 1 || band_rate > rate)
        throw BadValue("bandwidth rate must lie in 1.." + std::to_string(rate) + " (the signal's rate), got " +
                       std::to_string(band_rate));
    // Equal rates would resample to the same rate twice, so the input is copied as it stands.
    if (band_rate == rate) return std::vector<float>(x, x + n);
    std::vector<float> low = resample_hq(x, n, rate, band_rate);
    std::vector<float> y = resample_hq(low.data(), low.size(), band_rate, rate);
    // The down-and-up trip need not give back exactly n samples, so the result is cut or padded
    // with zeros to the input's length.
    y.resize(n, 0.0f);
    return y;
}

// ---- codecs

Codec codec_named(const std::string &name) {
    if (name == "mp3") return Codec::Mp3;
    if (name == "opus") return Codec::Opus;
    if (name == "vorbis") return Codec::Vorbis;
    if (name == "gsm") return Codec::Gsm;
    throw BadValue("unknown codec '" + name + "' (choose mp3, opus, vorbis or gsm)");
}

const char *codec_name(Codec c) {
    switch (c) {
        case Codec::Mp3: return "mp3";
        case Codec::Opus: return "opus";
        case Codec::Vorbis: return "vorbis";
        case Codec::Gsm: return "gsm";
    }
    return "?";
}

namespace {

// Used when a codec's bitrate or quality is NaN, meaning not given; the Vorbis default is a
// quality, which becomes a compression level of 0.6 in encode.
constexpr double kMp3DefaultKbps = 32, kOpusDefaultKbps = 16, kVorbisDefaultQuality = 0.4;

// The MPEG version a rate belongs to decides the bitrate table; libsndfile
// maps its compression level onto [lowest, highest] of that version.
struct Mp3Table {
    std::vector<int> kbps;
    int lowest, highest;
};

const Mp3Table *mp3_table(int rate) {
    // Each table lists the bitrates check_codec accepts at its rates; lowest and highest are the
    // two ends of that list.
    static const Mp3Table mpeg1{{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}, 32, 320};
    static const Mp3Table mpeg2{{8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}, 8, 160};
    static const Mp3Table mpeg25{{8, 16, 24, 32, 40, 48, 56, 64}, 8, 64};
    switch (rate) {
        case 32000:
        case 44100:
        case 48000: return &mpeg1;
        case 16000:
        case 22050:
        case 24000: return &mpeg2;
        case 8000:
        case 11025:
        case 12000: return &mpeg25;
        default: return nullptr;
    }
}

bool opus_rate(int rate) { return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000; }

std::string kbps_list(const std::vector<int> &v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s;
}

// libsndfile sets the mp3 bitrate as (int)(highest - level * (highest -
// lowest)): the level that lands a quarter above `kbps` truncates to it.
double mp3_level(const Mp3Table &t, double kbps) {
    // Worked example: mpeg1 and 32 kbit/s give (320 - 32 - 0.25) / 288, about 0.99913; libsndfile
    // then computes 320 - 287.75 = 32.25, which truncates to 32.
    const double level = (t.highest - kbps - 0.25) / (t.highest - t.lowest);
    return std::clamp(level, 0.0, 1.0);
}

// Opus: (int)((1 - level) * 250000 + 6000) bit/s per channel.
double opus_level(double kbps) { return 1.0 - (std::round(kbps * 1000.0) - 6000.0 + 0.25) / 250000.0; }

// A growing byte buffer that libsndfile reads and writes as a file.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    sf_count_t at = 0;
};

sf_count_t mem_length(void *user) { return static_cast<sf_count_t>(static_cast<MemoryFile *>(user)->bytes.size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void *user) {
    auto *f = static_cast<MemoryFile *>(user);
    // SEEK_SET leaves the offset as given; a seek past the end is allowed, and reads there then
    // return nothing.
    sf_count_t to = offset;
    if (whence == SEEK_CUR) to += f->at;
    if (whence == SEEK_END) to += static_cast<sf_count_t>(f->bytes.size());
    if (to < 0) return -1;
    f->at = to;
    return to;
}

sf_count_t mem_read(void *ptr, sf_count_t count, void *user) {
    auto *f = static_cast<MemoryFile *>(user);
    const sf_count_t size = static_cast<sf_count_t>(f->bytes.size());
    // Clamped at zero so that a position past the end reads zero bytes instead of a negative
    // count.
    const sf_count_t k = std::max<sf_count_t>(0, std::min(count, size - f->at));
    if (k > 0) std::memcpy(ptr, f->bytes.data() + f->at, static_cast<std::size_t>(k));
    f->at += k;
    return k;
}

sf_count_t mem_write(const void *ptr, sf_count_t count, void *user) {
    auto *f = static_cast<MemoryFile *>(user);
    const std::size_t end = static_cast<std::size_t>(f->at + count);
    // A write beyond the end grows the buffer, and any gap left by an earlier seek is filled with
    // zero bytes.
    if (end > f->bytes.size()) f->bytes.resize(end);
    std::memcpy(f->bytes.data() + f->at, ptr, static_cast<std::size_t>(count));
    f->at += count;
    return count;
}

sf_count_t mem_tell(void *user) { return static_cast<MemoryFile *>(user)->at; }

SF_VIRTUAL_IO memory_io() { return SF_VIRTUAL_IO{mem_length, mem_seek, mem_read, mem_write, mem_tell}; }

// Closes the stream when an exception leaves encode or decode after a successful open.
struct Handle {
    SNDFILE *f = nullptr;
    ~Handle() {
        if (f) sf_close(f);
    }
};

int codec_format(Codec c) {
    switch (c) {
        case Codec::Mp3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        case Codec::Opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
        case Codec::Vorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case Codec::Gsm: return SF_FORMAT_WAV | SF_FORMAT_GSM610;
    }
    return 0;
}

std::string codec_failed(Codec c, const std::string &what, SNDFILE *f) {
    // With a null handle libsndfile reports the error of the last failed open, which is why the
    // open failures pass nullptr.
    const char *why = sf_strerror(f);
    return std::string("codec ") + codec_name(c) + ": " + what + " failed (" + (why ? why : "unknown error") + ")";
}

}  // namespace

void check_codec(const CodecParams &p, int rate) {
    const std::string name = std::string("codec ") + codec_name(p.codec);
    if (rate < 1) throw BadValue(name + ": the sample rate must be positive, got " + std::to_string(rate));
    // NaN marks a parameter that was not given; each codec accepts only one of bitrate and
    // quality.
    const bool has_bitrate = !std::isnan(p.bitrate_kbps), has_quality = !std::isnan(p.quality);
    switch (p.codec) {
        case Codec::Mp3: {
            if (has_quality) throw BadValue(name + " takes no quality (give a bitrate), got " + number(p.quality));
            const Mp3Table *t = mp3_table(rate);
            if (!t)
                throw BadValue(name + " cannot code a rate of " + std::to_string(rate) +
                               " Hz (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000)");
            // The bitrate must be an exact entry of the table for this rate: 320 kbit/s passes at
            // 44100 Hz but fails at 22050 Hz, whose table ends at 160.
            if (has_bitrate && std::find(t->kbps.begin(), t->kbps.end(), p.bitrate_kbps) == t->kbps.end())
                throw BadValue(name + " bitrate must be one of " + kbps_list(t->kbps) + " kbit/s at " +
                               std::to_string(rate) + " Hz, got " + number(p.bitrate_kbps));
            break;
        }
        case Codec::Opus:
            if (has_quality) throw BadValue(name + " takes no quality (give a bitrate), got " + number(p.quality));
            if (!opus_rate(rate))
                throw BadValue(name + " cannot code a rate of " + std::to_string(rate) +
                               " Hz (8000, 12000, 16000, 24000 or 48000)");
            if (has_bitrate && !(p.bitrate_kbps >= 6 && p.bitrate_kbps <= 256))
                throw BadValue(name + " bitrate must lie in 6..256 kbit/s, got " + number(p.bitrate_kbps));
            break;
        case Codec::Vorbis:
            if (has_bitrate) throw BadValue(name + " takes no bitrate (give a quality), got " + number(p.bitrate_kbps));
            if (has_quality && !(p.quality >= 0 && p.quality <= 1))
                throw BadValue(name + " quality must lie in 0..1, got " + number(p.quality));
            break;
        case Codec::Gsm:
            if (has_bitrate) throw BadValue(name + " takes no bitrate, got " + number(p.bitrate_kbps));
            if (has_quality) throw BadValue(name + " takes no quality, got " + number(p.quality));
            break;
    }
}

std::vector<unsigned char> encode(const float *x, std::size_t n, int rate, const CodecParams &p) {
    // Validated first, so mp3_table below cannot return null for an mp3 that reaches the encoder.
    check_codec(p, rate);
    MemoryFile file;
    SF_VIRTUAL_IO io = memory_io();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = codec_format(p.codec);
    Handle h;
    h.f = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    if (!h.f) throw BadValue(codec_failed(p.codec, "opening the encoder at " + std::to_string(rate) + " Hz", nullptr));
    // Stays -1 for GSM, which gets no compression command at all.
    double level = -1;
    if (p.codec == Codec::Mp3) {
        level = mp3_level(*mp3_table(rate), std::isnan(p.bitrate_kbps) ? kMp3DefaultKbps : p.bitrate_kbps);
        int mode = SF_BITRATE_MODE_CONSTANT;
        if (!sf_command(h.f, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) ||
            !sf_command(h.f, SFC_SET_BITRATE_MODE, &mode, sizeof mode))
            throw BadValue(codec_failed(p.codec, "setting the bitrate", h.f));
    } else if (p.codec == Codec::Opus) {
        level = opus_level(std::isnan(p.bitrate_kbps) ? kOpusDefaultKbps : p.bitrate_kbps);
        if (!sf_command(h.f, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level))
            throw BadValue(codec_failed(p.codec, "setting the bitrate", h.f));
    } else if (p.codec == Codec::Vorbis) {
        // Quality and compression level run in opposite directions: quality 1 asks for level 0.
        level = 1.0 - (std::isnan(p.quality) ? kVorbisDefaultQuality : p.quality);
        if (!sf_command(h.f, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level))
            throw BadValue(codec_failed(p.codec, "setting the quality", h.f));
    }
    // One call for the whole signal: the encoders' output depends on how the
    // samples are handed over, and this is how a plain write of a file does it.
    if (sf_write_float(h.f, x, static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n))
        throw BadValue(codec_failed(p.codec, "encoding", h.f));
    // Closing flushes the encoder's last frames (and writes mp3's info tag).
    const int closed = sf_close(h.f);
    // Cleared so that the Handle's destructor does not close the stream a second time.
    h.f = nullptr;
    if (closed != 0) throw BadValue(std::string("codec ") + codec_name(p.codec) + ": finishing the stream failed");
    return std::move(file.bytes);
}

std::vector<float> decode(const std::vector<unsigned char> &bytes, int &rate) {
    MemoryFile file;
    file.bytes = bytes;
    SF_VIRTUAL_IO io = memory_io();
    SF_INFO info{};
    Handle h;
    h.f = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!h.f) throw Error(Fault::Runtime, std::string("decoding a coded stream failed: ") + sf_strerror(nullptr));
    if (info.channels != 1) throw Error(Fault::Runtime, "decoding a coded stream gave more than one channel");
    rate = info.samplerate;
    std::vector<float> y;
    // The stream is our own, so its frame count is believed (within reason)
    // and read in one call: mpg123 rounds differently when a read ends
    // inside a frame, and one read gives what a plain read of the file does.
    constexpr sf_count_t kMostFrames = sf_count_t(1) << 28;
    // The first block holds the whole reported length, so one read normally covers the stream; an
    // unknown or implausible count falls back to 65536-frame blocks.
    std::size_t block = info.frames > 0 && info.frames < kMostFrames ? std::size_t(info.frames) : std::size_t(1) << 16;
    for (;;) {
        const std::size_t have = y.size();
        y.resize(have + block);
        // Later reads, needed only if the stream holds more than it reported, use the fixed block
        // size.
        block = std::size_t(1) << 16;
        const sf_count_t got = sf_read_float(h.f, y.data() + have, static_cast<sf_count_t>(y.size() - have));
        // Trims the slack of the last block, so y ends holding exactly the frames read.
        y.resize(have + static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
        if (got <= 0) break;
    }
    // The loop also stops on a read error, so the stream's error state is checked once it has
    // ended.
    if (sf_error(h.f) != SF_ERR_NO_ERROR)
        throw Error(Fault::Runtime, std::string("decoding a coded stream failed: ") + sf_strerror(h.f));
    return y;
}

long best_lag(const float *x, std::size_t n, const float *y, std::size_t m, long max_lag) {
    if (n == 0 || m == 0 || max_lag < 0) return 0;
    // Full cross-correlation by FFT: r[d] = sum_t x[t] y[t + d] sits at
    // index d (mod size) of the inverse of conj(X) Y.
    const std::size_t size = smooth_fft_size(n + m);
    RealFft<double> fx(size), fy(size);
    std::fill(fx.signal(), fx.signal() + size, 0.0);
    std::fill(fy.signal(), fy.signal() + size, 0.0);
    for (std::size_t i = 0; i < n; ++i) fx.signal()[i] = x[i];
    for (std::size_t i = 0; i < m; ++i) fy.signal()[i] = y[i];
    fx.forward();
    fy.forward();
    for (std::size_t k = 0; k < fx.bins(); ++k) fy.spectrum()[k] *= std::conj(fx.spectrum()[k]);
    fy.inverse();
    const double *r = fy.signal();
    // Negative lags reach only n - 1 back and positive ones m - 1 forward, both capped at max_lag.
    const long lo = -std::min<long>(max_lag, static_cast<long>(n) - 1);
    const long hi = std::min<long>(max_lag, static_cast<long>(m) - 1);
    // A negative lag d is stored at index size - |d|, the wrapped end of the inverse transform.
    auto at = [&](long d) { return r[d >= 0 ? std::size_t(d) : size - std::size_t(-d)]; };
    // Lags in order of |d|, the positive one first: only a strict
    // improvement moves away from the smaller delay.
    long best = 0;
    double top = at(0);
    for (long k = 1; k <= std::max(-lo, hi); ++k) {
        if (k <= hi && at(k) > top) top = at(k), best = k;
        if (-k >= lo && at(-k) > top) top = at(-k), best = -k;
    }
    // With no positive correlation, as with a silent input, no delay is claimed. Example: if y is
    // x delayed by 3 samples, r peaks at d = 3 and 3 is returned.
    return top > 0 ? best : 0;
}

namespace {
constexpr int kDelayWindowSeconds = 10;
}  // namespace

// At least 2048 samples, or a tenth of a second once the rate passes 20480 Hz: 4800 at 48000 Hz.
long codec_max_lag(int rate) { return std::max<long>(2048, rate / 10); }

CodecResult codec_round_trip(const float *x, std::size_t n, int rate, const CodecParams &p) {
    CodecResult out;
    out.samples.assign(n, 0.0f);
    if (n == 0) {
        // An empty input is not encoded, but bad parameters are still rejected as they would be
        // for any other length.
        check_codec(p, rate);
        return out;
    }
    const std::vector<unsigned char> bytes = encode(x, n, rate, p);
    int got_rate = 0;
    const std::vector<float> y = decode(bytes, got_rate);
    if (got_rate != rate)
        throw Error(Fault::Runtime, std::string("codec ") + codec_name(p.codec) + " decoded at " +
                                        std::to_string(got_rate) + " Hz, not " + std::to_string(rate));
    // The delay is one number for the whole stream: a bounded stretch from
    // the start measures it, whatever the signal's length.
    const long max_lag = codec_max_lag(rate);
    // At most ten seconds from the start; the decoded stretch below is longer by max_lag so that
    // every positive lag has samples to match.
    const std::size_t window = std::min(n, static_cast<std::size_t>(kDelayWindowSeconds) * std::size_t(rate));
    out.delay = best_lag(x, window, y.data(), std::min(y.size(), window + std::size_t(max_lag)), max_lag);
    for (std::size_t t = 0; t < n; ++t) {
        // A positive delay means the decoded stream runs late, so sample t is read from t + delay;
        // positions outside y stay zero.
        const long at = static_cast<long>(t) + out.delay;
        if (at >= 0 && at < static_cast<long>(y.size())) out.samples[t] = y[static_cast<std::size_t>(at)];
    }
    return out;
}

// ---- packet loss

uint64_t counter_random(uint64_t seed, uint64_t counter) {
    // Each value depends only on the seed and the counter, so packet i draws the same number
    // whatever order the packets are visited in.
    uint64_t z = seed + (counter + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

LossFill loss_fill_named(const std::string &name) {
    if (name == "zeros") return LossFill::Zeros;
    if (name == "repeat") return LossFill::Repeat;
    throw BadValue("packet_loss fill must be 'zeros' or 'repeat', got '" + name + "'");
}

std::size_t packet_samples(double packet_ms, int rate) {
    if (rate < 1) throw BadValue("packet_loss: the sample rate must be positive, got " + std::to_string(rate));
    // Rounded to whole samples: 20 ms at 16000 Hz gives 320, while 0.01 ms at 8000 Hz rounds to 0
    // and is refused, as are NaN and infinity.
    const double len = std::round(packet_ms * rate / 1000.0);
    if (!(len >= 1) || !std::isfinite(len))
        throw BadValue("packet_loss packet_ms must give at least one sample at " + std::to_string(rate) + " Hz, got " +
                       number(packet_ms));
    return static_cast<std::size_t>(len);
}

namespace {

// sum_{k=1..b} p^k: the expected run of losses after a kept packet.
double expected_run(double p, int b) {
    // Example: p = 0.5 and b = 2 give 0.5 + 0.25 = 0.75.
    double s = 0, term = 1;
    for (int k = 0; k < b; ++k) {
        term *= p;
        s += term;
    }
    return s;
}

// The per-packet probability whose capped runs lose `rate` of the packets:
// runs average E = rate / (1 - rate) between kept packets. Bisection, so the
// result is the same double everywhere.
double loss_probability(double rate, int max_burst) {
    // expected_run grows with p, so bisection finds where it meets want. Example: rate 0.2 wants
    // runs of 0.25, and with max_burst 1 (run equals p) that gives p = 0.25.
    const double want = rate / (1.0 - rate);
    double lo = 0, hi = 1;
    for (int i = 0; i < 200 && hi - lo > 0; ++i) {
        const double mid = 0.5 * (lo + hi);
        // Stops once the interval cannot be split any further in double precision.
        if (mid == lo || mid == hi) break;
        (expected_run(mid, max_burst) < want ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

}  // namespace

std::vector<uint8_t> loss_pattern(std::size_t packets, double rate, int max_burst, uint64_t seed) {
    if (!(rate >= 0.0 && rate < 1.0)) throw BadValue("packet_loss rate must lie in [0, 1), got " + number(rate));
    if (max_burst < 1) throw BadValue("packet_loss max_burst must be >= 1, got " + std::to_string(max_burst));
    // Runs can average at most max_burst losses per kept packet, so rate / (1 - rate) must stay
    // below max_burst, which is the same as rate < max_burst / (max_burst + 1).
    if (rate >= static_cast<double>(max_burst) / (max_burst + 1.0))
        throw BadValue("packet_loss rate " + number(rate) + " cannot be reached with max_burst " +
                       std::to_string(max_burst) + " (it must stay below " + std::to_string(max_burst) + "/" +
                       std::to_string(max_burst + 1) + ")");
    std::vector<uint8_t> lost(packets, 0);
    // A zero rate needs no draws and no bisection.
    if (rate == 0.0) return lost;
    const double p = loss_probability(rate, max_burst);
    int run = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        // 53 random bits as a double in [0, 1): exact, so no rounding differs.
        const double u = static_cast<double>(counter_random(seed, i) >> 11) * 0x1.0p-53;
        // After max_burst losses in a row the next packet is always kept, whatever it drew, which
        // resets the run.
        if (run < max_burst && u < p) {
            lost[i] = 1;
            ++run;
        } else {
            run = 0;
        }
    }
    return lost;
}

std::vector<float> packet_loss(const float *x, std::size_t n, int rate, const PacketLossParams &p) {
    const std::size_t len = packet_samples(p.packet_ms, rate);
    // Rounded up, so a short last packet is still counted and can be lost.
    const std::size_t packets = (n + len - 1) / len;
    const std::vector<uint8_t> lost = loss_pattern(packets, p.rate, p.max_burst, p.seed);
    std::vector<float> y(x, x + n);
    for (std::size_t k = 0; k < packets; ++k) {
        if (!lost[k]) continue;
        const std::size_t at = k * len, end = std::min(n, at + len);
        // Repeat copies the previous packet out of y, which may itself already be a repeat, so a
        // burst repeats the last kept packet; for a short last packet only the matching number of
        // leading samples is copied. The first packet has nothing before it and is zeroed instead.
        if (p.fill == LossFill::Repeat && k > 0)
            std::copy(y.begin() + static_cast<std::ptrdiff_t>(at - len),
                      y.begin() + static_cast<std::ptrdiff_t>(end - len), y.begin() + static_cast<std::ptrdiff_t>(at));
        else
            std::fill(y.begin() + static_cast<std::ptrdiff_t>(at), y.begin() + static_cast<std::ptrdiff_t>(end), 0.0f);
    }
    return y;
}

}  // namespace vantor::mixara
