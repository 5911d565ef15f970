// The text-mode qp pump's fast path (qp_text.hpp). Its AVX2 code is built
// for the kernels' own target and run only where their CPU check passes;
// elsewhere nothing is taken and the three stages code every byte.
#include "qp_text.hpp"

#include "../kernels/avx2.hpp"

#if defined(MIME_AVX2_KERNELS)

#include "../kernels/avx2/begin.hpp"

namespace {

// A window reads the byte after it, and the stages keep the last byte of
// the block and the one before it.
constexpr size_t kAhead = 34;

MIME_AVX2 inline __m256i bytes_equal(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }

MIME_AVX2 size_t fast_avx2(const unsigned char *in, size_t n, int32_t &pending, int32_t &room, int32_t length,
                           char *&out) {
  size_t i = 0;
  char *o = out;
  int32_t r = room;
  int32_t pend = pending;
  while (i + kAhead <= n) {
    __m256i v = load32(in + i);
    __m256i next = load32(in + i + 1);
    // 33 to 127 (signed: 8-bit bytes are below), then not "=" or DEL
    __m256i printable = _mm256_andnot_si256(_mm256_or_si256(bytes_equal(v, '='), bytes_equal(v, 127)),
                                            _mm256_cmpgt_epi8(v, _mm256_set1_epi8(32)));
    __m256i blank = _mm256_or_si256(bytes_equal(v, ' '), bytes_equal(v, '\t'));
    // a blank before CR or LF is escaped (eol makes either a CR LF)
    __m256i before_break = _mm256_or_si256(bytes_equal(next, '\n'), bytes_equal(next, '\r'));
    __m256i lf = bytes_equal(v, '\n');
    __m256i plain = _mm256_or_si256(_mm256_or_si256(printable, _mm256_andnot_si256(before_break, blank)), lf);
    if (static_cast<uint32_t>(_mm256_movemask_epi8(plain)) != 0xFFFFFFFFu) break;
    uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(lf));
    // The open line takes the bytes up to the first LF: each needs room
    // for itself and a soft break, and the first that finds none starts
    // a line after "=" CR LF (at most one a window: a width of 33 or more
    // leaves room for the rest). Lines after the first LF hold 31 bytes at
    // most, which fit.
    int32_t first = m != 0 ? __builtin_ctz(m) : 32;
    if (r < 1) break;  // not a state qpwrp leaves
    int32_t soft = first >= r ? r - 1 : -1;  // the byte that starts the new line
    store32(o, v);
    int32_t k = 0;  // bytes written before the window's byte j but its own
    if (soft >= 0) {
      o[soft] = '=';
      o[soft + 1] = '\r';
      o[soft + 2] = '\n';
      store32(o + soft + 3, load32(in + i + soft));
      k = 3;
    }
    for (uint32_t left = m; left != 0; left &= left - 1, ++k) {
      int j = __builtin_ctz(left);
      // CR where the LF stood, then the window from the LF on, one further
      o[j + k] = '\r';
      store32(o + j + k + 1, load32(in + i + j));
    }
    if (m == 0) {
      r = soft >= 0 ? length - 32 + soft : r - 32;
      pend = 0;
    } else {
      int tail = __builtin_clz(m);  // bytes after the last LF
      r = length - tail;
      if (tail > 0) {
        pend = 0;
      } else if (m != 0xFFFFFFFFu) {
        // a run of LFs ends the window: each pair of them leaves nothing
        pend = __builtin_clz(~m) % 2 == 1 ? '\n' : 0;
      }  // 32 LFs leave pending as it was
    }
    o += 32 + k;
    i += 32;
  }
  out = o;
  room = r;
  pending = pend;
  return i;
}

}  // namespace

size_t qp_text_fast(const unsigned char *in, size_t n, int32_t &pending, int32_t &room, int32_t length, char *&o) {
  if (!simd_have_avx2()) return 0;
  return fast_avx2(in, n, pending, room, length, o);
}

#else

size_t qp_text_fast(const unsigned char *, size_t, int32_t &, int32_t &, int32_t, char *&) { return 0; }

#endif
