// The AVX2 run copiers: a run of bytes that a filter passes on unchanged,
// copied 32 bytes at a time up to the first byte of its stop set, and the
// word copier for what is left.
#include "../avx2.hpp"

#if defined(MIME_AVX2_KERNELS)
#include "../swar/copy.hpp"
#include "begin.hpp"

namespace {

template <RunStop K>
MIME_AVX2 size_t copy_run_avx2(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  size_t i = 0;
  while (i < n && avail - i >= 32 && room - i >= 32) {
    __m256i v = load32(in + i);
    store32(out + i, v);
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

void simd_run_copiers(RunCopier *copy) {
  copy[static_cast<unsigned>(RunStop::BREAK)] = copy_run_avx2<RunStop::BREAK>;
  copy[static_cast<unsigned>(RunStop::BREAK_OR_EQ)] = copy_run_avx2<RunStop::BREAK_OR_EQ>;
  copy[static_cast<unsigned>(RunStop::BREAK_OR_DOT)] = copy_run_avx2<RunStop::BREAK_OR_DOT>;
  copy[static_cast<unsigned>(RunStop::QP_SPECIAL)] = copy_run_avx2<RunStop::QP_SPECIAL>;
}

#endif
