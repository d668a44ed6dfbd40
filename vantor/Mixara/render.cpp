// The render core, the one mixing kernel: plan rows and syn()'s jobs alike,
// one row at a time, on the caller's thread or the pool. Each row decodes,
// fits the noise (from its offset), mixes at its SNR against the clean
// file's power or P.56 level, applies the clipping policy, writes the
// mixture and its targets, and measures what was written.
#include "render.h"

#include "Mixara.h"
#include "audio_io.h"
#include "cleanup.h"
#include "convolve.h"
#include "errors.h"
#include "files.h"
#include "lanes.h"
#include "loudness.h"
#include "pool.h"
#include "resample.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <unordered_set>

namespace vantor::mixara {

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The per-sample kernels below are written with explicit vector lanes and
// compiled twice (AVX2 and the baseline): each lane adds in a fixed order, so
// both copies, and the mixing engine's scalar loops, give the same bits.

enum class Sum { values, squares, centred_squares };

// Sum of x[i], x[i]^2 or (x[i] - mean)^2 in double precision with eight
// accumulators, a0 taking x[0], x[8], ... and the tail, combined as
// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)): the mixing engine's order.
template <Sum kind>
__attribute__((always_inline)) inline double sum8(const float *x, std::size_t n, double mean) {
    auto f = [mean](auto v) {
        if constexpr (kind == Sum::values)
            return v;
        else if constexpr (kind == Sum::squares)
            return v * v;
        else
            return (v - mean) * (v - mean);
    };
    f64x4 lo = {0, 0, 0, 0}, hi = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        lo += f(__builtin_convertvector(load<f32x4>(x + i), f64x4));
        hi += f(__builtin_convertvector(load<f32x4>(x + i + 4), f64x4));
    }
    double a0 = lo[0];
    for (; i < n; ++i) a0 += f(double(x[i]));
    return ((a0 + lo[1]) + (lo[2] + lo[3])) + ((hi[0] + hi[1]) + (hi[2] + hi[3]));
}

__attribute__((target_clones("avx2", "default"))) double sum_values(const float *x, std::size_t n) {
    return sum8<Sum::values>(x, n, 0);
}
__attribute__((target_clones("avx2", "default"))) double sum_squares(const float *x, std::size_t n) {
    return sum8<Sum::squares>(x, n, 0);
}
__attribute__((target_clones("avx2", "default"))) double sum_centred_squares(const float *x, std::size_t n,
                                                                             double mean) {
    return sum8<Sum::centred_squares>(x, n, mean);
}

// pcm16() without branches so the loop vectorises; same results.
__attribute__((always_inline)) inline int16_t to_pcm16(float x) {
    float v = x * kPcm16Scale;
    v = v == v ? v : 0.0f;
    v = v < -32768.0f ? -32768.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

// One run of the mixture as 16-bit samples, per sample in the mixing
// engine's float order (times g, the "rescale" gain; x * 1.0f is x).
__attribute__((target_clones("avx2", "default"))) void mix_run(const float *c, const float *n, int16_t *o,
                                                               std::size_t count, float gain, float m, float s, float g,
                                                               bool silent) {
    if (silent) {
        for (std::size_t j = 0; j < count; ++j) o[j] = to_pcm16(gain * (n[j] - m) / s * g);
    } else {
        for (std::size_t j = 0; j < count; ++j) o[j] = to_pcm16((c[j] + gain * (n[j] - m) / s) * g);
    }
}

struct Written {
    double noise_squares = 0;  // sum of (pcm / 32767 - clean * g)^2
    std::int64_t clipped = 0;  // samples at full scale (+-32767 or beyond)
    int peak = 0;              // largest |pcm|
};

// What was written, in one pass: sixteen float lanes of the written noise's
// squares over blocks of 4096 samples, each block added in double (no float
// sum grows long enough to lose more than a few units in its last digit),
// with the full-scale count and the peak beside them. `clean` may be null (0).
__attribute__((target_clones("avx2", "default"))) Written measure_written(const int16_t *pcm, const float *clean,
                                                                          float g, std::size_t n) {
    constexpr std::size_t kBlock = 4096;
    const float to_unit = 1.0f / kPcm16Scale;
    Written w;
    i32x8 peak = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t end = std::min(n, at + kBlock);
        f32x8 lo = {0, 0, 0, 0, 0, 0, 0, 0}, hi = lo;
        i32x8 full = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t i = at;
        auto lanes = [&](std::size_t k, f32x8 &acc) {
            const i32x8 x = __builtin_convertvector(load<i16x8>(pcm + k), i32x8);
            full -= (x >= 32767) | (x <= -32767);
            const i32x8 ax = x < 0 ? -x : x;
            peak = ax > peak ? ax : peak;
            f32x8 d = __builtin_convertvector(x, f32x8) * to_unit;
            if (clean) d -= load<f32x8>(clean + k) * g;
            acc += d * d;
        };
        for (; i + 16 <= end; i += 16) {
            lanes(i, lo);
            lanes(i + 8, hi);
        }
        for (; i < end; ++i) {
            const int p = pcm[i];
            w.clipped += (p >= 32767) | (p <= -32767);
            w.peak = std::max(w.peak, p < 0 ? -p : p);
            const float d = float(p) * to_unit - (clean ? clean[i] * g : 0.0f);
            lo[0] += d * d;
        }
        double block = 0;
        for (int k = 0; k < 8; ++k) block += lo[k];
        for (int k = 0; k < 8; ++k) block += hi[k];
        w.noise_squares += block;
        for (int k = 0; k < 8; ++k) w.clipped += full[k];
    }
    for (int k = 0; k < 8; ++k) w.peak = std::max(w.peak, int(peak[k]));
    return w;
}

// Samples at full scale (+-32767 or beyond) in a, b or c (null: none).
std::int64_t full_scale(const int16_t *a, const int16_t *b, const int16_t *c, std::size_t n) {
    auto at_full = [](int v) { return v >= 32767 || v <= -32767; };
    std::int64_t k = 0;
    for (std::size_t i = 0; i < n; ++i) k += at_full(a[i]) || (b && at_full(b[i])) || (c && at_full(c[i]));
    return k;
}

// Calls f(at, from, count) for the runs of the cyclic noise that starts at
// sample `offset`: output samples [at, at + count) take noise [from, from + count).
template <class F>
void for_each_run(std::size_t len, std::size_t noise_len, std::size_t offset, F &&f) {
    std::size_t from = offset;
    for (std::size_t at = 0; at < len;) {
        std::size_t run = std::min(noise_len - from, len - at);
        f(at, from, run);
        at += run;
        from = 0;
    }
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string dbfs_text(double peak) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.2f dBFS", 20.0 * std::log10(peak));
    return buf;
}

