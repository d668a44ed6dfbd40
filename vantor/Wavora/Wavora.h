// vantor.Wavora: audio tools (discovery, loading, saving, spectral features, the manager).
//
// Python API:
//   check_input(input) -> (rightList, wrongList)
//   load_waves(waves, is_pool=False) -> [(float32 waveform, rate), ...]
//   wave_separate_by_channels(wave, channels) -> [view, ...]
//   __wave2waveform(wave, num=None)
//   save_wave(file_dir, wave, sr, down_sample=None)              saving.h
//   wav2spec, wavform2spec, spec2wavform, spec2wav              spectral.h
//   wav2mfcc, concat_mfcc_, concat_logspec_                     spectral.h
//   AudioDataManager          (a plain Python class whose methods are native)
//
// Plain C++ cores: discovery.cpp (below), saving.cpp, spectral.cpp, mfcc.cpp.
// Bindings, which only convert: bind.cpp (the module), bind_loading.cpp,
// bind_saving.cpp, bind_manager.cpp, bind_spectral.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::wavora {

// Entries at any depth below `dir` whose name matches the wildcard `pattern`,
// in the order of a recursive glob: the folder's own matches in listing
// order, then each subfolder in turn, depth first. Regular files (and links
// to them) go to `files`, matches of any other kind to `others`; symbolic
// links to folders are not descended into and unreadable folders are
// skipped. Paths are relative to `dir`. `poll` is called now and then (see
// walk_below) and may throw to end the search.
struct Found {
    std::vector<std::string> files, others;
};
Found glob_below(const std::string &dir, const std::string &pattern, const std::function<void()> &poll = {});

// The list files being read, outermost first. A list file that names one
// still being read (itself included) would be read forever: a cycle, caught
// by the files' identities, so another spelling of a path is caught too.
class ListFileChain {
public:
    // The message for the cycle that entering `name` (file identity dev/ino)
    // would close, naming the files from the one it repeats to `name` again;
    // nullopt when it closes none.
    std::optional<std::string> cycle(const std::string &name, dev_t dev, ino_t ino) const;
    // `name` is being read until the matching leave().
    void enter(const std::string &name, dev_t dev, ino_t ino);
    void leave();

private:
    std::vector<std::pair<dev_t, ino_t>> ids_;
    std::vector<std::string> names_;
};

}  // namespace vantor::wavora
