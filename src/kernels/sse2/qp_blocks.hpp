// SSE2 block classifiers of qp's short masks (qp_masks.hpp, which
// includes this after Block): sixteen bytes a block, exact per byte.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace qp_masks_detail {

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

}  // namespace qp_masks_detail