std::string db_text(double db) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g dB", db);
    return buf;
}

// A row whose mixture would be all zeros although its speech is not silent:
// nothing of it made it into the file.
BadValue all_zeros(const RenderRow &row) {
    return BadValue("output would hold only zeros although the clean file is not silent: '" + row.out + "' (SNR " +
                    db_text(row.snr) + ")");
}

void make_parent(const std::string &path) {
    const fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    // Another thread or shard may have made it meanwhile; only a folder counts.
    if (ec && !fs::is_directory(parent))
        throw WriteError("Cannot create folder '" + parent.native() + "': " + ec.message());
}

}  // namespace

// Every file is written under a temporary name beside its final one (the
// writers' ".vantor-tmp.<host>.<pid>.w<n>") and renamed into place: a killed
// run never leaves a partial file under a final name, and what it leaves
// names its host and process, so the next render can tell it from a live
// run's. Each folder is made once.
class Files {
public:
    void write(const std::string &path, const int16_t *pcm, std::size_t n, int rate) {
        parent(path);
        write_wav16(path, pcm, n, 1, rate);
    }
    void write(const std::string &path, const float *x, std::size_t n, int rate, AudioFormat f) {
        parent(path);
        write_audio(path, x, n, 1, rate, f);
    }
    // `os_error`: a failure is the OSError of its errno, naming both files.
    void copy(const std::string &from, const std::string &to, bool os_error) {
        parent(to);
        if (std::error_code ec = copy_file(from, to)) {
            if (os_error) throw Error(Fault::Os, ec.message(), ec.value(), from, to);
            throw WriteError("Cannot copy '" + from + "' to '" + to + "'");
        }
    }

private:
    void parent(const std::string &path) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return;
        std::lock_guard<std::mutex> lk(m_);
        std::string dir = path.substr(0, slash);
        if (made_.count(dir)) return;
        make_parent(path);
        made_.insert(std::move(dir));
    }
    std::mutex m_;
    std::unordered_set<std::string> made_;
};

namespace {

// The journal: one line per written row, appended with a single write so a
// line is either whole or absent after a kill.
class Journal {
public:
    explicit Journal(const std::string &path) {
        if (path.empty()) return;
        // Never through a link or into a FIFO planted at its name.
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd_ < 0) throw WriteError("Cannot open the journal '" + path + "': " + std::strerror(errno));
        path_ = path;
    }
    ~Journal() {
        if (fd_ >= 0) ::close(fd_);
    }
    void add(std::int64_t index, const RowResult &r, const RenderOptions &opt) {
        if (fd_ < 0) return;
        char buf[512];
        int len = std::snprintf(buf, sizeof buf,
                                "{\"row\": %lld, \"rate\": %d, \"samples\": %lld, \"snr_measured\": %s, "
                                "\"noise_gain\": %s, \"gain\": %s, \"peak_dbfs\": %s, \"clipped\": %lld",
                                static_cast<long long>(index), r.rate, static_cast<long long>(r.samples),
                                num(r.snr_measured).c_str(), num(r.noise_gain).c_str(), num(r.gain).c_str(),
                                num(r.peak_dbfs).c_str(), static_cast<long long>(r.clipped));
        std::string line(buf, static_cast<std::size_t>(len));
        if (opt.journal_level) line += ", \"level_measured\": " + num(r.level_measured);
        if (opt.journal_delay) line += ", \"direct_delay\": " + std::to_string(r.direct_delay);
        if (opt.journal_codec) line += ", \"codec_delay\": " + std::to_string(r.codec_delay);
        for (int k = 2; k <= opt.journal_noises; ++k) {
            const std::size_t at = static_cast<std::size_t>(k - 2);
            line += ", \"snr_measured_" + std::to_string(k) + "\": " + num(at < r.snr_k.size() ? r.snr_k[at] : kNaN);
        }
        line += "}\n";
        // One append per line, no lock: O_APPEND places each write whole at
        // the end, between the lines of other threads and processes.
        for (;;) {
            const ssize_t k = ::write(fd_, line.data(), line.size());
            if (k == static_cast<ssize_t>(line.size())) return;
            if (k < 0 && errno == EINTR) continue;
            throw WriteError(
                "Cannot write the journal '" + path_ + "': " +
                (k < 0 ? std::string(std::strerror(errno)) : std::string("a line was cut short (is the disk full?)")));
        }
    }

private:
    // JSON as Python's json module reads it, non-finite values included.
    static std::string num(double v) {
        if (std::isnan(v)) return "NaN";
        if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", v);
        return b;
    }
    int fd_ = -1;
    std::string path_;
};

RowResult copy_row(const RenderRow &row, const RenderOptions &opt, Files &files) {
    RowResult r;
    r.snr_measured = r.noise_gain = r.gain = r.peak_dbfs = kNaN;
    if (opt.syn_rules) {  // nothing measured, so nothing decoded
        files.copy(row.clean, row.out, true);
        r.ok = true;
        return r;
    }
    Wave w = read_wave(row.clean);
    const int rate = row.extras ? row.extras->rate : 0;
    if (opt.format != AudioFormat::Wav16 || (rate > 0 && rate != w.rate)) {
        // Written anew: in another format, or at the row's own rate.
        if (rate > 0 && rate != w.rate) {
            w.samples = resample_hq(w.samples.data(), w.samples.size(), w.rate, rate);
            w.rate = rate;
        }
        files.write(row.out, w.samples.data(), w.samples.size(), w.rate, opt.format);
        r.ok = true;
        r.rate = w.rate;
        r.samples = static_cast<std::int64_t>(w.samples.size());
        return r;
    }
    files.copy(row.clean, row.out, false);
    r.ok = true;
    r.rate = w.rate;
    r.samples = static_cast<std::int64_t>(w.samples.size());
    return r;
}

// ---- rows with extras: one float pass per stage, the same rules as above

// The per-sample passes of rows with extras, vectorised as the kernels above.

}  // namespace

