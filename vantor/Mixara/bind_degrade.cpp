// Python binding of the mixture degradations and the format-aware writer, as
// private functions on numpy arrays for the render to build on. Only
// converts; the work runs without the GIL.
#include "degrade.h"

#include "audio_formats.h"

#include "py/edge.h"

#include <nanobind/stl/optional.h>

#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::mixara {
namespace {

using Samples = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Frames = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;

nb::ndarray<nb::numpy, float> clip_array(Samples x, std::optional<double> dbfs, std::optional<double> quantile) {
    // Exactly one threshold source is allowed: giving both or neither raises ValueError before any
    // work is done.
    if (dbfs.has_value() == quantile.has_value()) py::raise(PyExc_ValueError, "clip takes one of dbfs or quantile");
    std::vector<float> y;
    {
        nb::gil_scoped_release unlocked;
        // The threshold is either fixed from dbfs or taken from the data as the given quantile of
        // |x|; both run with the GIL released.
        const double t = dbfs ? dbfs_threshold(*dbfs) : abs_quantile(x.data(), x.size(), *quantile);
        y = clip(x.data(), x.size(), t);
    }
    // y is built inside the released scope but turned into a numpy array only after the scope
    // ends, since creating Python objects needs the GIL.
    return py::to_numpy(std::move(y));
}

nb::ndarray<nb::numpy, float> bandlimit_array(Samples x, int rate, int band_rate) {
    std::vector<float> y;
    {
        nb::gil_scoped_release unlocked;
        y = bandlimit(x.data(), x.size(), rate, band_rate);
    }
    return py::to_numpy(std::move(y));
}

nb::tuple codec_array(Samples x, int rate, const std::string &name, std::optional<double> bitrate,
                      std::optional<double> quality) {
    CodecParams p;
    // The codec name and options are resolved while the GIL is held; bitrate and quality replace
    // the CodecParams defaults only when they are passed.
    p.codec = codec_named(name);
    if (bitrate) p.bitrate_kbps = *bitrate;
    if (quality) p.quality = *quality;
    CodecResult r;
    {
        nb::gil_scoped_release unlocked;
        r = codec_round_trip(x.data(), x.size(), rate, p);
    }
    // The delay goes into the returned tuple as a Python int next to the samples.
    const long delay = r.delay;
    return nb::make_tuple(py::to_numpy(std::move(r.samples)), delay);
}

nb::ndarray<nb::numpy, float> packet_loss_array(Samples x, int rate, double loss_rate, double packet_ms, int max_burst,
                                                const std::string &fill, uint64_t seed) {
    PacketLossParams p;
    p.rate = loss_rate;
    p.packet_ms = packet_ms;
    p.max_burst = max_burst;
    // The fill name is resolved to its value before the GIL is released.
    p.fill = loss_fill_named(fill);
    p.seed = seed;
    std::vector<float> y;
    {
        nb::gil_scoped_release unlocked;
        y = packet_loss(x.data(), x.size(), rate, p);
    }
    return py::to_numpy(std::move(y));
}

void write_format(nb::handle path, Frames x, int rate, const std::string &format) {
    const std::string where = py::fs_path(path, "path");
    const AudioFormat f = audio_format_named(format);
    // Only (frames,) or (frames, channels) is accepted; with C-contiguous storage, a 2-D array is
    // already interleaved frame by frame.
    if (x.ndim() != 1 && x.ndim() != 2)
        py::raise(PyExc_ValueError, "samples must be one-dimensional or (frames, channels)");
    const std::size_t frames = x.shape(0);
    // A 1-D array is written as one channel.
    const int channels = x.ndim() == 2 ? static_cast<int>(x.shape(1)) : 1;
    // The GIL stays released until the function returns, so it covers the whole write.
    nb::gil_scoped_release unlocked;
    write_audio(where, x.data(), frames, channels, rate, f);
}

}  // namespace

void register_degrade(nb::module_ &m) {
    // Leading underscores keep these functions private. nb::kw_only makes dbfs and quantile
    // keyword-only, and both default to None so clip_array can tell which one was passed.
    m.def("_clip", &clip_array, "samples"_a, nb::kw_only(), "dbfs"_a = nb::none(), "quantile"_a = nb::none(),
          "samples clipped at dbfs (a threshold in dBFS) or at the quantile of |samples| (in (0, 1)).");
    m.def("_bandlimit", &bandlimit_array, "samples"_a, "rate"_a, "band_rate"_a,
          "samples resampled down to band_rate and back to rate (soxr HQ), as long as the input.");
    m.def("_codec", &codec_array, "samples"_a, "rate"_a, "name"_a, nb::kw_only(), "bitrate"_a = nb::none(),
          "quality"_a = nb::none(),
          "(samples, delay): samples through codec `name` (mp3, opus, vorbis, gsm) and back, lined up with the "
          "input and as long as it; delay is how many samples the decoded stream ran late. bitrate in kbit/s "
          "(mp3, opus), quality in 0..1 (vorbis).");
    // loss_rate and seed follow kw_only and have no default, so callers must name them.
    m.def("_packet_loss", &packet_loss_array, "samples"_a, "rate"_a, nb::kw_only(), "loss_rate"_a, "packet_ms"_a = 20.0,
          "max_burst"_a = 10, "fill"_a = "zeros", "seed"_a,
          "samples with packets (a grid of packet_ms from sample 0) lost at loss_rate, no more than max_burst in a "
          "row, filled with zeros or a repeat of the packet before.");
    // nb::sig replaces the generated signature so that path shows as str or os.PathLike, which
    // py::fs_path converts.
    m.def("_write_format", &write_format, "path"_a, "samples"_a, "rate"_a, "format"_a,
          nb::sig("def _write_format(path: str | os.PathLike, samples: numpy.ndarray, rate: int, format: str) -> None"),
          "Writes float32 samples ((frames,) or (frames, channels)) as wav16, wav24, float, flac or flac24, "
          "atomically.");
}

}  // namespace vantor::mixara
