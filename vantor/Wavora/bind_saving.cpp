// Python binding of save_wave.
#include "saving.h"

#include "audio_io.h"
#include "files.h"
#include "py/edge.h"

#include <nanobind/stl/vector.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Channel limit for two-dimensional input; with the channels-not-above-frames test below it
// refuses layouts that are likely channels-first, e.g. (300, 300) passes that test but fails here.
constexpr std::size_t kMaxChannels = 256;

using vantor::py::raise;
using vantor::py::value_type_name;
using vantor::wavora::SampleArray;
using vantor::wavora::SampleType;

// A sample rate in Hz: an integer (numpy integers too) that the 32-bit
// header field and the resampler can take.
int rate_arg(const char *what, nb::handle v) {
    // PyNumber_Index accepts any object with __index__, so numpy integers pass and 44100.0 does
    // not; steal takes ownership of the new reference, and a failed call leaves it invalid.
    nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
    if (!idx.is_valid()) {
        // The pending error from PyNumber_Index is cleared so the TypeError raised next is the one
        // the caller sees.
        PyErr_Clear();
        raise(PyExc_TypeError,
              nb::str("save_wave: {} must be an integer number of Hz, not {}").format(what, value_type_name(v)));
    }
    int overflow = 0;
    // Values beyond long long set the overflow flag instead of raising, so one test covers them,
    // zero, negatives and anything above the 32-bit header field: 0 and 2**40 both end in
    // ValueError.
    long long r = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow != 0 || r <= 0 || r > INT_MAX)
        raise(PyExc_ValueError, nb::str("save_wave: {} must be a positive number of Hz, got {!r}").format(what, v));
    // Exact, since r lies in 1..INT_MAX here.
    return static_cast<int>(r);
}

void save_wave(nb::handle file_dir, nb::handle wave, nb::handle sr, nb::handle down_sample) {
    // Imported once on the first call; inc_ref keeps a reference that is never dropped, so both
    // handles stay valid across calls.
    static nb::handle np = nb::module_::import_("numpy").inc_ref();
    static nb::handle path_type = nb::module_::import_("pathlib").attr("Path").inc_ref();

    // Tested before asarray so a list or a scalar is refused rather than quietly turned into an
    // array.
    if (!nb::hasattr(wave, "dtype"))
        raise(PyExc_TypeError, nb::str("save_wave: wave must be a numpy array, not {}").format(value_type_name(wave)));
    nb::object arr = np.attr("asarray")(wave);
    nb::object dt = arr.attr("dtype");
    // The numpy kind letter ('f', 'b', 'i', 'u', ...) and the item size in bytes pick the
    // SampleType below.
    const std::string kind = nb::cast<std::string>(dt.attr("kind"));
    const std::size_t itemsize = nb::cast<std::size_t>(dt.attr("itemsize"));
    const std::size_t ndim = nb::cast<std::size_t>(arr.attr("ndim"));
    if (ndim != 1 && ndim != 2)
        raise(PyExc_ValueError,
              nb::str("save_wave: wave must have one or two dimensions (frames[, channels]), got shape {}")
                  .format(arr.attr("shape")));
    // A (frames, 0) array is not caught by the layout test, because 0 channels never exceed the
    // frame count.
    if (ndim == 2 && nb::cast<std::size_t>(arr.attr("shape")[1]) == 0)
        raise(PyExc_ValueError, nb::str("save_wave: wave has no channels (shape {})").format(arr.attr("shape")));
    // A channels-first array (2 x N) would become an N-channel file that no
    // reader opens.
    if (ndim == 2) {
        const std::size_t frames = nb::cast<std::size_t>(arr.attr("shape")[0]);
        const std::size_t channels = nb::cast<std::size_t>(arr.attr("shape")[1]);
        // (48000, 2) passes; (2, 48000) is refused because 48000 channels exceed 2 frames.
        if (channels > frames || channels > kMaxChannels)
            raise(PyExc_ValueError, nb::str("save_wave: wave has shape {}, which would be {} channels of {} frames; "
                                            "the layout is frames x channels (at most {} channels): "
                                            "pass wave.T for a channels-first array")
                                        .format(arr.attr("shape"), channels, frames, kMaxChannels));
    }
    // The scaling rule follows the type the caller passed, before any
    // resampling: floating point of any precision is full scale 1.0.
    const bool full_scale = kind == "f";
    // Rates are read after the array checks, so a bad array is reported before a bad rate.
    const int rate = rate_arg("sr", sr);
    // None gives 0, the target handed to to_pcm16 when no down_sample was given.
    const int target = down_sample.is_none() ? 0 : rate_arg("down_sample", down_sample);

    // Bring the few types read natively into native byte order; the others are
    // converted without changing their values.
    const char *as = nullptr;
    // Every branch that does not raise overwrites this default.
    SampleType type = SampleType::F32;
    if (kind == "f") {
        // float16 widens exactly to float32, long double is rounded to float64.
        type = itemsize <= 4 ? SampleType::F32 : SampleType::F64;
        // float32 and float64 pass unconverted; float16 (itemsize 2) becomes float32, and a long
        // double (itemsize above 8) becomes float64.
        if (itemsize != 4 && itemsize != 8) as = itemsize < 4 ? "float32" : "float64";
    } else if (kind == "b") {
        // Booleans become uint8 0 or 1 and are stored as those values.
        type = SampleType::U8;
        as = "uint8";
    } else if ((kind == "i" || kind == "u") && (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8)) {
        // Rows are signed and unsigned, columns item sizes 1, 2, 4 and 8 bytes: uint16 gives
        // ints[1][1], U16.
        static const SampleType ints[2][4] = {{SampleType::I8, SampleType::I16, SampleType::I32, SampleType::I64},
                                              {SampleType::U8, SampleType::U16, SampleType::U32, SampleType::U64}};
        type = ints[kind == "u"][itemsize == 1 ? 0 : itemsize == 2 ? 1 : itemsize == 4 ? 2 : 3];
    } else {
        // Complex, string, object and odd-sized integer dtypes end here.
        raise(PyExc_TypeError, nb::str("save_wave: wave must hold real numbers, not {}").format(dt));
    }
    // A supported dtype in foreign byte order (e.g. big-endian int16) is converted to the same
    // dtype in native order, so the reader sees native values.
    if (as)
        arr = arr.attr("astype")(as);
    else if (!nb::cast<bool>(dt.attr("isnative")))
        arr = arr.attr("astype")(dt.attr("newbyteorder")("="));

    // nb::ro accepts read-only arrays and no contiguity is required, so strided views are read in
    // place.
    auto a = nb::cast<nb::ndarray<nb::ro, nb::device::cpu>>(arr);
    SampleArray s;
    s.data = a.data();
    s.type = type;
    s.frames = a.shape(0);
    s.channels = ndim == 2 ? a.shape(1) : 1;
    // nanobind reports strides in elements, which is how the frame and channel strides are passed
    // on.
    s.frame_stride = a.stride(0);
    s.channel_stride = ndim == 2 ? a.stride(1) : 1;

    // Converted (and resampled) before anything touches the disk, so bad
    // samples leave no folder behind.
    vantor::wavora::Pcm16 pcm;
    {
        // The Python arrays are still referenced by arr and a, so the data pointer stays valid
        // while the GIL is released.
        nb::gil_scoped_release unlocked;
        pcm = vantor::wavora::to_pcm16(s, full_scale, rate, target);
    }
    // The folder chain, as Path(file_dir).parent.mkdir(parents=True,
    // exist_ok=True) makes it; an existing folder costs one stat.
    nb::object path = path_type(file_dir);
    // For a bare file name the parent is the current folder, which already exists, so no mkdir
    // follows.
    nb::object parent = path.attr("parent");
    // The is_dir test keeps the common case, an existing folder, to one stat without a Python
    // call.
    if (!vantor::is_dir(vantor::py::fs_path(parent))) parent.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    // Converted while the GIL is still held, since the write below runs without it.
    const std::string raw = vantor::py::fs_path(path);

    // The GIL stays released to the end; the write touches only C++ data.
    nb::gil_scoped_release unlocked;
    vantor::write_wav16(raw, pcm.samples, pcm.frames, pcm.channels, pcm.rate);
}

