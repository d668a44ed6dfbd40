// Python binding of the spectral features: wav2spec, wavform2spec,
// spec2wavform, spec2wav, wav2mfcc, concat_mfcc_, concat_logspec_.
#include "saving.h"
#include "spectral.h"

#include "audio_io.h"
#include "errors.h"
#include "files.h"
#include "pool.h"
#include "py/edge.h"

#include <nanobind/stl/string.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using vantor::StftSettings;
using vantor::py::fs_path;
using vantor::py::numpy;
using vantor::py::raise;
using vantor::py::truth;

namespace {

// The 16000 Hz that spec2wav and concat_mfcc_ decode at, whatever the file's rate.
constexpr int kFixedRate = 16000;

// repr of an argument, used to quote it in error messages.
std::string text_of(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }

// str(h), as print would show it.
std::string str_of(nb::handle h) {
    // PyObject_Str returns a new reference; steal owns it, and on failure the pending Python error
    // is rethrown as is.
    nb::object s = nb::steal(PyObject_Str(h.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(s);
}

// An integer argument given as any object with __index__ (int, numpy integer).
long long as_index(nb::handle h, const char *name) {
    // A new reference, released by hand after the conversion below.
    PyObject *i = PyNumber_Index(h.ptr());
    if (!i) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(name) + " must be an integer, got " + text_of(h));
    }
    // Values beyond long long raise OverflowError; -1 together with a pending error tells that
    // apart from a real -1, and the error is rethrown.
    long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// An integer of at least 1, as a size.
std::size_t positive(nb::handle h, const char *name) {
    long long v = as_index(h, name);
    if (v < 1) raise(PyExc_ValueError, std::string(name) + " must be a positive integer, got " + std::to_string(v));
    return static_cast<std::size_t>(v);
}

// hop_length, n_fft, win_length (None meaning n_fft, as the reference allows).
StftSettings settings(nb::handle hop, nb::handle n_fft, nb::handle win) {
    // Checks run in argument order: hop_length, n_fft, the n_fft bound, then win_length.
    StftSettings s;
    s.hop = positive(hop, "hop_length");
    s.n_fft = positive(n_fft, "n_fft");
    // The transforms' own bound, checked before the window (n_fft doubles,
    // cached for the process) is made for a size that would then be refused.
    if (s.n_fft > (std::size_t(1) << 30))
        raise(PyExc_ValueError, "n_fft must be at most 2**30, got " + std::to_string(s.n_fft));
    // With win_length None the window fills the frame: n_fft 512 gives a 512-sample window.
    s.win_length = win.is_none() ? s.n_fft : positive(win, "win_length");
    if (s.win_length > s.n_fft)
        raise(PyExc_ValueError, "win_length (" + std::to_string(s.win_length) + ") must not exceed n_fft (" +
                                    std::to_string(s.n_fft) + ")");
    // Always a Hamming window; no argument selects another.
    s.window = vantor::WindowKind::hamming;
    return s;
}

// forward_backward: any false value (False, 0, None, numpy's False) means no
// context, a true bool (Python's or numpy's) means 1.
std::size_t context_width(nb::handle h) {
    // Any falsy value returns 0 before its type is looked at, so False, 0 and None behave alike.
    if (!truth(h)) return 0;
    // A true bool of either kind gives 1 without going through as_index; forward_backward=3
    // reaches as_index and gives 3.
    if (PyBool_Check(h.ptr()) || nb::isinstance(h, numpy().attr("bool_"))) return 1;
    long long v = as_index(h, "forward_backward");
    if (v < 0) raise(PyExc_ValueError, "forward_backward must not be negative, got " + std::to_string(v));
    return static_cast<std::size_t>(v);
}

// desired_samples: None or 0 keep everything. A negative count would silently
// drop samples from the end, so it is refused.
std::size_t cut_length(nb::handle h) {
    // 0 from an integer keeps everything as well, since plain_spec cuts only for a positive count.
    if (h.is_none()) return 0;
    long long v = as_index(h, "desired_samples");
    if (v < 0) raise(PyExc_ValueError, "desired_samples must not be negative, got " + std::to_string(v));
    return static_cast<std::size_t>(v);
}

using vantor::wavora::alloc_output;
using vantor::wavora::Owned;

// (2m+1)*bins values per row for `frames` rows of Out. A context so wide that
// the result's size does not even fit in a size_t would wrap around to a small
// allocation, so it is refused here.
template <class Out>
std::size_t context_row_values(std::size_t frames, std::size_t bins, std::size_t m) {
    // Each step checks for wraparound: m=2, bins=257 gives width 5*257 = 1285 values per row, then
    // frames*1285 values and that count times sizeof(Out) bytes; only the per-row width is
    // returned.
    std::size_t width = 0, count = 0, bytes = 0;
    if (__builtin_mul_overflow(m, std::size_t{2}, &width) || __builtin_add_overflow(width, std::size_t{1}, &width) ||
        __builtin_mul_overflow(width, bins, &width) || __builtin_mul_overflow(width, frames, &count) ||
        __builtin_mul_overflow(count, sizeof(Out), &bytes))
        raise(PyExc_MemoryError, "forward_backward=" + std::to_string(m) + " makes a result too large to hold (" +
                                     std::to_string(frames) + " frames of (2*" + std::to_string(m) + "+1)*" +
                                     std::to_string(bins) + " values)");
    return width;
}

// Result memory handed to numpy as an array of the given shape, without a copy.
template <class T>
nb::object to_array(Owned<T> &&data, std::initializer_list<std::size_t> shape) {
    // Owned memory passes to numpy through to_numpy, the array shaped as given.
    return nb::cast(vantor::py::to_numpy(std::move(data), shape));
}

// ------------------------------------------------------------- waveforms

// A one-dimensional floating-point waveform argument, as a C-contiguous
// float64 array when `wide` comes back true (float64 or wider input), else
// float32 (float32, float16). With `force_float32` (resynthesis, which only
// takes the phase of y after converting it to float32) integer samples are
// accepted as well: their phase is that of the same samples at full scale 1.0.
nb::object waveform_argument(nb::handle y, const char *name, bool force_float32, bool &wide) {
    // Wraps any array-like; asarray leaves an existing ndarray as it is.
    nb::object np = numpy();
    nb::object arr = np.attr("asarray")(y);
    // Scalars (ndim 0) and 2-D input are refused alike.
    if (nb::cast<int>(arr.attr("ndim")) != 1)
        raise(PyExc_ValueError,
              std::string(name) + " must be a one-dimensional waveform, got shape " + str_of(arr.attr("shape")));
    nb::object dtype = arr.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    // Integers are accepted only with force_float32; booleans never.
    if (kind != "f" && !(force_float32 && (kind == "i" || kind == "u")))
        raise(PyExc_ValueError, std::string(name) + " must hold floating-point samples, got dtype " + str_of(dtype));
    // float64 and wider (long double) give wide; float16 and float32, and every forced call, give
    // float32.
    wide = !force_float32 && nb::cast<int>(dtype.attr("itemsize")) >= 8;
    // ascontiguousarray converts only when dtype or layout differ; the result must stay referenced
    // while samples_of's pointer is used.
    return np.attr("ascontiguousarray")(arr, "dtype"_a = wide ? np.attr("float64") : np.attr("float32"));
}

template <class T>
const T *samples_of(nb::handle arr, std::size_t &n) {
    // The cast requires exactly this dtype, one dimension and C order, which waveform_argument's
    // conversion provides.
    auto a = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(arr);
    n = a.shape(0);
    return a.data();
}

// Empty or non-finite audio cannot give meaningful features: say so plainly.
template <class T>
void check_samples(const T *y, std::size_t n, const std::string &what) {
    // Emptiness is checked first; first_non_finite's index is compared with n, so any i below n is
    // a bad sample.
    if (n == 0) throw vantor::BadValue(what + " holds no samples");
    const std::size_t i = vantor::wavora::first_non_finite(y, n);
    if (i < n)
        throw vantor::BadValue(what + " holds a non-finite sample (NaN or infinity) at index " + std::to_string(i));
}

// ------------------------------------------------------------ log spectra

struct SpecRequest {
    // Validated transform settings from settings().
    StftSettings stft;
    // Normalises each frequency bin over the clip's frames when true.
    bool norm = false;
    // 0 keeps the whole clip; a positive count shorter than the clip cuts it.
    std::size_t cut = 0;
};

// The plain frames x bins log-power spectrogram (normalised when asked) of
// y, cut to req.cut samples first when that is shorter.
template <class T>
Owned<T> plain_spec(const T *y, std::size_t n, const SpecRequest &req, const std::string &what, std::size_t &frames) {
    // Only shortens: cut 1000 of 16000 samples keeps 1000, cut 20000 keeps all 16000.
    if (req.cut > 0 && req.cut < n) n = req.cut;
    check_samples(y, n, what);
    // One-sided bin count: n_fft 512 gives 257.
    const std::size_t bins = req.stft.n_fft / 2 + 1;
    frames = vantor::stft_frame_count(n, req.stft.n_fft, req.stft.hop);
    // Frames times bins values, row-major, filled by the transform next.
    Owned<T> s = alloc_output<T>(frames * bins);
    vantor::wavora::log_power_spectrogram(y, n, req.stft, s.get());
    // Normalisation runs on the log values, after the transform.
    if (req.norm) vantor::wavora::normalise_bins(s.get(), frames, bins);
    return s;
}

// Shapes the plain result as the caller asked: context frames, leading axis.
template <class Out, class In>
nb::object shaped(Owned<In> &&plain, std::size_t frames, std::size_t bins, std::size_t m, bool sequence) {
    // Out differs from In only in calls that pass m above 0, where the context copy converts; with
    // m 0 the plain buffer is moved unchanged.
    Owned<Out> out;
    std::size_t width = bins;
    if (m > 0) {
        width = context_row_values<Out>(frames, bins, m);
        // Released only for the allocation and the context copy, after context_row_values has
        // refused oversized results.
        nb::gil_scoped_release unlocked;
        out = alloc_output<Out>(frames * width);
        vantor::wavora::with_context<Out, In>(plain.get(), frames, bins, m, out.get());
    } else if constexpr (std::is_same_v<Out, In>) {
        out = std::move(plain);
    }
    // sequence adds a leading axis of length 1.
    if (sequence) return to_array(std::move(out), {1, frames, width});
    return to_array(std::move(out), {frames, width});
}

// One file's plain spectrogram with its frame count and the rate it was read at, kept so the rate
// warning can be given later under the GIL.
struct FileSpec {
    Owned<float> plain;
    std::size_t frames = 0;
    int rate = 0;
};

// Makes no Python calls, so it runs with the GIL released and on pool threads.
FileSpec file_spec(const vantor::Wave &w, const std::string &path, const SpecRequest &req) {
    FileSpec f;
    f.rate = w.rate;
    f.plain = plain_spec(w.samples.data(), w.samples.size(), req, "'" + path + "'", f.frames);
    return f;
}

// Text of the warning passed to the module's warn.
const char *const kRateWarning = "音檔原始取樣與預設取樣RESAMPLE_RATE值不同";

// The configured rate, when set, should match the rate the file was read at.
void warn_on_rate(int rate) {
    // Read from the module's settings at each call; an unset or falsy value disables the warning.
    nb::object configured = vantor::py::Settings::of_module().waveform("resample_rate");
    if (!truth(configured)) return;
    // A Python comparison, so the configured value compares as Python would compare it with an
    // int; a failed comparison rethrows its error.
    int ne = PyObject_RichCompareBool(configured.ptr(), nb::int_(rate).ptr(), Py_NE);
    if (ne < 0) throw nb::python_error();
    if (ne) vantor::py::module_attr("warn")(kRateWarning);
}

// None gives 0, the rate read_wave gets when the file keeps its own rate; anything else must lie
// in 1..1e9 Hz.
int rate_argument(nb::handle h) {
    if (h.is_none()) return 0;
    long long v = as_index(h, "resample_rate");
    if (v < 1 || v > 1000000000)
        raise(PyExc_ValueError, "resample_rate must be a positive rate in Hz, got " + std::to_string(v));
    return static_cast<int>(v);
}

// All arguments are checked before the file is read, so a bad argument fails without touching the
// disk.
nb::object wav2spec(nb::handle file, nb::handle sequence, nb::handle forward_backward, nb::handle norm,
                    nb::handle hop_length, nb::handle n_fft, nb::handle win_length, nb::handle desired_samples,
                    nb::handle resample_rate) {
    SpecRequest req{settings(hop_length, n_fft, win_length), truth(norm), cut_length(desired_samples)};
    const std::size_t m = context_width(forward_backward);
    const bool seq = truth(sequence);
    const int rate = rate_argument(resample_rate);
    const std::string path = fs_path(file, "file");
    vantor::Wave w;
    {
        nb::gil_scoped_release unlocked;
        // Decoding runs without the GIL.
        w = vantor::read_wave(path, rate);
    }
    // Under the GIL, between reading and transforming, so the warning appears even if the
    // transform then fails.
    warn_on_rate(w.rate);
    FileSpec f;
    {
        nb::gil_scoped_release unlocked;
        f = file_spec(w, path, req);
    }
    // Always float32: file samples are float32 and Out matches.
    return shaped<float>(std::move(f.plain), f.frames, req.stft.n_fft / 2 + 1, m, seq);
}

nb::object wavform2spec(nb::handle y, nb::handle sequence, nb::handle forward_backward, nb::handle norm,
                        nb::handle hop_length, nb::handle n_fft, nb::handle win_length, nb::handle desired_samples) {
    SpecRequest req{settings(hop_length, n_fft, win_length), truth(norm), cut_length(desired_samples)};
    const std::size_t m = context_width(forward_backward);
    const bool seq = truth(sequence);
    const std::size_t bins = req.stft.n_fft / 2 + 1;
    bool wide = false;
    // arr keeps the converted array alive while the raw pointers below are used.
    nb::object arr = waveform_argument(y, "y", false, wide);
    std::size_t n = 0, frames = 0;
    // With context frames the result is float64 whatever the precision of the
    // computation, as the reference builds it in a float64 buffer.
    if (wide) {
        const double *p = samples_of<double>(arr, n);
        Owned<double> s;
        {
            nb::gil_scoped_release unlocked;
            s = plain_spec(p, n, req, "y", frames);
        }
        return shaped<double>(std::move(s), frames, bins, m, seq);
    }
    const float *p = samples_of<float>(arr, n);
    Owned<float> s;
    {
        nb::gil_scoped_release unlocked;
        s = plain_spec(p, n, req, "y", frames);
    }
    // float32 computation with context still returns float64.
    if (m > 0) return shaped<double>(std::move(s), frames, bins, m, seq);
    return shaped<float>(std::move(s), frames, bins, m, seq);
}

// ------------------------------------------------------------ resynthesis

// The enhanced spectrogram as a C-contiguous 2-D array: float64 for float64
// (or wider) and integer input, float32 otherwise.
nb::object spectrogram_argument(nb::handle spec, bool squeeze, bool &wide) {
    // squeeze removes every axis of length 1, turning (1, frames, bins) into (frames, bins).
    nb::object np = numpy();
    nb::object arr = np.attr("asarray")(spec);
    if (squeeze) arr = arr.attr("squeeze")();
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b")
        raise(PyExc_ValueError, "enhanced_spec must hold real numbers, got dtype " + str_of(arr.attr("dtype")));
    // Integers and booleans become float64 along with float64 and wider; float16 and float32
    // become float32.
    wide = kind != "f" || nb::cast<int>(arr.attr("dtype").attr("itemsize")) >= 8;
    return np.attr("ascontiguousarray")(arr, "dtype"_a = wide ? np.attr("float64") : np.attr("float32"));
}

// The enhanced spectrogram must have the frames and bins of the noisy
// transform; anything else (broadcasting included) would give a wrong signal.
void check_shape(nb::handle arr, std::size_t frames, std::size_t bins) {
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    // Exact match on both axes; anything numpy could broadcast is refused.
    bool ok =
        nb::len(shape) == 2 && nb::cast<std::size_t>(shape[0]) == frames && nb::cast<std::size_t>(shape[1]) == bins;
    if (!ok)
        raise(PyExc_ValueError, "enhanced_spec has shape " + str_of(shape) +
                                    " but the noisy waveform's transform has shape (" + std::to_string(frames) + ", " +
                                    std::to_string(bins) + ") (frames, bins)");
}

// Rejects values that are not log powers before any output is made.
template <class T>
void check_log_power(const T *e, std::size_t count) {
    // -inf is a silent bin (zero magnitude); NaN and +inf have no meaning.
    for (std::size_t i = 0; i < count; ++i)
        if (std::isnan(e[i]) || e[i] == std::numeric_limits<T>::infinity())
            throw vantor::BadValue("enhanced_spec holds NaN or +inf at flat index " + std::to_string(i));
}

template <class T>
Owned<T> resynth(const float *y, std::size_t n, nb::handle spec_arr, const StftSettings &s) {
    // The cast needs exactly T, two dimensions and C order, which spectrogram_argument and
    // check_shape have made sure of.
    auto e = nb::cast<nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(spec_arr);
    const T *p = e.data();
    const std::size_t count = e.shape(0) * e.shape(1);
    // The GIL stays released for the check and the synthesis; spec_arr keeps the data alive.
    nb::gil_scoped_release unlocked;
    check_log_power(p, count);
    // The output has exactly the noisy waveform's length n.
    Owned<T> out = alloc_output<T>(n);
    vantor::wavora::resynthesize(y, n, p, s, out.get());
    return out;
}

// Everything the two resynthesis routines share, up to the new waveform.
struct Resynthesis {
    Owned<float> f32;
    Owned<double> f64;
    bool wide = false;
};

// Every check runs before synthesis and in this order: samples, spectrogram type, shape, length
// against hop, window against inverse size.
Resynthesis resynthesise(const float *y, std::size_t n, const std::string &what, nb::handle enhanced_spec, bool squeeze,
                         const StftSettings &s) {
    {
        nb::gil_scoped_release unlocked;
        check_samples(y, n, what);
    }
    Resynthesis r;
    nb::object spec = spectrogram_argument(enhanced_spec, squeeze, r.wide);
    // The expected shape comes from the noisy waveform, so the caller's spectrogram must match its
    // transform.
    const std::size_t frames = vantor::stft_frame_count(n, s.n_fft, s.hop);
    const std::size_t bins = s.n_fft / 2 + 1;
    check_shape(spec, frames, bins);
    // A 100-sample waveform with hop 256 is refused.
    if (n < s.hop)
        raise(PyExc_ValueError, what + " has " + std::to_string(n) + (n == 1 ? " sample" : " samples") +
                                    ", fewer than one hop (" + std::to_string(s.hop) +
                                    "): there is nothing to resynthesise");
    // 2*(bins-1) equals n_fft only when n_fft is even: n_fft 511 gives 256 bins and an inverse
    // size of 510, so win_length 511, accepted by settings, is refused here.
    if (2 * (bins - 1) < s.win_length)
        raise(PyExc_ValueError, "win_length (" + std::to_string(s.win_length) +
                                    ") exceeds the inverse transform size " + std::to_string(2 * (bins - 1)) +
                                    " that n_fft=" + std::to_string(s.n_fft) + " gives");
    if (r.wide)
        r.f64 = resynth<double>(y, n, spec, s);
    else
        r.f32 = resynth<float>(y, n, spec, s);
    return r;
}

// The waveform is always read as float32; output precision follows enhanced_spec.
nb::object spec2wavform(nb::handle y, nb::handle enhanced_spec, nb::handle sequence, nb::handle hop_length,
                        nb::handle n_fft, nb::handle win_length) {
    StftSettings s = settings(hop_length, n_fft, win_length);
    const bool squeeze = truth(sequence);
    bool wide = false;
    // force_float32 makes wide false, so the float32 path below is the only one.
    nb::object arr = waveform_argument(y, "y", true, wide);
    std::size_t n = 0;
    const float *p = samples_of<float>(arr, n);
    Resynthesis r = resynthesise(p, n, "y", enhanced_spec, squeeze, s);
    if (r.wide) return to_array(std::move(r.f64), {n});
    return to_array(std::move(r.f32), {n});
}

// Every check in resynthesise runs before make_parent_folders, so bad input leaves no folder and
// no file.
void spec2wav(nb::handle wave_out_dir, nb::handle noisy_file, nb::handle enhanced_spec, nb::handle squeeze,
              nb::handle hop_length, nb::handle n_fft, nb::handle win_length) {
    StftSettings s = settings(hop_length, n_fft, win_length);
    const bool sq = truth(squeeze);
    const std::string out_path = fs_path(wave_out_dir, "wave_out_dir");
    const std::string noisy = fs_path(noisy_file, "noisy_file");
    vantor::Wave w;
    {
        nb::gil_scoped_release unlocked;
        // Decoded at 16000 Hz whatever the file's rate, so w.rate is what the header gets.
        w = vantor::read_wave(noisy, kFixedRate);
    }
    Resynthesis r = resynthesise(w.samples.data(), w.samples.size(), "'" + noisy + "'", enhanced_spec, sq, s);
    // The GIL stays released for the folder creation and the write.
    nb::gil_scoped_release unlocked;
    vantor::make_parent_folders(out_path);
    const std::size_t n = w.samples.size();
    if (!r.wide) {
        // float32 samples go straight to write_wav16.
        vantor::write_wav16(out_path, r.f32.get(), n, 1, w.rate);
        return;
    }
    // float64 samples are scaled in float64, then saturated as save_wave does.
    vantor::wavora::SampleArray a;
    a.data = r.f64.get();
    a.type = vantor::wavora::SampleType::F64;
    a.frames = n;
    // full_scale true and target 0: scaled from 1.0 full scale at the file's rate, no resampling.
    const vantor::wavora::Pcm16 pcm = vantor::wavora::to_pcm16(a, true, w.rate, 0);
    vantor::write_wav16(out_path, pcm.samples, pcm.frames, 1, pcm.rate);
}

// ------------------------------------------------------------------- MFCC

nb::object wav2mfcc(nb::handle y, nb::handle sr) {
    // Goes through Python's float(), so ints and numpy scalars are accepted and its own errors
    // propagate.
    double rate = nb::cast<double>(nb::module_::import_("builtins").attr("float")(sr));
    // !(rate > 0.0) also catches NaN; infinity fails isfinite.
    if (!(rate > 0.0) || !std::isfinite(rate))
        raise(PyExc_ValueError, "sr must be a positive sample rate, got " + text_of(sr));
    bool wide = false;
    nb::object arr = waveform_argument(y, "y", false, wide);
    std::size_t n = 0;
    Owned<float> c;
    if (wide) {
        const double *p = samples_of<double>(arr, n);
        nb::gil_scoped_release unlocked;
        check_samples(p, n, "y");
        // mfcc_frames(n) rows of kMfccCount coefficients, the layout mfcc fills.
        c = alloc_output<float>(vantor::wavora::mfcc_frames(n) * vantor::wavora::kMfccCount);
        vantor::wavora::mfcc(p, n, rate, c.get());
    } else {
        const float *p = samples_of<float>(arr, n);
        nb::gil_scoped_release unlocked;
        check_samples(p, n, "y");
        c = alloc_output<float>(vantor::wavora::mfcc_frames(n) * vantor::wavora::kMfccCount);
        vantor::wavora::mfcc(p, n, rate, c.get());
    }
    // A leading axis of length 1, as concat_mfcc_ gives per file.
    return to_array(std::move(c), {1, vantor::wavora::mfcc_frames(n), vantor::wavora::kMfccCount});
}

// ------------------------------------------------------------- bulk runs

// The files of a wave list. One path given alone would be taken apart into
// one-letter "files" ("Error opening '/'"), so it is refused by name.
std::vector<std::string> path_list(nb::handle wav_list, const char *function) {
    // Imported once; the extra reference keeps the handle valid for later calls.
    static nb::handle path_like = nb::module_::import_("os").attr("PathLike").inc_ref();
    // Iterating a str, bytes or PathLike would give single characters, so one path is refused
    // instead of being split.
    if (PyUnicode_Check(wav_list.ptr()) || PyBytes_Check(wav_list.ptr()) || nb::isinstance(wav_list, path_like))
        raise(PyExc_TypeError, nb::str("{}(): wav_list must be a list of wave files, not one path ({!r}); "
                                       "pass [{!r}] for a single file")
                                   .format(function, wav_list, wav_list));
    std::vector<std::string> paths;
    // Each element is converted in order; errors name it by index, e.g. wav_list[3].
    for (nb::handle p : wav_list) paths.push_back(fs_path(p, "wav_list[" + std::to_string(paths.size()) + "]"));
    return paths;
}

// Runs work(i) for every file, serially or (above pool_max files) on
// cpu_cores threads, with a tqdm bar. Results land in slot i. The error of the
// lowest failing index is raised, as a serial run would raise it; `before`
// is called in the caller's thread, in order, for every file up to it.
template <class Work, class Before>
void run_files(std::size_t n, Work &&work, Before &&before) {
    // Settings are read once per run: whether n files exceed pool_max and how many workers to use.
    const vantor::py::Settings config = vantor::py::Settings::of_module();
    const bool pooled = config.above_pool_max(n);
    const std::size_t cores = pooled ? config.workers() : 1;

    // Created under the GIL, before it is released for the run.
    vantor::py::Progress bar("", n);
    vantor::FirstFailure failed;
    {
        nb::gil_scoped_release unlocked;
        // ordered_for runs work on each index and reports progress through the callback with the
        // count of files done.
        failed = vantor::ordered_for(n, pooled, cores, work, [&](std::size_t done) {
            // Pooled, the callback only moves the bar; before calls are deferred to the caller's
            // thread afterwards.
            if (pooled) return vantor::py::tick_with_gil(bar, done);
            // Serially each file's own step follows it at once.
            nb::gil_scoped_acquire gil;
            before(done - 1);
            bar.advance_to(done);
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        });
    }
    // Serially every before call already happened as files finished, so only the error is left.
    if (!pooled) {
        failed.rethrow();
        bar.close();
        return;
    }
    bar.close();
    // Replays before in index order up to the first failure: with file 5 failing, before(0) to
    // before(4) run, then file 5's error is raised.
    for (std::size_t i = 0; i < failed.index; ++i) before(i);
    failed.rethrow();
}

// Every file is compared with the first, whose count is named in the message.
[[noreturn]] void frame_mismatch(const std::vector<std::string> &paths, std::size_t i, std::size_t ti, std::size_t t0) {
    throw vantor::BadValue("cannot stack the features: '" + paths[i] + "' has " + std::to_string(ti) + " frames but '" +
                           paths[0] + "' has " + std::to_string(t0) +
                           " (give desired_samples to cut the clips to one length)");
}

nb::object concat_mfcc_(nb::handle wav_list, nb::handle desired_samples) {
    const std::size_t cut = cut_length(desired_samples);
    std::vector<std::string> paths = path_list(wav_list, "concat_mfcc_");
    const std::size_t n = paths.size();
    // One slot per file, written only by that file's work call, so pool threads share no slot.
    std::vector<std::vector<float>> coeffs(n);
    std::vector<std::size_t> frames(n, 0);
    run_files(
        n,
        [&](std::size_t i) {
            // Each file is decoded at 16000 Hz, whatever its own rate.
            vantor::Wave w = vantor::read_wave(paths[i], kFixedRate);
            std::size_t len = w.samples.size();
            // Cut only when shorter, as in plain_spec.
            if (cut > 0 && cut < len) len = cut;
            check_samples(w.samples.data(), len, "'" + paths[i] + "'");
            frames[i] = vantor::wavora::mfcc_frames(len);
            coeffs[i].resize(frames[i] * vantor::wavora::kMfccCount);
            vantor::wavora::mfcc(w.samples.data(), len, static_cast<double>(w.rate), coeffs[i].data());
        },
        [](std::size_t) {});
    // Checked after run_files, which does nothing for zero files.
    if (n == 0) raise(PyExc_ValueError, "concat_mfcc_ needs at least one wave file");
    for (std::size_t i = 1; i < n; ++i)
        if (frames[i] != frames[0]) frame_mismatch(paths, i, frames[i], frames[0]);
    // Values per file, the stride between files in the output.
    const std::size_t per = frames[0] * vantor::wavora::kMfccCount;
    Owned<float> out = alloc_output<float>(n * per);
    for (std::size_t i = 0; i < n; ++i) std::copy(coeffs[i].begin(), coeffs[i].end(), out.get() + i * per);
    return to_array(std::move(out), {n, frames[0], vantor::wavora::kMfccCount});
}

nb::object concat_logspec_(nb::handle wav_list, nb::handle sequence, nb::handle forward_backward, nb::handle norm,
                           nb::handle desired_samples) {
    vantor::py::print_line(nb::str("==== Concatenate all log-spectrogram from all waves ===="));
    // Fixed hop 256, n_fft 512 and window 512, passed as Python ints so they go through the same
    // validation as user arguments.
    SpecRequest req{settings(nb::int_(256), nb::int_(512), nb::int_(512)), truth(norm), cut_length(desired_samples)};
    const std::size_t m = context_width(forward_backward);
    const bool seq = truth(sequence);
    const std::size_t bins = req.stft.n_fft / 2 + 1;
    std::vector<std::string> paths = path_list(wav_list, "concat_logspec_");
    const std::size_t n = paths.size();
    std::vector<FileSpec> specs(n);
    run_files(
        n, [&](std::size_t i) { specs[i] = file_spec(vantor::read_wave(paths[i], 0), paths[i], req); },
        [&](std::size_t i) { warn_on_rate(specs[i].rate); });
    if (n == 0) raise(PyExc_ValueError, "concat_logspec_ needs at least one wave file");
    // Equal frame counts are needed only for the (files, frames, values) shape; otherwise rows
    // simply follow each other.
    if (seq)
        for (std::size_t i = 1; i < n; ++i)
            if (specs[i].frames != specs[0].frames) frame_mismatch(paths, i, specs[i].frames, specs[0].frames);
    std::size_t total = 0;
    for (const auto &f : specs) total += f.frames;
    // The overflow check covers all rows of all files together.
    const std::size_t width = context_row_values<float>(total, bins, m);
    Owned<float> out;
    {
        nb::gil_scoped_release unlocked;
        out = alloc_output<float>(total * width);
        std::size_t row = 0;
        // Context is built per file, so no row borrows frames from a neighbouring clip; each plain
        // buffer is freed once copied.
        for (auto &f : specs) {
            if (m > 0)
                vantor::wavora::with_context<float, float>(f.plain.get(), f.frames, bins, m, out.get() + row * width);
            else
                std::copy(f.plain.get(), f.plain.get() + f.frames * bins, out.get() + row * width);
            row += f.frames;
            f.plain.reset();
        }
    }
    if (seq) return to_array(std::move(out), {n, specs[0].frames, width});
    return to_array(std::move(out), {total, width});
}

// Seconds per forward transform of one n_fft frame (the same FFTW plan the
// features use), for the benchmark's per-frame comparison.
double fft_seconds(std::size_t n_fft, std::size_t repeats) {
    // Zero is refused; the nanobind signature converts both arguments to size_t.
    if (n_fft < 1 || repeats < 1) raise(PyExc_ValueError, "n_fft and repeats must be positive");
    nb::gil_scoped_release unlocked;
    vantor::RealFft<double> fft(n_fft);
    for (std::size_t i = 0; i < n_fft; ++i) fft.signal()[i] = std::sin(0.1 * static_cast<double>(i));
    // One untimed call first, so first-call costs stay out of the measurement.
    fft.forward();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t r = 0; r < repeats; ++r) fft.forward();
    // Mean seconds per forward call over the repeats.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / static_cast<double>(repeats);
}

}  // namespace

