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

}  // namespace qp_masks_detail

// The block classifiers of the instruction set at hand: BLOCK bytes a
// block, and block, stop_block and special_block over them.
#if defined(__SSE2__) && !defined(MIME_NO_SIMD)
#include "sse2/qp_blocks.hpp"
#else
#include "swar/qp_blocks.hpp"
#endif

namespace qp_masks_detail {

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
