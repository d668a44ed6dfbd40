#include "fft.h"

#include <fftw3.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace vantor::scorena {

namespace {
std::mutex g_plan_mutex;
std::map<std::size_t, std::unique_ptr<RealFft>> g_plans;
}  // namespace

void RealFft::r2c(double *in, std::complex<double> *out) const {
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward), in, reinterpret_cast<fftw_complex *>(out));
}

void RealFft::c2r(std::complex<double> *in, double *out) const {
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse), reinterpret_cast<fftw_complex *>(in), out);
}

const RealFft &real_fft(std::size_t n) {
    // The FFTW library is shared with the other modules of the process, which
    // plan under locks of their own: FFTW's own planner lock covers them all.
    static std::once_flag once;
    std::call_once(once, [] { fftw_make_planner_thread_safe(); });
    std::lock_guard<std::mutex> lock(g_plan_mutex);
    auto it = g_plans.find(n);
    if (it != g_plans.end()) return *it->second;
    // Plans are made on scratch of the same alignment as every FftBuffer, then
    // run on other buffers with the new-array interface.
    double *r = fftw_alloc_real(n);
    fftw_complex *c = fftw_alloc_complex(n / 2 + 1);
    if (!r || !c) throw std::bad_alloc();
    auto plan = std::make_unique<RealFft>();
    plan->n = n;
    plan->forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), r, c, FFTW_ESTIMATE);
    plan->inverse = fftw_plan_dft_c2r_1d(static_cast<int>(n), c, r, FFTW_ESTIMATE);
    fftw_free(r);
    fftw_free(c);
    const RealFft &ref = *plan;
    g_plans.emplace(n, std::move(plan));
    return ref;
}

std::size_t smooth_size(std::size_t n) {
    for (std::size_t m = n < 1 ? 1 : n;; ++m) {
        std::size_t k = m;
        for (std::size_t p : {2, 3, 5})
            while (k % p == 0) k /= p;
        if (k == 1) return m;
    }
}

template <class T>
FftBuffer<T>::FftBuffer(std::size_t count) : p(static_cast<T *>(fftw_malloc(sizeof(T) * (count ? count : 1)))), size(count) {
    if (!p) throw std::bad_alloc();
    for (std::size_t i = 0; i < count; ++i) p[i] = T{};
}

template <class T>
FftBuffer<T>::~FftBuffer() {
    fftw_free(p);
}

template struct FftBuffer<double>;
template struct FftBuffer<std::complex<double>>;

}  // namespace vantor::scorena
