// Python binding of the render core and of Synthesizer.plan/render, which
// hand over to the orchestration in vantor.runs. Only converts.
#include "render.h"

#include "Mixara.h"

#include "audio_io.h"
#include "resample.h"
#include "sound_file.h"

#include "py/edge.h"

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::mixara {
namespace {

// A sequence of str as the bytes the OS uses for each (the plan holds str).
std::vector<std::string> fs_strings(nb::handle seq, const char *what) {
    // PySequence_Fast turns any sequence into a list or tuple, with `what` as the message if it is
    // not one; steal takes ownership of the new reference, and a null result leaves Python's error
    // set for python_error.
    nb::object fast = nb::steal(PySequence_Fast(seq.ptr(), what));
    if (!fast.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    // `out` is sized to n up front so that item i is assigned in place at index i.
    std::vector<std::string> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *s = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        // Only str is accepted; it is encoded with the filesystem encoding, so bytes or other
        // objects take the null branch.
        PyObject *b = PyUnicode_Check(s) ? PyUnicode_EncodeFSDefault(s) : nullptr;
        if (!b) {
            // If the encoding itself failed, its Python error is kept; only a non-str item gets
            // the TypeError naming `what`.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s: paths must be str", what);
            throw nb::python_error();
        }
        char *data;
        Py_ssize_t len;
        // `data` points into `b`, so it is copied into the string before Py_DECREF releases `b`.
        PyBytes_AsStringAndSize(b, &data, &len);
        out[static_cast<std::size_t>(i)].assign(data, static_cast<std::size_t>(len));
        Py_DECREF(b);
        // A NUL byte in the middle would cut the path short in C file calls, so such a path is
        // refused with ValueError.
        if (out[static_cast<std::size_t>(i)].find('\0') != std::string::npos)
            vantor::py::raise(PyExc_ValueError, "embedded null byte");
    }
    return out;
}

// A file the render wrote whole: one channel of `frames` frames at `rate` by
// its header (any format libsndfile reads), and its last frame readable: a
// cut FLAC file keeps the header of the whole one. Anything else is false.
bool is_whole_audio(const std::string &path, long long frames, int rate) {
    // Every failure while opening, probing or reading is caught below and turned into false, so
    // callers get a plain yes or no.
    try {
        long long bytes = 0;
        const int fd = open_regular(path, bytes);
        SF_INFO info{};
        SndFile f;
        // With SF_TRUE, sf_close also closes the descriptor, so the fd belongs to the SNDFILE
        // handle from here on.
        f.f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
        // Header checks: one channel, exactly `rate` and exactly `frames`; a stereo file, or one
        // at 44100 Hz where 16000 is expected, is false.
        if (!f.f || info.channels != 1 || info.samplerate != rate || info.frames != frames) return false;
        // With zero frames there is no last frame to seek to, so a matching header is enough.
        if (frames == 0) return true;
        float last = 0;
        // A cut FLAC file can keep the header count of the whole file, so the last frame is
        // actually read: for 48000 frames it seeks to 47999, reads one frame, and checks that
        // libsndfile reports no error.
        return sf_seek(f.f, frames - 1, SEEK_SET) == frames - 1 && sf_readf_float(f.f, &last, 1) == 1 &&
               sf_error(f.f) == SF_ERR_NO_ERROR;
    } catch (const std::exception &) {
        return false;
    }
}

// Converts each item of any iterable to T; an item that does not convert raises a cast error
// before the vector is returned.
template <class T>
std::vector<T> values(nb::handle seq) {
    std::vector<T> out;
    for (nb::handle v : seq) out.push_back(nb::cast<T>(v));
    return out;
}

// ---- the columns of rows with extras (vantor.runs hands them over checked)

// The column `name` of `extras`, or null when the plan has none.
nb::handle extra_column(nb::dict extras, const char *name, std::size_t n) {
    // An absent column gives an invalid handle, which callers test with is_valid() to leave the
    // field at its default.
    if (!extras.contains(name)) return nb::handle();
    nb::handle col = extras[name];
    // Every extras column must have one cell per render row.
    if (nb::len(col) != n) throw nb::value_error("render columns differ in length");
    return col;
}

// Per row, a list of paths (noise parts).
std::vector<std::vector<std::string>> path_lists(nb::handle col, const char *what) {
    // Each cell is itself a sequence of str paths, encoded one by one through fs_strings.
    std::vector<std::vector<std::string>> out;
    for (nb::handle v : col) out.push_back(fs_strings(v, what));
    return out;
}

// Turns the extras dict into one RowExtras pointer per row, which stays null for a row with no
// feature on, and sets the journal_* flags of `opt` as a side effect.
std::vector<std::shared_ptr<const RowExtras>> row_extras(nb::dict extras, std::size_t n, int run_rate,
                                                         RenderOptions &opt) {
    std::vector<std::shared_ptr<const RowExtras>> out(n);
    // With no extras at all, every row keeps a null pointer and renders plainly.
    if (extras.size() == 0) return out;
    // Rows start default-constructed; a column that is absent leaves its field at that default.
    std::vector<RowExtras> rows(n);
    // ints, floats and texts share one pattern: look the column up, check its length, then call
    // the setter on rows in order; the `set` lambda is generic, so each call gives its own field.
    auto ints = [&](const char *name, auto set) {
        if (nb::handle c = extra_column(extras, name, n); c.is_valid()) {
            std::size_t i = 0;
            // The length check in extra_column keeps i below n.
            for (nb::handle v : c) set(rows[i++], nb::cast<std::int64_t>(v));
        }
    };
    auto floats = [&](const char *name, auto set) {
        if (nb::handle c = extra_column(extras, name, n); c.is_valid()) {
            std::size_t i = 0;
            for (nb::handle v : c) set(rows[i++], nb::cast<double>(v));
        }
    };
    auto texts = [&](const char *name, auto set) {
        if (nb::handle c = extra_column(extras, name, n); c.is_valid()) {
            // Text columns go through fs_strings too, so even non-path words such as target or
            // codec must be str.
            std::vector<std::string> v = fs_strings(c, name);
            for (std::size_t i = 0; i < n; ++i) set(rows[i], v[i]);
        }
    };
    ints("rate", [](RowExtras &r, std::int64_t v) { r.rate = static_cast<int>(v); });
    texts("rir", [](RowExtras &r, const std::string &v) { r.rir = v; });
    texts("rir_noise", [](RowExtras &r, const std::string &v) { r.rir_noise = v; });
    ints("rir_channel", [](RowExtras &r, std::int64_t v) { r.rir_channel = static_cast<int>(v); });
    texts("target", [](RowExtras &r, const std::string &v) {
        // Any value other than "early" or "reverberant", including "", maps to Target::dry.
        r.target = v == "early" ? Target::early : v == "reverberant" ? Target::reverberant : Target::dry;
    });
    floats("early_ms", [](RowExtras &r, double v) { r.early_ms = v; });
    // Only the exact text "target" turns on snr_ref_target; "mixture" and "" both leave it false.
    texts("snr_ref", [](RowExtras &r, const std::string &v) { r.snr_ref_target = v == "target"; });
    floats("level", [](RowExtras &r, double v) { r.level = v; });
    texts("level_unit", [](RowExtras &r, const std::string &v) { r.lufs = v == "lufs"; });
    texts("noise_fill", [](RowExtras &r, const std::string &v) { r.concat = v == "concat"; });
    if (nb::handle c = extra_column(extras, "noise_parts", n); c.is_valid()) {
        auto lists = path_lists(c, "noise_parts");
        for (std::size_t i = 0; i < n; ++i) rows[i].noise_parts = std::move(lists[i]);
    }
    // Scans noise_2, noise_3, and so on until a key is missing: with noise_2 and noise_3 present,
    // journal_noises ends at 3 and the scan stops at noise_4, while a gap (no noise_2) stops
    // before any noise_3.
    for (int k = 2;; ++k) {
        const std::string key = "noise_" + std::to_string(k);
        nb::handle paths = extra_column(extras, key.c_str(), n);
        if (!paths.is_valid()) break;
        opt.journal_noises = k;
        const auto p = fs_strings(paths, key.c_str());
        // snr_k and noise_offset_k are read with extras[] without a contains check, so a noise_k
        // column needs both; their lengths are checked below.
        const auto snrs = values<double>(extras[("snr_" + std::to_string(k)).c_str()]);
        const auto offsets = values<std::int64_t>(extras[("noise_offset_" + std::to_string(k)).c_str()]);
        const std::string parts_key = "noise_parts_" + std::to_string(k);
        std::vector<std::vector<std::string>> parts(n);
        // noise_parts_k is optional; without it each row gets an empty parts list.
        if (extras.contains(parts_key.c_str())) parts = path_lists(extras[parts_key.c_str()], parts_key.c_str());
        if (snrs.size() != n || offsets.size() != n || parts.size() != n)
            throw nb::value_error("render columns differ in length");
        // An empty path in noise_k means this row has fewer noises; a row's noises keep the order
        // of k.
        for (std::size_t i = 0; i < n; ++i)
            if (!p[i].empty()) rows[i].noises.push_back({p[i], snrs[i], offsets[i], std::move(parts[i])});
    }
    if (nb::handle c = extra_column(extras, "clean_parts", n); c.is_valid()) {
        std::size_t i = 0;
        // Each cell is a list of (path, start, end) tuples; i counts rows, and an empty list still
        // advances it.
        for (nb::handle list : c) {
            for (nb::handle part : list) {
                nb::tuple t = nb::cast<nb::tuple>(part);
                // The path is wrapped in a one-item tuple so that it gets the same str check and
                // filesystem encoding as the other paths.
                rows[i].clean_parts.push_back({fs_strings(nb::make_tuple(t[0]), "clean_parts")[0],
                                               nb::cast<std::int64_t>(t[1]), nb::cast<std::int64_t>(t[2])});
            }
            ++i;
        }
    }
    floats("segment_s", [](RowExtras &r, double v) { r.segment_s = v; });
    floats("gap_s", [](RowExtras &r, double v) { r.gap_s = v; });
    floats("clip_dbfs", [](RowExtras &r, double v) { r.clip_dbfs = v; });
    floats("clip_quantile", [](RowExtras &r, double v) { r.clip_quantile = v; });
    ints("bandwidth_rate", [](RowExtras &r, std::int64_t v) { r.bandwidth_rate = static_cast<int>(v); });
    texts("codec", [](RowExtras &r, const std::string &v) {
        // An empty codec text turns the codec off; otherwise codec_named maps the name.
        r.codec = !v.empty();
        if (r.codec) r.codec_params.codec = codec_named(v);
    });
    // This needs the codec column applied first, which the order of these calls ensures; NaN keeps
    // the codec's default, Vorbis takes the value as quality and every other codec takes it as
    // kbit/s.
    floats("codec_param", [](RowExtras &r, double v) {
        if (!r.codec || !std::isfinite(v)) return;
        if (r.codec_params.codec == Codec::Vorbis)
            r.codec_params.quality = v;
        else
            r.codec_params.bitrate_kbps = v;
    });
    floats("loss_rate", [](RowExtras &r, double v) {
        // A NaN loss rate turns loss off and stores rate 0.
        r.loss = std::isfinite(v);
        r.loss_params.rate = r.loss ? v : 0;
    });
    floats("loss_packet_ms", [](RowExtras &r, double v) {
        // A NaN packet length keeps the default packet_ms.
        if (std::isfinite(v)) r.loss_params.packet_ms = v;
    });
    ints("loss_max_burst", [](RowExtras &r, std::int64_t v) {
        // Zero or negative keeps the default max_burst.
        if (v > 0) r.loss_params.max_burst = static_cast<int>(v);
    });
    texts("loss_fill", [](RowExtras &r, const std::string &v) {
        if (!v.empty()) r.loss_params.fill = loss_fill_named(v);
    });
    // The int64 seed is reinterpreted as uint64, so -1 becomes 2^64 - 1.
    ints("seed", [](RowExtras &r, std::int64_t v) { r.loss_params.seed = static_cast<std::uint64_t>(v); });
    // Journal flags follow which columns are present, not their values: a level column made only
    // of NaN still sets journal_level.
    opt.journal_level = extras.contains("level");
    opt.journal_delay = extras.contains("rir");
    opt.journal_codec = extras.contains("codec");
    // A row gets its extras only if at least one feature is on; otherwise it keeps a null pointer
    // and renders as a plain row.
    for (std::size_t i = 0; i < n; ++i) {
        const RowExtras &r = rows[i];
        // A band as wide as the row's rate limits nothing: such a row is a
        // plain one (the kernel skips that band limit too).
        const int row_rate = r.rate > 0 ? r.rate : run_rate;
        // For example, with row_rate 16000, a bandwidth_rate of 16000 is off and 8000 is on.
        const bool band = r.bandwidth_rate > 0 && !(row_rate > 0 && r.bandwidth_rate == row_rate);
        // A row rate equal to the run rate, a NaN level and NaN clip values all count as off.
        const bool on = (r.rate > 0 && r.rate != run_rate) || !r.rir.empty() || std::isfinite(r.level) || r.concat ||
                        !r.noises.empty() || !r.clean_parts.empty() || std::isfinite(r.clip_dbfs) ||
                        std::isfinite(r.clip_quantile) || band || r.codec || r.loss;
        // rows[i] is moved out here and not read again.
        if (on) out[i] = std::make_shared<const RowExtras>(std::move(rows[i]));
    }
    return out;
}

// Converts the plan columns into RenderRow values and RenderOptions, runs render_rows without the
// GIL, and returns the measured columns in the same row order.
nb::tuple render(SourceCache &cache, nb::handle out, nb::handle clean, nb::handle noise, nb::handle clean_target,
                 nb::handle noise_target, nb::handle snr, nb::handle silent, nb::handle active, nb::handle offset,
                 nb::handle index, int rate, const std::string &clipping, bool record, std::size_t workers,
                 bool use_pool, const std::string &journal, nb::handle progress, nb::handle speech_target,
                 nb::dict extras, const std::string &format) {
    // All path columns are encoded before any other work, so a bad cell raises before anything is
    // rendered.
    const auto outs = fs_strings(out, "output"), cleans = fs_strings(clean, "clean"),
               noises = fs_strings(noise, "noise"), ct = fs_strings(clean_target, "clean_target"),
               nt = fs_strings(noise_target, "noise_target");
    const auto snrs = values<double>(snr);
    const auto silents = values<bool>(silent), actives = values<bool>(active);
    const auto offsets = values<std::int64_t>(offset), indices = values<std::int64_t>(index);
    const std::size_t n = outs.size();
    // Every column must have the length of `out`.
    for (std::size_t len : {cleans.size(), noises.size(), ct.size(), nt.size(), snrs.size(), silents.size(),
                            actives.size(), offsets.size(), indices.size()})
        if (len != n) throw nb::value_error("render columns differ in length");
    std::vector<RenderRow> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        RenderRow &r = rows[i];
        r.out = outs[i];
        r.clean = cleans[i];
        r.noise = noises[i];
        r.clean_target = ct[i];
        r.noise_target = nt[i];
        r.snr = snrs[i];
        r.silent = silents[i];
        // active True measures the row's level as the active speech level; False uses plain power.
        r.level = actives[i] ? Level::active : Level::power;
        r.offset = offsets[i];
        r.index = indices[i];
    }
    RenderOptions opt;
    opt.rate = rate;
    opt.format = audio_format_named(format);
    {
        // row_extras runs before the speech targets are set, and it also fills opt.journal_noises
        // and the other journal flags read after rendering.
        const auto extra = row_extras(extras, n, rate, opt);
        std::vector<std::string> st;
        // With speech_target None, or an empty sequence, no row gets a speech target; otherwise
        // there must be exactly one per row.
        if (!speech_target.is_none()) st = fs_strings(speech_target, "speech_target");
        if (!st.empty() && st.size() != n) throw nb::value_error("render columns differ in length");
        for (std::size_t i = 0; i < n; ++i) {
            rows[i].extras = extra[i];
            if (!st.empty()) rows[i].speech_target = st[i];
        }
    }
    // An unknown text would fall through to saturate here, but the check that follows refuses it
    // before opt is used.
    opt.clipping = clipping == "rescale" ? Clipping::rescale
                   : clipping == "error" ? Clipping::error
                                         : Clipping::saturate;
    if (clipping != "saturate" && clipping != "rescale" && clipping != "error")
        throw nb::value_error("clipping must be 'saturate', 'rescale' or 'error'");
    opt.record_errors = record;
    // A workers value of 0 becomes 1.
    opt.workers = workers < 1 ? 1 : workers;
    opt.use_pool = use_pool;
    opt.journal = journal;

    // From the calling thread: Ctrl-C gets through, and the progress callback
    // hears about finished rows at most every 0.1 s.
    auto last = std::chrono::steady_clock::now();
    std::size_t shown = 0;
    // render_rows calls tick with the running count of finished rows; a call comes through only
    // when 100 ms have passed since the last one, and a call with done == n is never held back.
    auto tick = [&](std::size_t done) {
        const auto now = std::chrono::steady_clock::now();
        if (done != n && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        // The GIL is taken back only for the signal check and the callback; a pending Ctrl-C makes
        // PyErr_CheckSignals fail, and tick throws python_error.
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        // progress receives increments, not totals: with shown 10 and done 30 it is called with
        // 20.
        if (!progress.is_none() && done > shown) {
            progress(done - shown);
            shown = done;
        }
    };
    std::vector<RowResult> res;
    {
        // The GIL is released while rows render; only tick takes it back.
        nb::gil_scoped_release unlocked;
        res = render_rows(rows, opt, cache, tick);
    }
    nb::list ok, rates, samples, snr_m, noise_gain, gain, peak, clipped, error;
    nb::list level_m, direct, codec_d;
    // One extra list per noise k = 2..journal_noises: journal_noises 3 gives two lists, while 0 or
    // 1 gives none.
    std::vector<nb::list> snr_k(static_cast<std::size_t>(std::max(0, opt.journal_noises - 1)));
    for (const RowResult &r : res) {
        level_m.append(r.level_measured);
        direct.append(r.direct_delay);
        codec_d.append(r.codec_delay);
        // A row with fewer measured extra noises gets NaN for each missing k.
        for (std::size_t k = 0; k < snr_k.size(); ++k) snr_k[k].append(k < r.snr_k.size() ? r.snr_k[k] : std::nan(""));
        ok.append(r.ok);
        rates.append(r.rate);
        samples.append(r.samples);
        snr_m.append(r.snr_measured);
        noise_gain.append(r.noise_gain);
        gain.append(r.gain);
        peak.append(r.peak_dbfs);
        clipped.append(r.clipped);
        // The error bytes are turned into Python str through fs_text.
        error.append(vantor::py::fs_text(r.error));
    }
    nb::dict more;
    more["level_measured"] = level_m;
    more["direct_delay"] = direct;
    more["codec_delay"] = codec_d;
    // List k holds the values for noise k + 2, under keys snr_measured_2, snr_measured_3, and so
    // on.
    for (std::size_t k = 0; k < snr_k.size(); ++k) more[("snr_measured_" + std::to_string(k + 2)).c_str()] = snr_k[k];
    return nb::make_tuple(ok, rates, samples, snr_m, noise_gain, gain, peak, clipped, error, more);
}

}  // namespace

void register_render(nb::module_ &m) {
    nb::class_<SourceCache>(m, "_RenderCache",
                            "Decoded inputs shared by the blocks of one render: each file is kept from its "
                            "first read to its last, within a memory budget.")
        .def(
            "__init__",
            [](SourceCache *self, int rate, nb::handle paths, nb::handle reads, nb::handle rates, nb::handle channels) {
                // All arguments are converted and checked before the placement new, so a bad
                // argument raises before any SourceCache is built in `self`.
                const std::vector<std::string> files = fs_strings(paths, "paths");
                const std::vector<long long> counts = values<long long>(reads);
                if (counts.size() != files.size()) throw nb::value_error("one read count per path");
                // When rates or channels is None, every path gets -1 for it.
                std::vector<int> at(files.size(), -1), channel(files.size(), -1);
                if (!rates.is_none()) at = values<int>(rates);
                if (!channels.is_none()) channel = values<int>(channels);
                if (at.size() != files.size() || channel.size() != files.size())
                    throw nb::value_error("one rate and one channel per path");
                new (self) SourceCache(rate, kRenderCacheBytes);
                // expect is called once per counted read: a path with reads 3 is announced three
                // times.
                for (std::size_t i = 0; i < files.size(); ++i)
                    for (long long k = 0; k < counts[i]; ++k) self->expect(files[i], at[i], channel[i]);
            },
            "rate"_a, "paths"_a, "reads"_a, "rates"_a = nb::none(), "channels"_a = nb::none(),
            nb::sig("def __init__(self, rate: int, paths: collections.abc.Sequence[str], "
                    "reads: collections.abc.Sequence[int], rates: collections.abc.Sequence[int] | None = None, "
                    "channels: collections.abc.Sequence[int] | None = None) -> None"))
        .def_prop_ro("decodes", &SourceCache::decodes,
                     "Files decoded so far (a file read past its counted "
                     "readers is decoded once more).");
    // Exposes render above; progress may be None, while speech_target and extras default to None
    // and an empty dict.
    m.def("_render", &render, "cache"_a, "out"_a, "clean"_a, "noise"_a, "clean_target"_a, "noise_target"_a, "snr"_a,
          "silent"_a, "active"_a, "offset"_a, "index"_a, "rate"_a, "clipping"_a, "record"_a, "workers"_a, "use_pool"_a,
          "journal"_a, "progress"_a.none(), "speech_target"_a = nb::none(), "extras"_a = nb::dict(),
          "format"_a = "wav16",
          nb::sig("def _render(cache: _RenderCache, out: collections.abc.Sequence[str], "
                  "clean: collections.abc.Sequence[str], noise: collections.abc.Sequence[str], "
                  "clean_target: collections.abc.Sequence[str], noise_target: collections.abc.Sequence[str], "
                  "snr: collections.abc.Sequence[float], silent: collections.abc.Sequence[bool], "
                  "active: collections.abc.Sequence[bool], offset: collections.abc.Sequence[int], "
                  "index: collections.abc.Sequence[int], rate: int, clipping: str, record: bool, workers: int, "
                  "use_pool: bool, journal: str, progress: collections.abc.Callable[[int], object] | None, "
                  "speech_target: collections.abc.Sequence[str] | None = None, extras: dict = {}, "
                  "format: str = 'wav16') "
                  "-> tuple[list[bool], list[int], list[int], list[float], list[float], list[float], list[float], "
                  "list[int], list[str], dict[str, list]]"),
          "Render plan rows natively (used by vantor.runs); returns the measured columns.");
    m.def(
        "_check_codec",
        [](const std::string &name, double param, int rate) {
            CodecParams p;
            p.codec = codec_named(name);
            // NaN leaves the codec's default in place; Vorbis takes the value as quality and the
            // other codecs take it as kbit/s.
            if (std::isfinite(param)) (p.codec == Codec::Vorbis ? p.quality : p.bitrate_kbps) = param;
            // check_codec judges the codec and its parameter at `rate`; the lambda returns nothing
            // of its own.
            check_codec(p, rate);
        },
        "name"_a, "param"_a, "rate"_a, nb::sig("def _check_codec(name: str, param: float, rate: int) -> None"),
        "Refuses a codec name, or a parameter (NaN: the default) the codec does not take at `rate`.");
    m.def(
        "_whole_audio",
        [](nb::handle paths, nb::handle frames, nb::handle rates) {
            // Paths and numbers are converted under the GIL, and the three sequences must have
            // equal lengths before any file is opened.
            const std::vector<std::string> files = fs_strings(paths, "paths");
            const auto n = values<long long>(frames);
            const auto r = values<int>(rates);
            if (n.size() != files.size() || r.size() != files.size())
                throw nb::value_error("one frame count and one rate per path");
            std::vector<bool> ok(files.size());
            {
                nb::gil_scoped_release unlocked;
                // Each file is judged alone; since is_whole_audio catches its exceptions, one bad
                // file only gives a false entry.
                for (std::size_t i = 0; i < files.size(); ++i) ok[i] = is_whole_audio(files[i], n[i], r[i]);
            }
            nb::list out;
            for (bool v : ok) out.append(v);
            return out;
        },
        "paths"_a, "frames"_a, "rates"_a,
        nb::sig("def _whole_audio(paths: collections.abc.Sequence[str], frames: collections.abc.Sequence[int], "
                "rates: collections.abc.Sequence[int]) -> list[bool]"),
        "Whether each file is a regular, readable sound file of one channel with that many frames at that rate, "
        "by its header.");
    m.def(
        "_active_level",
        [](nb::handle samples, int rate) {
            // The samples are copied into floats while the GIL is held; it is then released for
            // the level computation, whose double result needs no Python object.
            std::vector<float> x = values<float>(samples);
            nb::gil_scoped_release unlocked;
            return active_level(x.data(), x.size(), rate);
        },
        "samples"_a, "rate"_a,
        nb::sig("def _active_level(samples: collections.abc.Iterable[float], rate: int) -> float"),
        "Active speech level (ITU-T P.56, method B) of float samples, as a mean square.");

    m.def(
        "_lengths",
        [](nb::handle paths, int rate) {
            const std::vector<std::string> files = fs_strings(paths, "paths");
            std::vector<std::int64_t> lens(files.size());
            {
                nb::gil_scoped_release unlocked;
                for (std::size_t i = 0; i < files.size(); ++i) {
                    // The wave is read at its own rate; with rate > 0 and different from it,
                    // resampled_length gives the count after resampling, while rate 0 keeps the
                    // file's own count.
                    Wave w = read_wave(files[i]);
                    std::size_t n = w.samples.size();
                    if (rate > 0 && rate != w.rate) n = resampled_length(n, w.rate, rate);
                    lens[i] = static_cast<std::int64_t>(n);
                }
            }
            nb::list out;
            for (std::int64_t v : lens) out.append(v);
            return out;
        },
        "paths"_a, "rate"_a, nb::sig("def _lengths(paths: collections.abc.Sequence[str], rate: int) -> list[int]"),
        "Sample counts of wave files once resampled to `rate` (0: their own rates).");

    // Synthesizer.plan / Synthesizer.render: thin methods over vantor.runs.
    nb::handle cls = m.attr("Synthesizer");
    // Adds plan to the Synthesizer class as a method that imports vantor.runs on every call and
    // passes self with all arguments unchanged to its plan.
    nb::cpp_function_def(
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            return nb::module_::import_("vantor.runs").attr("plan")(self, *args, **kwargs);
        },
        nb::scope(cls), nb::name("plan"), nb::is_method(),
        nb::sig("def plan(self, mode: str = 'regular', *, add_clean: bool = False, rdn_choice: int | None = None, "
                "is_silence: bool = False, p_silence: float = 0.02, seed: int | None = None, "
                "noise_offset: str = 'start', snr_level: str = 'power', n_rows: int | None = None, "
                "snr: object = None, level: object = None, level_unit: str = 'rms', "
                "rir: object = None, p_reverb: float = 1.0, rir_channel: int = 0, target: str = 'dry', "
                "early_ms: float = 50.0, snr_ref: str = 'mixture', reverb_noise: bool = False, "
                "n_noises: object = 1, noise_fill: str = 'loop', clip: dict | None = None, "
                "bandwidth: dict | None = None, codec: dict | None = None, packet_loss: dict | None = None, "
                "rate: object = None, run_rate: int | None = None, "
                "segment_s: float | None = None, gap_s: float = 0, splits: dict[str, float] | None = None, "
                "split_by: str | collections.abc.Sequence[str] = 'speaker', speaker_pattern: str | None = None"
                ") -> pandas.DataFrame"),
        R"(The run ``syn(mode, ...)`` would make, as data: one row per job.

Columns: output, clean, noise (absolute paths), snr, silent, noise_offset
(first noise sample at the resample rate), seed (the row's own), snr_level.
``seed=<int>`` draws everything from its own generator (the same plan on every
machine); ``None`` uses numpy's global one, as ``syn`` does.
``noise_offset="random"`` starts each noise at a random sample (below its
length; render wraps any larger offset round the looped noise);
``snr_level="active"`` sets SNRs against the ITU-T P.56 active speech level.
With ``add_clean`` the clean copies come first, as rows without a noise.

The keywords below add their columns only when used; without any of them
the plan is exactly the one above. Values drawn per row (vantor.draws) are a
number, a list, or a dict: ``{"uniform": [lo, hi]}``, ``{"normal": [mean,
std], "range": [lo, hi]}`` (range optional; values outside it are drawn
again) or ``{"choice": [values], "weights": [...]}``. A list is every value
in order, row after row, in the planned modes (``snr``: each pair at every
SNR, as snrRatio) and a uniform choice in mode="draw". Each keyword draws
from its own stream, so adding one changes no other column. Only rows with
a noise get these features (clean copies stay copies); a row left off holds
"", NaN or 0.

``segment_s=<seconds>`` makes every output exactly round(segment_s * rate)
samples: the row's clean file, then clean files drawn from the same list
(``gap_s`` seconds of zeros between them) until the length is reached, the
last one cut. Columns clean_parts (JSON list of [path, start, end] sample
ranges at the run rate, end exclusive; ``clean`` keeps the first file),
segment_s and gap_s. Planned rows of one clean file share its segment; drawn
rows draw their own. ``splits={"train": 0.8, "valid": 0.1, "test": 0.1}``
holds held-out splits apart: the groups of ``split_by`` ("speaker", "file",
"noise" or a list of them; a speaker is the first group of
``speaker_pattern`` searched in the clean path, else the clean file's folder
name) are shuffled by the seed and cut by the fractions, and each split is
planned from its own files into <output>/<split>/ (column split; in
mode="draw" the splits share n_rows by their fractions; rdn_choice draws
before the split). The rows per split are printed.

``mode="draw"`` with ``n_rows=N``: N rows, each drawing its clean file,
noises, SNRs, level, RIR and degradations; outputs are named
"<row>_<clean stem>_<noise stem>.wav" (the row from 0, at least six
digits). It takes no add_clean, is_silence or rdn_choice.
``snr``: overrides snrRatio for this plan (a drawn SNR names planned rows
"<clean>_<noise>.wav"). ``level`` with ``level_unit`` "rms" (dBFS) or "lufs"
(columns level, level_unit): the written mixture's level, within -100..0.
``rate``: each row's rate in Hz (column rate; noise offsets and lengths are
taken at it). ``run_rate``: the run rate otherwise (None: CoreConfig's
resample rate).

Reverberation: ``rir`` (a wave list: files, folders, .txt lists) gives rows
an RIR with probability ``p_reverb``; columns rir, rir_channel (the RIR
file's channel, from 0), rir_noise (with ``reverb_noise``: another RIR of
the list for the noises), target ("dry", "early", "reverberant"), early_ms
and snr_ref ("mixture", "target": what the SNR is set against). RIRs are
read once: a silent one, one shorter than 1 ms or without the channel is
refused, one longer than 10 s warned about, each naming the file.

Several noises: ``n_noises`` distinct noise files per row (at most the
number of noise files), the k-th in columns noise_k, snr_k (drawn from
``snr``; a list is a uniform choice) and noise_offset_k, k = 2..the most
drawn. ``noise_fill="concat"`` (column noise_fill): a noise shorter than its
speech is followed by further noise files, drawn until they cover it
(noise_parts, noise_parts_k: JSON lists of paths, "[]" for none; render
loops the joined stream if still short).

Degradations of the mixture, each a dict applied to a row with
probability ``"p"`` (default 1): ``clip={"dbfs": ...}`` or ``{"quantile":
...}`` in (0, 1) (clip_dbfs or clip_quantile); ``bandwidth={"rate": ...}``
at most the row's rate (bandwidth_rate, 0 off); ``codec={"name": ...,
"bitrate": ..., "quality": ...}`` with names "mp3", "opus", "vorbis",
"gsm" (codec, codec_param: kbit/s for mp3 and opus, quality 0..1 for
vorbis, NaN the codec's default; checked by the codec's rules at the
row's rate); ``packet_loss={"rate": ... in [0, 1), "packet_ms": 20,
"max_burst": 10, "fill": "zeros" | "repeat"}`` (loss_rate, loss_packet_ms,
loss_max_burst, loss_fill). Bad values are refused naming the key.)");
    // render is added the same way, passing self and all arguments to vantor.runs.render.
    nb::cpp_function_def(
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            return nb::module_::import_("vantor.runs").attr("render")(self, *args, **kwargs);
        },
        nb::scope(cls), nb::name("render"), nb::is_method(),
        nb::sig("def render(self, plan: pandas.DataFrame, *, resume: bool = False, "
                "shard: tuple[int, int] | None = None, on_error: str = 'raise', clipping: str = 'saturate', "
                "targets: bool = False, executor: concurrent.futures.Executor | None = None, "
                "chunk_size: int | None = None, format: str | None = None) -> pandas.DataFrame"),
        R"(Write the files of a plan and return its manifest (also saved as manifest.csv).

