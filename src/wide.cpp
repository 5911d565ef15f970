// Bulk kernels of the fast loops: Base64 blocks, and the copy of a run of
// bytes that a filter passes on unchanged. AVX2 is chosen at run time;
// elsewhere the Base64 kernels consume nothing, leaving the work to the
// scalar loops, and runs are copied eight bytes at a time.
#include "mime.hpp"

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

#if defined(__x86_64__) && !defined(MIME_PLAIN_STEPS) && !defined(MIME_NO_SIMD) && \
    (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace {

constexpr bool is_digit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

__attribute__((target("avx2"))) size_t encode_avx2(const unsigned char *in, size_t len, char *out,
                                                    size_t room) {
  // Each 128-bit lane gathers 3 input bytes per 32-bit slot as b1 b0 b2 b1,
  // from which the four 6-bit indices are cut with one multiply each way.
  const __m256i gather = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i mask_ac = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i mul_ac = _mm256_set1_epi32(0x04000040);
  const __m256i mask_bd = _mm256_set1_epi32(0x003f03f0);
  const __m256i mul_bd = _mm256_set1_epi32(0x01000010);
  // Index to character: an offset picked by a small class number.
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0, o = 0;
  while (len - i >= 28 && room - o >= 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, gather);
    __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, mask_ac), mul_ac);
    __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, mask_bd), mul_bd);
    __m256i idx = _mm256_or_si256(ac, bd);
    __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), chars);
    i += 24;
    o += 32;
  }
  return i;
}

__attribute__((target("avx2"))) size_t decode_avx2(const unsigned char *in, size_t len, char *out,
                                                    size_t room, size_t *written) {
  size_t i = 0, o = 0;
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  while (len - i >= 32 && room - o >= 32) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
    // Signed compares: bytes from 128 up are negative and fall in no range.
    __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8('A' - 1)),
                                     _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), c));
    __m256i lower = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8('a' - 1)),
                                     _mm256_cmpgt_epi8(_mm256_set1_epi8('z' + 1), c));
    __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8('0' - 1)),
                                     _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), c));
    __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
    __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(plus, slash)));
    __m256i shift = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-'A')),
                        _mm256_and_si256(lower, _mm256_set1_epi8(static_cast<char>(26 - 'a')))),
        _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')),
                        _mm256_or_si256(_mm256_and_si256(plus, _mm256_set1_epi8(62 - '+')),
                                        _mm256_and_si256(slash, _mm256_set1_epi8(63 - '/')))));
    __m256i digits = _mm256_add_epi8(c, shift);
    __m256i pairs = _mm256_maddubs_epi16(digits, pack_pairs);  // a << 6 | b per 16 bits
    __m256i quads = _mm256_madd_epi16(pairs, pack_quads);      // the 24-bit group per 32 bits
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), bytes);
    uint32_t ok = static_cast<uint32_t>(_mm256_movemask_epi8(valid));
    if (ok == 0xffffffffu) {
      i += 32;
      o += 24;
      continue;
    }
    // Keep the whole groups in front of the first byte that is not a digit.
    unsigned first = static_cast<unsigned>(__builtin_ctz(~ok));
    i += first / 4 * 4;
    o += first / 4 * 3;
    if (first % 4 != 0 || in[i] == '=') break;  // a group cut by a skipped byte, or padding: the steps decide
    while (i < len && !is_digit(in[i]) && in[i] != '=') ++i;  // a line break, say
  }
  *written = o;
  return i;
}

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

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

template <Run K>
size_t copy_long_run(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  return have_avx2() ? copy_avx2<K>(in, n, avail, out, room) : copy_tail<K>(in, 0, n, avail, out, room);
}

size_t base64_encode_wide(const unsigned char *in, size_t len, char *out, size_t room) {
  return have_avx2() ? encode_avx2(in, len, out, room) : 0;
}
size_t base64_decode_wide(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  *written = 0;
  return have_avx2() ? decode_avx2(in, len, out, room, written) : 0;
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

#endif

template size_t copy_long_run<Run::NO_BREAK>(const unsigned char *, size_t, size_t, char *, size_t);
template size_t copy_long_run<Run::NO_BREAK_EQ>(const unsigned char *, size_t, size_t, char *, size_t);
template size_t copy_long_run<Run::NO_BREAK_DOT>(const unsigned char *, size_t, size_t, char *, size_t);
template size_t copy_long_run<Run::QP_TEXT>(const unsigned char *, size_t, size_t, char *, size_t);
