// Python binding of what a plan reads of its input files before drawing
// rows (vantor.runs.plan): lengths, rates and peaks. Only converts.
#include "audio_io.h"

#include "py/edge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantor::mixara {

// Registers _wave_facts on `m`; it returns three lists with one entry per path, in the order of
// `paths`.
void register_plan(nb::module_ &m) {
    m.def(
        "_wave_facts",
        [](nb::handle paths, int channel) {
            std::vector<std::string> files;
            // Paths are converted while the GIL is still held, because py::fs_path reads Python
            // objects; a bad item raises before any file is opened.
            for (nb::handle p : paths) files.push_back(py::fs_path(p, "paths"));
            // The result vectors are sized before the GIL is dropped, so the reading loop only
            // writes by index and makes no Python call.
            std::vector<std::int64_t> frames(files.size());
            std::vector<int> rates(files.size());
            std::vector<double> peaks(files.size());
            {
                // The GIL stays released for the whole loop of file reads, so other Python threads
                // can run; nothing inside the braces may touch a Python object.
                nb::gil_scoped_release unlocked;
                for (std::size_t i = 0; i < files.size(); ++i) {
                    // A missing channel is BadValue naming the file.
                    Wave w = channel < 0 ? read_wave(files[i]) : read_wave_channel(files[i], channel, 0);
                    // Peak starts at 0, so an empty or all-zero wave reports 0.0 as its peak.
                    float peak = 0;
                    for (float v : w.samples) peak = std::max(peak, std::fabs(v));
                    // The frame count is the sample count of the one-channel wave at the file's
                    // own rate.
                    frames[i] = static_cast<std::int64_t>(w.samples.size());
                    rates[i] = w.rate;
                    peaks[i] = peak;
                }
            }
            // The lists are built only after the GIL is taken back at the closing brace; entry i
            // of each list belongs to paths[i].
            nb::list f, r, p;
            for (std::size_t i = 0; i < files.size(); ++i) {
                f.append(frames[i]);
                r.append(rates[i]);
                p.append(peaks[i]);
            }
            return nb::make_tuple(f, r, p);
        },
        "paths"_a, "channel"_a = -1,
        nb::sig("def _wave_facts(paths: collections.abc.Sequence[str | os.PathLike], channel: int = -1) "
                "-> tuple[list[int], list[int], list[float]]"),
        "(frames, rates, peaks) of wave files at their own rates: every channel mixed to one (channel -1) or "
        "the channel given (counted from 0; a file without it is refused, naming it); peak = largest |sample|.");
}

}  // namespace vantor::mixara