// Which of `paths` hold, whole, the mono 16-bit file save_wave writes for
// samples[i] samples at rates[i]: size and header only, the samples unread.
std::vector<bool> whole_waves(nb::handle paths, const std::vector<std::int64_t> &samples,
                              const std::vector<std::int64_t> &rates) {
    // All three sequences must have one entry per file.
    const std::size_t n = samples.size();
    if (nb::len(paths) != n || rates.size() != n)
        raise(PyExc_ValueError,
              nb::str("_whole_waves: {} paths, {} sample counts and {} rates").format(nb::len(paths), n, rates.size()));
    std::vector<std::string> files;
    files.reserve(n);
    // Paths are converted under the GIL, before it is released for the file checks.
    for (nb::handle p : paths) files.push_back(vantor::py::fs_path(p));
    std::vector<bool> out(n);
    nb::gil_scoped_release unlocked;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t r = rates[i];
        // Rates outside 1..INT_MAX give false without opening the file; the && short-circuits
        // before the cast.
        out[i] = r > 0 && r <= INT_MAX && vantor::is_whole_wav16(files[i], samples[i], 1, static_cast<int>(r));
    }
    return out;
}

}  // namespace

// Registers the saving entry points on the extension module.
void bind_saving(nb::module_ &m) {
    // nb::sig replaces the signature shown by help() and stub tools.
    m.def("_whole_waves", &whole_waves, "paths"_a, "samples"_a, "rates"_a,
          nb::sig("def _whole_waves(paths: collections.abc.Sequence[str], samples: collections.abc.Sequence[int], "
                  "rates: collections.abc.Sequence[int]) -> list[bool]"),
          "Which files hold, whole, the mono 16-bit file written for their sample count and rate.");
    // .none() lets None reach save_wave so its own checks raise the messages above instead of a
    // nanobind conversion error.
    m.def("save_wave", &save_wave, "file_dir"_a.none(), "wave"_a.none(), "sr"_a.none(),
          "down_sample"_a.none() = nb::none(),
          nb::sig("def save_wave(file_dir: str | os.PathLike, wave: numpy.ndarray, sr: int, "
                  "down_sample: int | None = None) -> None"),
          R"(Write ``wave`` as a 16-bit PCM WAVE file (44-byte header) at ``file_dir``.

``file_dir`` names the file itself; its missing parent folders are created
and an existing file is replaced. ``wave`` has one dimension (mono) or two
(frames x channels).

Floating-point samples of any precision (full scale 1.0) are stored as
sample * 32767 truncated toward zero; integers are stored value for value.
Values beyond the 16-bit range saturate. An array with more channels than
frames, or more than 256 channels, is refused: it is most likely
channels-first.

With ``down_sample``, each channel is first resampled from ``sr`` to
``down_sample`` Hz (soxr HQ, ceil(n * down_sample / sr) frames) on its values
as they are, and the header carries ``down_sample``; the scaling rule still
follows the type ``wave`` had.)");
}
