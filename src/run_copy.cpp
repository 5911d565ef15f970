// The run copier: a run of bytes that a filter passes on unchanged, copied
// eight bytes at a time, or 32 with AVX2, up to the first byte of its stop
// set.
#include "kernels/kernels.hpp"
#include "run_words.hpp"
#include "kernels/avx2.hpp"

namespace {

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
