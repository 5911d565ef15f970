// Eight bytes at a time in a 64-bit word: the tests the word-at-a-time
// kernels share. Each sets the high bit of the bytes it flags. The any_
// tests say exactly whether any byte meets them, and their lowest flag is
// exact (a borrow may flag bytes above it); the each_ tests and the byte
// classes built on them are exact in every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace swar {

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;
constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;

// The 8 bytes at p as they lie in memory.
inline uint64_t load(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Byte k of p in bits 8k to 8k + 7 on any byte order (one load where it
// is little-endian).
inline uint64_t word(const unsigned char *p) {
  uint64_t x = 0;
  for (unsigned k = 0; k < 8; ++k) x |= static_cast<uint64_t>(p[k]) << (8 * k);
  return x;
}

inline uint64_t any_zero(uint64_t x) { return (x - ONES) & ~x & HIGHS; }
inline uint64_t any_equal(uint64_t x, unsigned char c) { return any_zero(x ^ (ONES * c)); }
inline uint64_t any_below(uint64_t x, unsigned char n) { return (x - ONES * n) & ~x & HIGHS; }  // n <= 128
inline uint64_t any_above(uint64_t x, unsigned char n) {                                         // n <= 127
  return ((x + ONES * static_cast<unsigned char>(127 - n)) | x) & HIGHS;
}

// Per byte, with no carry between bytes: the low 7 bits plus at most 127
// stay inside the byte.
inline uint64_t each_equal(uint64_t x, unsigned char c) {
  uint64_t t = x ^ (ONES * c);
  return ~(((t & LOW7) + LOW7) | t) & HIGHS;
}
inline uint64_t each_below32(uint64_t x) { return ~(((x & LOW7) + ONES * 96) | x) & HIGHS; }
inline uint64_t each_above126(uint64_t x) { return (((x & LOW7) + ONES) | x) & HIGHS; }

// The high bit of each byte to one bit per byte, byte k to bit k.
inline uint32_t gather(uint64_t m) { return static_cast<uint32_t>(((m >> 7) * 0x0102040810204080ull) >> 56); }

}  // namespace swar