// to_pcm16 on eight lanes, as 32-bit integers (each within 16 bits): the same
// steps, so the same values. Written out because the compiler leaves the
// scalar form's conversions unvectorised.
__attribute__((always_inline)) inline i32x8 to_pcm16_lanes(const float *x) {
    f32x8 v = load<f32x8>(x) * kPcm16Scale;
    const f32x8 zero = {0, 0, 0, 0, 0, 0, 0, 0};
    v = v == v ? v : zero;
    v = v < -32768.0f ? -32768.0f + zero : v;
    v = v > 32767.0f ? 32767.0f + zero : v;
    return __builtin_convertvector(v, i32x8);
}

__attribute__((target_clones("avx2", "default"))) void to_pcm16_all(const float *x, int16_t *o, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const i16x8 p = __builtin_convertvector(to_pcm16_lanes(x + i), i16x8);
        std::memcpy(o + i, &p, sizeof p);
    }
    for (; i < n; ++i) o[i] = to_pcm16(x[i]);
}

__attribute__((target_clones("avx2", "default"))) void store16(const float *x, float *o, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const f32x8 v = __builtin_convertvector(to_pcm16_lanes(x + i), f32x8) / kPcm16Scale;
        std::memcpy(o + i, &v, sizeof v);
    }
    for (; i < n; ++i) o[i] = float(to_pcm16(x[i])) / kPcm16Scale;
}

namespace {

namespace {

// sum_squares of (x as a 16-bit file stores it) - speech, in one pass and in
// sum8's order, so the same bits as store16, subtract and sum_squares in
// turn. `speech` may be null (zeros).
__attribute__((target_clones("avx2", "default"))) double stored_noise_squares(const float *x, const float *speech,
                                                                              std::size_t n) {
    f64x4 lo = {0, 0, 0, 0}, hi = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        f32x8 d = __builtin_convertvector(to_pcm16_lanes(x + i), f32x8) / kPcm16Scale;
        if (speech) d -= load<f32x8>(speech + i);
        const f64x4 a = __builtin_convertvector(__builtin_shufflevector(d, d, 0, 1, 2, 3), f64x4);
        const f64x4 b = __builtin_convertvector(__builtin_shufflevector(d, d, 4, 5, 6, 7), f64x4);
        lo += a * a;
        hi += b * b;
    }
    double a0 = lo[0];
    for (; i < n; ++i) {
        float d = float(to_pcm16(x[i])) / kPcm16Scale;
        if (speech) d = d - speech[i];
        a0 += double(d) * double(d);
    }
    return ((a0 + lo[1]) + (lo[2] + lo[3])) + ((hi[0] + hi[1]) + (hi[2] + hi[3]));
}

}  // namespace

// x as format `f` stores it, read back at full scale 1.0, into o.
void store(const float *x, float *o, std::size_t n, AudioFormat f) {
    switch (f) {
        case AudioFormat::Wav16:
        case AudioFormat::Flac: store16(x, o, n); return;
        case AudioFormat::Wav24:
        case AudioFormat::Flac24:
            for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<float>(double(pcm24(x[i])) / kPcm24Scale);
            return;
        case AudioFormat::Float: std::copy(x, x + n, o); return;
    }
}

__attribute__((target_clones("avx2", "default"))) void subtract(const float *a, const float *b, float *o,
                                                                std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = a[i] - b[i];
}

__attribute__((target_clones("avx2", "default"))) void limit_unit(float *x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
    }
}

// At full scale in a 16-bit file (+-32767 or beyond), the count every format
// reports.
__attribute__((target_clones("avx2", "default"))) void mark_full_scale(const float *x, std::uint8_t *full,
                                                                       std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i] * kPcm16Scale;
        full[i] |= static_cast<std::uint8_t>((v >= 32767.0f) | (v <= -32767.0f));
    }
}

__attribute__((target_clones("avx2", "default"))) std::int64_t count_full_scale(const float *x, std::size_t n) {
    std::int64_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i] * kPcm16Scale;
        k += (v >= 32767.0f) | (v <= -32767.0f);
    }
    return k;
}

__attribute__((target_clones("avx2", "default"))) float abs_peak(const float *x, std::size_t n) {
    f32x8 m = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const f32x8 v = load<f32x8>(x + i);
        const f32x8 a = v < 0 ? -v : v;
        m = a > m ? a : m;
    }
    float peak = 0;
    for (int k = 0; k < 8; ++k) peak = std::max(peak, m[k]);
    for (; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// x[i] = y[i] + x[i]: the speech first, as the mixing engine adds.
__attribute__((target_clones("avx2", "default"))) void add_to(float *x, const float *y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = y[i] + x[i];
}

__attribute__((target_clones("avx2", "default"))) void scale(float *x, std::size_t n, float k) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= k;
}

// o[j] = gain * (p[j] - m) / s: a noise run scaled, in the mixing engine's order.
__attribute__((target_clones("avx2", "default"))) void scale_run(const float *p, std::size_t n, float gain, float m,
                                                                 float s, float *o) {
    for (std::size_t j = 0; j < n; ++j) o[j] = gain * (p[j] - m) / s;
}

int row_rate(const RenderRow &row, const RenderOptions &opt) {
    return row.extras && row.extras->rate > 0 ? row.extras->rate : opt.rate;
}

// A stretch of a fitted noise: `n` samples from `p`.
struct Run {
    const float *p;
    std::size_t n;
};

// The noise under `len` samples of speech: "loop" repeats the file from
// sample `offset` (then from its start); "concat" takes it from `offset`,
// then each part whole, and loops that joined stream.
std::vector<Run> fit_noise(const Wave &noise, std::size_t offset, const std::vector<std::shared_ptr<const Wave>> &parts,
                           bool concat, std::size_t len) {
    std::vector<Run> runs;
    const std::size_t noise_len = noise.samples.size();
    if (!concat) {
        for_each_run(len, noise_len, offset, [&](std::size_t, std::size_t from, std::size_t run) {
            runs.push_back({noise.samples.data() + from, run});
        });
        return runs;
    }
    std::vector<Run> stream{{noise.samples.data() + offset, noise_len - offset}};
    for (const auto &w : parts)
        if (!w->samples.empty()) stream.push_back({w->samples.data(), w->samples.size()});
    for (std::size_t at = 0, k = 0; at < len; k = (k + 1) % stream.size()) {
        const std::size_t run = std::min(stream[k].n, len - at);
        if (run) runs.push_back({stream[k].p, run});
        at += run;
    }
    return runs;
}

// One noise fitted, convolved with the noise RIR when there is one, and
// scaled to `snr` dB against `level`, in the mixing engine's float order.
struct Scaled {
    std::vector<float> samples;
    float gain, std_dev;
};

