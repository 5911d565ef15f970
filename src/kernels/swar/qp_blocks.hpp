// Word-at-a-time block classifiers of qp's short masks (qp_masks.hpp,
// which includes this after Block): eight bytes a block, exact per byte,
// for machines without SSE2 and the build without vector code.
#pragma once

#include "words.hpp"

#include <cstddef>
#include <cstdint>

namespace qp_masks_detail {

using swar::each_equal;
using swar::gather;
using swar::word;

constexpr size_t BLOCK = 8;
// Below 32, above 126, or "=".
inline uint64_t special(uint64_t x) { return swar::each_below32(x) | swar::each_above126(x) | each_equal(x, '='); }
inline Block block(const unsigned char *p) {
  uint64_t x = word(p);
  uint64_t cr = each_equal(x, '\r'), tab = each_equal(x, '\t');
  uint64_t escape = special(x) & ~(cr | tab);
  return {gather(escape), gather(cr), gather(each_equal(x, '\n')), gather(tab | each_equal(x, ' '))};
}
inline uint32_t stop_block(const unsigned char *p) {
  uint64_t x = word(p);
  return gather(special(x) & ~each_equal(x, '\t'));
}
inline uint32_t special_block(const unsigned char *p) { return gather(special(word(p))); }

}  // namespace qp_masks_detail