Plan cells are checked one by one, naming the column and row (from 0) of a
bad one: ``silent`` takes True/False, "True"/"False", "true"/"false",
"1"/"0" or 1/0; ``snr`` numbers (finite where the row has a noise, never
texts); ``noise_offset`` and ``seed`` whole numbers; paths texts. The noise
loops under the clean signal from sample ``noise_offset`` at the render rate,
taken modulo the noise's length: an offset of length + k starts at k.

The manifest adds what was measured on the written files: rate, samples,
snr_measured (the written 16-bit mixture minus the clean signal as mixed,
against the row's level; for a silence row, its noise against the clean
file's level), noise_gain, gain, peak_dbfs, clipped (samples at full scale
in any file the row writes), clipping, status ("written", "failed"), error,
resumed (written by an earlier attempt), row (in the whole plan), plan_rows
and plan_digest (of the plan and the options a row's bytes depend on).
``shard=(i, n)`` renders the i-th of n contiguous blocks
(manifest-i-of-n.csv); ``resume`` skips rows already written completely with
the same options; ``on_error="record"`` records failures and goes on;
``clipping`` is "saturate", "rescale" (one gain for the mixture and its
targets, the loudest peak at -0.1 dBFS) or "error" (any file that would
clip fails the row); ``targets`` also writes the clean and noise targets into the sibling
folders <output>_clean_target and <output>_noise_target. Nothing is deleted
but the temporary files of killed runs and the targets of a row that failed
after writing them. ``executor`` (a Dask
``Client.get_executor()``, a submitit executor, a process pool) renders the
rows there in chunks of ``chunk_size`` rows (default: from the row count and
its workers), with the same files and manifest. Rows that would write outside
the plan's output folder, into an input folder or onto another row's file are
refused before anything is written. A second render of overlapping rows into
the folder while one runs is refused; disjoint shards run side by side.

``format``: "wav16" (None: as before, and no ``format`` column), "wav24",
"float" (32-bit float WAV), "flac" or "flac24", for the outputs and their
targets; FLAC files are named <stem>.flac and the manifest's ``output`` holds
the path written.

Further plan columns, each "off" when absent or empty (a row whose cells are
all off writes the bytes it writes without them):
``rir`` (an RIR file; the speech in the mixture is the clean signal convolved
with it, cut to its length), ``rir_channel`` (from 0), ``target`` ("dry": the
clean signal delayed to the RIR's direct path, its largest sample; "early":
convolved with the RIR up to ``early_ms`` after it, default 50;
"reverberant"), ``snr_ref`` ("mixture": SNRs against the speech as mixed;
"target"), ``rir_noise`` (an RIR every noise is convolved with before it is
scaled); ``level`` with ``level_unit`` ("rms": dBFS; "lufs": BS.1770-4
integrated loudness with the cookbook K-weighting, pyloudnorm's default): one
gain for the mixture and its targets after mixing, at most 60 dB, then the
clipping policy; ``noise_k``, ``snr_k``, ``noise_offset_k`` (k >= 2: more
noises, each scaled to its own SNR); ``noise_fill`` ("loop"; "concat": the
noise from its offset, then the files of the JSON list ``noise_parts`` /
``noise_parts_k``, that stream looped); ``clean_parts`` (JSON
[[path, start, end], ...] sample ranges joined with ``gap_s`` seconds of
zeros, padded or cut to ``segment_s`` seconds); ``rate`` (the row's own rate:
inputs and RIRs resampled to it); and degradations of the mixture alone, in
this order: ``clip_dbfs`` or ``clip_quantile`` (of |mixture|),
``bandwidth_rate`` (down and back up), ``codec`` ("mp3", "opus", "vorbis",
"gsm") with ``codec_param`` (kbit/s; vorbis quality 0..1), packet loss
``loss_rate`` in [0, 1) with ``loss_packet_ms`` (20), ``loss_max_burst`` (10)
and ``loss_fill`` ("zeros", "repeat"), drawn from the row's ``seed``. With
``targets`` and an ``rir`` column, <output>_speech gets the speech as mixed
(``speech_target``); the clean target is the chosen ``target``, the noise
target the sum of the scaled noises. The manifest adds ``direct_delay`` (with
``rir``), ``level_measured`` (on the written mixture, with ``level``),
``snr_measured_k`` and ``codec_delay``; snr_measured is measured before the
degradations. A bad RIR (unreadable, silent, shorter than 1 ms, without the
channel), a segment part outside its file or a level out of reach fails its
row; bad cells are refused before anything is written.)");
}

}  // namespace vantor::mixara