Scaled scale_noise(const std::vector<Run> &fitted, std::size_t len, const std::vector<float> *rir, double level,
                   double snr, const std::string &name, const std::string &out) {
    std::vector<Run> runs = fitted;
    std::vector<float> joined, wet;
    if (rir) {
        joined.resize(len);
        std::size_t at = 0;
        for (const Run &r : fitted) {
            std::copy(r.p, r.p + r.n, joined.begin() + static_cast<std::ptrdiff_t>(at));
            at += r.n;
        }
        wet.resize(len);
        convolve_cut(joined.data(), len, rir->data(), rir->size(), wet.data());
        runs = {{wet.data(), len}};
    }
    double sum = 0;
    for (const Run &r : runs) sum += sum_values(r.p, r.n);
    const double mean = sum / double(len);
    double squares = 0;
    for (const Run &r : runs) squares += sum_centred_squares(r.p, r.n, mean);
    const double std_dev = std::sqrt(squares / double(len));
    if (!(std_dev > 0) || !std::isfinite(std_dev)) throw BadValue(unscalable_noise(name));
    if (!std::isfinite(snr)) throw BadValue("SNR must be a finite number of dB: " + out);
    const float m = static_cast<float>(mean);
    const float gain = static_cast<float>(std::sqrt(level / std::pow(10.0, snr / 10.0)));
    const float s = static_cast<float>(std_dev);
    if (!std::isfinite(gain))
        throw BadValue("noise gain for an SNR of " + db_text(snr) + " is not a finite number: " + out);
    Scaled out_noise{std::vector<float>(len), gain, s};
    std::size_t at = 0;
    for (const Run &r : runs) {
        scale_run(r.p, r.n, gain, m, s, out_noise.samples.data() + at);
        at += r.n;
    }
    return out_noise;
}

// A file of a row at `rate`, its speech's rate, as `asked` (the row's or
// the run's rate, 0 for each file's own) counts its reads: at files' own
// rates the speech's rate is known only once it is read, so such a read is
// counted at the cache's rate and asked there first; a file whose own rate
// differs is then read again at `rate`.
std::shared_ptr<const Wave> read_at(SourceCache &cache, const std::string &path, int asked, int rate,
                                    int channel = -1) {
    if (asked > 0) return cache.get(path, asked, channel);
    std::shared_ptr<const Wave> w = cache.get(path, -1, channel);
    return w->rate == rate ? w : cache.get(path, rate, channel);
}

// The clean speech of a row: the clean file, or its parts joined with gaps
// of zeros and padded (or cut) to the segment length.
std::vector<float> row_speech(const RenderRow &row, int &rate, SourceCache &cache) {
    const int asked = rate;
    const RowExtras *x = row.extras.get();
    if (!x || x->clean_parts.empty()) {
        std::shared_ptr<const Wave> w = cache.get(row.clean, rate > 0 ? rate : -1);
        if (rate <= 0) rate = w->rate;
        return w->samples;
    }
    std::vector<float> s;
    std::size_t gap = 0;
    for (std::size_t k = 0; k < x->clean_parts.size(); ++k) {
        const CleanPart &p = x->clean_parts[k];
        std::shared_ptr<const Wave> w =
            k ? read_at(cache, p.path, asked, rate) : cache.get(p.path, rate > 0 ? rate : -1);
        if (rate <= 0) rate = w->rate;
        if (k == 0) {
            if (!(x->segment_s > 0) || !std::isfinite(x->segment_s))
                throw BadValue("segment_s must be a positive number of seconds: " + row.out);
            if (!(x->gap_s >= 0) || !std::isfinite(x->gap_s))
                throw BadValue("gap_s must be a number of seconds >= 0: " + row.out);
            gap = static_cast<std::size_t>(std::llround(x->gap_s * rate));
        }
        const auto n = static_cast<std::int64_t>(w->samples.size());
        if (p.start < 0 || p.end <= p.start || p.end > n)
            throw BadValue("clean part [" + std::to_string(p.start) + ", " + std::to_string(p.end) +
                           ") lies outside '" + p.path + "' (" + std::to_string(n) + " samples at " +
                           std::to_string(rate) + " Hz)");
        if (k) s.insert(s.end(), gap, 0.0f);
        s.insert(s.end(), w->samples.begin() + p.start, w->samples.begin() + p.end);
    }
    s.resize(static_cast<std::size_t>(std::llround(x->segment_s * rate)), 0.0f);
    return s;
}

// An RIR of a row at `rate`, checked: at least 1 ms long and not silent.
std::shared_ptr<const Wave> row_rir(const std::string &path, int channel, int asked, int rate, SourceCache &cache) {
    std::shared_ptr<const Wave> h = read_at(cache, path, asked, rate, channel);
    if (h->samples.size() * 1000 < static_cast<std::size_t>(rate))
        throw BadValue("RIR '" + path + "' is shorter than 1 ms (" + std::to_string(h->samples.size()) +
                       " samples at " + std::to_string(rate) + " Hz)");
    try {
        direct_path_index(h->samples.data(), h->samples.size());
    } catch (const BadValue &e) {
        throw BadValue("RIR '" + path + "': " + e.what());
    }
    return h;
}

// LUFS through the cookbook K-weighting: a set's levels then agree with the
// meter most data-set recipes check them with (the same curve at 48 kHz).
double measure_level(const std::vector<float> &x, int rate, bool lufs) {
    return lufs ? integrated_loudness(x.data(), x.size(), rate, KWeighting::cookbook) : rms_dbfs(x.data(), x.size());
}

