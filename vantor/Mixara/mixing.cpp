// The mixing engine: one clean file plus one noise file at an SNR, written as
// 16-bit PCM. Plain C++; runs on the worker threads without the GIL.
#include "Mixara.h"

#include "errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::mixara {

namespace fs = std::filesystem;

namespace {

// Calls f(offset, count) for the runs of the cyclically fitted noise: the
// noise from its first sample, repeated without a gap, cut at `clean_len`.
template <class F>
void for_each_run(std::size_t clean_len, std::size_t noise_len, F &&f) {
    for (std::size_t i = 0; i < clean_len;) {
        std::size_t run = std::min(noise_len, clean_len - i);
        f(i, run);
        i += run;
    }
}

// Sum of f(x[i]) in double precision with eight independent accumulators:
// the additions pipeline (and vectorise) instead of waiting on each other.
template <class F>
double sum_of(const float *x, std::size_t n, F f) {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        a0 += f(x[i]);
        a1 += f(x[i + 1]);
        a2 += f(x[i + 2]);
        a3 += f(x[i + 3]);
        a4 += f(x[i + 4]);
        a5 += f(x[i + 5]);
        a6 += f(x[i + 6]);
        a7 += f(x[i + 7]);
    }
    for (; i < n; ++i) a0 += f(x[i]);
    return ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
}

// pcm16() written without branches so the loop vectorises; same results.
inline int16_t to_pcm16(float x) {
    float v = x * kPcm16Scale;
    v = v == v ? v : 0.0f;
    v = v < -32768.0f ? -32768.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

std::string fmt_number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

void mix_pcm16(const float *clean, std::size_t clean_len, const float *noise, std::size_t noise_len, double snr,
               bool silent, int16_t *out, const std::string &clean_name, const std::string &noise_name) {
    if (clean_len == 0) throw BadValue("clean file holds no samples: " + clean_name);
    // One sample leaves the fitted noise nothing to vary over: the clean
    // file is at fault, not the noise.
    if (clean_len < 2)
        throw BadValue("clean file is too short to mix (1 sample; at least 2 are needed): " + clean_name);
    if (noise_len == 0) throw BadValue("noise file holds no samples: " + noise_name);
    if (!std::isfinite(snr)) throw BadValue("SNR must be a finite number of dB, got " + fmt_number(snr));

    // The statistics run in double precision over float32 samples.
    const double power = sum_of(clean, clean_len, [](float v) { return double(v) * double(v); }) / double(clean_len);
    if (!std::isfinite(power)) throw BadValue("clean file holds samples that are not finite numbers: " + clean_name);

    double sum = 0;
    for_each_run(clean_len, noise_len,
                 [&](std::size_t, std::size_t run) { sum += sum_of(noise, run, [](float v) { return double(v); }); });
    const double mean = sum / double(clean_len);
    double squares = 0;
    for_each_run(clean_len, noise_len, [&](std::size_t, std::size_t run) {
        squares += sum_of(noise, run, [mean](float v) {
            const double d = double(v) - mean;
            return d * d;
        });
    });
    const double std_dev = std::sqrt(squares / double(clean_len));  // population std
    // A silent or constant noise has nothing to scale: dividing by its zero
    // std would write NaN, so the job fails instead.
    if (!(std_dev > 0) || !std::isfinite(std_dev)) throw BadValue(unscalable_noise(noise_name));

    const double variance = power / std::pow(10.0, snr / 10.0);
    // Per sample the arithmetic is float32, in the order the numpy formula
    // (gain * (n - mean)) / std, clean + noise, * 32767 evaluates it, so the
    // written integers agree with a float32 reference wherever rounding allows.
    const float m = static_cast<float>(mean);
    const float gain = static_cast<float>(std::sqrt(variance));
    const float s = static_cast<float>(std_dev);
    for_each_run(clean_len, noise_len, [&](std::size_t at, std::size_t run) {
        const float *c = clean + at;
        int16_t *o = out + at;
        if (silent) {
            for (std::size_t j = 0; j < run; ++j) o[j] = to_pcm16(gain * (noise[j] - m) / s);
        } else {
            for (std::size_t j = 0; j < run; ++j) o[j] = to_pcm16(c[j] + gain * (noise[j] - m) / s);
        }
    });
}

std::string unscalable_noise(const std::string &noise_name) {
    return "noise file cannot be scaled to an SNR: its samples are constant (silent) over the clean file's "
           "length, or not finite numbers: " +
           noise_name;
}

std::string different_rates(int clean_rate, int noise_rate) {
    return "Sample rate are different. " + std::to_string(clean_rate) + ", " + std::to_string(noise_rate);
}

// ------------------------------------------------------------------ cache

void SourceCache::expect(const std::string &path) {
    auto &slot = slots_[path];
    if (!slot) {
        slot = std::make_shared<Slot>();
        first_use_.push_back(path);
    }
    ++slot->readers_total;
    ++slot->readers_left;
}

std::shared_ptr<const Wave> SourceCache::decode(const std::string &path) const {
    return std::make_shared<const Wave>(read_wave(path, rate_));
}

std::shared_ptr<const Wave> SourceCache::get(const std::string &path) {
    std::unique_lock<std::mutex> lk(m_);
    auto it = slots_.find(path);
    if (it == slots_.end() || (it->second->readers_total <= 1 && !it->second->wave)) {
        lk.unlock();
        return decode(path);
    }
    std::shared_ptr<Slot> slot = it->second;
    --slot->readers_left;
    if (slot->wave) {
        std::shared_ptr<const Wave> w = slot->wave;
        if (slot->readers_left <= 0) {  // last reader: free the memory now
            bytes_ -= w->samples.size() * sizeof(float);
            slot->wave.reset();
        }
        return w;
    }
    if (slot->loading) {  // another thread is decoding it: wait for that
        auto pending = slot->pending;
        lk.unlock();
        return pending.get();
    }
    std::promise<std::shared_ptr<const Wave>> promise;
    slot->pending = promise.get_future().share();
    slot->loading = true;
    lk.unlock();

    std::shared_ptr<const Wave> w;
    try {
        w = decode(path);
    } catch (...) {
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
    if (slot->readers_left > 0) keep(*slot, w);
    return w;
}

bool SourceCache::offer(const std::string &path, std::shared_ptr<const Wave> w) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = slots_.find(path);
    return it == slots_.end() || it->second->readers_left <= 0 || keep(*it->second, w);
}

std::vector<std::string> SourceCache::shared_paths() const {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const auto &path : first_use_)
        if (slots_.at(path)->readers_total > 1) out.push_back(path);
    return out;
}

