// Checks made before a run deletes or writes anything (see checks.h).
#include "checks.h"

#include "errors.h"
#include "pool.h"
#include "resample.h"
#include "sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace vantor::mixara {

namespace fs = std::filesystem;

namespace {

// A path as an absolute, normalised text, for telling names apart. Names the
// planners make are already normal, so most need no work beyond the prefix.
class Normaliser {
public:
    Normaliser() {
        std::error_code ec;
        cwd_ = fs::current_path(ec).native();
    }
    std::string operator()(const std::string &p) const {
        std::string a = (!p.empty() && p[0] == '/') ? p : cwd_ + "/" + p;
        if (plain(a)) return a;
        std::string n = fs::path(a).lexically_normal().native();
        while (n.size() > 1 && n.back() == '/') n.pop_back();
        return n;
    }

private:
    static bool plain(const std::string &a) {
        if (a.size() > 1 && a.back() == '/') return false;
        return a.find("//") == std::string::npos && a.find("/./") == std::string::npos &&
               a.find("/../") == std::string::npos && !a.ends_with("/.") && !a.ends_with("/..");
    }
    std::string cwd_;
};

bool same_content(const Job &a, const Job &b, const Normaliser &norm) {
    auto same_path = [&](const std::string &x, const std::string &y) { return x == y || norm(x) == norm(y); };
    if (a.noise.empty() != b.noise.empty()) return false;
    if (a.noise.empty()) return same_path(a.clean, b.clean);  // two copies
    return a.silent == b.silent && a.snr == b.snr && same_path(a.clean, b.clean) && same_path(a.noise, b.noise);
}

std::string short_text(std::size_t n) { return n == 1 ? "1 sample" : std::to_string(n) + " samples"; }

}  // namespace

WaveHeader read_header(const std::string &path) {
    // Not blocking: a named pipe called "x.wav" must not hang the check;
    // refused as the reader refuses it.
    long long bytes = 0;
    const int fd = open_regular(path, bytes);
    SF_INFO info{};
    SNDFILE *f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd on failure too
    if (!f) throw DecodeError("Error opening '" + path + "': " + sf_strerror(nullptr));
    sf_close(f);
    if (info.channels < 1 || info.samplerate < 1)
        throw DecodeError("Error opening '" + path + "': no channels or no sample rate");
    return {static_cast<long long>(info.frames), info.samplerate};
}

std::vector<Collision> find_collisions(const std::vector<Job> &jobs, std::size_t limit, std::size_t &total) {
    const Normaliser norm;
    std::unordered_map<std::string, std::size_t> first;  // output name -> first job writing it
    first.reserve(jobs.size());
    std::vector<Collision> found;
    total = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto [it, fresh] = first.try_emplace(norm(jobs[i].out), i);
        if (fresh || same_content(jobs[it->second], jobs[i], norm)) continue;
        ++total;
        if (found.size() < limit) found.push_back({it->second, i});
    }
    return found;
}

