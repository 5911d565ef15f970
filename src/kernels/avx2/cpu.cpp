// Whether this machine runs the AVX2 kernels: the features begin.hpp
// compiles them for.
#include "../avx2.hpp"

#if defined(MIME_AVX2_KERNELS)

bool simd_have_avx2() {
  // May run from a static initializer, before libgcc's own has run.
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                           __builtin_cpu_supports("popcnt"));
  return yes;
}

#endif