bool SourceCache::keep(Slot &slot, const std::shared_ptr<const Wave> &w) {
    if (slot.wave) return true;
    const std::size_t b = w->samples.size() * sizeof(float);
    if (bytes_ + b > budget_) return false;
    slot.wave = w;
    bytes_ += b;
    peak_ = std::max(peak_, bytes_);
    return true;
}

// -------------------------------------------------------------------- job

void run_job(const Job &job, int rate, SourceCache *cache) {
    auto load = [&](const std::string &p) {
        return cache ? cache->get(p) : std::make_shared<const Wave>(read_wave(p, rate));
    };
    std::shared_ptr<const Wave> clean = load(job.clean);
    std::shared_ptr<const Wave> noise = load(job.noise);
    if (clean->rate != noise->rate) throw GeneralError(different_rates(clean->rate, noise->rate));
    std::vector<int16_t> pcm(clean->samples.size());
    mix_pcm16(clean->samples.data(), clean->samples.size(), noise->samples.data(), noise->samples.size(), job.snr,
              job.silent, pcm.data(), job.clean, job.noise);

    const std::string parent = fs::path(job.out).parent_path().native();
    if (!parent.empty() && !is_dir(parent)) {
        if (std::error_code ec = make_dirs(parent))
            throw WriteError("Cannot create folder '" + parent + "': " + ec.message());
    }
    write_wav16(job.out, pcm.data(), pcm.size(), 1, clean->rate);
}

}  // namespace vantor::mixara
