// What every AVX2 kernel file begins with, after avx2.hpp and inside its
// MIME_AVX2_KERNELS test: the one target the kernels are compiled for
// (cpu.cpp asks the machine for the same three features), and the helpers
// the kernels share to load, store and compare 32 bytes and to pack bytes
// by a mask.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define MIME_AVX2 __attribute__((target("avx2,bmi,popcnt"), aligned(64)))

namespace {

MIME_AVX2 inline __m256i load32(const unsigned char *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
MIME_AVX2 inline void store32(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
MIME_AVX2 inline void copy32(const unsigned char *from, char *to) { store32(to, load32(from)); }

// Bit k set where byte k of v is c.
MIME_AVX2 inline uint32_t equal_bits(__m256i v, char c) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
}

// Each bit of the 32-bit mask spread to a byte of 0 or 0xFF, bit k to byte k.
MIME_AVX2 inline __m256i bits_to_bytes(uint32_t mask) {
  __m256i v = _mm256_set1_epi32(static_cast<int>(mask));
  v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                               3, 3, 3, 3, 3, 3, 3, 3));
  __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
}

}  // namespace

// For each 8-bit mask, the positions of its set bits in order, then 0x80
// (a zero): the pshufb control that packs the kept bytes of an 8-byte lane
// to its front.
struct BitPositions {
  alignas(64) unsigned char idx[256][8];
};
constexpr BitPositions build_bit_positions() {
  BitPositions t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (m >> b & 1) t.idx[m][k++] = static_cast<unsigned char>(b);
    for (; k < 8; ++k) t.idx[m][k] = 0x80;  // zero: past the kept bytes
  }
  return t;
}
inline constexpr BitPositions bit_positions = build_bit_positions();
static_assert(bit_positions.idx[0x81][0] == 0 && bit_positions.idx[0x81][1] == 7 && bit_positions.idx[0x81][2] == 0x80);
