// The build's knobs, set with -D: MIME_STEPS_ONLY sends every byte through
// its step (the plain build, which the tests hold the runs to), and
// MIME_NO_SIMD leaves out every vector kernel (kernels/avx2.hpp says when
// those are built at all).
#pragma once

#define MIME_VERSION "MIME 1.0.1"

// Building with MIME_STEPS_ONLY sends every byte through its step, so tests
// can compare the runs against the steps byte for byte.
#if defined(MIME_STEPS_ONLY)
constexpr bool RUNS = false;
#else
constexpr bool RUNS = true;
#endif
