// Bulk kernels of the fast loops: Base64 blocks, and the copy of a run of
// bytes that a filter passes on unchanged. AVX2 is chosen at run time;
// elsewhere the Base64 kernels consume nothing, leaving the work to the
// scalar loops, and runs are copied eight bytes at a time.
#include "mime.hpp"
#include "simd.hpp"

namespace {

// Eight bytes at a time: each test says whether any byte of the word meets
// it (exactly, not just likely).
namespace swar {
constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;
inline uint64_t load(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t any_zero(uint64_t x) { return (x - ONES) & ~x & HIGHS; }
inline uint64_t any_equal(uint64_t x, unsigned char c) { return any_zero(x ^ (ONES * c)); }
inline uint64_t any_below(uint64_t x, unsigned char n) { return (x - ONES * n) & ~x & HIGHS; }  // n <= 128
inline uint64_t any_above(uint64_t x, unsigned char n) {                                         // n <= 127
  return ((x + ONES * static_cast<unsigned char>(127 - n)) | x) & HIGHS;
}
}  // namespace swar

template <Run K>
uint64_t word_stops(uint64_t v) {
  uint64_t m = K == Run::QP_TEXT ? swar::any_below(v, 32) | swar::any_above(v, 126) | swar::any_equal(v, '=')
                                 : swar::any_equal(v, '\r') | swar::any_equal(v, '\n');
  if (K == Run::NO_BREAK_EQ) m |= swar::any_equal(v, '=');
  if (K == Run::NO_BREAK_DOT) m |= swar::any_equal(v, '.');
  return m;
}

// Copies the run eight bytes at a time, each word stored whole: the bytes
// past the run land in reserved space that later writes cover. The lowest
// flag of a word test is exact, so it marks the first byte that stops.
template <Run K>
size_t copy_tail(const unsigned char *in, size_t i, size_t n, size_t avail, char *out, size_t room) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i < n && avail - i >= 8 && room - i >= 8) {
    uint64_t v = swar::load(in + i);
    std::memcpy(out + i, &v, 8);
    uint64_t m = word_stops<K>(v);
    if (n - i < 8) m |= swar::HIGHS << (8 * (n - i));  // bytes past n stop too
    if (m != 0) return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
    i += 8;
  }
#endif
  while (i < n && !run_stops(K, in[i])) {
    out[i] = static_cast<char>(in[i]);
    ++i;
  }
  return i;
}

}  // namespace

#if defined(MIME_AVX2_KERNELS)
#include <immintrin.h>

namespace {

template <Run K>
__attribute__((target("avx2"))) size_t copy_avx2(const unsigned char *in, size_t n, size_t avail, char *out,
                                                  size_t room) {
  size_t i = 0;
  while (i < n && avail - i >= 32 && room - i >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), v);
    __m256i m;
    if (K == Run::QP_TEXT) {
      // Signed: bytes from 128 up count as below 32 too.
      m = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(32), v),
                          _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(127)),
                                          _mm256_cmpeq_epi8(v, _mm256_set1_epi8('='))));
    } else {
      m = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
      if (K == Run::NO_BREAK_EQ) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('=')));
      if (K == Run::NO_BREAK_DOT) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('.')));
    }
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(m));
    if (n - i < 32) bits |= ~0u << (n - i);  // bytes past n stop too
    if (bits != 0) return i + static_cast<unsigned>(__builtin_ctz(bits));
    i += 32;
  }
  return copy_tail<K>(in, i, n, avail, out, room);
}

// Asked once here too: copy_long_run runs per line, and the answer then
// stays in this file instead of a call away.
bool have_avx2() {
  static const bool yes = simd_have_avx2();
  return yes;
}

}  // namespace

template <Run K>
size_t copy_long_run(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  return have_avx2() ? copy_avx2<K>(in, n, avail, out, room) : copy_tail<K>(in, 0, n, avail, out, room);
}

size_t base64_encode_wide(const unsigned char *in, size_t len, char *out, size_t room) {
  return have_avx2() ? simd_base64_encode(in, len, out, room) : 0;
}
size_t base64_decode_wide(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  *written = 0;
  return have_avx2() ? simd_base64_decode(in, len, out, room, written) : 0;
}
size_t qp_encode_wide(const unsigned char *in, size_t len, const char *marker, size_t mlen, char *out, size_t room,
                      size_t *written) {
  *written = 0;
  return have_avx2() ? simd_qp_encode(in, len, marker, mlen, out, room, written) : 0;
}
size_t qp_decode_wide(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  *written = 0;
  return have_avx2() ? simd_qp_decode(in, len, out, room, written) : 0;
}

#else

template <Run K>
size_t copy_long_run(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  return copy_tail<K>(in, 0, n, avail, out, room);
}

size_t base64_encode_wide(const unsigned char *, size_t, char *, size_t) { return 0; }
size_t base64_decode_wide(const unsigned char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t qp_encode_wide(const unsigned char *, size_t, const char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t qp_decode_wide(const unsigned char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}

#endif

template size_t copy_long_run<Run::NO_BREAK>(const unsigned char *, size_t, size_t, char *, size_t);
template size_t copy_long_run<Run::NO_BREAK_EQ>(const unsigned char *, size_t, size_t, char *, size_t);
template size_t copy_long_run<Run::NO_BREAK_DOT>(const unsigned char *, size_t, size_t, char *, size_t);
template size_t copy_long_run<Run::QP_TEXT>(const unsigned char *, size_t, size_t, char *, size_t);
