// The intelligibility (classic STOI) and BSS-Eval SDR measures, and wave
// files read with their samples as stored. Plain C++, no Python; all maths in
// double precision.
#pragma once

#include <complex>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"

namespace vantor::scorena {

// Failures carry the exception type callers of the usual Python packages
// already catch (the shared table in errors.h).
using vantor::Fault;
using MeasureError = vantor::Error;

// Sample types as scipy.io.wavfile.read hands them out.
enum class SampleType { U8, I8, I16, I32, F32, F64 };

// One file's samples exactly as stored: integers stay integers (8-bit PCM is
// unsigned, 24-bit is left-justified in 32 bits), frames x channels
// interleaved. Mono is one-dimensional, more channels two-dimensional.
struct StoredWave {
    int rate = 0;
    std::size_t frames = 0;
    int channels = 1;
    SampleType type = SampleType::F64;
    std::vector<double> data;  // frames * channels values, exact
    int ndim() const { return channels == 1 ? 1 : 2; }
    std::size_t size() const { return data.size(); }
};

// Throws MeasureError (Os / Value, Runtime for a FIFO or device) naming the file.
StoredWave read_stored(const std::string &path);

// ------------------------------------------------------------------ STOI

// Warnings the measure would give; the caller shows them (the measure runs
// on worker threads, away from the interpreter).
struct StoiNotes {
    bool too_few_frames = false;
};

inline constexpr const char *kStoiFewFramesWarning =
    "Not enough STFT frames to compute intermediate intelligibility measure after removing "
    "silent frames. Returning 1e-5. Please check you wav files";

// Classic STOI of `degraded` against `clean` (both as stored, same shape),
// signals at `fs` Hz, resampled internally to 10 kHz.
double stoi(const StoredWave &clean, const StoredWave &degraded, long fs, StoiNotes *notes = nullptr);

// The same on plain arrays: `shape` is (frames) or (frames, channels).
double stoi(const double *clean, const double *degraded, const std::vector<std::size_t> &clean_shape,
            const std::vector<std::size_t> &degraded_shape, long fs, StoiNotes *notes = nullptr, bool extended = false);

// Classic and extended STOI of one-channel degraded signals against one
// clean signal, all n samples at fs Hz; the clean side is worked out once.
// A pair the measure cannot judge (too short, no speech in the reference)
// has NaN scores and the reason.
struct StoiCells {
    double classic = std::numeric_limits<double>::quiet_NaN();
    double extended = std::numeric_limits<double>::quiet_NaN();
    std::string reason;
};
std::vector<StoiCells> stoi_set(const double *clean, const std::vector<const double *> &degraded, std::size_t n,
                                long fs, bool classic, bool extended);

// Baseline and enhanced STOI of one triple, the clean side computed once.
// Same results and failures as two stoi() calls in that order.
std::pair<double, double> stoi_pair(const StoredWave &clean, const StoredWave &noisy, const StoredWave &enhanced,
                                    long fs, StoiNotes notes[2]);

// The polyphase resampler STOI uses to reach 10 kHz (exposed for tests).
std::vector<double> resample_to_10k(const double *x, std::size_t n, long fs);

// ------------------------------------------------------------------- SDR

inline constexpr std::size_t kSdrFilterTaps = 512;

struct SdrNotes {
    bool empty_reference = false;
    bool empty_estimate = false;
};

inline constexpr const char *kEmptyReferenceWarning =
    "reference_sources is empty, should be of size (nsrc, nsample).  sdr, sir, sar, and perm "
    "will all be empty np.ndarrays";
inline constexpr const char *kEmptyEstimateWarning =
    "estimated_sources is empty, should be of size (nsrc, nsample).  sdr, sir, sar, and perm "
    "will all be empty np.ndarrays";

// The checks of BSS Eval's input validation for one reference and one
// estimate, each a (1, n) row. Throws MeasureError(Value) with its messages.
void validate_pair(std::size_t ref_size, const double *ref, std::size_t est_size, const double *est,
                   SdrNotes *notes = nullptr);

// The SDR (dB) of estimates against one reference: the estimate projected on
// the span of the reference delayed by 0..511 samples (exact float64 solve).
// Prepared once per reference, then used for any number of estimates.
class SdrReference {
public:
    SdrReference(const double *ref, std::size_t n);
    double sdr(const double *est) const;

private:
    std::size_t n_ = 0, nfft_ = 0;
    std::vector<double> ref_;
    std::vector<std::complex<double>> ref_spectrum_;  // transform of the padded reference
    std::vector<double> lags_;                        // autocorrelation, lags 0..511
};

// Scale-invariant SDR (dB) of `est` against `ref`, both n samples: the
// zero-mean estimate projected on the zero-mean reference, in float64.
// Throws MeasureError(Value) for an empty or silent reference.
double si_sdr(const double *ref, const double *est, std::size_t n);

// validate + SDR for one pair; an empty pair fails as indexing the empty
// result would.
double sdr(const double *ref, std::size_t ref_size, const double *est, std::size_t est_size, SdrNotes *notes = nullptr);

}  // namespace vantor::scorena