RowResult mix_row_extras(const RenderRow &row, const RenderOptions &opt, SourceCache &cache, Files &files) {
    static const RowExtras kOff;
    const RowExtras &x = row.extras ? *row.extras : kOff;
    const int asked = row_rate(row, opt);
    int rate = asked;
    std::vector<float> speech = row_speech(row, rate, cache);
    const std::size_t len = speech.size();
    if (len == 0) throw BadValue("clean file holds no samples: " + row.clean);
    if (row.offset < 0) throw BadValue("noise offset must not be negative: " + row.out);

    // The room: the speech as mixed and the target.
    std::vector<float> mixed_speech, target;
    std::int64_t direct = 0;
    if (!x.rir.empty()) {
        std::shared_ptr<const Wave> h = row_rir(x.rir, x.rir_channel, asked, rate, cache);
        mixed_speech.resize(len);
        // The target only where a file or the SNR's reference needs it.
        const bool with_target = !row.clean_target.empty() || x.snr_ref_target;
        const Target made = with_target ? x.target : Target::reverberant;
        if (made != Target::reverberant) target.resize(len);
        direct = static_cast<std::int64_t>(reverberate(
            speech.data(), len, h->samples.data(), h->samples.size(), rate, x.early_ms, mixed_speech.data(),
            made == Target::early ? target.data() : nullptr, made == Target::dry ? target.data() : nullptr));
        if (made == Target::reverberant) target = with_target ? mixed_speech : std::vector<float>(len);
    } else {
        mixed_speech = speech;
        target = std::move(speech);
    }
    speech = {};

    const std::vector<float> &ref = x.snr_ref_target ? target : mixed_speech;
    const double power = sum_squares(ref.data(), len) / double(len);
    if (!std::isfinite(power)) throw BadValue("clean file holds samples that are not finite numbers: " + row.clean);
    const double level = row.level == Level::active ? active_level(ref.data(), len, rate) : power;
    if (!(level > 0)) throw BadValue("clean file is silent, so no SNR can be set against it: " + row.clean);

    std::shared_ptr<const Wave> noise_room;
    if (!x.rir_noise.empty()) noise_room = row_rir(x.rir_noise, x.rir_channel, asked, rate, cache);
    const std::vector<float> *rirn = noise_room ? &noise_room->samples : nullptr;
    auto one_noise = [&](const std::string &path, std::int64_t offset, const std::vector<std::string> &part_paths,
                         double snr) {
        std::shared_ptr<const Wave> w = read_at(cache, path, asked, rate);
        if (w->samples.empty()) throw BadValue("noise file holds no samples: " + path);
        if (offset < 0) throw BadValue("noise offset must not be negative: " + row.out);
        std::vector<std::shared_ptr<const Wave>> parts;
        if (x.concat)
            for (const std::string &p : part_paths) parts.push_back(read_at(cache, p, asked, rate));
        const std::size_t off = static_cast<std::size_t>(offset) % w->samples.size();
        return scale_noise(fit_noise(*w, off, parts, x.concat, len), len, rirn, level, snr, path, row.out);
    };
    Scaled first = one_noise(row.noise, row.offset, x.noise_parts, row.snr);
    std::vector<float> noise = std::move(first.samples);
    std::vector<std::vector<float>> others;
    std::vector<double> snr_k;
    for (const ExtraNoise &e : x.noises) {
        others.push_back(one_noise(e.path, e.offset, e.parts, e.snr).samples);
        const std::vector<float> &o = others.back();
        add_to(noise.data(), o.data(), len);
        snr_k.push_back(10.0 * std::log10(level / (sum_squares(o.data(), len) / double(len))));
    }
    std::vector<float> mix(noise);
    if (!row.silent) add_to(mix.data(), mixed_speech.data(), len);
    if (row.silent) std::fill(mixed_speech.begin(), mixed_speech.end(), 0.0f);
    if (row.silent) std::fill(target.begin(), target.end(), 0.0f);

    // The files the row writes, in the order they are named on a fault.
    struct File {
        const char *what;
        const std::string *path;
        std::vector<float> *x;
    };
    std::vector<File> written{{"mixture", &row.out, &mix}};
    if (!row.clean_target.empty()) written.push_back({"clean target", &row.clean_target, &target});
    if (!row.noise_target.empty()) written.push_back({"noise target", &row.noise_target, &noise});
    if (!row.speech_target.empty()) written.push_back({"speech target", &row.speech_target, &mixed_speech});
    // Every file and the signals the SNR is measured with, each once.
    auto scale_all = [&](float k) {
        for (File &f : written) scale(f.x->data(), len, k);
        if (row.speech_target.empty()) scale(mixed_speech.data(), len, k);
        for (auto &o : others) scale(o.data(), len, k);
    };

    // One gain to the asked level, for the mixture and every target alike.
    float level_gain = 1.0f;
    if (std::isfinite(x.level)) {
        const double gain_db = x.level - measure_level(mix, rate, x.lufs);
        if (!(gain_db <= 60.0))
            throw BadValue("level " + number_text(x.level) + (x.lufs ? " LUFS" : " dBFS") + " needs " +
                           db_text(gain_db) + " of gain (at most 60 dB): '" + row.out + "'");
        level_gain = static_cast<float>(std::pow(10.0, gain_db / 20.0));
        scale_all(level_gain);
    }

    // The clipping policy over every file the row writes.
    float g = 1.0f;
    if (opt.clipping == Clipping::rescale) {
        float peak = 0;
        for (const File &f : written) peak = std::max(peak, abs_peak(f.x->data(), len));
        g = rescale_gain(peak);
        if (std::isnan(g))
            throw BadValue("cannot rescale '" + row.out + "': the noise scaled to an SNR of " + db_text(row.snr) +
                           " is not a finite number");
        if (g != 1.0f) scale_all(g);
    } else if (opt.clipping == Clipping::error) {
        for (const File &f : written) {
            const std::int64_t count = count_full_scale(f.x->data(), len);
            const float peak = abs_peak(f.x->data(), len);
            if (count)
                throw BadValue(std::string(f.what) + " clips: '" + *f.path + "' peaks at " + dbfs_text(peak) + " (" +
                               std::to_string(count) + " samples at full scale)");
        }
    }

    // The SNR as written: the stored mixture minus the speech and the other
    // noises as mixed, against the reference level times the same gains.
    std::vector<float> kept(len);
    store(mix.data(), kept.data(), len, opt.format);
    const bool degraded = std::isfinite(x.clip_dbfs) || std::isfinite(x.clip_quantile) ||
                          (x.bandwidth_rate > 0 && x.bandwidth_rate != rate) || x.codec || x.loss;
    std::vector<float> diff(len);
    subtract(kept.data(), mixed_speech.data(), diff.data(), len);
    for (const auto &o : others) subtract(diff.data(), o.data(), diff.data(), len);
    const double noise_squares = sum_squares(diff.data(), len);
    diff = {};
    const double lg = double(level_gain) * double(g);

    // The degradations of the mixture, in order.
    std::int64_t codec_delay = 0;
    if (std::isfinite(x.clip_dbfs))
        mix = clip(mix.data(), len, dbfs_threshold(x.clip_dbfs));
    else if (std::isfinite(x.clip_quantile))
        mix = clip(mix.data(), len, abs_quantile(mix.data(), len, x.clip_quantile));
    if (x.bandwidth_rate > 0 && x.bandwidth_rate != rate) mix = bandlimit(mix.data(), len, rate, x.bandwidth_rate);
    if (x.codec) {
        CodecResult c = codec_round_trip(mix.data(), len, rate, x.codec_params);
        mix = std::move(c.samples);
        codec_delay = c.delay;
    }
    if (x.loss) mix = packet_loss(mix.data(), len, rate, x.loss_params);
    written[0].x = &mix;
    // "saturate" keeps a float file at full scale too.
    if (opt.format == AudioFormat::Float && opt.clipping == Clipping::saturate)
        for (File &f : written) limit_unit(f.x->data(), len);
    if (degraded) store(mix.data(), kept.data(), len, opt.format);

    // A sample counts as clipped when it is at full scale in any file.
    std::int64_t clipped = 0;
    if (written.size() == 1) {
        clipped = count_full_scale(mix.data(), len);
    } else {
        std::vector<std::uint8_t> full(len, 0);
        for (const File &f : written) mark_full_scale(f.x->data(), full.data(), len);
        for (std::uint8_t v : full) clipped += v;
    }
    const float peak = abs_peak(kept.data(), len);
    if (peak == 0) throw all_zeros(row);

    RowResult r;
    r.rate = rate;
    r.samples = static_cast<std::int64_t>(len);
    r.snr_measured = 10.0 * std::log10(level * lg * lg / (noise_squares / double(len)));
    r.noise_gain = double(first.gain) / double(first.std_dev) * lg;
    r.gain = g;
    r.peak_dbfs = 20.0 * std::log10(double(peak));
    r.clipped = clipped;
    r.direct_delay = direct;
    r.codec_delay = codec_delay;
    r.snr_k = std::move(snr_k);
    if (std::isfinite(x.level)) r.level_measured = measure_level(kept, rate, x.lufs);
    kept = {};

    std::vector<const std::string *> made;
    std::vector<int16_t> pcm;
    auto write = [&](const std::string &path, const std::vector<float> &v) {
        if (opt.format != AudioFormat::Wav16) return files.write(path, v.data(), len, rate, opt.format);
        pcm.resize(len);
        to_pcm16_all(v.data(), pcm.data(), len);
        files.write(path, pcm.data(), len, rate);
    };
    try {
        for (std::size_t k = written.size(); k-- > 1;) {
            write(*written[k].path, *written[k].x);
            made.push_back(written[k].path);
        }
        write(row.out, mix);
    } catch (...) {
        for (const std::string *p : made) ::unlink(p->c_str());
        throw;
    }
    r.ok = true;
    return r;
}

