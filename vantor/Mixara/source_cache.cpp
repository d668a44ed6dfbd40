// The decoded inputs shared by the jobs of a run, and the messages of the
// two faults a job can only have through its inputs. Plain C++.
#include "Mixara.h"

#include "errors.h"

#include <algorithm>

namespace vantor::mixara {

// The message names the noise file as given, appended after the reason, so the caller's own
// spelling of the path ends the text.
std::string unscalable_noise(const std::string &noise_name) {
    return "noise file cannot be scaled to an SNR: its samples are constant (silent) over the clean file's "
           "length, or not finite numbers: " +
           noise_name;
}

std::string different_rates(int clean_rate, int noise_rate) {
    return "Sample rate are different. " + std::to_string(clean_rate) + ", " + std::to_string(noise_rate);
}

// ------------------------------------------------------------------ cache

std::string SourceCache::key(const std::string &path, int &rate, int channel) const {
    // `rate` is in and out: a negative rate and the cache's own rate both resolve to `rate_`, so
    // `expect` and `get` store and decode at the rate the key stands for.
    if (rate < 0 || rate == rate_) rate = rate_;
    // The default rate with no channel keys on the bare path; any other pair gets NUL-separated
    // fields, e.g. "a.wav", 8000, channel 1 becomes "a.wav\08000\01", so each (path, rate,
    // channel) has its own slot.
    if (rate == rate_ && channel < 0) return path;
    return path + '\0' + std::to_string(rate) + '\0' + std::to_string(channel);
}

void SourceCache::expect(const std::string &path, int rate, int channel) {
    const std::string k = key(path, rate, channel);
    // `operator[]` creates an empty slot on the first expectation of a key; later calls only add
    // readers.
    auto &slot = slots_[k];
    if (!slot) {
        slot = std::make_shared<Slot>();
        slot->path = path;
        slot->rate = rate;
        slot->channel = channel;
        first_use_.push_back(k);
    }
    // `readers_total` stays fixed and decides whether a key is worth caching; `readers_left` is
    // counted down by `get` until the memory can be freed.
    ++slot->readers_total;
    ++slot->readers_left;
}

std::shared_ptr<const Wave> SourceCache::decode(const Slot &slot) const {
    // Counts every real decode, including those of one-reader files that are never stored.
    ++decodes_;
    if (slot.channel >= 0) return std::make_shared<const Wave>(read_wave_channel(slot.path, slot.channel, slot.rate));
    return std::make_shared<const Wave>(read_wave(slot.path, slot.rate));
}

std::shared_ptr<const Wave> SourceCache::get(const std::string &path, int rate, int channel) {
    const std::string k = key(path, rate, channel);
    std::unique_lock<std::mutex> lk(m_);
    auto it = slots_.find(k);
    // A key never expected, or read by one job only and not already held, is decoded outside the
    // lock and never stored, since keeping it would only spend budget. `readers_left` is not
    // touched on this path.
    if (it == slots_.end() || (it->second->readers_total <= 1 && !it->second->wave)) {
        lk.unlock();
        Slot once;
        once.path = path;
        once.rate = rate;
        once.channel = channel;
        return decode(once);
    }
    std::shared_ptr<Slot> slot = it->second;
    // Every `get` of a shared key uses up one reader, whether the wave is held, being decoded, or
    // about to be decoded here.
    --slot->readers_left;
    if (slot->wave) {
        std::shared_ptr<const Wave> w = slot->wave;
        // The caller still holds its own pointer, so the wave lives on until the last job drops
        // it; only the budget is returned here.
        if (slot->readers_left <= 0) {  // last reader: free the memory now
            bytes_ -= w->samples.size() * sizeof(float);
            slot->wave.reset();
        }
        return w;
    }
    // Concurrent readers share one decode: `pending.get()` hands back the loader's wave, or
    // rethrows its exception.
    if (slot->loading) {  // another thread is decoding it: wait for that
        auto pending = slot->pending;
        lk.unlock();
        return pending.get();
    }
    std::promise<std::shared_ptr<const Wave>> promise;
    // The future is published before the lock is released, so every thread arriving during the
    // decode finds `loading` set and waits on it.
    slot->pending = promise.get_future().share();
    slot->loading = true;
    lk.unlock();

    std::shared_ptr<const Wave> w;
    try {
        w = decode(*slot);
    } catch (...) {
        // Waiters get the same exception, and the slot is reset so a later `get` tries the decode
        // again instead of waiting forever.
        promise.set_exception(std::current_exception());
        lk.lock();
        slot->loading = false;
        slot->pending = {};
        throw;
    }
    promise.set_value(w);
    lk.lock();
    slot->loading = false;
    slot->pending = {};
    // If the budget refuses the wave, later readers find neither a wave nor a load and decode the
    // file again themselves.
    if (slot->readers_left > 0) keep(*slot, w);
    return w;
}

bool SourceCache::offer(const std::string &path, std::shared_ptr<const Wave> w) {
    std::lock_guard<std::mutex> lk(m_);
    // The lookup uses the bare path as the key, so only default-rate, whole-file slots can take an
    // offered wave.
    auto it = slots_.find(path);
    // Returns false only when the wave is still wanted and does not fit the budget.
    return it == slots_.end() || it->second->readers_left <= 0 || keep(*it->second, w);
}

std::vector<std::string> SourceCache::shared_paths() const {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    // Paths come in order of first expectation; a path expected at several rates or channels can
    // appear more than once.
    for (const auto &k : first_use_)
        if (slots_.at(k)->readers_total > 1) out.push_back(slots_.at(k)->path);
    return out;
}

bool SourceCache::keep(Slot &slot, const std::shared_ptr<const Wave> &w) {
    // An already-held wave is not counted twice; `peak_` records the highest total ever held.
    if (slot.wave) return true;
    const std::size_t b = w->samples.size() * sizeof(float);
    if (bytes_ + b > budget_) return false;
    slot.wave = w;
    bytes_ += b;
    peak_ = std::max(peak_, bytes_);
    return true;
}

}  // namespace vantor::mixara