void check_inputs(const std::vector<Job> &jobs, int rate, SourceCache &cache, std::size_t workers, bool prefetch,
                  const std::function<void()> &poll) {
    // Distinct files in order of first use.
    std::unordered_map<std::string, std::size_t> clean_at, noise_at;
    std::vector<const std::string *> cleans, noises;
    for (const Job &j : jobs) {
        if (j.noise.empty()) continue;
        if (clean_at.try_emplace(j.clean, cleans.size()).second) cleans.push_back(&j.clean);
        if (noise_at.try_emplace(j.noise, noises.size()).second) noises.push_back(&j.noise);
    }
    // One pass over the pool: every noise decoded, every clean's header,
    // and (when asked) the shared clean files decoded for the run while the
    // budget lasts. Results and errors stay in their slots: the order of the
    // jobs decides which error counts.
    std::vector<std::pair<std::shared_ptr<const Wave>, std::exception_ptr>> decoded(noises.size());
    std::vector<std::pair<WaveHeader, std::exception_ptr>> headers(cleans.size());
    std::vector<std::string> shared;
    if (prefetch)
        for (std::string &p : cache.shared_paths())
            if (!noise_at.count(p)) shared.push_back(std::move(p));
    std::atomic<bool> full{false};
    const std::size_t nn = noises.size(), nc = cleans.size();
    parallel_for(
        nn + nc + shared.size(), workers,
        [&](std::size_t i) {
            if (i < nn) {
                try {
                    decoded[i].first = std::make_shared<const Wave>(read_wave(*noises[i], rate));
                } catch (...) {
                    decoded[i].second = std::current_exception();
                }
            } else if (i < nn + nc) {
                try {
                    headers[i - nn].first = read_header(*cleans[i - nn]);
                } catch (...) {
                    headers[i - nn].second = std::current_exception();
                }
            } else if (!full.load()) {
                // Best effort: a file that fails is left for its jobs to report.
                const std::string &path = shared[i - nn - nc];
                try {
                    if (!cache.offer(path, std::make_shared<const Wave>(read_wave(path, rate)))) full = true;
                } catch (...) {}
            }
        },
        [&](std::size_t) { poll(); });

    // The clean lengths at the mixing rate; the header's count is trusted
    // only to pass a file: one it calls too short is decoded to be sure.
    std::vector<std::size_t> clean_len(cleans.size(), 0);
    for (std::size_t i = 0; i < cleans.size(); ++i) {
        if (headers[i].second) continue;
        const WaveHeader &h = headers[i].first;
        if (h.frames < 0 || h.frames > (1ll << 40)) {
            clean_len[i] = std::numeric_limits<std::size_t>::max();  // unknown: left to the mix
            continue;
        }
        clean_len[i] = rate > 0 ? resampled_length(std::size_t(h.frames), h.rate, rate) : std::size_t(h.frames);
    }
    std::vector<std::size_t> shortest(noises.size(), std::numeric_limits<std::size_t>::max());
    std::vector<std::size_t> longest(noises.size(), 0);
    for (const Job &j : jobs) {
        if (j.noise.empty()) continue;
        const std::size_t c = clean_at[j.clean], n = noise_at[j.noise];
        if (headers[c].second || clean_len[c] < 2) continue;  // the clean's own error comes first
        shortest[n] = std::min(shortest[n], clean_len[c]);
        longest[n] = std::max(longest[n], clean_len[c]);
    }

    // Judged job by job, so the error is the one the run would meet first.
    std::vector<char> clean_done(cleans.size(), 0), noise_done(noises.size(), 0);
    std::vector<int> noise_rate(noises.size(), 0);
    for (const Job &j : jobs) {
        if (j.noise.empty()) continue;
        const std::size_t c = clean_at[j.clean], n = noise_at[j.noise];
        if (!clean_done[c]) {
            clean_done[c] = 1;
            if (headers[c].second) std::rethrow_exception(headers[c].second);
            if (clean_len[c] < 2) {
                const WaveHeader &h = headers[c].first;
                const std::size_t real = read_wave(j.clean, rate).samples.size();
                if (real == 0) throw BadValue("clean file holds no samples: " + j.clean);
                if (real < 2) {
                    std::string where = short_text(std::size_t(h.frames)) + " at " + std::to_string(h.rate) + " Hz";
                    if (rate > 0 && rate != h.rate)
                        where += ", " + short_text(real) + " at " + std::to_string(rate) + " Hz";
                    throw BadValue("clean file is too short to mix (" + where + "; at least 2 are needed): " + j.clean);
                }
            }
        }
        if (!noise_done[n]) {
            noise_done[n] = 1;
            if (decoded[n].second) std::rethrow_exception(decoded[n].second);
            const Wave &w = *decoded[n].first;
            noise_rate[n] = w.rate;
            if (w.samples.empty()) throw BadValue("noise file holds no samples: " + j.noise);
            const float *x = w.samples.data();
            const std::size_t vary = std::min(shortest[n], w.samples.size());
            const std::size_t used = std::min(longest[n], w.samples.size());
            bool flat = true, finite = true;
            for (std::size_t k = 1; k < vary && flat; ++k) flat = x[k] == x[0];
            for (std::size_t k = 0; k < used && finite; ++k) finite = std::isfinite(x[k]);
            if (flat || !finite) throw BadValue(unscalable_noise(j.noise));
            cache.offer(j.noise, decoded[n].first);
            decoded[n].first.reset();
        }
        if (rate <= 0 && headers[c].first.rate != noise_rate[n])
            throw GeneralError(different_rates(headers[c].first.rate, noise_rate[n]));
    }
}

}  // namespace vantor::mixara
