// Explicit vector lanes (GCC/Clang vector extensions) for the kernels that
// fix the order in which lanes add, so that every build of a loop gives the
// same bits. Plain C++.
#pragma once

#include <cstdint>
#include <cstring>

namespace vantor {

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));
typedef double f64x4 __attribute__((vector_size(32)));
typedef std::int16_t i16x8 __attribute__((vector_size(16)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));

// An unaligned load of one vector from `p`.
template <class V, class T>
inline V load(const T *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace vantor
