/*
 * Wraps FFTW's double and float real transforms behind one template and keeps one forward and one
 * inverse plan per size and precision for the whole process. A RealFft first fetches or makes the
 * plans for its size, then allocates its own signal and spectrum buffers, and forward and inverse
 * run the shared plans on those buffers through FFTW's new-array execute calls. smooth_fft_size is
 * a separate search for sizes with only small prime factors.
 */
#include "fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace vantor {

namespace {

// FFTW's two precisions behind one interface.
template <class T>
struct Fftw;

template <>
struct Fftw<double> {
    using plan = fftw_plan;
    using cpx = fftw_complex;
    static void *alloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void release(void *p) { fftw_free(p); }
    static void make_thread_safe() { fftw_make_planner_thread_safe(); }
    static plan r2c(int n, double *in, cpx *out) { return fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE); }
    static plan c2r(int n, cpx *in, double *out) { return fftw_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); }
    static void exec_r2c(plan p, double *in, cpx *out) { fftw_execute_dft_r2c(p, in, out); }
    static void exec_c2r(plan p, cpx *in, double *out) { fftw_execute_dft_c2r(p, in, out); }
};

template <>
struct Fftw<float> {
    using plan = fftwf_plan;
    using cpx = fftwf_complex;
    static void *alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void *p) { fftwf_free(p); }
    static void make_thread_safe() { fftwf_make_planner_thread_safe(); }
    static plan r2c(int n, float *in, cpx *out) { return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE); }
    static plan c2r(int n, cpx *in, float *out) { return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); }
    static void exec_r2c(plan p, float *in, cpx *out) { fftwf_execute_dft_r2c(p, in, out); }
    static void exec_c2r(plan p, cpx *in, float *out) { fftwf_execute_dft_c2r(p, in, out); }
};

template <class T>
T *alloc_array(std::size_t count) {
    void *p = Fftw<T>::alloc(count * sizeof(T));
    // fftw_malloc reports failure with a null pointer; turning that into bad_alloc lets callers
    // catch the standard exception.
    if (!p) throw std::bad_alloc();
    return static_cast<T *>(p);
}

}  // namespace

template <class T>
struct FftPlanSet {
    typename Fftw<T>::plan forward = nullptr;
    typename Fftw<T>::plan inverse = nullptr;
};

namespace {

// The process-wide plan cache of one precision. Plans live until the process
// ends. FFTW's planner is made thread-safe as well, because every extension
// module links its own copy of this cache but all share one FFTW library.
template <class T>
const FftPlanSet<T> *plans_for(std::size_t n) {
    static std::mutex lock;
    static std::map<std::size_t, FftPlanSet<T>> cache;
    static std::once_flag once;
    // This runs outside the mutex, so each precision makes FFTW's planner thread-safe once, before
    // any plan is made here.
    std::call_once(once, [] { Fftw<T>::make_thread_safe(); });

    std::lock_guard<std::mutex> guard(lock);
    auto it = cache.find(n);
    // Entries are never erased and std::map nodes never move, so the returned pointer stays valid
    // for as long as a RealFft holds it.
    if (it != cache.end()) return &it->second;

    // Planned on arrays from FFTW's allocator: every RealFft buffer comes from
    // the same allocator, so it has the alignment the plan was made for.
    T *sig = alloc_array<T>(n);
    auto *spec = static_cast<typename Fftw<T>::cpx *>(Fftw<T>::alloc((n / 2 + 1) * sizeof(typename Fftw<T>::cpx)));
    FftPlanSet<T> set;
    if (spec) {
        set.forward = Fftw<T>::r2c(static_cast<int>(n), sig, spec);
        set.inverse = Fftw<T>::c2r(static_cast<int>(n), spec, sig);
    }
    Fftw<T>::release(spec);
    Fftw<T>::release(sig);
    // A failed plan is not cached, so a later call for the same size plans again.
    if (!set.forward || !set.inverse)
        throw std::runtime_error("FFTW could not plan a transform of size " + std::to_string(n));
    return &cache.emplace(n, set).first->second;
}

}  // namespace

template <class T>
RealFft<T>::RealFft(std::size_t n) : n_(n) {
    // The upper bound keeps n within the int that FFTW's planning calls take.
    if (n < 1 || n > (std::size_t(1) << 30))
        throw std::invalid_argument("transform size " + std::to_string(n) + " is out of range");
    plans_ = plans_for<T>(n);
    signal_ = alloc_array<T>(n);
    try {
        // Holds n/2 + 1 complex values as pairs of T, the layout std::complex and fftw_complex
        // share: n = 4096 gives 2049 bins, which is 4098 reals.
        spectrum_ = reinterpret_cast<std::complex<T> *>(alloc_array<T>(2 * (n / 2 + 1)));
    } catch (...) {
        Fftw<T>::release(signal_);
        throw;
    }
}

template <class T>
RealFft<T>::~RealFft() {
    // The null checks cover objects whose buffers were moved away.
    if (signal_) Fftw<T>::release(signal_);
    if (spectrum_) Fftw<T>::release(spectrum_);
}

template <class T>
RealFft<T>::RealFft(RealFft &&o) noexcept : n_(o.n_), plans_(o.plans_), signal_(o.signal_), spectrum_(o.spectrum_) {
    o.signal_ = nullptr;
    o.spectrum_ = nullptr;
}

template <class T>
RealFft<T> &RealFft<T>::operator=(RealFft &&o) noexcept {
    if (this != &o) {
        // Frees this object's buffers before taking o's. Plans are shared and not owned, so only
        // their pointer is copied.
        this->~RealFft();
        n_ = o.n_;
        plans_ = o.plans_;
        signal_ = o.signal_;
        spectrum_ = o.spectrum_;
        o.signal_ = nullptr;
        o.spectrum_ = nullptr;
    }
    return *this;
}

template <class T>
void RealFft<T>::forward() {
    Fftw<T>::exec_r2c(plans_->forward, signal_, reinterpret_cast<typename Fftw<T>::cpx *>(spectrum_));
}

template <class T>
void RealFft<T>::inverse() {
    Fftw<T>::exec_c2r(plans_->inverse, reinterpret_cast<typename Fftw<T>::cpx *>(spectrum_), signal_);
}

template class RealFft<float>;
template class RealFft<double>;

std::size_t smooth_fft_size(std::size_t n) {
    // Steps up until a size divides down to 1. For n = 7, 7 leaves k = 7, and 8 leaves 1, so the
    // result is 8. For n = 0 the search starts at 1, which is returned at once.
    for (std::size_t m = n < 1 ? 1 : n;; ++m) {
        std::size_t k = m;
        for (std::size_t p : {2, 3, 5})
            while (k % p == 0) k /= p;
        if (k == 1) return m;
    }
}

}  // namespace vantor
