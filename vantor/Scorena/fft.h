// Double-precision real transforms through FFTW, planned once per size.
#pragma once

#include <complex>
#include <cstddef>

namespace vantor::scorena {

// Plans for one transform size. Planning is serialised; executing a plan is
// safe from many threads at once, on buffers from fft_buffer().
struct RealFft {
    std::size_t n;
    void *forward;  // fftw_plan, r2c
    void *inverse;  // fftw_plan, c2r (overwrites its input)
    void r2c(double *in, std::complex<double> *out) const;
    void c2r(std::complex<double> *in, double *out) const;
};

const RealFft &real_fft(std::size_t n);

// Smallest size >= n whose only prime factors are 2, 3 and 5.
std::size_t smooth_size(std::size_t n);

// SIMD-aligned scratch that FFTW plans accept.
template <class T>
struct FftBuffer {
    explicit FftBuffer(std::size_t count);
    ~FftBuffer();
    FftBuffer(const FftBuffer &) = delete;
    FftBuffer &operator=(const FftBuffer &) = delete;
    T *data() { return p; }
    const T *data() const { return p; }
    T &operator[](std::size_t i) { return p[i]; }
    const T &operator[](std::size_t i) const { return p[i]; }
    T *p;
    std::size_t size;
};

}  // namespace vantor::scorena
