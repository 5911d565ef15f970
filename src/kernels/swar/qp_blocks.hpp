// Word-at-a-time block classifiers of qp's short masks (qp_masks.hpp,
// which includes this after Block): eight bytes a block, exact per byte,
// for machines without SSE2 and the build without vector code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qp_masks_detail {

constexpr size_t BLOCK = 8;
constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t HIGH = 0x8080808080808080ull;
constexpr uint64_t ONES = 0x0101010101010101ull;
// Per byte, with no carry between bytes: the low 7 bits plus at most 127
// stay inside the byte.
inline uint64_t eq(uint64_t x, unsigned char c) {
  uint64_t t = x ^ (ONES * c);
  return ~(((t & LOW7) + LOW7) | t) & HIGH;
}
// The high bit of each byte to one bit per byte, byte k to bit k.
inline uint32_t gather(uint64_t m) { return static_cast<uint32_t>(((m >> 7) * 0x0102040810204080ull) >> 56); }
inline uint64_t word(const unsigned char *p) {
  uint64_t x = 0;  // byte k in bits 8k to 8k + 7 on any byte order (one load where it is little-endian)
  for (unsigned k = 0; k < 8; ++k) x |= static_cast<uint64_t>(p[k]) << (8 * k);
  return x;
}
// Below 32, above 126, or "=".
inline uint64_t special(uint64_t x) {
  uint64_t below32 = ~(((x & LOW7) + ONES * 96) | x) & HIGH;
  uint64_t above126 = (((x & LOW7) + ONES) | x) & HIGH;
  return below32 | above126 | eq(x, '=');
}
inline Block block(const unsigned char *p) {
  uint64_t x = word(p);
  uint64_t cr = eq(x, '\r'), tab = eq(x, '\t');
  uint64_t escape = special(x) & ~(cr | tab);
  return {gather(escape), gather(cr), gather(eq(x, '\n')), gather(tab | eq(x, ' '))};
}
inline uint32_t stop_block(const unsigned char *p) {
  uint64_t x = word(p);
  return gather(special(x) & ~eq(x, '\t'));
}
inline uint32_t special_block(const unsigned char *p) { return gather(special(word(p))); }

}  // namespace qp_masks_detail
