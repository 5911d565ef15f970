// The kernel table the runs call through, filled once per process when the
// module is loaded: AVX2 kernels where the build has them and the machine
// runs them, otherwise word-at-a-time copiers and codec kernels that
// consume nothing, leaving the work to the runs' own scalar loops.
#include "avx2.hpp"
#include "kernels.hpp"
#include "swar/copy.hpp"

namespace {

// The run copiers of machines without AVX2, eight bytes at a time.
template <RunStop K>
size_t copy_run_words(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  return copy_run_words_from<K>(in, 0, n, avail, out, room);
}

size_t no_base64_encode(const unsigned char *, size_t, char *, size_t) { return 0; }
size_t no_base64_decode(const unsigned char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t no_qp_encode(const unsigned char *, size_t, const char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t no_qp_decode(const unsigned char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}

size_t no_wrap(const unsigned char *, size_t, size_t, int32_t *, int32_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t no_eol(const unsigned char *, size_t, int32_t *, const char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t no_dot(const unsigned char *, size_t, int32_t *, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}

Kernels choose_kernels() {
  Kernels k{};
  k.copy[static_cast<unsigned>(RunStop::BREAK)] = copy_run_words<RunStop::BREAK>;
  k.copy[static_cast<unsigned>(RunStop::BREAK_OR_EQ)] = copy_run_words<RunStop::BREAK_OR_EQ>;
  k.copy[static_cast<unsigned>(RunStop::BREAK_OR_DOT)] = copy_run_words<RunStop::BREAK_OR_DOT>;
  k.copy[static_cast<unsigned>(RunStop::QP_SPECIAL)] = copy_run_words<RunStop::QP_SPECIAL>;
  k.base64_encode = no_base64_encode;
  k.base64_decode = no_base64_decode;
  k.qp_encode = no_qp_encode;
  k.qp_decode = no_qp_decode;
  k.wrp = no_wrap;
  k.qpwrp = no_wrap;
  k.eol = no_eol;
  k.dot = no_dot;
#if defined(MIME_AVX2_KERNELS)
  if (simd_have_avx2()) {
    simd_run_copiers(k.copy);
    k.base64_encode = simd_base64_encode;
    k.base64_decode = simd_base64_decode;
    k.qp_encode = simd_qp_encode;
    k.qp_decode = simd_qp_decode;
    k.wrp = simd_wrp;
    k.qpwrp = simd_qpwrp;
    k.eol = simd_eol;
    k.dot = simd_dot;
  }
#endif
  return k;
}

}  // namespace

// Made while the module is loaded, before luaopen can run: every state and
// thread then only reads it.
const Kernels kernels = choose_kernels();