// A row whose only extras are degradations of the mixture (clipping, a band
// limit, packet loss), written as one 16-bit mixture under "saturate": what
// mix_row_extras makes of it, value for value, without the copies and
// passes its other features need (speech and target kept apart, the files'
// common gains, the targets).
bool degradations_only(const RenderRow &row, const RenderOptions &opt) {
    if (!row.extras || opt.format != AudioFormat::Wav16 || opt.clipping != Clipping::saturate) return false;
    if (!row.clean_target.empty() || !row.noise_target.empty() || !row.speech_target.empty()) return false;
    const RowExtras &x = *row.extras;
    return x.rir.empty() && x.rir_noise.empty() && !std::isfinite(x.level) && !x.concat && x.noises.empty() &&
           x.clean_parts.empty() && !x.codec;
}

RowResult mix_row_degraded(const RenderRow &row, const RenderOptions &opt, SourceCache &cache, Files &files) {
    const RowExtras &x = *row.extras;
    const int asked = row_rate(row, opt);
    int rate = asked;
    const std::shared_ptr<const Wave> clean_w = cache.get(row.clean, rate > 0 ? rate : -1);
    if (rate <= 0) rate = clean_w->rate;
    const float *speech = clean_w->samples.data();
    const std::size_t len = clean_w->samples.size();
    if (len == 0) throw BadValue("clean file holds no samples: " + row.clean);
    if (row.offset < 0) throw BadValue("noise offset must not be negative: " + row.out);

    const double power = sum_squares(speech, len) / double(len);
    if (!std::isfinite(power)) throw BadValue("clean file holds samples that are not finite numbers: " + row.clean);
    const double level = row.level == Level::active ? active_level(speech, len, rate) : power;
    if (!(level > 0)) throw BadValue("clean file is silent, so no SNR can be set against it: " + row.clean);

    const std::shared_ptr<const Wave> noise_w = read_at(cache, row.noise, asked, rate);
    if (noise_w->samples.empty()) throw BadValue("noise file holds no samples: " + row.noise);
    const std::size_t off = static_cast<std::size_t>(row.offset) % noise_w->samples.size();
    Scaled first =
        scale_noise(fit_noise(*noise_w, off, {}, false, len), len, nullptr, level, row.snr, row.noise, row.out);
    // The mixture: the speech first, as add_to adds (a silent row's speech
    // is zeros: the noise alone).
    std::vector<float> mix = std::move(first.samples);
    if (!row.silent) add_to(mix.data(), speech, len);

    // The SNR as written, before the degradations.
    const double noise_squares = stored_noise_squares(mix.data(), row.silent ? nullptr : speech, len);

    if (std::isfinite(x.clip_dbfs))
        mix = clip(mix.data(), len, dbfs_threshold(x.clip_dbfs));
    else if (std::isfinite(x.clip_quantile))
        mix = clip(mix.data(), len, abs_quantile(mix.data(), len, x.clip_quantile));
    if (x.bandwidth_rate > 0 && x.bandwidth_rate != rate) mix = bandlimit(mix.data(), len, rate, x.bandwidth_rate);
    if (x.loss) mix = packet_loss(mix.data(), len, rate, x.loss_params);

    // The peak and the samples at full scale, read off the 16-bit samples:
    // float(p) / kPcm16Scale grows with |p|, and a sample is at full scale
    // exactly when its 16-bit value is +-32767 or beyond.
    std::vector<int16_t> pcm(len);
    to_pcm16_all(mix.data(), pcm.data(), len);
    const Written w = measure_written(pcm.data(), nullptr, 1.0f, len);
    const float peak = float(w.peak) / kPcm16Scale;
    if (peak == 0) throw all_zeros(row);
    RowResult r;
    r.rate = rate;
    r.samples = static_cast<std::int64_t>(len);
    r.snr_measured = 10.0 * std::log10(level / (noise_squares / double(len)));
    r.noise_gain = double(first.gain) / double(first.std_dev);
    r.gain = 1.0f;
    r.peak_dbfs = 20.0 * std::log10(double(peak));
    r.clipped = w.clipped;
    files.write(row.out, pcm.data(), len, rate);
    r.ok = true;
    return r;
}

