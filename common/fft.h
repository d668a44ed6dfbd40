// Real-input discrete Fourier transforms over FFTW3, in single and double
// precision.
//
// Plans are made once per (size, precision) per process with FFTW_ESTIMATE,
// which picks the same algorithm on every run (FFTW_MEASURE times candidates
// and could change results from one process to the next), and are then shared
// by all threads: executing a plan is thread-safe, planning is serialised.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace vantor {

template <class T>
struct FftPlanSet;  // the FFTW plans of one size (fft.cpp)

// SIMD-aligned scratch memory for one size: the real signal (n values) and
// its one-sided spectrum (n/2 + 1 values). One per thread; not shareable.
template <class T>
class RealFft {
public:
    explicit RealFft(std::size_t n);
    ~RealFft();
    RealFft(RealFft &&) noexcept;
    RealFft &operator=(RealFft &&) noexcept;
    RealFft(const RealFft &) = delete;
    RealFft &operator=(const RealFft &) = delete;

    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    T *signal() { return signal_; }
    std::complex<T> *spectrum() { return spectrum_; }

    // spectrum[k] = sum_n signal[n] e^{-2 pi i k n / size}, unscaled. Keeps signal.
    void forward();
    // signal[n] = sum over the full Hermitian spectrum, unscaled (size times
    // the inverse transform). The imaginary parts of bin 0 and, for an even
    // size, bin size/2 are ignored. Overwrites spectrum.
    void inverse();

private:
    std::size_t n_ = 0;
    const FftPlanSet<T> *plans_ = nullptr;
    T *signal_ = nullptr;
    std::complex<T> *spectrum_ = nullptr;
};

// Smallest size >= n whose only prime factors are 2, 3 and 5: the sizes FFTW
// transforms fastest, for zero-padded linear convolutions and correlations.
std::size_t smooth_fft_size(std::size_t n);

extern template class RealFft<float>;
extern template class RealFft<double>;

}  // namespace vantor
