// The run copier: a run of bytes that a filter passes on unchanged, copied
// eight bytes at a time, or 32 with AVX2, up to the first byte of its stop
// set.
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

template <RunStop K>
uint64_t word_stops(uint64_t v) {
  uint64_t m = K == RunStop::QP_SPECIAL ? swar::any_below(v, 32) | swar::any_above(v, 126) | swar::any_equal(v, '=')
                                        : swar::any_equal(v, '\r') | swar::any_equal(v, '\n');
  if (K == RunStop::BREAK_OR_EQ) m |= swar::any_equal(v, '=');
  if (K == RunStop::BREAK_OR_DOT) m |= swar::any_equal(v, '.');
  return m;
}

// Copies the run from i on eight bytes at a time, each word stored whole:
// the bytes past the run land in reserved space that later writes cover.
// The lowest flag of a word test is exact, so it marks the first byte that
// stops.
template <RunStop K>
size_t copy_run_words_from(const unsigned char *in, size_t i, size_t n, size_t avail, char *out, size_t room) {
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

template <RunStop K>
size_t copy_run_words(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  return copy_run_words_from<K>(in, 0, n, avail, out, room);
}

}  // namespace

#if defined(MIME_AVX2_KERNELS)
#include <immintrin.h>

namespace {

template <RunStop K>
__attribute__((target("avx2"))) size_t copy_run_avx2(const unsigned char *in, size_t n, size_t avail, char *out,
                                                      size_t room) {
  size_t i = 0;
  while (i < n && avail - i >= 32 && room - i >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), v);
    __m256i m;
    if (K == RunStop::QP_SPECIAL) {
      // Signed: bytes from 128 up count as below 32 too.
      m = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(32), v),
                          _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(127)),
                                          _mm256_cmpeq_epi8(v, _mm256_set1_epi8('='))));
    } else {
      m = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
      if (K == RunStop::BREAK_OR_EQ) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('=')));
      if (K == RunStop::BREAK_OR_DOT) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('.')));
    }
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(m));
    if (n - i < 32) bits |= ~0u << (n - i);  // bytes past n stop too
    if (bits != 0) return i + static_cast<unsigned>(__builtin_ctz(bits));
    i += 32;
  }
  return copy_run_words_from<K>(in, i, n, avail, out, room);
}

}  // namespace

void choose_run_copiers(bool avx2, RunCopier *copy) {
  if (avx2) {
    copy[static_cast<unsigned>(RunStop::BREAK)] = copy_run_avx2<RunStop::BREAK>;
    copy[static_cast<unsigned>(RunStop::BREAK_OR_EQ)] = copy_run_avx2<RunStop::BREAK_OR_EQ>;
    copy[static_cast<unsigned>(RunStop::BREAK_OR_DOT)] = copy_run_avx2<RunStop::BREAK_OR_DOT>;
    copy[static_cast<unsigned>(RunStop::QP_SPECIAL)] = copy_run_avx2<RunStop::QP_SPECIAL>;
    return;
  }
#else
void choose_run_copiers(bool, RunCopier *copy) {
#endif
  copy[static_cast<unsigned>(RunStop::BREAK)] = copy_run_words<RunStop::BREAK>;
  copy[static_cast<unsigned>(RunStop::BREAK_OR_EQ)] = copy_run_words<RunStop::BREAK_OR_EQ>;
  copy[static_cast<unsigned>(RunStop::BREAK_OR_DOT)] = copy_run_words<RunStop::BREAK_OR_DOT>;
  copy[static_cast<unsigned>(RunStop::QP_SPECIAL)] = copy_run_words<RunStop::QP_SPECIAL>;
}