// The clean copy of a segmented row: its segment, as its mixtures hold it.
RowResult segment_copy(const RenderRow &row, const RenderOptions &opt, SourceCache &cache, Files &files) {
    RowResult r;
    r.snr_measured = r.noise_gain = r.gain = r.peak_dbfs = kNaN;
    int rate = row_rate(row, opt);
    const std::vector<float> s = row_speech(row, rate, cache);
    files.write(row.out, s.data(), s.size(), rate, opt.format);
    r.ok = true;
    r.rate = rate;
    r.samples = static_cast<std::int64_t>(s.size());
    return r;
}

RowResult mix_row(const RenderRow &row, const RenderOptions &opt, SourceCache &cache, Files &files) {
    if (row.noise.empty() && row.extras && !row.extras->clean_parts.empty())
        return segment_copy(row, opt, cache, files);
    if (row.noise.empty()) return copy_row(row, opt, files);
    if (degradations_only(row, opt)) return mix_row_degraded(row, opt, cache, files);
    if (row.extras || opt.format != AudioFormat::Wav16) return mix_row_extras(row, opt, cache, files);
    std::shared_ptr<const Wave> clean_w = cache.get(row.clean);
    std::shared_ptr<const Wave> noise_w = cache.get(row.noise);
    if (clean_w->rate != noise_w->rate)
        throw GeneralError("Sample rate are different. " + std::to_string(clean_w->rate) + ", " +
                           std::to_string(noise_w->rate));
    const float *clean = clean_w->samples.data();
    const float *noise = noise_w->samples.data();
    const std::size_t len = clean_w->samples.size(), noise_len = noise_w->samples.size();
    if (len == 0) throw BadValue("clean file holds no samples: " + row.clean);
    // One sample leaves the fitted noise nothing to vary over: under syn()'s
    // rules the clean file is named as at fault, not the noise.
    if (opt.syn_rules && len < 2)
        throw BadValue("clean file is too short to mix (1 sample; at least 2 are needed): " + row.clean);
    if (noise_len == 0) throw BadValue("noise file holds no samples: " + row.noise);
    if (!std::isfinite(row.snr))
        throw BadValue(opt.syn_rules ? "SNR must be a finite number of dB, got " + number_text(row.snr)
                                     : "SNR must be a finite number of dB: " + row.out);
    if (row.offset < 0) throw BadValue("noise offset must not be negative: " + row.out);
    const std::size_t offset = static_cast<std::size_t>(row.offset) % noise_len;

    const double power = sum_squares(clean, len) / double(len);
    if (!std::isfinite(power)) throw BadValue("clean file holds samples that are not finite numbers: " + row.clean);
    const double level = row.level == Level::active ? active_level(clean, len, clean_w->rate) : power;
    // No level, no SNR: a silent clean file cannot be mixed at one (syn()
    // mixes it at noise gain 0).
    if (!(level > 0) && !opt.syn_rules)
        throw BadValue("clean file is silent, so no SNR can be set against it: " + row.clean);

    double sum = 0;
    for_each_run(len, noise_len, offset,
                 [&](std::size_t, std::size_t from, std::size_t run) { sum += sum_values(noise + from, run); });
    const double mean = sum / double(len);
    double squares = 0;
    for_each_run(len, noise_len, offset, [&](std::size_t, std::size_t from, std::size_t run) {
        squares += sum_centred_squares(noise + from, run, mean);
    });
    const double std_dev = std::sqrt(squares / double(len));
    if (!(std_dev > 0) || !std::isfinite(std_dev))
        throw BadValue(
            "noise file cannot be scaled to an SNR: its samples are constant (silent) over the "
            "clean file's length, or not finite numbers: " +
            row.noise);

    const double variance = level / std::pow(10.0, row.snr / 10.0);
    const float m = static_cast<float>(mean);
    const float gain = static_cast<float>(std::sqrt(variance));
    const float s = static_cast<float>(std_dev);
    // An SNR far below the clean level (say -1e308 dB) asks for more than a
    // float holds (syn() writes what it asks for: full scale).
    if (!std::isfinite(gain) && !opt.syn_rules)
        throw BadValue("noise gain for an SNR of " + db_text(row.snr) + " is not a finite number: " + row.out);
    const bool with_clean = !row.clean_target.empty() && !row.silent;  // a silent row's is all zeros
    const bool with_noise = !row.noise_target.empty();
    auto scaled_noise = [&](float x) { return gain * (x - m) / s; };
    // The float32 mixture, per sample in the mixing engine's order. Under
    // "rescale" the peak over every file the row writes is found first: where
    // speech and noise cancel, a target may be louder than the mixture.
    float g = 1.0f;  // the one gain of "rescale"
    if (opt.clipping == Clipping::rescale) {
        float peak = 0;
        for_each_run(len, noise_len, offset, [&](std::size_t at, std::size_t from, std::size_t run) {
            const float *c = clean + at;
            const float *n = noise + from;
            for (std::size_t j = 0; j < run; ++j) {
                const float v = row.silent ? scaled_noise(n[j]) : c[j] + scaled_noise(n[j]);
                peak = std::max(peak, std::fabs(v));
            }
            if (with_noise)
                for (std::size_t j = 0; j < run; ++j) peak = std::max(peak, std::fabs(scaled_noise(n[j])));
        });
        if (with_clean)
            for (std::size_t i = 0; i < len; ++i) peak = std::max(peak, std::fabs(clean[i]));
        g = rescale_gain(peak);
        if (std::isnan(g))
            throw BadValue("cannot rescale '" + row.out + "': the noise scaled to an SNR of " + db_text(row.snr) +
                           " is not a finite number");
    }
    std::vector<int16_t> pcm(len);
    for_each_run(len, noise_len, offset, [&](std::size_t at, std::size_t from, std::size_t run) {
        mix_run(clean + at, noise + from, pcm.data() + at, run, gain, m, s, g, row.silent);
    });
    // The targets, as they will be written: the clean signal and the scaled
    // noise, each times the same gain, so that they add up to the mixture.
    std::vector<int16_t> clean_pcm, noise_pcm;
    if (!row.clean_target.empty() || !row.speech_target.empty()) {
        clean_pcm.assign(len, 0);
        if (with_clean)
            for (std::size_t i = 0; i < len; ++i) clean_pcm[i] = to_pcm16(clean[i] * g);
    }
    if (with_noise) {
        noise_pcm.resize(len);
        for_each_run(len, noise_len, offset, [&](std::size_t at, std::size_t from, std::size_t run) {
            const float *n = noise + from;
            for (std::size_t j = 0; j < run; ++j) noise_pcm[at + j] = to_pcm16(scaled_noise(n[j]) * g);
        });
    }
    // Measured on what is written: the noise is the 16-bit mixture minus the
    // clean signal as it went in.
    const Written written =
        opt.syn_rules ? Written{} : measure_written(pcm.data(), row.silent ? nullptr : clean, g, len);
    // A sample counts as clipped when it is at full scale in any file the
    // row writes.
    const std::int64_t clean_clipped = with_clean ? full_scale(clean_pcm.data(), nullptr, nullptr, len) : 0;
    const std::int64_t noise_clipped = with_noise ? full_scale(noise_pcm.data(), nullptr, nullptr, len) : 0;
    const std::int64_t clipped = clean_clipped || noise_clipped
                                     ? full_scale(pcm.data(), with_clean ? clean_pcm.data() : nullptr,
                                                  with_noise ? noise_pcm.data() : nullptr, len)
                                     : written.clipped;
    if (opt.clipping == Clipping::error && clipped > 0) {
        // Named after the first file that clips, with its peak before the cast.
        float peak = 0;
        const char *what = "mixture";
        const std::string *path = &row.out;
        std::int64_t count = written.clipped;
        for_each_run(len, noise_len, offset, [&](std::size_t at, std::size_t from, std::size_t run) {
            for (std::size_t j = 0; j < run; ++j) {
                const float nz = scaled_noise(noise[from + j]);
                if (written.clipped)
                    peak = std::max(peak, std::fabs(row.silent ? nz : clean[at + j] + nz));
                else if (clean_clipped)
                    peak = std::max(peak, std::fabs(clean[at + j]));
                else
                    peak = std::max(peak, std::fabs(nz));
            }
        });
        if (!written.clipped) {
            what = clean_clipped ? "clean target" : "noise target";
            path = clean_clipped ? &row.clean_target : &row.noise_target;
            count = clean_clipped ? clean_clipped : noise_clipped;
        }
        throw BadValue(std::string(what) + " clips: '" + *path + "' peaks at " + dbfs_text(peak) + " (" +
                       std::to_string(count) + " samples at full scale)");
    }
    // Nothing of the clean file (it is not silent) nor of the noise made it
    // into 16 bits: an all-zero file is no mixture at this SNR. (syn() does
    // not measure, and writes it.)
    if (!opt.syn_rules && written.peak == 0) throw all_zeros(row);
    const double noise_power = written.noise_squares / double(len);

    RowResult r;
    r.rate = clean_w->rate;
    r.samples = static_cast<std::int64_t>(len);
    r.snr_measured = 10.0 * std::log10(level * double(g) * double(g) / noise_power);
    r.noise_gain = double(gain) / double(s) * double(g);
    r.gain = g;
    r.peak_dbfs = 20.0 * std::log10(double(written.peak) / double(kPcm16Scale));
    r.clipped = clipped;
    if (opt.syn_rules) r.snr_measured = r.noise_gain = r.gain = r.peak_dbfs = kNaN;

    // Targets first: once the mixture sits under its name, the row is whole.
    // A row that fails on the way takes the targets it wrote with it.
    std::vector<const std::string *> made;
    try {
        if (!row.clean_target.empty()) {
            files.write(row.clean_target, clean_pcm.data(), len, r.rate);
            made.push_back(&row.clean_target);
        }
        if (with_noise) {
            files.write(row.noise_target, noise_pcm.data(), len, r.rate);
            made.push_back(&row.noise_target);
        }
        // Without a room, the speech as mixed is the clean signal.
        if (!row.speech_target.empty()) {
            files.write(row.speech_target, clean_pcm.data(), len, r.rate);
            made.push_back(&row.speech_target);
        }
        files.write(row.out, pcm.data(), len, r.rate);
    } catch (...) {
        for (const std::string *p : made) ::unlink(p->c_str());
        throw;
    }
    r.ok = true;
    return r;
}

}  // namespace

