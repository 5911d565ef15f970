// The bytes of a short input (a few dozen bytes: a small call's carry and
// chunk) sorted into the classes qp's rules look at, one bit per byte, so
// a short call's plain-text test is a few mask operations instead of a
// loop whose branches follow the text. Sixteen bytes at a time in SSE2
// registers on x86-64, eight at a time in a word elsewhere; the classes
// are exact per byte either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "copy_few.hpp"

#if defined(__SSE2__) && !defined(MIME_NO_SIMD)
#include <emmintrin.h>
#define MIME_SSE2_MASKS 1
#endif

// Bit i stands for in[i]. escape: a byte always written as an escape (below
// 32 but CR and tab, above 126, "="); cr: CR; lf: LF (also in escape);
// blank: space or tab.
struct QpMasks {
  uint64_t escape, cr, lf, blank;
};
constexpr size_t QP_MASKS_MAX = 64;

// The bits of a mask from bit i up: none from 64 on.
constexpr uint64_t from_bit(size_t i) { return i >= 64 ? 0 : ~uint64_t{0} << i; }

namespace qp_masks_detail {

struct Block {
  uint32_t escape, cr, lf, blank;
};

#if defined(MIME_SSE2_MASKS)
constexpr size_t BLOCK = 16;
// Below 32, above 126, or "=". One signed compare for bytes below 32, 127
// and up: plus one, those are the bytes below 33 (127 and up wrap to
// negative, or to 0).
inline __m128i special(__m128i v) {
  return _mm_or_si128(_mm_cmpgt_epi8(_mm_set1_epi8(33), _mm_add_epi8(v, _mm_set1_epi8(1))),
                      _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
}
inline Block block(const unsigned char *p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  __m128i cr = _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'));
  __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
  __m128i blank = _mm_or_si128(tab, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
  return {static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(_mm_or_si128(cr, tab), special(v)))),
          static_cast<uint32_t>(_mm_movemask_epi8(cr)),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))),
          static_cast<uint32_t>(_mm_movemask_epi8(blank))};
}
inline uint32_t stop_block(const unsigned char *p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), special(v))));
}
inline uint32_t special_block(const unsigned char *p) {
  return static_cast<uint32_t>(_mm_movemask_epi8(special(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)))));
}
#else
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
#endif

// Blocks may overlap: a byte's bits are the same in each block it is in.
inline void put(QpMasks &m, const Block &b, size_t at) {
  m.escape |= static_cast<uint64_t>(b.escape) << at;
  m.cr |= static_cast<uint64_t>(b.cr) << at;
  m.lf |= static_cast<uint64_t>(b.lf) << at;
  m.blank |= static_cast<uint64_t>(b.blank) << at;
}

// f(p, at) for blocks p = in + at over in[0..len), the last one ending at
// len, or once for a zero-padded copy when len is shorter than a block.
// Returns the bits that stand for bytes inside in. 1 <= len <= QP_MASKS_MAX;
// reads no byte outside in.
template <class F>
inline uint64_t for_blocks(const unsigned char *in, size_t len, F f) {
  if (len < BLOCK) {
    unsigned char pad[BLOCK] = {};
    copy_few(pad, in, len);
    f(pad, 0);
    return (uint64_t{1} << len) - 1;
  }
  size_t last = len - BLOCK;
  for (size_t i = 0; i < last; i += BLOCK) f(in + i, i);
  f(in + last, last);
  return ~uint64_t{0};
}

}  // namespace qp_masks_detail

inline QpMasks qp_masks(const unsigned char *in, size_t len) {
  using namespace qp_masks_detail;
  QpMasks m{0, 0, 0, 0};
  uint64_t inside = for_blocks(in, len, [&m](const unsigned char *p, size_t at) { put(m, block(p), at); });
  return {m.escape & inside, m.cr & inside, m.lf & inside, m.blank & inside};
}

// Whether any byte is below 32 (tab, CR and LF among them), above 126 or
// "=". With none the encoder writes every byte as it stands, but for a
// blank at the end, which waits for what follows; about half the short
// calls of mail text have none, and the test costs a fraction of the
// masks. (A block's bits are not placed: only a short input's padding
// needs telling apart, and it lies past len in the one block.)
inline bool qp_any_special(const unsigned char *in, size_t len) {
  using namespace qp_masks_detail;
  uint64_t found = 0;
  uint64_t inside = for_blocks(in, len, [&found](const unsigned char *p, size_t) { found |= special_block(p); });
  return (found & inside) != 0;
}

// The decoder's stops, bit i for in[i]: the bytes it does not write as
// themselves on their own (below 32 but tab, above 126, "=").
inline uint64_t qp_decode_stops(const unsigned char *in, size_t len) {
  using namespace qp_masks_detail;
  uint64_t stops = 0;
  uint64_t inside = for_blocks(in, len, [&stops](const unsigned char *p, size_t at) {
    stops |= static_cast<uint64_t>(stop_block(p)) << at;
  });
  return stops & inside;
}