// Registers the spectral entry points; every user argument is .none() so the functions above raise
// their own messages for None.
void bind_spectral(nb::module_ &m) {
    m.def("wav2spec", &wav2spec, "file"_a.none(), "sequence"_a.none() = false, "forward_backward"_a.none() = false,
          "norm"_a.none() = false, "hop_length"_a.none() = 256, "n_fft"_a.none() = 512, "win_length"_a.none() = 512,
          "desired_samples"_a.none() = nb::none(), "resample_rate"_a.none() = nb::none(),
          nb::sig("def wav2spec(file: str | os.PathLike, sequence: bool = False, forward_backward: int | bool | None = "
                  "False, "
                  "norm: bool = False, hop_length: int = 256, n_fft: int = 512, win_length: int = 512, "
                  "desired_samples: int | None = None, resample_rate: int | None = None) -> numpy.ndarray"),
          R"(Log-power spectrogram features of a wave file, float32.

The file is decoded to mono float32 at its own rate, or at ``resample_rate``.
When ``CoreConfig.waveform["resample_rate"]`` is set and differs from that
rate, a warning is shown and the features are computed anyway.

The waveform is cut to ``desired_samples`` when that is shorter, then
transformed with a periodic Hamming window of ``win_length`` centred in
``n_fft``-sample frames every ``hop_length`` samples (centred frames, the
signal extended with zeros). Each value is log10(|X + eps|^2), eps being
float64's machine epsilon, so a silent bin is 2*log10(eps) = -31.3071.

``norm`` normalises every frequency bin over the clip's frames (mean 0,
population deviation + 1e-12). ``forward_backward`` = m appends m frames of
context on each side (zeros beyond the clip), giving (2m+1)*(n_fft//2+1)
values per frame. Shape (frames, values), or (1, frames, values) with
``sequence``.)");

    // forward_backward defaults to 0 here and False in wav2spec; context_width treats both as no
    // context.
    m.def("wavform2spec", &wavform2spec, "y"_a.none(), "sequence"_a.none() = false, "forward_backward"_a.none() = 0,
          "norm"_a.none() = false, "hop_length"_a.none() = 256, "n_fft"_a.none() = 512, "win_length"_a.none() = 512,
          "desired_samples"_a.none() = nb::none(),
          nb::sig("def wavform2spec(y: numpy.ndarray, sequence: bool = False, forward_backward: int | bool | None = 0, "
                  "norm: bool = False, hop_length: int = 256, n_fft: int = 512, win_length: int = 512, "
                  "desired_samples: int | None = None) -> numpy.ndarray"),
          R"(Log-power spectrogram features of a waveform in memory.

As ``wav2spec`` after loading. The computation follows the precision of ``y``:
a float32 (or float16) waveform gives float32 features, a float64 one float64.
With context frames (``forward_backward``) the result is float64. ``y`` must
be one-dimensional, non-empty and finite.)");

    m.def("spec2wavform", &spec2wavform, "y"_a.none(), "enhanced_spec"_a.none(), "sequence"_a.none() = false,
          "hop_length"_a.none() = 256, "n_fft"_a.none() = 512, "win_length"_a.none() = 512,
          nb::sig("def spec2wavform(y: numpy.ndarray, enhanced_spec: numpy.ndarray, sequence: bool = False, "
                  "hop_length: int = 256, n_fft: int = 512, win_length: int = 512) -> numpy.ndarray"),
          R"(Resynthesise a waveform from an enhanced log-power spectrogram.

Magnitudes come from ``enhanced_spec`` (frames x bins, log10 power as
``wavform2spec`` makes it, without norm or context); the phase comes from the
float32 transform of the noisy waveform ``y`` with the same settings. The
inverse transform overlaps the Hamming-windowed frames and divides by the
summed squared window; the result has len(y) samples (the last, fewer than
one hop, repeat the last resynthesised sample). float32 for a float32
spectrogram, float64 for a float64 one.

``sequence`` removes axes of size 1 first, so (1, frames, bins) is accepted.
A spectrogram whose shape is not the noisy transform's (frames, bins) raises
ValueError naming both shapes.)");

    m.def("spec2wav", &spec2wav, "wave_out_dir"_a.none(), "noisy_file"_a.none(), "enhanced_spec"_a.none(),
          "squeeze"_a.none() = false, "hop_length"_a.none() = 256, "n_fft"_a.none() = 512, "win_length"_a.none() = 512,
          nb::sig("def spec2wav(wave_out_dir: str | os.PathLike, noisy_file: str | os.PathLike, "
                  "enhanced_spec: numpy.ndarray, squeeze: bool = False, hop_length: int = 256, n_fft: int = 512, "
                  "win_length: int = 512) -> None"),
          R"(Resynthesise an enhanced spectrogram with a noisy file's phase and save it.

``noisy_file`` is decoded at 16000 Hz (mono); the waveform is made as by
``spec2wavform`` (``squeeze`` as its ``sequence``) and written to the file
``wave_out_dir`` as 16-bit PCM at 16000 Hz (samples * 32767 truncated toward
zero, saturating at the 16-bit limits). Missing parent folders are created.
The file appears whole or not at all: nothing is written when the shape does
not match.)");

    m.def("wav2mfcc", &wav2mfcc, "y"_a.none(), "sr"_a.none(),
          nb::sig("def wav2mfcc(y: numpy.ndarray, sr: int) -> numpy.ndarray"),
          R"(40 MFCCs per frame of waveform ``y`` at rate ``sr``, shape (1, frames, 40), float32.

2048-sample Hann frames every 512 samples (centred), power spectrum, 128
Slaney mel filters from 0 Hz to sr/2, 10*log10 floored at 1e-10 and at 80 dB
below the clip's peak, orthonormal DCT-II, coefficients 0 to 39.)");

    m.def("concat_mfcc_", &concat_mfcc_, "wav_list"_a.none(), "desired_samples"_a.none() = nb::none(),
          nb::sig("def concat_mfcc_(wav_list: collections.abc.Sequence[str | os.PathLike], desired_samples: int | None "
                  "= None) -> numpy.ndarray"),
          R"(MFCCs of every wave file in ``wav_list``, shape (files, frames, 40), float32.

Each file is decoded at 16000 Hz (mono), cut to ``desired_samples`` when
longer, and passed to ``wav2mfcc``. All files must give the same number of
frames. More than ``CoreConfig.device["pool_max"]`` files are computed on
``cpu_cores`` threads; the order and the error raised are those of a serial run.)");

    m.def("concat_logspec_", &concat_logspec_, "wav_list"_a.none(), "sequence"_a.none(), "forward_backward"_a.none(),
          "norm"_a.none(), "desired_samples"_a.none() = nb::none(),
          nb::sig(
              "def concat_logspec_(wav_list: collections.abc.Sequence[str | os.PathLike], sequence: bool, "
              "forward_backward: int | bool | None, norm: bool, desired_samples: int | None = None) -> numpy.ndarray"),
          R"(``wav2spec`` features of every wave file in ``wav_list``, stacked.

Without ``sequence`` the clips' frames follow each other: (total frames,
values). With ``sequence``: (files, frames, values), which needs equal frame
counts. Files are analysed at their own rates (the rate warning may show once
per file). More than ``CoreConfig.device["pool_max"]`` files are computed on
``cpu_cores`` threads, in list order as far as results and errors go.)");

    // Arguments without .none(), so nanobind's own conversion rejects None and negatives before
    // fft_seconds runs.
    m.def("_fft_seconds", &fft_seconds, "n_fft"_a = 512, "repeats"_a = 100000,
          "Seconds per forward transform of one n_fft-sample frame with the plans the\n"
          "features use (a benchmark helper: the floor of the per-frame cost).");
}
