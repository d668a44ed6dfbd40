// vantor.Mixara: the synthesizer that mixes clean speech with noise at chosen
// SNRs into data sets of 16-bit wave files.
//
// Python API (class Synthesizer, see bind_synthesizer.cpp):
//   Synthesizer(clean, noise, out_path='', snr_ratio=(-5, 0, 5))
//   wave_input(), wave_syn(), waveform(is_pool=False)
//   syn(mode='regular', ...), syn_extra_mode(background_path, background_snr)
//   _Synthesizer__syn_pool(is_pool, is_silence, p_silence=0.02)
//   Synthesizer.syn_waves(synWavesList, isSilence, num=None)
//
// Everything below is plain C++ and runs without the GIL.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "audio_io.h"
#include "files.h"
#include "pool.h"

namespace vantor::mixara {

// One synthesis job with its paths as the OS spells them.
struct Job {
    std::string out, clean, noise;
    double snr = 0;
    bool silent = false;  // write the scaled noise alone
};

// The messages of the two faults a job can only have through its inputs:
// a noise with nothing to scale, and inputs at different rates.
std::string unscalable_noise(const std::string &noise_name);
std::string different_rates(int clean_rate, int noise_rate);

// Decoded (and resampled) inputs shared by the jobs of one run. Only files
// that more than one job reads are kept, each until its last reader has it,
// and never more than `budget_bytes` at once; the rest are decoded per job.
class SourceCache {
public:
    SourceCache(int rate, std::size_t budget_bytes) : rate_(rate), budget_(budget_bytes) {}
    // Counts one future read of `path`; call for every read before the run.
    // A file read at another rate (`rate` > 0 and not the cache's), or one
    // channel of it (`channel` >= 0, not mixed down), is a file of its own.
    void expect(const std::string &path, int rate = -1, int channel = -1);
    std::shared_ptr<const Wave> get(const std::string &path, int rate = -1, int channel = -1);
    // Hands over a file decoded elsewhere (at this cache's rate); kept while
    // the budget allows and some job is still to read it. False when the
    // budget is full.
    bool offer(const std::string &path, std::shared_ptr<const Wave> w);
    // The files more than one job reads, in order of first use.
    std::vector<std::string> shared_paths() const;
    // Decodes the files more than one job reads, in order of first use, on
    // `workers` threads, until the budget is full. Consecutive jobs often
    // share a file; decoding it up front keeps threads from waiting on each
    // other. Best effort: a file that fails is left for its jobs to report.
    template <class Tick>
    void prefetch(std::size_t workers, Tick &&tick);
    std::size_t peak_bytes() const { return peak_; }
    // Files decoded so far, each decode once (a file read again after its
    // last counted reader is decoded again).
    std::size_t decodes() const { return decodes_.load(); }

private:
    struct Slot {
        std::string path;
        int rate = 0, channel = -1;
        int readers_total = 0;
        int readers_left = 0;
        std::shared_ptr<const Wave> wave;
        bool loading = false;
        std::shared_future<std::shared_ptr<const Wave>> pending;
    };
    std::shared_ptr<const Wave> decode(const Slot &slot) const;
    std::string key(const std::string &path, int &rate, int channel) const;
    bool keep(Slot &slot, const std::shared_ptr<const Wave> &w);  // with m_ held

    int rate_;
    std::size_t budget_;
    std::size_t bytes_ = 0, peak_ = 0;
    mutable std::atomic<std::size_t> decodes_{0};
    mutable std::mutex m_;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
    std::vector<std::string> first_use_;  // every path, in order of first use
};

template <class Tick>
void SourceCache::prefetch(std::size_t workers, Tick &&tick) {
    std::vector<std::pair<std::string, std::shared_ptr<Slot>>> todo;
    for (const auto &path : first_use_) {
        auto &slot = slots_.at(path);
        if (slot->readers_total > 1) todo.emplace_back(path, slot);
    }
    std::atomic<bool> full{false};
    parallel_for(
        todo.size(), workers,
        [&](std::size_t i) {
            if (full.load()) return;
            {
                std::lock_guard<std::mutex> lk(m_);
                if (todo[i].second->wave) return;  // handed over already
            }
            std::shared_ptr<const Wave> w;
            try {
                w = decode(*todo[i].second);
            } catch (...) {
                return;
            }
            std::lock_guard<std::mutex> lk(m_);
            if (!keep(*todo[i].second, w)) full = true;
        },
        [&](std::size_t) { tick(); });
}

}  // namespace vantor::mixara