namespace {

// Decodes the inputs of the first rows side by side, before the rows: rows
// next to each other share files, and threads would otherwise queue behind
// the one decoding them. Each is counted as one more read, so it stays until
// its rows have it.
void warm_up(const std::vector<RenderRow> &rows, std::size_t workers, SourceCache &cache) {
    constexpr std::size_t kWarmRows = 256;
    std::vector<std::string> warm;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < std::min(rows.size(), kWarmRows); ++i) {
        if (rows[i].noise.empty()) continue;
        for (const std::string *p : {&rows[i].clean, &rows[i].noise})
            if (seen.insert(*p).second) warm.push_back(*p);
    }
    for (const std::string &p : warm) cache.expect(p);
    parallel_for(
        warm.size(), workers,
        [&](std::size_t i) {
            try {
                cache.get(warm[i]);
            } catch (...) {
                // left for its rows to report
            }
        },
        [](std::size_t) {});
}

}  // namespace

std::vector<RowResult> render_rows(const std::vector<RenderRow> &rows, const RenderOptions &opt, SourceCache &cache,
                                   const std::function<void(std::size_t)> &tick) {
    std::vector<RowResult> results(rows.size());
    // Held for the whole run, so the writes need no signal calls of their own.
    TermCleanup on_term;
    Journal journal(opt.journal);
    Files files;
    auto one = [&](std::size_t i) {
        const RenderRow &row = rows[i];
        try {
            results[i] = mix_row(row, opt, cache, files);
        } catch (const std::exception &e) {
            if (!opt.record_errors) throw;
            results[i] = RowResult{};
            results[i].snr_measured = results[i].noise_gain = results[i].gain = results[i].peak_dbfs = kNaN;
            results[i].error = e.what();
            return;
        }
        journal.add(row.index, results[i], opt);
    };
    if (opt.use_pool) {
        if (!opt.prefetched) warm_up(rows, opt.workers, cache);
        parallel_for(rows.size(), opt.workers, one, tick);
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            one(i);
            tick(i + 1);
        }
    }
    return results;
}

}  // namespace vantor::mixara
