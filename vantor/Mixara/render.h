// Rendering the rows of a data-set plan: decode, fit the noise, mix at the
// row's SNR, write the mixture (and optionally its two targets) as 16-bit
// files, and measure what was written. Plain C++; runs without the GIL.
#pragma once

#include "audio_formats.h"
#include "degrade.h"
#include "level.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vantor::mixara {

enum class Clipping { saturate, rescale, error };
enum class Level { power, active };

enum class Target { dry, early, reverberant };

// A further noise of a row (the second and on), fitted and scaled as the
// first is.
struct ExtraNoise {
    std::string path;
    double snr = 0;
    std::int64_t offset = 0;
    std::vector<std::string> parts;  // joined after it under "concat"
};

// A range [start, end) of samples of a clean file, at the row's rate.
struct CleanPart {
    std::string path;
    std::int64_t start = 0, end = 0;
};

// What a row asks beyond a plain mixture: reverberation, a level, more
// noises, speech segments, its own rate and degradations of the mixture.
// Every member at its default is "off".
struct RowExtras {
    int rate = 0;  // 0: the run's rate
    std::string rir, rir_noise;
    int rir_channel = 0;
    Target target = Target::dry;
    double early_ms = 50;
    bool snr_ref_target = false;  // false: against the speech as mixed
    double level = std::numeric_limits<double>::quiet_NaN();
    bool lufs = false;    // false: RMS dBFS
    bool concat = false;  // noise_fill "concat"
    std::vector<std::string> noise_parts;
    std::vector<ExtraNoise> noises;
    std::vector<CleanPart> clean_parts;  // empty: the whole clean file
    double segment_s = 0, gap_s = 0;
    double clip_dbfs = std::numeric_limits<double>::quiet_NaN();
    double clip_quantile = std::numeric_limits<double>::quiet_NaN();
    int bandwidth_rate = 0;
    bool codec = false;
    CodecParams codec_params;
    bool loss = false;
    PacketLossParams loss_params;
};

struct RenderRow {
    std::string out, clean;
    std::string noise;                       // empty: the row copies `clean` to `out` unchanged
    std::string clean_target, noise_target;  // empty: not written
    double snr = 0;
    bool silent = false;  // write the scaled noise alone
    Level level = Level::power;
    std::int64_t offset = 0;                  // first noise sample, at the render rate
    std::int64_t index = 0;                   // the row's place in the whole plan (journal)
    std::string speech_target;                // empty: not written
    std::shared_ptr<const RowExtras> extras;  // null: a plain row
};

struct RenderOptions {
    int rate = 0;  // 0: each file's own rate
    Clipping clipping = Clipping::saturate;
    bool record_errors = false;  // false: the first failure stops the run
    std::size_t workers = 1;
    bool use_pool = false;
    std::string journal;  // appended with one line per written row; empty: none
    // The rules syn() mixes by: a clean file of one sample is refused as too
    // short; a silent clean file mixes at noise gain 0, and any finite SNR at
    // the gain it asks for; a non-finite SNR is named by its value; a failed
    // copy names both files; nothing is measured (the results hold NaN).
    bool syn_rules = false;
    // The inputs more than one row reads are decoded already (as syn()'s
    // checks leave them): the pool starts on the rows at once instead of
    // decoding the first rows' inputs side by side first.
    bool prefetched = false;
    AudioFormat format = AudioFormat::Wav16;
    // Extra journal fields: level_measured, direct_delay, codec_delay and
    // snr_measured_k up to this k (1: none).
    bool journal_level = false, journal_delay = false, journal_codec = false;
    int journal_noises = 1;
};

struct RowResult {
    bool ok = false;
    int rate = 0;
    std::int64_t samples = 0;
    double snr_measured, noise_gain, gain, peak_dbfs;  // NaN where they do not apply
    std::int64_t clipped = 0;
    std::string error;
    // Measured for rows with extras (NaN / 0 otherwise).
    double level_measured = std::numeric_limits<double>::quiet_NaN();
    std::int64_t direct_delay = 0, codec_delay = 0;
    std::vector<double> snr_k;  // the second noise's and on
};

// "rescale" keeps every file a row writes at or below -0.1 dBFS.
inline const double kRescalePeak = std::pow(10.0, -0.1 / 20.0);

// The one gain of "rescale" for a row whose loudest sample, over the mixture
// and the targets it writes, is `peak` before any gain: 1 when that fits (the
// row's bytes are then those of "saturate"), else the gain that puts it at
// -0.1 dBFS. NaN when `peak` is not a finite number: no gain brings such a
// row into range.
inline float rescale_gain(float peak) {
    if (!std::isfinite(peak)) return std::numeric_limits<float>::quiet_NaN();
    return peak > kRescalePeak ? static_cast<float>(kRescalePeak / double(peak)) : 1.0f;
}

// The samples of a 16-bit file: o[i] = pcm16(x[i]) (audio_io.h).
void to_pcm16_all(const float *x, int16_t *o, std::size_t n);

// x as a 16-bit file stores it, read back at full scale 1.0:
// o[i] = float(pcm16(x[i])) / kPcm16Scale.
void store16(const float *x, float *o, std::size_t n);

class SourceCache;

// Renders every row; results in row order. `cache` serves the decoded inputs
// (it may outlive this call, so a run can go through in blocks: every read of
// every block counted with expect() first). `tick(done)` is called from the
// calling thread now and then (it may throw to stop the run).
std::vector<RowResult> render_rows(const std::vector<RenderRow> &rows, const RenderOptions &options, SourceCache &cache,
                                   const std::function<void(std::size_t)> &tick);

// Decoded inputs are kept at most this much at once.
inline constexpr std::size_t kRenderCacheBytes = std::size_t(256) << 20;

}  // namespace vantor::mixara
